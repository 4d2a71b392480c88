// In-memory backends of the screen, the window list, the cursor and input, for unit tests of
// the engine: a test paints the framebuffer, arranges windows and reads back what was injected.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/Cursor.h"
#include "platform/Input.h"
#include "platform/Screen.h"
#include "platform/WindowList.h"

namespace platform {

// A 32-bit framebuffer, top row first.
class CVirtualScreen : public IScreen {
public:
    CVirtualScreen(int width, int height);
    int Width() const override { return m_width; }
    int Height() const override { return m_height; }
    int BitsPerPixel() const override { return 32; }
    CaptureResult Capture(const RECT& source, const CRegion& clip, CDib& dib) override;
    void SetDisplayChangeTarget(HWND hWnd) override { m_target = hWnd; }

    // Fills a rectangle with a BGRX colour (0x00RRGGBB).
    void Fill(const RECT& rect, std::uint32_t color);
    std::uint32_t Pixel(int x, int y) const { return m_pixels[y * m_width + x]; }
    // A new resolution: the picture is cleared and the target told.
    void Resize(int width, int height);
    // Every capture from now on fails with result (kTemporary: the screen keeps changing under
    // the copy; kPermanent: a lost display); kSuccess captures again.
    void SetFailure(CaptureResult result) { m_failure = result; }

private:
    int m_width;
    int m_height;
    CaptureResult m_failure = CaptureResult::kSuccess;
    HWND m_target = 0;
    std::vector<std::uint32_t> m_pixels;
};

// Windows kept in z-order, top first; requests change them as a window manager would.
class CVirtualWindowList : public IWindowList {
public:
    std::vector<WindowInfo> TopLevelWindows() override;
    bool GetWindowInfo(HWND hWnd, WindowInfo& info) override;
    HWND ForegroundWindow() override;
    bool Minimize(HWND hWnd) override;
    bool Restore(HWND hWnd) override;
    bool Raise(HWND hWnd) override;
    bool Activate(HWND hWnd) override;
    std::string ClassName(HWND hWnd) override;

    // Adds a window on top.
    void Add(const WindowInfo& info);
    void Remove(HWND hWnd);
    void SetRect(HWND hWnd, const RECT& rect);
    void SetForeground(HWND hWnd);
    void SetClassName(HWND hWnd, std::string className);

private:
    std::vector<WindowInfo>::iterator Find(HWND hWnd);
    std::mutex m_mutex;
    std::vector<WindowInfo> m_windows;
    std::map<HWND, std::string> m_classNames;
    HWND m_foreground = 0;
};

class CVirtualCursor : public ICursor {
public:
    bool GetCursorPos(POINT& pt) override;
    bool GetShape(PointerShape& shape) override;
    unsigned long ShapeSerial() override;

    void MoveTo(int x, int y);
    // A new shape gets the next serial.
    void SetShape(PointerShape shape);

private:
    std::mutex m_mutex;
    POINT m_pos{0, 0};
    PointerShape m_shape;
};

// Records every call; the pointer follows absolute moves on a screen of the given size.
class CInputRecorder : public IInput {
public:
    struct Event {
        bool keyboard;
        DWORD code;  // vk for keys, flags for the mouse
        DWORD scanOrX;
        DWORD flagsOrY;
        DWORD data;
        friend bool operator==(const Event&, const Event&) = default;
    };

    CInputRecorder(int screenWidth, int screenHeight)
        : m_width(screenWidth), m_height(screenHeight) {}
    void keybd_event(BYTE vk, BYTE scan, DWORD flags, ULONG_PTR extra) override;
    void mouse_event(DWORD flags, DWORD dx, DWORD dy, DWORD data, ULONG_PTR extra) override;
    UINT MapVirtualKey(UINT vk) override;

    std::vector<Event> Events();
    POINT Pointer();

private:
    std::mutex m_mutex;
    int m_width;
    int m_height;
    POINT m_pointer{0, 0};
    std::vector<Event> m_events;
};

}  // namespace platform
