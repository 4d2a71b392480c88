// plexon-share --ui: the sharing UI instead of sharing at once. The tray icon and the main
// window with the application list appear; the presenter picks programs there and starts the
// share, and the tray and the title-bar tags tell what is shared. The presenter control runs on
// a thread of its own, the UI's windows and the sharing objects (from libplexonui.so) on the
// GTK main loop of the program's thread.
#pragma once

#include <functional>
#include <string>

#include "apps/plexon-share/ShareOptions.h"
#include "common/log/Logger.h"
#include "engine/capture/ControllerHost.h"

namespace plexon::share {

struct SharingUiSession {
    std::string controllerArguments;  // the presenter control's start argument
    std::string viewerArguments;      // plexon-view's argument string
    std::string browserLink;          // empty when there is none
    int signalFd = -1;                // readable on Ctrl-C or SIGTERM
};

// Runs the UI until the share ends or the presenter cancels; returns the stop status (the exit
// code), 1 when the UI cannot be shown. Lines for the user go to print (standard output) and
// complain (standard error).
// makePlatform gives the X backends the presenter control captures with, on the loop given
// (the control's own thread's).
int RunSharingUi(
    const ShareOptions& options, const SharingUiSession& session, CLogger& log,
    const std::function<capture::ControllerPlatform(platform::CMessageLoop&)>& makePlatform,
    const std::function<void(const std::string&)>& print,
    const std::function<void(const std::string&)>& complain);

}  // namespace plexon::share
