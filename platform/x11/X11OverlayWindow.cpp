/*
 * Gives the annotation overlay on X a window and the events it needs. Each overlay has its own
 * connection, and the caller's window procedure sits behind a CMsgWindow. The loop watches that
 * connection's descriptor and calls DrainEvents, which turns X events into messages: mouse
 * messages are sent at once, while WM_PAINT and WM_ACTIVATEAPP are posted. Any call that flushes
 * or waits for a reply can leave events in Xlib's queue that the descriptor will not signal again,
 * so such calls end with ScheduleDrain, which posts a private message to read them. For painting,
 * Invalidate gathers an update region and posts one WM_PAINT; the procedure then takes the region
 * and hands Paint a screen-sized DIB. Create must succeed before any other member is used.
 */
#include "platform/x11/X11OverlayWindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>
#include <algorithm>
#include <cstring>

#include "platform/DebugOutput.h"
#include "platform/x11/VisualPixel.h"
#include "platform/x11/XDisplay.h"

namespace platform::x11 {

namespace {

// Reads the events Xlib queued while flushing or waiting for a reply (private to the window).
constexpr UINT kMsgDrain = WM_USER + 0x3A1;

// Selected on the overlay window itself. Exposure feeds Invalidate, the button and motion events
// become mouse messages, and the focus events detect deactivation. Events on the root are selected
// separately in Create.
constexpr long kWindowEvents =
    ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | FocusChangeMask;

// Maps X state bits to the MK_ flags of a mouse message's wParam; only the left button, Shift and
// Control are carried. Example: Button1Mask|ShiftMask gives MK_LBUTTON|MK_SHIFT.
WPARAM ButtonState(unsigned int state) {
    WPARAM keys = 0;
    if (state & Button1Mask)
        keys |= MK_LBUTTON;
    if (state & ShiftMask)
        keys |= MK_SHIFT;
    if (state & ControlMask)
        keys |= MK_CONTROL;
    return keys;
}

class CX11Overlay : public IOverlayWindow {
public:
    CX11Overlay(std::unique_ptr<CXDisplay> display, CMessageLoop& loop)
        : m_display(std::move(display)), m_loop(loop) {}

    // The loop stops watching the descriptor first, so no DrainEvents runs on an object being torn
    // down. The cursor is freed before the window, and the final XSync makes the server process
    // these requests before the connection member is destroyed.
    ~CX11Overlay() override {
        if (m_watching)
            m_loop.UnwatchFd(m_display->Fd());
        Display* d = m_display->Get();
        if (m_cursor)
            XFreeCursor(d, m_cursor);
        if (m_window)
            XDestroyWindow(d, m_window);
        XSync(d, False);
    }

