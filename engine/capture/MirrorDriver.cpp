/*
 * Drives a mirror display device through escape calls on a device context opened for it. Start
 * finds the device, opens the context, registers a manual-reset event and maps it into the driver.
 * Unless only probing, it also starts a thread that waits on the event, drains change records into
 * a region and hands them to the host. m_bInUse, guarded by m_stopLock and signalled through
 * m_stopChanged, tells the thread to end and cuts its pauses short. m_contextLock lets Stop drop
 * the context between the thread's escapes, and Stop runs before every Start and from the
 * destructor.
 */
#include "engine/capture/MirrorDriver.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "platform/Registry.h"

namespace plexon::capture {

using namespace std::chrono_literals;

namespace {

// These are the idle pause, the longest wait for the event before host state is checked again, the
// settle delay, and the side length that both sides of a change box must exceed to count as large.
constexpr auto kIdlePause = 100ms;
constexpr auto kEventWait = 1000ms;
constexpr auto kSettlePause = 100ms;
constexpr long kLargeSide = 500;

// Reads the index-th 32-bit word of a record, little-endian: bytes 01 02 00 00 give 0x201.
std::uint32_t Word(const BYTE* record, int index) {
    const BYTE* p = record + 4 * index;
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The device's sub-key name: its registry key from "\DEVICE" on, without the backslash,
// upper-cased; "DEVICE0" when the key has none.
std::string DeviceSubKey(const std::string& key) {
    std::string upper(key);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Only the first \DEVICE counts: a key ending "abc\Device3" gives "DEVICE3".
    const std::size_t at = upper.find("\\DEVICE");
    return at == std::string::npos ? std::string("DEVICE0") : upper.substr(at + 1);
}

}  // namespace

CMirrorDriver::CMirrorDriver(platform::IDisplayDevices& devices, CLogger& log)
    : m_devices(devices), m_log(log) {}

CMirrorDriver::~CMirrorDriver() {
    Stop();
}

bool CMirrorDriver::FindDevice(platform::DisplayDevice& found, bool logAll) {
    platform::DisplayDevice device;
    // Devices are enumerated by index until enumeration fails, and the first whose description
    // string matches is taken; with logAll, every device up to that one is logged.
    for (DWORD index = 0; m_devices.EnumDisplayDevices(index, device); ++index) {
        if (logAll)
            m_log.Log2("DevNum:%d\nName:%s\nString:%s\nID:%s\nKey:%s\n\n", static_cast<int>(index),
                       device.name.c_str(), device.string.c_str(), device.id.c_str(),
                       device.key.c_str());
        if (device.string == platform::kMirrorDeviceString) {
            if (logAll)
                m_log.Log2("Found Mirror Driver - DevNum:%d\nName:%s\nString:%s\nID:%s\nKey:%s\n\n",
                           static_cast<int>(index), device.name.c_str(), device.string.c_str(),
                           device.id.c_str(), device.key.c_str());
            found = device;
            return true;
        }
    }
    if (logAll)
        m_log.Log1("No '%s' found.\n", platform::kMirrorDeviceString);
    return false;
}

void CMirrorDriver::Attach(bool attach) {
    platform::DisplayDevice device;
    // Without a mirror device there is nothing to attach or detach, and nothing is logged.
    if (!FindDevice(device, false))
        return;
    const std::string path =
        "SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\"
        "Services\\qvmirror\\" +
        DeviceSubKey(device.key);
    // The device's own sub-key under the driver's service key; if it cannot be opened, the display
    // settings are left unchanged.
    const auto key = platform::CRegKey::Create(platform::HKEY_LOCAL_MACHINE, path);
    if (!key) {
        m_log.Log1("Can't access registry for read\n");
        return;
    }
    if (!key->SetDword("Attach.ToDesktop", attach ? 1 : 0))
        m_log.Log1("Can't set Attach.ToDesktop\n");
    // A null mode with no flags asks for the registry settings to be applied again, which picks up
    // the value just written.
    m_devices.ChangeDisplaySettingsEx(device.name, nullptr, 0);
}

int CMirrorDriver::EscapeUntilHandled(int code, const BYTE* in, std::size_t inLength) {
    // A device answers 0 while it cannot take the escape yet; it is asked again.
    for (;;) {
        int result;
        {
            // The lock is held for a single escape only, so Stop can take it between retries; once
            // Stop has dropped the context, the loop ends with -1.
            std::lock_guard lock(m_contextLock);
            if (!m_context)
                return -1;
            result = m_context->Escape(code, in, inLength, nullptr, 0);
        }
        if (code == platform::kMirrorUnmapEvent && !m_bInUse)
            m_log.Log2("nRet = %d (last error = 0x%lx)\n", result, 0UL);
        // Any nonzero answer ends the loop, negative ones included, so callers never get 0.
        if (result != 0)
            return result;
        // The device tells nothing when it can take the escape: it is asked again shortly.
        std::this_thread::sleep_for(1ms);
    }
}

bool CMirrorDriver::MapEvent() {
    // The registered handle goes to the driver as four little-endian bytes.
    const BYTE handle[4] = {static_cast<BYTE>(m_eventHandle), static_cast<BYTE>(m_eventHandle >> 8),
                            static_cast<BYTE>(m_eventHandle >> 16),
                            static_cast<BYTE>(m_eventHandle >> 24)};
    const int result = EscapeUntilHandled(platform::kMirrorMapEvent, handle, sizeof handle);
    // Since 0 is never returned, failure here means a negative answer or no context.
    if (result < 1) {
        m_log.Log1("QV_MIRROR_MAP_EVENT - failed, nRet = %d (last error = 0x%lx)\n", result, 0UL);
        return false;
    }
    return true;
}

bool CMirrorDriver::Start(bool probeOnly, int screenBitsPerPixel, IMirrorHost* host) {
    // Stopping first releases any thread, event and context left from an earlier Start, so Start
    // can be called again.
    Stop();
    m_bInUse = false;
    m_bSurface = false;
    m_deviceName.clear();
    platform::DisplayMode current;
    // The current mode is read only as a check; if it fails, Start returns before touching any
    // device.
    if (!m_devices.EnumDisplaySettings("", platform::kCurrentSettings, current)) {
        m_log.Log1("devmode is NULL\n");
        return false;
    }
    platform::DisplayDevice device;
    if (!FindDevice(device, true))
        return false;
    // SelectMode and OpenSurface address the device by this name.
    m_deviceName = device.name;
    {
        std::lock_guard lock(m_contextLock);
        m_context = m_devices.CreateDC(device.name);
    }
    if (!m_context) {
        m_log.Log1("CreateDC for mirror driver failed\n");
        return false;
    }
    m_event = std::make_shared<platform::CManualResetEvent>();
    m_eventHandle = m_devices.RegisterEvent(m_event);
    if (m_eventHandle == 0) {
        m_log.Log1("CreateEvent for mirror dirver failed\n");
        Stop();
        return false;
    }
    if (!MapEvent()) {
        Stop();
        return false;
    }
    m_bInUse = true;
    // A surface is used only for screens deeper than 8 bits per pixel.
    m_bSurface = screenBitsPerPixel > 8;
    // A probe, or a start without a host, keeps the context and the mapped event but runs no
    // thread.
    if (!probeOnly && host)
        m_thread = std::thread(&CMirrorDriver::ThreadMain, this, host);
    return true;
}

void CMirrorDriver::Stop() {
    {
        // Clearing the flag under the lock and notifying ends any pause in the thread at once, and
        // setting the event below ends its wait.
        std::lock_guard lock(m_stopLock);
        m_bInUse = false;
    }
    m_stopChanged.notify_all();
    m_bSurface = false;
    if (m_event) {
        m_event->Set();  // the thread ends
        EscapeUntilHandled(platform::kMirrorUnmapEvent, nullptr, 0);
    }
    if (m_thread.joinable())
        m_thread.join();
    // Unregistering and dropping the event come after the join, so the thread never waits on a
    // released event.
    if (m_eventHandle != 0) {
        m_devices.UnregisterEvent(m_eventHandle);
        m_eventHandle = 0;
    }
    m_event.reset();
    std::lock_guard lock(m_contextLock);
    m_context.reset();
}

void CMirrorDriver::FirstViewer() {
    // Both viewer escapes are sent only while the driver is in use.
    if (m_bInUse)
        EscapeUntilHandled(platform::kMirrorFirstViewer, nullptr, 0);
}

void CMirrorDriver::LastViewer() {
    if (m_bInUse)
        EscapeUntilHandled(platform::kMirrorLastViewer, nullptr, 0);
}

bool CMirrorDriver::SelectMode(long width, long height, long bitsPerPel, long colorHint) {
    platform::DisplayMode mode;
    bool found = false;
    // Modes of the mirror device are scanned by index, each one logged, until width, height and
    // depth all match; if none matches, false is returned and the driver is left untouched.
    for (DWORD index = 0; m_devices.EnumDisplaySettings(m_deviceName, index, mode); ++index) {
        m_log.Log2("Devmode %d\n", static_cast<int>(index));
        m_log.Log2("   Screen width  -- %li\n", mode.width);
        m_log.Log2("   Screen height -- %li\n", mode.height);
        m_log.Log2("   Bits per pel  -- %li\n", mode.bitsPerPel);
        m_log.Log2("   Frequency     -- %li\n", mode.frequency);
        if (mode.width == width && mode.height == height && mode.bitsPerPel == bitsPerPel) {
            found = true;
            break;
        }
    }
    if (!found)
        return false;
    // A non-negative colorHint replaces the chosen mode's frequency field before the change.
    if (colorHint >= 0)
        mode.frequency = colorHint;
    {
        int result;
        {
            std::lock_guard lock(m_contextLock);
            // This unmap is tried once rather than retried, and an answer of 0 is logged as a
            // failure too.
            result = m_context
                         ? m_context->Escape(platform::kMirrorUnmapEvent, nullptr, 0, nullptr, 0)
                         : -1;
        }
        if (result < 1)
            m_log.Log1("ExtEscape(QV_MIRROR_UNMAP_EVENT) failed nRet = %d (last error = 0x%lx)\n",
                       result, 0UL);
    }
    const long changed = m_devices.ChangeDisplaySettingsEx(
        m_deviceName, &mode, platform::kCdsUpdateRegistry | platform::kCdsGlobal);
    switch (changed) {
        case platform::kDispChangeBadParam:
            m_log.Log1(
                "ChangeDisplaySettingsEx returned - An invalid parameter was passed in. "
                "This can include an invalid flag or combination of flags.\n");
            break;
        case platform::kDispChangeBadFlags:
            m_log.Log1(
                "ChangeDisplaySettingsEx returned - An invalid set of flags was passed "
                "in.\n");
            break;
        case platform::kDispChangeNotUpdated:
            m_log.Log1(
                "ChangeDisplaySettingsEx returned - Windows NT/2000/XP: Unable to write "
                "settings to the registry.\n");
            break;
        case platform::kDispChangeBadMode:
            m_log.Log1(
                "ChangeDisplaySettingsEx returned - The graphics mode is not "
                "supported.\n");
            break;
        case platform::kDispChangeFailed:
            m_log.Log1(
                "ChangeDisplaySettingsEx returned - The display driver failed the "
                "specified graphics mode.\n");
            break;
        case platform::kDispChangeSuccessful:
            m_log.Log2("Display change successful\n");
            break;
        case platform::kDispChangeRestart:
            m_log.Log1("Display change requires restart??\n");
            break;
        default:
            m_log.Log1("Display change failed with %ld\n", changed);
            break;
    }
    // Whatever the change returned, the event is mapped again, first-viewer is sent, and the call
    // reports success.
    MapEvent();
    EscapeUntilHandled(platform::kMirrorFirstViewer, nullptr, 0);
    return true;
}

std::unique_ptr<platform::IScreen> CMirrorDriver::OpenSurface() {
    return m_devices.OpenSurface(m_deviceName);
}

// Reads records until the driver reports no more, an escape fails, a type is unknown or the
// context is gone. pointer and forced are only ever set, never cleared, so the caller clears them
// first.
void CMirrorDriver::DrainEvents(platform::CRegion& region, bool& pointer, bool& forced) {
    BYTE record[platform::kMirrorEventRecordSize];
    for (;;) {
        int result;
        {
            std::lock_guard lock(m_contextLock);
            if (!m_context)
                return;
            result =
                m_context->Escape(platform::kMirrorEventData, nullptr, 0, record, sizeof record);
        }
        if (result < 1) {
            m_log.Log1("Failed trying to get event data!\n");
            return;
        }
        const std::uint32_t type = Word(record, 1);
        switch (type) {
            case platform::kMirrorNoMoreEvents:
                return;
            case platform::kMirrorChangedRect:
            case platform::kMirrorChangedRect2: {
                // Words 3 to 6 are left, top, right and bottom, read as signed 32-bit values; an
                // empty or inverted rectangle is skipped.
                const RECT rect{static_cast<LONG>(static_cast<std::int32_t>(Word(record, 3))),
                                static_cast<LONG>(static_cast<std::int32_t>(Word(record, 4))),
                                static_cast<LONG>(static_cast<std::int32_t>(Word(record, 5))),
                                static_cast<LONG>(static_cast<std::int32_t>(Word(record, 6)))};
                if (rect.left < rect.right && rect.top < rect.bottom)
                    region.Union(rect);
                break;
            }
            case platform::kMirrorPointerChanged:
                pointer = true;
                break;
            case platform::kMirrorPointerChangedFull:
                pointer = true;
                forced = true;
                break;
            default:
                m_log.Log1("Unknown type (%ld) getting Event Data\n", static_cast<long>(type));
                return;
        }
    }
}

void CMirrorDriver::ThreadMain(IMirrorHost* host) {
    const std::shared_ptr<platform::CManualResetEvent> event = m_event;
    platform::CRegion work;
    // Pauses end early when the driver stops.
    auto pause = [&](std::chrono::milliseconds length) {
        std::unique_lock lock(m_stopLock);
        m_stopChanged.wait_for(lock, length, [&] { return !m_bInUse; });
    };
    while (m_bInUse) {
        // With no participants, the host gets an idle call every 100 ms and the event is not
        // waited on.
        if (!host->MirrorHasParticipants()) {
            host->MirrorIdle();
            pause(kIdlePause);
            continue;
        }
        if (!host->MirrorCaptureEnabled()) {
            pause(kIdlePause);
            continue;
        }
        // A flagged full update is reported as an empty region with both pointer and forced set,
        // before any wait.
        if (host->MirrorFullUpdateFlagged())
            host->MirrorChanges(platform::CRegion(), true, true);
        // A timeout only returns to the top, so participants and settings are checked again at
        // least once a second.
        if (!event->Wait(kEventWait))
            continue;
        // Stop sets the event, so a wakeup may be the signal to end.
        if (!m_bInUse)
            break;
        m_log.Log3("Event signalled\n");
        // The event is reset before draining, so a signal raised while records are read stays set
        // for the next wait instead of being lost.
        event->Reset();
        bool pointer = false, forced = false;
        work.Clear();
        DrainEvents(work, pointer, forced);
        // An empty region is reported only when the pointer changed.
        if (work.IsEmpty()) {
            if (pointer)
                host->MirrorChanges(work, pointer, forced);
            else
                m_log.Log2("Event Region is Empty\n");
            continue;
        }
        const RECT box = work.Box();
        // Example: a 600 x 400 box gets no settle pause, since only one side exceeds 500, but a
        // 600 x 600 box does. The records are already drained, so changes made during the pause
        // arrive with the next event.
        if (host->MirrorApplicationMode() ||
            (box.right - box.left > kLargeSide && box.bottom - box.top > kLargeSide)) {
            m_log.Log3("Sleeping before processing mirror event\n");
            pause(kSettlePause);
            m_log.Log3("Done Sleeping\n");
        }
        host->MirrorChanges(work, pointer, forced);
    }
}

}  // namespace plexon::capture
