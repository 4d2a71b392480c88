// CViewerGraphics: construction, the session (Start, Stop, transport callbacks), the host's
// view operations and the deferred events.
#include "engine/viewer/ViewerGraphics.h"

#include <cstdlib>

#include "common/text/EqualsNoCase.h"
#include "engine/viewer/StartArguments.h"

namespace plexon::viewer {

namespace {

constexpr const char* kBuildDate = "Aug 30 2006";
constexpr const char* kBuildTime = "14:32:42";

// The argument string with the session key's value hidden, for the log.
std::string MaskKey(std::string_view arguments) {
    std::string out(arguments);
    for (std::size_t at = 0; (at = out.find_first_not_of("=,", at)) != std::string::npos;) {
        std::size_t end = out.find_first_of("=,", at);
        // A last token with no separator after it ends the scan.
        if (end == std::string::npos)
            break;
        const bool isKey = text::EqualsNoCase(std::string_view(out).substr(at, end - at), "key");
        at = end + 1;
        if (isKey && out[end] == '=') {
            std::size_t valueEnd = out.find(',', at);
            if (valueEnd == std::string::npos)
                valueEnd = out.size();
            out.replace(at, valueEnd - at, "***");
            at += 3;
        }
    }
    return out;
}

}  // namespace

CViewerGraphics::CViewerGraphics(IViewerOwner& owner, CLogger& log)
    : CTransportClient(log), m_owner(owner), m_input(*this, log) {}

CViewerGraphics::~CViewerGraphics() {
    // No callback may reach a half-destroyed object.
    LeaveSession();
    m_input.EndControl();
}

// Parses the arguments, applies logging and scale, and joins the session. Scrollbars are announced
// at the next paint whatever happens. A parse failure or a missing href or sid fires FireOnStopped
// with kNotStartable.
void CViewerGraphics::Start(std::string_view arguments) {
    m_log.Log2("Start(%s)\n", MaskKey(arguments).c_str());
    {
        std::lock_guard lock(m_viewMutex);
        m_bAnnounceScrollbars = true;
    }
    std::string why;
    const std::optional<StartArguments> args = ParseStartArguments(arguments, why);
    if (!args) {
        m_log.Log1("CViewerGraphics::Start - %s, not started\n", why.c_str());
        m_owner.FireOnStopped(kNotStartable);
        return;
    }
    if (args->testMode) {
        m_log.Init();
        m_log.SetOptions(4, "%SYSDIR%\\qv_appview", 127);
    }
    // Applied even when href or sid turns out to be missing below.
    if (args->scale) {
        std::lock_guard lock(m_viewMutex);
        m_bScaled = *args->scale;
    }
    if (args->href.empty() || args->sid.empty()) {
        m_log.Log1("CViewerGraphics::Start - no href or sid, not started\n");
        m_owner.FireOnStopped(kNotStartable);
        return;
    }
    // Role "agent", in any case, is sent as "agentv". Other roles are passed unchanged.
    std::string role = text::EqualsNoCase(args->role, "agent") ? "agentv" : args->role;
    m_log.Log2("CViewerGraphics::Start(%s,%s)\n", args->href.c_str(), role.c_str());
    m_log.Log2("ViewerGraphics version %s, built %s %s\n", kVersion, kBuildDate, kBuildTime);
    bool scaled;
    {
        std::lock_guard lock(m_viewMutex);
        m_strRole = role;
        scaled = m_bScaled;
    }
    m_input.SetRole(role);
    if (args->peerToPeer)
        SetVersionOption(true);

    // Started before the join, so that a refusal the read thread reports at once stops it; a
    // join that fails here reports its close on this thread, and Start handles that itself.
    m_bStarted = true;
    m_joiningThread = std::this_thread::get_id();
    const bool joined =
        JoinSession(args->href, std::atoi(args->sid.c_str()), args->key, role, args->peerToPeer);
    m_joiningThread = std::thread::id();
    if (!joined) {
        m_bStarted = false;
        m_log.Log1("TransportInit failed.\n");
        OnError(kNotStartable, 2126);
        return;
    }
    m_owner.FireOnStarted(0);
    m_owner.FireOnSetScrollbars(scaled ? 0 : 1);
    if (args->askForControl)
        m_input.RequestControl();
}

// exchange makes Stop act once per started session. It ends control, leaves, and drops the image,
// then defers FireOnStopped to the window thread and repaints the client area.
void CViewerGraphics::Stop(long reason) {
    m_log.Log1("CViewerGraphics::Stop(%ld)\n", reason);
    if (!m_bStarted.exchange(false))
        return;
    m_input.EndControl();
    LeaveSession();
    ReleaseImage();
    {
        std::lock_guard lock(m_pendingMutex);
        m_bPendingStop = true;
        m_nPendingStopReason = reason;
    }
    PostToWindow(kMsgUserStop);
    AddToChangedArea(0, 0, m_owner.ClientWidth(), m_owner.ClientHeight(), true);
    m_owner.InvalidateFallback();
}

void CViewerGraphics::OnError(long code, long detail) {
    m_log.Log1("CViewerGraphics::OnError(%ld,%ld)\n", code, detail);
    Stop(code);
}

// A normal close is silent. A full session maps to kSessionFull, and every other reason maps to
// kNotStartable.
void CViewerGraphics::TransportClosed(int reason) {
    if (reason == transport::kClosedNormally)
        return;
    const long status = reason == transport::kClosedSessionFull ? kSessionFull : kNotStartable;
    m_log.Log2("TransportClosed: eReason = %ld\n", static_cast<long>(reason));
    m_log.Log1("TransportClosed: dwStatus = %ld\n", status);
    if (m_joiningThread.load() == std::this_thread::get_id())
        return;  // inside Start's join: Start reports the failure
    OnError(status, 195);
}

// Only a participant whose role equals "agent", in any case, ends the session.
void CViewerGraphics::OnParticipantLeave(int, const std::string& role) {
    if (text::EqualsNoCase(role, "agent"))
        Stop(kPresenterLeft);
}

void CViewerGraphics::OnData(const BYTE* bytes, std::size_t length) {
    ParseCommand(bytes, length);
}

bool CViewerGraphics::SendViewerCommand(const std::string& command) {
    // Without a session there is nobody to tell (and no qid to wait for).
    if (!m_bStarted) {
        m_log.Log2("Not started, not sent: %s\n", command.c_str());
        return false;
    }
    return SendCommand(command, true);
}

// The scale returns to 1 until the next Redraw recomputes the layout. Unscaled, the page is told
// the image size; scaled, it is told "100%" for both.
void CViewerGraphics::ScaleScreen(int value) {
    int width, height;
    {
        std::lock_guard lock(m_viewMutex);
        m_layout.scale = 1.0f;
        m_bScaled = value != 0;
        m_bBordersDirty = true;
        width = m_nImageWidth;
        height = m_nImageHeight;
    }
    if (value == 0) {
        m_log.Log2("ScaleScreen - OnSetSize 2\n");
        m_owner.FireOnSetSize(std::to_string(width), std::to_string(height));
    } else {
        m_log.Log2("ScaleScreen - OnSetSize\n");
        m_owner.FireOnSetSize("100%", "100%");
    }
    AddToChangedArea(0, 0, width, height, true);
}

// Scroll positions are only tracked unscaled, since scaled views never scroll.
void CViewerGraphics::BrowserScrolled(int x, int y) {
    m_log.Log2("BrowserScrolled(%d,%d)\n", x, y);
    std::lock_guard lock(m_viewMutex);
    if (!m_bScaled) {
        m_nBrowserScrollX = x;
        m_nBrowserScrollY = y;
    }
}

// Scaled, the control takes the browser size, and the scale is the smaller ratio, capped at 1. For
// example, a 1024x768 client in a 2048x768 browser gives min(0.5,1,1)=0.5. Unscaled, only the page
// size is deferred, with each side at least 100.
void CViewerGraphics::BrowserResized(int width, int height) {
    m_log.Log2("BrowserResized(%d,%d)\n", width, height);
    bool scaled;
    {
        std::lock_guard lock(m_viewMutex);
        m_nBrowserWidth = width;
        m_nBrowserHeight = height;
        m_bBordersDirty = true;
        m_nBrowserScrollX = m_nBrowserScrollY = 0;
        scaled = m_bScaled;
    }
    if (scaled) {
        m_owner.SizeControl(width, height, false);
        const float sx = width > 0 ? static_cast<float>(m_owner.ClientWidth()) / width : 1.0f;
        const float sy = height > 0 ? static_cast<float>(m_owner.ClientHeight()) / height : 1.0f;
        {
            std::lock_guard lock(m_viewMutex);
            m_layout.scale = std::min({sx, sy, 1.0f});
        }
        m_owner.FireOnSetScrollbars(0);
    } else {
        {
            std::lock_guard lock(m_pendingMutex);
            m_strPendingWidth = std::to_string(width <= 100 ? 100 : width);
            m_strPendingHeight = std::to_string(height <= 100 ? 100 : height);
            m_bPendingSize = true;
        }
        PostToWindow(kMsgUserSize);
        const RECT client{0, 0, m_owner.ClientWidth(), m_owner.ClientHeight()};
        std::lock_guard lock(m_regionMutex);
        m_changed.Union(client);
    }
    AddToChangedArea(0, 0, width, height, true);
}

// Messages other than the three deferred events go to the input handler.
bool CViewerGraphics::HandleWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case kMsgUserScroll:
            OnUserScroll();
            return true;
        case kMsgUserSize:
            OnUserSize();
            return true;
        case kMsgUserStop:
            OnUserStop();
            return true;
        default:
            return m_input.OnWindowMessage(msg, wParam, lParam);
    }
}

