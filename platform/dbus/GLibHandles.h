// Owning handles for the GLib and GIO objects the bus code holds, and the session bus
// connection it opens.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

namespace platform::dbus {

struct GObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GMainContextDeleter {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct GMainLoopDeleter {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
struct GVariantDeleter {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct GDBusNodeInfoDeleter {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
struct GFreeDeleter {
    void operator()(gpointer memory) const { g_free(memory); }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextDeleter>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopDeleter>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
using GDBusNodeInfoPtr = std::unique_ptr<GDBusNodeInfo, GDBusNodeInfoDeleter>;
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// Fills a GError out-parameter and takes ownership of what was filled in.
class GErrorOut {
public:
    GErrorOut() = default;
    GErrorOut(const GErrorOut&) = delete;
    GErrorOut& operator=(const GErrorOut&) = delete;
    ~GErrorOut() {
        if (m_error)
            g_error_free(m_error);
    }
    GError** operator&() { return &m_error; }
    explicit operator bool() const { return m_error != nullptr; }
    const char* Message() const { return m_error ? m_error->message : "no error"; }
    bool Matches(GQuark domain, int code) const {
        return m_error && g_error_matches(m_error, domain, code);
    }

private:
    GError* m_error = nullptr;
};

// A connection of its own to the session bus (not GLib's shared one, so that every owner
// closes what it opened and reads DBUS_SESSION_BUS_ADDRESS as it is now). Null with the reason
// in error when there is no session bus.
GObjectPtr<GDBusConnection> OpenSessionBus(std::string& error);

// Closes the connection (the bus drops its names) and releases it.
void CloseSessionBus(GObjectPtr<GDBusConnection> connection);

}  // namespace platform::dbus
