/*
 * Parses plexon-view's command line with getopt_long into ViewOptions. Each option value is
 * checked as soon as it is read, and --help returns at once. After the options, exactly one
 * non-empty argument string must remain. Every failure returns nullopt with one line from
 * apps::UsageError or a fixed text, and --timeout is refused unless --snapshot is also given.
 */
#include "apps/plexon-view/ViewOptions.h"

#include <getopt.h>

#include <string_view>

#include "apps/common/CommandLine.h"

namespace plexon::view {

// Ranges shown here match the parser's checks: timeout 1 to 86400 seconds, log level 0 to 4.
const char* const kViewUsage =
    "Usage: plexon-view [options] \"href=URL,sid=N,key=K,role=NAME[,Scale=true|false]"
    "[,AskForControl=yes]\"\n"
    "Joins a share and shows it in a window (closing the window leaves), or with --snapshot\n"
    "writes one picture of it and exits. The argument string is what plexon-share prints.\n"
    "  --snapshot FILE.png  no window: write the presenter's image (with its pointer) once a\n"
    "                       complete picture has arrived and nothing changed for a second\n"
    "  --timeout SECONDS    how long --snapshot waits for that picture (default 20)\n"
    "  --display NAME       X display for the window (default $DISPLAY)\n"
    "  --log-level N        engine log to standard error: 0 none, 1 failures, 2 tracing,\n"
    "                       3 detail, 4 packet dumps\n"
    "  --help               this text\n"
    "Exit code: 0 left by the user or snapshot written, 1 could not join or no picture in\n"
    "time, 2 the presenter stopped sharing, 4 the session failed, 9 the session is full.\n";

namespace {

// Values start at 1, so none of them equals ':' or '?', which getopt_long returns for errors.
enum Option { kSnapshot = 1, kTimeout, kDisplay, kLogLevel, kHelp };

}  // namespace

std::optional<ViewOptions> ParseViewOptions(int argc, char** argv, std::string& error) {
    static const option longOptions[] = {
        {"snapshot", required_argument, nullptr, kSnapshot},
        {"timeout", required_argument, nullptr, kTimeout},
        {"display", required_argument, nullptr, kDisplay},
        {"log-level", required_argument, nullptr, kLogLevel},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    ViewOptions options;
    // Needed because timeoutSeconds alone cannot tell whether the default of 20 was given
    // explicitly.
    bool timeoutGiven = false;
    ::opterr = 0;
    ::optind = 0;
    for (;;) {
        // The leading ':' makes a missing value return ':' instead of '?', and both reach the
        // default case.
        const int opt = ::getopt_long(argc, argv, ":", longOptions, nullptr);
        if (opt == -1)
            break;
        // optarg is null for --help and for some errors, so value is empty then.
        const std::string_view value = ::optarg ? ::optarg : "";
        long long number = 0;
        bool ok = true;
        switch (opt) {
            case kSnapshot:
                ok = !value.empty();
                options.snapshotPath = value;
                break;
            case kTimeout:
                // "--timeout 0" or "--timeout 90000" fails here, and number is not used after a
                // failure.
                ok = apps::ParseNumber(value, 1, 86400, number);
                options.timeoutSeconds = static_cast<long>(number);
                timeoutGiven = true;
                break;
            case kDisplay:
                ok = !value.empty();
                options.display = value;
                break;
            case kLogLevel:
                ok = apps::ParseNumber(value, 0, 4, number);
                options.logLevel = static_cast<int>(number);
                break;
            case kHelp:
                options.help = true;
                return options;
            default:  // ':' (a value missing) or an unknown option
                error = apps::UsageError(opt, longOptions, argv, value);
                return std::nullopt;
        }
        if (!ok) {
            error = apps::UsageError(opt, longOptions, argv, value);
            return std::nullopt;
        }
    }
    if (::optind >= argc) {
        error = "the argument string is missing (see --help)";
        return std::nullopt;
    }
    // An unquoted string split by the shell, such as href=a, sid=1, leaves a second word, and that
    // word is named in the message.
    if (argc - ::optind > 1) {
        error = "unexpected argument '";
        error += argv[::optind + 1];
        error += "': give the argument string as one word, in double quotes";
        return std::nullopt;
    }
    options.arguments = argv[::optind];
    // Catches an explicit "" operand, which passes the count checks above.
    if (options.arguments.empty()) {
        error = "the argument string is empty (see --help)";
        return std::nullopt;
    }
    // Checked last, so "--timeout 5" with a valid argument string but no --snapshot gets this
    // message.
    if (timeoutGiven && options.snapshotPath.empty()) {
        error = "--timeout goes with --snapshot";
        return std::nullopt;
    }
    return options;
}

}  // namespace plexon::view
