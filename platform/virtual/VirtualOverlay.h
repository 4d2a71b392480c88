// The overlay window in memory: it keeps what was painted in a screen-sized surface, records
// its place, visibility and pointer shape, and lets a test hold the left button. Input reaches
// the window procedure through SendMessage to Handle(), as the test sends it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/OverlayWindow.h"

namespace platform {

class CVirtualOverlayFactory;

class CVirtualOverlay : public IOverlayWindow {
public:
    CVirtualOverlay(CVirtualOverlayFactory& factory, std::unique_ptr<CMsgWindow> window);
    ~CVirtualOverlay() override;

    HWND Handle() const override { return m_window->Handle(); }
    HWND ScreenWindow() const override { return m_screenWindow; }
    DWORD ProcessId() const override;
    void Show() override { m_visible = true; }
    void Hide() override { m_visible = false; }
    bool Visible() const override { return m_visible; }
    void CoverWorkArea() override;
    RECT Rect() const override { return m_rect; }
    void Invalidate(const RECT* rect) override;
    CRegion TakeUpdateRegion() override;
    void Paint(const CDib& image, const CRegion& region) override;
    void SetCursor(const OverlayCursorImage* cursor) override { m_cursor = cursor; }
    bool LeftButtonDown() const override;

    // What the window shows at (x, y) in screen coordinates (0 where nothing was painted).
    std::uint32_t Shown(int x, int y) const;
    const OverlayCursorImage* Cursor() const { return m_cursor; }

private:
    CVirtualOverlayFactory& m_factory;
    std::unique_ptr<CMsgWindow> m_window;
    HWND m_screenWindow;
    bool m_visible = false;
    RECT m_rect{0, 0, 1, 1};
    CRegion m_update;
    bool m_paintPosted = false;
    const OverlayCursorImage* m_cursor = nullptr;
    std::vector<std::uint32_t> m_surface;
};

class CVirtualOverlayFactory : public IOverlayFactory {
public:
    // The screen's size and the work area the overlay covers.
    CVirtualOverlayFactory(int width, int height, RECT workArea, DWORD processId);

    std::unique_ptr<IOverlayWindow> Create(CMessageLoop& loop, WNDPROC proc) override;
    void ShowHostWindow(HWND window, bool show) override;

    // The last overlay made while it lives, else null.
    CVirtualOverlay* Overlay() const { return m_overlay; }
    void SetLeftButton(bool down) { m_leftButton = down; }
    bool LeftButton() const { return m_leftButton; }
    // The host window's show and hide requests in order: +handle shown, -handle hidden.
    const std::vector<long long>& HostRequests() const { return m_hostRequests; }

private:
    friend class CVirtualOverlay;
    int m_width;
    int m_height;
    RECT m_workArea;
    DWORD m_processId;
    bool m_leftButton = false;
    HWND m_nextScreenWindow = 0x7000;
    CVirtualOverlay* m_overlay = nullptr;
    std::vector<long long> m_hostRequests;
};

}  // namespace platform
