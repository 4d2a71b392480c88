/*
 * Captures the root window into a CDib and reports X screen size changes. For a large clip the
 * whole source area comes through a MIT-SHM segment, which is kept while the area's size stays the
 * same. For a small clip, or without MIT-SHM, XGetImage fetches only the clip's box. Both paths
 * end in CopyImage, which copies through the clip. A watcher thread on a second connection turns
 * RandR changes into the atomic width and height and a WM_DISPLAYCHANGE post; the destructor wakes
 * it through an eventfd and joins it.
 */
#include "platform/x11/X11Screen.h"

#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "platform/MsgWindow.h"
#include "platform/ScreenCopy.h"

namespace platform::x11 {

// Steps in order: an XImage without data, a segment sized for it, the local attach, the removal
// mark, then the server attach. Each failure returns null, and the destructor of the half-built
// object releases only what was set up; m_attached stays false until XShmAttach succeeds.
std::unique_ptr<CShmImage> CShmImage::Create(Display* display, int width, int height) {
    std::unique_ptr<CShmImage> shm(new CShmImage(display));
    const int screen = DefaultScreen(display);
    shm->m_image =
        XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                        ZPixmap, nullptr, &shm->m_segment, width, height);
    if (!shm->m_image)
        return nullptr;
    // Sized from bytes_per_line rather than width times four, because the image's rows may be
    // padded.
    shm->m_segment.shmid = ::shmget(
        IPC_PRIVATE, static_cast<size_t>(shm->m_image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (shm->m_segment.shmid < 0)
        return nullptr;
    shm->m_segment.shmaddr = static_cast<char*>(::shmat(shm->m_segment.shmid, nullptr, 0));
    // Marked for removal now: the segment goes away with the last detach, even after a crash.
    ::shmctl(shm->m_segment.shmid, IPC_RMID, nullptr);
    // shmat reports failure as (void*)-1; resetting to null keeps the destructor from calling
    // shmdt on it.
    if (shm->m_segment.shmaddr == reinterpret_cast<char*>(-1)) {
        shm->m_segment.shmaddr = nullptr;
        return nullptr;
    }
    shm->m_image->data = shm->m_segment.shmaddr;
    shm->m_segment.readOnly = False;
    // XShmAttach errors arrive asynchronously; the trap turns a refusal by the server into a null
    // result instead of an error handler firing later.
    CXErrorTrap trap(display);
    XShmAttach(display, &shm->m_segment);
    if (trap.Failed())
        return nullptr;
    shm->m_attached = true;
    return shm;
}

// Release runs in reverse: the server detaches first, then the image is freed with data nulled so
// XDestroyImage does not free the shared memory, then this process detaches.
CShmImage::~CShmImage() {
    if (m_attached) {
        CXErrorTrap trap(m_display);
        XShmDetach(m_display, &m_segment);
    }
    if (m_image) {
        m_image->data = nullptr;
        XDestroyImage(m_image);
    }
    if (m_segment.shmaddr)
        ::shmdt(m_segment.shmaddr);
}

std::unique_ptr<CX11Screen> CX11Screen::Create(plexon::CLogger& log, const char* name,
                                               bool allowShm) {
    // The capture connection. StartWatcher opens its own, so the watcher thread never shares Xlib
    // state with captures, and a failed watcher does not fail Create.
    auto display = CXDisplay::Open(name);
    if (!display) {
        log.Log1("CX11Screen: cannot open the X display\n");
        return nullptr;
    }
    std::unique_ptr<CX11Screen> screen(new CX11Screen(log, std::move(display), allowShm));
    screen->StartWatcher(name);
    return screen;
}

CX11Screen::CX11Screen(plexon::CLogger& log, std::unique_ptr<CXDisplay> display, bool allowShm)
    : m_log(log), m_display(std::move(display)) {
    Display* d = m_display->Get();
    // The size at open time; afterwards only the watcher thread writes these atomics.
    m_width = DisplayWidth(d, m_display->Screen());
    m_height = DisplayHeight(d, m_display->Screen());
    int major = 0, minor = 0;
    Bool pixmaps = False;
    m_useShm = allowShm && XShmQueryVersion(d, &major, &minor, &pixmaps);
    if (!m_useShm)
        m_log.Log1("CX11Screen: MIT-SHM is missing, capturing with XGetImage\n");
}

CX11Screen::~CX11Screen() {
    if (m_watcher.joinable()) {
        const std::uint64_t one = 1;
        // Wakes the poll in WatchRandr. The join has to finish before members go away, since the
        // thread uses m_log, the size atomics and m_target.
        [[maybe_unused]] ssize_t n = ::write(m_stop.Get(), &one, sizeof one);
        m_watcher.join();
    }
}

bool CX11Screen::StartWatcher(const char* name) {
    auto display = CXDisplay::Open(name);
    if (!display)
        return false;
    int eventBase = 0, errorBase = 0;
    if (!XRRQueryExtension(display->Get(), &eventBase, &errorBase)) {
        m_log.Log1("CX11Screen: RandR is missing, screen changes go unnoticed\n");
        return false;
    }
    // Created before the thread starts; a readable eventfd is the stop signal.
    m_stop.Reset(::eventfd(0, EFD_CLOEXEC));
    if (!m_stop.Valid())
        return false;
    XRRSelectInput(display->Get(), display->Root(), RRScreenChangeNotifyMask);
    // Flushed so the selection reaches the server before the thread starts waiting on the socket.
    XFlush(display->Get());
    m_watcher = std::thread(&CX11Screen::WatchRandr, this, std::move(display), eventBase);
    return true;
}

void CX11Screen::WatchRandr(std::unique_ptr<CXDisplay> display, int eventBase) {
    Display* d = display->Get();
    for (;;) {
        // Xlib may already hold events read off the socket, and poll cannot see those, so the
        // queue is emptied before each wait.
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type != eventBase + RRScreenChangeNotify)
                continue;
            // Keeps Xlib's own idea of the screen size in step with the server.
            XRRUpdateConfiguration(&ev);
            const auto* change = reinterpret_cast<XRRScreenChangeNotifyEvent*>(&ev);
            // Traced: rotation 90 with an event size of 1080x1920 stores 1920x1080; unrotated
            // sizes pass through unchanged.
            const bool rotated = change->rotation & (RR_Rotate_90 | RR_Rotate_270);
            const int w = rotated ? change->height : change->width;
            const int h = rotated ? change->width : change->height;
            // A change that leaves the size as it was posts nothing.
            if (w == m_width.load() && h == m_height.load())
                continue;
            m_width = w;
            m_height = h;
            m_log.Log2("CX11Screen: screen is now %dx%d\n", w, h);
            if (HWND target = m_target.load())
                PostMessage(target, WM_DISPLAYCHANGE, 32, MAKELONG(w, h));
        }
        pollfd fds[2] = {{display->Fd(), POLLIN, 0}, {m_stop.Get(), POLLIN, 0}};
        // EINTR just waits again; any other poll error ends the thread, and so does the stop
        // eventfd.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN)
            return;
    }
}

