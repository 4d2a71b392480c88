#include "engine/viewer/StartArguments.h"

#include <strings.h>

#include <charconv>

namespace plexon::viewer {

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Reads fields as strtok does: skips leading delimiters, then takes up to the next one.
class FieldReader {
public:
    explicit FieldReader(std::string_view text) : m_text(text) {}
    std::optional<std::string_view> Next(std::string_view delimiters) {
        const std::size_t start = m_text.find_first_not_of(delimiters, m_at);
        if (start == std::string_view::npos) {
            m_at = m_text.size();
            return std::nullopt;
        }
        std::size_t end = m_text.find_first_of(delimiters, start);
        if (end == std::string_view::npos)
            end = m_text.size();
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
        if (value.size() > max) {
            why = std::string("the ") + name + " value is longer than " + std::to_string(max) +
                  " characters";
            return false;
        }
        field.assign(value);
        return true;
    };
    while (auto key = reader.Next(kBoth)) {
        const bool skippedKey = EqualsNoCase(*key, "type") || EqualsNoCase(*key, "console") ||
                                EqualsNoCase(*key, "udp") || EqualsNoCase(*key, "sMozilla");
        const bool knownKey = skippedKey || EqualsNoCase(*key, "href") ||
                              EqualsNoCase(*key, "role") || EqualsNoCase(*key, "sid") ||
                              EqualsNoCase(*key, "key") || EqualsNoCase(*key, "testmode") ||
                              EqualsNoCase(*key, "AskForControl") || EqualsNoCase(*key, "Scale") ||
                              EqualsNoCase(*key, "Direct") || EqualsNoCase(*key, "Port") ||
                              EqualsNoCase(*key, "P2P");
        // An unknown key's value runs to the next comma.
        const auto value = reader.Next(knownKey ? kBoth : std::string_view(","));
        if (!value) {
            if (EqualsNoCase(*key, "role"))
                args.role = "user";
            break;
        }
        if (EqualsNoCase(*key, "href")) {
            if (!store(args.href, *value, StartArguments::kMaxHref, "href"))
                return std::nullopt;
        } else if (EqualsNoCase(*key, "role")) {
            if (!store(args.role, *value, StartArguments::kMaxRole, "role"))
                return std::nullopt;
        } else if (EqualsNoCase(*key, "sid")) {
            if (!store(args.sid, *value, StartArguments::kMaxSid, "sid"))
                return std::nullopt;
        } else if (EqualsNoCase(*key, "key")) {
            if (!store(args.key, *value, StartArguments::kMaxKey, "key"))
                return std::nullopt;
        } else if (EqualsNoCase(*key, "testmode")) {
            args.testMode = EqualsNoCase(*value, "yes");
        } else if (EqualsNoCase(*key, "AskForControl")) {
            args.askForControl = EqualsNoCase(*value, "yes");
        } else if (EqualsNoCase(*key, "Scale")) {
            args.scale = EqualsNoCase(*value, "true");
        } else if (EqualsNoCase(*key, "Direct")) {
            args.direct = EqualsNoCase(*value, "true");
        } else if (EqualsNoCase(*key, "Port")) {
            int port = 0;
            const auto [end, ec] =
                std::from_chars(value->data(), value->data() + value->size(), port);
            args.port = ec == std::errc() && end == value->data() + value->size() ? port : 0;
        } else if (EqualsNoCase(*key, "P2P")) {
            args.peerToPeer = EqualsNoCase(*value, "true");
        }
    }
    return args;
}

}  // namespace plexon::viewer
