// A connection of its own to the session bus and what its owner hangs on it: one exported
// object, a name it owns, one name it watches and the calls it makes. Close cancels or
// withdraws all of them, waits (bounded) until GDBus has let go of them and closes the
// connection. Opened, used and closed on one thread, whose thread-default GMainContext
// dispatches every callback.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/dbus/DBusObject.h"
#include "platform/dbus/GLibHandles.h"

namespace platform::dbus {

// What the watched name tells, on the opening thread's context.
class IBusNameWatch {
public:
    virtual ~IBusNameWatch() = default;
    // The name has an owner (its unique name): at the start if it has one, and each time one
    // takes it.
    virtual void OnNameAppeared(const gchar* owner) = 0;
    // The name has no owner: at the start if it has none, and each time its owner leaves.
    virtual void OnNameVanished() = 0;
};

class CSessionBusConnection {
public:
    // The reply of a Call (borrowed), or null with the reason. A call cancelled by Close is not
    // answered.
    using ReplyHandler = std::function<void(GVariant* reply, const char* error)>;

    CSessionBusConnection() = default;
    ~CSessionBusConnection();  // Close(), if not done
    CSessionBusConnection(const CSessionBusConnection&) = delete;
    CSessionBusConnection& operator=(const CSessionBusConnection&) = delete;

    // Opens the connection (OpenSessionBus). Once. False with the reason in error when there is
    // no session bus.
    bool Open(std::string& error);

    // Exports calls' object at path (CDBusObject::Register). Once. False with the reason in
    // error.
    bool Export(IDBusObjectCalls& calls, const char* path, const char* introspectionXml,
                std::string& error);
    // Sends a signal from the exported object (CDBusObject::EmitSignal).
    bool EmitSignal(const char* name, GVariant* parameters, std::string& error);

    // Takes name on the bus, without waiting in line for it. Once. False with the reason in
    // error ("cannot request NAME (...)" or "NAME not granted (reply N)").
    bool OwnName(const std::string& name, std::string& error);

    // Watches name, telling watch now and at every change. Once.
    void WatchName(const char* name, IBusNameWatch& watch);

    // Calls a method without waiting and without starting its owner; onReply runs on this
    // thread's context. Consumes a floating parameters. False (nothing sent) when not open.
    bool Call(const char* destination, const char* path, const char* interface, const char* method,
              GVariant* parameters, const GVariantType* replyType, int timeoutMs,
              ReplyHandler onReply);

    // Cancels the calls in flight, stops watching, withdraws the object, gives the name back,
    // runs this thread's context until GDBus has let go of all it was handed (bounded) and
    // closes the connection. Returns how many bus callbacks are still pending (0 when all let
    // go). Later calls do nothing and return 0.
    int Close();

    // Null when not open or closed.
    GDBusConnection* Connection() const { return m_connection.get(); }
    // Cancelled by Close; null before Open.
    GCancellable* Cancellable() const { return m_cancellable.get(); }

private:
    struct PendingCall;

    int Pending() const;
    void ReleaseName();

    static void OnCallDone(GObject* source, GAsyncResult* result, gpointer data);
    static void OnNameAppeared(GDBusConnection*, const gchar* name, const gchar* owner,
                               gpointer self);
    static void OnNameVanished(GDBusConnection*, const gchar* name, gpointer self);
    static void OnWatchReleased(gpointer self);

    GObjectPtr<GDBusConnection> m_connection;
    GObjectPtr<GCancellable> m_cancellable;
    std::unique_ptr<CDBusObject> m_object;  // kept until this goes: GDBus may still hold it
    std::string m_ownedName;
    IBusNameWatch* m_watch = nullptr;
    guint m_watchId = 0;
    int m_heldByGDBus = 0;  // the watch and calls that still hold this as user data
    bool m_closed = false;
};

}  // namespace platform::dbus
