/*
 * Links the program to the messenger over a session-bus connection that lives on its own loop
 * thread. Create starts the thread and runs Open there. Attach and Send check the text on the
 * caller's thread and post Invoke calls to the loop. Replies and incoming Notify calls reach the
 * events interface from that thread. The current owner of the messenger's name and its process id
 * are kept under m_ownerMutex, because the name-watch callbacks write them on the loop thread
 * while the query methods read them from any thread. Notify calls from anyone but that owner are
 * refused.
 */
#include "companion/messenger/dbus/MessengerConnection.h"

#include <cstring>
#include <utility>

namespace plexon::companion {
namespace {

using platform::dbus::GErrorOut;
using platform::dbus::GVariantPtr;

// The messenger may take its time over a command (it may ask its user first).
constexpr int kInvokeTimeoutMs = 30000;
// The bus daemon answers its own questions at once.
constexpr int kBusQueryTimeoutMs = 2000;

// Exported at the client path: a single Notify method taking one string, the description GDBus
// checks incoming calls against before OnMethodCall.
constexpr const char kIntrospection[] = R"XML(
<node>
  <interface name="com.Skype.API.Client">
    <method name="Notify">
      <arg name="text" type="s" direction="in"/>
    </method>
  </interface>
</node>
)XML";

}  // namespace

std::unique_ptr<CMessengerConnection> CMessengerConnection::Create(
    IMessengerTransportEvents& events, CLogger& log) {
    // Uses new rather than make_unique because the constructor is private.
    std::unique_ptr<CMessengerConnection> connection(new CMessengerConnection(events, log));
    connection->m_loop.Start("messenger-bus");
    bool opened = false;
    // Open runs on the loop thread, where all bus state lives; its result comes back through the
    // captured flag once Run returns.
    connection->m_loop.Run([&] { opened = connection->Open(); });
    if (!opened)
        return nullptr;  // the destructor undoes what Open did
    return connection;
}

CMessengerConnection::CMessengerConnection(IMessengerTransportEvents& events, CLogger& log)
    : m_events(events), m_log(log) {}

CMessengerConnection::~CMessengerConnection() {
    // Close is passed to Stop so the bus is torn down on the loop thread that owns m_bus.
    m_loop.Stop([this] { Close(); });
}

void CMessengerConnection::Attach(const std::string& clientName) {
    std::string command = "NAME " + clientName;
    if (!TextFits(command.data(), command.size(), "attach name")) {
        // Even a local refusal is reported through the loop, so OnAttachResult always arrives on
        // the connection's thread.
        m_loop.Post([this] { m_events.OnAttachResult(kAttachNotAvailable); });
        return;
    }
    m_loop.Post([this, command = std::move(command)] { Invoke(command, true); });
}

void CMessengerConnection::Send(const std::string& command) {
    // An empty command is only logged; OnSendFailed is not raised.
    if (command.empty()) {
        m_log.Log2("CMessengerConnection::Send: empty command not sent\n");
        return;
    }
    if (!TextFits(command.data(), command.size(), "command")) {
        m_loop.Post([this] { m_events.OnSendFailed(); });
        return;
    }
    // The command is copied into the task because the caller's string may be gone when the loop
    // runs it.
    m_loop.Post([this, command] { Invoke(command, false); });
}

bool CMessengerConnection::MessengerOnBus() const {
    std::lock_guard lock(m_ownerMutex);
    return !m_owner.empty();
}

bool CMessengerConnection::TextFits(const char* text, std::size_t size, const char* what) {
    // The size is checked first, so the zero-byte scan and UTF-8 validation never run over more
    // than 65536 bytes.
    if (size > kMaxTextBytes) {
        m_log.Log1("CMessengerConnection: %s of %zu bytes dropped (at most %zu)\n", what, size,
                   kMaxTextBytes);
        return false;
    }
    // D-Bus strings are UTF-8 without zero bytes.
    if (std::memchr(text, '\0', size) != nullptr ||
        !g_utf8_validate(text, static_cast<gssize>(size), nullptr)) {
        m_log.Log1("CMessengerConnection: %s of %zu bytes dropped (not UTF-8 text)\n", what, size);
        return false;
    }
    return true;
}

bool CMessengerConnection::Open() {
    std::string error;
    if (!m_bus.Open(error)) {
        m_log.Log1("CMessengerConnection: no session bus (%s), no messenger\n", error.c_str());
        return false;
    }
    if (!m_bus.Export(*this, kClientPath, kIntrospection, error)) {
        m_log.Log1("CMessengerConnection: %s\n", error.c_str());
        return false;
    }
    // From here on, OnNameAppeared and OnNameVanished arrive on the loop thread.
    m_bus.WatchName(kMessengerName, *this);
    m_uniqueName = g_dbus_connection_get_unique_name(m_bus.Connection());
    m_log.Log2("CMessengerConnection: on the session bus as %s\n", m_uniqueName.c_str());
    return true;
}

void CMessengerConnection::Close() {
    if (const int pending = m_bus.Close(); pending != 0)
        m_log.Log1("CMessengerConnection: %d bus callbacks still pending at close\n", pending);
}

