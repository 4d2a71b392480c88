/*
 * Opens its own X connection, asks XFixes for cursor-change events on the root window, and records
 * the current shape's serial at creation. ShapeSerial drains queued events to bring the serial up
 * to date without a request. GetShape fetches the image and updates the serial too. A mutex makes
 * every use of the connection take turns.
 */
#include "platform/x11/X11Cursor.h"

#include <X11/extensions/Xfixes.h>

namespace platform::x11 {

std::unique_ptr<CX11Cursor> CX11Cursor::Create(plexon::CLogger& log, const char* name) {
    auto display = CXDisplay::Open(name);
    if (!display) {
        log.Log1("CX11Cursor: cannot open the X display\n");
        return nullptr;
    }
    int eventBase = 0, errorBase = 0;
    if (!XFixesQueryExtension(display->Get(), &eventBase, &errorBase)) {
        log.Log1("CX11Cursor: XFixes is missing\n");
        return nullptr;
    }
    XFixesSelectCursorInput(display->Get(), display->Root(), XFixesDisplayCursorNotifyMask);
    // new is used because the constructor is private.
    std::unique_ptr<CX11Cursor> cursor(new CX11Cursor(std::move(display), eventBase));
    PointerShape shape;
    // Seeding the serial makes ShapeSerial report the current shape before any event arrives; if
    // the fetch fails, the serial stays 0.
    if (cursor->GetShape(shape))
        cursor->m_serial = shape.serial;
    return cursor;
}

// Takes no lock itself; it relies on ShapeSerial holding m_mutex.
void CX11Cursor::DrainEvents() {
    Display* d = m_display->Get();
    // XPending reads only what has already arrived, so this never blocks; events of other types
    // are thrown away.
    while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == m_eventBase + XFixesCursorNotify)
            m_serial = reinterpret_cast<XFixesCursorNotifyEvent*>(&ev)->cursor_serial;
    }
}

bool CX11Cursor::GetCursorPos(POINT& pt) {
    std::lock_guard lock(m_mutex);
    Display* d = m_display->Get();
    CXErrorTrap trap(d);
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    // Only root coordinates are kept, and any X error is caught by the trap.
    if (!XQueryPointer(d, m_display->Root(), &root, &child, &rootX, &rootY, &x, &y, &mask))
        return false;
    pt = {rootX, rootY};
    return true;
}

bool CX11Cursor::GetShape(PointerShape& shape) {
    std::lock_guard lock(m_mutex);
    Display* d = m_display->Get();
    CXErrorTrap trap(d);
    XPtr<XFixesCursorImage> image(XFixesGetCursorImage(d));
    // A null or empty image counts as failure, and shape is left partly unset.
    if (!image || image->width == 0 || image->height == 0)
        return false;
    shape.width = image->width;
    shape.height = image->height;
    shape.xHot = image->xhot;
    shape.yHot = image->yhot;
    shape.serial = image->cursor_serial;
    // Xlib hands the pixels over as longs (8 bytes each on 64-bit hosts), ARGB in the low half.
    const std::size_t count = static_cast<std::size_t>(image->width) * image->height;
    shape.argb.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        shape.argb[i] = static_cast<std::uint32_t>(image->pixels[i]);
    // A later ShapeSerial then matches the shape just read until a new event arrives.
    m_serial = image->cursor_serial;
    return true;
}

unsigned long CX11Cursor::ShapeSerial() {
    std::lock_guard lock(m_mutex);
    DrainEvents();
    return m_serial;
}

}  // namespace platform::x11
