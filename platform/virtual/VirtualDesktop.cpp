/*
 * Backs the virtual screen, window list, cursor and input recorder. The screen keeps width times
 * height 32-bit pixels in one vector, row after row, and Capture copies out of it. The window
 * list, cursor and recorder each guard their state with a mutex of their own, so a test thread and
 * engine threads can call in together. Getters hand back copies taken under the lock.
 */
#include "platform/virtual/VirtualDesktop.h"

#include <algorithm>

#include "platform/MsgWindow.h"
#include "platform/ScreenCopy.h"

namespace platform {

CVirtualScreen::CVirtualScreen(int width, int height)
    : m_width(width), m_height(height), m_pixels(static_cast<std::size_t>(width) * height) {}

// Order of checks: a malformed request is kPermanent even while a failure is scripted, and a
// scripted failure wins over the size check. Rows are read with a stride of width*4 bytes; for
// source.left 10 and source.top 2 on a 640-wide screen, start lies (2*640+10)*4 = 5160 bytes in.
CaptureResult CVirtualScreen::Capture(const RECT& source, const CRegion& clip, CDib& dib) {
    if (!IsWellFormedCapture(source, dib, BitsPerPixel()))
        return CaptureResult::kPermanent;
    if (m_failure != CaptureResult::kSuccess)
        return m_failure;
    // An area beyond the screen as it is now: the screen shrank since the caller measured it.
    if (source.right > m_width || source.bottom > m_height)
        return CaptureResult::kTemporary;
    const BYTE* start = reinterpret_cast<const BYTE*>(m_pixels.data()) +
                        (static_cast<std::size_t>(source.top) * m_width + source.left) * 4;
    return CopyThroughClip(start, static_cast<std::size_t>(m_width) * 4, source, clip, dib)
               ? CaptureResult::kSuccess
               : CaptureResult::kPermanent;
}

// Clamps the rectangle to the screen, so parts outside are skipped: {-5,-5,3,3} paints rows and
// columns 0 to 2 only.
void CVirtualScreen::Fill(const RECT& rect, std::uint32_t color) {
    for (int y = std::max(0, int(rect.top)); y < std::min(m_height, int(rect.bottom)); ++y)
        for (int x = std::max(0, int(rect.left)); x < std::min(m_width, int(rect.right)); ++x)
            m_pixels[static_cast<std::size_t>(y) * m_width + x] = color;
}

// Every pixel is cleared to 0. The posted message carries 32 as bits per pixel and the new size
// packed width low, height high, as WM_DISPLAYCHANGE does; with no target set nothing is posted.
void CVirtualScreen::Resize(int width, int height) {
    m_width = width;
    m_height = height;
    m_pixels.assign(static_cast<std::size_t>(width) * height, 0);
    if (m_target)
        PostMessage(m_target, WM_DISPLAYCHANGE, 32, MAKELONG(width, height));
}

std::vector<WindowInfo>::iterator CVirtualWindowList::Find(HWND hWnd) {
    return std::find_if(m_windows.begin(), m_windows.end(),
                        [hWnd](const WindowInfo& w) { return w.hWnd == hWnd; });
}

std::vector<WindowInfo> CVirtualWindowList::TopLevelWindows() {
    std::lock_guard lock(m_mutex);
    return m_windows;
}

bool CVirtualWindowList::GetWindowInfo(HWND hWnd, WindowInfo& info) {
    std::lock_guard lock(m_mutex);
    auto it = Find(hWnd);
    if (it == m_windows.end())
        return false;
    info = *it;
    return true;
}

HWND CVirtualWindowList::ForegroundWindow() {
    std::lock_guard lock(m_mutex);
    return m_foreground;
}

bool CVirtualWindowList::Minimize(HWND hWnd) {
    std::lock_guard lock(m_mutex);
    auto it = Find(hWnd);
    if (it == m_windows.end())
        return false;
    it->minimized = true;
    // A minimized window can no longer be the foreground one.
    if (m_foreground == hWnd)
        m_foreground = 0;
    return true;
}

bool CVirtualWindowList::Restore(HWND hWnd) {
    std::lock_guard lock(m_mutex);
    auto it = Find(hWnd);
    if (it == m_windows.end())
        return false;
    it->minimized = false;
    return true;
}

bool CVirtualWindowList::Raise(HWND hWnd) {
    std::lock_guard lock(m_mutex);
    auto it = Find(hWnd);
    if (it == m_windows.end())
        return false;
    // Moves the window to the front and keeps the others in order: raising C in [A,B,C] gives
    // [C,A,B].
    std::rotate(m_windows.begin(), it, it + 1);
    return true;
}

bool CVirtualWindowList::Activate(HWND hWnd) {
    // Each step takes the lock by itself; a window Restore does not know stops here, with the
    // foreground unchanged.
    if (!Restore(hWnd) || !Raise(hWnd))
        return false;
    SetForeground(hWnd);
    return true;
}

void CVirtualWindowList::Add(const WindowInfo& info) {
    std::lock_guard lock(m_mutex);
    m_windows.insert(m_windows.begin(), info);
}

void CVirtualWindowList::Remove(HWND hWnd) {
    std::lock_guard lock(m_mutex);
    auto it = Find(hWnd);
    if (it != m_windows.end())
        m_windows.erase(it);
    // Cleared even when hWnd was not listed, since SetForeground accepts any handle.
    if (m_foreground == hWnd)
        m_foreground = 0;
}

void CVirtualWindowList::SetRect(HWND hWnd, const RECT& rect) {
    std::lock_guard lock(m_mutex);
    auto it = Find(hWnd);
    if (it != m_windows.end())
        it->rect = rect;
}

std::string CVirtualWindowList::ClassName(HWND hWnd) {
    std::lock_guard lock(m_mutex);
    auto it = m_classNames.find(hWnd);
    return it == m_classNames.end() ? std::string() : it->second;
}

void CVirtualWindowList::SetClassName(HWND hWnd, std::string className) {
    std::lock_guard lock(m_mutex);
    m_classNames[hWnd] = std::move(className);
}

void CVirtualWindowList::SetForeground(HWND hWnd) {
    std::lock_guard lock(m_mutex);
    m_foreground = hWnd;
}

bool CVirtualCursor::GetCursorPos(POINT& pt) {
    std::lock_guard lock(m_mutex);
    pt = m_pos;
    return true;
}

bool CVirtualCursor::GetShape(PointerShape& shape) {
    std::lock_guard lock(m_mutex);
    shape = m_shape;
    // The shape is copied even when empty; false marks a zero width or height.
    return m_shape.width > 0 && m_shape.height > 0;
}

unsigned long CVirtualCursor::ShapeSerial() {
    std::lock_guard lock(m_mutex);
    return m_shape.serial;
}

void CVirtualCursor::MoveTo(int x, int y) {
    std::lock_guard lock(m_mutex);
    m_pos = {x, y};
}

void CVirtualCursor::SetShape(PointerShape shape) {
    std::lock_guard lock(m_mutex);
    // The serial continues from the previous shape, whatever the caller passed, so ShapeSerial
    // shows a change without copying the shape.
    shape.serial = m_shape.serial + 1;
    m_shape = std::move(shape);
}

void CInputRecorder::keybd_event(BYTE vk, BYTE scan, DWORD flags, ULONG_PTR) {
    std::lock_guard lock(m_mutex);
    // Keyboard records keep vk in code, scan in scanOrX and flags in flagsOrY; the extra value is
    // not recorded.
    m_events.push_back({true, vk, scan, flags, 0});
}

void CInputRecorder::mouse_event(DWORD flags, DWORD dx, DWORD dy, DWORD data, ULONG_PTR) {
    std::lock_guard lock(m_mutex);
    m_events.push_back({false, flags, dx, dy, data});
    // Only moves change the pointer. A relative dx of -5 arrives as 0xFFFFFFFB, and the cast to
    // LONG turns it back into -5 before it is added.
    if (flags & MOUSEEVENTF_MOVE) {
        if (flags & MOUSEEVENTF_ABSOLUTE)
            m_pointer = {AbsoluteToPixel(dx, m_width), AbsoluteToPixel(dy, m_height)};
        else
            m_pointer = {m_pointer.x + static_cast<LONG>(dx), m_pointer.y + static_cast<LONG>(dy)};
    }
}

UINT CInputRecorder::MapVirtualKey(UINT vk) {
    // Keeps the low byte as the scan code, so 0x141 maps to 0x41.
    return vk & 0xFF;
}

std::vector<CInputRecorder::Event> CInputRecorder::Events() {
    std::lock_guard lock(m_mutex);
    return m_events;
}

POINT CInputRecorder::Pointer() {
    std::lock_guard lock(m_mutex);
    return m_pointer;
}

}  // namespace platform
