/*
 * Puts the sharing UI's icon into an XEmbed system tray. Create opens an X connection of its own,
 * makes a window carrying _XEMBED_INFO, then starts a thread that runs Run for the icon's whole
 * life and is the only user of the connection after Create. That thread sends the dock request to
 * the selection owner, follows reparenting, resizing, exposure and clicks, and redraws. Other
 * threads hand a new image or tool tip over through m_newImage and m_newToolTip under m_mutex and
 * wake the thread by writing the eventfd m_wake. The destructor stops the thread the same way and
 * joins it before freeing the window; docking state reaches callers through m_docked and
 * m_dockedChanged.
 */
#include "sharingui/tray/XEmbedTrayIcon.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/x11/XErrorTrap.h"
#include "sharingui/tray/TrayImageCheck.h"

namespace plexon::sharingui {
namespace {

using platform::x11::CXDisplay;
using platform::x11::CXErrorTrap;

// Values from the system tray and XEmbed protocols: opcode 0 of _NET_SYSTEM_TRAY_OPCODE is the
// dock request, and _XEMBED_INFO holds the protocol version followed by a flags word.
constexpr long kSystemTrayRequestDock = 0;
constexpr long kXEmbedVersion = 0;
constexpr long kXEmbedMapped = 1;  // the embedder maps the window

// XDestroyImage frees the image's data buffer too, so the buffer Draw allocates with calloc goes
// with the image.
struct XImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

// The selection the tray manager of a screen owns; screen 0 gives _NET_SYSTEM_TRAY_S0.
std::string SelectionName(int screen) {
    return "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
}

// One 8-bit channel placed under a TrueColor visual's mask.
unsigned long Channel(std::uint32_t value8, unsigned long mask) {
    // An absent channel contributes nothing, and countr_zero of 0 would give the full width as the
    // shift.
    if (mask == 0)
        return 0;
    // The byte is scaled to the mask's width and moved up to the mask's lowest set bit. For mask
    // 0xF800, shift is 11 and bits is 5, so 0xFF becomes 0xFF >> 3 = 0x1F and then 0xF800. For
    // mask 0xFF0000 the byte keeps its 8 bits and moves up 16.
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    const unsigned long scaled = bits >= 8 ? value8 << (bits - 8) : value8 >> (8 - bits);
    return (scaled << shift) & mask;
}

// Alpha is not part of the pixel; Draw turns it into the clip mask instead.
unsigned long ToPixel(const Visual* visual, std::uint32_t argb) {
    return Channel((argb >> 16) & 0xFF, visual->red_mask) |
           Channel((argb >> 8) & 0xFF, visual->green_mask) |
           Channel(argb & 0xFF, visual->blue_mask);
}

}  // namespace

// Each early return drops the partly built icon before any thread exists. A refused image leaves
// m_image empty, so the window keeps kDefaultSide and Draw only clears it.
std::unique_ptr<CXEmbedTrayIcon> CXEmbedTrayIcon::Create(ITrayIconEvents& events, CLogger& log,
                                                         const TrayImage& image,
                                                         const std::string& toolTip,
                                                         const char* displayName) {
    auto display = CXDisplay::Open(displayName);
    if (!display) {
        log.Log1("CXEmbedTrayIcon: cannot open display %s, no tray icon\n",
                 displayName ? displayName : "$DISPLAY");
        return nullptr;
    }
    // The constructor is private, so the object is made with new rather than make_unique.
    std::unique_ptr<CXEmbedTrayIcon> icon(new CXEmbedTrayIcon(events, log, std::move(display)));
    // Non-blocking, so the read in Run never waits. Every write adds to one counter, which that
    // single read resets.
    icon->m_wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!icon->m_wake.Valid()) {
        log.Log1("CXEmbedTrayIcon: eventfd failed (errno %d)\n", errno);
        return nullptr;
    }
    if (IsValidTrayImage(image))
        icon->m_image = image;
    else
        log.Log1("CXEmbedTrayIcon::Create: image %dx%d with %zu pixels refused\n", image.width,
                 image.height, image.argb.size());
    icon->m_toolTip = toolTip;
    // A valid 0x0 image is empty too and keeps the default size.
    if (!icon->m_image.argb.empty()) {
        icon->m_width = icon->m_image.width;
        icon->m_height = icon->m_image.height;
    }

