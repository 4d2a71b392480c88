/*
 * Decides whether this start becomes Ozmio's primary instance or passes its link to one, and runs
 * that role. Run asks the session bus whether the application id has an owner. It then sends a
 * short, time-bounded org.gtk.Actions.List call to tell a current owner from an older one, and
 * ends at once for an older owner. Otherwise it registers a GtkApplication. A remote registration
 * goes through HandOver and returns the primary's answer. A local one goes through RunPrimary,
 * which holds the application, ends on SIGTERM or SIGINT and reports OnStarted from an idle
 * source. Every command line, this start's own or another start's, arrives in OnCommandLine, which
 * checks it and passes it on as OnLink or OnActivate. MaskSessionKeys hides session keys wherever
 * arguments are logged.
 */
#include "apps/ozmio/OzmioInstance.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <vector>

namespace plexon::ozmio {
namespace {

// The bus daemon answers this at once; the bound only guards against a stuck bus.
constexpr int kBusQueryTimeoutMs = 1000;
constexpr const char* kOldOzmioTextId = "IDS_OLD_OZMIO";
constexpr const char* kOldOzmioFallback = "Another, older copy of Ozmio is running.";

// The user's text for an id; the English text until the locale texts are wired in.
std::string OzmioText(std::string_view id) {
    // Any other id comes back as itself, so the user sees the id instead of an empty line.
    if (id == kOldOzmioTextId)
        return kOldOzmioFallback;
    return std::string(id);
}

// A failed bus call counts as no owner, so this start goes on as if it were the first and
// registration decides.
bool NameHasOwner(GDBusConnection* bus, CLogger& log) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kOzmioApplicationId), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kBusQueryTimeoutMs, nullptr, &error);
    if (!reply) {
        log.Log1("Cannot ask the session bus for a running Ozmio: %s\n", error->message);
        g_error_free(error);
        return false;
    }
    // The value stays FALSE unless the reply says otherwise.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// These are the characters that may come right before a parameter name: '?' after the scheme, '&'
// or ';' between parameters, ' ' between joined arguments, and '/' after a path.
bool IsKeyDelimiter(char c) {
    return c == '?' || c == '&' || c == ';' || c == ' ' || c == '/';
}

// These end a masked value; '#' starts a fragment, which is copied unmasked.
bool IsValueEnd(char c) {
    return c == '&' || c == ';' || c == ' ' || c == '#';
}

// Joins with single spaces, and a space counts as a key delimiter, so {"a", "key=1"} becomes "a
// key=1" and is logged as "a key=***".
std::string Joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) {
        if (!text.empty())
            text += ' ';
        text += argument;
    }
    return text;
}

}  // namespace

// Copies the text one character at a time, except where a "key=" parameter starts. For example,
// "ozmio:?sid=5&key=1&KEY=2" becomes "ozmio:?sid=5&key=***&KEY=***".
std::string MaskSessionKeys(std::string_view arguments) {
    std::string out;
    out.reserve(arguments.size());
    std::size_t i = 0;
    while (i < arguments.size()) {
        // "key=" counts only at the start of the text or right after a delimiter, so "monkey=3" is
        // copied as it is.
        const bool atParameter = i == 0 || IsKeyDelimiter(arguments[i - 1]);
        // The length check keeps the comparison inside the text; the comparison ignores ASCII
        // case.
        if (atParameter && arguments.size() - i >= 4 &&
            g_ascii_strncasecmp(arguments.data() + i, "key=", 4) == 0) {
            out.append(arguments.substr(i, 4));
            i += 4;
            const std::size_t start = i;
            while (i < arguments.size() && !IsValueEnd(arguments[i]))
                ++i;
            // Only a value that is not empty is replaced: "key=&x" stays as it is.
            if (i > start)
                out += "***";
            // The character that ended the value is copied on the next pass. If it is '&', the
            // next "key=" is still seen as a parameter.
            continue;
        }
        out += arguments[i++];
    }
    return out;
}

COzmioInstance::COzmioInstance(CLogger& log, IOzmioInstanceEvents& events)
    : m_log(log), m_events(events) {}

