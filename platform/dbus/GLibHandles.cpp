/*
 * Opens a private session bus connection in two steps, first resolving the bus address and then
 * connecting as a message-bus client, and closes it synchronously.
 */
#include "platform/dbus/GLibHandles.h"

namespace platform::dbus {

GObjectPtr<GDBusConnection> OpenSessionBus(std::string& error) {
    GErrorOut addressError;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &addressError));
    if (!address) {
        error = addressError.Message();
        return nullptr;
    }
    GErrorOut connectError;
    GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &connectError));
    if (!connection) {
        error = connectError.Message();
        return nullptr;
    }
    // A lost bus leaves this process running; the owner notices through its calls.
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    return connection;
}

void CloseSessionBus(GObjectPtr<GDBusConnection> connection) {
    // A null handle is accepted and simply dropped.
    if (connection)
        g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
}

}  // namespace platform::dbus
