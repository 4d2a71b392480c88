/*
 * Fills a locale text in one pass, copying ordinary units and taking the arguments in order, one
 * per placeholder: "%d of %s" with 3 and "x" gives "3 of x". Any refusal returns nullopt and drops
 * the text built so far.
 */
#include "companion/TextFormat.h"

namespace plexon::companion {

std::optional<std::u16string> FormatText(std::string_view key, std::u16string_view text,
                                         std::span<const TextArgument> arguments, CLogger& log) {
    const std::string name(key);
    std::u16string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'%') {
            out += text[i];
            continue;
        }
        // A "%" at the very end reads as kind zero and is refused below as an unknown placeholder.
        const char16_t kind = i + 1 < text.size() ? text[i + 1] : u'\0';
        ++i;
        if (kind == u'%') {
            out += u'%';
            continue;
        }
        const bool textPlace = kind == u's';
        const bool numberPlace = kind == u'd' || kind == u'i' || kind == u'u';
        if (!textPlace && !numberPlace) {
            log.Log1("Text %s refused: it holds a placeholder other than %%s, %%d, %%i, %%u\n",
                     name.c_str());
            return std::nullopt;
        }
        if (next >= arguments.size()) {
            log.Log1(
                "Text %s refused: it holds more placeholders than the %zu it is known to take\n",
                name.c_str(), arguments.size());
            return std::nullopt;
        }
        const TextArgument& argument = arguments[next++];
        if (textPlace && std::holds_alternative<std::u16string>(argument)) {
            out += std::get<std::u16string>(argument);
        } else if (numberPlace && std::holds_alternative<std::int64_t>(argument)) {
            // The number's decimal digits are ASCII, so each byte widens to one UTF-16 unit.
            const std::string digits = std::to_string(std::get<std::int64_t>(argument));
            out.append(digits.begin(), digits.end());
        } else {
            // next has already been advanced, so the log names the placeholder counting from one.
            log.Log1("Text %s refused: placeholder %zu is not of the kind it is known to take\n",
                     name.c_str(), next);
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace plexon::companion
