/*
 * Parses a comma-separated key=value start string into StartArguments, matching keys without
 * regard to case. Text fields are bounded by the limits in StartArguments and a value over its
 * limit fails the whole parse with the reason in why; flags, the port and ignored keys never fail
 * it. A repeated key keeps its last value.
 */
#include "engine/viewer/StartArguments.h"

#include <charconv>

#include "common/text/EqualsNoCase.h"

namespace plexon::viewer {

namespace {

// Reads fields as strtok does: skips leading delimiters, then takes up to the next one.
class FieldReader {
public:
    explicit FieldReader(std::string_view text) : m_text(text) {}
    std::optional<std::string_view> Next(std::string_view delimiters) {
        // Runs of delimiters are skipped, so empty fields never appear: in "href=,role=x" the
        // value of href is "role".
        const std::size_t start = m_text.find_first_not_of(delimiters, m_at);
        if (start == std::string_view::npos) {
            m_at = m_text.size();
            return std::nullopt;
        }
        std::size_t end = m_text.find_first_of(delimiters, start);
        if (end == std::string_view::npos)
            end = m_text.size();
        // Resumes past the delimiter that ended the field.
        m_at = end < m_text.size() ? end + 1 : end;
        return m_text.substr(start, end - start);
    }

private:
    std::string_view m_text;
    std::size_t m_at = 0;
};

}  // namespace

std::optional<StartArguments> ParseStartArguments(std::string_view text, std::string& why) {
    constexpr std::string_view kBoth = "=,";
    StartArguments args;
    FieldReader reader(text);
    // Stores a value into a field, refusing one longer than the field holds.
    auto store = [&why](std::string& field, std::string_view value, std::size_t max,
                        const char* name) {
        // Only the length is checked; the value is stored as given.
        if (value.size() > max) {
            why = std::string("the ") + name + " value is longer than " + std::to_string(max) +
                  " characters";
            return false;
        }
        field.assign(value);
        return true;
    };
    // Ends when no key remains.
    while (auto key = reader.Next(kBoth)) {
        // These keys are read like known keys, so their values split at '=' too, but are then
        // ignored.
        const bool skippedKey =
            text::EqualsNoCase(*key, "type") || text::EqualsNoCase(*key, "console") ||
            text::EqualsNoCase(*key, "udp") || text::EqualsNoCase(*key, "sMozilla");
        const bool knownKey =
            skippedKey || text::EqualsNoCase(*key, "href") || text::EqualsNoCase(*key, "role") ||
            text::EqualsNoCase(*key, "sid") || text::EqualsNoCase(*key, "key") ||
            text::EqualsNoCase(*key, "testmode") || text::EqualsNoCase(*key, "AskForControl") ||
            text::EqualsNoCase(*key, "Scale") || text::EqualsNoCase(*key, "Direct") ||
            text::EqualsNoCase(*key, "Port") || text::EqualsNoCase(*key, "P2P");
        // An unknown key's value runs to the next comma.
        const auto value = reader.Next(knownKey ? kBoth : std::string_view(","));
        // A key with no value ends the parse; a trailing bare "role" gives the role "user".
        if (!value) {
            if (text::EqualsNoCase(*key, "role"))
                args.role = "user";
            break;
        }
        if (text::EqualsNoCase(*key, "href")) {
            if (!store(args.href, *value, StartArguments::kMaxHref, "href"))
                return std::nullopt;
        } else if (text::EqualsNoCase(*key, "role")) {
            if (!store(args.role, *value, StartArguments::kMaxRole, "role"))
                return std::nullopt;
        } else if (text::EqualsNoCase(*key, "sid")) {
            if (!store(args.sid, *value, StartArguments::kMaxSid, "sid"))
                return std::nullopt;
        } else if (text::EqualsNoCase(*key, "key")) {
            if (!store(args.key, *value, StartArguments::kMaxKey, "key"))
                return std::nullopt;
        } else if (text::EqualsNoCase(*key, "testmode")) {
            // Any value but "yes", in any case, sets the flag false.
            args.testMode = text::EqualsNoCase(*value, "yes");
        } else if (text::EqualsNoCase(*key, "AskForControl")) {
            args.askForControl = text::EqualsNoCase(*value, "yes");
        } else if (text::EqualsNoCase(*key, "Scale")) {
            args.scale = text::EqualsNoCase(*value, "true");
        } else if (text::EqualsNoCase(*key, "Direct")) {
            args.direct = text::EqualsNoCase(*value, "true");
        } else if (text::EqualsNoCase(*key, "Port")) {
            int port = 0;
            const auto [end, ec] =
                std::from_chars(value->data(), value->data() + value->size(), port);
            // The whole value must be digits (an optional leading minus) that fit in an int; "80x"
            // or an overflow gives 0.
            args.port = ec == std::errc() && end == value->data() + value->size() ? port : 0;
        } else if (text::EqualsNoCase(*key, "P2P")) {
            args.peerToPeer = text::EqualsNoCase(*value, "true");
        }
    }
    return args;
}

}  // namespace plexon::viewer
