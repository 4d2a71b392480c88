/*
 * Pulls tagged values out of a reply text and removes each element as it is read, so a second read
 * of the same key finds the next element; ReadNumber builds on ReadText.
 */
#include "companion/WebReply.h"

#include <charconv>
#include <limits>

namespace plexon::companion {

std::string CWebReply::ReadText(std::string_view key) {
    // Built piece by piece: GCC 12 at -O3 sees a false overlap in "<" + string.
    std::string open = "<";
    open += key;
    open += '>';
    std::string close = "</";
    close += key;
    close += '>';
    const std::size_t start = m_text.find(open);
    if (start == std::string::npos)
        return {};
    const std::size_t valueStart = start + open.size();
    // The closing tag is searched for only after the opening one, so "</A><A>x</A>" reads "x".
    const std::size_t end = m_text.find(close, valueStart);
    if (end == std::string::npos)
        return {};
    std::string value = m_text.substr(valueStart, end - valueStart);
    m_text.erase(start, end + close.size() - start);
    return value;
}

long CWebReply::ReadNumber(std::string_view key) {
    const std::string text = ReadText(key);
    std::size_t first = 0;
    while (first < text.size() && (text[first] == ' ' || text[first] == '\t'))
        ++first;
    if (first < text.size() && text[first] == '+')
        ++first;
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data() + first, text.data() + text.size(), value);
    // A number too large for long is clamped by the sign of its text instead of reading as 0;
    // other failures, an empty value included, give 0.
    if (ec == std::errc::result_out_of_range)
        return text[first] == '-' ? std::numeric_limits<long>::min()
                                  : std::numeric_limits<long>::max();
    return ec == std::errc{} ? value : 0;
}

}  // namespace plexon::companion
