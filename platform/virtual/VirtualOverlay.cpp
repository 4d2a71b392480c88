/*
 * Keeps what the overlay painted in a zeroed, screen-sized 32-bit surface, and reads the screen's
 * size, work area, process id and button state from the factory that made it. Invalidate gathers
 * an update region and posts a single WM_PAINT; TakeUpdateRegion hands that region over and allows
 * the next post. Paint copies the given region, clipped to the window rectangle, from a
 * full-screen image. The factory points at the newest overlay until that overlay is destroyed.
 */
#include "platform/virtual/VirtualOverlay.h"

#include <algorithm>
#include <cstring>

namespace platform {

// Each overlay gets the next value of the factory's counter as its screen window, so the first is
// 0x7001; the surface holds width * height pixels.
CVirtualOverlay::CVirtualOverlay(CVirtualOverlayFactory& factory,
                                 std::unique_ptr<CMsgWindow> window)
    : m_factory(factory),
      m_window(std::move(window)),
      m_screenWindow(++factory.m_nextScreenWindow),
      m_surface(static_cast<std::size_t>(factory.m_width) * factory.m_height, 0) {}

CVirtualOverlay::~CVirtualOverlay() {
    // Clears the factory's pointer only when it still names this overlay, so an older overlay
    // dying leaves a newer one in place.
    if (m_factory.m_overlay == this)
        m_factory.m_overlay = nullptr;
}

DWORD CVirtualOverlay::ProcessId() const {
    return m_factory.m_processId;
}

void CVirtualOverlay::CoverWorkArea() {
    m_rect = m_factory.m_workArea;
}

bool CVirtualOverlay::LeftButtonDown() const {
    return m_factory.m_leftButton;
}

void CVirtualOverlay::Invalidate(const RECT* rect) {
    // A null rect invalidates the whole current window rectangle.
    m_update.Union(rect ? *rect : m_rect);
    // Only one WM_PAINT is posted until TakeUpdateRegion resets the flag; a failed post leaves it
    // false, so the next Invalidate tries again.
    if (!m_paintPosted)
        m_paintPosted = PostMessage(Handle(), WM_PAINT, 0, 0);
}

CRegion CVirtualOverlay::TakeUpdateRegion() {
    m_paintPosted = false;
    CRegion update = m_update;
    // Invalidations outside the current rectangle are dropped.
    update.Intersect(m_rect);
    m_update.Clear();
    return update;
}

void CVirtualOverlay::Paint(const CDib& image, const CRegion& region) {
    // Rows are copied by screen coordinates, so any image that is not 32-bit and exactly
    // screen-sized is ignored.
    if (image.Info().BitCount() != 32 || image.Info().Width() != m_factory.m_width ||
        image.Info().Height() != m_factory.m_height)
        return;
    CRegion clip = region;
    clip.Intersect(m_rect);
    // Each row copies (right - left) * 4 bytes; with left 10 and right 20, that is 40 bytes from
    // byte 40 of screen row y.
    for (const RECT& r : clip.Rects())
        for (int y = r.top; y < r.bottom; ++y)
            std::memcpy(&m_surface[static_cast<std::size_t>(y) * m_factory.m_width + r.left],
                        image.ScreenRow(y) + static_cast<std::size_t>(r.left) * 4,
                        static_cast<std::size_t>(r.right - r.left) * 4);
}

std::uint32_t CVirtualOverlay::Shown(int x, int y) const {
    // The top byte is masked off, so only the RGB value is returned.
    return m_surface[static_cast<std::size_t>(y) * m_factory.m_width + x] & 0xFFFFFF;
}

CVirtualOverlayFactory::CVirtualOverlayFactory(int width, int height, RECT workArea,
                                               DWORD processId)
    : m_width(width), m_height(height), m_workArea(workArea), m_processId(processId) {}

std::unique_ptr<IOverlayWindow> CVirtualOverlayFactory::Create(CMessageLoop& loop, WNDPROC proc) {
    auto window = CMsgWindow::Create(loop, "qv_annotate", std::move(proc));
    if (!window)
        return nullptr;
    auto overlay = std::make_unique<CVirtualOverlay>(*this, std::move(window));
    m_overlay = overlay.get();
    return overlay;
}

void CVirtualOverlayFactory::ShowHostWindow(HWND window, bool show) {
    const auto handle = static_cast<long long>(window);
    // The sign carries the request: a handle of 5 records 5 when shown and -5 when hidden.
    m_hostRequests.push_back(show ? handle : -handle);
}

}  // namespace platform
