/*
 * Puts the tray icon on the session bus as a StatusNotifierItem, served from a GLib loop thread of
 * its own. Create starts the thread and runs Open there, which exports the object, takes a bus
 * name of its own and watches for the watcher; each time the watcher appears, a registration call
 * is sent, and its reply sets the registered flag. After Create, the pixmap, tool tip and
 * connection are touched only on the loop thread; the registered flag is shared with other threads
 * under m_stateMutex. The destructor runs Close as the loop's last work, then joins the thread.
 */
#include "sharingui/tray/StatusNotifierItem.h"

#include <unistd.h>

#include <atomic>
#include <utility>

#include "sharingui/tray/TrayImageCheck.h"

namespace plexon::sharingui {
namespace {

using platform::dbus::CSessionBusConnection;
using platform::dbus::GCharPtr;
using platform::dbus::GErrorOut;
using platform::dbus::GVariantPtr;

// The bound on each bus call, both the synchronous host check and the asynchronous registration.
constexpr int kBusCallTimeoutMs = 5000;

// GDBus checks incoming calls against this and answers introspection with it; OnMethodCall and
// PropertyValue compare against the method and property names given here.
constexpr const char kIntrospection[] = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>
)XML";

// For example, the first item of process 4242 is org.kde.StatusNotifierItem-4242-1 and its second
// is org.kde.StatusNotifierItem-4242-2.
std::string NextBusName() {
    // Several items of one process (one after another in tests) each get a name of their own.
    static std::atomic<unsigned> counter{0};
    return std::string(CStatusNotifierItem::kInterface) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(++counter);
}

// D-Bus strings must be valid UTF-8, so invalid bytes are replaced instead of the whole text being
// refused.
std::string ValidUtf8(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return text;
    GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return valid.get();
}

}  // namespace

std::unique_ptr<CStatusNotifierItem> CStatusNotifierItem::Create(ITrayIconEvents& events,
                                                                 CLogger& log,
                                                                 const TrayImage& image,
                                                                 const std::string& toolTip) {
    std::unique_ptr<CStatusNotifierItem> item(new CStatusNotifierItem(events, log, NextBusName()));
    // A refused image leaves the pixmap empty, so IconPixmap is an empty array until SetImage gets
    // a valid image.
    if (IsValidImage(image))
        item->m_pixmap = Pixmap{image.width, image.height, ToNetworkOrder(image)};
    else
        log.Log1("CStatusNotifierItem::Create: image %dx%d with %zu pixels refused\n", image.width,
                 image.height, image.argb.size());
    item->m_toolTip = ValidUtf8(toolTip);

    item->m_loop.Start("sni-tray");
    bool opened = false;
    // Open runs on the loop thread so that the objects it hands GDBus dispatch their callbacks on
    // the loop's context; Run waits for it, so opened is read only after it has been set.
    item->m_loop.Run([&] { opened = item->Open(); });
    if (!opened)
        return nullptr;  // the destructor undoes what Open did
    return item;
}

// Uses a short-lived connection of its own, so it works without any item existing. NO_AUTO_START
// keeps the call from starting a watcher by activation; any failure, or a value that is not a
// boolean, answers false.
bool CStatusNotifierItem::HostAvailable(CLogger& log) {
    std::string error;
    CSessionBusConnection bus;
    if (!bus.Open(error)) {
        log.Log2("CStatusNotifierItem::HostAvailable: no session bus (%s)\n", error.c_str());
        return false;
    }
    GErrorOut callError;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.Connection(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallTimeoutMs, nullptr,
        &callError));
    bool available = false;
    if (reply) {
        GVariant* boxed = nullptr;
        g_variant_get(reply.get(), "(v)", &boxed);
        GVariantPtr value(boxed);
        available = g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
                    g_variant_get_boolean(value.get());
    } else {
        log.Log2("CStatusNotifierItem::HostAvailable: no watcher (%s)\n", callError.Message());
    }
    bus.Close();
    return available;
}

bool CStatusNotifierItem::IsValidImage(const TrayImage& image) {
    return IsValidTrayImage(image);
}

