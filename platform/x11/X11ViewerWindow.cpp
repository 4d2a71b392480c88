/*
 * Runs a top-level X window as a viewer that speaks Windows-style messages. X events are read here
 * and passed to an IViewerWindowHandler as WM_ mouse, key, focus, size and close messages. Paint
 * requests go through a CPaintScheduler: it calls Paint, which lets the handler draw into a 32-bit
 * image (shared memory when the server is local, else a plain buffer) and copies the dirty
 * rectangles to the window. Events are read when the connection's descriptor becomes readable.
 * They are also read through the scheduler's idle request when Xlib has already queued some. A
 * shared pointer that expires with the object lets every delivery detect that the handler
 * destroyed the window.
 */
#include "platform/x11/X11ViewerWindow.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XShm.h>
#include <X11/keysym.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/DebugOutput.h"
#include "platform/PaintScheduler.h"
#include "platform/x11/KeyMap.h"
#include "platform/x11/VisualPixel.h"
#include "platform/x11/X11Screen.h"
#include "platform/x11/XDisplay.h"

namespace platform::x11 {
namespace {

// Windows' defaults for a double click: the second press within 500 ms and within a box of 4 x 4
// pixels around the first.
constexpr Time kDoubleClickMs = 500;
// A box of 4 x 4 pixels means a second press may be at most 2 pixels from the first on each axis.
constexpr int kDoubleClickHalfBox = 2;

constexpr long kEventMask = ExposureMask | StructureNotifyMask | ButtonPressMask |
                            ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask |
                            FocusChangeMask;

// Owns one X resource and frees it with its Xlib function.
template <typename Handle, int (*Free)(Display*, Handle)>
class CXOwned {
public:
    // A default-constructed owner holds a zero handle and frees nothing.
    CXOwned() = default;
    CXOwned(Display* display, Handle handle) : m_display(display), m_handle(handle) {}
    ~CXOwned() {
        if (m_handle)
            Free(m_display, m_handle);
    }
    CXOwned(const CXOwned&) = delete;
    CXOwned& operator=(const CXOwned&) = delete;
    Handle Get() const { return m_handle; }

private:
    Display* m_display = nullptr;
    Handle m_handle{};
};
using CXWindow = CXOwned<Window, XDestroyWindow>;
using CXCursor = CXOwned<Cursor, XFreeCursor>;
using CXPixmap = CXOwned<Pixmap, XFreePixmap>;
using CXGC = CXOwned<GC, XFreeGC>;

int ClampExtent(int extent) {
    // Zero or negative extents become 1, and anything larger becomes kMaxViewerClientExtent.
    return std::clamp(extent, 1, kMaxViewerClientExtent);
}

// MIT-SHM needs the server on this machine: a connection over TCP cannot attach our segment.
bool IsLocalDisplay(Display* display) {
    const char* name = DisplayString(display);
    // ":0", "unix:0" and a socket path count as local; "host:0" does not.
    return name && (name[0] == ':' || name[0] == '/' || std::strncmp(name, "unix:", 5) == 0);
}

// The image that is the paint surface: a shared-memory XImage, or one over our own buffer.
class CWindowImage {
public:
    static std::unique_ptr<CWindowImage> Create(Display* display, int width, int height, bool shm) {
        std::unique_ptr<CWindowImage> image(new CWindowImage);
        if (shm) {
            image->m_shm = CShmImage::Create(display, width, height);
            // A shared image that is not 32 bits per pixel in LSB order is dropped, and the plain
            // buffer below is used instead.
            if (image->m_shm && !image->Usable(image->m_shm->Image()))
                image->m_shm.reset();
            if (image->m_shm) {
                XImage* x = image->m_shm->Image();
                // The stride is the image's own bytes_per_line, which may exceed width * 4.
                image->m_surface = {reinterpret_cast<std::uint32_t*>(x->data), width, height,
                                    x->bytes_per_line};
                image->Clear();
                return image;
            }
        }
        const int screen = DefaultScreen(display);
        // The buffer starts zeroed; XCreateImage only points at it.
        image->m_buffer.assign(static_cast<std::size_t>(width) * height, 0);
        image->m_plain = XCreateImage(display, DefaultVisual(display, screen),
                                      static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap,
                                      0, reinterpret_cast<char*>(image->m_buffer.data()),
                                      static_cast<unsigned>(width), static_cast<unsigned>(height),
                                      32, width * 4);
        if (!image->m_plain)
            return nullptr;
        image->m_plain->byte_order = LSBFirst;  // our buffer's order; Xlib converts if need be
        if (!image->Usable(image->m_plain))
            return nullptr;
        image->m_surface = {image->m_buffer.data(), width, height, width * 4};
        return image;
    }

