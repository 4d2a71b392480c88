// What passes between a host and the sharing UI's objects from libplexonui.so: the host's site,
// handed over through IObjectWithSite::SetSite, with the services the sharing UI runs on (its
// loop, the desktop's windows, the page windows, tray, tags and the presenter control's
// factory), the logger, and where the application list's icons come from.
#pragma once

#include <functional>
#include <string>

#include "common/log/Logger.h"
#include "platform/com/Com.h"
#include "sharingui/ApplicationSharing.h"
#include "sharingui/objects/UiObjectIds.h"

namespace plexon::sharingui::objects {

// A window's icon as a "data:image/png;base64,..." address; "" when it has none.
using IconDataUrlFn = std::function<std::string(HWND)>;

class ISharingUiSite : public platform::com::IUnknown {
public:
    // The logger the objects write to; null: the library's own "PlexonUI" log.
    virtual CLogger* Logger() = 0;
    // What the sharing UI runs on (loop and windows set); null: the objects do nothing.
    virtual const SharingUiServices* Services() = 0;
    // The application list's icons; null or empty: every line shows the page's generic one.
    virtual const IconDataUrlFn* IconDataUrl() = 0;

protected:
    ~ISharingUiSite() = default;
};

}  // namespace plexon::sharingui::objects
