// A scripted set of display devices for unit tests of the capture engine: the screen and,
// when listed, a mirror device whose escapes answer from what the test pushes, with results a
// test may replace per code, a log of the escapes called, and a framebuffer as its surface.
// Thread-safe: the engine calls in from its own threads while the test drives.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/DisplayDevices.h"
#include "platform/MirrorEvents.h"
#include "platform/PalettedScreen.h"
#include "platform/virtual/VirtualDesktop.h"

namespace platform {

class CVirtualDisplayDevices : public IDisplayDevices {
public:
    static constexpr const char* kScreenName = "\\\\.\\DISPLAY1";
    static constexpr const char* kMirrorName = "\\\\.\\DISPLAYV1";

    // A screen of the given size at 32 bits per pixel; the mirror is listed with the screen's
    // size at 32 and 8 bits per pixel, its current mode the first.
    CVirtualDisplayDevices(int width, int height);

    // --- What the test sets up.
    void SetMirrorListed(bool listed);
    void SetMirrorModes(std::vector<DisplayMode> modes);
    // Escape `code` returns result from now on; a result above 0 still does what the escape
    // does, 0 or below does nothing else.
    void SetEscapeResult(int code, int result);
    // ChangeDisplaySettingsEx returns result from now on (by default: successful for a listed
    // mode or none, else kDispChangeBadMode).
    void SetChangeResult(long result);
    void SetSurfacePalette(const std::array<RGBQUAD, 256>& colors) override;

    // --- What the test drives: records for escape 5003, then Signal sets the mapped event
    // (false when none is mapped).
    void PushRect(const RECT& rect);
    void PushPointer(bool full);
    bool Signal();
    // The framebuffer every surface reads; paint it while no capture runs.
    CVirtualScreen& Surface() { return *m_state->surface; }

    // --- What the test reads back.
    std::vector<int> Calls() const;               // escape codes in the order called
    std::optional<DisplayMode> LastMode() const;  // of the last ChangeDisplaySettingsEx with one
    bool Mapped() const;
    bool Reporting() const;  // between escapes 5004 and 5005

    bool EnumDisplayDevices(DWORD index, DisplayDevice& device) override;
    bool EnumDisplaySettings(const std::string& device, DWORD index, DisplayMode& mode) override;
    long ChangeDisplaySettingsEx(const std::string& device, const DisplayMode* mode,
                                 DWORD flags) override;
    std::unique_ptr<IDeviceContext> CreateDC(const std::string& device) override;
    DWORD RegisterEvent(std::shared_ptr<CManualResetEvent> event) override;
    void UnregisterEvent(DWORD handle) override;
    std::unique_ptr<IScreen> OpenSurface(const std::string& device) override;

    // Shared with the contexts, which may outlive the devices object.
    struct State {
        mutable std::mutex mutex;
        DisplayMode screen;
        bool mirrorListed = true;
        std::vector<DisplayMode> mirrorModes;
        DisplayMode mirrorCurrent;
        std::map<int, int> escapeResults;
        std::optional<long> changeResult;
        std::optional<DisplayMode> lastMode;
        std::vector<int> calls;
        CMirrorEventQueue queue;
        std::shared_ptr<CManualResetEvent> mapped;
        bool reporting = false;
        std::shared_ptr<const CPaletteMap> palette;
        std::shared_ptr<CVirtualScreen> surface;
        CDisplayEventTable events;
    };

private:
    bool IsScreen(const std::string& device) const;
    bool IsMirror(const std::string& device) const;  // only while listed

    std::shared_ptr<State> m_state;
};

}  // namespace platform
