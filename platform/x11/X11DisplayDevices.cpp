/*
 * Lists the X screen at index 0 and, only when the server has DAMAGE and XFIXES, a mirror device
 * at index 1, and answers mode queries, mode changes, device contexts and surfaces for both. The
 * mirror's escapes reach one shared CX11MirrorDevice. A client registers a CManualResetEvent
 * through RegisterEvent and passes the returned handle to the map escape, which starts a damage
 * reporter. Between the first-viewer and last-viewer escapes, each batch of changes is queued and
 * the mapped event set, and the client then pulls records one per data escape. The mirror's chosen
 * bits per pixel decide whether OpenSurface wraps the capture in the current palette.
 */
#include "platform/x11/X11DisplayDevices.h"

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <vector>

#include "platform/x11/X11DamageReporter.h"
#include "platform/x11/X11Screen.h"

namespace platform::x11 {

// The mirror device's escape state, shared by the devices object and every context on it: the
// mapped event, the reporter that watches the screen while an event is mapped, and the records
// waiting for escape 5003.
class CX11MirrorDevice {
public:
    // log null: nothing is logged. The device may outlive the devices object (a context keeps
    // it), so it keeps no reference into that object.
    CX11MirrorDevice(plexon::CLogger* log, std::string displayName,
                     std::shared_ptr<CDisplayEventTable> events)
        : m_log(log ? *log : m_quietLog),
          m_displayName(std::move(displayName)),
          m_events(std::move(events)) {}
    // Unmap stops the reporter before the queue and mutexes it calls back into are destroyed.
    ~CX11MirrorDevice() { Unmap(); }

    // Returns 1 on success, 0 for any code the device does not know, and -1 when Map or NextRecord
    // rejects its input or cannot start.
    int Escape(int code, const BYTE* in, std::size_t inLength, BYTE* out, std::size_t outLength) {
        switch (code) {
            case kMirrorMapEvent:
                return Map(in, inLength);
            case kMirrorUnmapEvent:
                Unmap();
                return 1;
            case kMirrorEventData:
                return NextRecord(out, outLength);
            case kMirrorFirstViewer:
                StartReporting();
                return 1;
            case kMirrorLastViewer:
                StopReporting();
                return 1;
            default:
                return 0;
        }
    }

private:
    // Mapping again replaces the earlier event and reporter. On any failure no event is left
    // mapped, and m_reporting is kept as it was.
    int Map(const BYTE* in, std::size_t inLength) {
        DWORD handle = 0;
        if (!ReadEventHandle(in, inLength, handle)) {
            m_log.Log1("CX11MirrorDevice: map event: %zu bytes of input, 4 expected\n", inLength);
            return -1;
        }
        auto event = m_events->Find(handle);
        if (!event) {
            m_log.Log1("CX11MirrorDevice: map event: no event has handle %u\n", handle);
            return -1;
        }
        std::lock_guard mapLock(m_mapMutex);
        // The old reporter is stopped first, so no batch from it can reach the new event or the
        // cleared queue.
        m_reporter.reset();
        {
            std::lock_guard lock(m_mutex);
            m_event = event;
            m_queue.Clear();
        }
        // The callback holds this; it stays valid because Unmap and the destructor reset
        // m_reporter before anything it touches goes away.
        m_reporter = CX11DamageReporter::Start(
            m_log, m_displayName, [this](const std::vector<MirrorEvent>& batch) { Take(batch); });
        // Without a reporter nothing would ever set the event, so the map is undone and -1
        // returned.
        if (!m_reporter) {
            std::lock_guard lock(m_mutex);
            m_event.reset();
            return -1;
        }
        return 1;
    }

    void Unmap() {
        std::lock_guard mapLock(m_mapMutex);
        // Joined here, without m_mutex: the reporter's last batch may still be taking it.
        m_reporter.reset();
        std::lock_guard lock(m_mutex);
        m_event.reset();
        m_queue.Clear();
    }