    CXDisplay& x = *icon->m_display;
    Display* dpy = x.Get();
    // Kept for TryDock and for matching the selection named in MANAGER messages.
    icon->m_selection = x.GetAtom(SelectionName(x.Screen()).c_str());
    XSetWindowAttributes attributes{};
    attributes.background_pixmap = ParentRelative;  // the tray's background around the image
    // Exposure brings redraws and ButtonPress the clicks. StructureNotify brings the Reparent and
    // Configure events that tell the thread about docking and size.
    attributes.event_mask = ExposureMask | ButtonPressMask | StructureNotifyMask;
    icon->m_window =
        XCreateWindow(dpy, x.Root(), 0, 0, static_cast<unsigned>(icon->m_width),
                      static_cast<unsigned>(icon->m_height), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWBackPixmap | CWEventMask, &attributes);
    // The window is never mapped here; the mapped flag asks the tray to map it once it is
    // embedded, so it stays hidden until docked.
    const long info[2] = {kXEmbedVersion, kXEmbedMapped};
    const Atom infoAtom = x.GetAtom("_XEMBED_INFO");
    XChangeProperty(dpy, icon->m_window, infoAtom, infoAtom, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(info), 2);
    icon->m_gc = XCreateGC(dpy, icon->m_window, 0, nullptr);
    // The name is set before any dock request, so a tray that reads it on docking finds it.
    icon->ApplyToolTip();
    // A new tray manager announces itself with MANAGER, sent to the root with this mask.
    XSelectInput(dpy, x.Root(), StructureNotifyMask);
    // The thread owns the connection from here on, so the setup requests are sent now.
    XFlush(dpy);

    // The destructor joins this thread before any member is destroyed, so the raw pointer stays
    // valid for the thread's whole life.
    icon->m_thread = std::thread([raw = icon.get()] {
        ::pthread_setname_np(::pthread_self(), kThreadName);
        raw->Run();
    });
    return icon;
}

// Uses a connection of its own that closes on return; the owner can change right after the answer.
bool CXEmbedTrayIcon::TrayAvailable(const char* displayName) {
    auto display = CXDisplay::Open(displayName);
    if (!display)
        return false;
    const Atom selection = display->GetAtom(SelectionName(display->Screen()).c_str());
    return XGetSelectionOwner(display->Get(), selection) != None;
}

CXEmbedTrayIcon::CXEmbedTrayIcon(ITrayIconEvents& events, CLogger& log,
                                 std::unique_ptr<CXDisplay> display)
    : m_events(events), m_log(log), m_display(std::move(display)) {}

// m_stop is set under the mutex before the wake. Run checks it under the same lock after each
// wake, so the stop cannot be missed. The join comes first because the thread still draws with the
// window and the GC.
CXEmbedTrayIcon::~CXEmbedTrayIcon() {
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(m_wake.Get(), &one, sizeof one);
        m_thread.join();
    }
    // m_gc and m_window stay 0 when Create returned early, so only what was made is freed.
    Display* dpy = m_display->Get();
    if (m_gc)
        XFreeGC(dpy, m_gc);
    if (m_window)
        XDestroyWindow(dpy, m_window);
    XFlush(dpy);
}

// Only the latest image waits: a second call before the thread wakes replaces the first. Drawing
// happens later on the icon's thread.
void CXEmbedTrayIcon::SetImage(const TrayImage& image) {
    if (!IsValidTrayImage(image)) {
        m_log.Log1("CXEmbedTrayIcon::SetImage: image %dx%d with %zu pixels refused\n", image.width,
                   image.height, image.argb.size());
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_newImage = image;
    }
    // Wakes the poll in Run; the write's result is ignored.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(m_wake.Get(), &one, sizeof one);
}

