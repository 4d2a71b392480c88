// What passes between a host and a control created from the control library: the host's site
// (the platform the control runs on and the logger it writes to), handed over through
// IObjectWithSite::SetSite, and for hosts built from this tree the C++ object behind a
// control, for state the members do not show (the session's queue id, the viewer's image).
#pragma once

#include "common/log/Logger.h"
#include "engine/capture/Controller.h"
#include "engine/controls/ControlIds.h"
#include "engine/controls/QVCapture.h"
#include "engine/controls/QVViewer.h"
#include "platform/MessageBox.h"
#include "platform/com/Com.h"

namespace plexon::controls {

class IControlSite : public platform::com::IUnknown {
public:
    // The logger the control writes to; null: the control library's own.
    virtual CLogger* Logger() = 0;
    // What the presenter control captures with; null when the host offers none.
    virtual const capture::ControllerPlatform* CapturePlatform() = 0;
    // How the viewer control makes its window; null when the host offers none.
    virtual const CQVViewer::WindowFactory* ViewerWindowFactory() = 0;
    // Where the controls show their message boxes (ShowNetworkState); null: nowhere.
    virtual platform::IMessageBoxes* MessageBoxes() = 0;

protected:
    ~IControlSite() = default;
};

// The C++ controls behind the objects; null until the object has its site.
class IQVCaptureNative : public platform::com::IUnknown {
public:
    virtual CQVCapture* Object() = 0;

protected:
    ~IQVCaptureNative() = default;
};

class IQVViewerNative : public platform::com::IUnknown {
public:
    virtual CQVViewer* Object() = 0;

protected:
    ~IQVViewerNative() = default;
};

}  // namespace plexon::controls
