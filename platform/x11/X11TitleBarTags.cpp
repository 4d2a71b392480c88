/*
 * Puts small override-redirect tag windows over other programs' frames. Tag creates or resizes one
 * window per client, shapes it (white cut out, input passed through), then paints the stretched
 * image as its background. Update moves the tag to the client frame's position plus its offset,
 * stacks it just above the frame, and maps it only while the client is viewable and not minimized.
 * Events reach Handle from the display descriptor, which the message loop watches, and from a
 * posted drain message for events Xlib has already queued; Handle sends them to Update, Remove or
 * the click handler. m_alive lets callbacks notice that the object is gone.
 */
#include "platform/x11/X11TitleBarTags.h"

#include <X11/Xatom.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <bit>
#include <vector>

#include "platform/x11/OwnDecoration.h"
#include "platform/x11/VisualPixel.h"

namespace platform::x11 {

namespace {

// Posted to the drain window by ScheduleDrain.
constexpr UINT kDrainMessage = WM_USER + 1;

// The image's pixel shown at (x, y) once stretched to width x height, nearest pixel.
std::uint32_t Stretched(const TagImage& image, int width, int height, int x, int y) {
    // Traced: a 16-pixel-wide image on a 32-pixel tag maps x = 5 to 5×16/32 = 2. The division
    // floors, so any x below width stays inside the image.
    const std::size_t row =
        static_cast<std::size_t>(y * image.height / height) * static_cast<std::size_t>(image.width);
    return image.rgb[row + static_cast<std::size_t>(x * image.width / width)];
}

// Compared with the image's rgb value: only exact pure white is cut out when whiteTransparent is
// set.
constexpr std::uint32_t kTransparentWhite = 0xFFFFFF;

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

std::unique_ptr<CX11TitleBarTags> CX11TitleBarTags::Create(CMessageLoop& loop, plexon::CLogger& log,
                                                           const char* displayName) {
    auto display = CXDisplay::Open(displayName);
    if (!display) {
        log.Log1("X11TitleBarTags: cannot open the X display\n");
        return nullptr;
    }
    const Visual* visual = DefaultVisual(display->Get(), display->Screen());
    // Paint turns colours into pixels with PixelOf against this default visual, so other visual
    // classes are refused up front.
    if (visual->c_class != TrueColor) {
        log.Log1("X11TitleBarTags: the screen's visual is not TrueColor\n");
        return nullptr;
    }
    std::unique_ptr<CX11TitleBarTags> tags(new CX11TitleBarTags(loop, log, std::move(display)));
    if (!tags->Init())
        return nullptr;
    return tags;
}

bool CX11TitleBarTags::Init() {
    m_drainWindow =
        CMsgWindow::Create(m_loop, "plexon_title_bar_tags", [this](HWND, UINT msg, WPARAM, LPARAM) {
            if (msg == kDrainMessage) {
                // Cleared before draining, so a ScheduleDrain inside DrainEvents can post again.
                m_drainPosted = false;
                DrainEvents();
            }
            return LRESULT{0};
        });
    if (!m_drainWindow) {
        m_log.Log1("X11TitleBarTags: cannot create the message window\n");
        return false;
    }
    Display* d = m_display->Get();
    int shapeEvent = 0, shapeError = 0, shapeMajor = 0, shapeMinor = 0;
    // Input shapes came with version 1.1.
    m_hasShape = XShapeQueryExtension(d, &shapeEvent, &shapeError) &&
                 XShapeQueryVersion(d, &shapeMajor, &shapeMinor) &&
                 (shapeMajor > 1 || (shapeMajor == 1 && shapeMinor >= 1));
    // Other windows' restacks arrive as the root's substructure notifications.
    XSelectInput(d, m_display->Root(), SubstructureNotifyMask);
    // Flushed so the selection and the queries take effect before the first event is awaited.
    XFlush(d);
    // Destruction resets m_alive first, so a descriptor callback that runs after that does
    // nothing.
    std::weak_ptr<int> alive = m_alive;
    m_loop.WatchFd(m_display->Fd(), [this, alive] {
        if (!alive.expired())
            DrainEvents();
    });
    m_watching = true;
    return true;
}

CX11TitleBarTags::~CX11TitleBarTags() {
    // Reset first, which disarms callbacks. XSync at the end makes sure the tag windows are
    // destroyed on the server before the connection goes away.
    m_alive.reset();
    UntagAll();
    if (m_watching)
        m_loop.UnwatchFd(m_display->Fd());
    XSync(m_display->Get(), False);
}

// Minimized when WM_STATE says IconicState, or failing that when _NET_WM_STATE lists
// _NET_WM_STATE_HIDDEN.
bool CX11TitleBarTags::Minimized(Window client) {
    Display* d = m_display->Get();
    std::vector<unsigned long> values;
    const Atom wmState = m_display->GetAtom("WM_STATE");
    if (GetProperty32(d, client, wmState, wmState, values) && !values.empty() &&
        values[0] == IconicState)
        return true;
    values.clear();
    if (!GetProperty32(d, client, m_display->GetAtom("_NET_WM_STATE"), XA_ATOM, values))
        return false;
    const Atom hidden = m_display->GetAtom("_NET_WM_STATE_HIDDEN");
    return std::find(values.begin(), values.end(), hidden) != values.end();
}

bool CX11TitleBarTags::Caption(HWND window, CaptionInfo& info) {
    // The HWND carries an X window id, and those fit in 32 bits; zero and anything wider are
    // refused.
    if (window == 0 || (window >> 32) != 0)
        return false;
    const Window client = static_cast<Window>(window);
    Display* d = m_display->Get();
    XWindowAttributes attrs{};
    {
        CXErrorTrap trap(d);
        if (!XGetWindowAttributes(d, client, &attrs) || trap.Failed())
            return false;
    }
    // Rectangles and the caption are measured against the top ancestor, which is the frame once
    // the client has been reparented.
    const Window frame = TopAncestor(d, client);
    RECT frameRect{};
    if (!frame || !GetRootRect(d, frame, frameRect, true))
        return false;
    info = {};
    info.frame = frameRect;
    // Without reparenting the frame is the client, and both rectangles are the same.
    info.client = frameRect;
    if (frame != client && !GetRootRect(d, client, info.client))
        return false;
    info.visible = attrs.map_state == IsViewable;
    info.minimized = Minimized(client);
    if (frame != client) {
        // left, right, top, bottom; without them the client's place in its frame tells.
        std::vector<unsigned long> extents;
        RECT clientRect{};
        if (GetProperty32(d, client, m_display->GetAtom("_NET_FRAME_EXTENTS"), XA_CARDINAL,
                          extents) &&
            extents.size() >= 4)
            info.captionHeight = static_cast<int>(std::min<unsigned long>(extents[2], 0x7FFF));
        else if (GetRootRect(d, client, clientRect))
            info.captionHeight = std::max(0, static_cast<int>(clientRect.top - frameRect.top));
    }
    if (attrs.override_redirect)
        return true;  // a menu or tooltip: never a window with a title bar
    // The first type the window declares that we know decides; none declared is normal.
    std::vector<unsigned long> types;
    // Starts as normal; a type on the list turns it off only if no normal or dialog type comes
    // before it.
    info.normalOrDialog = true;
    if (GetProperty32(d, client, m_display->GetAtom("_NET_WM_WINDOW_TYPE"), XA_ATOM, types)) {
        const Atom normal = m_display->GetAtom("_NET_WM_WINDOW_TYPE_NORMAL");
        const Atom dialog = m_display->GetAtom("_NET_WM_WINDOW_TYPE_DIALOG");
        static constexpr const char* kOthers[] = {
            "_NET_WM_WINDOW_TYPE_DESKTOP",       "_NET_WM_WINDOW_TYPE_DOCK",
            "_NET_WM_WINDOW_TYPE_TOOLBAR",       "_NET_WM_WINDOW_TYPE_MENU",
            "_NET_WM_WINDOW_TYPE_UTILITY",       "_NET_WM_WINDOW_TYPE_SPLASH",
            "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
            "_NET_WM_WINDOW_TYPE_TOOLTIP",       "_NET_WM_WINDOW_TYPE_NOTIFICATION",
            "_NET_WM_WINDOW_TYPE_COMBO",         "_NET_WM_WINDOW_TYPE_DND"};
        for (unsigned long type : types) {
            if (type == normal || type == dialog) {
                info.dialog = type == dialog;
                break;
            }
            if (std::any_of(std::begin(kOthers), std::end(kOthers),
                            [&](const char* name) { return type == m_display->GetAtom(name); })) {
                info.normalOrDialog = false;
                break;
            }
        }
    }
    return true;
}

// Builds the stretched picture on the client side, uploads it into a pixmap and makes that the
// background. XClearWindow repaints straight away, so no Expose handling is needed.
bool CX11TitleBarTags::Paint(Window tag, int width, int height, const TagImage& image) {
    Display* d = m_display->Get();
    const int screen = m_display->Screen();
    Visual* visual = DefaultVisual(d, screen);
    const int depth = DefaultDepth(d, screen);
    XImage* picture =
        XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                     static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    if (!picture)
        return false;
    // Sized by bytes_per_line, which XCreateImage worked out with 32-bit row padding.
    std::vector<char> data(static_cast<std::size_t>(picture->bytes_per_line) *
                           static_cast<std::size_t>(height));
    picture->data = data.data();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            XPutPixel(picture, x, y, PixelOf(visual, Stretched(image, width, height, x, y)));
    // One trap covers every request below; its result is the return value.
    CXErrorTrap trap(d);
    // The window's background: the server repaints the tag itself whenever it is exposed. It
    // keeps the pixmap for as long as the window uses it.
    const Pixmap pixmap =
        XCreatePixmap(d, tag, static_cast<unsigned>(width), static_cast<unsigned>(height),
                      static_cast<unsigned>(depth));
    GC gc = XCreateGC(d, pixmap, 0, nullptr);
    XPutImage(d, pixmap, gc, picture, 0, 0, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    XFreeGC(d, gc);
    XSetWindowBackgroundPixmap(d, tag, pixmap);
    XFreePixmap(d, pixmap);
    XClearWindow(d, tag);
    picture->data = nullptr;  // the vector owns the pixels
    XDestroyImage(picture);
    return !trap.Failed();
}

// Sets the bounding shape (the mask, or the full rectangle) and the input shape (empty, or the
// full window). Every request runs under one trap.
bool CX11TitleBarTags::Shape(Window tag, int width, int height, const TagImage& image,
                             const TagStyle& style) {
    Display* d = m_display->Get();
    CXErrorTrap trap(d);
    if (style.whiteTransparent) {
        // A 1-bit mask of the pixels that are not white: the window's outline.
        const Pixmap mask =
            XCreatePixmap(d, tag, static_cast<unsigned>(width), static_cast<unsigned>(height), 1);
        // A 1-bit XYBitmap with rows padded to 8 bits, filled one pixel at a time.
        XImage* bits =
            XCreateImage(d, DefaultVisual(d, m_display->Screen()), 1, XYBitmap, 0, nullptr,
                         static_cast<unsigned>(width), static_cast<unsigned>(height), 8, 0);
        if (!bits) {
            XFreePixmap(d, mask);
            return false;
        }
        std::vector<char> data(static_cast<std::size_t>(bits->bytes_per_line) *
                               static_cast<std::size_t>(height));
        bits->data = data.data();
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                XPutPixel(bits, x, y,
                          Stretched(image, width, height, x, y) != kTransparentWhite ? 1 : 0);
        // A bitmap's set bits take the foreground, which a new GC has as 0.
        XGCValues values{};
        values.foreground = 1;
        values.background = 0;
        GC gc = XCreateGC(d, mask, GCForeground | GCBackground, &values);
        XPutImage(d, mask, gc, bits, 0, 0, 0, 0, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
        XFreeGC(d, gc);
        bits->data = nullptr;  // the vector owns the bits
        XDestroyImage(bits);
        // The server copies the mask into the shape, so the pixmap can be freed at once.
        XShapeCombineMask(d, tag, ShapeBounding, 0, 0, mask, ShapeSet);
        XFreePixmap(d, mask);
    } else {
        XShapeCombineMask(d, tag, ShapeBounding, 0, 0, None, ShapeSet);  // the whole rectangle
    }
    if (style.passInput)
        XShapeCombineRectangles(d, tag, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    else
        XShapeCombineMask(d, tag, ShapeInput, 0, 0, None, ShapeSet);
    return !trap.Failed();
}

bool CX11TitleBarTags::Tag(HWND window, const RECT& rectInFrame, const TagImage& image,
                           const TagStyle& style) {
    if (window == 0 || (window >> 32) != 0)
        return false;
    // Without Shape 1.1 a shaped tag would come out an opaque rectangle that catches clicks, so it
    // is refused rather than drawn wrong.
    if ((style.whiteTransparent || style.passInput) && !m_hasShape) {
        m_log.Log1("X11TitleBarTags: the X server has no input shapes for a shaped tag\n");
        return false;
    }
    if (!ValidTagRect(rectInFrame) || !ValidTagImage(image)) {
        m_log.Log1("X11TitleBarTags: refusing a tag of %ldx%ld with a %dx%d image\n",
                   static_cast<long>(rectInFrame.right - rectInFrame.left),
                   static_cast<long>(rectInFrame.bottom - rectInFrame.top), image.width,
                   image.height);
        return false;
    }
    const Window client = static_cast<Window>(window);
    Display* d = m_display->Get();
    const int width = rectInFrame.right - rectInFrame.left;
    const int height = rectInFrame.bottom - rectInFrame.top;
    auto it = m_tags.find(client);
    // A new tag: the client must exist, and the tag starts off screen at (-width, -height) as an
    // override-redirect window, so no window manager frames it, with ButtonPress selected.
    if (it == m_tags.end()) {
        XWindowAttributes attrs{};
        {
            CXErrorTrap trap(d);
            if (!XGetWindowAttributes(d, client, &attrs) || trap.Failed()) {
                m_log.Log1("X11TitleBarTags: no window 0x%lx to tag\n", client);
                return false;
            }
        }
        XSetWindowAttributes set{};
        set.override_redirect = True;
        set.event_mask = ButtonPressMask;
        TagState state;
        {
            CXErrorTrap trap(d);
            state.tag =
                XCreateWindow(d, m_display->Root(), -width, -height, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                              CopyFromParent, CWOverrideRedirect | CWEventMask, &set);
            if (trap.Failed() || !state.tag) {
                m_log.Log1("X11TitleBarTags: cannot create a tag window\n");
                return false;
            }
        }
        // A tag that cannot be marked is destroyed and refused.
        if (!MarkOwnDecoration(*m_display, state.tag)) {
            CXErrorTrap trap(d);
            XDestroyWindow(d, state.tag);
            return false;
        }
        // Records the off-screen spot, so the first Update finds a different rectangle and moves
        // the tag.
        state.placed = {-width, -height, 0, 0};
        it = m_tags.emplace(client, state).first;
    } else if (it->second.rectInFrame.right - it->second.rectInFrame.left != width ||
               it->second.rectInFrame.bottom - it->second.rectInFrame.top != height) {
        // An existing tag is resized only when its size changes.
        CXErrorTrap trap(d);
        XResizeWindow(d, it->second.tag, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
    }
    it->second.rectInFrame = rectInFrame;
    it->second.style = style;
    // The shape before the picture: a shown tag changing style never shows the new picture in
    // the old outline.
    const bool shaped = !m_hasShape || Shape(it->second.tag, width, height, image, style);
    if (!shaped || !Paint(it->second.tag, width, height, image)) {
        m_log.Log1("X11TitleBarTags: cannot paint the tag of 0x%lx\n", client);
        // Any failure drops the whole tag, not just this picture.
        Remove(client, false);
        return false;
    }
    // Update may Remove the tag when the client has gone, which the check below notices.
    Update(client);
    if (!m_tags.contains(client))
        return false;  // the window went away meanwhile
    XFlush(d);
    // The round trips above may have pulled events into Xlib's queue.
    ScheduleDrain();
    return true;
}

// Runs when the top ancestor has changed, for example after reparenting. Event selection moves
// from the old frame to the new one, and the client keeps structure and property notifications.
void CX11TitleBarTags::Follow(Window client, TagState& state) {
    Display* d = m_display->Get();
    const Window frame = TopAncestor(d, client);
    if (frame == state.frame)
        return;
    CXErrorTrap trap(d);
    if (state.frame && state.frame != client)
        XSelectInput(d, state.frame, NoEventMask);
    state.frame = frame;
    XSelectInput(d, client, StructureNotifyMask | PropertyChangeMask);
    if (frame && frame != client)
        XSelectInput(d, frame, StructureNotifyMask);
}

// Puts the tag directly above its frame in the stacking order.
void CX11TitleBarTags::Restack(const TagState& state) {
    Display* d = m_display->Get();
    CXErrorTrap trap(d);
    XWindowChanges changes{};
    changes.sibling = state.frame;
    changes.stack_mode = Above;
    XConfigureWindow(d, state.tag, CWSibling | CWStackMode, &changes);
}

void CX11TitleBarTags::Update(Window client) {
    auto it = m_tags.find(client);
    if (it == m_tags.end())
        return;
    TagState& state = it->second;
    Display* d = m_display->Get();
    XWindowAttributes attrs{};
    {
        CXErrorTrap trap(d);
        if (!XGetWindowAttributes(d, client, &attrs) || trap.Failed()) {
            Remove(client, true);
            return;
        }
    }
    Follow(client, state);
    RECT frame{};
    // Placed needs a known frame whose root rectangle can be read.
    const bool placed = state.frame && GetRootRect(d, state.frame, frame, true);
    const bool show = placed && attrs.map_state == IsViewable && !Minimized(client);
    CXErrorTrap trap(d);
    if (placed) {
        // Traced: frame at (100, 50) and rectInFrame {10, 5, 42, 25} put the tag at (110,
        // 55)–(142, 75).
        const RECT at{frame.left + state.rectInFrame.left, frame.top + state.rectInFrame.top,
                      frame.left + state.rectInFrame.right, frame.top + state.rectInFrame.bottom};
        // An unchanged position sends no request.
        if (!SameRect(at, state.placed)) {
            XMoveWindow(d, state.tag, at.left, at.top);
            state.placed = at;
        }
    }
    if (show) {
        // Restacked on every showing Update, because the frame may have been raised over the tag
        // since the last one.
        Restack(state);
        if (!state.mapped)
            XMapWindow(d, state.tag);
        state.mapped = true;
    } else if (state.mapped) {
        XUnmapWindow(d, state.tag);
        state.mapped = false;
    }
}

void CX11TitleBarTags::Remove(Window client, bool clientGone) {
    auto it = m_tags.find(client);
    if (it == m_tags.end())
        return;
    Display* d = m_display->Get();
    // The client or its frame may be gone already: their errors are trapped and dropped.
    CXErrorTrap trap(d);
    // A destroyed client's selection can no longer be changed, so that request is skipped.
    if (!clientGone)
        XSelectInput(d, client, NoEventMask);
    if (it->second.frame && it->second.frame != client)
        XSelectInput(d, it->second.frame, NoEventMask);
    XDestroyWindow(d, it->second.tag);
    m_tags.erase(it);
    // The result is read only to finish the trap; errors here are expected and ignored.
    static_cast<void>(trap.Failed());
}

void CX11TitleBarTags::Untag(HWND window) {
    Remove(static_cast<Window>(window), false);
    XFlush(m_display->Get());
}

void CX11TitleBarTags::UntagAll() {
    // Each Remove erases its entry, so the loop ends.
    while (!m_tags.empty())
        Remove(m_tags.begin()->first, false);
    XFlush(m_display->Get());
}

Window CX11TitleBarTags::TagWindow(HWND window) const {
    auto it = m_tags.find(static_cast<Window>(window));
    return it == m_tags.end() ? 0 : it->second.tag;
}

// Linear search over all tags; zero means no match.
Window CX11TitleBarTags::ClientOfTag(Window tag) const {
    for (const auto& [client, state] : m_tags)
        if (state.tag == tag)
            return client;
    return 0;
}

// Also matches the client itself, so events on a client that has no frame count.
Window CX11TitleBarTags::ClientOfFrame(Window frame) const {
    for (const auto& [client, state] : m_tags)
        if (client == frame || state.frame == frame)
            return client;
    return 0;
}

void CX11TitleBarTags::ScheduleDrain() {
    // Round trips may have read events into Xlib's queue, which the descriptor will not show.
    if (!m_drainPosted && XEventsQueued(m_display->Get(), QueuedAlready) > 0)
        m_drainPosted = PostMessage(m_drainWindow->Handle(), kDrainMessage, 0, 0);
}

// A click handler may destroy this object. The drain checks after every event and stops without
// touching any member once that has happened.
void CX11TitleBarTags::DrainEvents() {
    std::weak_ptr<int> alive = m_alive;
    Display* d = m_display->Get();
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        Handle(ev);
        if (alive.expired())
            return;
    }
    XFlush(d);
    ScheduleDrain();
}

void CX11TitleBarTags::Handle(const XEvent& ev) {
    switch (ev.type) {
        case ButtonPress: {
            const Window client = ClientOfTag(ev.xbutton.window);
            // A tag passing input on gets no presses; one queued before its style changed
            // belongs to the window beneath.
            if (client && !m_tags.at(client).style.passInput && ev.xbutton.button == Button1 &&
                m_onClick) {
                // A copy: the handler may replace itself.
                ClickHandler onClick = m_onClick;
                onClick(client, POINT{ev.xbutton.x_root, ev.xbutton.y_root});
            }
            break;
        }
        case ConfigureNotify: {
            const Window window = ev.xconfigure.window;
            // A tag's own ConfigureNotify comes through the root's substructure selection.
            if (ClientOfTag(window))
                break;  // our own restacks
            if (const Window client = ClientOfFrame(window)) {
                Update(client);
            } else if (ev.xconfigure.event == m_display->Root()) {
                // Another window moved in the stack: keep every tag just above its frame.
                for (const auto& [c, state] : m_tags)
                    if (state.mapped)
                        Restack(state);
            }
            break;
        }
        case MapNotify:
        case UnmapNotify:
        case ReparentNotify:
            // Map, unmap and reparent on a client or its frame change its visibility or frame.
            if (const Window client = ClientOfFrame(ev.xany.window))
                Update(client);
            break;
        case DestroyNotify: {
            const Window window = ev.xdestroywindow.window;
            // The client itself is gone: its tag goes, with no requests about the client.
            if (m_tags.contains(window))
                Remove(window, true);
            else if (const Window client = ClientOfFrame(window))
                Update(client);  // the frame went: the client may be back on the root
            break;
        }
        case PropertyNotify:
            // State property changes can minimize or restore the client, and that decides whether
            // the tag shows.
            if (m_tags.contains(ev.xproperty.window) &&
                (ev.xproperty.atom == m_display->GetAtom("WM_STATE") ||
                 ev.xproperty.atom == m_display->GetAtom("_NET_WM_STATE")))
                Update(ev.xproperty.window);
            break;
        default:
            break;
    }
}

}  // namespace platform::x11
