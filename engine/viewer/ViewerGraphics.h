// The viewer side of a sharing session: a transport client that decodes the presenter's update
// stream into a back buffer, keeps the region of what changed, and paints the back buffer into
// the viewer control's window, 1:1 or shrunk to fit, with the presenter's cursor drawn on top.
// It asks for a full update when it has nothing to apply partial updates to, and stops when the
// transport closes or the presenter leaves. Remote control input is its CViewerInput's job.
//
// Threads. Messages are decoded on the transport's read thread; painting, input, the host's
// calls and every event run on the control window's thread. What arises on the read thread for
// the window (size, scroll, stop) is stored with a pending flag and posted to the control window
// as WM_USER+1..+3, whose handlers (or the next paint) fire the events. Locks, each held for
// memory work only and never across a callback, the network or another of them:
//   - the image lock: the back buffer and the cursor (decoding writes them, painting reads);
//   - the view lock: scale, offsets, draw origin, sizes, browser state and announce flags;
//   - the pending lock: the deferred events' values;
//   - the region lock: the changed region.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log/Logger.h"
#include "engine/transport/TransportClient.h"
#include "engine/viewer/BackBuffer.h"
#include "engine/viewer/RemoteCursor.h"
#include "engine/viewer/ViewerOwner.h"
#include "engine/viewer/ViewerPaint.h"
#include "engine/viewer/input/ViewerInput.h"
#include "platform/Region.h"
#include "platform/ViewerWindow.h"

namespace plexon::viewer {

class CViewerGraphics : public transport::CTransportClient, private IViewerInputHost {
public:
    // Deferred events posted to the control window.
    static constexpr UINT kMsgUserScroll = WM_USER + 1;
    static constexpr UINT kMsgUserSize = WM_USER + 2;
    static constexpr UINT kMsgUserStop = WM_USER + 3;
    // Stop reasons reported through OnStopped.
    static constexpr long kStoppedByHost = 0;
    static constexpr long kPresenterLeft = 2;
    static constexpr long kNotStartable = 4;
    static constexpr long kSessionFull = 9;
    static constexpr const char* kVersion = "7.2.R5";

    explicit CViewerGraphics(IViewerOwner& owner, CLogger& log = EngineLog());
    ~CViewerGraphics() override;

    // Host operations (control window's thread).
    // Parses the argument string and joins; fires OnStarted and OnSetScrollbars on success,
    // OnStopped(4) when "href" or "sid" is missing or a value is longer than its field.
    void Start(std::string_view arguments);
    // Leaves the session and drops the image; only a started viewer stops (OnStopped follows
    // through WM_USER+3). Any thread.
    void Stop(long reason);
    void OnError(long code, long detail);
    // 0: show the image 1:1; anything else: shrink it to fit.
    void ScaleScreen(int value);
    void BrowserScrolled(int x, int y);
    void BrowserResized(int width, int height);
    void SendCAD() { m_input.SendCAD(); }
    void SendWIN() { m_input.SendWIN(); }
    bool KeepsNavigationKey(WPARAM vk) const { return m_input.KeepsNavigationKey(vk); }

    // Paints at least `dirty` of the client area; (originX, originY) is the top-left of the
    // drawing bounds (0, 0 for a window's own paint). Returns 0.
    int OnDraw(platform::PaintSurface& surface, const platform::CRegion& dirty, int originX,
               int originY);
    // The control window's messages: WM_USER+1..+3 and the input messages (mouse, wheel, keys,
    // the input timer). True when handled.
    bool HandleWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam);
    void OnUserScroll();
    void OnUserSize();
    void OnUserStop();

    // One packet of the update stream: 0 when it was consumed whole, 1 when the rest was
    // dropped. Called by OnData on the read thread; tests call it directly.
    int ParseCommand(const BYTE* data, std::size_t length);
    // Adds an image-space rectangle to the changed region; redrawNow invalidates at once.
    void AddToChangedArea(int left, int top, int right, int bottom, bool redrawNow);
    // The presenter's cursor moves to (x, y) (top-left, image pixels); local: the viewer's own
    // mouse while in control.
    void OnCursorPosition(int x, int y, bool local);

