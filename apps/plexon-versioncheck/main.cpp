// plexon-versioncheck: asks the version checker (QVVersionCheck.Checker) for the version of
// the library registered for a control's ProgID, as a page does before it offers to install,
// and prints the answer.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "apps/common/CommandLine.h"
#include "common/log/Logger.h"
#include "engine/controls/ControlHost.h"
#include "versioncheck/VersionCheck.h"

namespace {

using namespace platform::com;
using namespace plexon;

// The exit codes listed here are the ones main returns: 2 from option and operand checks, 1 when
// the checker cannot be created or called, and 0 or 1 from the answer.
constexpr const char* kUsage =
    "Usage: plexon-versioncheck PROGID\n"
    "Prints the version of the control library registered for PROGID (for example\n"
    "QV_Share.QVCapture), or \"unknown\" when it is not registered, cannot be loaded or tells\n"
    "no version. Uses the registered QVVersionCheck.Checker, else libqvversioncheck.so beside\n"
    "the program.\n"
    "  --help  this text\n"
    "Exit code: 0 a version was printed, 1 \"unknown\" was printed or the checker is missing,\n"
    "2 bad usage.\n";

// Adds the program name and the line end, so callers pass one bare line such as the text
// UsageError builds.
void Complain(const std::string& line) {
    std::fputs(("plexon-versioncheck: " + line + "\n").c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
    enum { kHelp = 1 };
    static const option longOptions[] = {
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    // Stops getopt printing its own message, so an unknown option is reported once, through
    // UsageError.
    opterr = 0;
    for (;;) {
        // The empty short-option string means only --help is accepted; any other option comes back
        // as a code other than kHelp and ends with status 2.
        const int opt = getopt_long(argc, argv, "", longOptions, nullptr);
        if (opt == -1)
            break;
        if (opt == kHelp) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        Complain(plexon::apps::UsageError(opt, longOptions, argv, ""));
        return 2;
    }
    // For example "plexon-versioncheck QV_Share.QVCapture" leaves argc - optind == 1; none or two
    // operands are bad usage.
    if (argc - optind != 1) {
        Complain("give exactly one PROGID (see --help)");
        return 2;
    }

    // Failures of creation are told on standard error.
    CLogger log("plexon-versioncheck", CLogger::DeferInit{});
    log.SetOptions(1, "", -1);
    HRESULT hr = S_OK;
    // hr is only read when no checker comes back, to print its status.
    auto checker = plexon::controls::CreateControl(
        versioncheck::kCheckerIndependentProgId, versioncheck::CLSID_Checker,
        {plexon::controls::ProgramFolder() / "libqvversioncheck.so",
         PLEXON_BUILD_VERSIONCHECK_LIBRARY},
        log, hr);
    if (!checker) {
        char status[16];
        // An HRESULT always fits: "0x" and eight hex digits are 10 characters plus the terminator
        // in 16 bytes.
        std::snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(hr));
        Complain(std::string("cannot create the version checker (") + status + ")");
        return 1;
    }
    // Called by name and dispatch id, as a page's script calls it.
    auto dispatch = checker->object.As<IDispatch>(IID_IDispatch);
    DISPID id = 0;
    Variant answer;
    // Short-circuits: without IDispatch neither call runs, and Invoke only runs once GetIDsOfNames
    // has filled id. The one argument is the ProgID as text.
    if (!dispatch || FAILED(dispatch->GetIDsOfNames("CheckDLL", &id)) ||
        FAILED(dispatch->Invoke(id, DISPATCH_METHOD,
                                DispParams::InOrder({Variant::Text(argv[optind])}), &answer))) {
        Complain("the version checker did not answer");
        return 1;
    }
    std::printf("%s\n", answer.TextValue().c_str());
    // Any answer other than kUnknownVersion counts as a version and exits 0.
    return answer.TextValue() == versioncheck::kUnknownVersion ? 1 : 0;
}
