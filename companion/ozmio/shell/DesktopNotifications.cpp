#include "companion/ozmio/shell/DesktopNotifications.h"

#include <cstring>

namespace plexon::ozmio {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Ozmio";
// The bus daemon itself answers these at once; the bound only guards against a stuck bus.
constexpr int kBusQueryTimeoutMs = 500;
// A daemon that has not answered by then will not show the popup in time anyway.
constexpr int kNotifyTimeoutMs = 5000;

// One call to the bus daemon; null on error (the message goes to error).
GVariant* CallBus(GDBusConnection* bus, const char* method, GVariant* parameters,
                  const char* replyType, GError** error) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, parameters,
                                       G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                       kBusQueryTimeoutMs, nullptr, error);
}

}  // namespace

CDesktopNotifications::CDesktopNotifications(CLogger& log, GDBusConnection* bus)
    : m_log(log),
      m_bus(bus ? static_cast<GDBusConnection*>(g_object_ref(bus)) : nullptr),
      m_cancellable(g_cancellable_new()) {}

CDesktopNotifications::~CDesktopNotifications() {
    // A reply still on its way finds the cancellable cancelled and leaves this object alone.
    g_cancellable_cancel(m_cancellable);
    g_object_unref(m_cancellable);
    if (m_bus)
        g_object_unref(m_bus);
}

std::string CDesktopNotifications::BoundedText(std::string_view text, std::size_t maxBytes) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    if (out.size() <= maxBytes)
        return out;
    std::size_t end = maxBytes;
    // Back up to the start of the character that would be split.
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80)
        --end;
    out.resize(end);
    return out;
}

bool CDesktopNotifications::ServiceAvailable() {
    if (!m_bus) {
        if (!m_reportedMissing)
            m_log.Log1("No session bus: desktop notifications are not shown\n");
        m_reportedMissing = true;
        return false;
    }
    GError* error = nullptr;
    bool available = false;
    if (GVariant* reply =
            CallBus(m_bus, "NameHasOwner", g_variant_new("(s)", kService), "(b)", &error)) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        available = owned;
    } else {
        g_clear_error(&error);
    }
    if (!available) {
        // A daemon the bus starts on the first call counts as present.
        if (!m_activatable) {
            m_activatable = false;
            if (GVariant* reply = CallBus(m_bus, "ListActivatableNames", nullptr, "(as)", &error)) {
                GVariantIter* names = nullptr;
                g_variant_get(reply, "(as)", &names);
                const gchar* name = nullptr;
                while (g_variant_iter_loop(names, "&s", &name))
                    if (std::strcmp(name, kService) == 0)
                        m_activatable = true;
                g_variant_iter_free(names);
                g_variant_unref(reply);
            } else {
                g_clear_error(&error);
            }
        }
        available = *m_activatable;
    }
    if (!available) {
        if (!m_reportedMissing)
            m_log.Log1(
                "No notification daemon on the session bus: desktop notifications are "
                "not shown\n");
        m_reportedMissing = true;
        return false;
    }
    m_reportedMissing = false;
    return true;
}

bool CDesktopNotifications::Show(std::string_view summary, std::string_view body, int timeoutMs) {
    if (!ServiceAvailable())
        return false;
    Popup popup{BoundedText(summary), BoundedText(body), timeoutMs};
    if (m_inFlight) {
        // Sent once the daemon has named the popup in flight, so that this one replaces it.
        m_queued = std::move(popup);
        return true;
    }
    Send(popup);
    return true;
}

void CDesktopNotifications::Send(const Popup& popup) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* parameters =
        g_variant_new("(susssasa{sv}i)", kAppName, m_currentId, "", popup.summary.c_str(),
                      popup.body.c_str(), &actions, &hints, popup.timeoutMs);
    m_inFlight = true;
    g_dbus_connection_call(m_bus, kService, kObjectPath, kInterface, "Notify", parameters,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs,
                           m_cancellable, &CDesktopNotifications::OnNotifyReply, this);
}

void CDesktopNotifications::OnNotifyReply(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;  // the object is gone
    }
    auto* notifications = static_cast<CDesktopNotifications*>(self);
    notifications->m_inFlight = false;
    if (reply) {
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        notifications->m_currentId = id;
    } else {
        notifications->m_log.Log1("The notification daemon did not show the popup: %s\n",
                                  error->message);
        g_error_free(error);
    }
    if (notifications->m_queued) {
        const Popup next = std::move(*notifications->m_queued);
        notifications->m_queued.reset();
        notifications->Send(next);
    }
}

}  // namespace plexon::ozmio
