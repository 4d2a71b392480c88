// plexon-fake-messenger: a stand-in for the messenger program, for tests. It owns
// com.Skype.API on the session bus and answers its client from a script; lines on its standard
// input make it notify the client ("notify <text>"), open a chat window ("chat NAME") or end it
// ("quit"). The bus side runs on a thread of its own; GTK and standard input are served by the
// main loop on the main thread.
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "companion/messenger/dbus/FakeChatWindows.h"
#include "companion/messenger/dbus/FakeMessenger.h"
#include "platform/dbus/GLibHandles.h"

namespace {

using plexon::companion::CFakeChatWindows;
using plexon::companion::CFakeMessenger;
using plexon::companion::CFakeMessengerScript;

// Exit codes: 0 after quit or end of input, 2 for a bad option or contact file, and 3 when the
// display or the bus cannot be had.
constexpr int kExitUsage = 2;
constexpr int kExitBus = 3;  // also: chat windows asked for without a display
// Longest input line; longer ones are read to their end and dropped.
constexpr std::size_t kMaxInputLine = 1024 * 1024;

void PrintUsage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: plexon-fake-messenger [options]\n"
                 "Owns com.Skype.API on the session bus and answers Invoke(s) on /com/Skype.\n"
                 "  --user NAME        the signed-in user's handle (default fakeuser)\n"
                 "  --contacts FILE    contact list, one handle,displayname,fullname,"
                 "onlinestatus a line\n"
                 "  --calls ID,ID      active call identifiers (default none)\n"
                 "  --protocol N       protocol number answered (default 5)\n"
                 "  --refuse           refuse every attach with ERROR 68\n"
                 "  --record FILE      write every command received to FILE, one a line\n"
                 "  --chat NAME        open a chat window for chat NAME (one word, no commas,\n"
                 "                     at most 128 bytes); repeatable; needs an X display\n"
                 "  --chat-class CLASS the chat windows' WM_CLASS class (default\n"
                 "                     PlexonFakeMessengerChat; the instance name is chat)\n"
                 "  --help             this text\n"
                 "Prints \"ready\" once it owns the name. Standard input:\n"
                 "  notify <text>      calls Notify(text) on the client that attached last\n"
                 "  chat NAME          opens a chat window\n"
                 "  quit               ends the program (so does the end of input)\n"
                 "Prints \"chat NAME open\" once a chat window is on the screen and\n"
                 "\"sent NAME: TEXT\" for each message sent from one.\n");
}

// Example: " a, ,b," gives a and b. Spaces are dropped anywhere (so "a b" becomes ab), empty items
// are skipped, and the appended comma ends the last item.
std::vector<std::string> SplitComma(const std::string& list) {
    std::vector<std::string> items;
    std::string current;
    for (char c : list + ",") {
        if (c == ',') {
            if (!current.empty())
                items.push_back(current);
            current.clear();
        } else if (c != ' ') {
            current += c;
        }
    }
    return items;
}

// Splits what arrives on standard input into lines. Lines longer than kMaxInputLine are read
// to their end and reported as too long, never kept whole.
class CInputLines {
public:
    // Every byte marks a line as pending, so End can tell a trailing partial line from none. Bytes
    // past kMaxInputLine only set the too-long flag.
    template <typename OnLine>
    void Take(const char* data, std::size_t size, OnLine&& onLine) {
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] == '\n')
                Finish(onLine);
            else if (m_line.size() < kMaxInputLine)
                m_line += data[i];
            else
                m_tooLong = true;
            m_pending = true;
        }
    }
    // At the end of input: a last line without its end still counts.
    template <typename OnLine>
    void End(OnLine&& onLine) {
        if (m_pending)
            Finish(onLine);
    }

private:
    template <typename OnLine>
    void Finish(OnLine& onLine) {
        // A too-long line is handed on empty with the flag set, so the part of it that was kept is
        // never acted upon.
        onLine(m_tooLong ? std::string() : m_line, m_tooLong);
        m_line.clear();
        m_tooLong = false;
        m_pending = false;
    }
    std::string m_line;
    bool m_tooLong = false;
    bool m_pending = false;
};

