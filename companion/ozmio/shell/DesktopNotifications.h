// The desktop's notification popups for the companion: a client of the session bus's
// org.freedesktop.Notifications service. Calls are asynchronous on the calling thread's
// default main context, so showing a popup never waits for the notification daemon; each
// popup replaces the previous one instead of stacking up.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/log/Logger.h"

namespace plexon::ozmio {

class CDesktopNotifications {
public:
    // Longer summaries and bodies are cut (on a character boundary) to this many bytes.
    static constexpr std::size_t kMaxTextBytes = 4096;
    static constexpr int kDefaultTimeoutMs = 3000;

    // bus may be null (no session bus): every Show then returns false. The connection is
    // referenced for the object's life; replies are handled on the thread-default main context
    // of the thread that calls Show, which must be the same thread every time.
    CDesktopNotifications(CLogger& log, GDBusConnection* bus);
    ~CDesktopNotifications();
    CDesktopNotifications(const CDesktopNotifications&) = delete;
    CDesktopNotifications& operator=(const CDesktopNotifications&) = delete;

    // Shows a popup for timeoutMs milliseconds. False (with one log line when the daemon is
    // first found missing) when there is no bus or no notification service on it; true when
    // the request was sent or queued behind the one in flight.
    bool Show(std::string_view summary, std::string_view body, int timeoutMs = kDefaultTimeoutMs);

    // The id the daemon gave the last popup (0 before the first reply): the next popup
    // replaces it.
    std::uint32_t CurrentId() const { return m_currentId; }

    // Valid UTF-8 of at most maxBytes bytes, never splitting a character.
    static std::string BoundedText(std::string_view text, std::size_t maxBytes = kMaxTextBytes);

private:
    struct Popup {
        std::string summary;
        std::string body;
        int timeoutMs = kDefaultTimeoutMs;
    };

    bool ServiceAvailable();
    void Send(const Popup& popup);
    static void OnNotifyReply(GObject* source, GAsyncResult* result, gpointer self);

    CLogger& m_log;
    GDBusConnection* m_bus = nullptr;       // owned reference, may be null
    GCancellable* m_cancellable = nullptr;  // owned; cancelled when the object goes
    std::uint32_t m_currentId = 0;
    bool m_inFlight = false;
    std::optional<Popup> m_queued;      // the latest popup asked for while a Notify was in flight
    bool m_reportedMissing = false;     // the missing daemon is logged once until it comes back
    std::optional<bool> m_activatable;  // whether the bus can start the service (asked once)
};

}  // namespace plexon::ozmio
