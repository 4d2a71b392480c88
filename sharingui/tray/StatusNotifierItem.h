// The tray icon as a StatusNotifierItem: an object on the session bus that the desktop's tray
// host (through org.kde.StatusNotifierWatcher) shows as an icon with a tool tip and whose clicks
// it forwards as method calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/Logger.h"
#include "platform/dbus/DBusObject.h"
#include "platform/dbus/SessionBusConnection.h"
#include "sharingui/tray/GLibLoopThread.h"
#include "sharingui/tray/TrayIcon.h"

namespace plexon::sharingui {

class CStatusNotifierItem final : public ITrayIcon,
                                  private platform::dbus::IDBusObjectCalls,
                                  private platform::dbus::IBusNameWatch {
public:
    static constexpr const char* kObjectPath = "/StatusNotifierItem";
    static constexpr const char* kInterface = "org.kde.StatusNotifierItem";
    static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
    static constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
    static constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
    static constexpr const char* kId = "plexon-sharing";
    static constexpr const char* kTitle = "Application Sharing";

    // Connects to the session bus, takes the name org.kde.StatusNotifierItem-<pid>-<n>, puts
    // the item on /StatusNotifierItem and registers it with the watcher whenever one is (or
    // comes) on the bus. Null, with one log line, when there is no session bus or the name or
    // object cannot be had.
    static std::unique_ptr<CStatusNotifierItem> Create(ITrayIconEvents& events, CLogger& log,
                                                       const TrayImage& image,
                                                       const std::string& toolTip);

    // Whether a StatusNotifierWatcher with a host (IsStatusNotifierHostRegistered) is on the
    // session bus now: without one an item is shown by nobody and the caller picks another way.
    static bool HostAvailable(CLogger& log);

    // An image's pixels as the protocol carries them: ARGB32 in network byte order.
    static std::vector<std::uint8_t> ToNetworkOrder(const TrayImage& image);
    // IsValidTrayImage: width and height within bounds and one pixel value for each.
    static bool IsValidImage(const TrayImage& image);

    // Stops the loop, joins the thread, gives the name and the object back and closes the bus.
    ~CStatusNotifierItem() override;
    CStatusNotifierItem(const CStatusNotifierItem&) = delete;
    CStatusNotifierItem& operator=(const CStatusNotifierItem&) = delete;

    // Both emit their change signal (NewIcon, NewToolTip) when the value changed. An invalid
    // image is refused with a log line.
    void SetImage(const TrayImage& image) override;
    void SetToolTip(const std::string& text) override;

    // Whether the current watcher accepted the item.
    bool Registered() const;
    // Waits (bounded) until a watcher accepted the item; false if none did in time.
    bool WaitRegistered(std::chrono::milliseconds bound) const;
    const std::string& BusName() const { return m_busName; }

private:
    struct Pixmap {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> bytes;
    };
    CStatusNotifierItem(ITrayIconEvents& events, CLogger& log, std::string busName);

    // On the loop thread.
    bool Open();
    void Close();
    void RegisterWith(const char* watcherOwner);
    void OnRegisterReply(GVariant* reply, const char* error, unsigned generation);
    void SetRegistered(bool registered);
    void EmitSignal(const char* name);
    void OnMethodCall(const gchar* sender, const gchar* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation) override;
    GVariant* PropertyValue(const gchar* property) const override;
    GVariant* PixmapsValue() const;
    GVariant* ToolTipValue() const;

    void OnNameAppeared(const gchar* owner) override;  // the watcher
    void OnNameVanished() override;

    ITrayIconEvents& m_events;
    CLogger& m_log;
    const std::string m_busName;

    // Loop thread only.
    platform::dbus::CSessionBusConnection m_bus;
    unsigned m_watcherGeneration = 0;  // a reply for an earlier watcher instance is ignored
    Pixmap m_pixmap;
    std::string m_toolTip;

    mutable std::mutex m_stateMutex;
    mutable std::condition_variable m_stateChanged;
    bool m_registered = false;

    // Destroyed first (its thread is already joined by then: the destructor stops it).
    CGLibLoopThread m_loop;
};

}  // namespace plexon::sharingui
