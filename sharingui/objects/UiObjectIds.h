// The identities of the sharing UI's four classes in libplexonui.so: class and interface
// identifiers, their shared type library, the events' dispatch ids, and what their
// registration writes under HKEY_CLASSES_ROOT.
#pragma once

#include "platform/com/Com.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Registration.h"

namespace plexon::sharingui::objects {

using platform::com::DISPID;
using platform::com::GuidFromText;
using platform::com::IID;

// The type library the four classes name (no type library file is shipped).
inline constexpr const char* kUiTypeLibText = "{BE1E625B-D985-488C-AB5B-570F34872650}";
inline constexpr const char* kUiTypeLibVersion = "1.0";
inline constexpr const char* kUiTypeLibName = "PlexonUI 1.0 Type Library";

// The library's module name, as its log lines name it.
inline constexpr const char* kUiModuleName = "PlexonUI";

inline constexpr const char* kApplicationSharingClsidText =
    "{58D5690D-55A6-4B0B-B735-D0C82E14700C}";
inline constexpr IID CLSID_ApplicationSharing =
    GuidFromText("{58D5690D-55A6-4B0B-B735-D0C82E14700C}");
inline constexpr IID IID_IApplicationSharing =
    GuidFromText("{2C02E29B-DC2F-4FF5-BBF6-FEA59D75A41B}");
inline constexpr IID DIID__IApplicationSharingEvents =
    GuidFromText("{69605252-9ACA-45DF-9E24-9C52B0BCA72F}");
inline constexpr const char* kApplicationSharingProgId = "PlexonUI.ApplicationSharing.2";
inline constexpr const char* kApplicationSharingIndependentProgId = "PlexonUI.ApplicationSharing";

inline constexpr const char* kAppListClsidText = "{CBC78A67-D721-4644-9B44-DC93CB131549}";
inline constexpr IID CLSID_AppList = GuidFromText("{CBC78A67-D721-4644-9B44-DC93CB131549}");
inline constexpr IID IID_IAppList = GuidFromText("{975BD1DA-0300-4185-8D4B-BE76BBB5CD28}");
inline constexpr IID DIID__IAppListEvents = GuidFromText("{89C944E5-BFCC-4A08-976B-E10F4B2CCB31}");
inline constexpr const char* kAppListProgId = "PlexonUI.AppList.2";
inline constexpr const char* kAppListIndependentProgId = "PlexonUI.AppList";
// The application list is a control: what its registration adds under its CLSID key.
inline constexpr const char* kAppListMiscStatus = "131473";
inline constexpr int kAppListToolboxBitmap = 102;

inline constexpr const char* kAgentLogClsidText = "{845A04AD-A8CE-4988-AF23-984D6FA55FBD}";
inline constexpr IID CLSID_AgentLog = GuidFromText("{845A04AD-A8CE-4988-AF23-984D6FA55FBD}");
inline constexpr IID IID_IAgentLog = GuidFromText("{6E99A531-2EF6-414F-993D-5F2D0C1C0D4F}");
inline constexpr const char* kAgentLogProgId = "PlexonUI.AgentLog.2";
inline constexpr const char* kAgentLogIndependentProgId = "PlexonUI.AgentLog";

inline constexpr const char* kAnnotateClsidText = "{6F9CFB4E-5042-4515-83E4-C098E57CE1CA}";
inline constexpr IID CLSID_Annotate = GuidFromText("{6F9CFB4E-5042-4515-83E4-C098E57CE1CA}");
inline constexpr IID IID_IAnnotate = GuidFromText("{30158497-EBAD-4149-923A-4E1C5E3BC339}");
inline constexpr const char* kAnnotateProgId = "PlexonUI.Annotate.1";
inline constexpr const char* kAnnotateIndependentProgId = "PlexonUI.Annotate";

// The site a host built from this tree hands the four objects (ISharingUiSite).
inline constexpr IID IID_ISharingUiSite = GuidFromText("{4EE1AEAA-F4B6-49A6-A7F2-36FC6354E27A}");

// The events' dispatch ids.
enum ApplicationSharingEventId : DISPID {
    kUiOnStarted = 1,
    kUiOnStopped = 2,
    kUiOnParticipantJoin = 3,
    kUiOnParticipantLeave = 4,
    kUiOnLastParticipantLeft = 5,
    kUiOnShowMainUI = 6,
    kUiOnControlEnableChanged = 7,
};
enum AppListEventId : DISPID {
    kListOnItemsSelected = 1,
    kListOnControlEnableChanged = 2,
};

// Members for the pages only (not in the published layout) start here.
inline constexpr DISPID kFirstBridgeMemberId = 100;

inline platform::com::ClassRegistration UiClassRegistration(const char* clsid,
                                                            const char* description,
                                                            const char* progId,
                                                            const char* independentProgId) {
    platform::com::ClassRegistration reg;
    reg.clsid = clsid;
    reg.description = description;
    reg.progId = progId;
    reg.versionIndependentProgId = independentProgId;
    reg.typeLib = kUiTypeLibText;
    reg.version = kUiTypeLibVersion;
    return reg;
}

inline platform::com::ClassRegistration ApplicationSharingRegistration() {
    return UiClassRegistration(kApplicationSharingClsidText, "ApplicationSharing Class",
                               kApplicationSharingProgId, kApplicationSharingIndependentProgId);
}
inline platform::com::ClassRegistration AppListRegistration() {
    return UiClassRegistration(kAppListClsidText, "AppList Class", kAppListProgId,
                               kAppListIndependentProgId);
}
inline platform::com::ClassRegistration AgentLogRegistration() {
    return UiClassRegistration(kAgentLogClsidText, "AgentLog Class", kAgentLogProgId,
                               kAgentLogIndependentProgId);
}
inline platform::com::ClassRegistration AnnotateRegistration() {
    return UiClassRegistration(kAnnotateClsidText, "Annotate Class", kAnnotateProgId,
                               kAnnotateIndependentProgId);
}

}  // namespace plexon::sharingui::objects