    ~CWindowImage() {
        if (m_plain) {
            // XDestroyImage would otherwise free the data pointer, which belongs to m_buffer.
            m_plain->data = nullptr;  // the buffer is ours
            XDestroyImage(m_plain);
        }
    }

    PaintSurface& Surface() { return m_surface; }
    bool Shm() const { return m_shm != nullptr; }

    void Put(Display* display, Window window, GC gc, const RECT& r) {
        const unsigned w = static_cast<unsigned>(r.right - r.left);
        const unsigned h = static_cast<unsigned>(r.bottom - r.top);
        // Source and destination use the same coordinates; the rectangle must lie inside the
        // image, which Paint ensures. With no completion event requested, Paint syncs instead.
        if (m_shm)
            XShmPutImage(display, window, gc, m_shm->Image(), r.left, r.top, r.left, r.top, w, h,
                         False);
        else
            XPutImage(display, window, gc, m_plain, r.left, r.top, r.left, r.top, w, h);
    }

    // Copies the top-left part both have in common.
    void CopyFrom(const CWindowImage& other) {
        // Example: going from 800 x 600 to 1024 x 500 copies the top-left 800 x 500; the rest
        // stays zero.
        const int w = std::min(m_surface.width, other.m_surface.width);
        const int h = std::min(m_surface.height, other.m_surface.height);
        for (int y = 0; y < h; ++y)
            std::memcpy(m_surface.Row(y), other.m_surface.Row(y), static_cast<std::size_t>(w) * 4);
    }

private:
    CWindowImage() = default;
    static bool Usable(const XImage* image) {
        return image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
    }
    void Clear() {
        for (int y = 0; y < m_surface.height; ++y)
            std::memset(m_surface.Row(y), 0, static_cast<std::size_t>(m_surface.width) * 4);
    }

    std::unique_ptr<CShmImage> m_shm;
    std::vector<std::uint32_t> m_buffer;
    XImage* m_plain = nullptr;
    PaintSurface m_surface;
};

// Example: Button1Mask | ShiftMask gives MK_LBUTTON | MK_SHIFT. X reports the state from before
// the event, so OnButton adds or removes the changing button itself.
WPARAM MouseState(unsigned int state) {
    WPARAM mk = 0;
    if (state & Button1Mask)
        mk |= MK_LBUTTON;
    if (state & Button2Mask)
        mk |= MK_MBUTTON;
    if (state & Button3Mask)
        mk |= MK_RBUTTON;
    if (state & ShiftMask)
        mk |= MK_SHIFT;
    if (state & ControlMask)
        mk |= MK_CONTROL;
    return mk;
}

struct ButtonMessages {
    WPARAM mk;
    UINT down, up, dblclk;
};
// X buttons 1, 2, 3 are left, middle, right.
constexpr ButtonMessages kButtons[] = {
    {MK_LBUTTON, WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK},
    {MK_MBUTTON, WM_MBUTTONDOWN, WM_MBUTTONUP, WM_MBUTTONDBLCLK},
    {MK_RBUTTON, WM_RBUTTONDOWN, WM_RBUTTONUP, WM_RBUTTONDBLCLK},
};

LPARAM PointParam(int x, int y) {
    return static_cast<LPARAM>(MAKELONG(x, y));
}

class CX11ViewerWindow final : public IX11ViewerWindow {
public:
    CX11ViewerWindow(CMessageLoop& loop, IViewerWindowHandler& handler,
                     std::unique_ptr<CXDisplay> display)
        : m_display(std::move(display)), m_loop(loop), m_handler(handler) {}

    ~CX11ViewerWindow() override {
        // Reset first, so that a delivery or fd callback still on the stack sees the object as
        // gone.
        m_alive.reset();
        // The descriptor is unwatched while the connection that owns it is still open.
        if (m_watching)
            m_loop.UnwatchFd(m_display->Fd());
        // Members go in reverse order: the paint requests, the image (detached from the server),
        // cursors, GC and window, and the connection last.
    }

