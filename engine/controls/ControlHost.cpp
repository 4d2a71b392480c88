/*
 * Connects the controls to COM. CControlSite hands the controls their optional platform pieces.
 * The two Deliver functions turn dispatched events into calls on the typed event interfaces, and
 * the Make*EventSink functions wrap them in sinks. AdviseEvents and UnadviseEvents attach a sink
 * through the object's connection point and detach it again by cookie. CreateControl makes a
 * control by ProgID and, only when the class is not registered, falls back to the first control
 * library that exists.
 */
#include "engine/controls/ControlHost.h"

#include <system_error>

#include "engine/controls/QVCaptureObject.h"
#include "engine/controls/QVViewerObject.h"
#include "platform/com/EventSink.h"
#include "platform/com/Object.h"

namespace plexon::controls {

using namespace platform::com;

namespace {

class CControlSite final : public CObject<CControlSite, Answers<IControlSite, IID_IControlSite>> {
public:
    CControlSite(CLogger* log, std::optional<capture::ControllerPlatform> capture,
                 std::optional<CQVViewer::WindowFactory> windows,
                 platform::IMessageBoxes* messageBoxes)
        : m_log(log),
          m_capture(std::move(capture)),
          m_windows(std::move(windows)),
          m_messageBoxes(messageBoxes) {}
    CLogger* Logger() override { return m_log; }
    // Each optional piece is handed out as a pointer into the site, or as null when it was not
    // supplied. The pointer stays valid as long as the site does.
    const capture::ControllerPlatform* CapturePlatform() override {
        return m_capture ? &*m_capture : nullptr;
    }
    const CQVViewer::WindowFactory* ViewerWindowFactory() override {
        return m_windows ? &*m_windows : nullptr;
    }
    platform::IMessageBoxes* MessageBoxes() override { return m_messageBoxes; }

private:
    CLogger* m_log;
    std::optional<capture::ControllerPlatform> m_capture;
    std::optional<CQVViewer::WindowFactory> m_windows;
    platform::IMessageBoxes* m_messageBoxes;
};

// Every case reads all its arguments first and checks a.Result() once. A failed read means no
// event call is made, and that result is returned. IDs not listed give DISP_E_MEMBERNOTFOUND.
HRESULT DeliverCaptureEvent(IQVCaptureEvents& e, DISPID id, const DispParams& p) {
    switch (id) {
        case kCaptureOnCancelled: {
            CArgs a(p, 1);
            const long v = a.Long(0);
            if (SUCCEEDED(a.Result()))
                e.OnCancelled(v);
            return a.Result();
        }
        case kCaptureOnStarted:
        case kCaptureOnStopped:
        case kCaptureOnTagSharedWindows:
        case kCaptureOnRepaintIcon:
        case kCaptureOnAnnotationStopped:
        case kCaptureOnControlEnableChanged: {
            // The six single-long events share one read and then branch on the id.
            CArgs a(p, 1);
            const long v = a.Long(0);
            if (FAILED(a.Result()))
                return a.Result();
            if (id == kCaptureOnStarted)
                e.OnStarted(v);
            else if (id == kCaptureOnStopped)
                e.OnStopped(v);
            else if (id == kCaptureOnTagSharedWindows)
                e.OnTagSharedWindows(v);
            else if (id == kCaptureOnRepaintIcon)
                e.OnRepaintIcon(v);
            else if (id == kCaptureOnAnnotationStopped)
                e.OnAnnotationStopped(v);
            else
                e.OnControlEnableChanged(v);
            return S_OK;
        }
        case kCaptureOnWindowTitleChanged: {
            CArgs a(p, 1);
            const auto title = a.Text(0);
            if (SUCCEEDED(a.Result()))
                e.OnWindowTitleChanged(title);
            return a.Result();
        }
        case kCaptureOnIconClick: {
            // The window arrives as a long and the coordinates as shorts, matching the OnIconClick
            // parameters.
            CArgs a(p, 3);
            const long hWnd = a.Long(0);
            const short x = a.Short(1);
            const short y = a.Short(2);
            if (SUCCEEDED(a.Result()))
                e.OnIconClick(hWnd, x, y);
            return a.Result();
        }
        case kCaptureOnParticipantJoin:
        case kCaptureOnParticipantLeave: {
            CArgs a(p, 2);
            const long qid = a.Long(0);
            const auto role = a.Text(1);
            if (FAILED(a.Result()))
                return a.Result();
            if (id == kCaptureOnParticipantJoin)
                e.OnParticipantJoin(qid, role);
            else
                e.OnParticipantLeave(qid, role);
            return S_OK;
        }
        case kCaptureOnUntagWindows:
        case kCaptureOnLastParticipantLeft:
        case kCaptureOnAnnotationPaused:
        case kCaptureOnAnnotationResumed: {
            // These events take no arguments; CArgs with 0 still checks the parameters before any
            // call is made.
            CArgs a(p, 0);
            if (FAILED(a.Result()))
                return a.Result();
            if (id == kCaptureOnUntagWindows)
                e.OnUntagWindows();
            else if (id == kCaptureOnLastParticipantLeft)
                e.OnLastParticipantLeft();
            else if (id == kCaptureOnAnnotationPaused)
                e.OnAnnotationPaused();
            else
                e.OnAnnotationResumed();
            return S_OK;
        }
        default:
            return DISP_E_MEMBERNOTFOUND;
    }
}

HRESULT DeliverViewerEvent(IQVViewerEvents& e, DISPID id, const DispParams& p) {
    switch (id) {
        case kViewerOnStarted:
        case kViewerOnStopped:
        case kViewerOnSetScrollbars: {
            CArgs a(p, 1);
            const long v = a.Long(0);
            if (FAILED(a.Result()))
                return a.Result();
            if (id == kViewerOnStarted)
                e.OnStarted(v);
            else if (id == kViewerOnStopped)
                e.OnStopped(v);
            else
                e.OnSetScrollbars(v);
            return S_OK;
        }
        case kViewerOnScroll: {
            CArgs a(p, 2);
            const long x = a.Long(0);
            const long y = a.Long(1);
            if (SUCCEEDED(a.Result()))
                e.OnScroll(x, y);
            return a.Result();
        }
        case kViewerOnSetSize: {
            CArgs a(p, 2);
            const auto width = a.Text(0);
            const auto height = a.Text(1);
            if (SUCCEEDED(a.Result()))
                e.OnSetSize(width, height);
            return a.Result();
        }
        case kViewerOnQuerySize: {
            CArgs a(p, 0);
            if (SUCCEEDED(a.Result()))
                e.OnQuerySize();
            return a.Result();
        }
        default:
            return DISP_E_MEMBERNOTFOUND;
    }
}

}  // namespace

ComPtr<IControlSite> MakeControlSite(CLogger* log,
                                     std::optional<capture::ControllerPlatform> capturePlatform,
                                     std::optional<CQVViewer::WindowFactory> viewerWindows,
                                     platform::IMessageBoxes* messageBoxes) {
    // The site is created with new and its ownership handed to the ComPtr through Adopt.
    return ComPtr<IControlSite>::Adopt(
        new CControlSite(log, std::move(capturePlatform), std::move(viewerWindows), messageBoxes));
}

ComPtr<IDispatch> MakeCaptureEventSink(IQVCaptureEvents& events) {
    return CEventSink<IQVCaptureEvents>::Make(events, DIID__IQVCaptureEvents, &DeliverCaptureEvent);
}

ComPtr<IDispatch> MakeViewerEventSink(IQVViewerEvents& events) {
    return CEventSink<IQVViewerEvents>::Make(events, DIID__IQVViewerEvents, &DeliverViewerEvent);
}

// The three steps are the container, the connection point for eventIid, and then Advise. Any
// failure gives nullopt. The returned cookie must be kept for UnadviseEvents.
std::optional<DWORD> AdviseEvents(IUnknown& object, const IID& eventIid, IUnknown& sink) {
    ComPtr<IConnectionPointContainer> container;
    if (FAILED(object.QueryInterface(IID_IConnectionPointContainer, container.PutVoid())))
        return std::nullopt;
    ComPtr<IConnectionPoint> point;
    if (FAILED(container->FindConnectionPoint(
            eventIid, reinterpret_cast<IConnectionPoint**>(point.PutVoid()))))
        return std::nullopt;
    DWORD cookie = 0;
    if (FAILED(point->Advise(&sink, &cookie)))
        return std::nullopt;
    return cookie;
}

bool UnadviseEvents(IUnknown& object, const IID& eventIid, DWORD cookie) {
    ComPtr<IConnectionPointContainer> container;
    if (FAILED(object.QueryInterface(IID_IConnectionPointContainer, container.PutVoid())))
        return false;
    ComPtr<IConnectionPoint> point;
    if (FAILED(container->FindConnectionPoint(
            eventIid, reinterpret_cast<IConnectionPoint**>(point.PutVoid()))))
        return false;
    // True only when the point is found and Unadvise succeeds.
    return SUCCEEDED(point->Unadvise(cookie));
}

std::optional<CreatedObject> CreateControl(std::string_view progId, const CLSID& clsid,
                                           const std::vector<std::filesystem::path>& fallbacks,
                                           CLogger& log, HRESULT& hr) {
    auto created = CreateInstance(progId, hr);
    // Only REGDB_E_CLASSNOTREG leads to the fallbacks. Success and every other error are returned
    // as they are, with hr set.
    if (created || hr != REGDB_E_CLASSNOTREG)
        return created;
    for (const auto& library : fallbacks) {
        std::error_code error;
        // The error_code form never throws, so a path that cannot be checked counts as missing.
        if (!std::filesystem::exists(library, error))
            continue;
        log.Log1("%.*s is not registered: using %s\n", static_cast<int>(progId.size()),
                 progId.data(), library.c_str());
        // Only the first library that exists is tried; if it fails, hr carries the failure and the
        // remaining paths are not tried.
        return CreateFromLibrary(library, clsid, hr);
    }
    // When no library exists, hr is left as REGDB_E_CLASSNOTREG.
    log.Log1("%.*s is not registered and no control library was found beside the program\n",
             static_cast<int>(progId.size()), progId.data());
    return std::nullopt;
}

std::filesystem::path ProgramFolder() {
    std::error_code error;
    // The program's own path is read through the /proc/self/exe link. On error an empty path is
    // returned instead of a folder.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path();
}

}  // namespace plexon::controls
