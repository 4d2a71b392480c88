// plexon-fake-messenger: a stand-in for the messenger program, for tests. It owns
// com.Skype.API on the session bus and answers its client from a script; lines on its standard
// input make it notify the client ("notify <text>") or end it ("quit").
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "companion/messenger/dbus/FakeMessenger.h"

namespace {

using plexon::companion::CFakeMessenger;
using plexon::companion::CFakeMessengerScript;

constexpr int kExitUsage = 2;
constexpr int kExitBus = 3;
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
                 "  --help             this text\n"
                 "Prints \"ready\" once it owns the name. Standard input: \"notify <text>\" calls\n"
                 "Notify(text) on the client that attached last; \"quit\" (or the end of input)\n"
                 "ends the program.\n");
}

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

// One line of standard input without its end; false at the end of input. Lines longer than
// kMaxInputLine come back empty with tooLong set.
bool ReadInputLine(std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    int c = 0;
    while ((c = std::getchar()) != EOF && c != '\n') {
        if (line.size() < kMaxInputLine)
            line += static_cast<char>(c);
        else
            tooLong = true;
    }
    if (tooLong)
        line.clear();
    return c != EOF || !line.empty() || tooLong;
}

}  // namespace

int main(int argc, char** argv) {
    std::string user = "fakeuser";
    std::string contactsPath;
    std::string recordPath;
    std::string calls;
    bool refuse = false;
    int protocol = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
        } else if (arg == "--calls" && hasValue) {
            calls = argv[++i];
        } else if (arg == "--protocol" && hasValue) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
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
    auto messenger = CFakeMessenger::Create(std::move(script), recordPath, error);
    if (!messenger) {
        std::fprintf(stderr, "plexon-fake-messenger: %s\n", error.c_str());
        return kExitBus;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::string line;
    bool tooLong = false;
    while (ReadInputLine(line, tooLong)) {
        if (tooLong) {
            std::fprintf(stderr, "plexon-fake-messenger: input line over %zu bytes dropped\n",
                         kMaxInputLine);
            continue;
        }
        if (line == "quit")
            break;
        if (line.rfind("notify ", 0) == 0) {
            if (!messenger->Notify(line.substr(7), error))
                std::fprintf(stderr, "plexon-fake-messenger: notify failed: %s\n", error.c_str());
            else
                std::printf("notified\n");
            std::fflush(stdout);
        } else if (!line.empty()) {
            std::fprintf(stderr, "plexon-fake-messenger: unknown input %s\n", line.c_str());
        }
    }
    messenger.reset();
    return 0;
}