    // Leaves an unmapped 1x1 window at the root's origin; CoverWorkArea gives it its size.
    // override_redirect keeps the window manager from framing or placing it. A None background
    // stops the server from clearing exposed areas before the procedure repaints them. Returns
    // false when the visual is rejected, the window cannot be made, or the message window fails.
    bool Create(WNDPROC proc) {
        Display* d = m_display->Get();
        const int screen = m_display->Screen();
        m_depth = DefaultDepth(d, screen);
        if (!IsSurfaceVisual(DefaultVisual(d, screen), m_depth)) {
            OutputDebugString("X11OverlayWindow: the screen is not 24/32-bit TrueColor\n");
            return false;
        }
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = kWindowEvents;
        attributes.background_pixmap = None;
        m_window = XCreateWindow(d, m_display->Root(), 0, 0, 1, 1, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWEventMask | CWBackPixmap,
                                 &attributes);
        if (!m_window)
            return false;
        // m_rect holds the window's geometry in root (screen) coordinates; Expose, Paint and
        // TakeUpdateRegion translate and clip with it.
        m_rect = {0, 0, 1, 1};
        // Named and owned like any top-level window, so the window list finds its process.
        XClassHint hint{const_cast<char*>("qv_annotate"), const_cast<char*>("qv_annotate")};
        XSetClassHint(d, m_window, &hint);
        // A format-32 property is passed to Xlib as an array of long, so one unsigned long is the
        // single CARDINAL even where long is 64 bits.
        const unsigned long pid = static_cast<unsigned long>(::getpid());
        XChangeProperty(d, m_window, m_display->GetAtom("_NET_WM_PID"), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XStoreName(d, m_window, "");
        // The screen's default GC, used only for XPutImage; it is not created here and is not
        // freed.
        m_gc = XDefaultGC(d, screen);
        // Other windows mapped or restacked, and the active window changing.
        XSelectInput(d, m_display->Root(), SubstructureNotifyMask | PropertyChangeMask);
        m_activeAtom = m_display->GetAtom("_NET_ACTIVE_WINDOW");
        // kMsgDrain is handled here and never reaches the caller's procedure. m_paintPosted is
        // cleared before the procedure paints, so an Invalidate made during the paint posts a
        // fresh WM_PAINT.
        m_msgWindow = CMsgWindow::Create(
            m_loop, "qv_annotate",
            [this, proc = std::move(proc)](HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
                if (msg == kMsgDrain) {
                    m_drainPosted = false;
                    DrainEvents();
                    return LRESULT{0};
                }
                if (msg == WM_PAINT)
                    m_paintPosted = false;
                return proc(h, msg, wParam, lParam);
            });
        if (!m_msgWindow)
            return false;
        XFlush(d);
        // The descriptor only signals bytes still on the socket; events Xlib has already read off
        // it are picked up through ScheduleDrain.
        m_loop.WatchFd(m_display->Fd(), [this] { DrainEvents(); });
        m_watching = true;
        return true;
    }

    HWND Handle() const override { return m_msgWindow->Handle(); }
    HWND ScreenWindow() const override { return static_cast<HWND>(m_window); }
    DWORD ProcessId() const override { return static_cast<DWORD>(::getpid()); }

    void Show() override {
        Display* d = m_display->Get();
        // Remembered so that a later PropertyNotify still naming the window that was active before
        // the overlay appeared does not count as deactivation.
        m_activeAtShow = ActiveWindow();
        XMapRaised(d, m_window);
        XSync(d, False);
        {
            // Setting the focus can fail, for instance while the window is not yet viewable. The
            // XSync inside the trap makes any such error arrive while it is trapped.
            CXErrorTrap trap(d);
            XSetInputFocus(d, m_window, RevertToParent, CurrentTime);
            XSync(d, False);
        }
        m_visible = true;
        // Reset on each show, so deactivation is reported at most once per show and only after a
        // FocusIn has been seen.
        m_activationReported = false;
        m_hadFocus = false;
        ScheduleDrain();
    }

    void Hide() override {
        // Cleared first, so events drained afterwards no longer invalidate, raise the window or
        // report deactivation.
        m_visible = false;
        XUnmapWindow(m_display->Get(), m_window);
        XSync(m_display->Get(), False);
        ScheduleDrain();
    }

    bool Visible() const override { return m_visible; }

    void CoverWorkArea() override {
        Display* d = m_display->Get();
        // WorkArea keeps the rectangle at least one pixel wide and high in both of its paths, so
        // the unsigned size casts do not wrap.
        const RECT area = WorkArea();
        m_rect = area;
        XMoveResizeWindow(d, m_window, area.left, area.top,
                          static_cast<unsigned>(area.right - area.left),
                          static_cast<unsigned>(area.bottom - area.top));
        XRaiseWindow(d, m_window);
        XSync(d, False);
        ScheduleDrain();
    }

    RECT Rect() const override { return m_rect; }

    void Invalidate(const RECT* rect) override {
        // A null rect means the whole window. Any number of calls union into m_update, which is in
        // screen coordinates, while one WM_PAINT at most is pending.
        m_update.Union(rect ? *rect : m_rect);
        if (!m_paintPosted)
            m_paintPosted = PostMessage(Handle(), WM_PAINT, 0, 0);
    }

    CRegion TakeUpdateRegion() override {
        // Clipped to the current rectangle because the region may hold areas invalidated before a
        // resize. Clearing it means each area is handed out once.
        CRegion update = m_update;
        update.Intersect(m_rect);
        m_update.Clear();
        return update;
    }

    void Paint(const CDib& image, const CRegion& region) override {
        // The image is the whole screen: ScreenRow(y) is screen row y. Only 32-bit images are
        // drawn, and nothing is drawn while hidden.
        const int width = image.Info().Width(), height = image.Info().Height();
        if (image.Info().BitCount() != 32 || !m_visible)
            return;
        CRegion clip = region;
        clip.Intersect(m_rect);
        clip.Intersect(RECT{0, 0, width, height});
        std::vector<RECT> rects = clip.Rects();
        // Past kMaxPutRects the region is drawn as its bounding box, one larger put instead of
        // many small requests.
        if (rects.size() > kMaxPutRects)
            rects = {clip.Box()};
        Display* d = m_display->Get();
        const int screen = m_display->Screen();
        for (const RECT& r : rects) {
            const int w = r.right - r.left, h = r.bottom - r.top;
            if (w <= 0 || h <= 0)
                continue;
            // The buffer is reused across rectangles and calls. XPutImage has copied the pixels
            // into the request stream before the next rectangle overwrites them.
            m_buffer.resize(static_cast<std::size_t>(w) * h);
            for (int y = 0; y < h; ++y) {
                const auto* row =
                    reinterpret_cast<const std::uint32_t*>(image.ScreenRow(r.top + y));
                std::uint32_t* out = m_buffer.data() + static_cast<std::size_t>(y) * w;
                for (int x = 0; x < w; ++x)
                    out[x] = row[r.left + x] | (m_depth == 32 ? 0xFF000000u : 0);
            }
            XImage* put =
                XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(m_depth), ZPixmap,
                             0, reinterpret_cast<char*>(m_buffer.data()), static_cast<unsigned>(w),
                             static_cast<unsigned>(h), 32, w * 4);
            if (!put)
                continue;
            // Declares the 32-bit pixels least significant byte first; Xlib converts when the
            // server's order differs.
            put->byte_order = LSBFirst;
            // Converts screen coordinates to window coordinates. Example: with the window at
            // (0,30), screen row 100 lands on window row 70.
            XPutImage(d, m_window, m_gc, put, 0, 0, r.left - m_rect.left, r.top - m_rect.top,
                      static_cast<unsigned>(w), static_cast<unsigned>(h));
            // XDestroyImage frees the image's data, so the pointer is detached first to keep
            // m_buffer's memory.
            put->data = nullptr;  // the buffer is ours
            XDestroyImage(put);
        }
        // On the screen before anybody photographs it through another connection.
        XSync(d, False);
        ScheduleDrain();
    }

