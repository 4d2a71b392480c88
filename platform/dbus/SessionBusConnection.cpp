/*
 * Owns one private session bus connection: Open it first, then optionally Export one object,
 * OwnName, WatchName and make asynchronous Calls, and finally Close, which runs only once.
 * m_heldByGDBus counts each Call until OnCallDone and the name watch until OnWatchReleased, while
 * Pending adds the exported object if GDBus still holds it. Close cancels and withdraws all of
 * these, then runs the thread-default context until nothing is held or the bound passes, and
 * returns what is still held.
 */
#include "platform/dbus/SessionBusConnection.h"

#include <utility>

#include "platform/dbus/ContextIteration.h"

namespace platform::dbus {
namespace {

// The bus daemon answers name requests at once.
constexpr int kNameCallTimeoutMs = 5000;
// The upper bound on how long Close waits for GDBus to let go.
constexpr unsigned kTeardownBoundMs = 5000;
constexpr guint32 kNameFlagDoNotQueue = 4;  // RequestName: fail rather than wait in line
constexpr guint32 kNameReplyPrimaryOwner = 1;

}  // namespace

// Allocated for each Call and handed to GDBus as user data; OnCallDone takes ownership of it and
// deletes it.
struct CSessionBusConnection::PendingCall {
    CSessionBusConnection* bus;
    ReplyHandler onReply;
};

CSessionBusConnection::~CSessionBusConnection() {
    if (!m_closed)
        Close();
}

bool CSessionBusConnection::Open(std::string& error) {
    // m_closed stays true after Close, so a closed connection cannot be opened again.
    if (m_connection || m_closed) {
        error = "opened once already";
        return false;
    }
    m_connection = OpenSessionBus(error);
    if (!m_connection)
        return false;
    // One cancellable is shared by every Call, so Close can cancel them all at once.
    m_cancellable.reset(g_cancellable_new());
    return true;
}

bool CSessionBusConnection::Export(IDBusObjectCalls& calls, const char* path,
                                   const char* introspectionXml, std::string& error) {
    if (!m_connection || m_object) {
        error = m_object ? "exported once already" : "not open";
        return false;
    }
    // m_object is created before Register, so even a failed registration blocks a second Export.
    m_object = std::make_unique<CDBusObject>(calls);
    return m_object->Register(m_connection.get(), path, introspectionXml, error);
}

bool CSessionBusConnection::EmitSignal(const char* name, GVariant* parameters, std::string& error) {
    if (!m_object) {
        if (parameters)
            g_variant_unref(g_variant_ref_sink(parameters));
        error = "not exported";
        return false;
    }
    return m_object->EmitSignal(name, parameters, error);
}

bool CSessionBusConnection::OwnName(const std::string& name, std::string& error) {
    if (!m_connection || !m_ownedName.empty()) {
        error = m_connection ? "a name owned already" : "not open";
        return false;
    }
    GErrorOut callError;
    GVariantPtr reply(g_dbus_connection_call_sync(
        m_connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), kNameFlagDoNotQueue),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNameCallTimeoutMs, nullptr, &callError));
    if (!reply) {
        error = "cannot request " + name + " (" + callError.Message() + ")";
        return false;
    }
    guint32 result = 0;
    g_variant_get(reply.get(), "(u)", &result);
    // Any other reply is reported with its number, and the name is not recorded.
    if (result != kNameReplyPrimaryOwner) {
        error = name + " not granted (reply " + std::to_string(result) + ")";
        return false;
    }
    m_ownedName = name;
    return true;
}

void CSessionBusConnection::ReleaseName() {
    if (m_ownedName.empty() || !m_connection)
        return;
    // The reply and any error are ignored; m_ownedName is cleared either way.
    GVariantPtr reply(g_dbus_connection_call_sync(
        m_connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", m_ownedName.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kNameCallTimeoutMs, nullptr, nullptr));
    m_ownedName.clear();
}

void CSessionBusConnection::WatchName(const char* name, IBusNameWatch& watch) {
    // Only one watch per connection is allowed; a second call, or a call before Open, is silently
    // ignored.
    if (!m_connection || m_watchId != 0)
        return;
    m_watch = &watch;
    m_watchId =
        g_bus_watch_name_on_connection(m_connection.get(), name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       OnNameAppeared, OnNameVanished, this, OnWatchReleased);
    // The watch counts as held until GDBus calls OnWatchReleased, which follows g_bus_unwatch_name
    // in Close.
    ++m_heldByGDBus;
}

bool CSessionBusConnection::Call(const char* destination, const char* path, const char* interface,
                                 const char* method, GVariant* parameters,
                                 const GVariantType* replyType, int timeoutMs,
                                 ReplyHandler onReply) {
    if (!m_connection) {
        // parameters is sunk and released here, so it is consumed whether or not the call is sent.
        if (parameters)
            g_variant_unref(g_variant_ref_sink(parameters));
        return false;
    }
    // The count goes up before the call starts; OnCallDone takes it down on every completion,
    // cancellation included.
    ++m_heldByGDBus;
    g_dbus_connection_call(m_connection.get(), destination, path, interface, method, parameters,
                           replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs,
                           m_cancellable.get(), OnCallDone,
                           new PendingCall{this, std::move(onReply)});
    return true;
}

int CSessionBusConnection::Close() {
    if (m_closed)
        return 0;
    // Set first, so that the destructor and any second Close return at once.
    m_closed = true;
    if (m_cancellable)
        g_cancellable_cancel(m_cancellable.get());
    if (m_watchId != 0) {
        g_bus_unwatch_name(m_watchId);
        m_watchId = 0;
    }
    // The object is unregistered but kept, so its HeldByGDBus still counts in Pending until
    // OnReleased runs.
    if (m_object)
        m_object->Unregister();
    ReleaseName();
    // GDBus lets go of what it was handed through sources on this thread's context (cancelled
    // calls included): run them before the owner goes.
    if (Pending() != 0) {
        GMainContext* context = g_main_context_ref_thread_default();
        IterateContextUntil(
            context, [this] { return Pending() == 0; }, kTeardownBoundMs);
        g_main_context_unref(context);
    }
    CloseSessionBus(std::move(m_connection));
    // A nonzero return means GDBus may still call into this object, so the owner must not free it
    // yet.
    return Pending();
}

int CSessionBusConnection::Pending() const {
    return m_heldByGDBus + (m_object && m_object->HeldByGDBus() ? 1 : 0);
}

void CSessionBusConnection::OnCallDone(GObject* source, GAsyncResult* result, gpointer data) {
    // Taking ownership first means the PendingCall is freed on every path.
    std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
    GErrorOut error;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
    // Cancelled only by Close: nobody is told any more.
    if (reply || !error.Matches(G_IO_ERROR, G_IO_ERROR_CANCELLED))
        pending->onReply(reply.get(), error.Message());
    // Decremented on every completion, so Close's wait can end.
    --pending->bus->m_heldByGDBus;
}

void CSessionBusConnection::OnNameAppeared(GDBusConnection*, const gchar*, const gchar* owner,
                                           gpointer self) {
    // m_watch is set in WatchName before the watch starts, so these callbacks always have a
    // target.
    static_cast<CSessionBusConnection*>(self)->m_watch->OnNameAppeared(owner);
}

void CSessionBusConnection::OnNameVanished(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<CSessionBusConnection*>(self)->m_watch->OnNameVanished();
}

void CSessionBusConnection::OnWatchReleased(gpointer self) {
    --static_cast<CSessionBusConnection*>(self)->m_heldByGDBus;
}

}  // namespace platform::dbus
