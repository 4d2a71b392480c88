// The in-memory viewer window: a message window whose procedure forwards to the handler, and a
// 32-bit surface the handler paints into.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/PaintScheduler.h"
#include "platform/ViewerWindow.h"

namespace platform {
namespace {

// Negative extents become 0 and large ones kMaxViewerClientExtent, so -5 gives 0. Create and
// SetClientSize both clamp sizes here before any surface is allocated.
int ClampExtent(int extent) {
    return std::clamp(extent, 0, kMaxViewerClientExtent);
}

class CHeadlessWindow final : public CHeadlessViewerWindow {
public:
    // Allocate runs while m_surface is still default, so the first surface starts all zero. Every
    // message goes to the handler, and the scheduler's coalesced paint requests reach Paint on the
    // loop's thread.
    CHeadlessWindow(CMessageLoop& loop, IViewerWindowHandler& handler, int width, int height)
        : m_handler(handler) {
        Allocate(width, height);
        m_window = CMsgWindow::Create(loop, "plexon_viewer",
                                      [this](HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
                                          return m_handler.OnMessage(msg, wParam, lParam);
                                      });
        m_scheduler = CPaintScheduler::Create(loop, [this](const CRegion& dirty) { Paint(dirty); });
    }

    HWND Handle() const override { return m_window->Handle(); }
    int ClientWidth() const override { return m_width.load(); }
    int ClientHeight() const override { return m_height.load(); }

    // Returns early when the clamped size already matches the surface, so no WM_SIZE or repaint is
    // queued. Otherwise the handler gets WM_SIZE with the width in the low word and the height in
    // the high word, then one full repaint through the scheduler.
    void SetClientSize(int width, int height) override {
        width = ClampExtent(width);
        height = ClampExtent(height);
        if (width == m_surface.width && height == m_surface.height)
            return;
        Allocate(width, height);
        PostMessage(Handle(), WM_SIZE, 0, MAKELONG(width, height));
        InvalidateAll();
    }

    void Invalidate(const CRegion& region) override { m_scheduler->Invalidate(region); }
    void InvalidateAll() override {
        m_scheduler->Invalidate(CRegion(RECT{0, 0, m_width.load(), m_height.load()}));
    }

    void SetPointerShape(ViewerPointer shape) override { m_pointer = shape; }
    void SetTitle(const std::string& title) override {
        std::lock_guard lock(m_titleMutex);
        m_title = title;
    }

    const PaintSurface& Surface() const override { return m_surface; }
    ViewerPointer CurrentPointerShape() const override { return m_pointer.load(); }
    std::string Title() const override {
        std::lock_guard lock(m_titleMutex);
        return m_title;
    }

private:
    // A new surface of the size, holding what the old one showed in their common top-left part.
    void Allocate(int width, int height) {
        // Pixels are 32-bit, so the stride is width x 4 bytes and each kept row copies keepWidth x
        // 4 bytes. Going from 100 x 50 to 200 x 30 copies the top 30 rows of 100 pixels and leaves
        // the rest zero.
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height, 0);
        const int keepWidth = std::min(width, m_surface.width);
        const int keepHeight = std::min(height, m_surface.height);
        for (int y = 0; y < keepHeight; ++y)
            std::memcpy(&pixels[static_cast<std::size_t>(y) * width], m_surface.Row(y),
                        static_cast<std::size_t>(keepWidth) * 4);
        m_pixels.swap(pixels);
        m_surface = {m_pixels.data(), width, height, width * 4};
        // The atomics mirror the surface size, so ClientWidth, ClientHeight and InvalidateAll read
        // it without touching m_surface.
        m_width = width;
        m_height = height;
    }

    // Taken by value so it can be clipped to the current surface. After a shrink to 100 wide, a
    // region (150,0)-(200,10) becomes empty and the handler is not called.
    void Paint(CRegion dirty) {
        dirty.Intersect(RECT{0, 0, m_surface.width, m_surface.height});
        if (!dirty.IsEmpty())
            m_handler.OnPaint(m_surface, dirty);
    }

    IViewerWindowHandler& m_handler;
    std::vector<std::uint32_t> m_pixels;
    PaintSurface m_surface;
    std::atomic<int> m_width{0};
    std::atomic<int> m_height{0};
    std::atomic<ViewerPointer> m_pointer{ViewerPointer::kArrow};
    mutable std::mutex m_titleMutex;
    std::string m_title;
    std::unique_ptr<CMsgWindow> m_window;
    std::unique_ptr<CPaintScheduler> m_scheduler;  // gone first: no paint after the surface
};

}  // namespace

std::unique_ptr<CHeadlessViewerWindow> CHeadlessViewerWindow::Create(CMessageLoop& loop,
                                                                     IViewerWindowHandler& handler,
                                                                     int width, int height) {
    return std::make_unique<CHeadlessWindow>(loop, handler, ClampExtent(width),
                                             ClampExtent(height));
}

}  // namespace platform
