// The web service's replies: text holding "<KEY>value</KEY>" elements. Reading a key takes the
// first element of that key out of the reply, so repeated keys come in order; a missing key
// reads as empty (0 as a number).
#pragma once

#include <string>
#include <string_view>

namespace plexon::companion {

class CWebReply {
public:
    explicit CWebReply(std::string text) : m_text(std::move(text)) {}

    // The text between the first "<key>" and the next "</key>" after it; that element, both
    // tags included, leaves the reply. Empty when either tag is missing.
    std::string ReadText(std::string_view key);
    // ReadText as a decimal integer: leading digits (after an optional sign), empty = 0.
    long ReadNumber(std::string_view key);

    bool Empty() const { return m_text.empty(); }
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

}  // namespace plexon::companion
