// The display devices of an X server: the X screen itself, and, when the server has DAMAGE and
// XFIXES, a mirror device whose escapes report where the screen changed (from XDamage on the
// root window, on a reporter thread with its own connection) and whose surface captures the
// root window at 32 bits per pixel or reduced to a 256-colour palette.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "common/log/Logger.h"
#include "platform/DisplayDevices.h"
#include "platform/MirrorEvents.h"
#include "platform/PalettedScreen.h"
#include "platform/x11/XDisplay.h"

namespace platform::x11 {

class CX11MirrorDevice;

class CX11DisplayDevices : public IDisplayDevices {
public:
    static constexpr const char* kScreenName = "\\\\.\\DISPLAY1";
    static constexpr const char* kScreenString = "X11 screen";
    static constexpr const char* kMirrorName = "\\\\.\\DISPLAYV1";
    static constexpr const char* kMirrorId = "qvmirror";
    static constexpr const char* kMirrorKey =
        "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvmirror\\Device0";

    // Null, with one log line, when the display cannot be opened. log null: nothing is logged.
    // displayName null: $DISPLAY.
    static std::unique_ptr<CX11DisplayDevices> Create(plexon::CLogger* log = nullptr,
                                                      const char* displayName = nullptr);
    ~CX11DisplayDevices() override;

    bool EnumDisplayDevices(DWORD index, DisplayDevice& device) override;
    bool EnumDisplaySettings(const std::string& device, DWORD index, DisplayMode& mode) override;
    long ChangeDisplaySettingsEx(const std::string& device, const DisplayMode* mode,
                                 DWORD flags) override;
    std::unique_ptr<IDeviceContext> CreateDC(const std::string& device) override;
    DWORD RegisterEvent(std::shared_ptr<CManualResetEvent> event) override;
    void UnregisterEvent(DWORD handle) override;
    // The mirror's surface in its current mode (8 bits: reduced with the palette set now), or
    // the X screen's; null for any other device.
    std::unique_ptr<IScreen> OpenSurface(const std::string& device) override;

    // The palette of the mirror's 8-bit surfaces opened from now on.
    void SetSurfacePalette(const std::array<RGBQUAD, 256>& colors) override;
    bool HasMirror() const { return m_mirror != nullptr; }

private:
    enum class Device { kNone, kScreen, kMirror };
    CX11DisplayDevices(plexon::CLogger* log, const char* displayName,
                       std::unique_ptr<CXDisplay> display);
    Device Find(const std::string& name) const;
    // The screen's mode as the server has it now.
    bool ScreenMode(DisplayMode& mode);

    plexon::CLogger m_quietLog{"X11DisplayDevices", plexon::CLogger::DeferInit{}};
    plexon::CLogger& m_log;
    std::string m_displayName;  // empty: $DISPLAY
    std::mutex m_mutex;         // guards the connection and the fields below
    std::unique_ptr<CXDisplay> m_display;
    int m_screenBits = 32;
    long m_mirrorBits = 32;
    long m_mirrorFrequency = 0;
    std::shared_ptr<const CPaletteMap> m_palette;
    std::shared_ptr<CDisplayEventTable> m_events;
    std::shared_ptr<CX11MirrorDevice> m_mirror;  // shared with its contexts; null without DAMAGE
};

}  // namespace platform::x11