bool CX11Screen::RootSize(int& width, int& height) {
    Display* d = m_display->Get();
    Window root = 0;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    CXErrorTrap trap(d);
    if (!XGetGeometry(d, m_display->Root(), &root, &x, &y, &w, &h, &border, &depth) ||
        trap.Failed())
        return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

// A copy fails with BadMatch when the screen shrank under it, before the RandR watcher has told
// anyone: the screen's size as the server has it now tells that apart from a lasting fault.
CaptureResult CX11Screen::FailedCopy(const RECT& source, const char* what) {
    int w = 0, h = 0;
    // Traced: a 1920x1080 area while the server now reports 1280x1024 gives right 1920 > 1280, so
    // the result is temporary. Equal sizes with the area inside mean a lasting fault.
    if (RootSize(w, h) &&
        (source.right > w || source.bottom > h || w != Width() || h != Height())) {
        m_log.Log2("CX11Screen: %s failed, the screen changed to %dx%d\n", what, w, h);
        return CaptureResult::kTemporary;
    }
    m_log.Log1("CX11Screen: %s failed\n", what);
    return CaptureResult::kPermanent;
}

CaptureResult CX11Screen::Capture(const RECT& source, const CRegion& clip, CDib& dib) {
    // A rectangle that does not fit the DIB is the caller's error and will not go away on a retry.
    if (!IsWellFormedCapture(source, dib, BitsPerPixel())) {
        m_log.Log1("CX11Screen::Capture: area %d,%d,%d,%d does not match a %dx%d %d-bit image\n",
                   int(source.left), int(source.top), int(source.right), int(source.bottom),
                   dib.Info().Width(), dib.Info().Height(), dib.Info().BitCount());
        return CaptureResult::kPermanent;
    }
    // Compared with the last size the watcher reported: off-screen now, though perhaps valid again
    // once the caller has the new size.
    if (source.right > Width() || source.bottom > Height()) {
        m_log.Log2("CX11Screen::Capture: area %d,%d,%d,%d is off the %dx%d screen\n",
                   int(source.left), int(source.top), int(source.right), int(source.bottom),
                   Width(), Height());
        return CaptureResult::kTemporary;
    }
    const int width = source.right - source.left;
    const int height = source.bottom - source.top;
    Display* d = m_display->Get();
    // A small clip (a few changed rectangles) is fetched alone: moving the whole area through
    // shared memory would cost more than the request.
    CRegion wanted(clip);
    wanted.Intersect(source);
    // A clip that misses the area needs no pixels and no request to the server.
    if (wanted.IsEmpty())
        return CaptureResult::kSuccess;
    const RECT box = wanted.Box();
    const long boxArea = static_cast<long>(box.right - box.left) * (box.bottom - box.top);
    // Traced: a 1920x1080 area is 2,073,600 pixels. A 200x100 box gives 20,000×8 = 160,000, which
    // is smaller, so only the box is fetched. An 800x400 box gives 2,560,000, which is not
    // smaller, so the whole area is taken.
    if (boxArea * kSmallClipShare < static_cast<long>(width) * height)
        return CaptureWithGetImage(box, source, clip, dib);
    if (m_useShm) {
        XImage* current = m_shm ? m_shm->Image() : nullptr;
        // The segment is reused only at the same size; the old one is released before a new one is
        // made.
        if (!current || current->width != width || current->height != height) {
            m_shm.reset();
            m_shm = CShmImage::Create(d, width, height);
            if (!m_shm) {
                m_log.Log1(
                    "CX11Screen: cannot attach a shared image, capturing with "
                    "XGetImage\n");
                // Falls back to XGetImage for the rest of this object's life.
                m_useShm = false;
            }
        }
    }
    if (m_useShm) {
        XImage* image = m_shm->Image();
        bool copied = false;
        {
            CXErrorTrap trap(d);
            // Fills the whole image from the area's top-left corner, so the image is exactly the
            // area.
            copied =
                XShmGetImage(d, m_display->Root(), image, source.left, source.top, AllPlanes) &&
                !trap.Failed();
        }
        if (!copied)
            return FailedCopy(source, "XShmGetImage");
        // Here the fetched part is the whole area, so both rectangles are source.
        return CopyImage(image, source, source, clip, dib);
    }
    return CaptureWithGetImage(source, source, clip, dib);
}

// Allocates a fresh image on each call and frees it once its pixels have been copied.
CaptureResult CX11Screen::CaptureWithGetImage(const RECT& fetch, const RECT& source,
                                              const CRegion& clip, CDib& dib) {
    Display* d = m_display->Get();
    XImage* image = nullptr;
    {
        CXErrorTrap trap(d);
        image = XGetImage(d, m_display->Root(), fetch.left, fetch.top,
                          static_cast<unsigned>(fetch.right - fetch.left),
                          static_cast<unsigned>(fetch.bottom - fetch.top), AllPlanes, ZPixmap);
        // An image can come back even though the request raised an error; it is not trusted and
        // counts as a failed copy.
        if (image && trap.Failed()) {
            XDestroyImage(image);
            image = nullptr;
        }
    }
    if (!image)
        return FailedCopy(source, "XGetImage");
    const CaptureResult result = CopyImage(image, fetch, source, clip, dib);
    XDestroyImage(image);
    return result;
}

CaptureResult CX11Screen::CopyImage(const XImage* image, const RECT& fetched, const RECT& source,
                                    const CRegion& clip, CDib& dib) {
    // Only 32-bit pixels are handled; a server that stores, for example, 16 bits per pixel can
    // never be captured, so the failure is permanent.
    if (image->bits_per_pixel != 32) {
        m_log.Log1("CX11Screen: %d-bit pixels cannot be captured\n", image->bits_per_pixel);
        return CaptureResult::kPermanent;
    }
    // The row stride comes from the image because rows may be padded; fetched and source together
    // let the copy place a box fetched alone inside the DIB.
    return CopyThroughClip(reinterpret_cast<const BYTE*>(image->data),
                           static_cast<std::size_t>(image->bytes_per_line), fetched, source, clip,
                           dib)
               ? CaptureResult::kSuccess
               : CaptureResult::kPermanent;
}

}  // namespace platform::x11
