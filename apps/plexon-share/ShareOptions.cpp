/*
 * Reads plexon-share's command line into a ShareOptions with getopt_long. Each value is checked as
 * it arrives, and the combinations are checked after the loop. Small parsers for the listen
 * address, pid list, host, URL and key write into the options and return false on bad text. The
 * first failure stops parsing with a one-line message in error and nullopt. --help returns at once
 * with help set and skips the combination checks.
 */
#include "apps/plexon-share/ShareOptions.h"

#include <getopt.h>

#include <string_view>

#include "apps/common/CommandLine.h"

namespace plexon::share {

const char* const kShareUsage =
    "Usage: plexon-share [options]\n"
    "Shares this X display (or chosen programs' windows) and prints the plexon-view command\n"
    "that joins the share. Ctrl-C stops; the exit code is the session's stop status.\n"
    "  --server URL            use this data server (http://HOST:PORT/dataserver/ds.dll);\n"
    "                          without it a data server runs inside this program\n"
    "  --listen ADDR:PORT      where the built-in data server listens (default 127.0.0.1 on a\n"
    "                          free port; 0.0.0.0:8080 lets other machines join)\n"
    "  --public-host NAME      host name the printed command uses for the built-in server\n"
    "                          (default: the listen address, or this machine's first\n"
    "                          non-loopback IPv4 address when listening on 0.0.0.0)\n"
    "  --sid N                 session id, 1 to 2147483647 (default: random)\n"
    "  --key K                 session key: letters, digits, '-', '.', '_', '~', at most 128\n"
    "                          (default: random, 128 bits)\n"
    "  --all                   share the whole screen (default)\n"
    "  --pid LIST              share the windows of these processes (comma-separated ids)\n"
    "  --window TEXT           share the processes of the windows whose title contains TEXT\n"
    "  --display NAME          X display to share (default $DISPLAY)\n"
    "  --allow-control         let viewers ask for remote control (off by default)\n"
    "  --p2p                   allow direct peer-to-peer connections\n"
    "  --bandwidth 0|1|2       colour use: 0 16 colours, 1 256 colours, 2 full colour\n"
    "                          (saved in the settings as BandwidthSlider)\n"
    "  --stop-when-last-leaves stop when the last viewer leaves (status 2)\n"
    "  --join-timeout SECONDS  stop when nobody joined within this time (status 7; 0 never)\n"
    "  --annotate              draw on the shared screen once the share is joinable; commands\n"
    "                          on standard input, one a line: pointer on|off, highlight on|off,\n"
    "                          color N, clear, start, end\n"
    "  --ui                    show the sharing window and a tray icon instead of sharing at\n"
    "                          once: pick the programs to share there (not with --all, --pid,\n"
    "                          --window or --annotate)\n"
    "  --log-level N           engine log to standard error: 0 none, 1 failures, 2 tracing,\n"
    "                          3 detail, 4 packet dumps\n"
    "  --help                  this text\n"
    "Stop status: 0 stopped, 2 last participant left, 3 shared application closed,\n"
    "4 failure, 7 nobody joined in time.\n";

namespace {

// Splits at the last colon so that IPv6 addresses keep their own colons: "[::1]:8080" gives host
// "::1" and port 8080, and "::1:80" gives host "::1" and port 80. A missing or leading colon
// fails, as does a host left empty after stripping brackets, as in "[]:80". Port 0 is accepted.
bool ParseListen(std::string_view text, std::string& address, std::uint16_t& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    long long value = 0;
    if (host.empty() || !apps::ParseNumber(text.substr(colon + 1), 0, 65535, value))
        return false;
    address = host;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// "12,345": every id a positive number no larger than the kernel's largest pid.
bool ParsePidList(std::string_view text, std::vector<long>& pids) {
    // Clearing first means a repeated --pid replaces the earlier list rather than adding to it; a
    // failed parse may leave some ids behind.
    pids.clear();
    std::size_t at = 0;
    // The loop runs once past the last comma so the final id is read. "12,345" reads "12" and sets
    // at to 3, then reads "345", where end is the size 6 and at becomes 7, which ends the loop.
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(',', at), text.size());
        long long pid = 0;
        if (!apps::ParseNumber(text.substr(at, end - at), 1, 4194304, pid))
            return false;
        pids.push_back(static_cast<long>(pid));
        at = end + 1;
    }
    return !pids.empty();
}

// A host name or address for a URL: no characters that would end or change it.
bool ValidHost(std::string_view host) {
    // 253 is the longest DNS name. Letters, digits, '-' and '.' cover host names and IPv4
    // addresses, and ':', '[' and ']' let plain or bracketed IPv6 literals through. A '/', '@',
    // space or any other character fails.
    if (host.empty() || host.size() > 253)
        return false;
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '[' ||
                        c == ']';
        if (!ok)
            return false;
    }
    return true;
}

bool ValidServerUrl(std::string_view url) {
    // Both http and https are accepted, up to 2048 characters.
    if (!(url.starts_with("http://") || url.starts_with("https://")) || url.size() > 2048)
        return false;
    for (const char c : url) {
        // Control bytes, spaces and the separators of the argument strings it travels in.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == ',' || c == '"' ||
            c == '?' || c == '&' || c == '#')
            return false;
    }
    return true;
}

}  // namespace

