// CQVViewer: the viewer control. A host (a page, plexon-view) starts it with one argument
// string naming the data server, the session and the role, keeps it told of its visible size,
// and hears through event sinks when it started, stopped, wants another size, wants the host
// scrolled or wants scroll bars. It owns its window (the control is always windowed) and one
// CViewerGraphics, and forwards its members, paints and window messages to it. Every member
// runs in the guard of its name: an entry record, then the body in a catch-all.
//
// Threads: everything runs on the thread of the window's loop, except what the graphics object
// asks of its owner from the transport's read thread (the handle, the size, invalidation), which
// is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/Logger.h"
#include "engine/controls/ControlSupport.h"
#include "engine/viewer/ViewerGraphics.h"
#include "engine/viewer/ViewerOwner.h"
#include "platform/ViewerWindow.h"

namespace plexon::controls {

// The control's events with their dispatch ids; OnQuerySize (6) is declared but never fired.
class IQVViewerEvents {
public:
    virtual ~IQVViewerEvents() = default;
    virtual void OnStarted(long /*reserved*/) {}                                            // 1
    virtual void OnStopped(long /*reason*/) {}                                              // 2
    virtual void OnScroll(long /*x*/, long /*y*/) {}                                        // 3
    virtual void OnSetSize(const std::string& /*width*/, const std::string& /*height*/) {}  // 4
    virtual void OnSetScrollbars(long /*on*/) {}                                            // 5
    virtual void OnQuerySize() {}                                                           // 6
};

class CQVViewer : public viewer::IViewerOwner, public platform::IViewerWindowHandler {
public:
    // Makes the control's window with the given handler (the control itself).
    using WindowFactory = std::function<std::unique_ptr<platform::IViewerWindow>(
        platform::IViewerWindowHandler& handler)>;

    explicit CQVViewer(const WindowFactory& makeWindow, CLogger& log = EngineLog());
    ~CQVViewer() override;
    CQVViewer(const CQVViewer&) = delete;
    CQVViewer& operator=(const CQVViewer&) = delete;

    // False when the window could not be made; the control then does nothing.
    bool HasWindow() const { return m_window != nullptr; }

    void Advise(IQVViewerEvents* sink);
    void Unadvise(IQVViewerEvents* sink);
    // What the user closing the window does; without one it stops the viewer (reason 0).
    void SetCloseHandler(std::function<void()> onClose) { m_onClose = std::move(onClose); }

    // Members, by dispatch id.
    void Start(std::string_view arguments);      // 1
    void Stop();                                 // 2
    std::string get_fileversion();               // 3
    void SendCAD();                              // 4
    void SendWIN();                              // 5
    void ScaleScreen(int scaleValue);            // 6
    void BrowserScrolled(int x, int y);          // 7
    void BrowserResized(int width, int height);  // 8
    // The transport's "Transport Info" box: whether the picture comes through the data server
    // or from the presenter directly.
    void ShowNetworkState();  // 9

    // Where ShowNetworkState shows its box (owned by the host, outliving the control); null:
    // the box is only logged.
    void SetMessageBoxes(platform::IMessageBoxes* boxes) { m_messageBoxes = boxes; }

    platform::IViewerWindow* Window() { return m_window.get(); }
    // When the picture last changed (the graphics object marked part of the window); the
    // construction time until then.
    std::chrono::steady_clock::time_point LastInvalidation() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(m_lastInvalidation.load()));
    }
    viewer::CViewerGraphics& Graphics() { return *m_graphics; }
    const viewer::CViewerGraphics& Graphics() const { return *m_graphics; }

    // IViewerOwner.
    HWND WindowHandle() const override;
    int ClientWidth() const override { return m_clientWidth.load(); }
    int ClientHeight() const override { return m_clientHeight.load(); }
    void SizeControl(int width, int height, bool centre) override;
    void Invalidate(const platform::CRegion& region) override;
    void InvalidateFallback() override;
    void ActivateInPlaceOnce() override;
    void SetPointerShape(platform::ViewerPointer shape) override;
    void FireOnStarted(long reserved) override;
    void FireOnStopped(long reason) override;
    void FireOnScroll(long x, long y) override;
    void FireOnSetSize(const std::string& width, const std::string& height) override;
    void FireOnSetScrollbars(long on) override;

    // IViewerWindowHandler.
    void OnPaint(platform::PaintSurface& surface, const platform::CRegion& dirty) override;
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

private:
    template <typename Body>
    void Guarded(const char* member, Body&& body);
    template <typename Call>
    void Fire(const char* member, Call&& call);

    CLogger& m_log;
    CSinkList<IQVViewerEvents> m_sinks;
    std::function<void()> m_onClose;
    platform::IMessageBoxes* m_messageBoxes = nullptr;
    std::atomic<int> m_clientWidth{0};
    std::atomic<int> m_clientHeight{0};
    std::atomic<std::chrono::steady_clock::rep> m_lastInvalidation{
        std::chrono::steady_clock::now().time_since_epoch().count()};
    int m_browserWidth = 1600;
    int m_browserHeight = 1200;
    bool m_bActivated = false;
    std::unique_ptr<platform::IViewerWindow> m_window;
    HWND m_hWnd = 0;
    // Last: it joins its threads before the window it paints into goes away.
    std::unique_ptr<viewer::CViewerGraphics> m_graphics;
};

}  // namespace plexon::controls
