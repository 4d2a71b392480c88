/*
 * Implements the scripted display devices on a State held by shared pointer, so the device
 * contexts and surfaces handed out keep working after the devices object is gone. Setup and drive
 * methods change State under its mutex. The mirror context's Escape reads the same State, logs
 * each code and answers from the pushed records, the mapped event and the per-code overrides.
 * Every surface reads one shared framebuffer, behind a palette lookup when the mirror's current
 * mode has 8 bits per pixel.
 */
#include "platform/virtual/VirtualDisplayDevices.h"

#include <algorithm>

namespace platform {

namespace {

// Compares size and depth only; the fourth member of DisplayMode takes no part in the match.
bool SameMode(const DisplayMode& a, const DisplayMode& b) {
    return a.width == b.width && a.height == b.height && a.bitsPerPel == b.bitsPerPel;
}

class CVirtualMirrorContext : public IDeviceContext {
public:
    explicit CVirtualMirrorContext(std::shared_ptr<CVirtualDisplayDevices::State> state)
        : m_state(std::move(state)) {}

    int Escape(int code, const BYTE* in, std::size_t inLength, BYTE* out,
               std::size_t outLength) override {
        std::shared_ptr<CManualResetEvent> event;
        DWORD handle = 0;
        // Looked up before the state lock: the table has its own.
        if (code == kMirrorMapEvent && ReadEventHandle(in, inLength, handle))
            event = m_state->events.Find(handle);
        // Every code is logged, including those that then fail or are overridden.
        std::lock_guard lock(m_state->mutex);
        m_state->calls.push_back(code);
        int result = 1;
        // A scripted result of 0 or below ends the escape here with no side effect; for example,
        // SetEscapeResult(kMirrorMapEvent, 0) leaves the mapped event as it was. A positive result
        // runs the case below and is returned in place of 1.
        if (auto it = m_state->escapeResults.find(code); it != m_state->escapeResults.end()) {
            result = it->second;
            if (result <= 0)
                return result;
        }
        switch (code) {
            case kMirrorMapEvent:
                // Either no handle could be read from in, or the handle is not in the table.
                if (!event)
                    return -1;
                m_state->mapped = std::move(event);
                return result;
            case kMirrorUnmapEvent:
                m_state->mapped.reset();
                return result;
            case kMirrorEventData:
                // Too small an output buffer fails before a record is popped, so the queue is left
                // intact.
                if (!out || outLength < kMirrorEventRecordSize)
                    return -1;
                EncodeMirrorEvent(m_state->queue.Pop(), out);
                return result;
            case kMirrorFirstViewer:
            case kMirrorLastViewer:
                m_state->reporting = code == kMirrorFirstViewer;
                return result;
            default:
                // Codes with no behaviour of their own report 0 unless the test scripted a result
                // for them.
                return m_state->escapeResults.count(code) ? result : 0;
        }
    }

private:
    std::shared_ptr<CVirtualDisplayDevices::State> m_state;
};

class CNoEscapes : public IDeviceContext {
public:
    int Escape(int, const BYTE*, std::size_t, BYTE*, std::size_t) override { return 0; }
};

// A view of the shared framebuffer that the caller owns.
class CSurfaceView : public IScreen {
public:
    explicit CSurfaceView(std::shared_ptr<CVirtualScreen> screen) : m_screen(std::move(screen)) {}
    int Width() const override { return m_screen->Width(); }
    int Height() const override { return m_screen->Height(); }
    int BitsPerPixel() const override { return m_screen->BitsPerPixel(); }
    CaptureResult Capture(const RECT& source, const CRegion& clip, CDib& dib) override {
        return m_screen->Capture(source, clip, dib);
    }
    void SetDisplayChangeTarget(HWND hWnd) override { m_screen->SetDisplayChangeTarget(hWnd); }

private:
    std::shared_ptr<CVirtualScreen> m_screen;
};

}  // namespace

CVirtualDisplayDevices::CVirtualDisplayDevices(int width, int height)
    : m_state(std::make_shared<State>()) {
    m_state->screen = {width, height, 32, 0};
    // The mirror's 32-bit mode comes first, so it is current; changing to the 8-bit one makes
    // OpenSurface return a paletted surface.
    m_state->mirrorModes = {{width, height, 32, 0}, {width, height, 8, 0}};
    m_state->mirrorCurrent = m_state->mirrorModes.front();
    m_state->palette = std::make_shared<CPaletteMap>(CPaletteMap::DefaultColors());
    m_state->surface = std::make_shared<CVirtualScreen>(width, height);
}

void CVirtualDisplayDevices::SetMirrorListed(bool listed) {
    std::lock_guard lock(m_state->mutex);
    m_state->mirrorListed = listed;
}

void CVirtualDisplayDevices::SetMirrorModes(std::vector<DisplayMode> modes) {
    std::lock_guard lock(m_state->mutex);
    m_state->mirrorModes = std::move(modes);
    // An empty list keeps the previous current mode, so the current-settings query still answers
    // while every index fails.
    if (!m_state->mirrorModes.empty())
        m_state->mirrorCurrent = m_state->mirrorModes.front();
}

void CVirtualDisplayDevices::SetEscapeResult(int code, int result) {
    std::lock_guard lock(m_state->mutex);
    m_state->escapeResults[code] = result;
}

void CVirtualDisplayDevices::SetChangeResult(long result) {
    std::lock_guard lock(m_state->mutex);
    m_state->changeResult = result;
}

void CVirtualDisplayDevices::SetSurfacePalette(const std::array<RGBQUAD, 256>& colors) {
    // The map is built before the lock is taken; only surfaces opened after the swap receive the
    // new palette.
    auto palette = std::make_shared<const CPaletteMap>(colors);
    std::lock_guard lock(m_state->mutex);
    m_state->palette = std::move(palette);
}

void CVirtualDisplayDevices::PushRect(const RECT& rect) {
    std::lock_guard lock(m_state->mutex);
    m_state->queue.PushRect(rect);
}

void CVirtualDisplayDevices::PushPointer(bool full) {
    std::lock_guard lock(m_state->mutex);
    m_state->queue.PushPointer(full);
}

bool CVirtualDisplayDevices::Signal() {
    std::shared_ptr<CManualResetEvent> event;
    {
        std::lock_guard lock(m_state->mutex);
        // The event is copied out under the lock and set after the lock is released, so a thread
        // that Set wakes can call back into the devices without waiting on the mutex.
        event = m_state->mapped;
    }
    if (!event)
        return false;
    event->Set();
    return true;
}

std::vector<int> CVirtualDisplayDevices::Calls() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->calls;
}

