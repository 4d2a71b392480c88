// One object exported on a GDBus connection: the first interface of an introspection
// description, registered at a path, its method calls and property reads handed to the owner,
// its signals sent from it. Registered and used on one thread, whose thread-default
// GMainContext dispatches its calls; the destructor withdraws it.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

namespace platform::dbus {

// What the exported object asks its owner. Calls come on the registering thread's context.
class IDBusObjectCalls {
public:
    virtual ~IDBusObjectCalls() = default;
    // A method of the interface, its arguments already checked against the description. The
    // owner answers through invocation.
    virtual void OnMethodCall(const gchar* sender, const gchar* method, GVariant* parameters,
                              GDBusMethodInvocation* invocation) = 0;
    // A property's value (a new or floating reference), or null for none (the caller is told
    // "No property"). Asked only when the interface describes properties.
    virtual GVariant* PropertyValue(const gchar* /*property*/) const { return nullptr; }
};

class CDBusObject {
public:
    explicit CDBusObject(IDBusObjectCalls& calls);
    ~CDBusObject();  // Unregister()
    CDBusObject(const CDBusObject&) = delete;
    CDBusObject& operator=(const CDBusObject&) = delete;

    // Exports the first interface described by introspectionXml at path. Once only. False with
    // the reason in error ("interface description refused (...)" or "cannot export PATH
    // (...)").
    bool Register(GDBusConnection* connection, const char* path, const char* introspectionXml,
                  std::string& error);

    // Withdraws the object: no call reaches the owner after it. Later calls do nothing.
    void Unregister();

    // Sends one of the interface's signals from the object (parameters: a floating or null
    // GVariant, consumed). False with the reason in error when not registered or not sent.
    bool EmitSignal(const char* name, GVariant* parameters, std::string& error);

    // True from Register until GDBus has let go of this object, which it does through a
    // source on the registering thread's context some time after Unregister: the owner runs
    // that context until this is false before the object goes.
    bool HeldByGDBus() const { return m_heldByGDBus; }

private:
    struct NodeInfoDeleter {
        void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
    };
    struct ConnectionDeleter {
        void operator()(GDBusConnection* connection) const { g_object_unref(connection); }
    };

    static const GDBusInterfaceVTable* VTable(bool withProperties);
    static void OnMethodCall(GDBusConnection*, const gchar* sender, const gchar* path,
                             const gchar* interface, const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* OnGetProperty(GDBusConnection*, const gchar* sender, const gchar* path,
                                   const gchar* interface, const gchar* property, GError** error,
                                   gpointer self);
    static void OnReleased(gpointer self);

    IDBusObjectCalls& m_calls;
    std::unique_ptr<GDBusNodeInfo, NodeInfoDeleter> m_nodeInfo;
    std::unique_ptr<GDBusConnection, ConnectionDeleter> m_connection;  // while registered
    std::string m_path;
    guint m_objectId = 0;
    bool m_heldByGDBus = false;
};

}  // namespace platform::dbus