// Each 32-bit pixel becomes four bytes, most significant first: 0xFF102030 gives FF 10 20 30, so
// alpha leads whatever the machine's byte order.
std::vector<std::uint8_t> CStatusNotifierItem::ToNetworkOrder(const TrayImage& image) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(image.argb.size() * 4);
    for (std::uint32_t pixel : image.argb) {
        bytes.push_back(static_cast<std::uint8_t>(pixel >> 24));
        bytes.push_back(static_cast<std::uint8_t>(pixel >> 16));
        bytes.push_back(static_cast<std::uint8_t>(pixel >> 8));
        bytes.push_back(static_cast<std::uint8_t>(pixel));
    }
    return bytes;
}

CStatusNotifierItem::CStatusNotifierItem(ITrayIconEvents& events, CLogger& log, std::string busName)
    : m_events(events), m_log(log), m_busName(std::move(busName)) {}

CStatusNotifierItem::~CStatusNotifierItem() {
    // Close is passed as Stop's last work, so the bus is closed on the loop thread after every
    // queued setter has run and before the thread is joined.
    m_loop.Stop([this] { Close(); });
}

void CStatusNotifierItem::SetImage(const TrayImage& image) {
    if (!IsValidImage(image)) {
        m_log.Log1("CStatusNotifierItem::SetImage: image %dx%d with %zu pixels refused\n",
                   image.width, image.height, image.argb.size());
        return;
    }
    // The image is converted on the caller's thread; the comparison and the swap happen on the
    // loop thread, which alone owns m_pixmap. An identical image sends no NewIcon.
    m_loop.Post([this, pixmap = Pixmap{image.width, image.height, ToNetworkOrder(image)}] {
        if (pixmap.width == m_pixmap.width && pixmap.height == m_pixmap.height &&
            pixmap.bytes == m_pixmap.bytes)
            return;
        m_pixmap = pixmap;
        EmitSignal("NewIcon");
    });
}

void CStatusNotifierItem::SetToolTip(const std::string& text) {
    // The text is made valid here and compared on the loop thread; setting the same text twice
    // emits NewToolTip only the first time.
    m_loop.Post([this, text = ValidUtf8(text)] {
        if (text == m_toolTip)
            return;
        m_toolTip = text;
        EmitSignal("NewToolTip");
    });
}

bool CStatusNotifierItem::Registered() const {
    std::lock_guard lock(m_stateMutex);
    return m_registered;
}

bool CStatusNotifierItem::WaitRegistered(std::chrono::milliseconds bound) const {
    std::unique_lock lock(m_stateMutex);
    // Returns true at once if already registered. SetRegistered's notify_all wakes the wait, but a
    // change to false leaves it waiting until the bound passes.
    return m_stateChanged.wait_for(lock, bound, [this] { return m_registered; });
}

bool CStatusNotifierItem::Open() {
    std::string error;
    if (!m_bus.Open(error)) {
        m_log.Log1("CStatusNotifierItem: no session bus (%s), no tray icon\n", error.c_str());
        return false;
    }
    // A failure after the bus opened leaves the cleanup to Close, which the destructor runs when
    // Create returns null.
    if (!m_bus.Export(*this, kObjectPath, kIntrospection, error) ||
        !m_bus.OwnName(m_busName, error)) {
        m_log.Log1("CStatusNotifierItem: %s\n", error.c_str());
        return false;
    }
    // Told now if a watcher is there and again each time one appears (the host restarted).
    m_bus.WatchName(kWatcherName, *this);
    m_log.Log2("CStatusNotifierItem: %s on the session bus\n", m_busName.c_str());
    return true;
}

void CStatusNotifierItem::Close() {
    // The flag is cleared so that Registered reports false once the bus is gone.
    if (const int pending = m_bus.Close(); pending != 0)
        m_log.Log1("CStatusNotifierItem: %d bus callbacks still pending at close\n", pending);
    SetRegistered(false);
}

void CStatusNotifierItem::RegisterWith(const char* watcherOwner) {
    m_bus.Call(watcherOwner, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
               g_variant_new("(s)", m_busName.c_str()), nullptr, kBusCallTimeoutMs,
               [this, generation = m_watcherGeneration](GVariant* reply, const char* error) {
                   OnRegisterReply(reply, error, generation);
               });
}