// The main loop's work: standard input read through a watch, chat windows, the end.
class CProgram {
public:
    CProgram(CFakeMessenger& messenger, std::unique_ptr<CFakeChatWindows> chats,
             std::string chatClass)
        : m_messenger(messenger),
          m_chats(std::move(chats)),
          m_chatClass(std::move(chatClass)),
          m_loop(g_main_loop_new(nullptr, FALSE)) {}
    ~CProgram() {
        // A watch that OnInput already removed has an id of zero and is not removed twice.
        if (m_inputWatch != 0)
            g_source_remove(m_inputWatch);
        // The windows go before the bus, which main() closes after this.
        m_chats.reset();
    }
    CProgram(const CProgram&) = delete;
    CProgram& operator=(const CProgram&) = delete;

    // GTK is set up on the first chat asked for through standard input. A failed setup is
    // remembered in m_noDisplay, so later chat lines fail at once without trying the display
    // again.
    bool OpenChat(const std::string& name) {
        std::string error;
        if (!m_chats && !m_noDisplay) {
            m_chats = CFakeChatWindows::Create(m_chatClass, stdout, error);
            m_noDisplay = !m_chats;
        }
        if (!m_chats) {
            std::fprintf(stderr, "plexon-fake-messenger: no chat window: no X display\n");
            return false;
        }
        if (!m_chats->Open(name, error)) {
            std::fprintf(stderr, "plexon-fake-messenger: no chat window: %s\n", error.c_str());
            return false;
        }
        return true;
    }

    // Serves standard input and the windows until "quit" or the end of input.
    void Run() {
        // Input, hang-up and error all wake OnInput, which tells data from the end by what read
        // returns.
        m_inputWatch = g_unix_fd_add(
            STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnInput, this);
        // Returns only after quit, the end of input or a read error has quit the loop.
        g_main_loop_run(m_loop.get());
    }

private:
    static gboolean OnInput(gint fd, GIOCondition, gpointer self) {
        auto* program = static_cast<CProgram*>(self);
        auto onLine = [program](const std::string& line, bool tooLong) {
            program->HandleLine(line, tooLong);
        };
        // At most 64 KiB per wakeup; the loop serves the windows between reads.
        char buffer[64 * 1024];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // An interrupted or not-ready read is retried on the next wakeup. A zero read (end of
        // input) or any other error flushes the last line and ends the loop.
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return G_SOURCE_CONTINUE;
        if (got > 0) {
            program->m_input.Take(buffer, static_cast<std::size_t>(got), onLine);
            return G_SOURCE_CONTINUE;
        }
        program->m_input.End(onLine);
        // Returning G_SOURCE_REMOVE removes the watch, so the id is zeroed for the destructor.
        program->m_inputWatch = 0;
        g_main_loop_quit(program->m_loop.get());
        return G_SOURCE_REMOVE;
    }

    // Example: "notify hi there" sends "hi there", "chat room1" opens room1, an empty line is
    // ignored, and any other text is reported on stderr.
    void HandleLine(const std::string& line, bool tooLong) {
        // Lines after "quit" in the same read are not acted upon.
        if (m_quitting)
            return;
        if (tooLong) {
            std::fprintf(stderr, "plexon-fake-messenger: input line over %zu bytes dropped\n",
                         kMaxInputLine);
            return;
        }
        std::string error;
        if (line == "quit") {
            m_quitting = true;
            g_main_loop_quit(m_loop.get());
        } else if (line.rfind("notify ", 0) == 0) {
            // The prefix "notify " is 7 bytes; the rest, possibly empty, is the text sent.
            if (!m_messenger.Notify(line.substr(7), error))
                std::fprintf(stderr, "plexon-fake-messenger: notify failed: %s\n", error.c_str());
            else
                std::printf("notified\n");
            // Flushed so a reader sees "notified" as soon as the call has returned.
            std::fflush(stdout);
        } else if (line.rfind("chat ", 0) == 0) {
            // The prefix "chat " is 5 bytes; Open checks the name that follows.
            OpenChat(line.substr(5));
        } else if (!line.empty()) {
            std::fprintf(stderr, "plexon-fake-messenger: unknown input %s\n", line.c_str());
        }
    }

    CFakeMessenger& m_messenger;
    std::unique_ptr<CFakeChatWindows> m_chats;
    std::string m_chatClass;
    // Set after a failed GTK setup so the display is tried only once.
    bool m_noDisplay = false;
    // Set by quit so the lines still queued from the same read are skipped.
    bool m_quitting = false;
    platform::dbus::GMainLoopPtr m_loop;  // on the default context, with GTK
    guint m_inputWatch = 0;
    CInputLines m_input;
};

}  // namespace