void CMessengerConnection::Invoke(const std::string& text, bool attach) {
    // Without a bus connection the command is dropped and no event is raised.
    if (!m_bus.Connection())
        return;
    // The expected "(s)" reply type lets OnInvokeReply read child 0 as a string. The captured
    // attach flag decides which event reports the outcome.
    m_bus.Call(kMessengerName, kMessengerPath, kMessengerInterface, "Invoke",
               g_variant_new("(s)", text.c_str()), G_VARIANT_TYPE("(s)"), kInvokeTimeoutMs,
               [this, attach](GVariant* reply, const char* error) {
                   OnInvokeReply(reply, error, attach);
               });
}

void CMessengerConnection::OnInvokeReply(GVariant* reply, const char* error, bool attach) {
    // A call cancelled by closing is not answered: nobody is told any more.
    if (!reply) {
        m_log.Log1("CMessengerConnection: %s failed (%s)\n", attach ? "attach" : "command", error);
        if (attach)
            m_events.OnAttachResult(kAttachNotAvailable);
        else
            m_events.OnSendFailed();
        return;
    }
    gsize size = 0;
    GVariantPtr child(g_variant_get_child_value(reply, 0));
    const gchar* text = g_variant_get_string(child.get(), &size);
    if (attach) {
        // Only an exact, case-sensitive "OK" counts as success; "ok" counts as refused.
        const bool accepted = std::strcmp(text, "OK") == 0;
        if (!accepted)
            m_log.Log1("CMessengerConnection: attach refused\n");
        m_events.OnAttachResult(accepted ? kAttachSuccess : kAttachRefused);
    }
    // An attach reply is also handed on as a notification, after the attach result. An empty or
    // rejected reply is dropped without an event.
    if (size == 0 || !TextFits(text, size, "reply"))
        return;
    m_events.OnNotification(std::string(text, size));
}

void CMessengerConnection::HandleNotify(const gchar* sender, GVariant* parameters,
                                        GDBusMethodInvocation* invocation) {
    std::string owner;
    {
        // The owner is copied under the lock and the lock is released, so the events below run
        // without holding it.
        std::lock_guard lock(m_ownerMutex);
        owner = m_owner;
    }
    // Only the program that owns the messenger's name speaks for the messenger.
    if (owner.empty() || sender == nullptr || owner != sender) {
        m_log.Log1("CMessengerConnection: notification from %s refused (not the messenger)\n",
                   sender ? sender : "(unknown)");
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.AccessDenied", "Not the messenger");
        return;
    }
    gsize size = 0;
    GVariantPtr child(g_variant_get_child_value(parameters, 0));
    const gchar* text = g_variant_get_string(child.get(), &size);
    // Text that fails the check is still acknowledged as a success, but it is not passed on.
    const bool fits = TextFits(text, size, "notification");
    std::string copy = fits ? std::string(text, size) : std::string();
    // Answered before the events run, so the messenger is not kept waiting on our caller.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (fits && !copy.empty())
        m_events.OnNotification(copy);
}

void CMessengerConnection::SetOwner(std::string owner, unsigned long pid) {
    std::lock_guard lock(m_ownerMutex);
    m_owner = std::move(owner);
    m_ownerPid = pid;
    // Set even when the owner is cleared, so the first "not there" report also makes the state
    // known.
    m_ownerKnown = true;
}

bool CMessengerConnection::MessengerStateKnown() const {
    std::lock_guard lock(m_ownerMutex);
    return m_ownerKnown;
}

unsigned long CMessengerConnection::MessengerProcessId() const {
    std::lock_guard lock(m_ownerMutex);
    return m_ownerPid;
}

unsigned long CMessengerConnection::OwnerProcessId(const char* owner) {
    GErrorOut error;
    // A synchronous call that blocks the loop thread for up to 2 s. It uses the bus's cancellable,
    // so Close can end it early.
    GVariantPtr reply(g_dbus_connection_call_sync(
        m_bus.Connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", owner), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kBusQueryTimeoutMs, m_bus.Cancellable(), &error));
    if (!reply) {
        m_log.Log1("CMessengerConnection: process of %s unknown (%s)\n", owner, error.Message());
        // Failure returns 0, the same value as having no owner.
        return 0;
    }
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    return pid;
}

void CMessengerConnection::OnMethodCall(const gchar* sender, const gchar* method,
                                        GVariant* parameters, GDBusMethodInvocation* invocation) {
    // GDBus has checked the method and its argument against the interface description.
    if (std::strcmp(method, "Notify") == 0)
        HandleNotify(sender, parameters, invocation);
}

void CMessengerConnection::OnNameAppeared(const gchar* owner) {
    m_log.Log2("CMessengerConnection: messenger on the bus as %s\n", owner);
    // The pid is fetched before the owner is stored, so the owner name and pid change together
    // under one lock.
    SetOwner(owner, OwnerProcessId(owner));
    m_wasAvailable = true;
    m_events.OnMessengerAvailable();
}

void CMessengerConnection::OnNameVanished() {
    // Cleared before the check, so the initial report of absence still marks the state as known.
    SetOwner({}, 0);
    // Called once at the start when the messenger is not there: that is no disconnect.
    if (!m_wasAvailable)
        return;
    m_wasAvailable = false;
    m_log.Log2("CMessengerConnection: messenger left the bus\n");
    m_events.OnMessengerGone();
}

}  // namespace plexon::companion
