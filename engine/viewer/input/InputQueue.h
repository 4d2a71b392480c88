// The viewer's queue of input events not yet sent: event texts ("*mm*10*20", "*bd*1", ...) in
// the order they happened, bounded in bytes, turned into InputEvent commands when flushed.
// Not thread-safe: CViewerInput guards it with its input lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace plexon::viewer {

class CInputQueue {
public:
    // Room for the queued event texts, in bytes.
    static constexpr std::size_t kCapacity = 2048;
    // A queue holding this many characters takes no more events.
    static constexpr std::size_t kDropAt = 1969;
    // The longest event text accepted.
    static constexpr std::size_t kMaxEventChars = 175;
    // A queue holding this many characters is sent without waiting for the timer.
    static constexpr std::size_t kFlushAt = 1025;
    // The longest command sent; a longer batch goes as several commands.
    static constexpr std::size_t kMaxCommandChars = 1024;
    // What every InputEvent command starts with, before the role.
    static constexpr std::string_view kCommandPrefix = "ac=sd&data=InputEvent*role=";

    CInputQueue();

    // Appends one event text; false (and nothing queued) when the queue is too full for it or
    // the text is empty or longer than kMaxEventChars.
    bool Append(std::string_view event);

    std::size_t Length() const { return m_text.size(); }
    bool Pending() const { return !m_text.empty(); }
    bool WantsFlush() const { return m_text.size() >= kFlushAt; }

    // Empties the queue into InputEvent commands for role, events in order. Each command holds
    // whole events only and at most kMaxCommandChars characters (a single event that cannot fit
    // with the envelope still goes, alone). Empty when nothing was queued.
    std::vector<std::string> TakeCommands(std::string_view role);

    void Clear();

private:
    std::string m_text;                    // the events, run together
    std::vector<std::size_t> m_eventEnds;  // where each event ends in m_text
};

}  // namespace plexon::viewer
