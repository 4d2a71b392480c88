// plexon-fake-hung-ozmio: a program that owns Ozmio's name on the session bus and never answers,
// like an Ozmio of an older version or one whose main loop hangs. It exports the application's
// interfaces but never runs the main context that would answer the calls. Prints "ready"
// once it owns the name; runs until its standard input ends or it is killed.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.gtk.Actions">
    <method name="List"><arg type="as" direction="out"/></method>
    <method name="Describe">
      <arg type="s" direction="in"/><arg type="(bgav)" direction="out"/>
    </method>
    <method name="DescribeAll"><arg type="a{s(bgav)}" direction="out"/></method>
    <method name="Activate">
      <arg type="s" direction="in"/><arg type="av" direction="in"/>
      <arg type="a{sv}" direction="in"/>
    </method>
    <method name="SetState">
      <arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="a{sv}" direction="in"/>
    </method>
  </interface>
  <interface name="org.gtk.Application">
    <method name="Activate"><arg type="a{sv}" direction="in"/></method>
    <method name="Open">
      <arg type="as" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/>
    </method>
    <method name="CommandLine">
      <arg type="o" direction="in"/><arg type="aay" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="out"/>
    </method>
  </interface>
</node>)xml";

void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                  GVariant*, GDBusMethodInvocation* invocation, gpointer) {
    // Never reached: the default main context is never run.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVTable = {&OnMethodCall, nullptr, nullptr, {}};

}  // namespace

int main() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "plexon-fake-hung-ozmio: no session bus: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    for (GDBusInterfaceInfo** interface = info->interfaces; *interface; ++interface)
        g_dbus_connection_register_object(bus, "/com/quorvane/Ozmio", *interface, &kVTable, nullptr,
                                          nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "com.quorvane.Ozmio", 4u /*DO_NOT_QUEUE*/), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 result = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    if (result != 1) {  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        std::fprintf(stderr, "plexon-fake-hung-ozmio: cannot own the name\n");
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
    return 0;
}