    bool Init(int width, int height, const std::string& title, bool allowShm);

    HWND Handle() const override { return m_msgWindow->Handle(); }
    int ClientWidth() const override { return m_width.load(); }
    int ClientHeight() const override { return m_height.load(); }
    void SetClientSize(int width, int height) override;
    void Invalidate(const CRegion& region) override { m_scheduler->Invalidate(region); }
    void InvalidateAll() override {
        m_scheduler->Invalidate(CRegion(RECT{0, 0, m_width.load(), m_height.load()}));
    }
    void SetPointerShape(ViewerPointer shape) override;
    void SetTitle(const std::string& title) override;
    Window XWindow() const override { return m_window->Get(); }
    bool UsesShm() const override { return m_image && m_image->Shm(); }

private:
    Display* D() const { return m_display->Get(); }
    void Paint(CRegion dirty);
    // Runs every event the connection has, then asks for another run if Xlib still holds some.
    void DrainEvents();
    // Xlib may have read events into its queue while it waited for a reply or flushed: the
    // descriptor will not show them, so a private request runs them on the loop.
    void ScheduleDrain();
    // False when the handler destroyed the window.
    bool HandleEvent(XEvent& ev);
    bool Deliver(UINT msg, WPARAM wParam, LPARAM lParam);
    bool OnButton(const XButtonEvent& e, bool press);
    bool OnKey(XKeyEvent& e, bool press);
    bool OnFocus(const XFocusChangeEvent& e, bool in);
    bool OnResize(int width, int height);
    bool ResizeImage(int width, int height);
    UINT VirtualKeyOf(const XKeyEvent& e);

    // Members are destroyed in reverse order, so every X resource below is freed before the
    // connection closes.
    std::unique_ptr<CXDisplay> m_display;  // first member: closed last
    CMessageLoop& m_loop;
    IViewerWindowHandler& m_handler;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
    Atom m_protocols = None;
    Atom m_deleteWindow = None;
    int m_depth = 24;
    bool m_allowShm = true;
    bool m_detectableRepeat = false;
    bool m_watching = false;
    std::unique_ptr<CXWindow> m_window;
    std::unique_ptr<CXGC> m_gc;
    std::unique_ptr<CXCursor> m_arrow, m_cross, m_hidden;
    std::unique_ptr<CWindowImage> m_image;
    // Kept equal to the current image's size by ResizeImage, not to the last requested size.
    std::atomic<int> m_width{0};
    std::atomic<int> m_height{0};
    std::unique_ptr<CMsgWindow> m_msgWindow;
    std::unique_ptr<CPaintScheduler> m_scheduler;