std::optional<DisplayMode> CVirtualDisplayDevices::LastMode() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->lastMode;
}

bool CVirtualDisplayDevices::Mapped() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->mapped != nullptr;
}

bool CVirtualDisplayDevices::Reporting() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->reporting;
}

bool CVirtualDisplayDevices::IsScreen(const std::string& device) const {
    return device.empty() || device == kScreenName;
}

bool CVirtualDisplayDevices::IsMirror(const std::string& device) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->mirrorListed && device == kMirrorName;
}

bool CVirtualDisplayDevices::EnumDisplayDevices(DWORD index, DisplayDevice& device) {
    // The screen is always index 0 and needs no lock, because its strings are constants.
    if (index == 0) {
        device = {kScreenName, "Virtual screen", "", ""};
        return true;
    }
    std::lock_guard lock(m_state->mutex);
    // The mirror takes index 1 only while listed; every higher index ends the enumeration.
    if (index == 1 && m_state->mirrorListed) {
        device = {kMirrorName, kMirrorDeviceString, "qvmirror",
                  "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvmirror\\Device0"};
        return true;
    }
    return false;
}

bool CVirtualDisplayDevices::EnumDisplaySettings(const std::string& device, DWORD index,
                                                 DisplayMode& mode) {
    // IsMirror takes the state mutex itself, so it must run before the lock_guard below, since
    // std::mutex is not recursive. The same order holds in ChangeDisplaySettingsEx and
    // OpenSurface.
    const bool mirror = IsMirror(device);
    if (!mirror && !IsScreen(device))
        return false;
    std::lock_guard lock(m_state->mutex);
    if (!mirror) {
        if (index != 0 && index != kCurrentSettings)
            return false;
        mode = m_state->screen;
        return true;
    }
    if (index == kCurrentSettings) {
        mode = m_state->mirrorCurrent;
        return true;
    }
    // With the two default modes, index 1 gives the 8-bit mode and index 2 returns false.
    if (index >= m_state->mirrorModes.size())
        return false;
    mode = m_state->mirrorModes[index];
    return true;
}

long CVirtualDisplayDevices::ChangeDisplaySettingsEx(const std::string& device,
                                                     const DisplayMode* mode, DWORD) {
    const bool mirror = IsMirror(device);
    if (!mirror && !IsScreen(device))
        return kDispChangeBadParam;
    std::lock_guard lock(m_state->mutex);
    // The requested mode is recorded before any scripted result, so LastMode shows it even when
    // the change is made to fail.
    if (mode)
        m_state->lastMode = *mode;
    if (m_state->changeResult)
        return *m_state->changeResult;
    if (!mode)
        return kDispChangeSuccessful;
    if (!mirror)
        return SameMode(*mode, m_state->screen) ? kDispChangeSuccessful : kDispChangeBadMode;
    const auto& modes = m_state->mirrorModes;
    // A mirror mode is accepted only if it is listed. For a 1024x768 mirror with the default list,
    // 1024x768 at 8 bits succeeds and becomes current, while 800x600 at 32 gets kDispChangeBadMode
    // and leaves the current mode alone.
    if (std::none_of(modes.begin(), modes.end(),
                     [&](const DisplayMode& m) { return SameMode(m, *mode); }))
        return kDispChangeBadMode;
    m_state->mirrorCurrent = *mode;
    return kDispChangeSuccessful;
}

std::unique_ptr<IDeviceContext> CVirtualDisplayDevices::CreateDC(const std::string& device) {
    // Each mirror context shares State, so its escapes see the queue and the mapped event the test
    // drives; an unknown device gets null.
    if (IsMirror(device))
        return std::make_unique<CVirtualMirrorContext>(m_state);
    if (IsScreen(device))
        return std::make_unique<CNoEscapes>();
    return nullptr;
}

DWORD CVirtualDisplayDevices::RegisterEvent(std::shared_ptr<CManualResetEvent> event) {
    // The event table does its own locking, so the state mutex is not taken here.
    return m_state->events.Register(std::move(event));
}

void CVirtualDisplayDevices::UnregisterEvent(DWORD handle) {
    m_state->events.Unregister(handle);
}

std::unique_ptr<IScreen> CVirtualDisplayDevices::OpenSurface(const std::string& device) {
    const bool mirror = IsMirror(device);
    if (!mirror && !IsScreen(device))
        return nullptr;
    // The view is made before the lock; both devices read the same framebuffer, and only the
    // mirror at 8 bits per pixel goes through the palette that is current at this moment.
    auto view = std::make_unique<CSurfaceView>(m_state->surface);
    std::lock_guard lock(m_state->mutex);
    if (mirror && m_state->mirrorCurrent.bitsPerPel == 8)
        return std::make_unique<CPalettedScreen>(std::move(view), m_state->palette);
    return view;
}

}  // namespace platform
