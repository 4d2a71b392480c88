// Program icons on X11: the window's own _NET_WM_ICON (the size nearest 32 pixels), else the
// icon its desktop file names (found by WM_CLASS among the XDG data folders' applications, the
// icon file looked up in the hicolor theme and pixmaps), else none.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/Logger.h"
#include "platform/ProgramIcons.h"
#include "platform/x11/XDisplay.h"

namespace platform::x11 {

// An ARGB picture (0xAARRGGBB, row-major) as PNG bytes; empty on failure.
std::string EncodePng(int width, int height, const std::vector<std::uint32_t>& argb);

// The best picture of a _NET_WM_ICON value (width, height, pixels, repeated): the one whose
// size is nearest to `wanted`; pictures that do not fit the value or exceed
// kMaxProgramIconSide are skipped. False when none is usable.
bool PickIcon(const std::vector<unsigned long>& value, int wanted, int& width, int& height,
              std::vector<std::uint32_t>& argb);

// The PNG file a desktop file names for a WM_CLASS (instance or class name), searched in the
// given data folders (each holding applications/ and icons/); empty when none.
std::string DesktopIconFile(const std::string& instance, const std::string& className,
                            const std::vector<std::string>& dataFolders);

// $XDG_DATA_HOME (or ~/.local/share) then $XDG_DATA_DIRS (or /usr/local/share:/usr/share).
std::vector<std::string> XdgDataFolders();

class CX11ProgramIcons : public IProgramIcons {
public:
    static std::unique_ptr<CX11ProgramIcons> Create(plexon::CLogger& log,
                                                    const char* displayName = nullptr);
    std::string IconPng(HWND window) override;

private:
    CX11ProgramIcons(plexon::CLogger& log, std::unique_ptr<CXDisplay> display)
        : m_log(log), m_display(std::move(display)) {}

    plexon::CLogger& m_log;
    std::mutex m_mutex;  // one request at a time on the connection
    std::unique_ptr<CXDisplay> m_display;
    std::map<std::string, std::string> m_byClass;  // desktop-file icons already looked up
};

}  // namespace platform::x11