    // The new cursor is defined before the old one is freed, so the window never refers to a freed
    // cursor. A null image makes the window inherit its parent's cursor.
    void SetCursor(const OverlayCursorImage* cursor) override {
        Display* d = m_display->Get();
        const Cursor old = m_cursor;
        m_cursor = cursor ? MakeCursor(*cursor) : None;
        if (m_cursor)
            XDefineCursor(d, m_window, m_cursor);
        else
            XUndefineCursor(d, m_window);
        if (old)
            XFreeCursor(d, old);
        XFlush(d);
        ScheduleDrain();
    }

    // Asks the server directly, independent of the event stream. The round trip can queue events,
    // hence the ScheduleDrain.
    bool LeftButtonDown() const override {
        Window root, child;
        int rootX, rootY, winX, winY;
        unsigned int mask = 0;
        if (!XQueryPointer(m_display->Get(), m_display->Root(), &root, &child, &rootX, &rootY,
                           &winX, &winY, &mask))
            return false;
        const_cast<CX11Overlay*>(this)->ScheduleDrain();
        return (mask & Button1Mask) != 0;
    }

private:
    // Returns None when the property is missing or empty.
    Window ActiveWindow() {
        std::vector<unsigned long> values;
        if (GetProperty32(m_display->Get(), m_display->Root(), m_activeAtom, XA_WINDOW, values) &&
            !values.empty())
            return values[0];
        return None;
    }

