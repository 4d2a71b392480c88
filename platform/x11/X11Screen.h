// The X screen: capture through MIT-SHM (XGetImage when the server lacks it), and a thread with
// its own connection that turns RandR screen changes into WM_DISPLAYCHANGE.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common/log/Logger.h"
#include "platform/Screen.h"
#include "platform/UniqueFd.h"
#include "platform/x11/XDisplay.h"

namespace platform::x11 {

// An XShm image attached to the server, released in the right order.
class CShmImage {
public:
    static std::unique_ptr<CShmImage> Create(Display* display, int width, int height);
    ~CShmImage();
    XImage* Image() const { return m_image; }
    XShmSegmentInfo* Segment() { return &m_segment; }

private:
    CShmImage(Display* display) : m_display(display) {}
    Display* m_display;
    XImage* m_image = nullptr;
    XShmSegmentInfo m_segment{};
    bool m_attached = false;
};

class CX11Screen : public IScreen {
public:
    // Null when the display cannot be opened. allowShm false takes the XGetImage way, as on a
    // server without MIT-SHM.
    static std::unique_ptr<CX11Screen> Create(plexon::CLogger& log, const char* name = nullptr,
                                              bool allowShm = true);
    ~CX11Screen() override;

    int Width() const override { return m_width.load(); }
    int Height() const override { return m_height.load(); }
    int BitsPerPixel() const override { return 32; }
    CaptureResult Capture(const RECT& source, const CRegion& clip, CDib& dib) override;
    void SetDisplayChangeTarget(HWND hWnd) override { m_target = hWnd; }

    bool UsesShm() const { return m_useShm; }

private:
    CX11Screen(plexon::CLogger& log, std::unique_ptr<CXDisplay> display, bool allowShm);
    bool StartWatcher(const char* name);
    // The root window's size as the server has it now (one round trip).
    bool RootSize(int& width, int& height);
    CaptureResult FailedCopy(const RECT& source, const char* what);
    // Fetches `fetch` (inside source) with a plain XGetImage and copies it through clip.
    CaptureResult CaptureWithGetImage(const RECT& fetch, const RECT& source, const CRegion& clip,
                                      CDib& dib);
    // image holds the part `fetched` of the area source.
    CaptureResult CopyImage(const XImage* image, const RECT& fetched, const RECT& source,
                            const CRegion& clip, CDib& dib);
    // A clip whose box covers less than 1/kSmallClipShare of the area is fetched alone.
    static constexpr long kSmallClipShare = 8;
    void WatchRandr(std::unique_ptr<CXDisplay> display, int eventBase);

    plexon::CLogger& m_log;
    std::unique_ptr<CXDisplay> m_display;
    bool m_useShm = false;
    std::unique_ptr<CShmImage> m_shm;
    std::atomic<int> m_width{0};
    std::atomic<int> m_height{0};
    std::atomic<HWND> m_target{0};
    CUniqueFd m_stop;
    std::thread m_watcher;
};

}  // namespace platform::x11
