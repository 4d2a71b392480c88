// The tray icon for desktops whose tray is an XEmbed system tray (the _NET_SYSTEM_TRAY_S<n>
// selection) rather than a StatusNotifierWatcher: a small window of its own that asks the tray
// manager to dock it, draws the image over the tray's background and reports the clicks.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/log/Logger.h"
#include "platform/UniqueFd.h"
#include "platform/x11/XDisplay.h"
#include "sharingui/tray/TrayIcon.h"

namespace plexon::sharingui {

class CXEmbedTrayIcon final : public ITrayIcon {
public:
    // The window's size before a tray sets one (an empty image).
    static constexpr int kDefaultSide = 22;
    static constexpr const char* kThreadName = "xembed-tray";

    // Opens its own connection (displayName null: $DISPLAY), makes the icon window and starts
    // the icon's thread, which docks it with the tray manager now and whenever a manager
    // (again) takes the selection. Null, with one log line, when the display cannot be opened.
    static std::unique_ptr<CXEmbedTrayIcon> Create(ITrayIconEvents& events, CLogger& log,
                                                   const TrayImage& image,
                                                   const std::string& toolTip,
                                                   const char* displayName = nullptr);
    // Whether a tray manager owns the selection of the default screen now.
    static bool TrayAvailable(const char* displayName = nullptr);

    // Stops and joins the thread, then destroys the window and closes the connection.
    ~CXEmbedTrayIcon() override;
    CXEmbedTrayIcon(const CXEmbedTrayIcon&) = delete;
    CXEmbedTrayIcon& operator=(const CXEmbedTrayIcon&) = delete;

    // Drawn at the middle of the window; pixels with alpha below half show the tray through.
    void SetImage(const TrayImage& image) override;
    // Kept as the window's _NET_WM_NAME (trays that show names show it).
    void SetToolTip(const std::string& text) override;

    // Whether a tray has embedded the window (it is a child of a window other than the root).
    bool Docked() const;
    bool WaitDocked(std::chrono::milliseconds bound) const;
    Window IconWindow() const { return m_window; }

private:
    CXEmbedTrayIcon(ITrayIconEvents& events, CLogger& log,
                    std::unique_ptr<platform::x11::CXDisplay> display);

    // On the icon's thread.
    void Run();
    void HandleEvent(const XEvent& event);
    void TryDock();
    void Draw();
    void ApplyToolTip();
    void SetDocked(bool docked);

    ITrayIconEvents& m_events;
    CLogger& m_log;
    std::unique_ptr<platform::x11::CXDisplay> m_display;
    Window m_window = 0;
    Atom m_selection = 0;
    GC m_gc = nullptr;

    // The icon's thread only (after Create).
    Window m_manager = 0;
    int m_width = kDefaultSide;
    int m_height = kDefaultSide;
    TrayImage m_image;
    std::string m_toolTip;

    platform::CUniqueFd m_wake;  // written for a stop or a new image or tool tip
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_dockedChanged;
    bool m_docked = false;                    // guarded by m_mutex
    bool m_stop = false;                      // guarded by m_mutex
    std::optional<TrayImage> m_newImage;      // guarded by m_mutex
    std::optional<std::string> m_newToolTip;  // guarded by m_mutex
    std::thread m_thread;
};

}  // namespace plexon::sharingui