    // _NET_WORKAREA holds x, y, width, height for each desktop, and the first four values are
    // used. They are clamped to the screen: on 1920x1080, {0,30,3840,1050} becomes
    // {0,30,1920,1080}.
    RECT WorkArea() {
        Display* d = m_display->Get();
        const int width = DisplayWidth(d, m_display->Screen());
        const int height = DisplayHeight(d, m_display->Screen());
        std::vector<unsigned long> values;
        if (GetProperty32(d, m_display->Root(), m_display->GetAtom("_NET_WORKAREA"), XA_CARDINAL,
                          values) &&
            values.size() >= 4 && values[2] > 0 && values[3] > 0) {
            RECT area{static_cast<LONG>(values[0]), static_cast<LONG>(values[1]),
                      static_cast<LONG>(values[0] + values[2]),
                      static_cast<LONG>(values[1] + values[3])};
            area.left = std::clamp<LONG>(area.left, 0, width - 1);
            area.top = std::clamp<LONG>(area.top, 0, height - 1);
            area.right = std::clamp<LONG>(area.right, area.left + 1, width);
            area.bottom = std::clamp<LONG>(area.bottom, area.top + 1, height);
            return area;
        }
        // No manager publishes the work area: the panels' own struts.
        std::vector<Strut> struts;
        std::vector<unsigned long> clients;
        if (GetProperty32(d, m_display->Root(), m_display->GetAtom("_NET_CLIENT_LIST"), XA_WINDOW,
                          clients)) {
            for (unsigned long client : clients) {
                // A listed window can be destroyed between the listing and this read; the trap
                // absorbs the resulting error for that one client.
                CXErrorTrap trap(d);
                std::vector<unsigned long> s;
                // _NET_WM_STRUT_PARTIAL begins with the same left, right, top and bottom as
                // _NET_WM_STRUT, so only those first four values are taken from either.
                if ((GetProperty32(d, client, m_display->GetAtom("_NET_WM_STRUT_PARTIAL"),
                                   XA_CARDINAL, s) ||
                     GetProperty32(d, client, m_display->GetAtom("_NET_WM_STRUT"), XA_CARDINAL,
                                   s)) &&
                    s.size() >= 4)
                    struts.push_back({static_cast<long>(s[0]), static_cast<long>(s[1]),
                                      static_cast<long>(s[2]), static_cast<long>(s[3])});
            }
        }
        return WorkAreaFromStruts(width, height, struts);
    }

    // '#' is opaque black (source and mask bits set), '.' is opaque white (mask only), and any
    // other character is transparent. Bits go least significant first within each row byte; for
    // example x=10 sets bit 1<<2 of byte 1.
    Cursor MakeCursor(const OverlayCursorImage& image) {
        Display* d = m_display->Get();
        const int bytesPerRow = (image.width + 7) / 8;
        std::vector<unsigned char> source(static_cast<std::size_t>(bytesPerRow) * image.height);
        std::vector<unsigned char> mask(source.size());
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                const char c = image.rows[y][x];
                const std::size_t at = static_cast<std::size_t>(y) * bytesPerRow + x / 8;
                const unsigned char bit = static_cast<unsigned char>(1u << (x % 8));
                if (c == '#' || c == '.')
                    mask[at] |= bit;
                if (c == '#')
                    source[at] |= bit;  // the foreground colour: black
            }
        const Pixmap sourcePixmap = XCreateBitmapFromData(
            d, m_window, reinterpret_cast<const char*>(source.data()),
            static_cast<unsigned>(image.width), static_cast<unsigned>(image.height));
        const Pixmap maskPixmap = XCreateBitmapFromData(
            d, m_window, reinterpret_cast<const char*>(mask.data()),
            static_cast<unsigned>(image.width), static_cast<unsigned>(image.height));
        XColor black{}, white{};
        white.red = white.green = white.blue = 0xFFFF;
        const Cursor cursor = XCreatePixmapCursor(d, sourcePixmap, maskPixmap, &black, &white,
                                                  static_cast<unsigned>(image.xHot),
                                                  static_cast<unsigned>(image.yHot));
        // The cursor does not need the pixmaps once it is created, so they are freed at once.
        XFreePixmap(d, sourcePixmap);
        XFreePixmap(d, maskPixmap);
        return cursor;
    }