// The text is not checked; as with images, the latest call before the thread wakes wins.
void CXEmbedTrayIcon::SetToolTip(const std::string& text) {
    {
        std::lock_guard lock(m_mutex);
        m_newToolTip = text;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(m_wake.Get(), &one, sizeof one);
}

bool CXEmbedTrayIcon::Docked() const {
    std::lock_guard lock(m_mutex);
    return m_docked;
}

// True at once when already docked. False when bound passes with no dock; SetDocked's notify_all
// wakes the wait.
bool CXEmbedTrayIcon::WaitDocked(std::chrono::milliseconds bound) const {
    std::unique_lock lock(m_mutex);
    return m_dockedChanged.wait_for(lock, bound, [this] { return m_docked; });
}

void CXEmbedTrayIcon::SetDocked(bool docked) {
    std::lock_guard lock(m_mutex);
    m_docked = docked;
    m_dockedChanged.notify_all();
}

// Each turn first handles every queued X event, then takes the pending image and tool tip, then
// sleeps in poll on the X socket and the eventfd. A Set or a stop that comes after the locked swap
// still wakes poll through its eventfd write, so it is seen on the next turn.
void CXEmbedTrayIcon::Run() {
    Display* dpy = m_display->Get();
    TryDock();
    pollfd fds[2] = {{m_display->Fd(), POLLIN, 0}, {m_wake.Get(), POLLIN, 0}};
    for (;;) {
        // XPending also flushes requests that are still waiting in the output buffer.
        while (XPending(dpy) > 0) {
            XEvent event;
            XNextEvent(dpy, &event);
            HandleEvent(event);
        }
        std::optional<TrayImage> image;
        std::optional<std::string> toolTip;
        {
            std::lock_guard lock(m_mutex);
            if (m_stop)
                return;
            // The swap empties the shared slots, so each update is applied once.
            image.swap(m_newImage);
            toolTip.swap(m_newToolTip);
        }
        if (image) {
            m_image = std::move(*image);
            Draw();
        }
        if (toolTip) {
            m_toolTip = std::move(*toolTip);
            ApplyToolTip();
        }
        // Events that Xlib has already read into its queue do not make the socket readable, so
        // poll could sleep while they wait.
        if (XPending(dpy) > 0)  // also sends what was drawn
            continue;
        // EINTR just goes round the loop again. Any other error ends the thread and leaves the
        // docked state as it was.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            m_log.Log1("CXEmbedTrayIcon: poll failed (errno %d)\n", errno);
            return;
        }
        // Reading resets the counter so the eventfd stops polling as readable.
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t got = ::read(m_wake.Get(), &count, sizeof count);
        }
    }
}

void CXEmbedTrayIcon::HandleEvent(const XEvent& event) {
    switch (event.type) {
        // In a MANAGER message, data.l[1] is the selection that was just taken. Only the tray
        // selection of this screen triggers a new dock attempt.
        case ClientMessage:
            if (event.xclient.window == m_display->Root() &&
                event.xclient.message_type == m_display->GetAtom("MANAGER") &&
                static_cast<Atom>(event.xclient.data.l[1]) == m_selection)
                TryDock();
            break;
        // Seen only for the owner TryDock selected StructureNotify on; losing it marks the icon
        // undocked.
        case DestroyNotify:
            if (m_manager != 0 && event.xdestroywindow.window == m_manager) {
                m_log.Log2("CXEmbedTrayIcon: tray manager gone\n");
                m_manager = 0;
                SetDocked(false);
            }
            break;
        case ReparentNotify:
            if (event.xreparent.window == m_window) {
                const bool docked = event.xreparent.parent != m_display->Root();
                // Back on the root when a tray went away: not a window of its own on the desktop.
                if (!docked)
                    XUnmapWindow(m_display->Get(), m_window);
                SetDocked(docked);
            }
            break;
        // The tray chooses the size. A change re-centres the image: for a 24x24 window and a 16x16
        // image, both offsets become 4.
        case ConfigureNotify:
            if (event.xconfigure.window == m_window &&
                (event.xconfigure.width != m_width || event.xconfigure.height != m_height)) {
                m_width = event.xconfigure.width;
                m_height = event.xconfigure.height;
                Draw();
            }
            break;
        case Expose:
            // count 0 marks the last Expose of a series, so the window is drawn once per series.
            if (event.xexpose.window == m_window && event.xexpose.count == 0)
                Draw();
            break;
        case ButtonPress:
            if (event.xbutton.window != m_window)
                break;
            // Coordinates are root-relative. Buttons other than 1 to 3, such as wheel buttons, are
            // ignored.
            if (event.xbutton.button == Button1)
                m_events.OnTrayActivate(event.xbutton.x_root, event.xbutton.y_root);
            else if (event.xbutton.button == Button2)
                m_events.OnTraySecondaryActivate(event.xbutton.x_root, event.xbutton.y_root);
            else if (event.xbutton.button == Button3)
                m_events.OnTrayContextMenu(event.xbutton.x_root, event.xbutton.y_root);
            break;
        default:
            break;
    }
}

