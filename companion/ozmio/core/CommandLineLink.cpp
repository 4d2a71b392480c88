/*
 * Parses the start-up argument into a CommandLineLink. The argument is bounded first, then its
 * query is split into name=value pairs. The fields are filled afterwards by looking names up with
 * Value, so the pairs must be complete before any field is read. sid and key are taken together or
 * not at all, and sessionRefusal says why. aid and ClientDomain are each checked on their own and
 * do not affect the session fields.
 */
#include "companion/ozmio/core/CommandLineLink.h"

#include <charconv>

namespace plexon::companion::ozmio {

namespace {

// False for an empty text, so a bare "-" or an empty value is never read as a number.
bool IsDigits(std::string_view text) {
    if (text.empty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

template <typename Number>
std::optional<Number> DecimalOf(std::string_view text) {
    // The leading '-' is dropped only for the digit check; from_chars below still sees it, so an
    // unsigned type refuses "-5" while std::int32_t reads it. "+5" and " 5" fail the digit check.
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (!IsDigits(digits))
        return std::nullopt;
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Out-of-range text fails here: "4294967296" overflows std::uint32_t and "2147483648"
    // overflows std::int32_t, while "-2147483648" fits.
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::string> CheckedValue(std::optional<std::string_view> value) {
    if (!value || value->empty() || value->size() > kMaxLinkValue)
        return std::nullopt;
    for (const char c : *value) {
        // Bytes 0x80 and above are refused whether char is signed or not, so only printable ASCII
        // gets through.
        if (c < 0x20 || c > 0x7E)
            return std::nullopt;
    }
    return std::string(*value);
}

}  // namespace

std::optional<std::string_view> CommandLineLink::Value(std::string_view name) const {
    for (const auto& [pairName, value] : pairs) {
        if (pairName == name)
            return value;
    }
    return std::nullopt;
}

CommandLineLink ParseCommandLineLink(std::string_view argument) {
    CommandLineLink link;
    if (argument.size() > kMaxLinkArgument) {
        link.sessionRefusal = "the link is longer than 4096 bytes";
        return link;
    }
    if (argument.ends_with('"'))
        argument.remove_suffix(1);
    const std::size_t question = argument.find('?');
    if (question != std::string_view::npos) {
        // Values are stored as written, with no percent-decoding: "a=1&b" yields ("a","1") and
        // ("b","").
        std::string_view query = argument.substr(question + 1);
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
            if (pair.empty())
                continue;
            const std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos)
                link.pairs.emplace_back(std::string(pair), std::string());
            else
                link.pairs.emplace_back(std::string(pair.substr(0, equals)),
                                        std::string(pair.substr(equals + 1)));
        }
    }

    const auto sid = link.Value("sid");
    const auto key = link.Value("key");
    if (!sid || !key) {
        link.sessionRefusal = "the link lacks sid or key";
    } else {
        const auto sessionId = IsDigits(*sid) ? DecimalOf<std::uint32_t>(*sid) : std::nullopt;
        const auto keyValue = DecimalOf<std::int32_t>(*key);
        if (!sessionId)
            link.sessionRefusal = "sid is not a decimal number below 2^32";
        else if (!keyValue)
            link.sessionRefusal = "key is not a decimal 32-bit signed number";
        else {
            link.sessionId = sessionId;
            link.key = keyValue;
        }
    }
    link.aid = CheckedValue(link.Value("aid"));
    link.clientDomain = CheckedValue(link.Value("ClientDomain"));
    return link;
}

}  // namespace plexon::companion::ozmio