// Keys use only URL-unreserved characters, so they can go into the "&key=" and ",key=" strings
// without escaping.
bool ValidKey(const std::string& key) {
    if (key.empty() || key.size() > 128)
        return false;
    for (const char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<ShareOptions> ParseShareOptions(int argc, char** argv, std::string& error) {
    enum {
        kServer = 1,
        kListen,
        kPublicHost,
        kSid,
        kKey,
        kAll,
        kPid,
        kWindow,
        kDisplay,
        kAllowControl,
        kP2p,
        kBandwidth,
        kStopWhenLastLeaves,
        kJoinTimeout,
        kLogLevel,
        kAnnotate,
        kUi,
        kHelp,
    };
    static const option longOptions[] = {
        {"server", required_argument, nullptr, kServer},
        {"listen", required_argument, nullptr, kListen},
        {"public-host", required_argument, nullptr, kPublicHost},
        {"sid", required_argument, nullptr, kSid},
        {"key", required_argument, nullptr, kKey},
        {"all", no_argument, nullptr, kAll},
        {"pid", required_argument, nullptr, kPid},
        {"window", required_argument, nullptr, kWindow},
        {"display", required_argument, nullptr, kDisplay},
        {"allow-control", no_argument, nullptr, kAllowControl},
        {"p2p", no_argument, nullptr, kP2p},
        {"bandwidth", required_argument, nullptr, kBandwidth},
        {"stop-when-last-leaves", no_argument, nullptr, kStopWhenLastLeaves},
        {"join-timeout", required_argument, nullptr, kJoinTimeout},
        {"log-level", required_argument, nullptr, kLogLevel},
        {"annotate", no_argument, nullptr, kAnnotate},
        {"ui", no_argument, nullptr, kUi},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    ShareOptions options;
    // Each occurrence counts, so even "--all --all" makes scopes 2 and is rejected after the loop.
    int scopes = 0;  // --all, --pid and --window exclude each other
    ::opterr = 0;    // every complaint is our own single line
    ::optind = 0;
    for (;;) {
        // The leading ':' makes getopt_long return ':' rather than '?' when a required value is
        // missing, so UsageError can tell a missing value from an unknown option.
        const int opt = ::getopt_long(argc, argv, ":", longOptions, nullptr);
        if (opt == -1)
            break;
        // Options without a value see an empty view when optarg is null.
        const std::string_view value = ::optarg ? ::optarg : "";
        long long number = 0;
        bool ok = true;
        switch (opt) {
            case kServer:
                ok = ValidServerUrl(value);
                // The value is stored even when it is invalid; the !ok check below then stops
                // parsing before anything uses it.
                options.serverUrl = value;
                break;
            case kListen:
                ok = ParseListen(value, options.listenAddress, options.listenPort);
                // Records that --listen was given, which the --server conflict check after the
                // loop depends on.
                options.listenGiven = true;
                break;
            case kPublicHost:
                ok = ValidHost(value);
                options.publicHost = value;
                break;
            case kSid:
                ok = apps::ParseNumber(value, 1, 2147483647, number);
                options.sessionId = static_cast<int>(number);
                break;
            case kKey:
                // The key is stored first because ValidKey reads it back through the optional.
                options.key = std::string(value);
                ok = ValidKey(*options.key);
                break;
            case kAll:
                ++scopes;
                // --all drops any pids or title set by earlier options; giving both still fails
                // through scopes.
                options.pids.clear();
                options.windowTitle.clear();
                break;
            case kPid:
                ++scopes;
                ok = ParsePidList(value, options.pids);
                break;
            case kWindow:
                ++scopes;
                // An empty --window value is rejected here rather than stored as a title to match.
                ok = !value.empty();
                options.windowTitle = value;
                break;
            case kAnnotate:
                options.annotate = true;
                break;
            case kUi:
                options.ui = true;
                break;
            case kDisplay:
                ok = !value.empty();
                options.display = value;
                break;
            case kAllowControl:
                options.allowControl = true;
                break;
            case kP2p:
                options.peerToPeer = true;
                break;
            case kBandwidth:
                ok = apps::ParseNumber(value, 0, 2, number);
                options.bandwidth = static_cast<int>(number);
                break;
            case kStopWhenLastLeaves:
                options.stopWhenLastLeaves = true;
                break;
            case kJoinTimeout:
                ok = apps::ParseNumber(value, 0, 86400, number);
                options.joinTimeoutSeconds = static_cast<long>(number);
                break;
            case kLogLevel:
                ok = apps::ParseNumber(value, 0, 4, number);
                options.logLevel = static_cast<int>(number);
                break;
            case kHelp:
                // Returning here means later arguments are never read, so "--help --bogus" prints
                // the help rather than an error, and no combination check runs.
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
    // GNU getopt_long moves non-option words to the end of argv, so optind < argc means at least
    // one was given; only the first is named.
    if (::optind < argc) {
        error = "unexpected argument '";
        error += argv[::optind];
        error += "' (see --help)";
        return std::nullopt;
    }
    if (scopes > 1) {
        error = "--all, --pid and --window choose what is shared: give one of them";
        return std::nullopt;
    }
    // --ui conflicts with any scope option and with --annotate, but not with --server, --listen or
    // the other settings.
    if (options.ui && (scopes > 0 || options.annotate)) {
        error =
            "--ui picks what is shared in its window: not with --all, --pid, --window or "
            "--annotate";
        return std::nullopt;
    }
    // A non-empty serverUrl means --server was given. An empty --server value fails ValidServerUrl
    // earlier, so it never gets this far.
    if (!options.serverUrl.empty() && (options.listenGiven || !options.publicHost.empty())) {
        error = "--listen and --public-host are for the built-in data server, not with --server";
        return std::nullopt;
    }
    return options;
}

}  // namespace plexon::share