// The handlers fire only while their flag is set: a paint may have fired the event already,
// and an event must not be fired twice for one cause.
void CViewerGraphics::OnUserScroll() {
    int x, y;
    {
        std::lock_guard lock(m_pendingMutex);
        if (!m_bPendingScroll)
            return;
        m_bPendingScroll = false;
        x = m_nPendingScrollX;
        y = m_nPendingScrollY;
    }
    // Recording the new scroll as the browser's lets the next FollowCursor start from it.
    m_owner.FireOnScroll(x, y);
    std::lock_guard lock(m_viewMutex);
    m_nBrowserScrollX = x;
    m_nBrowserScrollY = y;
}

void CViewerGraphics::OnUserSize() {
    std::string width, height;
    std::optional<std::pair<int, int>> controlSize;
    {
        std::lock_guard lock(m_pendingMutex);
        if (!m_bPendingSize)
            return;
        m_bPendingSize = false;
        width = m_strPendingWidth;
        height = m_strPendingHeight;
        controlSize = std::exchange(m_pendingControlSize, std::nullopt);
    }
    // The control is sized here, on its own thread, for a Resize that arrived on the read
    // thread.
    if (controlSize)
        m_owner.SizeControl(controlSize->first, controlSize->second, true);
    m_log.Log2("OnUserSize - OnSetSize\n");
    m_owner.FireOnSetSize(width, height);
}

