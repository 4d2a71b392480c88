/*
 * Stands in for the session's StatusNotifierWatcher in tests. A Run opens its own session-bus
 * connection on a GLib loop thread, exports the watcher interface, subscribes to every
 * StatusNotifierItem signal and then requests the watcher's name. Registrations and signal counts
 * arrive on that loop thread and are passed to FakeTrayHost, which stores them under its mutex and
 * wakes waiters through its condition variable. The read and click methods make blocking calls
 * from the caller's thread over the current Run's connection. Start replaces any earlier Run, and
 * destroying a Run hands Close to the loop, so the name leaves the bus.
 */
#include "tests/sharingui/FakeTrayHost.h"

#include <utility>

#include "platform/dbus/GLibHandles.h"
#include "sharingui/tray/GLibLoopThread.h"

namespace plexon::test {
namespace {

using platform::dbus::GDBusNodeInfoPtr;
using platform::dbus::GErrorOut;
using platform::dbus::GObjectPtr;
using platform::dbus::GVariantPtr;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Bound on each blocking call. No GError is collected, so a timeout simply yields a null reply.
constexpr int kCallTimeoutMs = 20000;
// How long Close keeps iterating the loop for the release callbacks before it closes the
// connection anyway.
constexpr unsigned kTeardownBoundMs = 5000;

// Only the watcher side is described. OpenOnLoop registers interfaces[0], the single interface
// here. Host registration is accepted but never tracked.
constexpr const char kIntrospection[] = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg name="service" type="s" direction="in"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg name="service" type="s" direction="in"/>
    </method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered">
      <arg name="service" type="s"/>
    </signal>
    <signal name="StatusNotifierItemUnregistered">
      <arg name="service" type="s"/>
    </signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
)XML";

// Makes a blocking call whose reply must match replyType, or returns null. Errors are dropped, and
// NO_AUTO_START makes a call to a name nobody owns fail instead of starting a service for it.
GVariantPtr CallSync(GDBusConnection* connection, const char* destination, const char* path,
                     const char* interface, const char* method, GVariant* arguments,
                     const char* replyType) {
    return GVariantPtr(g_dbus_connection_call_sync(
        connection, destination, path, interface, method, arguments, G_VARIANT_TYPE(replyType),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr));
}

}  // namespace

// One run of the host: its loop thread, connection, name, object and signal subscription.
class FakeTrayHost::Run {
public:
    explicit Run(FakeTrayHost& host) : m_host(host) {}
    // Close goes through the loop's Stop, so unsubscribing, unregistering and waiting for releases
    // all happen on the loop thread that made the registrations.
    ~Run() {
        m_loop.Stop([this] { Close(); });
    }

    // Starts the loop thread and does all setup on it. opened is read after m_loop.Run returns, so
    // the result reflects OpenOnLoop. On false the caller destroys this Run, which still runs
    // Close.
    bool Open(std::string& error) {
        m_loop.Start("fake-tray-host");
        bool opened = false;
        m_loop.Run([&] { opened = OpenOnLoop(error); });
        return opened;
    }

