// ozmio: the companion program that shares the desktop into a messenger chat. One instance runs
// per desktop session; a later start (for example from a clicked "ozmio:" link) hands its link
// to the running one and exits. Until the main dialog takes over, the running instance prints
// "ready" once it runs and one line "link: <link>" per link it receives.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "apps/ozmio/OzmioInstance.h"
#include "common/log/Logger.h"

namespace {

using namespace plexon;
using namespace plexon::ozmio;

constexpr const char* kUsage =
    "Usage: ozmio [LINK]\n"
    "Shares your desktop into a messenger chat. Only one Ozmio runs per desktop session:\n"
    "starting it again hands LINK to the running Ozmio.\n"
    "\n"
    "  LINK        an Ozmio link, e.g. ozmio:?sid=5&key=7 or ozmio://share?sid=5&key=7\n"
    "  -h, --help  show this text and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Exit status: 0 when done or when the running Ozmio took the link, 2 for a wrong\n"
    "command line, 3 when an older Ozmio is running, 1 for other failures.\n";

void PrintLine(const std::string& line) {
    const std::string text = line + "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// Links come from other programs: control bytes are printed as '?'.
std::string Printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

// Stands in for the main dialog until it exists: what arrives goes to standard output.
class CStandInMainDialog final : public IOzmioInstanceEvents {
public:
    void OnLink(std::string link) override { PrintLine("link: " + Printable(std::move(link))); }
    void OnActivate() override { PrintLine("activate"); }
    void OnStarted() override { PrintLine("ready"); }
};

struct CommandLine {
    bool help = false;
    bool version = false;
    std::optional<std::string> link;
    std::string error;
};

CommandLine Parse(int argc, char** argv) {
    CommandLine parsed;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            parsed.help = true;
        } else if (argument == "--version") {
            parsed.version = true;
        } else if (argument.empty() || argument.front() == '-') {
            parsed.error = "unknown option " + std::string(argument.substr(0, 64));
        } else if (parsed.link) {
            parsed.error = "only one link may be given";
        } else if (argument.size() > kMaxLinkBytes) {
            parsed.error = "the link is longer than " + std::to_string(kMaxLinkBytes) + " bytes";
        } else {
            parsed.link = std::string(argument);
        }
    }
    return parsed;
}

}  // namespace

int main(int argc, char** argv) {
    const CommandLine commandLine = Parse(argc, argv);
    if (commandLine.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (commandLine.version) {
        PrintLine(kOzmioVersion);
        return 0;
    }
    if (!commandLine.error.empty()) {
        const std::string text = "ozmio: " + Printable(commandLine.error) + "\n" + kUsage;
        std::fputs(text.c_str(), stderr);
        return kExitUsage;
    }

    CLogger log("Ozmio");
    CStandInMainDialog dialog;
    COzmioInstance instance(log, dialog);
    return instance.Run(argv[0], commandLine.link);
}