// Run clears m_app itself, so here it is set only if Run was left before its own unref.
COzmioInstance::~COzmioInstance() {
    if (m_app)
        g_object_unref(m_app);
}

int COzmioInstance::Run(const char* programName, const std::optional<std::string>& link) {
    m_log.Log1("================================================================\n");
    m_log.Log1("Starting New Instance of Ozmio version: %s\n", kOzmioVersion);
    m_log.Log1("In COzmioDlg::CheckForRunningInstance()\n");

    // HANDLES_COMMAND_LINE sends every command line to the "command-line" signal, including one
    // forwarded from a remote start.
    int flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    RunningInstance running = RunningInstance::None;
    GError* error = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
        running = CheckForRunningInstance(bus);
        g_object_unref(bus);
    } else {
        m_log.Log1("No session bus (%s): Ozmio runs as a single instance\n", error->message);
        g_error_free(error);
        // Without a bus the application is registered as non-unique, so registration does not need
        // the bus.
        flags |= G_APPLICATION_NON_UNIQUE;
    }

    // An older owner is reported before GTK or the display is touched; the exit code is 3.
    if (running == RunningInstance::Old) {
        m_log.Log1("Detected old version of Ozmio\n");
        const std::string text = OzmioText(kOldOzmioTextId) + "\n";
        std::fputs(text.c_str(), stderr);
        return kExitOldVersion;
    }
    // The primary opens the display when it registers: find out first whether it can.
    if (running == RunningInstance::None && !gtk_init_check(nullptr, nullptr)) {
        m_log.Log1("Cannot open the display: Ozmio does not start\n");
        std::fputs("ozmio: cannot open the display\n", stderr);
        return kExitFailure;
    }

    // The argument vector for g_application_run is the program name, the link if there is one,
    // then a null end. argc leaves out the null, so it is 2 with a link and 1 without.
    std::vector<char*> argv{const_cast<char*>(programName)};
    if (link)
        argv.push_back(const_cast<char*>(link->c_str()));
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size()) - 1;

    m_app = gtk_application_new(kOzmioApplicationId, static_cast<GApplicationFlags>(flags));
    // The handler is connected before registering, so the primary's own command line and forwarded
    // ones both reach OnCommandLine through the thunk.
    g_signal_connect(m_app, "command-line", G_CALLBACK(&COzmioInstance::CommandLineThunk), this);
    // If registration fails, status keeps this value and the start ends with 1.
    int status = kExitFailure;
    if (!g_application_register(G_APPLICATION(m_app), nullptr, &error)) {
        m_log.Log1("Ozmio cannot register on the session bus: %s\n", error->message);
        g_error_free(error);
    } else if (g_application_get_is_remote(G_APPLICATION(m_app))) {
        status = HandOver(argc, argv.data(), link);
    } else {
        status = RunPrimary(argc, argv.data());
    }
    // The pointer is cleared so the destructor does not unref it again, and a later Quit does
    // nothing.
    g_object_unref(m_app);
    m_app = nullptr;
    return status;
}

// Returns None, Current or Old. A call that fails or times out within kProbeTimeoutMs (200 ms)
// means Old.
COzmioInstance::RunningInstance COzmioInstance::CheckForRunningInstance(GDBusConnection* bus) {
    if (!NameHasOwner(bus, m_log))
        return RunningInstance::None;
    m_log.Log1("Another Copy of Ozmio is Running.\n");
    m_log.Log1("Attempting to Connect to the Running Instance of Ozmio\n");
    // GApplication's own call to the primary waits without a bound, so a hung owner would
    // hang this start too. An Ozmio of this version answers org.gtk.Actions.List from its main
    // loop at once; no answer in time, or an error, means the owner is something older.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kOzmioApplicationId, kOzmioObjectPath, "org.gtk.Actions", "List", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kProbeTimeoutMs, nullptr, &error);
    if (!reply) {
        m_log.Log1("The Running Instance of Ozmio did not answer: %s\n", error->message);
        g_error_free(error);
        return RunningInstance::Old;
    }
    g_variant_unref(reply);
    return RunningInstance::Current;
}

