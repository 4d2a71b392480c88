/*
 * Shows a one-line tooltip in its own X window. Create opens the connection, requires a TrueColor
 * visual, then Init requires input shapes (shape extension 1.1 or later), loads the first core
 * font that exists, and creates the box off-screen with an empty input region. Show turns the text
 * into one Latin-1 line and sizes the box to it. It paints the line into a pixmap that becomes the
 * window's background, then places, maps and syncs the box. Hide unmaps it. The connection is
 * never watched, so Show and Hide read and discard whatever events have arrived.
 */
#include "platform/x11/X11Tooltip.h"

#include <X11/extensions/shape.h>

#include <algorithm>
#include <bit>

#include "platform/x11/OwnDecoration.h"
#include "platform/x11/VisualPixel.h"

namespace platform::x11 {

namespace {

constexpr std::uint32_t kBackground = 0xE1FFFF;
constexpr std::uint32_t kBorder = 0x404040;
constexpr std::uint32_t kText = 0x000000;
constexpr int kPadding = 4;  // between the text and the box's edge, border included

// Tried in order; "fixed" is every server's fallback.
constexpr const char* kFonts[] = {"-*-helvetica-medium-r-normal--12-*-*-*-*-*-iso8859-1",
                                  "-*-dejavu sans-medium-r-normal--12-*-*-*-*-*-iso8859-1",
                                  "fixed"};

// The core fonts are Latin-1: control characters become spaces, and each UTF-8 sequence
// beyond ASCII one '?'.
std::string CoreFontText(const std::string& line) {
    // Bytes are checked one at a time, so "é" (0xC3 0xA9) becomes one '?': 0xC3 is a lead byte and
    // 0xA9 is a continuation byte (top bits 10), which adds nothing. A tab (0x09) becomes a space.
    std::string out;
    out.reserve(line.size());
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            out.push_back(' ');
        else if (byte < 0x80)
            out.push_back(c);
        else if ((byte & 0xC0) != 0x80)
            out.push_back('?');
    }
    return out;
}

}  // namespace

std::unique_ptr<CX11Tooltip> CX11Tooltip::Create(plexon::CLogger& log, const char* displayName) {
    auto display = CXDisplay::Open(displayName);
    if (!display) {
        log.Log1("X11Tooltip: cannot open the X display\n");
        return nullptr;
    }
    if (DefaultVisual(display->Get(), display->Screen())->c_class != TrueColor) {
        log.Log1("X11Tooltip: the screen's visual is not TrueColor\n");
        return nullptr;
    }
    std::unique_ptr<CX11Tooltip> tooltip(new CX11Tooltip(log, std::move(display)));
    if (!tooltip->Init())
        return nullptr;
    return tooltip;
}