    // State, for the control and tests.
    bool Started() const { return m_bStarted.load(); }
    bool InControl() const { return m_input.InControl(); }
    bool Scaled() const;
    float Scale() const;
    ImageLayout Layout() const;  // as the last paint placed the image
    int ImageWidth() const;      // from the last Resize
    int ImageHeight() const;
    std::string Role() const;
    bool FullUpdateRequested() const { return m_bFullUpdateRequested.load(); }
    // Messages refused because they did not fit the image or their own length.
    int RefusedMessages() const { return m_nRefused.load(); }
    // Runs `visit` with the back buffer under the image lock; false when there is none.
    bool WithBackBuffer(const std::function<void(const CBackBuffer&)>& visit) const;
    // Runs `visit` with the presenter's cursor under the image lock.
    void WithCursor(const std::function<void(const CRemoteCursor&)>& visit) const;

protected:
    void OnData(const BYTE* bytes, std::size_t length) override;
    void TransportClosed(int reason) override;
    void OnParticipantLeave(int qid, const std::string& role) override;
    // Sends a text command with this participant's qid appended (the transport's SendCommand).
    virtual bool SendViewerCommand(const std::string& command);

private:
    // IViewerInputHost.
    ViewGeometry InputGeometry() const override;
    void EchoLocalCursor(int x, int y) override { OnCursorPosition(x, y, true); }
    bool SendInputCommand(const std::string& command) override {
        return SendViewerCommand(command);
    }
    HWND InputTimerWindow() const override { return m_owner.WindowHandle(); }
    void HideLocalPointer() override;

    // Decoding (ViewerDecoder.cpp). The rectangles a packet changed are gathered (rows of one
    // tile merged) and added to the changed region at once, at EndUpdate or the packet's end:
    // a region grows by one union per rectangle, which costs as much as the region holds.
    struct PacketChanges {
        std::vector<RECT> rects;
        void Add(const RECT& rect);
    };
    bool HandleMessage(std::uint32_t command, const BYTE* body, std::uint32_t length,
                       PacketChanges& changes);
    void AddToChangedArea(std::vector<RECT>& imageRects);
    void OnResizeMessage(int width, int height);
    void OnBitmapInfoHeader(const BYTE* body, std::size_t length);
    void OnBitmapImageData(const BYTE* body, std::size_t length);
    bool OnBitmapRect(const BYTE* body, std::size_t length, PacketChanges& changes);
    void OnCursorData(const BYTE* body, std::size_t length);
    void OnColorTable(const BYTE* body, std::size_t length);
    void RequestFullUpdate();
    void Refuse(const char* message, const std::string& why);
    void FollowCursor(int x, int y);
    void Invalidate();

    // Drawing (ViewerDraw.cpp).
    void Redraw(platform::PaintSurface& surface, const platform::CRegion& dirty);
    void RunPendingEvents();
    void PostToWindow(UINT msg);
    void ReleaseImage();

    IViewerOwner& m_owner;
    CViewerInput m_input;
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bFullUpdateRequested{false};
    std::atomic<int> m_nRefused{0};
    // The thread inside JoinSession: a close it reports there is Start's failure to handle.
    std::atomic<std::thread::id> m_joiningThread{};

    // Image lock.
    mutable std::mutex m_imageMutex;
    std::unique_ptr<CBackBuffer> m_backBuffer;
    CRemoteCursor m_cursor;

    // View lock.
    mutable std::mutex m_viewMutex;
    std::string m_strRole;
    int m_nImageWidth = 0;  // from the last Resize
    int m_nImageHeight = 0;
    bool m_bScaled = true;
    ImageLayout m_layout;  // scale and image offset
    int m_nDrawOriginX = 0;
    int m_nDrawOriginY = 0;
    int m_nBrowserScrollX = 0;
    int m_nBrowserScrollY = 0;
    int m_nBrowserWidth = 1600;
    int m_nBrowserHeight = 1200;
    bool m_bBordersDirty = true;
    bool m_bAnnounceScrollbars = true;

    // Pending lock: events for the control window's thread.
    std::mutex m_pendingMutex;
    bool m_bPendingScroll = false;
    int m_nPendingScrollX = 0;
    int m_nPendingScrollY = 0;
    bool m_bPendingSize = false;
    std::string m_strPendingWidth = "100%";
    std::string m_strPendingHeight = "100%";
    std::optional<std::pair<int, int>> m_pendingControlSize;  // a Resize sizes the control
    bool m_bPendingStop = false;
    long m_nPendingStopReason = 0;
    std::optional<platform::ViewerPointer> m_pendingPointer;

    // Region lock.
    std::mutex m_regionMutex;
    platform::CRegion m_changed;
};

}  // namespace plexon::viewer
