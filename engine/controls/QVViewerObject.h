// The viewer control as a COM object: IQVViewer, a dual interface whose members are callable
// directly and by dispatch id, the _IQVViewerEvents connection point, scripting safety, and the
// site through which the host hands over how the control's window is made. The object makes
// its CQVViewer when it gets its site; before that every member does nothing and succeeds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/controls/ControlSite.h"
#include "platform/com/Dispatch.h"

namespace plexon::controls {

using platform::com::DISPID;
using platform::com::HRESULT;

// The dual interface, members in dispatch order. Text is UTF-8.
class IQVViewer : public platform::com::IDispatch {
public:
    virtual HRESULT Start(std::string_view arguments) = 0;      // 1
    virtual HRESULT Stop() = 0;                                 // 2
    virtual HRESULT get_fileversion(std::string* value) = 0;    // 3
    virtual HRESULT SendCAD() = 0;                              // 4
    virtual HRESULT SendWIN() = 0;                              // 5
    virtual HRESULT ScaleScreen(int scaleValue) = 0;            // 6
    virtual HRESULT BrowserScrolled(int x, int y) = 0;          // 7
    virtual HRESULT BrowserResized(int width, int height) = 0;  // 8
    virtual HRESULT ShowNetworkState() = 0;                     // 9

protected:
    ~IQVViewer() = default;
};

enum QVViewerEventId : DISPID {
    kViewerOnStarted = 1,
    kViewerOnStopped = 2,
    kViewerOnScroll = 3,
    kViewerOnSetSize = 4,
    kViewerOnSetScrollbars = 5,
    kViewerOnQuerySize = 6,  // declared, never fired
};

// Makes a new object (one reference held by the caller).
IQVViewer* NewQVViewerObject();

// The interfaces the object answers, in the order QueryInterface looks for them: the
// control's own list (the dual interface, IDispatch, the connection-point container, class
// information, scripting safety), then the site and the way to the C++ object.
inline const std::vector<IID>& QVViewerInterfaceOrder() {
    using namespace platform::com;
    static const std::vector<IID> order = {
        IID_IQVViewer,          IID_IDispatch,         IID_IConnectionPointContainer,
        IID_IProvideClassInfo2, IID_IProvideClassInfo, IID_IObjectSafety,
        IID_IObjectWithSite,    IID_IQVViewerNative};
    return order;
}

}  // namespace plexon::controls
