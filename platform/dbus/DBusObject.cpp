/*
 * Exports one object through g_dbus_connection_register_object with this as user data. Static
 * trampolines forward method calls and property reads to the owner's IDBusObjectCalls, and
 * OnReleased clears m_heldByGDBus when GDBus drops the user data. Register keeps the parsed
 * description in m_nodeInfo; its first interface is both the one registered and the one EmitSignal
 * names, so m_nodeInfo stays for the object's whole life.
 */
#include "platform/dbus/DBusObject.h"

namespace platform::dbus {

CDBusObject::CDBusObject(IDBusObjectCalls& calls) : m_calls(calls) {}

CDBusObject::~CDBusObject() {
    Unregister();
}

bool CDBusObject::Register(GDBusConnection* connection, const char* path,
                           const char* introspectionXml, std::string& error) {
    // m_nodeInfo is kept after Unregister, so a withdrawn object cannot be registered again
    // either.
    if (m_objectId != 0 || m_nodeInfo) {
        error = "registered once already";
        return false;
    }
    g_autoptr(GError) parseError = nullptr;
    m_nodeInfo.reset(g_dbus_node_info_new_for_xml(introspectionXml, &parseError));
    if (!m_nodeInfo || m_nodeInfo->interfaces == nullptr || m_nodeInfo->interfaces[0] == nullptr) {
        error = std::string("interface description refused (") +
                (parseError ? parseError->message : "no interface") + ")";
        // On a refused description, m_nodeInfo is reset so that the once-only check above does not
        // count this attempt.
        m_nodeInfo.reset();
        return false;
    }
    GDBusInterfaceInfo* interface = m_nodeInfo->interfaces[0];
    // Only a non-empty property list selects the table that has a getter.
    const bool withProperties = interface->properties != nullptr && interface->properties[0];
    g_autoptr(GError) registerError = nullptr;
    m_objectId = g_dbus_connection_register_object(
        connection, path, interface, VTable(withProperties), this, OnReleased, &registerError);
    if (m_objectId == 0) {
        error = std::string("cannot export ") + path + " (" +
                (registerError ? registerError->message : "no reason given") + ")";
        return false;
    }
    m_heldByGDBus = true;
    // The object keeps its own connection reference, so Unregister and EmitSignal do not depend on
    // the caller still holding one.
    m_connection.reset(static_cast<GDBusConnection*>(g_object_ref(connection)));
    m_path = path;
    return true;
}

void CDBusObject::Unregister() {
    if (m_objectId == 0)
        return;
    g_dbus_connection_unregister_object(m_connection.get(), m_objectId);
    // Only the id and connection are cleared; m_path and m_nodeInfo stay, and m_heldByGDBus stays
    // true until OnReleased runs.
    m_objectId = 0;
    m_connection.reset();
}

bool CDBusObject::EmitSignal(const char* name, GVariant* parameters, std::string& error) {
    if (m_objectId == 0) {
        // A floating value is sunk and then released, so parameters is consumed even when nothing
        // is sent.
        if (parameters)
            g_variant_unref(g_variant_ref_sink(parameters));
        error = "not exported";
        return false;
    }
    g_autoptr(GError) emitError = nullptr;
    // A null destination broadcasts the signal to every listener rather than sending it to one
    // peer.
    if (!g_dbus_connection_emit_signal(m_connection.get(), nullptr, m_path.c_str(),
                                       m_nodeInfo->interfaces[0]->name, name, parameters,
                                       &emitError)) {
        error = emitError ? emitError->message : "no reason given";
        return false;
    }
    return true;
}

void CDBusObject::OnMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                               const gchar* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<CDBusObject*>(self)->m_calls.OnMethodCall(sender, method, parameters, invocation);
}

GVariant* CDBusObject::OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError** error, gpointer self) {
    GVariant* value = static_cast<CDBusObject*>(self)->m_calls.PropertyValue(property);
    // A null value becomes a G_DBUS_ERROR_UNKNOWN_PROPERTY error returned to the D-Bus caller.
    if (!value)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return value;
}

void CDBusObject::OnReleased(gpointer self) {
    static_cast<CDBusObject*>(self)->m_heldByGDBus = false;
}

const GDBusInterfaceVTable* CDBusObject::VTable(bool withProperties) {
    // An interface without properties gets no getter: GDBus answers property requests itself.
    static const GDBusInterfaceVTable methodsOnly = [] {
        GDBusInterfaceVTable table{};
        table.method_call = OnMethodCall;
        return table;
    }();
    static const GDBusInterfaceVTable withGetter = [] {
        GDBusInterfaceVTable table{};
        table.method_call = OnMethodCall;
        table.get_property = OnGetProperty;
        return table;
    }();
    return withProperties ? &withGetter : &methodsOnly;
}

}  // namespace platform::dbus