    void ScheduleDrain() {
        // QueuedAlready counts only events already in Xlib's queue, without reading the socket;
        // these are the events the descriptor watch will not report. At most one drain message is
        // pending at a time.
        if (!m_drainPosted && m_msgWindow && XEventsQueued(m_display->Get(), QueuedAlready) > 0)
            m_drainPosted = PostMessage(m_msgWindow->Handle(), kMsgDrain, 0, 0);
    }

    // Posts WM_ACTIVATEAPP with wParam 0 once per show, and only while visible.
    void ReportDeactivated() {
        if (!m_visible || m_activationReported)
            return;
        m_activationReported = true;
        PostMessage(Handle(), WM_ACTIVATEAPP, 0, 0);
    }

    void DrainEvents() {
        Display* d = m_display->Get();
        // XPending flushes and reads the socket, so this loop also picks up events that arrive
        // while earlier ones are handled.
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            HandleEvent(ev);
        }
    }

    // Mouse messages are sent synchronously, so the procedure handles each one before the next
    // event is read and the order is kept. Positions use root coordinates, which are the screen
    // coordinates of m_rect and Paint.
    void HandleEvent(XEvent& ev) {
        Display* d = m_display->Get();
        const HWND handle = Handle();
        switch (ev.type) {
            case Expose:
                if (ev.xexpose.window == m_window && m_visible) {
                    // Expose gives window coordinates. Example: with the window at (0,30), an
                    // expose at (10,5) of size 20x20 becomes {10,35,30,55}.
                    const RECT r{m_rect.left + ev.xexpose.x, m_rect.top + ev.xexpose.y,
                                 m_rect.left + ev.xexpose.x + ev.xexpose.width,
                                 m_rect.top + ev.xexpose.y + ev.xexpose.height};
                    Invalidate(&r);
                }
                break;
            case MotionNotify: {
                // Every move is delivered: a stroke follows each one.
                if (ev.xmotion.window == m_window)
                    SendMessage(
                        handle, WM_MOUSEMOVE, ButtonState(ev.xmotion.state),
                        static_cast<LPARAM>(MAKELONG(ev.xmotion.x_root, ev.xmotion.y_root)));
                break;
            }
            case ButtonPress:
            case ButtonRelease: {
                if (ev.xbutton.window != m_window || ev.xbutton.button != Button1)
                    break;
                const bool down = ev.type == ButtonPress;
                // The state after the event, as a window message carries it.
                unsigned int state = ev.xbutton.state;
                // X reports the state from before the event. On release Button1Mask is still set
                // and is cleared here, so WM_LBUTTONUP carries no MK_LBUTTON.
                state =
                    down ? (state | Button1Mask) : (state & ~static_cast<unsigned>(Button1Mask));
                SendMessage(handle, down ? WM_LBUTTONDOWN : WM_LBUTTONUP, ButtonState(state),
                            static_cast<LPARAM>(MAKELONG(ev.xbutton.x_root, ev.xbutton.y_root)));
                break;
            }
            case FocusIn:
                // FocusOut only counts after this, so losing a focus the window never got is not
                // reported.
                if (ev.xfocus.window == m_window)
                    m_hadFocus = true;
                break;
            case FocusOut:
                // The focus went to another window (not a grab, not one of ours inside).
                if (ev.xfocus.window == m_window && m_hadFocus && ev.xfocus.mode == NotifyNormal &&
                    ev.xfocus.detail != NotifyInferior)
                    ReportDeactivated();
                break;
            case PropertyNotify:
                if (ev.xproperty.window == m_display->Root() && ev.xproperty.atom == m_activeAtom) {
                    const Window active = ActiveWindow();
                    // A value of None, the overlay itself, or the window that was active at Show
                    // does not count as another window becoming active.
                    if (active != None && active != m_window && active != m_activeAtShow)
                        ReportDeactivated();
                }
                break;
            case MapNotify:
            case ConfigureNotify: {
                // Another top-level window came up or was restacked: stay above it.
                const Window other = ev.type == MapNotify ? ev.xmap.window : ev.xconfigure.window;
                const Window parent = ev.type == MapNotify ? ev.xmap.event : ev.xconfigure.event;
                // The event field is the window the selection was made on, so only notifications
                // from the root's SubstructureNotify selection are handled. Skipping the overlay's
                // own window stops its own raise, which produces a ConfigureNotify, from raising
                // it again and again.
                if (m_visible && other != m_window && parent == m_display->Root()) {
                    XRaiseWindow(d, m_window);
                    XFlush(d);
                }
                break;
            }
            default:
                break;
        }
    }