    // What the server drew before this call is not reported, what it draws afterwards is: the
    // reporter first hands on (to be dropped) every change it has been sent so far.
    void StartReporting() {
        {
            std::lock_guard mapLock(m_mapMutex);
            if (m_reporter)
                m_reporter->Flush();
        }
        // Set only after the flush, so the changes Flush hands on find m_reporting false in Take
        // and are dropped.
        std::lock_guard lock(m_mutex);
        m_reporting = true;
    }

    // Clearing here means a later first viewer never reads records queued for an earlier one.
    void StopReporting() {
        std::lock_guard lock(m_mutex);
        m_reporting = false;
        m_queue.Clear();
    }

    // out must hold kMirrorEventRecordSize bytes, else -1. Each call pops and encodes exactly one
    // record, so the client calls again for each record it wants.
    int NextRecord(BYTE* out, std::size_t outLength) {
        if (!out || outLength < kMirrorEventRecordSize)
            return -1;
        MirrorEvent event;
        {
            std::lock_guard lock(m_mutex);
            event = m_queue.Pop();
        }
        EncodeMirrorEvent(event, out);
        return 1;
    }

    // On the reporter's thread.
    void Take(const std::vector<MirrorEvent>& batch) {
        std::shared_ptr<CManualResetEvent> event;
        {
            std::lock_guard lock(m_mutex);
            // Batches arriving while no viewer is active or no event is mapped are discarded
            // whole.
            if (!m_reporting || !m_event)
                return;
            for (const MirrorEvent& e : batch) {
                // Pointer changes become pointer records carrying whether they are full; every
                // other change is queued as its rectangle.
                if (e.type == kMirrorPointerChangedFull || e.type == kMirrorPointerChanged)
                    m_queue.PushPointer(e.type == kMirrorPointerChangedFull);
                else
                    m_queue.PushRect(e.rect);
            }
            // The event is set only when something is waiting to be read.
            if (m_queue.Size() == 0)
                return;
            event = m_event;
        }
        // Set runs after m_mutex is released, on a copy that keeps the event alive even if m_event
        // is reset meanwhile.
        event->Set();
    }

