// Application mode: the area of the shared windows, the hatch where none of them shows, and
// the checks that tell a closed application from a moment between windows.
#include <algorithm>
#include <cstring>

#include "engine/capture/Controller.h"

namespace plexon::capture {

using namespace std::chrono_literals;

namespace {
constexpr std::uint32_t kHatchColor = 0x7F7F7F;
constexpr int kHatchSpacing = 8;
constexpr int kClosedChecks = 5;
constexpr auto kClosedCheckPause = 30ms;
}  // namespace

void CController::TagWindowsIfNeeded(bool periodic) {
    if (m_bShareAll)
        return;
    // The host marks the shared windows; the region is computed after, with its marks in place.
    if (m_events)
        m_events->OnTagSharedWindows(periodic);
    m_visibleRegion = m_sharedWindows.ComputeVisibleRegion(m_processes, 0);
    PublishInputFrame();
}

bool CController::ApplicationGone() {
    return !m_bShareAll && !m_processes.Empty() && !m_sharedWindows.HasVisibleWindow(m_processes);
}

bool CController::WaitForSharedWindow() {
    for (int check = 0; check < kClosedChecks; ++check) {
        if (!ApplicationGone())
            return true;
        TagWindowsIfNeeded();
        m_platform.sleep(kClosedCheckPause);
    }
    return false;
}

int CController::ComputeApplicationArea(RECT& area, bool& fullUpdate) {
    m_log.Log2("Before TagWindowsIfNeeded()\n");
    TagWindowsIfNeeded();
    platform::WindowInfo foreground;
    const HWND foregroundWindow = m_platform.windows.ForegroundWindow();
    if (foregroundWindow && m_platform.windows.GetWindowInfo(foregroundWindow, foreground) &&
        m_processes.Contains(foreground.processId))
        m_bKeyboardAllowed = true;
    const int screenWidth = m_platform.screen.Width(), screenHeight = m_platform.screen.Height();
    int width = m_nAnnouncedWidth ? m_nAnnouncedWidth : 100;
    int height = m_nAnnouncedHeight ? m_nAnnouncedHeight : 100;
    if (m_processes.Empty()) {
        m_log.Log2("Nothing Shared\n");
    } else {
        const SharedArea shared =
            m_sharedWindows.ComputeBounds(m_processes, m_visibleRegion, screenWidth, screenHeight);
        switch (shared.state) {
            case SharedAreaState::kClosed:
                m_log.Log1("PLEXON_STATUS_APPCLOSED\n");
                return kCaptureAppClosed;
            case SharedAreaState::kMinimized:
                m_log.Log2("PLEXON_STATUS_SUCCESS - window minimized\n");
                if (!m_bMinimizedRun)
                    fullUpdate = true;
                m_bMinimizedRun = true;
                break;
            case SharedAreaState::kFound:
                m_bMinimizedRun = false;
                m_origin = {shared.box.left, shared.box.top};
                width = shared.box.right - shared.box.left;
                height = shared.box.bottom - shared.box.top;
                break;
        }
    }
    // The area keeps to the screen: a remembered origin may no longer fit a smaller one.
    width = std::min(width, screenWidth);
    height = std::min(height, screenHeight);
    m_origin.x = std::clamp(m_origin.x, 0, screenWidth - width);
    m_origin.y = std::clamp(m_origin.y, 0, screenHeight - height);
    area = {m_origin.x, m_origin.y, m_origin.x + width, m_origin.y + height};
    return kCaptureSuccess;
}

void CController::FillHatch() {
    // Grey diagonal lines both ways on black, fixed to the screen so it does not crawl when
    // the area moves.
    const auto& info = m_current->Info();
    const int bpp = info.BytesPerPixel();
    for (int y = 0; y < info.Height(); ++y) {
        BYTE* row = m_current->ScreenRow(y);
        std::memset(row, 0, static_cast<std::size_t>(info.Width()) * bpp);
        const int sy = y + m_origin.y;
        for (int x = 0; x < info.Width(); ++x) {
            const int sx = x + m_origin.x;
            const int down = (sx + sy) % kHatchSpacing;
            const int up = ((sx - sy) % kHatchSpacing + kHatchSpacing) % kHatchSpacing;
            if (down == 0 || up == 0)
                std::memcpy(row + static_cast<std::size_t>(x) * bpp, &kHatchColor,
                            static_cast<std::size_t>(std::min(bpp, 4)));
        }
    }
}

}  // namespace plexon::capture