int COzmioInstance::HandOver(int argc, char** argv, const std::optional<std::string>& link) {
    // Only the link is logged, with its key masked; a start without a link logs an empty text.
    m_log.Log1("Sending the arguments: %s\n", MaskSessionKeys(link.value_or("")).c_str());
    // On a remote instance this sends the command line to the primary and returns OnCommandLine's
    // result there, either 0 or kExitUsage.
    const int status = g_application_run(G_APPLICATION(m_app), argc, argv);
    if (status == 0)
        m_log.Log1("Received confirmation from Running instance of Ozmio.\n");
    else
        m_log.Log1("The Running instance of Ozmio refused the arguments (status %d)\n", status);
    return status;
}

int COzmioInstance::RunPrimary(int argc, char** argv) {
    // A tray program: it stays without windows until told to quit.
    g_application_hold(G_APPLICATION(m_app));
    // The signal sources call QuitThunk from the main loop, not from a signal handler.
    const guint term = g_unix_signal_add(SIGTERM, &COzmioInstance::QuitThunk, this);
    const guint interrupt = g_unix_signal_add(SIGINT, &COzmioInstance::QuitThunk, this);
    // Runs once the loop handles requests, after this start's own command line.
    GSource* started = g_idle_source_new();
    g_source_set_callback(started, &COzmioInstance::StartedThunk, this, nullptr);
    g_source_attach(started, nullptr);
    const int status = g_application_run(G_APPLICATION(m_app), argc, argv);
    // If the loop ended before the idle callback ran, destroying the source keeps it from firing
    // later; the unref drops the reference g_idle_source_new gave.
    g_source_destroy(started);
    g_source_unref(started);
    // QuitThunk keeps these sources alive, so they are removed here, after the loop and before the
    // release that balances the hold.
    g_source_remove(term);
    g_source_remove(interrupt);
    g_application_release(G_APPLICATION(m_app));
    m_log.Log1("Ozmio ends (status %d)\n", status);
    return status;
}

// Runs in the primary. argv[0] is the program name and is skipped, so arguments holds only what
// follows it.
int COzmioInstance::OnCommandLine(GApplicationCommandLine* commandLine) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(commandLine, &argc);
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    g_strfreev(argv);

    if (g_application_command_line_get_is_remote(commandLine))
        m_log.Log1("Received the arguments of another start of Ozmio: %s\n",
                   MaskSessionKeys(Joined(arguments)).c_str());
    if (arguments.empty()) {
        m_events.OnActivate();
        return 0;
    }
    // Two or more arguments, an empty one, or one longer than 4096 bytes are refused with exit
    // code 2. printerr writes the complaint on the stderr of whichever start sent the command
    // line.
    if (arguments.size() > 1 || arguments[0].empty() || arguments[0].size() > kMaxLinkBytes) {
        m_log.Log1("Refused the arguments: one link of at most %zu bytes is expected\n",
                   kMaxLinkBytes);
        g_application_command_line_printerr(
            commandLine, "ozmio: expected one link of at most %zu bytes\n", kMaxLinkBytes);
        return kExitUsage;
    }
    m_events.OnLink(std::move(arguments[0]));
    return 0;
}

// Does nothing outside Run, because m_app is null then.
void COzmioInstance::Quit() {
    if (m_app)
        g_application_quit(G_APPLICATION(m_app));
}

int COzmioInstance::CommandLineThunk(GApplication*, GApplicationCommandLine* commandLine,
                                     gpointer self) {
    // self is the COzmioInstance that Run passed when it connected the handler.
    return static_cast<COzmioInstance*>(self)->OnCommandLine(commandLine);
}

gboolean COzmioInstance::StartedThunk(gpointer self) {
    static_cast<COzmioInstance*>(self)->m_events.OnStarted();
    // Returning REMOVE makes OnStarted run only once.
    return G_SOURCE_REMOVE;
}

gboolean COzmioInstance::QuitThunk(gpointer self) {
    static_cast<COzmioInstance*>(self)->Quit();
    // Returning CONTINUE keeps the source alive for later signals; RunPrimary removes it after the
    // loop ends.
    return G_SOURCE_CONTINUE;
}

}  // namespace plexon::ozmio
