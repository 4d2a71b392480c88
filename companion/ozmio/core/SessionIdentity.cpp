/*
 * Produces the two numbers of a share: a session identifier hashed from the sharer's name and a
 * time in seconds, and a random key. Utf8ToUtf16 supplies the UTF-16 code units the hash runs
 * over. Both numbers are kept within 0..2^31-1.
 */
#include "companion/ozmio/core/SessionIdentity.h"

#include <sys/random.h>

#include <cerrno>

namespace plexon::companion::ozmio {

std::uint32_t RsHash(std::u16string_view units) {
    std::uint32_t hash = 0;
    std::uint32_t multiplier = 63689;
    for (const char16_t unit : units) {
        // Unsigned arithmetic wraps modulo 2^32. For the single unit u"A" the result is 65, since
        // hash starts at 0.
        hash = hash * multiplier + unit;
        multiplier *= 378551u;
    }
    return hash;
}

std::uint32_t SessionIdentifier(std::u16string_view fullName, std::int64_t seconds) {
    std::u16string text(fullName);
    text += u' ';
    // The decimal digits are ASCII, so each char widens to its own code unit; a negative time
    // keeps its '-'.
    for (const char c : std::to_string(seconds))
        text += static_cast<char16_t>(c);
    return RsHash(text) & 0x7FFFFFFFu;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        char32_t minimum = 0;
        // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF leave length 0 and are refused; 0xC0 and 0xC1
        // could only start overlong forms.
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
            minimum = 0x10000;
        }
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                valid = false;
            else
                code = (code << 6) | (next & 0x3F);
        }
        if (valid && (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
            valid = false;
        // Only one byte is skipped, so the following bytes are decoded afresh: a truncated
        // "\xE2\x82" yields two U+FFFD.
        if (!valid) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            // Example: U+1F600 gives 0xF600 after the subtraction, hence 0xD83D and then 0xDE00.
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
        i += length;
    }
    return out;
}

std::optional<std::int32_t> NewSessionKey() {
    std::uint32_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t done = 0;
    while (done < sizeof value) {
        // getrandom may return fewer bytes than asked or be interrupted; the loop retries until
        // all four bytes are filled.
        const ssize_t got = ::getrandom(bytes + done, sizeof value - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int32_t>(value & 0x7FFFFFFFu);
}

}  // namespace plexon::companion::ozmio
