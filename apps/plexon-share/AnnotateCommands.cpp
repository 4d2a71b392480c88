/*
 * Turns one line of --annotate input into an AnnotateCommand. The line is first split into words
 * on blanks. The first word then picks the command, and the word count must fit it: one word for
 * clear, start and end, two for pointer, highlight and color. Anything else yields nullopt, and
 * the empty flag tells a blank line apart from a bad one.
 */
#include "apps/plexon-share/AnnotateCommands.h"

#include <vector>

#include "apps/common/CommandLine.h"

namespace plexon::share {

namespace {

// A word is a run of anything but space, tab and CR. CR counts as a separator so that CRLF input
// parses: "color 3\r" gives {"color", "3"}. The views point into line, which must outlive them.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r'))
            ++at;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r')
            ++end;
        if (end > at)
            words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// Only lowercase "on" and "off" match; "ON" yields nullopt and the command is rejected.
std::optional<long> OnOff(std::string_view word) {
    if (word == "on")
        return 1;
    if (word == "off")
        return 0;
    return std::nullopt;
}

}  // namespace

std::optional<AnnotateCommand> ParseAnnotateCommand(std::string_view line, bool& empty) {
    const auto words = Words(line);
    empty = words.empty();
    if (words.empty())
        return std::nullopt;
    using Kind = AnnotateCommand::Kind;
    const std::string_view verb = words[0];
    if (words.size() == 1) {
        if (verb == "clear")
            return AnnotateCommand{Kind::kClear, 0};
        if (verb == "start")
            return AnnotateCommand{Kind::kStart, 0};
        if (verb == "end")
            return AnnotateCommand{Kind::kEnd, 0};
        return std::nullopt;
    }
    if (words.size() != 2)
        return std::nullopt;
    if (verb == "pointer" || verb == "highlight") {
        const auto on = OnOff(words[1]);
        if (!on)
            return std::nullopt;
        return AnnotateCommand{verb == "pointer" ? Kind::kPointer : Kind::kHighlight, *on};
    }
    if (verb == "color") {
        long long index = 0;
        // Stored as given: an index outside the table draws in yellow.
        if (!apps::ParseNumber(words[1], -2147483648LL, 2147483647LL, index))
            return std::nullopt;
        return AnnotateCommand{Kind::kColor, static_cast<long>(index)};
    }
    return std::nullopt;
}

}  // namespace plexon::share