    GDBusConnection* Connection() const { return m_connection.get(); }

private:
    bool OpenOnLoop(std::string& error) {
        m_connection = platform::dbus::OpenSessionBus(error);
        if (!m_connection)
            return false;
        GErrorOut parseError;
        m_nodeInfo.reset(g_dbus_node_info_new_for_xml(kIntrospection, &parseError));
        if (!m_nodeInfo) {
            error = parseError.Message();
            return false;
        }
        // Static so the table outlives the registration. set_property is null because every
        // declared property is read-only.
        static const GDBusInterfaceVTable vtable = {OnMethodCall, OnGetProperty, nullptr, {}};
        GErrorOut registerError;
        m_objectId = g_dbus_connection_register_object(m_connection.get(), kWatcherPath,
                                                       m_nodeInfo->interfaces[0], &vtable, this,
                                                       OnReleased, &registerError);
        if (m_objectId == 0) {
            error = registerError.Message();
            return false;
        }
        // Each successful registration holds this as user data until its OnReleased runs, and
        // Close waits for the count to return to zero.
        ++m_held;
        // Sender, path and member are all null, so any signal on the item interface from any
        // connection is counted under its member name.
        m_signalId = g_dbus_connection_signal_subscribe(
            m_connection.get(), nullptr, kItemInterface, nullptr, nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, OnItemSignal, this, OnReleased);
        ++m_held;
        // The bus handles a connection's messages in order: once this name is granted, the
        // match rule sent before it is in place too.
        GVariantPtr reply = CallSync(m_connection.get(), "org.freedesktop.DBus",
                                     "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                                     g_variant_new("(su)", kWatcherName, 4u), "(u)");
        guint32 result = 0;
        if (reply)
            g_variant_get(reply.get(), "(u)", &result);
        // Flag 4 means do-not-queue. If another connection already owns the watcher name, the
        // reply is not 1 (primary owner), and Start fails instead of waiting in line.
        if (result != 1) {
            error = "the watcher's name was not granted";
            return false;
        }
        return true;
    }

    void Close() {
        if (m_signalId != 0)
            g_dbus_connection_signal_unsubscribe(m_connection.get(), m_signalId);
        if (m_objectId != 0)
            g_dbus_connection_unregister_object(m_connection.get(), m_objectId);
        // GDBus may call the release notifies on later loop iterations. Iterating here keeps this
        // object alive until both have run, bounded by kTeardownBoundMs.
        m_loop.IterateUntil([this] { return m_held == 0; }, kTeardownBoundMs);
        platform::dbus::CloseSessionBus(std::move(m_connection));
    }

    void HandleMethod(const char* sender, const std::string& method, GVariant* parameters,
                      GDBusMethodInvocation* invocation) {
        const gchar* service = nullptr;
        // Both methods take one string. &s borrows it from parameters, so it is copied into name
        // before anything else uses it.
        g_variant_get(parameters, "(&s)", &service);
        if (method == "RegisterStatusNotifierItem") {
            // An item may give its object path instead of a bus name: then it is the sender.
            std::string name = service[0] == '/' ? std::string(sender) + service : service;
            // Duplicates are not filtered, so a second registration of the same service is listed
            // and reported again.
            m_items.push_back(name);
            // The caller gets its reply before the Registered signal goes out and before waiting
            // test threads are woken through OnRegistered.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            g_dbus_connection_emit_signal(m_connection.get(), nullptr, kWatcherPath,
                                          kWatcherInterface, "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", name.c_str()), nullptr);
            m_host.OnRegistered(name);
            return;
        }
        // Anything else reaching here is RegisterStatusNotifierHost. It is acknowledged but not
        // recorded, and the host property stays true either way.
        g_dbus_method_invocation_return_value(invocation, nullptr);  // RegisterStatusNotifierHost
    }

    // Returns a new floating value that GDBus takes over, or null for a name the XML does not
    // declare.
    GVariant* Property(const std::string& name) const {
        if (name == "RegisteredStatusNotifierItems") {
            GVariantBuilder items;
            g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
            for (const std::string& item : m_items)
                g_variant_builder_add(&items, "s", item.c_str());
            return g_variant_builder_end(&items);
        }
        // Always true, so a registering item sees a host as present.
        if (name == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(TRUE);
        if (name == "ProtocolVersion")
            return g_variant_new_int32(0);
        return nullptr;
    }

    static void OnMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                             const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<Run*>(self)->HandleMethod(sender, method, parameters, invocation);
    }
    static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer self) {
        GVariant* value = static_cast<Run*>(self)->Property(property);
        // A null value becomes an UnknownProperty error for the calling item.
        if (!value)
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s",
                        property);
        return value;
    }
    static void OnItemSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* member, GVariant*, gpointer self) {
        static_cast<Run*>(self)->m_host.OnItemSignal(member);
    }
    // Runs once per registration that holds this as user data, when GDBus drops it. Close waits on
    // the resulting count.
    static void OnReleased(gpointer self) { --static_cast<Run*>(self)->m_held; }

    FakeTrayHost& m_host;
    GObjectPtr<GDBusConnection> m_connection;
    GDBusNodeInfoPtr m_nodeInfo;
    guint m_objectId = 0;
    guint m_signalId = 0;
    int m_held = 0;  // registrations that still hold this as user data
    std::vector<std::string> m_items;
    sharingui::CGLibLoopThread m_loop;
};

FakeTrayHost::FakeTrayHost() = default;

FakeTrayHost::~FakeTrayHost() {
    Stop();
}

bool FakeTrayHost::Start() {
    // Stopping first drops any earlier connection, which frees the watcher name so the new
    // do-not-queue request can be granted.
    Stop();
    auto run = std::make_unique<Run>(*this);
    // On failure, run is destroyed here, closing its partly opened connection. m_run stays empty,
    // so the read and click methods return empty.
    if (!run->Open(m_error))
        return false;
    m_run = std::move(run);
    return true;
}

void FakeTrayHost::Stop() {
    // Destroying the Run closes its connection. The recorded registrations and signal counts live
    // in this object and are kept.
    m_run.reset();
}

std::vector<std::string> FakeTrayHost::Registrations() const {
    std::lock_guard lock(m_mutex);
    return m_registrations;
}

bool FakeTrayHost::WaitForRegistrations(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mutex);
    // True once count registrations have been seen, including those from earlier runs. False if
    // the bound passes first.
    return m_changed.wait_for(lock, bound, [&] { return m_registrations.size() >= count; });
}

int FakeTrayHost::SignalCount(const std::string& member) const {
    std::lock_guard lock(m_mutex);
    auto found = m_signals.find(member);
    return found == m_signals.end() ? 0 : found->second;
}

