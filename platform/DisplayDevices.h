// The display devices as the capture engine sees them: a list of devices, their display modes,
// a device context that answers private escapes, and the device's own surface to capture from.
// The mirror device is the one whose device string is kMirrorDeviceString: it tells the
// capture engine where the screen changed (escape 5003 after it signals the mapped event)
// instead of the engine comparing pictures on a timer.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Screen.h"
#include "platform/WinTypes.h"

namespace platform {

inline constexpr const char* kMirrorDeviceString = "Quorvane Mirror Driver";

// The mirror device's escapes.
inline constexpr int kMirrorMapEvent = 5000;    // in: the event's 4-byte handle
inline constexpr int kMirrorUnmapEvent = 5001;  // no data
inline constexpr int kMirrorEventData = 5003;   // out: one 44-byte record
inline constexpr int kMirrorFirstViewer = 5004;
inline constexpr int kMirrorLastViewer = 5005;

// One record of escape 5003: eleven 32-bit little-endian words; word 1 the type, words 3..6
// a rectangle (left, top, right, bottom) for types 1 and 2.
inline constexpr std::size_t kMirrorEventRecordSize = 44;
enum MirrorEventType : std::uint32_t {
    kMirrorNoMoreEvents = 0,
    kMirrorChangedRect = 1,
    kMirrorChangedRect2 = 2,
    kMirrorPointerChanged = 3,
    kMirrorPointerChangedFull = 4,
};

struct DisplayDevice {
    std::string name;    // e.g. "\\\\.\\DISPLAY2"
    std::string string;  // what the device is, e.g. kMirrorDeviceString
    std::string id;
    std::string key;  // its registry key
};

struct DisplayMode {
    long width = 0;
    long height = 0;
    long bitsPerPel = 0;
    long frequency = 0;  // the mirror device takes a colour hint here (2: 4-bit, 3: 8-bit)
};

// The index of EnumDisplaySettings that reads the current mode.
inline constexpr DWORD kCurrentSettings = 0xFFFFFFFF;

// ChangeDisplaySettingsEx results and flags, as the engine logs them.
inline constexpr long kDispChangeSuccessful = 0;
inline constexpr long kDispChangeRestart = 1;
inline constexpr long kDispChangeFailed = -1;
inline constexpr long kDispChangeBadMode = -2;
inline constexpr long kDispChangeNotUpdated = -3;
inline constexpr long kDispChangeBadFlags = -4;
inline constexpr long kDispChangeBadParam = -5;
inline constexpr DWORD kCdsUpdateRegistry = 0x00000001;
inline constexpr DWORD kCdsGlobal = 0x00000008;

// A manual-reset event: stays signalled until reset. Waits are on a condition, never a sleep.
class CManualResetEvent {
public:
    void Set() {
        {
            std::lock_guard lock(m_mutex);
            m_signalled = true;
        }
        m_changed.notify_all();
    }
    void Reset() {
        std::lock_guard lock(m_mutex);
        m_signalled = false;
    }
    // True when signalled within the timeout.
    bool Wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] { return m_signalled; });
    }
    bool IsSet() {
        std::lock_guard lock(m_mutex);
        return m_signalled;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_signalled = false;
};

// A device context on one display device: the escapes it answers.
class IDeviceContext {
public:
    virtual ~IDeviceContext() = default;
    // ExtEscape: non-zero when the device handled the code, positive on success. `in` and
    // `out` are the escape's input and output bytes (either may be empty).
    virtual int Escape(int code, const BYTE* in, std::size_t inLength, BYTE* out,
                       std::size_t outLength) = 0;
};

class IDisplayDevices {
public:
    virtual ~IDisplayDevices() = default;
    // The index-th device, false past the last.
    virtual bool EnumDisplayDevices(DWORD index, DisplayDevice& device) = 0;
    // The index-th mode of a device (kCurrentSettings: its current one; an empty device name:
    // the screen's), false past the last.
    virtual bool EnumDisplaySettings(const std::string& device, DWORD index, DisplayMode& mode) = 0;
    // Applies a mode to a device (none: what the registry holds for it); a kDispChange* result.
    virtual long ChangeDisplaySettingsEx(const std::string& device, const DisplayMode* mode,
                                         DWORD flags) = 0;
    // A context on a device for its escapes; null when there is no such device.
    virtual std::unique_ptr<IDeviceContext> CreateDC(const std::string& device) = 0;
    // A handle for an event, to hand to a device in escape 5000 (4 bytes, little-endian); the
    // devices keep only what they are given.
    virtual DWORD RegisterEvent(std::shared_ptr<CManualResetEvent> event) = 0;
    virtual void UnregisterEvent(DWORD handle) = 0;
    // The device's own surface to capture from, in its current mode; null when it has none.
    virtual std::unique_ptr<IScreen> OpenSurface(const std::string& device) = 0;
    // The colours a surface in an 8-bit mode reduces the screen to (its DIBs' colour table).
    virtual void SetSurfacePalette(const std::array<RGBQUAD, 256>& colors) = 0;
};

}  // namespace platform
