// ozmio: the companion program that shares the desktop into a messenger chat. One instance runs
// per desktop session; a later start (for example from a clicked "ozmio:" link) hands its link
// to the running one and exits.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "apps/ozmio/OzmioInstance.h"
#include "apps/ozmio/OzmioProgram.h"
#include "common/log/Logger.h"
#include "engine/controls/ControlHost.h"
#include "sharingui/objects/SharingUiHost.h"

namespace {

using namespace plexon;
using namespace plexon::ozmio;

// Printed to standard output for -h or --help, and to standard error after a command-line error,
// with the error line first.
constexpr const char* kUsage =
    "Usage: ozmio [LINK]\n"
    "Shares your desktop into a messenger chat. Only one Ozmio runs per desktop session:\n"
    "starting it again hands LINK to the running Ozmio.\n"
    "\n"
    "  LINK        an Ozmio link, e.g. ozmio:?sid=5&key=7 or ozmio://share?sid=5&key=7\n"
    "  -h, --help  show this text and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "The running Ozmio prints what happens on standard output, one line each: ready,\n"
    "connected, not connected (it keeps trying), controls loaded, sharing: started,\n"
    "viewers: N, sharing: stopped (status N), link: LINK (its key masked), activate.\n"
    "Its web server is the setting \"URL\" under Software\\Quorvane\\Ozmio, the pause between\n"
    "connection attempts \"ReconnectMs\" there (milliseconds; 10000 when not set).\n"
    "\n"
    "Exit status: 0 when done or when the running Ozmio took the link, 2 for a wrong\n"
    "command line, 3 when an older Ozmio is running, 1 for other failures.\n";

// Each line is flushed at once: when standard output is a pipe rather than a terminal, C fully
// buffers it, and a script reading the lines would otherwise see nothing until the buffer filled.
void PrintLine(const std::string& line) {
    const std::string text = line + "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// Links come from other programs: control bytes are printed as '?'.
std::string Printable(std::string text) {
    // Only bytes below 0x20 and DEL are replaced, so UTF-8 text (bytes 0x80 and up) passes through
    // unchanged; for example "a\x1b[2Jb" becomes "a?[2Jb".
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

// Holds one error text: each later bad argument overwrites it, so only the last problem found is
// reported.
struct CommandLine {
    bool help = false;
    bool version = false;
    std::optional<std::string> link;
    std::string error;
};

CommandLine Parse(int argc, char** argv) {
    CommandLine parsed;
    // Help and version are only recorded here, and main checks them before the error, so "ozmio
    // --bogus --help" prints the usage and exits 0.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            parsed.help = true;
        } else if (argument == "--version") {
            parsed.version = true;
        } else if (argument.empty() || argument.front() == '-') {
            // An empty argument is treated like an unknown option; only the first 64 bytes of the
            // option are quoted in the message.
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
    OzmioProgramSettings settings;
    std::error_code ec;
    // With the error_code overload, a failure leaves the path empty instead of throwing.
    settings.program = std::filesystem::canonical("/proc/self/exe", ec);
    const std::filesystem::path folder = plexon::controls::ProgramFolder();
    // Listed in the order they are tried: the library beside the program comes first, then the one
    // from the build.
    settings.controlLibraries = {folder / "libplexon.so", PLEXON_BUILD_CONTROL_LIBRARY};
    settings.uiLibraries = {folder / plexon::sharingui::objects::kUiLibraryName,
                            PLEXON_BUILD_UI_LIBRARY};
    COzmioInstance* running = nullptr;
    COzmioProgram program(log, settings, [&running] {
        if (running)
            running->Quit();
    });
    COzmioInstance instance(log, program);
    running = &instance;
    // A nonzero status from Run is returned as it is; when Run returns 0, the code the program
    // itself asked for is returned.
    const int status = instance.Run(argv[0], commandLine.link);
    return status != 0 ? status : program.ExitCode();
}
