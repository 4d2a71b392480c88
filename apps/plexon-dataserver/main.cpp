// plexon-dataserver: the relay web service as a program.
#include <getopt.h>
#include <signal.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/log/Logger.h"
#include "dataserver/DataServer.h"
#include "dataserver/StaticFiles.h"

namespace {

constexpr const char* kUsage =
    "Usage: plexon-dataserver [options]\n"
    "  --listen ADDR:PORT             address to serve on (default 0.0.0.0:8080; port 0 picks "
    "one)\n"
    "  --tls-cert FILE --tls-key FILE serve https with this certificate chain and key (PEM)\n"
    "  --max-sessions N               sessions at once (default 10000; 0 no limit)\n"
    "  --max-participants N           participants over all sessions (default 20000; 0 no limit)\n"
    "  --max-sessions-per-address N   open sessions created from one client address (default\n"
    "                                 200; 0 no limit of its own)\n"
    "  --max-participants-per-address N  participants joined from one client address (default\n"
    "                                 1000; 0 no limit of its own)\n"
    "  --max-joins-per-minute N       joins from one client address a minute (default 600; 0 no\n"
    "                                 limit)\n"
    "  --max-queue-bytes N            bytes queued per participant (default 33554432)\n"
    "  --max-total-queue-bytes N      bytes queued over all participants (default 1073741824)\n"
    "  --max-total-body-bytes N       request bodies read at once over all connections; more\n"
    "                                 wait their turn (default 268435456)\n"
    "  --max-connections N            open connections (default: the descriptor limit less 64)\n"
    "  --max-connections-per-address N  open connections from one client address (default 256,\n"
    "                                 held to half of --max-connections; 0 no limit of its own)\n"
    "  --poll-hold-seconds N          how long a poll waits for traffic (default 25)\n"
    "  --idle-timeout-seconds N       silence after which a participant is removed (default 30)\n"
    "  --header-timeout-seconds N     time for a request's header from its first byte, and for\n"
    "                                 a new connection's first header (default 30)\n"
    "  --keep-alive-seconds N         a kept-alive connection with no request is closed after\n"
    "                                 this (default 60)\n"
    "  --body-timeout-seconds N       a request body that stops arriving, or waits for room,\n"
    "                                 this long is given up (default 30)\n"
    "  --write-timeout-seconds N      a reply the client does not take in this long is given\n"
    "                                 up (default 60)\n"
    "  --web-root DIR                 folder whose view/ is served at /view/ (the browser viewer;\n"
    "                                 default: web beside the program, then the install prefix)\n"
    "  --socket-port PORT             also serve the socket route on PORT (0 picks one)\n"
    "  --provider DIR                 also serve the provider's web service from DIR (accounts,\n"
    "                                 settings and locale texts): /skype/Services/main.asp,\n"
    "                                 /locale/getresource.asp and the /skype viewing link,\n"
    "                                 with the sharing UI's pages (the web root's ui/)\n"
    "  --log-level N                  0 none, 1 failures and lifecycle, 2 tracing, 3 requests\n"
    "                                 (default 1; written to standard error)\n"
    "  --help                         this text\n";

// std::from_chars rejects a leading sign or space, an empty text and any value that overflows. The
// end check rejects trailing bytes, so "5s" fails. A value above max also fails, for example
// "70000" with max 65535, even though out has already been written.
bool ParseUnsigned(const char* text, unsigned long long max, unsigned long long& out) {
    const std::string_view s(text);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size() && out <= max;
}

// The last colon splits host from port, so "[::1]:8080" gives host "::1" and port 8080, and an
// unbracketed "::1:8080" gives the same. ":8080" fails because colon is 0 and the host would be
// empty, and port 0 passes.
bool ParseListen(std::string_view text, std::string& address, std::uint16_t& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned long long value = 0;
    if (!ParseUnsigned(std::string(text.substr(colon + 1)).c_str(), 65535, value))
        return false;
    address = host;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Many held polls need many descriptors: take what the hard limit allows.
void RaiseDescriptorLimit() {
    // Only the soft limit is raised, up to the hard limit. The result of setrlimit is not checked.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    plexon::ds::CDataServerOptions options;
    int logLevel = 1;
    std::string webRoot;
    // In the order of longOptions below: an option's value is its index there plus one.
    enum {
        kListen = 1,
        kCert,
        kKey,
        kMaxSessions,
        kMaxParticipants,
        kMaxQueue,
        kHold,
        kIdle,
        kLogLevel,
        kMaxTotalQueue,
        kMaxTotalBody,
        kMaxConnections,
        kMaxPerAddress,
        kHeaderTimeout,
        kKeepAlive,
        kBodyTimeout,
        kWriteTimeout,
        kWebRoot,
        kSocketPort,
        kProvider,
        kSessionsPerAddress,
        kParticipantsPerAddress,
        kJoinsPerMinute,
        // kHelp must stay last: the error path below treats every value below it as an index into
        // longOptions.
        kHelp
    };
    // The empty short-option string leaves only the long forms. As usual for getopt_long, an
    // unambiguous prefix such as --listen's "--list" also matches.
    static const option longOptions[] = {
        {"listen", required_argument, nullptr, kListen},
        {"tls-cert", required_argument, nullptr, kCert},
        {"tls-key", required_argument, nullptr, kKey},
        {"max-sessions", required_argument, nullptr, kMaxSessions},
        {"max-participants", required_argument, nullptr, kMaxParticipants},
        {"max-queue-bytes", required_argument, nullptr, kMaxQueue},
        {"poll-hold-seconds", required_argument, nullptr, kHold},
        {"idle-timeout-seconds", required_argument, nullptr, kIdle},
        {"log-level", required_argument, nullptr, kLogLevel},
        {"max-total-queue-bytes", required_argument, nullptr, kMaxTotalQueue},
        {"max-total-body-bytes", required_argument, nullptr, kMaxTotalBody},
        {"max-connections", required_argument, nullptr, kMaxConnections},
        {"max-connections-per-address", required_argument, nullptr, kMaxPerAddress},
        {"header-timeout-seconds", required_argument, nullptr, kHeaderTimeout},
        {"keep-alive-seconds", required_argument, nullptr, kKeepAlive},
        {"body-timeout-seconds", required_argument, nullptr, kBodyTimeout},
        {"write-timeout-seconds", required_argument, nullptr, kWriteTimeout},
        {"web-root", required_argument, nullptr, kWebRoot},
        {"socket-port", required_argument, nullptr, kSocketPort},
        {"provider", required_argument, nullptr, kProvider},
        {"max-sessions-per-address", required_argument, nullptr, kSessionsPerAddress},
        {"max-participants-per-address", required_argument, nullptr, kParticipantsPerAddress},
        {"max-joins-per-minute", required_argument, nullptr, kJoinsPerMinute},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    // Timeouts are whole seconds from 1 to 86400 (one day); zero is rejected. A failed parse
    // leaves out unchanged.
    auto seconds = [](const char* text, std::chrono::milliseconds& out) {
        unsigned long long value = 0;
        if (!ParseUnsigned(text, 86400, value) || value == 0)
            return false;
        out = std::chrono::seconds(value);
        return true;
    };
    for (;;) {
        const int opt = ::getopt_long(argc, argv, "", longOptions, nullptr);
        if (opt == -1)
            break;
        // Reset for each option, so a failed parse never carries over an earlier option's value.
        unsigned long long value = 0;
        bool ok = true;
        switch (opt) {
            case kListen:
                ok = ParseListen(optarg, options.address, options.port);
                break;
            case kCert:
                options.tlsCertFile = optarg;
                break;
            case kKey:
                options.tlsKeyFile = optarg;
                break;
            case kMaxSessions:
                // Zero is accepted here, unlike the queue, connection and timeout values below
                // that must be above zero. The value is stored even when parsing failed, but a
                // failure ends the program with status 2 before it is used.
                ok = ParseUnsigned(optarg, 100000000ull, value);
                options.limits.maxSessions = value;
                break;
            case kMaxParticipants:
                ok = ParseUnsigned(optarg, 100000000ull, value);
                options.limits.maxParticipants = value;
                break;
            case kSessionsPerAddress:
                ok = ParseUnsigned(optarg, 100000000ull, value);
                options.limits.perAddress.maxSessions = value;
                break;
            case kParticipantsPerAddress:
                ok = ParseUnsigned(optarg, 100000000ull, value);
                options.limits.perAddress.maxParticipants = value;
                break;
            case kJoinsPerMinute:
                ok = ParseUnsigned(optarg, 100000000ull, value);
                options.limits.perAddress.maxJoinsPerMinute = value;
                break;
            case kMaxQueue:
                // 1 << 40 caps a participant's queue at 1099511627776 bytes.
                ok = ParseUnsigned(optarg, 1ull << 40, value) && value > 0;
                options.limits.maxQueueBytes = value;
                break;
            case kHold:
                ok = ParseUnsigned(optarg, 3600, value) && value > 0;
                options.pollHold = std::chrono::seconds(value);
                break;
            case kIdle:
                ok = ParseUnsigned(optarg, 86400, value) && value > 0;
                options.limits.idleTimeout = std::chrono::seconds(value);
                break;
            case kLogLevel:
                // Accepts 0 to 4.
                ok = ParseUnsigned(optarg, 4, value);
                logLevel = static_cast<int>(value);
                break;
            case kMaxTotalQueue:
                // 1 << 44 is 17592186044416 bytes.
                ok = ParseUnsigned(optarg, 1ull << 44, value) && value > 0;
                options.limits.maxTotalQueueBytes = value;
                break;
            case kMaxTotalBody:
                // At least one body of the largest size must fit.
                ok = ParseUnsigned(optarg, 1ull << 44, value) && value >= plexon::ds::kMaxBody;
                options.maxTotalBodyBytes = value;
                break;
            case kMaxConnections:
                ok = ParseUnsigned(optarg, 100000000ull, value) && value > 0;
                options.maxConnections = value;
                break;
            case kMaxPerAddress:
                ok = ParseUnsigned(optarg, 100000000ull, value);
                options.maxConnectionsPerAddress = value;
                break;
            case kHeaderTimeout:
                ok = seconds(optarg, options.headerTimeout);
                break;
            case kKeepAlive:
                ok = seconds(optarg, options.keepAliveTimeout);
                break;
            case kBodyTimeout:
                ok = seconds(optarg, options.bodyTimeout);
                break;
            case kWriteTimeout:
                ok = seconds(optarg, options.writeTimeout);
                break;
            case kWebRoot:
                webRoot = optarg;
                break;
            case kSocketPort:
                ok = ParseUnsigned(optarg, 65535, value);
                // Only the value is stored here; the port actually in use is read back from the
                // server after Start.
                options.socketPort = static_cast<int>(value);
                break;
            case kProvider:
                options.providerDir = optarg;
                // An empty directory, as in "--provider=", is a bad value.
                ok = !options.providerDir.empty();
                break;
            case kHelp:
                std::fputs(kUsage, stdout);
                return 0;
            default:
                // Reached for the '?' that getopt_long returns for an unknown option or a missing
                // argument; getopt_long has already printed its own message. '?' is above kHelp,
                // so no "bad value" line follows.
                ok = false;
        }
        if (!ok) {
            // Turns the option value back into its table entry; for example kCert is 2, so
            // longOptions[1] gives "tls-cert".
            if (opt > 0 && opt < kHelp)
                std::fprintf(stderr, "plexon-dataserver: bad value '%s' for --%s\n", optarg,
                             longOptions[opt - 1].name);
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    // getopt_long moves non-option arguments to the end, so any argument left at optind is a stray
    // one wherever it was typed. Giving only one of the certificate and the key is also an error
    // with status 2.
    if (optind < argc || options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
        std::fputs(optind < argc ? "plexon-dataserver: unexpected argument\n"
                                 : "plexon-dataserver: --tls-cert and --tls-key go together\n",
                   stderr);
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Fixed here at 60 seconds; no option sets it.
    options.statusInterval = std::chrono::seconds(60);
    // An empty webRoot makes FindWebRoot search its default places. An empty result only drops
    // /view/, and the server still starts.
    options.webRoot = plexon::ds::FindWebRoot(webRoot).string();
    if (options.webRoot.empty())
        std::fputs("plexon-dataserver: no web root found: /view/ is not served\n", stderr);
    // Done before the server starts and opens any sockets.
    RaiseDescriptorLimit();

    // Signals are taken by sigwait below; every server thread inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // This must come before the server starts its threads. A thread created earlier would keep
    // SIGINT and SIGTERM unblocked, and the signal could be delivered to it with its default
    // action, ending the process before sigwait sees it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    plexon::CLogger log("DataServer", plexon::CLogger::DeferInit{});
    // The level comes from --log-level, default 1.
    log.SetOptions(logLevel, "", -1);
    plexon::ds::CDataServer server(options, log);
    // The message names the address and port as given on the command line.
    if (!server.Start()) {
        std::fprintf(stderr, "plexon-dataserver: cannot start on %s:%u\n", options.address.c_str(),
                     static_cast<unsigned>(options.port));
        return 1;
    }
    // The address is read back from the server rather than from options.
    std::printf("listening on %s\n", server.Url().c_str());
    if (server.SocketPort() != 0)
        std::printf("socket route on port %u\n", static_cast<unsigned>(server.SocketPort()));
    // Flushed so a script reading from a pipe sees the listening lines before the server's first
    // signal.
    std::fflush(stdout);

    int received = 0;
    // The main thread waits here until SIGINT or SIGTERM arrives; received holds which one it was,
    // for the log line.
    sigwait(&signals, &received);
    log.Log1("Stopping on signal %d\n", received);
    // The server is stopped before main returns 0, so a stop by signal counts as a normal exit.
    server.Stop();
    return 0;
}