void CViewerGraphics::OnUserStop() {
    long reason;
    {
        std::lock_guard lock(m_pendingMutex);
        if (!m_bPendingStop)
            return;
        m_bPendingStop = false;
        reason = m_nPendingStopReason;
    }
    m_owner.FireOnStopped(reason);
}

// With no window nothing is posted. The pending flag stays set, and the next paint's
// RunPendingEvents handles it.
void CViewerGraphics::PostToWindow(UINT msg) {
    const HWND window = m_owner.WindowHandle();
    if (window && !platform::PostMessage(window, msg, 0, 0))
        m_log.Log1("PostMessage(%u) failed\n", msg);
}

bool CViewerGraphics::Scaled() const {
    std::lock_guard lock(m_viewMutex);
    return m_bScaled;
}

float CViewerGraphics::Scale() const {
    std::lock_guard lock(m_viewMutex);
    return m_layout.scale;
}

ImageLayout CViewerGraphics::Layout() const {
    std::lock_guard lock(m_viewMutex);
    return m_layout;
}

int CViewerGraphics::ImageWidth() const {
    std::lock_guard lock(m_viewMutex);
    return m_nImageWidth;
}

int CViewerGraphics::ImageHeight() const {
    std::lock_guard lock(m_viewMutex);
    return m_nImageHeight;
}

std::string CViewerGraphics::Role() const {
    std::lock_guard lock(m_viewMutex);
    return m_strRole;
}

// Returns false with no image. Otherwise the visitor runs while m_imageMutex is held.
bool CViewerGraphics::WithBackBuffer(const std::function<void(const CBackBuffer&)>& visit) const {
    std::lock_guard lock(m_imageMutex);
    if (!m_backBuffer)
        return false;
    visit(*m_backBuffer);
    return true;
}

void CViewerGraphics::WithCursor(const std::function<void(const CRemoteCursor&)>& visit) const {
    std::lock_guard lock(m_imageMutex);
    visit(m_cursor);
}

// The view lock and the image lock are taken one after the other, not together, so the layout and
// hot spot may come from different moments.
ViewGeometry CViewerGraphics::InputGeometry() const {
    ViewGeometry geometry{};
    {
        std::lock_guard lock(m_viewMutex);
        geometry.scaled = m_bScaled;
        geometry.scale = m_layout.scale;
        geometry.imageOffsetX = m_layout.offsetX;
        geometry.imageOffsetY = m_layout.offsetY;
    }
    std::lock_guard lock(m_imageMutex);
    geometry.hotSpotX = m_cursor.hotSpotX;
    geometry.hotSpotY = m_cursor.hotSpotY;
    return geometry;
}

void CViewerGraphics::HideLocalPointer() {
    m_owner.SetPointerShape(platform::ViewerPointer::kHidden);
}

// With the image gone, the next image data, tile or cursor data asks for a full update.
void CViewerGraphics::ReleaseImage() {
    std::lock_guard lock(m_imageMutex);
    m_backBuffer.reset();
    m_cursor.Clear();
}

}  // namespace plexon::viewer
