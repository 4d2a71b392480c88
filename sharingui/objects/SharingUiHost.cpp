/*
 * Serves as the host side of the sharing UI's objects. A COM site holds the logger, the services
 * and the icon function, and the library's objects read them when the site is set. Two dispatch
 * sinks unpack fired events by DISPID and argument count and call the host's C++ event interfaces.
 * CreateUiObject creates a class by ProgID, with a single library path as fallback, and then hands
 * it the site. A host therefore makes the site before creating any object with it.
 */
#include "sharingui/objects/SharingUiHost.h"

#include "platform/com/EventSink.h"
#include "platform/com/Object.h"

namespace plexon::sharingui::objects {

using namespace platform::com;

namespace {

class CSharingUiSite final
    : public CObject<CSharingUiSite, Answers<ISharingUiSite, IID_ISharingUiSite>> {
public:
    CSharingUiSite(CLogger* log, SharingUiServices services, IconDataUrlFn icons)
        : m_log(log), m_services(std::move(services)), m_icons(std::move(icons)) {}
    CLogger* Logger() override { return m_log; }
    // Points into the site's own copy, so it is valid as long as the site lives.
    const SharingUiServices* Services() override { return &m_services; }
    // Null when no function was given. The AppList object then leaves its icon function empty and
    // sends empty icons.
    const IconDataUrlFn* IconDataUrl() override { return m_icons ? &m_icons : nullptr; }

private:
    CLogger* m_log;
    SharingUiServices m_services;
    IconDataUrlFn m_icons;
};

// Each group reads its arguments first and checks a.Result() after, so a failed read returns that
// status before the event interface is called. An unknown DISPID gives DISP_E_MEMBERNOTFOUND.
HRESULT DeliverSharingEvent(IApplicationSharingEvents& e, DISPID id, const DispParams& p) {
    switch (id) {
        case kUiOnStarted:
        case kUiOnLastParticipantLeft:
        case kUiOnShowMainUI: {
            // No arguments are expected for these three events.
            CArgs a(p, 0);
            if (FAILED(a.Result()))
                return a.Result();
            if (id == kUiOnStarted)
                e.OnStarted();
            else if (id == kUiOnLastParticipantLeft)
                e.OnLastParticipantLeft();
            else
                e.OnShowMainUI();
            return S_OK;
        }
        case kUiOnStopped:
        case kUiOnControlEnableChanged: {
            CArgs a(p, 1);
            const long v = a.Long(0);
            if (FAILED(a.Result()))
                return a.Result();
            if (id == kUiOnStopped)
                e.OnStopped(v);
            else
                e.OnControlEnableChanged(v);
            return S_OK;
        }
        case kUiOnParticipantJoin:
        case kUiOnParticipantLeave: {
            CArgs a(p, 2);
            const long qid = a.Long(0);
            // The role is the second argument, read as text after the id.
            const auto role = a.Text(1);
            if (FAILED(a.Result()))
                return a.Result();
            if (id == kUiOnParticipantJoin)
                e.OnParticipantJoin(qid, role);
            else
                e.OnParticipantLeave(qid, role);
            return S_OK;
        }
        default:
            return DISP_E_MEMBERNOTFOUND;
    }
}

// Only the two list events are known, and both carry a single long.
HRESULT DeliverListEvent(IAppListEvents& e, DISPID id, const DispParams& p) {
    if (id != kListOnItemsSelected && id != kListOnControlEnableChanged)
        return DISP_E_MEMBERNOTFOUND;
    CArgs a(p, 1);
    const long v = a.Long(0);
    if (FAILED(a.Result()))
        return a.Result();
    if (id == kListOnItemsSelected)
        e.OnItemsSelected(v);
    else
        e.OnControlEnableChanged(v);
    return S_OK;
}

}  // namespace

// The site keeps its own copies of the services and the icon function. The log is kept as a
// pointer.
ComPtr<ISharingUiSite> MakeSharingUiSite(CLogger* log, SharingUiServices services,
                                         IconDataUrlFn iconDataUrl) {
    return ComPtr<ISharingUiSite>::Adopt(
        new CSharingUiSite(log, std::move(services), std::move(iconDataUrl)));
}

ComPtr<IDispatch> MakeApplicationSharingEventSink(IApplicationSharingEvents& events) {
    return CEventSink<IApplicationSharingEvents>::Make(events, DIID__IApplicationSharingEvents,
                                                       &DeliverSharingEvent);
}

ComPtr<IDispatch> MakeAppListEventSink(IAppListEvents& events) {
    return CEventSink<IAppListEvents>::Make(events, DIID__IAppListEvents, &DeliverListEvent);
}

std::optional<CreatedObject> CreateUiObject(std::string_view progId, const CLSID& clsid,
                                            ISharingUiSite& site, CLogger& log, HRESULT& hr,
                                            std::optional<std::filesystem::path> library) {
    // There is one fallback: the library given, else kUiLibraryName in the program's folder.
    const std::vector<std::filesystem::path> fallbacks = {
        library ? *library : controls::ProgramFolder() / kUiLibraryName};
    auto created = controls::CreateControl(progId, clsid, fallbacks, log, hr);
    if (!created)
        return std::nullopt;
    const auto withSite = created->object.As<IObjectWithSite>(IID_IObjectWithSite);
    // An object without IObjectWithSite counts as refusing with E_NOINTERFACE, and the creation
    // fails like a refusal.
    hr = withSite ? withSite->SetSite(&site) : E_NOINTERFACE;
    if (FAILED(hr)) {
        // The ProgID is printed by length because a string_view need not end in a terminator. hr
        // is printed in hex.
        log.Log1("%.*s refused the sharing UI's site (0x%08X)\n", static_cast<int>(progId.size()),
                 progId.data(), static_cast<unsigned>(hr));
        return std::nullopt;
    }
    return created;
}

}  // namespace plexon::sharingui::objects