// Runs at the start of Run and on every matching MANAGER message. It asks the current selection
// owner to dock the window, and a lookup that hits an X error counts as no owner.
void CXEmbedTrayIcon::TryDock() {
    Display* dpy = m_display->Get();
    Window owner = None;
    {
        // The owner is watched before the server can let it go, so its end is never missed.
        CXErrorTrap trap(dpy);
        XGrabServer(dpy);
        owner = XGetSelectionOwner(dpy, m_selection);
        if (owner != None)
            XSelectInput(dpy, owner, StructureNotifyMask);
        XUngrabServer(dpy);
        if (trap.Failed())
            owner = None;
    }
    if (owner == None) {
        m_log.Log2("CXEmbedTrayIcon: no tray manager yet\n");
        return;
    }
    // A repeated MANAGER from the same owner sends nothing while docked. If the window is still
    // not docked, the request goes out again.
    if (owner == m_manager && Docked())
        return;
    // Remembered so a DestroyNotify for this window is recognised as the tray going away.
    m_manager = owner;
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = owner;
    request.xclient.message_type = m_display->GetAtom("_NET_SYSTEM_TRAY_OPCODE");
    request.xclient.format = 32;
    // The tray opcode message carries a timestamp, then the opcode, then the window to dock.
    request.xclient.data.l[0] = CurrentTime;
    request.xclient.data.l[1] = kSystemTrayRequestDock;
    request.xclient.data.l[2] = static_cast<long>(m_window);
    CXErrorTrap trap(dpy);
    // With an empty event mask, the event goes to the client that created the owner window.
    XSendEvent(dpy, owner, False, NoEventMask, &request);
    if (trap.Failed())
        m_log.Log1("CXEmbedTrayIcon: dock request to 0x%lx failed (error %d)\n", owner,
                   trap.ErrorCode());
    else
        m_log.Log2("CXEmbedTrayIcon: dock request sent to 0x%lx\n", owner);
}

// Clears the window, then builds an XImage in the screen's pixel format and a 1-bit mask from
// alpha. It puts the image centred in the window through that mask.
void CXEmbedTrayIcon::Draw() {
    Display* dpy = m_display->Get();
    XClearWindow(dpy, m_window);
    if (m_image.argb.empty())
        return;
    Visual* visual = DefaultVisual(dpy, m_display->Screen());
    const int depth = DefaultDepth(dpy, m_display->Screen());
    // ToPixel builds pixels from the visual's channel masks, which only a TrueColor visual
    // describes that way.
    if (visual->c_class != TrueColor) {
        m_log.Log1("CXEmbedTrayIcon: not a TrueColor screen, image not drawn\n");
        return;
    }
    const int width = m_image.width;
    const int height = m_image.height;
    // A null data pointer and bytes_per_line 0 let Xlib compute the row length, which sizes the
    // buffer allocated next.
    std::unique_ptr<XImage, XImageDeleter> image(
        XCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                     static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0));
    if (!image)
        return;
    image->data = static_cast<char*>(
        std::calloc(static_cast<std::size_t>(image->bytes_per_line) * height, 1));
    if (!image->data)
        return;
    // Pixels of at least half alpha are drawn; the rest leave the tray's background showing.
    const int maskStride = (width + 7) / 8;
    // Mask rows are padded to whole bytes, with the lowest bit first as XCreateBitmapFromData
    // reads them. For width 20 the stride is 3, and pixel 9 of a row sets bit 1 of byte 1.
    std::vector<unsigned char> mask(static_cast<std::size_t>(maskStride) * height, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint32_t argb = m_image.argb[static_cast<std::size_t>(y) * width + x];
            XPutPixel(image.get(), x, y, ToPixel(visual, argb));
            if ((argb >> 24) >= 0x80)
                mask[static_cast<std::size_t>(y) * maskStride + x / 8] |=
                    static_cast<unsigned char>(1u << (x % 8));
        }
    }
    const Pixmap clip =
        XCreateBitmapFromData(dpy, m_window, reinterpret_cast<const char*>(mask.data()),
                              static_cast<unsigned>(width), static_cast<unsigned>(height));
    // An image larger than the window gets negative offsets and X crops it at the window's edges.
    const int left = (m_width - width) / 2;
    const int top = (m_height - height) / 2;
    XSetClipMask(dpy, m_gc, clip);
    // The clip origin equals the image's origin, so mask bits line up with image pixels.
    XSetClipOrigin(dpy, m_gc, left, top);
    XPutImage(dpy, m_window, m_gc, image.get(), 0, 0, left, top, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    // Detached before the pixmap is freed, so the GC no longer refers to it.
    XSetClipMask(dpy, m_gc, None);
    XFreePixmap(dpy, clip);
}

void CXEmbedTrayIcon::ApplyToolTip() {
    // The length is the UTF-8 byte count, stored with format 8 as a UTF8_STRING.
    XChangeProperty(m_display->Get(), m_window, m_display->GetAtom("_NET_WM_NAME"),
                    m_display->GetAtom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(m_toolTip.data()),
                    static_cast<int>(m_toolTip.size()));
}

}  // namespace plexon::sharingui
