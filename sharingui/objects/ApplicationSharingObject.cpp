// The ApplicationSharing object: IApplicationSharing by dispatch over a CApplicationSharing made
// when the object gets its site, and _IApplicationSharingEvents through its connection point.
// While a page window of its instance is open the object holds a reference to itself, so that
// the active instance outlives its host's references until the presenter closes the window.
#include <memory>
#include <optional>

#include "platform/MsgWindow.h"
#include "sharingui/objects/PageWatch.h"
#include "sharingui/objects/UiObject.h"

namespace plexon::sharingui::objects {

namespace {

// Posted to the object's own window: drop the self-reference once no page is open.
constexpr UINT kMsgReleaseSelf = WM_USER + 1;

// CApplicationSharing reports to the private IApplicationSharingEvents side after Advise(this) in
// Attach. Each report is turned into a Fire with its DISPID and arguments.
class CApplicationSharingObject final : public CUiObject<CApplicationSharingObject>,
                                        private IApplicationSharingEvents {
public:
    CApplicationSharingObject()
        : CUiObject(IID_IApplicationSharing, &DIID__IApplicationSharingEvents) {}
    ~CApplicationSharingObject() override { DropSite(); }

    static std::span<const DispatchMember<CApplicationSharingObject>> Members();
    // Null before Attach, after Detach and when Attach failed. Members then reach no instance.
    CApplicationSharing* Native() { return m_native.get(); }

    // The version is the library's, with or without a site.
    HRESULT get_fileversion(std::string* value) {
        if (!value)
            return E_POINTER;
        // Only the fileversion getter works without an instance. Without one it answers the
        // library constant, so a page can read the version before the site is set.
        if (m_native)
            return m_native->get_fileversion(value);
        *value = kSharingUiVersion;
        return S_OK;
    }

    HRESULT Attach(ISharingUiSite& site) {
        const SharingUiServices* given = site.Services();
        // Without services, a loop or a windows service nothing is created, and the object stays
        // without an instance.
        if (!given || !given->loop || !given->windows)
            return E_INVALIDARG;
        // A copy, so that its page windows can be replaced by the watch while the site's own
        // services stay unchanged.
        SharingUiServices services = *given;
        // A hidden message window on the loop whose handler acts only on kMsgReleaseSelf. The
        // handler captures this, so Detach destroys the window while the object is still alive.
        m_releaseWindow = platform::CMsgWindow::Create(*services.loop, "plexonui_keepalive",
                                                       [this](HWND, UINT msg, WPARAM, LPARAM) {
                                                           if (msg == kMsgReleaseSelf)
                                                               ReleaseSelfIfClosed();
                                                           return LRESULT{0};
                                                       });
        // If the window cannot be made, Attach fails with E_FAIL before any watch or instance
        // exists.
        if (!m_releaseWindow)
            return E_FAIL;
        // Only when the host lends page windows does the instance get the watch in their place.
        // Every open and close then passes through it, and OnPagesOpenChanged hears when "any
        // open" flips.
        if (services.pages) {
            m_pages = std::make_unique<CPageWatch>(
                *services.pages, [this](bool anyOpen) { OnPagesOpenChanged(anyOpen); });
            services.pages = m_pages.get();
        }
        // The instance receives the services with the watch substituted, plus the site's log.
        m_native = std::make_unique<CApplicationSharing>(std::move(services), LogOf(site));
        m_native->Advise(this);
        return S_OK;
    }
    void Detach() {
        // Muted first: destroying the instance closes its windows, and those closes must not
        // report "none open" and post a release during teardown.
        if (m_pages)
            m_pages->Mute();
        m_native.reset();  // closes its windows
        // The instance is gone by now, so nothing still holds the watch when it is destroyed.
        m_pages.reset();
        m_releaseWindow.reset();  // drops a release still posted
        if (m_selfHeld) {
            m_selfHeld = false;
            Release();  // never the last: whoever detaches holds a reference
        }
    }

private:
    // The watch calls this right after the call that flipped "any open". Opening takes a single
    // reference however many windows open, since m_selfHeld guards it. Closing does not release
    // here but posts to the object's window.
    void OnPagesOpenChanged(bool anyOpen) {
        if (anyOpen) {
            if (!m_selfHeld) {
                m_selfHeld = true;
                AddRef();
            }
            return;
        }
        // The last window closed inside a call of the instance: let go once it has returned.
        if (m_releaseWindow)
            platform::PostMessage(m_releaseWindow->Handle(), kMsgReleaseSelf, 0, 0);
    }
    void ReleaseSelfIfClosed() {
        // Checked again on delivery, because a window may have opened after the post, or Detach
        // may already have dropped the hold. Example: the last page closes and a release is
        // posted; a page then opens before delivery, AnyOpen() is true, and the hold stays.
        if (!m_selfHeld || (m_pages && m_pages->AnyOpen()))
            return;
        // Cleared before Release, since Release may destroy the object.
        m_selfHeld = false;
        Release();  // may delete this: nothing after it
    }

    // ---- IApplicationSharingEvents (on the loop thread) ----
    void OnStarted() override { Fire(kUiOnStarted, {}); }
    // Argument counts and order must match DeliverSharingEvent in SharingUiHost.cpp, which unpacks
    // 0, 1 or 2 arguments per DISPID.
    void OnStopped(long status) override { Fire(kUiOnStopped, {ToVariant(status)}); }
    void OnParticipantJoin(long id, const std::string& role) override {
        Fire(kUiOnParticipantJoin, {ToVariant(id), Variant::Text(role)});
    }
    void OnParticipantLeave(long id, const std::string& role) override {
        Fire(kUiOnParticipantLeave, {ToVariant(id), Variant::Text(role)});
    }
    void OnLastParticipantLeft() override { Fire(kUiOnLastParticipantLeft, {}); }
    void OnShowMainUI() override { Fire(kUiOnShowMainUI, {}); }
    void OnControlEnableChanged(long enabled) override {
        Fire(kUiOnControlEnableChanged, {ToVariant(enabled)});
    }

    // The message window's handler and the watch's callback both capture this. Detach and
    // destruction must remove them before the object is gone.
    std::unique_ptr<platform::CMsgWindow> m_releaseWindow;
    std::unique_ptr<CPageWatch> m_pages;
    // True while the object holds one reference on itself. Never more than one.
    bool m_selfHeld = false;
    // Destroyed before the watch and the message window declared above it, which the instance was
    // handed or may still cause to be used.
    std::unique_ptr<CApplicationSharing> m_native;  // last: destroyed first
};

using Obj = CApplicationSharingObject;
using AS = CApplicationSharing;
template <auto Member>
constexpr auto* D = &Dispatched<Obj, Member>;
constexpr std::uint16_t M = DISPATCH_METHOD;
constexpr std::uint16_t G = DISPATCH_PROPERTYGET;
constexpr std::uint16_t P = DISPATCH_PROPERTYPUT;

// A property's get and put share one DISPID and differ by flag. fileversion (19) is served by the
// object itself, so it answers without a site. 101 to 107 repeat on this instance the annotation
// members that the Annotate object offers, at 2 to 8, on the active instance.
const DispatchMember<Obj> kMembers[] = {
    {1, "ShowMainUI", M, D<&AS::ShowMainUI>},
    {8, "ShowRemoteUI", M, D<&AS::ShowRemoteUI>},
    {10, "Brand", P, D<&AS::put_Brand>},
    {11, "WindowTag", P, D<&AS::put_WindowTag>},
    {14, "BandwidthUsage", G, D<&AS::get_BandwidthUsage>},
    {14, "BandwidthUsage", P, D<&AS::put_BandwidthUsage>},
    {15, "UnshareAll", M, D<&AS::UnshareAll>},
    {16, "ShowAdvancedMenu", M, D<&AS::ShowAdvancedMenu>},
    {18, "EnableControl", M, D<&AS::EnableControl>},
    {19, "fileversion", G, D<&Obj::get_fileversion>},
    {20, "MinWinTitle1", P, D<&AS::put_MinWinTitle1>},
    {21, "MinWinTitle2", P, D<&AS::put_MinWinTitle2>},
    {22, "ProxyMode", P, D<&AS::put_ProxyMode>},
    {23, "RemoteControlState", M, D<&AS::RemoteControlState>},
    {24, "SendCtrlAltDelete", M, D<&AS::SendCtrlAltDelete>},
    {25, "SetMaxServerConnections", M, D<&AS::SetMaxServerConnections>},
    {29, "ShowMainWin", M, D<&AS::ShowMainWin>},
    {30, "StartPlexon", M, D<&AS::StartPlexon>},
    {31, "StopPlexon", M, D<&AS::StopPlexon>},
    {32, "WaitForRemoteControl", M, D<&AS::WaitForRemoteControl>},
    {33, "RemoteControlUserName", G, D<&AS::get_RemoteControlUserName>},
    {33, "RemoteControlUserName", P, D<&AS::put_RemoteControlUserName>},
    {34, "RemoteControlSystemName", G, D<&AS::get_RemoteControlSystemName>},
    {34, "RemoteControlSystemName", P, D<&AS::put_RemoteControlSystemName>},
    {35, "RemoteControlServerURL", G, D<&AS::get_RemoteControlServerURL>},
    {35, "RemoteControlServerURL", P, D<&AS::put_RemoteControlServerURL>},
    {36, "RemoteControlPassword", G, D<&AS::get_RemoteControlPassword>},
    {36, "RemoteControlPassword", P, D<&AS::put_RemoteControlPassword>},
    {37, "SaveRemoteControlSettings", M, D<&AS::SaveRemoteControlSettings>},
    {38, "CancelRemoteUI", M, D<&AS::CancelRemoteUI>},
    {39, "RemoteControlMode", G, D<&AS::get_RemoteControlMode>},
    {39, "RemoteControlMode", P, D<&AS::put_RemoteControlMode>},
    {40, "CancelTrayUI", M, D<&AS::CancelTrayUI>},
    {43, "TrayUIWidth", P, D<&AS::put_TrayUIWidth>},
    {44, "TrayUIHeight", P, D<&AS::put_TrayUIHeight>},
    {45, "HalcyteMode", G, D<&AS::get_HalcyteMode>},
    {46, "Sharing", G, D<&AS::get_Sharing>},
    {47, "NumberOfParticipants", G, D<&AS::get_NumberOfParticipants>},
    {48, "UsingMirrorDriver", G, D<&AS::get_UsingMirrorDriver>},
    {50, "SizeTrayUI", M, D<&AS::SizeTrayUI>},
    {51, "Locale", P, D<&AS::put_Locale>},
    {52, "MainUITitle", P, D<&AS::put_MainUITitle>},
    {53, "ToolTipNormal", P, D<&AS::put_ToolTipNormal>},
    {54, "ToolTipSharing", P, D<&AS::put_ToolTipSharing>},
    {55, "SizeRemoteUI", M, D<&AS::SizeRemoteUI>},
    {56, "RemoteUIWidth", P, D<&AS::put_RemoteUIWidth>},
    {57, "RemoteUIHeight", P, D<&AS::put_RemoteUIHeight>},
    {58, "RemoteUITitle", P, D<&AS::put_RemoteUITitle>},
    {59, "ToolTipLoading", P, D<&AS::put_ToolTipLoading>},
    {60, "EnableLogging", P, D<&AS::put_EnableLogging>},
    {61, "UseTrayUI", P, D<&AS::put_UseTrayUI>},
    {62, "StopWhenLastParticipantLeaves", P, D<&AS::put_StopWhenLastParticipantLeaves>},
    {63, "ParticipantJoinTimeout", P, D<&AS::put_ParticipantJoinTimeout>},
    {64, "DisplayEnableControlInUI", P, D<&AS::put_DisplayEnableControlInUI>},
    {65, "ControlEnabled", G, D<&AS::get_ControlEnabled>},
    {65, "ControlEnabled", P, D<&AS::put_ControlEnabled>},
    {66, "ShowFatalErrors", G, D<&AS::get_ShowFatalErrors>},
    {66, "ShowFatalErrors", P, D<&AS::put_ShowFatalErrors>},
    {67, "UseTitlebarUI", P, D<&AS::put_UseTitlebarUI>},
    {68, "StartPlexonAll", M, D<&AS::StartPlexonAll>},
    {69, "P2P", P, D<&AS::put_P2P>},
    {71, "BandwidthLimit", G, D<&AS::get_BandwidthLimit>},
    {71, "BandwidthLimit", P, D<&AS::put_BandwidthLimit>},
    {73, "MaxParticipants", P, D<&AS::put_MaxParticipants>},
    {76, "StartAnnotation", M, D<&AS::StartAnnotation>},
    {77, "ShowNetworkState", M, D<&AS::ShowNetworkState>},
    {78, "EnableAnnotation", P, D<&AS::put_EnableAnnotation>},
    {79, "StartPlexonNoUI", M, D<&AS::StartPlexonNoUI>},
    {80, "EventForMainUI", P, D<&AS::put_EventForMainUI>},
    // Outside the published layout.
    {100, "Port", G, D<&AS::get_Port>},
    {100, "Port", P, D<&AS::put_Port>},
    {101, "EnablePointer", M, D<&AS::EnablePointer>},
    {102, "EnableHighlighter", M, D<&AS::EnableHighlighter>},
    {103, "HighlightColor", G, D<&AS::get_HighlightColor>},
    {103, "HighlightColor", P, D<&AS::put_HighlightColor>},
    {104, "ClearAnnotation", M, D<&AS::ClearAnnotation>},
    {105, "EndAnnotation", M, D<&AS::EndAnnotation>},
    {106, "ShowColorPicker", M, D<&AS::ShowColorPicker>},
    {107, "HideColorPicker", M, D<&AS::HideColorPicker>},
};

// The table is a namespace-scope constant, so the span stays valid for the life of the program.
std::span<const DispatchMember<Obj>> Obj::Members() {
    return kMembers;
}

}  // namespace

// The ApplicationSharing class factory in PlexonUIModule.cpp calls this.
IDispatch* NewApplicationSharingObject() {
    return new CApplicationSharingObject;
}

}  // namespace plexon::sharingui::objects