    // Declared first, so it is destroyed after m_msgWindow and every other member.
    std::unique_ptr<CXDisplay> m_display;
    CMessageLoop& m_loop;
    std::unique_ptr<CMsgWindow> m_msgWindow;
    Window m_window = 0;
    GC m_gc = nullptr;
    // 24 or 32 from Create; it decides the alpha byte and the depth of each image in Paint.
    int m_depth = 24;
    Cursor m_cursor = None;
    Atom m_activeAtom = None;
    Window m_activeAtShow = None;
    bool m_watching = false;
    bool m_visible = false;
    bool m_activationReported = false;
    bool m_hadFocus = false;
    bool m_paintPosted = false;
    bool m_drainPosted = false;
    RECT m_rect{};
    CRegion m_update;
    std::vector<std::uint32_t> m_buffer;
};

// Keeps one connection for ShowHostWindow. Each overlay opens a connection of its own, by the
// stored name, so its events and descriptor are separate.
class CX11OverlayFactory : public IOverlayFactory {
public:
    explicit CX11OverlayFactory(std::string displayName, std::unique_ptr<CXDisplay> display)
        : m_displayName(std::move(displayName)), m_display(std::move(display)) {}

    std::unique_ptr<IOverlayWindow> Create(CMessageLoop& loop, WNDPROC proc) override {
        // An empty stored name stands for the null passed to CreateX11OverlayFactory.
        auto display = CXDisplay::Open(m_displayName.empty() ? nullptr : m_displayName.c_str());
        if (!display) {
            OutputDebugString("X11OverlayWindow: cannot open the display\n");
            return nullptr;
        }
        auto overlay = std::make_unique<CX11Overlay>(std::move(display), loop);
        if (!overlay->Create(std::move(proc)))
            return nullptr;
        return overlay;
    }

    // The HWND is an X window id. The trap covers a window that is already gone, and the XSync
    // makes any error arrive within it and the map or unmap take effect before returning.
    void ShowHostWindow(HWND window, bool show) override {
        Display* d = m_display->Get();
        CXErrorTrap trap(d);
        if (show)
            XMapWindow(d, static_cast<Window>(window));
        else
            XUnmapWindow(d, static_cast<Window>(window));
        XSync(d, False);
    }

private:
    std::string m_displayName;
    std::unique_ptr<CXDisplay> m_display;
};

}  // namespace

// Takes the largest strut on each edge. Example, on 1920x1080 with struts top 30, bottom 40 and
// left 48: {48,30,1920,1040}. If left plus right reaches the width, both are dropped, and likewise
// top and bottom.
RECT WorkAreaFromStruts(int screenWidth, int screenHeight, const std::vector<Strut>& struts) {
    long left = 0, right = 0, top = 0, bottom = 0;
    for (const Strut& s : struts) {
        left = std::max(left, s.left);
        right = std::max(right, s.right);
        top = std::max(top, s.top);
        bottom = std::max(bottom, s.bottom);
    }
    // Reserved edges that leave no room are ignored.
    if (left + right >= screenWidth)
        left = right = 0;
    if (top + bottom >= screenHeight)
        top = bottom = 0;
    return {static_cast<LONG>(left), static_cast<LONG>(top), static_cast<LONG>(screenWidth - right),
            static_cast<LONG>(screenHeight - bottom)};
}

std::unique_ptr<IOverlayFactory> CreateX11OverlayFactory(const char* displayName) {
    auto display = CXDisplay::Open(displayName);
    if (!display) {
        OutputDebugString("X11OverlayWindow: cannot open the display\n");
        return nullptr;
    }
    // Opening here also checks the display up front; a null name is stored as empty.
    return std::make_unique<CX11OverlayFactory>(displayName ? displayName : "", std::move(display));
}

}  // namespace platform::x11
