/*
 * Splits request text into name/value views, decoding only the values that hold "%", and answers
 * lookups from the stored pairs in their original order. Parse does all the work once; Get, GetAll
 * and GetNumber then scan the pair list from the front, so for a repeated name Get and GetNumber
 * see its first value. Undecoded values are views into the caller's text, so that text must
 * outlive the query. RedactKey and KeysEqual are free helpers for log lines and key checks.
 */
#include "dataserver/DsQuery.h"

#include <charconv>
#include <limits>

#include "common/protocol/DsProtocol.h"

namespace plexon::ds {

CDsQuery CDsQuery::Parse(std::string_view text, bool dataToEnd) {
    CDsQuery query;
    std::size_t pos = 0;
    // Runs while pos <= size so that the last item is read even when no "&" follows it. An empty
    // text, or a trailing "&", gives one empty item, which is skipped.
    while (pos <= text.size()) {
        std::size_t end = text.find('&', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view item = text.substr(pos, end - pos);
        const std::size_t eq = item.find('=');
        std::string_view name = eq == std::string_view::npos ? item : item.substr(0, eq);
        if (dataToEnd && name == "data" && eq != std::string_view::npos) {
            // Tested before the empty check and before decoding, so the block stays raw:
            // "ac=pd&data=x&y" gives data "x&y" at offset 11.
            query.m_dataOffset = pos + eq + 1;
            query.m_params.emplace_back(name, text.substr(pos + eq + 1));
            break;
        }
        if (!item.empty()) {
            std::string_view value =
                eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
            if (value.find('%') != std::string_view::npos) {
                query.m_decoded.push_back(
                    std::make_unique<std::string>(protocol::DecodeQueryValue(value)));
                // The view is pointed at the owned decoded string, which m_decoded keeps alive.
                value = *query.m_decoded.back();
            }
            if (name == "data" && !query.m_dataOffset)
                query.m_dataOffset = pos + (eq == std::string_view::npos ? item.size() : eq + 1);
            query.m_params.emplace_back(name, value);
        }
        pos = end + 1;
    }
    return query;
}

std::optional<std::string_view> CDsQuery::Get(std::string_view name) const {
    for (const auto& [n, v] : m_params) {
        if (n == name)
            return v;
    }
    return std::nullopt;
}

std::vector<std::string_view> CDsQuery::GetAll(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& [n, v] : m_params) {
        if (n == name)
            values.push_back(v);
    }
    return values;
}

std::optional<long> CDsQuery::GetNumber(std::string_view name) const {
    const auto text = Get(name);
    if (!text || text->empty())
        return std::nullopt;
    std::string_view digits = *text;
    // from_chars takes no leading "+", so one is stripped; a lone "+" then fails as empty, and
    // "-7" is read as it stands.
    if (digits.front() == '+')
        digits.remove_prefix(1);
    long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return std::nullopt;
    return value;
}

std::string RedactKey(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('&', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view item = text.substr(pos, end - pos);
        // The key may sit after "?" at the start of a target.
        const std::size_t q = item.find('?');
        const std::string_view tail = q == std::string_view::npos ? item : item.substr(q + 1);
        // "GET /s?key=abc&sid=1" becomes "GET /s?key=***&sid=1"; only the text after an item's
        // first "?" is tested.
        if (tail.substr(0, 4) == "key=")
            out.append(item.substr(0, item.size() - tail.size())).append("key=***");
        else
            out.append(item);
        if (end < text.size())
            out.push_back('&');
        pos = end + 1;
    }
    return out;
}

bool KeysEqual(std::string_view a, std::string_view b) {
    // A length mismatch starts diff at 1, and the loop still covers the shorter length.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace plexon::ds
