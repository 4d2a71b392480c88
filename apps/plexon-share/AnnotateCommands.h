// The annotation commands plexon-share reads from standard input with --annotate, one a line:
// "pointer on|off", "highlight on|off", "color N", "clear", "start", "end".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plexon::share {

struct AnnotateCommand {
    enum class Kind { kPointer, kHighlight, kColor, kClear, kStart, kEnd };
    Kind kind = Kind::kClear;
    long value = 0;  // on/off as 1/0, or the colour index
};

inline constexpr const char* kAnnotateCommandHelp =
    "pointer on|off, highlight on|off, color N, clear, start, end";

// The command of one line (surrounding blanks ignored); nullopt for anything else. A blank
// line is no command and no error: empty is set.
std::optional<AnnotateCommand> ParseAnnotateCommand(std::string_view line, bool& empty);

// Splits what arrives on a descriptor into lines; at most kMaxLine bytes a line (a longer one
// is cut there and reported as too long).
class CLineReader {
public:
    static constexpr std::size_t kMaxLine = 256;
    // Adds bytes; calls onLine(line, tooLong) for each complete line.
    template <typename OnLine>
    void Feed(std::string_view bytes, OnLine&& onLine) {
        for (const char c : bytes) {
            if (c == '\n') {
                onLine(m_line, m_tooLong);
                m_line.clear();
                m_tooLong = false;
            } else if (m_line.size() < kMaxLine) {
                m_line += c;
            } else {
                m_tooLong = true;
            }
        }
    }

private:
    std::string m_line;
    bool m_tooLong = false;
};

}  // namespace plexon::share