    // Input state.
    std::bitset<256> m_keysDown;
    // Decides whether an Alt release is reported as a system key.
    bool m_altAlone = false;  // Alt went down and no other key since
    bool m_focused = false;
    struct Press {
        unsigned int button = 0;
        Time time = 0;
        int x = 0, y = 0;
    } m_lastPress;  // button 0: none that a second press could pair with
};

bool CX11ViewerWindow::Init(int width, int height, const std::string& title, bool allowShm) {
    Display* d = D();
    const int screen = m_display->Screen();
    Visual* visual = DefaultVisual(d, screen);
    m_depth = DefaultDepth(d, screen);
    if (!IsSurfaceVisual(visual, m_depth)) {
        OutputDebugString(
            "X11ViewerWindow: the screen's visual is not 24/32-bit TrueColor "
            "with 8-bit red, green and blue; cannot show the viewer\n");
        return false;
    }
    int major = 0, minor = 0;
    Bool pixmaps = False;
    // Shared memory is used only if the caller allows it, the display is local, and the server
    // answers the MIT-SHM query.
    m_allowShm = allowShm && IsLocalDisplay(d) && XShmQueryVersion(d, &major, &minor, &pixmaps);
    Bool supported = False;
    // With detectable auto-repeat a held key sends only repeated presses; otherwise OnKey filters
    // out the paired releases.
    m_detectableRepeat = XkbSetDetectableAutoRepeat(d, True, &supported) && supported;

    width = ClampExtent(width);
    height = ClampExtent(height);
    XSetWindowAttributes attrs{};
    attrs.background_pixmap = None;  // the paint covers everything: no flash of background
    attrs.bit_gravity = NorthWestGravity;
    attrs.event_mask = kEventMask;
    m_window = std::make_unique<CXWindow>(
        d, XCreateWindow(d, m_display->Root(), 0, 0, static_cast<unsigned>(width),
                         static_cast<unsigned>(height), 0, m_depth, InputOutput, visual,
                         CWBackPixmap | CWBitGravity | CWEventMask, &attrs));
    if (!m_window->Get())
        return false;
    const Window w = m_window->Get();
    m_protocols = m_display->GetAtom("WM_PROTOCOLS");
    m_deleteWindow = m_display->GetAtom("WM_DELETE_WINDOW");
    // With WM_DELETE_WINDOW, the manager's close button sends a ClientMessage, which HandleEvent
    // turns into WM_CLOSE, rather than the connection being cut.
    XSetWMProtocols(d, w, &m_deleteWindow, 1);
    XClassHint classHint{const_cast<char*>("plexon-view"), const_cast<char*>("Plexon")};
    XSetClassHint(d, w, &classHint);
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    // One 32-bit CARDINAL; Xlib takes format-32 data as longs, which is why the value is an
    // unsigned long.
    XChangeProperty(d, w, m_display->GetAtom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    SetTitle(title);

    m_gc = std::make_unique<CXGC>(d, XCreateGC(d, w, 0, nullptr));
    m_arrow = std::make_unique<CXCursor>(d, XCreateFontCursor(d, XC_left_ptr));
    m_cross = std::make_unique<CXCursor>(d, XCreateFontCursor(d, XC_crosshair));
    {
        // A blank 1 x 1 cursor: its mask shows nothing.
        CXPixmap blank(d, XCreatePixmap(d, w, 1, 1, 1));
        CXGC clear(d, XCreateGC(d, blank.Get(), 0, nullptr));
        XFillRectangle(d, blank.Get(), clear.Get(), 0, 0, 1, 1);
        XColor black{};
        m_hidden = std::make_unique<CXCursor>(
            d, XCreatePixmapCursor(d, blank.Get(), blank.Get(), &black, &black, 0, 0));
    }
    XDefineCursor(d, w, m_arrow->Get());

    // The image must exist before the scheduler can call Paint.
    if (!ResizeImage(width, height))
        return false;

    m_msgWindow = CMsgWindow::Create(m_loop, "plexon_viewer",
                                     [this](HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
                                         return m_handler.OnMessage(msg, wParam, lParam);
                                     });
    // The scheduler calls Paint for dirty regions and DrainEvents when an idle run is requested.
    m_scheduler = CPaintScheduler::Create(
        m_loop, [this](const CRegion& dirty) { Paint(dirty); }, [this] { DrainEvents(); });

    XMapWindow(d, w);
    XFlush(d);

    std::weak_ptr<int> alive = m_alive;
    // The weak pointer keeps a callback that is already queued from touching a destroyed object.
    m_loop.WatchFd(m_display->Fd(), [this, alive] {
        if (!alive.expired())
            DrainEvents();
    });
    m_watching = true;
    ScheduleDrain();  // the flush may have read the first events already
    return true;
}

bool CX11ViewerWindow::ResizeImage(int width, int height) {
    auto image = CWindowImage::Create(D(), width, height, m_allowShm);
    // When shared memory was wanted but the image came back plain, shared memory is turned off for
    // every later resize as well.
    if (image && m_allowShm && !image->Shm()) {
        OutputDebugString(
            "X11ViewerWindow: cannot attach a shared image, painting with "
            "XPutImage\n");
        m_allowShm = false;
    }
    if (!image) {
        OutputDebugString("X11ViewerWindow: cannot make a 32-bit image of the window's size\n");
        return false;
    }
    // Old pixels are carried over so the area does not go blank before the repaint.
    if (m_image)
        image->CopyFrom(*m_image);
    m_image = std::move(image);
    m_width = width;
    m_height = height;
    return true;
}

void CX11ViewerWindow::SetClientSize(int width, int height) {
    // Only asks the server; the image and stored size change when the resulting ConfigureNotify
    // reaches OnResize.
    XResizeWindow(D(), m_window->Get(), static_cast<unsigned>(ClampExtent(width)),
                  static_cast<unsigned>(ClampExtent(height)));
    XFlush(D());
    ScheduleDrain();
}

void CX11ViewerWindow::SetPointerShape(ViewerPointer shape) {
    const CXCursor& cursor = shape == ViewerPointer::kCross    ? *m_cross
                             : shape == ViewerPointer::kHidden ? *m_hidden
                                                               : *m_arrow;
    XDefineCursor(D(), m_window->Get(), cursor.Get());
    XFlush(D());
    ScheduleDrain();
}

void CX11ViewerWindow::SetTitle(const std::string& title) {
    Display* d = D();
    const Window w = m_window->Get();
    // _NET_WM_NAME holds the raw UTF-8 bytes.
    XChangeProperty(d, w, m_display->GetAtom("_NET_WM_NAME"), m_display->GetAtom("UTF8_STRING"), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    // WM_NAME for older managers: Latin-1 when the title has it, compound text otherwise.
    char* list[] = {const_cast<char*>(title.c_str())};
    XTextProperty text{};
    // Success is zero, and a positive result counts characters that could not be converted, so
    // only a negative result falls back to XStoreName.
    if (Xutf8TextListToTextProperty(d, list, 1, XStdICCTextStyle, &text) >= Success) {
        XPtr<unsigned char> owned(text.value);
        XSetWMName(d, w, &text);
    } else {
        XStoreName(d, w, title.c_str());
    }
    XFlush(d);
    ScheduleDrain();
}

void CX11ViewerWindow::Paint(CRegion dirty) {
    // The region may reach past the image, for example after a shrink, so it is clipped before the
    // handler paints.
    dirty.Intersect(RECT{0, 0, m_image->Surface().width, m_image->Surface().height});
    if (dirty.IsEmpty())
        return;
    PaintSurface& surface = m_image->Surface();
    m_handler.OnPaint(surface, dirty);
    std::vector<RECT> rects = dirty.Rects();
    // Above kMaxPutRects, one bounding box replaces many small put requests.
    if (rects.size() > kMaxPutRects)
        rects = {dirty.Box()};
    if (m_depth == 32) {
        // An ARGB visual reads the unused byte as alpha: shown opaque.
        for (const RECT& r : rects)
            for (int y = r.top; y < r.bottom; ++y)
                for (int x = r.left; x < r.right; ++x)
                    surface.Row(y)[x] |= 0xFF000000u;
    }
    for (const RECT& r : rects)
        m_image->Put(D(), m_window->Get(), m_gc->Get(), r);
    // The server reads a shared image after the request: wait, so that the next paint does not
    // write into pixels it has yet to read.
    if (m_image->Shm())
        XSync(D(), False);
    else
        XFlush(D());
    ScheduleDrain();
}

void CX11ViewerWindow::ScheduleDrain() {
    // QueuedAlready counts only what Xlib holds and does not read the socket. Before Init creates
    // the scheduler, nothing is scheduled.
    if (m_scheduler && XEventsQueued(D(), QueuedAlready) > 0)
        m_scheduler->RequestIdle();
}

void CX11ViewerWindow::DrainEvents() {
    std::weak_ptr<int> alive = m_alive;
    Display* d = D();
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MotionNotify) {
            // Only the latest position of a run of moves matters.
            while (XEventsQueued(d, QueuedAfterReading) > 0) {
                XEvent next;
                XPeekEvent(d, &next);
                if (next.type != MotionNotify || next.xmotion.window != ev.xmotion.window)
                    break;
                XNextEvent(d, &ev);
            }
        }
        // Stops at once when the handler destroyed the window; the members must not be touched
        // after that.
        if (!HandleEvent(ev) || alive.expired())
            return;
    }
}

bool CX11ViewerWindow::Deliver(UINT msg, WPARAM wParam, LPARAM lParam) {
    std::weak_ptr<int> alive = m_alive;
    m_handler.OnMessage(msg, wParam, lParam);
    // False means the handler destroyed this object inside OnMessage.
    return !alive.expired();
}

bool CX11ViewerWindow::HandleEvent(XEvent& ev) {
    // Only this window's events are handled; the rest are consumed and ignored.
    if (ev.xany.window != m_window->Get())
        return true;
    switch (ev.type) {
        case Expose:
            // An exposure only marks the area dirty; the scheduler paints it later.
            Invalidate(CRegion(RECT{ev.xexpose.x, ev.xexpose.y, ev.xexpose.x + ev.xexpose.width,
                                    ev.xexpose.y + ev.xexpose.height}));
            return true;
        case ConfigureNotify:
            return OnResize(ev.xconfigure.width, ev.xconfigure.height);
        case ButtonPress:
            return OnButton(ev.xbutton, true);
        case ButtonRelease:
            return OnButton(ev.xbutton, false);
        case MotionNotify:
            return Deliver(WM_MOUSEMOVE, MouseState(ev.xmotion.state),
                           PointParam(ev.xmotion.x, ev.xmotion.y));
        case KeyPress:
            return OnKey(ev.xkey, true);
        case KeyRelease:
            return OnKey(ev.xkey, false);
        case FocusIn:
            return OnFocus(ev.xfocus, true);
        case FocusOut:
            return OnFocus(ev.xfocus, false);
        case ClientMessage:
            if (ev.xclient.message_type == m_protocols && ev.xclient.format == 32 &&
                static_cast<Atom>(ev.xclient.data.l[0]) == m_deleteWindow)
                return Deliver(WM_CLOSE, 0, 0);
            return true;
        default:
            return true;
    }
}

bool CX11ViewerWindow::OnResize(int width, int height) {
    width = ClampExtent(width);
    height = ClampExtent(height);
    // ConfigureNotify also arrives on moves, and then the size is unchanged.
    if (width == m_width.load() && height == m_height.load())
        return true;
    // If a new image cannot be made, the old image and size stay and the event is consumed.
    if (!ResizeImage(width, height))
        return true;
    // WM_SIZE packs the client width in the low word and the height in the high word.
    if (!Deliver(WM_SIZE, 0, PointParam(width, height)))
        return false;
    InvalidateAll();
    return true;
}

bool CX11ViewerWindow::OnButton(const XButtonEvent& e, bool press) {
    const WPARAM state = MouseState(e.state);
    if (e.button >= 1 && e.button <= 3) {
        const ButtonMessages& b = kButtons[e.button - 1];
        const LPARAM point = PointParam(e.x, e.y);
        if (!press)
            return Deliver(b.up, state & ~b.mk, point);
        // Example: a left press at t=1000 (10,10) and another at t=1400 (11,12) pair, giving
        // WM_LBUTTONDBLCLK. m_lastPress is then cleared, so a third press at t=1600 is a plain
        // down.
        const bool pairs = m_lastPress.button == e.button &&
                           e.time - m_lastPress.time <= kDoubleClickMs &&
                           std::abs(e.x - m_lastPress.x) <= kDoubleClickHalfBox &&
                           std::abs(e.y - m_lastPress.y) <= kDoubleClickHalfBox;
        // A double click ends the pair: a third press starts a new one.
        m_lastPress = pairs ? Press{} : Press{e.button, e.time, e.x, e.y};
        return Deliver(pairs ? b.dblclk : b.down, state | b.mk, point);
    }
    // Releases of wheel buttons and buttons above 7 carry nothing.
    if (!press || e.button < 4 || e.button > 7)
        return true;
    // 4/5: wheel away from / toward the user; 6/7: tilted left / right.
    const bool vertical = e.button <= 5;
    // Button 4 gives +WHEEL_DELTA and 5 gives -WHEEL_DELTA vertically; 7 gives + and 6 gives -
    // horizontally.
    const int delta = (e.button == 4 || e.button == 7) ? WHEEL_DELTA : -WHEEL_DELTA;
    // Wheel messages carry root-window coordinates, not client ones.
    return Deliver(vertical ? WM_MOUSEWHEEL : WM_MOUSEHWHEEL, MAKELONG(int(state), delta),
                   PointParam(e.x_root, e.y_root));
}

UINT CX11ViewerWindow::VirtualKeyOf(const XKeyEvent& e) {
    KeySym keysym = XkbKeycodeToKeysym(D(), static_cast<KeyCode>(e.keycode), 0, 0);
    // Example: a keypad key whose first level is KP_Home and second level is KP_7 gives KP_7 when
    // Mod2 is set.
    if (IsKeypadKey(keysym) && (e.state & Mod2Mask)) {
        // Num Lock: the keypad's digits and decimal point rather than its navigation keys.
        const KeySym shifted = XkbKeycodeToKeysym(D(), static_cast<KeyCode>(e.keycode), 0, 1);
        if ((shifted >= XK_KP_0 && shifted <= XK_KP_9) || shifted == XK_KP_Decimal)
            keysym = shifted;
    }
    return KeysymToVk(keysym);
}

bool CX11ViewerWindow::OnKey(XKeyEvent& e, bool press) {
    // Masked so it always indexes the 256-bit set.
    const unsigned int code = e.keycode & 0xFF;
    if (!press && !m_detectableRepeat && XEventsQueued(D(), QueuedAfterReading) > 0) {
        // Without detectable auto-repeat a held key arrives as release and press with one
        // time stamp: the release is dropped, so the press counts as a repeat.
        XEvent next;
        XPeekEvent(D(), &next);
        // Only a press with the same keycode and the same time stamp is taken as an auto-repeat.
        if (next.type == KeyPress && next.xkey.keycode == e.keycode && next.xkey.time == e.time)
            return true;
    }
    const bool wasDown = m_keysDown.test(code);
    // The set is updated even for keys with no virtual key, so their repeat state stays right.
    m_keysDown.set(code, press);
    const UINT vk = VirtualKeyOf(e);
    if (vk == 0)
        return true;
    const bool ctrl = e.state & ControlMask;
    bool altDown = e.state & Mod1Mask;
    bool sys = false;
    // Example: Alt down then Alt up gives WM_SYSKEYDOWN then WM_SYSKEYUP; Alt down, F down, Alt up
    // ends with a plain WM_KEYUP for Alt.
    if (vk == VK_MENU) {
        // Alt alone is a system key; released after another key it is a plain key up.
        if (press) {
            if (!wasDown)
                m_altAlone = true;
            altDown = true;
            sys = !ctrl;
        } else {
            sys = m_altAlone && !ctrl;
            altDown = false;
            m_altAlone = false;
        }
    } else {
        if (press)
            m_altAlone = false;
        // Ctrl+Alt combinations are ordinary keys (AltGr on many layouts); F10 is the menu key.
        sys = (altDown && !ctrl) || vk == VK_F10;
    }
    bool extended = false;
    const UINT scan = KeycodeToScan(code, extended);
    // Bits 0-15 hold a repeat count of 1 and bits 16-23 the scan code.
    LPARAM lParam = 1 | (static_cast<LPARAM>(scan & 0xFF) << 16);
    if (extended)
        lParam |= KF_EXTENDED_BIT;
    if (altDown)
        lParam |= KF_ALTDOWN_BIT;
    // A release always sets the repeat bit, since the key was down before it.
    if (!press)
        lParam |= KF_REPEAT_BIT | KF_UP_BIT;
    else if (wasDown)
        lParam |= KF_REPEAT_BIT;
    const UINT msg = press ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP);
    return Deliver(msg, vk, lParam);
}

bool CX11ViewerWindow::OnFocus(const XFocusChangeEvent& e, bool in) {
    // A grab (a manager's Alt+Tab, a menu) moves focus for a moment without the user leaving.
    if (e.mode == NotifyGrab || e.mode == NotifyUngrab || m_focused == in)
        return true;
    m_focused = in;
    if (!in) {
        // Releases made while unfocused never arrive, so every key counts as up again.
        m_keysDown.reset();
        m_altAlone = false;
    }
    return Deliver(in ? WM_SETFOCUS : WM_KILLFOCUS, 0, 0);
}

}  // namespace

std::unique_ptr<IX11ViewerWindow> CreateX11ViewerWindow(CMessageLoop& loop,
                                                        IViewerWindowHandler& handler,
                                                        const char* displayName, int width,
                                                        int height, std::string title,
                                                        X11ViewerOptions options) {
    auto display = CXDisplay::Open(displayName);
    if (!display) {
        // The log names the requested display, or $DISPLAY, or says it is unset.
        const char* name = displayName ? displayName : std::getenv("DISPLAY");
        OutputDebugString(std::string("X11ViewerWindow: cannot open the X display ") +
                          (name ? name : "(DISPLAY unset)") + "\n");
        return nullptr;
    }
    auto window = std::make_unique<CX11ViewerWindow>(loop, handler, std::move(display));
    if (!window->Init(width, height, title, options.allowShm))
        return nullptr;
    return window;
}

}  // namespace platform::x11