    // m_log refers to this logger when the constructor is given a null one.
    plexon::CLogger m_quietLog{"X11MirrorDevice", plexon::CLogger::DeferInit{}};
    plexon::CLogger& m_log;
    const std::string m_displayName;
    const std::shared_ptr<CDisplayEventTable> m_events;
    std::mutex m_mapMutex;  // serialises map and unmap; the reporter never takes it
    std::unique_ptr<CX11DamageReporter> m_reporter;
    std::mutex m_mutex;  // guards the fields below, which the reporter's thread reaches too
    // The event named by the last successful map escape; null while unmapped.
    std::shared_ptr<CManualResetEvent> m_event;
    // Turned on by the first-viewer escape and off by the last-viewer one, independently of
    // mapping.
    bool m_reporting = false;
    CMirrorEventQueue m_queue;
};

namespace {

// Every mirror context shares the one device, so escapes from all of them act on the same queue
// and mapping, and the device lives on while any context holds it.
class CMirrorContext : public IDeviceContext {
public:
    explicit CMirrorContext(std::shared_ptr<CX11MirrorDevice> device)
        : m_device(std::move(device)) {}
    int Escape(int code, const BYTE* in, std::size_t inLength, BYTE* out,
               std::size_t outLength) override {
        return m_device->Escape(code, in, inLength, out, outLength);
    }

private:
    std::shared_ptr<CX11MirrorDevice> m_device;
};

// The X screen answers no private escape.
class CScreenContext : public IDeviceContext {
public:
    int Escape(int, const BYTE*, std::size_t, BYTE*, std::size_t) override { return 0; }
};

// Both extensions are required; the event and error bases they report are not kept.
bool HasChangeExtensions(Display* d) {
    int event = 0, error = 0;
    return XDamageQueryExtension(d, &event, &error) && XFixesQueryExtension(d, &event, &error);
}

// Bits per pixel of the screen's default depth as images carry it (32 for depth 24).
int ScreenBitsPerPixel(Display* d) {
    const int depth = DefaultDepth(d, DefaultScreen(d));
    int count = 0;
    XPtr<XPixmapFormatValues> formats(XListPixmapFormats(d, &count));
    // When no format has the default depth, or the list is not returned, the depth itself is used,
    // so a depth of 24 without a matching format gives 24.
    for (int i = 0; formats && i < count; ++i)
        if (formats.get()[i].depth == depth)
            return formats.get()[i].bits_per_pixel;
    return depth;
}

}  // namespace

// The connection is opened here, so the constructor always receives an open display.
std::unique_ptr<CX11DisplayDevices> CX11DisplayDevices::Create(plexon::CLogger* log,
                                                               const char* displayName) {
    auto display = CXDisplay::Open(displayName);
    if (!display) {
        if (log)
            log->Log1("CX11DisplayDevices: cannot open the X display\n");
        return nullptr;
    }
    return std::unique_ptr<CX11DisplayDevices>(
        new CX11DisplayDevices(log, displayName, std::move(display)));
}

// m_events is handed to the mirror, so handles from RegisterEvent are the ones Map can find.
// m_screenBits is read once, here.
CX11DisplayDevices::CX11DisplayDevices(plexon::CLogger* log, const char* displayName,
                                       std::unique_ptr<CXDisplay> display)
    : m_log(log ? *log : m_quietLog),
      m_displayName(displayName ? displayName : ""),
      m_display(std::move(display)),
      m_palette(std::make_shared<CPaletteMap>(CPaletteMap::DefaultColors())),
      m_events(std::make_shared<CDisplayEventTable>()) {
    Display* d = m_display->Get();
    m_screenBits = ScreenBitsPerPixel(d);
    // Without the extensions m_mirror stays null, so Find never matches the mirror's name and
    // EnumDisplayDevices ends after index 0.
    if (HasChangeExtensions(d))
        m_mirror = std::make_shared<CX11MirrorDevice>(log, m_displayName, m_events);
    else
        m_log.Log1("CX11DisplayDevices: no DAMAGE or XFIXES, the mirror device is not listed\n");
}

CX11DisplayDevices::~CX11DisplayDevices() = default;

CX11DisplayDevices::Device CX11DisplayDevices::Find(const std::string& name) const {
    // An empty name selects the screen.
    if (name.empty() || name == kScreenName)
        return Device::kScreen;
    if (m_mirror && name == kMirrorName)
        return Device::kMirror;
    return Device::kNone;
}

// The root's geometry is read on every call, so the size follows the server, while the bits are
// those found at construction and the frequency is 0.
bool CX11DisplayDevices::ScreenMode(DisplayMode& mode) {
    std::lock_guard lock(m_mutex);
    Display* d = m_display->Get();
    Window root = 0;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    CXErrorTrap trap(d);
    if (!XGetGeometry(d, m_display->Root(), &root, &x, &y, &w, &h, &border, &depth) ||
        trap.Failed()) {
        m_log.Log1("CX11DisplayDevices: cannot read the screen's size\n");
        return false;
    }
    mode = {static_cast<long>(w), static_cast<long>(h), m_screenBits, 0};
    return true;
}

// At most two devices: index 0 is always the screen, index 1 only when the mirror exists.
bool CX11DisplayDevices::EnumDisplayDevices(DWORD index, DisplayDevice& device) {
    if (index == 0) {
        device = {kScreenName, kScreenString, "", ""};
        return true;
    }
    if (index == 1 && m_mirror) {
        device = {kMirrorName, kMirrorDeviceString, kMirrorId, kMirrorKey};
        return true;
    }
    return false;
}

// ScreenMode takes m_mutex itself, and std::mutex is not recursive, so it runs before this
// function locks. For the mirror, index 0 gives 32 bits and index 1 gives 8 bits at the screen's
// current size, and index 2 fails; kCurrentSettings gives the stored bits and frequency. For a
// 1920x1080 screen, index 1 yields 1920x1080 at 8 bits.
bool CX11DisplayDevices::EnumDisplaySettings(const std::string& device, DWORD index,
                                             DisplayMode& mode) {
    const Device which = Find(device);
    if (which == Device::kNone)
        return false;
    DisplayMode screen;
    if (!ScreenMode(screen))
        return false;
    if (which == Device::kScreen) {
        if (index != kCurrentSettings && index != 0)
            return false;
        mode = screen;
        return true;
    }
    if (index == kCurrentSettings) {
        std::lock_guard lock(m_mutex);
        mode = {screen.width, screen.height, m_mirrorBits, m_mirrorFrequency};
        return true;
    }
    static constexpr long kMirrorBits[] = {32, 8};
    if (index >= std::size(kMirrorBits))
        return false;
    mode = {screen.width, screen.height, kMirrorBits[index], 0};
    return true;
}

// Flags are ignored, and a null mode succeeds without changing anything. The screen accepts only
// its own current mode, and nothing changes. The mirror takes any frequency, but only the screen's
// size at 32 or 8 bits, so 1920x1080 at 16 bits on a 1920x1080 screen is logged and refused.
long CX11DisplayDevices::ChangeDisplaySettingsEx(const std::string& device, const DisplayMode* mode,
                                                 DWORD) {
    const Device which = Find(device);
    if (which == Device::kNone)
        return kDispChangeBadParam;
    if (!mode)
        return kDispChangeSuccessful;
    DisplayMode screen;
    if (!ScreenMode(screen))
        return kDispChangeFailed;
    const bool screenSize = mode->width == screen.width && mode->height == screen.height;
    if (which == Device::kScreen)
        return screenSize && mode->bitsPerPel == screen.bitsPerPel ? kDispChangeSuccessful
                                                                   : kDispChangeBadMode;
    if (!screenSize || (mode->bitsPerPel != 32 && mode->bitsPerPel != 8)) {
        m_log.Log2("CX11DisplayDevices: mirror mode %ldx%ld %ld bits is not offered\n", mode->width,
                   mode->height, mode->bitsPerPel);
        return kDispChangeBadMode;
    }
    // The stored mode shows in later kCurrentSettings queries and later OpenSurface calls;
    // surfaces already open keep their own mode.
    std::lock_guard lock(m_mutex);
    m_mirrorBits = mode->bitsPerPel;
    m_mirrorFrequency = mode->frequency;
    return kDispChangeSuccessful;
}

// Returns null for an unknown name.
std::unique_ptr<IDeviceContext> CX11DisplayDevices::CreateDC(const std::string& device) {
    switch (Find(device)) {
        case Device::kScreen:
            return std::make_unique<CScreenContext>();
        case Device::kMirror:
            return std::make_unique<CMirrorContext>(m_mirror);
        case Device::kNone:
            break;
    }
    return nullptr;
}

// The returned handle is what the mirror's map escape expects as its input.
DWORD CX11DisplayDevices::RegisterEvent(std::shared_ptr<CManualResetEvent> event) {
    return m_events->Register(std::move(event));
}

void CX11DisplayDevices::UnregisterEvent(DWORD handle) {
    m_events->Unregister(handle);
}

// Each call opens a new capture through CX11Screen, passing null so that the server comes from
// $DISPLAY when no name was given.
std::unique_ptr<IScreen> CX11DisplayDevices::OpenSurface(const std::string& device) {
    const Device which = Find(device);
    if (which == Device::kNone)
        return nullptr;
    auto screen =
        CX11Screen::Create(m_log, m_displayName.empty() ? nullptr : m_displayName.c_str());
    if (!screen)
        return nullptr;
    std::shared_ptr<const CPaletteMap> palette;
    {
        std::lock_guard lock(m_mutex);
        // The screen device never gets a palette; the mirror gets one only while its stored mode
        // is 8 bits.
        if (which == Device::kMirror && m_mirrorBits == 8)
            palette = m_palette;
    }
    if (palette)
        return std::make_unique<CPalettedScreen>(std::move(screen), std::move(palette));
    return screen;
}

// The map is built before locking, to keep the critical section short. Surfaces already holding
// the previous map keep it alive through their shared_ptr.
void CX11DisplayDevices::SetSurfacePalette(const std::array<RGBQUAD, 256>& colors) {
    auto palette = std::make_shared<const CPaletteMap>(colors);
    std::lock_guard lock(m_mutex);
    m_palette = std::move(palette);
}

}  // namespace platform::x11
