// What the sharing UI's objects run on in a desktop session: the X server's window list,
// title-bar tags, program icons and message boxes, GTK page windows with the script bridge,
// the notification area's icon, and the presenter control made on a control thread of its own
// with the X backends on that thread's loop. Made and used on the thread of the GTK main loop
// (the objects' page windows are GTK windows).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log/Logger.h"
#include "engine/capture/ControllerHost.h"
#include "platform/MsgWindow.h"
#include "sharingui/ApplicationSharing.h"
#include "sharingui/gtk/ScriptBridge.h"
#include "sharingui/objects/SharingUiSite.h"

namespace plexon::sharingui {

struct SharingDesktopSettings {
    std::string display;  // empty: $DISPLAY
    // The presenter control's libraries when its class is not registered, in the order tried.
    std::vector<std::filesystem::path> controlLibraries;
    // The X backends the presenter control captures with, on the loop given (the control
    // thread's).
    std::function<capture::ControllerPlatform(platform::CMessageLoop&)> makeControlPlatform;
    // Wraps the page windows (for example to report them); unset: the GTK windows as they are.
    std::function<std::unique_ptr<IPageWindows>(IPageWindows& pages)> wrapPages;
};

class CSharingDesktop {
public:
    // Null, with the reason in error, when the X display cannot be opened.
    static std::unique_ptr<CSharingDesktop> Create(platform::CMessageLoop& loop, CLogger& log,
                                                   SharingDesktopSettings settings,
                                                   std::string& error);
    // Whatever the objects were given goes; the control thread last, once the objects (which
    // release the control on it) are gone.
    ~CSharingDesktop();
    CSharingDesktop(const CSharingDesktop&) = delete;
    CSharingDesktop& operator=(const CSharingDesktop&) = delete;

    const SharingUiServices& Services() const;
    // The application list's icons as data URLs.
    objects::IconDataUrlFn IconDataUrl() const;
    // The pages' way to the objects: the host registers them and allows the pages' origin.
    CScriptBridge& Bridge();

private:
    struct Parts;
    explicit CSharingDesktop(std::unique_ptr<Parts> parts);

    std::unique_ptr<Parts> m_parts;
};

}  // namespace plexon::sharingui