bool FakeTrayHost::WaitForSignal(const std::string& member, int count,
                                 std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mutex);
    // operator[] inserts a zero entry for a member not seen yet, which is harmless under the lock.
    return m_changed.wait_for(lock, bound, [&] { return m_signals[member] >= count; });
}

void FakeTrayHost::OnRegistered(const std::string& service) {
    // Called on the loop thread. notify_all wakes both kinds of waiter, and each rechecks its own
    // predicate.
    std::lock_guard lock(m_mutex);
    m_registrations.push_back(service);
    m_changed.notify_all();
}

void FakeTrayHost::OnItemSignal(const std::string& member) {
    std::lock_guard lock(m_mutex);
    ++m_signals[member];
    m_changed.notify_all();
}

namespace {

// Fetches one property through org.freedesktop.DBus.Properties.Get and unwraps the (v) reply. The
// unwrapped value is a new reference owned by the returned pointer, and it is null on any failure.
GVariantPtr ReadProperty(GDBusConnection* connection, const char* destination, const char* path,
                         const char* interface, const char* property) {
    GVariantPtr reply = CallSync(connection, destination, path, "org.freedesktop.DBus.Properties",
                                 "Get", g_variant_new("(ss)", interface, property), "(v)");
    if (!reply)
        return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return GVariantPtr(value);
}

}  // namespace

std::optional<std::string> FakeTrayHost::ReadToolTipTitle(const std::string& service) {
    if (!m_run)
        return std::nullopt;
    GVariantPtr toolTip =
        ReadProperty(m_run->Connection(), service.c_str(), kItemPath, kItemInterface, "ToolTip");
    // The tooltip is (icon name, icon pixmaps, title, description). A value of any other shape
    // counts as a failed read.
    if (!toolTip || !g_variant_is_of_type(toolTip.get(), G_VARIANT_TYPE("(sa(iiay)ss)")))
        return std::nullopt;
    const gchar* title = nullptr;
    // Child 2 is the title. &s borrows from toolTip, so it is copied into the string before
    // toolTip is freed.
    g_variant_get_child(toolTip.get(), 2, "&s", &title);
    return std::string(title);
}

std::optional<std::vector<FakeTrayHost::Pixmap>> FakeTrayHost::ReadIconPixmaps(
    const std::string& service) {
    if (!m_run)
        return std::nullopt;
    GVariantPtr pixmaps =
        ReadProperty(m_run->Connection(), service.c_str(), kItemPath, kItemInterface, "IconPixmap");
    if (!pixmaps || !g_variant_is_of_type(pixmaps.get(), G_VARIANT_TYPE("a(iiay)")))
        return std::nullopt;
    std::vector<Pixmap> result;
    const gsize count = g_variant_n_children(pixmaps.get());
    for (gsize i = 0; i < count; ++i) {
        // Each entry is (width, height, bytes). @ay keeps the byte array as a GVariant, so its
        // data can be copied in one go.
        GVariantPtr entry(g_variant_get_child_value(pixmaps.get(), i));
        Pixmap pixmap;
        GVariant* bytesValue = nullptr;
        g_variant_get(entry.get(), "(ii@ay)", &pixmap.width, &pixmap.height, &bytesValue);
        GVariantPtr bytes(bytesValue);
        gsize size = 0;
        // Uses an element size of 1 for bytes. The copy into pixmap.bytes is taken before bytes
        // releases the array.
        const auto* data =
            static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes.get(), &size, 1));
        pixmap.bytes.assign(data, data + size);
        result.push_back(std::move(pixmap));
    }
    return result;
}

std::optional<std::vector<std::string>> FakeTrayHost::ReadRegisteredItems() {
    if (!m_run)
        return std::nullopt;
    // Asks this host's own watcher object over the bus. The loop thread answers while the calling
    // thread waits, so this returns what Property builds.
    GVariantPtr items = ReadProperty(m_run->Connection(), kWatcherName, kWatcherPath,
                                     kWatcherInterface, "RegisteredStatusNotifierItems");
    if (!items || !g_variant_is_of_type(items.get(), G_VARIANT_TYPE("as")))
        return std::nullopt;
    std::vector<std::string> result;
    const gsize count = g_variant_n_children(items.get());
    for (gsize i = 0; i < count; ++i) {
        const gchar* item = nullptr;
        g_variant_get_child(items.get(), i, "&s", &item);
        result.emplace_back(item);
    }
    return result;
}

bool FakeTrayHost::ClickItem(const std::string& service, const char* method, int x, int y) {
    if (!m_run)
        return false;
    // Passes (x, y) as two int32 values and requires an empty reply. Any error or timeout gives
    // false.
    return CallSync(m_run->Connection(), service.c_str(), kItemPath, kItemInterface, method,
                    g_variant_new("(ii)", x, y), "()") != nullptr;
}

}  // namespace plexon::test
