// The identities of the two controls: class and interface identifiers, the shared type library,
// and what their registration writes under HKEY_CLASSES_ROOT.
#pragma once

#include "platform/com/Com.h"
#include "platform/com/Registration.h"

namespace plexon::controls {

using platform::com::GuidFromText;
using platform::com::IID;

// The type library both controls share (no type library file is shipped; its identity is
// what the viewer's registration names).
inline constexpr const char* kTypeLibText = "{DE2FDDB0-B798-40E3-A346-9CAC73FA0301}";
inline constexpr const char* kTypeLibVersion = "1.0";

// The presenter control.
inline constexpr const char* kCaptureClsidText = "{DBD21D21-B049-472e-B11D-02B53994A469}";
inline constexpr IID CLSID_QVCapture = GuidFromText("{DBD21D21-B049-472e-B11D-02B53994A469}");
inline constexpr IID IID_IQVCapture = GuidFromText("{9868AC5F-CB90-431C-B3AC-9B0D55A163D2}");
inline constexpr IID DIID__IQVCaptureEvents =
    GuidFromText("{710CBC7D-BB43-419A-A143-78EE1472A5AD}");

// The viewer control.
inline constexpr const char* kViewerClsidText = "{B2F0E33F-7601-42FF-892F-683F2AB1272F}";
inline constexpr IID CLSID_QVViewer = GuidFromText("{B2F0E33F-7601-42FF-892F-683F2AB1272F}");
inline constexpr IID IID_IQVViewer = GuidFromText("{CB53EBFF-E904-483A-A090-659148C570C4}");
inline constexpr IID DIID__IQVViewerEvents = GuidFromText("{F022EA5C-6D4B-4248-8F8A-4F5A37107D65}");

// Interfaces of this system that a host built from the same tree uses: the site a host hands
// the controls, and the way back to the C++ object behind each control.
inline constexpr IID IID_IControlSite = GuidFromText("{9E94D726-7D21-47F5-8719-E8623363B6F4}");
inline constexpr IID IID_IQVCaptureNative = GuidFromText("{5FE09E7C-9B78-4CE3-9BE1-5DDF401B96A2}");
inline constexpr IID IID_IQVViewerNative = GuidFromText("{44BAC027-62EB-4E9E-8141-B18B262211DC}");

inline constexpr const char* kCaptureProgId = "QV_Share.QVCapture.7";
inline constexpr const char* kCaptureIndependentProgId = "QV_Share.QVCapture";
inline constexpr const char* kViewerProgId = "QV_Share.QVViewer.7";
inline constexpr const char* kViewerIndependentProgId = "QV_Share.QVViewer";

// The presenter's registration writes no TypeLib and Version values; the viewer's does.
inline platform::com::ClassRegistration CaptureRegistration() {
    platform::com::ClassRegistration reg;
    reg.clsid = kCaptureClsidText;
    reg.description = "QVCapture Class";
    reg.progId = kCaptureProgId;
    reg.versionIndependentProgId = kCaptureIndependentProgId;
    return reg;
}

inline platform::com::ClassRegistration ViewerRegistration() {
    platform::com::ClassRegistration reg;
    reg.clsid = kViewerClsidText;
    reg.description = "QVViewer Class";
    reg.progId = kViewerProgId;
    reg.versionIndependentProgId = kViewerIndependentProgId;
    reg.typeLib = kTypeLibText;
    reg.version = kTypeLibVersion;
    return reg;
}

}  // namespace plexon::controls