void CStatusNotifierItem::OnRegisterReply(GVariant* reply, const char* error, unsigned generation) {
    // A call cancelled by closing is not answered.
    if (!reply) {
        m_log.Log1("CStatusNotifierItem: RegisterStatusNotifierItem failed (%s)\n", error);
        return;
    }
    // For example, a call sent at generation 0 whose watcher then vanishes (generation 1) gets a
    // late reply that is dropped; only the new watcher's reply sets the flag.
    if (generation != m_watcherGeneration)
        return;  // that watcher has gone since
    m_log.Log2("CStatusNotifierItem: registered with the watcher\n");
    SetRegistered(true);
}

void CStatusNotifierItem::SetRegistered(bool registered) {
    std::lock_guard lock(m_stateMutex);
    m_registered = registered;
    m_stateChanged.notify_all();
}

void CStatusNotifierItem::EmitSignal(const char* name) {
    // There is no connection before Open or after Close; the change is kept in the fields and
    // simply not announced.
    if (!m_bus.Connection())
        return;
    std::string error;
    if (!m_bus.EmitSignal(name, nullptr, error))
        m_log.Log1("CStatusNotifierItem: %s not sent (%s)\n", name, error.c_str());
}

void CStatusNotifierItem::OnMethodCall(const gchar*, const gchar* method, GVariant* parameters,
                                       GDBusMethodInvocation* invocation) {
    const std::string_view name(method);
    // GDBus has checked the arguments against the interface description.
    if (name == "Scroll") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    gint32 x = 0;
    gint32 y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    // Delivered before the reply, so a caller's completed call has reached the events.
    if (name == "Activate")
        m_events.OnTrayActivate(x, y);
    else if (name == "SecondaryActivate")
        m_events.OnTraySecondaryActivate(x, y);
    else if (name == "ContextMenu")
        m_events.OnTrayContextMenu(x, y);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// GDBus calls this for each property read on the loop thread; an unknown name gets null.
GVariant* CStatusNotifierItem::PropertyValue(const gchar* property) const {
    const std::string_view name(property);
    if (name == "Category")
        return g_variant_new_string("ApplicationStatus");
    if (name == "Id")
        return g_variant_new_string(kId);
    if (name == "Title")
        return g_variant_new_string(kTitle);
    if (name == "Status")
        return g_variant_new_string("Active");
    if (name == "IconName")
        return g_variant_new_string("");
    if (name == "IconPixmap")
        return PixmapsValue();
    if (name == "ToolTip")
        return ToolTipValue();
    if (name == "ItemIsMenu")
        return g_variant_new_boolean(FALSE);
    // This is only a placeholder path: no menu object is exported, and ItemIsMenu is false.
    if (name == "Menu")
        return g_variant_new_object_path("/NO_DBUSMENU");
    return nullptr;
}

GVariant* CStatusNotifierItem::PixmapsValue() const {
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    // An empty pixmap yields an empty array rather than a zero-sized image.
    if (!m_pixmap.bytes.empty()) {
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, m_pixmap.bytes.data(),
                                                    m_pixmap.bytes.size(), 1);
        g_variant_builder_add(&pixmaps, "(ii@ay)", m_pixmap.width, m_pixmap.height, bytes);
    }
    return g_variant_builder_end(&pixmaps);
}

GVariant* CStatusNotifierItem::ToolTipValue() const {
    GVariant* noPixmaps = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    // The protocol's tool tip is (icon name, icon pixmaps, title, text); the text goes in the
    // title slot and the other fields stay empty.
    return g_variant_new("(s@a(iiay)ss)", "", noPixmaps, m_toolTip.c_str(), "");
}

void CStatusNotifierItem::OnNameAppeared(const gchar* owner) {
    m_log.Log2("CStatusNotifierItem: watcher %s appeared\n", owner);
    // Each appearance registers again, since a restarted watcher knows nothing of earlier items.
    RegisterWith(owner);
}

void CStatusNotifierItem::OnNameVanished() {
    // Bumping the generation makes OnRegisterReply ignore any registration reply still in flight
    // for the watcher that is gone.
    ++m_watcherGeneration;
    if (Registered())
        m_log.Log2("CStatusNotifierItem: watcher gone\n");
    SetRegistered(false);
}

}  // namespace plexon::sharingui
