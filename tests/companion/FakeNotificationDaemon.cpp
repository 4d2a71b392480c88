// plexon-fake-notifications: a stand-in desktop notification daemon for tests. It owns
// org.freedesktop.Notifications on the session bus, answers Notify with increasing ids (or the
// id it was asked to replace), GetCapabilities, GetServerInformation and CloseNotification,
// and prints "ready" once it owns the name, then per Notify the two lines
//   notify <app>|<summary>|<body>|<timeout>
//   ids replaces=<replaces_id> id=<returned id>
// Runs until its standard input ends or it is signalled.
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

// main registers only interfaces[0] from this node, so the Notifications interface must stay the
// first one listed here.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// The id for the next Notify that replaces nothing. It starts at 1 and only grows, so fresh
// notifications get 1, 2, 3 in turn even when replacing calls come between them.
guint32 g_nextId = 1;

// One printed line per field: line breaks in the texts become spaces.
std::string OneLine(const char* text) {
    std::string out = text;
    // Works on a copy of the text borrowed from the GVariant. Only line feeds and carriage returns
    // change, so "a\r\nb" prints as "a  b" with two spaces and each notify record stays on one
    // line.
    for (char& c : out)
        if (c == '\n' || c == '\r')
            c = ' ';
    return out;
}

// Dispatches on the method name. Every branch answers the invocation with a value or an error, so
// no caller is left waiting on this daemon.
void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const std::string name = method;
    if (name == "Notify") {
        const gchar* app = nullptr;
        guint32 replaces = 0;
        const gchar* icon = nullptr;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        gint32 timeout = 0;
        // The &s formats borrow strings that belong to parameters, and they are printed before the
        // handler returns. The null pointers skip the actions array and the hints dictionary.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                      nullptr, nullptr, &timeout);
        // A nonzero replaces id is echoed back and does not advance the counter. For example,
        // replaces=7 returns 7, and the next fresh call still gets the unchanged g_nextId.
        const guint32 id = replaces != 0 ? replaces : g_nextId++;
        // Both lines go out in one printf and are flushed before the reply is returned, so a test
        // reading the pipe sees the pair by the time the caller has its id.
        std::printf("notify %s|%s|%s|%d\nids replaces=%u id=%u\n", OneLine(app).c_str(),
                    OneLine(summary).c_str(), OneLine(body).c_str(), timeout, replaces, id);
        std::fflush(stdout);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "GetCapabilities") {
        // The ^as format takes a null-terminated array of C strings, hence the trailing nullptr.
        // Only "body" is advertised.
        const gchar* capabilities[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(ssss)", "plexon-fake-notifications", "Plexon", "1", "1.2"));
    } else if (name == "CloseNotification") {
        // Only acknowledges the call with an empty reply; no notification is kept, so there is
        // nothing to close.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        // Any other method name gets the standard UnknownMethod error instead of no answer.
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    }
}

// Only a method handler is given, because the interface declares no properties to get or set.
const GDBusInterfaceVTable kVTable = {&OnMethodCall, nullptr, nullptr, {}};

// Fires on hangup, error or readable data alike, so writing anything to standard input stops the
// daemon just as closing it does. Removing the source keeps it from firing again while the loop
// winds down.
gboolean OnInputEnded(gint, GIOCondition, gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

// SIGTERM and SIGINT both end the loop normally, so the cleanup after g_main_loop_run still
// happens.
gboolean OnSignal(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "plexon-fake-notifications: no session bus: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The object is registered before the name is requested, so a call that arrives the moment the
    // name is owned finds it.
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                      &kVTable, nullptr, nullptr, nullptr);
    // DO_NOT_QUEUE makes the request fail at once when another process already owns the name,
    // instead of waiting in line for it.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /*DO_NOT_QUEUE*/),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // result stays 0 when the call itself fails, so a bus error and any reply other than primary
    // owner both take the exit below.
    guint32 result = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    if (result != 1) {  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        std::fprintf(stderr, "plexon-fake-notifications: cannot own the name\n");
        return 1;
    }
    // Printed only once the name is owned; tests wait for this line before they send
    // notifications.
    std::puts("ready");
    std::fflush(stdout);

    // The loop runs the default context, which is where calls to the object registered above are
    // delivered; until it runs, no Notify is answered.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR | G_IO_IN), &OnInputEnded, loop);
    g_unix_signal_add(SIGTERM, &OnSignal, loop);
    g_unix_signal_add(SIGINT, &OnSignal, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
    return 0;
}