bool CX11Tooltip::Init() {
    Display* d = m_display->Get();
    int event = 0, error = 0, major = 0, minor = 0;
    // Input shapes need version 1.1: 1.0 is refused, while 1.1 and 2.0 pass.
    if (!XShapeQueryExtension(d, &event, &error) || !XShapeQueryVersion(d, &major, &minor) ||
        (major == 1 && minor < 1) || major < 1) {
        m_log.Log1("X11Tooltip: the X server has no input shapes\n");
        return false;
    }
    // The first name the server resolves wins; m_font stays null only when none of them exists.
    for (const char* name : kFonts)
        if ((m_font = XLoadQueryFont(d, name)) != nullptr)
            break;
    if (!m_font) {
        m_log.Log1("X11Tooltip: no core font\n");
        return false;
    }
    XSetWindowAttributes set{};
    set.override_redirect = True;
    set.event_mask = NoEventMask;
    // One trap covers the creation, the input shape and the marking, so an error in any of them
    // fails Init.
    CXErrorTrap trap(d);
    // Created 1 x 1 at -10,-10 and left unmapped; Show gives it its real place and size each time.
    m_window = XCreateWindow(d, m_display->Root(), -10, -10, 1, 1, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWEventMask, &set);
    if (trap.Failed() || !m_window) {
        m_window = 0;
        m_log.Log1("X11Tooltip: cannot create the window\n");
        return false;
    }
    // No input region: the pointer is on the window beneath wherever the box shows.
    XShapeCombineRectangles(d, m_window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    if (!MarkOwnDecoration(*m_display, m_window) || trap.Failed()) {
        m_log.Log1("X11Tooltip: cannot prepare the window\n");
        return false;
    }
    return true;
}

CX11Tooltip::~CX11Tooltip() {
    Display* d = m_display->Get();
    if (m_window)
        XDestroyWindow(d, m_window);
    if (m_font)
        XFreeFont(d, m_font);
    XSync(d, False);
}

bool CX11Tooltip::Paint(const std::string& line, int width, int height) {
    Display* d = m_display->Get();
    const int screen = m_display->Screen();
    const Visual* visual = DefaultVisual(d, screen);
    CXErrorTrap trap(d);
    // The window's background: the server repaints the box itself whenever it is exposed.
    const Pixmap pixmap =
        XCreatePixmap(d, m_window, static_cast<unsigned>(width), static_cast<unsigned>(height),
                      static_cast<unsigned>(DefaultDepth(d, screen)));
    GC gc = XCreateGC(d, pixmap, 0, nullptr);
    XSetForeground(d, gc, PixelOf(visual, kBackground));
    XFillRectangle(d, pixmap, gc, 0, 0, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    XSetForeground(d, gc, PixelOf(visual, kBorder));
    // XDrawRectangle covers width+1 by height+1 pixels, so the outline is drawn one pixel short to
    // land on the pixmap's last row and column.
    XDrawRectangle(d, pixmap, gc, 0, 0, static_cast<unsigned>(width - 1),
                   static_cast<unsigned>(height - 1));
    XSetForeground(d, gc, PixelOf(visual, kText));
    XSetFont(d, gc, m_font->fid);
    // The baseline sits one ascent below the top padding, so the glyphs' tops start kPadding
    // pixels in.
    XDrawString(d, pixmap, gc, kPadding, kPadding + m_font->ascent, line.data(),
                static_cast<int>(line.size()));
    XFreeGC(d, gc);
    XSetWindowBackgroundPixmap(d, m_window, pixmap);
    // The server keeps the background once it is set, so the pixmap can be freed at once.
    XFreePixmap(d, pixmap);
    return !trap.Failed();
}

bool CX11Tooltip::Show(POINT screenPoint, const std::string& text) {
    const std::string line = CoreFontText(TooltipLine(text));
    if (line.empty())
        return false;
    Display* d = m_display->Get();
    // Example: text 100 pixels wide gives a box 108 wide; the height is ascent + descent + 8.
    const int width = XTextWidth(m_font, line.data(), static_cast<int>(line.size())) + 2 * kPadding;
    const int height = m_font->ascent + m_font->descent + 2 * kPadding;
    // Onto the screen: the right and bottom edges first, so that a box larger than the screen
    // keeps its top-left corner visible.
    const int screenWidth = DisplayWidth(d, m_display->Screen());
    const int screenHeight = DisplayHeight(d, m_display->Screen());
    // Example on a 1920-pixel screen: a 200-wide box at x 1800 moves to 1720; a 2000-wide box gets
    // min(x, -80) and then 0.
    const int x = std::max(0, std::min(static_cast<int>(screenPoint.x), screenWidth - width));
    const int y = std::max(0, std::min(static_cast<int>(screenPoint.y), screenHeight - height));
    DropEvents();
    if (!Paint(line, width, height)) {
        m_log.Log1("X11Tooltip: cannot paint the box\n");
        return false;
    }
    CXErrorTrap trap(d);
    XMoveResizeWindow(d, m_window, x, y, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
    // Setting a new background does not repaint the window, so the box is cleared to show the new
    // pixmap.
    XClearWindow(d, m_window);
    XMapRaised(d, m_window);
    // The sync makes the server answer any error before the trap is checked.
    XSync(d, False);
    if (trap.Failed()) {
        m_log.Log1("X11Tooltip: cannot show the box\n");
        return false;
    }
    m_shown = true;
    return true;
}

void CX11Tooltip::Hide() {
    if (!m_shown)
        return;
    Display* d = m_display->Get();
    CXErrorTrap trap(d);
    XUnmapWindow(d, m_window);
    XSync(d, False);
    // The outcome is discarded: the box counts as hidden whether or not the unmap succeeded.
    static_cast<void>(trap.Failed());
    m_shown = false;
    DropEvents();
}

void CX11Tooltip::DropEvents() {
    // Nothing is selected, yet every client gets the keyboard's mapping changes: read and
    // dropped here so that they do not pile up.
    Display* d = m_display->Get();
    // XPending flushes the output and reads the socket, so this also takes events that arrived
    // since the last call.
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
    }
}

}  // namespace platform::x11