int main(int argc, char** argv) {
    std::string user = "fakeuser";
    std::string contactsPath;
    std::string recordPath;
    std::string calls;
    bool refuse = false;
    int protocol = 5;
    std::vector<std::string> chats;
    std::string chatClass = CFakeChatWindows::kDefaultClass;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last falls through to the unknown-or-incomplete
        // branch and exits with 2.
        const bool hasValue = i + 1 < argc;
        if (arg == "--help") {
            PrintUsage(stdout);
            return 0;
        } else if (arg == "--refuse") {
            refuse = true;
        } else if (arg == "--user" && hasValue) {
            user = argv[++i];
        } else if (arg == "--contacts" && hasValue) {
            contactsPath = argv[++i];
        } else if (arg == "--record" && hasValue) {
            recordPath = argv[++i];
        } else if (arg == "--chat" && hasValue) {
            chats.push_back(argv[++i]);
            // Names are checked while parsing, so a bad one exits before the display or the bus is
            // touched.
            if (!CFakeChatWindows::ValidName(chats.back())) {
                std::fprintf(stderr,
                             "plexon-fake-messenger: a chat name is one word of at most %zu "
                             "bytes without commas\n",
                             CFakeChatWindows::kMaxNameBytes);
                return kExitUsage;
            }
        } else if (arg == "--chat-class" && hasValue) {
            chatClass = argv[++i];
            if (!CFakeChatWindows::ValidClass(chatClass)) {
                std::fprintf(stderr,
                             "plexon-fake-messenger: a window class is printable ASCII without "
                             "spaces, at most %zu bytes\n",
                             CFakeChatWindows::kMaxNameBytes);
                return kExitUsage;
            }
        } else if (arg == "--calls" && hasValue) {
            calls = argv[++i];
        } else if (arg == "--protocol" && hasValue) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            // The whole argument must parse as a number from 1 to 1000. Example: 5x, 0 or an empty
            // argument exit with 2.
            if (*end != '\0' || value < 1 || value > 1000) {
                std::fprintf(stderr, "plexon-fake-messenger: bad protocol %s\n", argv[i]);
                return kExitUsage;
            }
            protocol = static_cast<int>(value);
        } else {
            std::fprintf(stderr, "plexon-fake-messenger: unknown or incomplete option %s\n",
                         arg.c_str());
            PrintUsage(stderr);
            return kExitUsage;
        }
    }
    // An empty handle, or one with a space or comma, is refused before anything starts.
    if (user.empty() || user.find_first_of(" ,") != std::string::npos) {
        std::fprintf(stderr, "plexon-fake-messenger: a user handle has no spaces or commas\n");
        return kExitUsage;
    }

    CFakeMessengerScript script(user, refuse, protocol);
    script.SetCalls(SplitComma(calls));
    std::string error;
    if (!contactsPath.empty() && !script.LoadContacts(contactsPath, error)) {
        std::fprintf(stderr, "plexon-fake-messenger: %s\n", error.c_str());
        return kExitUsage;
    }
    // Chat windows asked for at the start need the display before anything else happens.
    std::unique_ptr<CFakeChatWindows> windows;
    // Windows are made before the bus, so a missing display exits with 3 before the name is ever
    // taken.
    if (!chats.empty()) {
        windows = CFakeChatWindows::Create(chatClass, stdout, error);
        if (!windows) {
            std::fprintf(stderr, "plexon-fake-messenger: %s\n", error.c_str());
            return kExitBus;
        }
    }
    auto messenger = CFakeMessenger::Create(std::move(script), recordPath, error);
    if (!messenger) {
        std::fprintf(stderr, "plexon-fake-messenger: %s\n", error.c_str());
        return kExitBus;
    }
    // Printed only after Create succeeded, which means the name is owned and Invoke is served.
    std::printf("ready\n");
    std::fflush(stdout);

    {
        // CProgram lives in its own scope so its destructor removes the windows before
        // messenger.reset closes the bus.
        CProgram program(*messenger, std::move(windows), chatClass);
        // Names were checked during parsing; a chat that still fails to open is reported on stderr
        // without ending the program.
        for (const auto& name : chats)
            program.OpenChat(name);
        program.Run();
    }
    messenger.reset();
    return 0;
}
