// The controls as objects of libplexon.so, loaded the way a host loads them: registration and
// its removal, creation by ProgID, every member through dispatch, events through connection
// points, scripting safety.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/controls/ControlHost.h"
#include "engine/controls/ControlIds.h"
#include "engine/controls/QVCaptureObject.h"
#include "engine/controls/QVViewerObject.h"
#include "platform/Registry.h"
#include "platform/com/Registration.h"
#include "platform/virtual/VirtualDesktop.h"
#include "platform/virtual/VirtualMessageBoxes.h"
#include "platform/virtual/VirtualOverlay.h"
#include "tests/capture/ControllerTestKit.h"
#include "tests/unit/TestSupport.h"

namespace plexon::controls {
namespace {

using namespace plexon::test;
using namespace platform::com;
using platform::CRegKey;
using platform::HKEY_CLASSES_ROOT;

// Loads the control library the way a host would and checks it only through its COM-style
// interfaces. The fixture's constructor registers the library with DllRegisterServer, so both
// classes are in the registry before any ProgID is looked up. Create keeps each object's library
// loaded in libraries, and MakeCapture and MakeViewer then give the object a control site built
// from the fixture's platform, log and message boxes. The tests call members by dispatch id,
// advise RecordingSink objects on connection points, and compare registry keys, interface lists,
// safety bits, argument checks and event order with fixed expectations.
const std::filesystem::path kLibrary = PLEXON_CONTROL_LIBRARY;
// The presenter starts with this number and kKey, and the viewer participant joins with the same
// pair, so both reach one session on the server.
constexpr int kSession = 717;
const std::string kKey = "objects-key";

// Runs one of the library's exported registration entries.
HRESULT RunEntry(const char* name) {
    // RTLD_NOW resolves every symbol before dlopen returns, so a library with an unresolved
    // dependency fails here and yields E_FAIL instead of failing inside the entry.
    void* handle = ::dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return E_FAIL;
    // A missing export also yields E_FAIL, so callers cannot tell it apart from a failed load; the
    // entry takes no arguments and its HRESULT is returned after the handle is closed.
    const auto entry = reinterpret_cast<DllRegisterServerFn>(::dlsym(handle, name));
    const HRESULT hr = entry ? entry() : E_FAIL;
    ::dlclose(handle);
    return hr;
}

// Reads the unnamed default value of a key under HKEY_CLASSES_ROOT; nullopt when the key is
// missing, otherwise whatever QueryString("") returns, which the registration test expects to be
// nullopt for keys written without a default.
std::optional<std::string> Default(const std::string& path) {
    const auto key = CRegKey::Open(HKEY_CLASSES_ROOT, path);
    if (!key)
        return std::nullopt;
    return key->QueryString("");
}

// Records each event's dispatch id, arguments and thread.
class RecordingSink final : public IDispatch {
public:
    // One recorded Invoke call; Events hands out copies of these, taken under the lock.
    struct Event {
        DISPID id;
        std::vector<Variant> args;  // in declaration order
        // The thread that called Invoke, which the presenter events test compares with the test's
        // own thread.
        std::thread::id thread;
    };
    // Answers IUnknown and IDispatch with this same object; any other IID clears *out and returns
    // E_NOINTERFACE.
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IDispatch)
            return HandOut<IDispatch>(this, out);
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts instead of a real reference count: the control's AddRef and Release never free
    // the sink, so each test declares it before the control and it is destroyed after the control.
    ULONG AddRef() override { return 2; }  // lives on the test's stack
    ULONG Release() override { return 1; }
    // No type information is offered, and GetIDsOfNames refuses every name, so callers can reach
    // the sink only by dispatch id.
    HRESULT GetTypeInfoCount(unsigned* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetIDsOfNames(std::string_view, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    // The flags and result pointer are ignored; the lock lets events fired on any thread append
    // while the test reads.
    HRESULT Invoke(DISPID id, std::uint16_t, const DispParams& params, Variant*) override {
        // params.args holds the arguments last first, as dispatch passes them, so copying it
        // backwards stores them in declaration order.
        std::vector<Variant> args(params.args.rbegin(), params.args.rend());
        std::lock_guard lock(m_mutex);
        m_events.push_back({id, std::move(args), std::this_thread::get_id()});
        return S_OK;
    }
    // Returns a copy taken under the lock, so callers can iterate it while new events still
    // arrive.
    std::vector<Event> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Returns the earliest event with this dispatch id, or nullopt; every call takes a fresh copy
    // through Events.
    std::optional<Event> Find(DISPID id) {
        for (auto& e : Events())
            if (e.id == id)
                return e;
        return std::nullopt;
    }

private:
    std::mutex m_mutex;
    std::vector<Event> m_events;
};

// VirtualSession supplies the screen, loop, server, log, output and Platform() that the tests use.
class ControlObjectsTest : public ::testing::Test, public VirtualSession<> {
protected:
    ControlObjectsTest() : VirtualSession(2, 160, 120) {
        WriteSliderSetting(2);
        // EXPECT, not ASSERT, because gtest's fatal assertions need a function returning void and
        // cannot be used in a constructor.
        EXPECT_EQ(RunEntry("DllRegisterServer"), S_OK);
    }

    // Creates an object by ProgID through the registry; on failure it reports the HRESULT with the
    // ProgID and returns an empty pointer. The object's library is kept in libraries, so its code
    // stays loaded until the fixture goes, after every object the test body held.
    ComPtr<IUnknown> Create(const char* progId) {
        HRESULT hr = E_FAIL;
        auto created = CreateInstance(progId, hr);
        EXPECT_EQ(hr, S_OK) << progId;
        if (!created)
            return {};
        libraries.push_back(created->library);
        return created->object;
    }

    // A presenter object with the in-memory platform as its site (and overlay windows when
    // given).
    ComPtr<IQVCapture> MakeCapture(platform::IOverlayFactory* overlayWindows = nullptr) {
        // Uses the version-independent ProgID, which the interface test shows creates the same
        // class as kCaptureProgId.
        auto object = Create(kCaptureIndependentProgId);
        capture::ControllerPlatform platform = Platform();
        // Overwritten even when null, so without an argument the control gets no overlay factory.
        platform.overlays = overlayWindows;
        // No viewer window factory: this site serves only the presenter, the reverse of the
        // viewer-only site that the presenter refuses in the last test.
        auto site = MakeControlSite(&log, platform, std::nullopt, &messageBoxes);
        auto withSite = object.As<IObjectWithSite>(IID_IObjectWithSite);
        EXPECT_TRUE(withSite);
        if (withSite) {
            // The site is set before the control is used; an object without one starts nothing, as
            // the last test shows.
            EXPECT_EQ(withSite->SetSite(site.Get()), S_OK);
        }
        // Empty if the object lacks IQVCapture; every caller ASSERTs on the result.
        return object.As<IQVCapture>(IID_IQVCapture);
    }

    ComPtr<IQVViewer> MakeViewer() {
        auto object = Create(kViewerProgId);
        // Each viewer window is headless, 320 by 240, and runs on the fixture's loop, so pumping
        // the loop delivers the viewer's events.
        CQVViewer::WindowFactory windows = [this](platform::IViewerWindowHandler& handler) {
            return platform::CHeadlessViewerWindow::Create(loop, handler, 320, 240);
        };
        // No controller platform: the viewer's site carries only the window factory, the log and
        // the message boxes.
        auto site = MakeControlSite(&log, std::nullopt, windows, &messageBoxes);
        auto withSite = object.As<IObjectWithSite>(IID_IObjectWithSite);
        if (withSite) {
            EXPECT_EQ(withSite->SetSite(site.Get()), S_OK);
        }
        return object.As<IQVViewer>(IID_IQVViewer);
    }

    // Records each message box a control shows instead of displaying it; the tests read them
    // through Shown().
    platform::CVirtualMessageBoxes messageBoxes;
    std::vector<std::shared_ptr<CLibrary>> libraries;  // outlive the objects
};

// The fixture already registered, so the keys are checked first, then removed by
// DllUnregisterServer, then written again by a second DllRegisterServer.
TEST_F(ControlObjectsTest, RegistrationWritesTheClassesKeysAndUnregistrationRemovesThem) {
    // InprocServer32 is expected to hold the resolved absolute path, so the canonical form is
    // compared rather than the configured path.
    const std::string library = std::filesystem::canonical(kLibrary).string();
    struct Expected {
        std::string key;
        std::optional<std::string> value;  // the default value; nullopt: none
    };
    const std::string capture = "CLSID\\{DBD21D21-B049-472e-B11D-02B53994A469}";
    const std::string viewer = "CLSID\\{B2F0E33F-7601-42FF-892F-683F2AB1272F}";
    // Each class has a versioned and a version-independent ProgID, both naming the class and its
    // CLSID; CurVer leads from the independent ProgID to the versioned one.
    const std::vector<Expected> expected = {
        {"QV_Share.QVCapture.7", "QVCapture Class"},
        {"QV_Share.QVCapture.7\\CLSID", "{DBD21D21-B049-472e-B11D-02B53994A469}"},
        {"QV_Share.QVCapture", "QVCapture Class"},
        {"QV_Share.QVCapture\\CLSID", "{DBD21D21-B049-472e-B11D-02B53994A469}"},
        {"QV_Share.QVCapture\\CurVer", "QV_Share.QVCapture.7"},
        {capture, "QVCapture Class"},
        {capture + "\\ProgID", "QV_Share.QVCapture.7"},
        {capture + "\\VersionIndependentProgID", "QV_Share.QVCapture"},
        {capture + "\\Programmable", std::nullopt},
        {capture + "\\InprocServer32", library},
        {"QV_Share.QVViewer.7", "QVViewer Class"},
        {"QV_Share.QVViewer.7\\CLSID", "{B2F0E33F-7601-42FF-892F-683F2AB1272F}"},
        {"QV_Share.QVViewer", "QVViewer Class"},
        {"QV_Share.QVViewer\\CLSID", "{B2F0E33F-7601-42FF-892F-683F2AB1272F}"},
        {"QV_Share.QVViewer\\CurVer", "QV_Share.QVViewer.7"},
        {viewer, "QVViewer Class"},
        {viewer + "\\ProgID", "QV_Share.QVViewer.7"},
        {viewer + "\\VersionIndependentProgID", "QV_Share.QVViewer"},
        {viewer + "\\Programmable", std::nullopt},
        {viewer + "\\InprocServer32", library},
        {viewer + "\\TypeLib", "{DE2FDDB0-B798-40E3-A346-9CAC73FA0301}"},
        {viewer + "\\Version", "1.0"},
    };
    for (const auto& e : expected) {
        // ASSERT stops at the first missing key, because Default would then also give nullopt and
        // a missing key would look like one without a default.
        ASSERT_TRUE(CRegKey::Open(HKEY_CLASSES_ROOT, e.key)) << e.key;
        EXPECT_EQ(Default(e.key), e.value) << e.key;
    }
    for (const auto& key : {capture, viewer}) {
        // Both classes declare apartment threading on their InprocServer32 key.
        EXPECT_EQ(CRegKey::Open(HKEY_CLASSES_ROOT, key + "\\InprocServer32")
                      ->QueryString("ThreadingModel"),
                  "Apartment");
    }
    // The presenter's registration writes no type library values; the viewer's has exactly
    // these subkeys.
    EXPECT_FALSE(CRegKey::Open(HKEY_CLASSES_ROOT, capture + "\\TypeLib"));
    EXPECT_FALSE(CRegKey::Open(HKEY_CLASSES_ROOT, capture + "\\Version"));
    // Compared as a whole vector, so the viewer's CLSID key may have no other subkeys and they
    // must come back in this order.
    EXPECT_EQ(CRegKey::Open(HKEY_CLASSES_ROOT, viewer)->SubKeys(),
              (std::vector<std::string>{"ProgID", "VersionIndependentProgID", "Programmable",
                                        "InprocServer32", "TypeLib", "Version"}));

    // Unregistering must remove every key listed above, including the ProgID keys outside CLSID.
    ASSERT_EQ(RunEntry("DllUnregisterServer"), S_OK);
    for (const auto& e : expected) {
        EXPECT_FALSE(CRegKey::Open(HKEY_CLASSES_ROOT, e.key)) << e.key;
    }
    EXPECT_TRUE(CRegKey::Open(HKEY_CLASSES_ROOT, "CLSID"));  // never removed
    HRESULT hr = S_OK;
    // With the class gone, creation by ProgID returns nothing and reports REGDB_E_CLASSNOTREG
    // through hr.
    EXPECT_FALSE(CreateInstance(kCaptureProgId, hr));
    EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);

    // Registering again gives the same keys.
    ASSERT_EQ(RunEntry("DllRegisterServer"), S_OK);
    for (const auto& e : expected) {
        EXPECT_EQ(Default(e.key), e.value) << e.key;
    }
}

// For each of the four ProgIDs, every interface in the class's list must be answered, and each
// must lead back to the same IUnknown pointer as the created object.
TEST_F(ControlObjectsTest, BothControlsAreCreatedByEitherProgIdAndAnswerTheirInterfaces) {
    struct Case {
        const char* progId;
        // Points to the interface list the library itself exports for the class, so the
        // expectations follow the library's own order.
        const std::vector<IID>* order;
    };
    for (const Case& c : {Case{kCaptureProgId, &QVCaptureInterfaceOrder()},
                          Case{kCaptureIndependentProgId, &QVCaptureInterfaceOrder()},
                          Case{kViewerProgId, &QVViewerInterfaceOrder()},
                          Case{kViewerIndependentProgId, &QVViewerInterfaceOrder()}}) {
        auto object = Create(c.progId);
        ASSERT_TRUE(object) << c.progId;
        for (const IID& iid : *c.order) {
            auto iface = object.As<IUnknown>(iid);
            ASSERT_TRUE(iface) << c.progId << " " << FormatGuid(iid);
            // One identity behind every interface.
            EXPECT_EQ(iface.As<IUnknown>(IID_IUnknown).Get(), object.Get());
        }
        // Non-null sentinel: a refused QueryInterface must clear *out, which the next check
        // proves.
        void* none = reinterpret_cast<void*>(1);
        EXPECT_EQ(object->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
        EXPECT_EQ(none, nullptr);
    }
    // The dual interface comes first, IDispatch right behind it.
    EXPECT_EQ(QVCaptureInterfaceOrder()[0], IID_IQVCapture);
    EXPECT_EQ(QVViewerInterfaceOrder()[0], IID_IQVViewer);
    EXPECT_EQ(QVCaptureInterfaceOrder()[1], IID_IDispatch);
}

// Both controls report bits 1 and 2 as supported for IDispatch, start with none enabled, and
// change only the bits under the mask.
TEST_F(ControlObjectsTest, ObjectSafetyOffersTheTwoUntrustedBitsAndAcceptsNoOthers) {
    for (const char* progId : {kCaptureProgId, kViewerProgId}) {
        auto safety = Create(progId).As<IObjectSafety>(IID_IObjectSafety);
        ASSERT_TRUE(safety) << progId;
        // enabled starts at 99, so the check proves the call wrote it.
        DWORD supported = 0, enabled = 99;
        ASSERT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
        EXPECT_EQ(supported, 3u);
        EXPECT_EQ(enabled, 0u);
        struct Step {
            DWORD mask, enable;
            HRESULT hr;
            DWORD enabledAfter;
        };
        // Worked through: {3,3} enables both bits, giving 3; {1,0} clears bit 1, leaving 2; {4,4}
        // and {7,0} touch the unsupported bit 4, fail with E_FAIL and leave 2; {2,0} clears bit 2,
        // giving 0; {1,3} sets only bit 1 because the mask limits enable, giving 1.
        for (const Step& s : {Step{3, 3, S_OK, 3}, Step{1, 0, S_OK, 2}, Step{4, 4, E_FAIL, 2},
                              Step{7, 0, E_FAIL, 2}, Step{2, 0, S_OK, 0}, Step{1, 3, S_OK, 1}}) {
            EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, s.mask, s.enable), s.hr);
            safety->GetInterfaceSafetyOptions(IID_IObjectSafety, &supported, &enabled);
            EXPECT_EQ(enabled, s.enabledAfter) << progId << " mask " << s.mask;
        }
        // An interface the object lacks.
        EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IClassFactory, &supported, &enabled),
                  E_NOINTERFACE);
        // Even the supported bit 1 is refused with E_NOINTERFACE for an interface the object
        // lacks.
        EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IClassFactory, 1, 1), E_NOINTERFACE);
    }
}

// Every member of the presenter's table through dispatch: the call succeeds, a getter answers
// the expected value, and the member's log record appears.
TEST_F(ControlObjectsTest, EveryPresenterMemberIsReachedByItsDispatchId) {
    // The screen is filled green, so any pixel in the stamp's square that the overlay shows as
    // something else must come from the stamp.
    constexpr std::uint32_t kGreen = 0x00FF00;
    screen.Fill({0, 0, 160, 120}, kGreen);
    // Overlay factory matching the 160 by 120 screen; it records the host-window requests that row
    // 40 checks.
    platform::CVirtualOverlayFactory overlays{160, 120, RECT{0, 0, 160, 120}, 4242};
    RecordingSink sink;  // declared before the control, which holds it until it goes
    auto control = MakeCapture(&overlays);
    ASSERT_TRUE(control);
    // Advised before any member runs, so the annotation-stopped event of row 39 reaches the sink.
    ASSERT_TRUE(AdviseEvents(*control.Get(), DIID__IQVCaptureEvents, sink));
    // The native interface exposes the C++ object behind the dispatch interface, so the rows can
    // read the controller's annotation state directly.
    const auto native = control.As<IQVCaptureNative>(IID_IQVCaptureNative);
    ASSERT_TRUE(native && native->Object());
    const capture::CController& controller = native->Object()->Controller();
    const auto& annotation = controller.Annotation();
    // A click of the pointer tool on the overlay at (20, 20); whether its stamp (32 x 32) shows.
    const auto clickPointer = [&] {
        // Sends nothing while no overlay exists; stampShown then returns false, so the row's wait
        // fails.
        if (overlays.Overlay())
            platform::SendMessage(overlays.Overlay()->Handle(), WM_LBUTTONDOWN, MK_LBUTTON,
                                  static_cast<LPARAM>(MAKELONG(20, 20)));
    };
    const auto stampShown = [&] {
        // One pump lets the overlay paint after a click before its pixels are read; any pixel in
        // the 32 by 32 square from (20, 20) that is no longer green counts as the stamp.
        loop.Pump(0);  // the paint
        for (int y = 20; y < 52; ++y)
            for (int x = 20; x < 52; ++x)
                if (overlays.Overlay() && overlays.Overlay()->Shown(x, y) != kGreen)
                    return true;
        return false;
    };
    // One start string, used by StartShareAll in row 19 and StartShareSelected further down.
    const std::string start = StartArgs(server, kSession, kKey);
    constexpr auto M = DISPATCH_METHOD, G = DISPATCH_PROPERTYGET, P = DISPATCH_PROPERTYPUT;
    // The rows run in order against one control, so later rows depend on the state earlier rows
    // left, such as a getter reading back the previous put.
    struct Row {
        DISPID id;
        std::uint16_t flags;
        std::vector<Variant> args;
        std::optional<Variant> result;  // nullopt: not checked
        std::string logged;             // a piece of the log it writes; empty: none
        // What the member did, waited for on the loop; empty: nothing to wait for.
        std::function<bool()> effect = {};
    };
    // Worked examples of the control's rules: BandwidthLimit 100 reads back 300 and 0 reads back
    // 0; SharingAll is 0 after ShareSelected and 1 after ShareAll; Sharing is 1 after
    // StartShareAll and 0 after Stop(1); ControlEnabled reads 1 after EnableControl with -1.
    const std::vector<Row> rows = {
        {1,
         M,
         {Variant::Short(1), Variant::Text("http://x/")},
         Variant::Long(0),
         "CQVCapture::CheckConnection(...)"},
        {2, M, {Variant::Short(1)}, std::nullopt, "CQVCapture::AllowRemoteControl(...)"},
        {8, G, {}, Variant::Text("7.2.R5"), "CQVCapture::get_fileversion(...)"},
        {6, P, {Variant::Long(1)}, std::nullopt, "CQVCapture::put_ConnectionMode(...)"},
        {6, G, {}, Variant::Long(1), "CQVCapture::get_ConnectionMode(...)"},
        {7, P, {Variant::Long(0)}, std::nullopt, "CQVCapture::put_MinWin1(...)"},
        {9, P, {Variant::Long(0)}, std::nullopt, "CQVCapture::put_MinWin2(...)"},
        {10, P, {Variant::Text("Plexon")}, std::nullopt, "CQVCapture::put_Brand(...)"},
        {11, P, {Variant::Long(1)}, std::nullopt, ""},
        {12, P, {Variant::Int(2)}, std::nullopt, "CQVCapture::put_BandwidthUsage(...)"},
        {12, G, {}, Variant::Int(2), "CQVCapture::get_BandwidthUsage(...)"},
        {18,
         M,
         {Variant::Text("0x1f,"), Variant::Long(0)},
         std::nullopt,
         "CQVCapture::ShareSelected(...)"},
        {13, G, {}, Variant::Long(0), "CQVCapture::get_SharingAll(...)"},
        {16, G, {}, std::nullopt, "CQVCapture::get_SharedProcList(...)"},
        {17, M, {Variant::Long(0)}, std::nullopt, "CQVCapture::ShareAll(...)"},
        {13, G, {}, Variant::Long(1), ""},
        {15, M, {}, std::nullopt, "CQVCapture::ShowMainWin(...)"},
        {25, P, {Variant::Long(30)}, std::nullopt, "CQVCapture::put_ParticipantJoinTimeout(...)"},
        {26, P, {Variant::Long(0)}, std::nullopt, ""},
        {28, P, {Variant::Long(1)}, std::nullopt, ""},
        {28, G, {}, Variant::Long(1), ""},
        {29, P, {Variant::Long(5123)}, std::nullopt, ""},
        {29, G, {}, Variant::Long(5123), ""},
        {30, P, {Variant::Long(100)}, std::nullopt, ""},
        {30, G, {}, Variant::Long(300), ""},
        {30, P, {Variant::Long(0)}, std::nullopt, ""},
        {30, G, {}, Variant::Long(0), ""},
        {28, P, {Variant::Long(0)}, std::nullopt, ""},
        {32, P, {Variant::Long(5)}, std::nullopt, "CQVCapture::put_MaxParticipants(...)"},
        {19, M, {Variant::Text(start)}, std::nullopt, "CQVCapture::StartShareAll(...)"},
        {14, G, {}, Variant::Long(1), "CQVCapture::get_Sharing(...)"},
        {22, G, {}, Variant::Short(0), ""},
        {23, G, {}, Variant::Long(0), "CQVCapture::get_UsingMirrorDriver(...)"},
        {4,
         M,
         {Variant::Text(""), Variant::Short(-1)},
         std::nullopt,
         "CQVCapture::EnableControl(...)"},
        {27, G, {}, Variant::Long(1), "CQVCapture::get_ControlEnabled(...)"},
        {27, P, {Variant::Long(0)}, std::nullopt, "CQVCapture::put_ControlEnabled(...)"},
        {27, G, {}, Variant::Long(0), ""},
        {21, M, {}, std::nullopt, "CQVCapture::SendCtrlAltDelete(...)"},
        {5, M, {Variant::Long(1)}, std::nullopt, "CQVCapture::Stop()"},
        {14, G, {}, Variant::Long(0), ""},
        {20,
         M,
         {Variant::Text(start), Variant::Text("0x1f,")},
         std::nullopt,
         "CQVCapture::StartShareSelected(...)"},
        // The annotation members on the session of StartShareSelected: the overlay starts
        // (hiding the host's window 0x55 while it photographs the screen), the pointer stamps,
        // clearing takes the stamp away, ending tells the sinks.
        {40,
         M,
         {Variant::Long(0x55)},
         std::nullopt,
         "",
         [&] {
             // The factory records the request to hide host window 0x55 as the negative value
             // -0x55.
             const auto& hidden = overlays.HostRequests();
             return annotation.Active() &&
                    std::find(hidden.begin(), hidden.end(), -0x55) != hidden.end();
         }},
        {35,
         M,
         {Variant::Long(1)},
         std::nullopt,
         "",
         [&] {
             // The click happens inside the effect, so each poll clicks again until the pointer is
             // on and the stamp shows.
             clickPointer();
             return annotation.PointerOn() && stampShown();
         }},
        {38, M, {}, std::nullopt, "", [&] { return !stampShown(); }},
        {36, M, {Variant::Long(1)}, std::nullopt, "", [&] { return annotation.HighlighterOn(); }},
        {37,
         P,
         {Variant::Long(3)},
         std::nullopt,
         "",
         [&] { return annotation.HighlightColor() == 3; }},
        {37, G, {}, Variant::Long(3), ""},
        {39,
         M,
         {},
         std::nullopt,
         "",
         [&] {
             // Ending the annotation must both clear Active and fire kCaptureOnAnnotationStopped
             // to the advised sink.
             return !annotation.Active() && sink.Find(kCaptureOnAnnotationStopped).has_value();
         }},
        // The transport's information box, with the session's text.
        {41,
         M,
         {},
         std::nullopt,
         "CQVCapture::ShowNetworkState(...)",
         [&] {
             // Exactly one box: none of the earlier rows may show one, and its text must equal the
             // controller's own transport text.
             const auto shown = messageBoxes.Shown();
             return shown.size() == 1 && shown[0].title == "Transport Info" &&
                    shown[0].text == controller.TransportInfoText();
         }},
        {5, M, {Variant::Long(0)}, std::nullopt, "CQVCapture::Stop()"},
        // Last: it re-reads the logger's settings from the store.
        {24, P, {Variant::Long(0)}, std::nullopt, "CQVCapture::put_EnableLogging(...)"},
    };
    // Dispatch ids in the order invoked, used afterwards to prove the table covers every member.
    std::vector<DISPID> reached;
    for (const Row& row : rows) {
        SCOPED_TRACE("dispid " + std::to_string(row.id) + " flags " + std::to_string(row.flags));
        // Cleared for each row, so the log checks see only what this row wrote.
        output.Clear();
        Variant result;
        // ASSERT, because the later rows rely on the state this call leaves.
        ASSERT_EQ(control->Invoke(row.id, row.flags, DispParams::InOrder(row.args), &result), S_OK);
        if (row.result) {
            EXPECT_EQ(result, *row.result);
        }
        if (!row.logged.empty()) {
            EXPECT_TRUE(output.Contains(row.logged)) << output.Text();
        }
        if (row.effect) {
            EXPECT_TRUE(PumpUntil(loop, row.effect)) << output.Text();
        }
        // No member may log that it is not available.
        EXPECT_FALSE(output.Contains("not available")) << output.Text();
        reached.push_back(row.id);
    }
    // Every dispatch id of the table was reached; the unused ones are not members.
    for (DISPID id = 1; id <= 41; ++id) {
        // 3, 31, 33 and 34 are not members: they must be absent from the table and answer
        // DISP_E_MEMBERNOTFOUND even with method and getter flags combined; every other id from 1
        // to 41 must appear in at least one row.
        const bool unused = id == 3 || id == 31 || id == 33 || id == 34 || (id > 32 && id < 35);
        EXPECT_EQ(std::count(reached.begin(), reached.end(), id) > 0, !unused) << id;
        if (unused) {
            EXPECT_EQ(control->Invoke(id, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, nullptr),
                      DISP_E_MEMBERNOTFOUND)
                << id;
        }
    }
}

TEST_F(ControlObjectsTest, DispatchRefusesWrongArgumentsAndFindsMembersByName) {
    auto control = MakeCapture();
    ASSERT_TRUE(control);
    struct Case {
        DISPID id;
        std::uint16_t flags;
        std::vector<Variant> args;
        HRESULT hr;
    };
    // Worked cases: no argument where one is needed gives DISP_E_BADPARAMCOUNT; the text "1" where
    // a number is needed is not converted and gives DISP_E_TYPEMISMATCH; 70000 for member 2, whose
    // argument the table passes as a Short, exceeds 32767 and gives DISP_E_OVERFLOW; putting
    // getter-only 13 or getting put-only 7 gives DISP_E_MEMBERNOTFOUND; a number for 19's start
    // string is a mismatch.
    for (const Case& c : {
             Case{17, DISPATCH_METHOD, {}, DISP_E_BADPARAMCOUNT},
             Case{17, DISPATCH_METHOD, {Variant::Text("1")}, DISP_E_TYPEMISMATCH},
             Case{2, DISPATCH_METHOD, {Variant::Long(70000)}, DISP_E_OVERFLOW},
             Case{13, DISPATCH_PROPERTYPUT, {Variant::Long(1)}, DISP_E_MEMBERNOTFOUND},
             Case{7, DISPATCH_PROPERTYGET, {}, DISP_E_MEMBERNOTFOUND},
             Case{19, DISPATCH_METHOD, {Variant::Long(1)}, DISP_E_TYPEMISMATCH},
         }) {
        EXPECT_EQ(control->Invoke(c.id, c.flags, DispParams::InOrder(c.args), nullptr), c.hr)
            << c.id;
    }
    DISPID id = 0;
    // Names match regardless of case: the lower-case spelling still yields 19.
    EXPECT_EQ(control->GetIDsOfNames("startshareall", &id), S_OK);
    EXPECT_EQ(id, 19);
    EXPECT_EQ(control->GetIDsOfNames("ShowNetworkState", &id), S_OK);
    EXPECT_EQ(id, 41);
    // Event names belong to the events interface, not to the control, so they are unknown here.
    EXPECT_EQ(control->GetIDsOfNames("OnStarted", &id), DISP_E_UNKNOWNNAME);
    // The same members called directly.
    std::string version;
    EXPECT_EQ(control->get_fileversion(&version), S_OK);
    EXPECT_EQ(version, "7.2.R5");
    // A limit of 120, below 300, is raised to 300, as it is through dispatch.
    EXPECT_EQ(control->put_BandwidthLimit(120), S_OK);
    LONG limit = 0;
    EXPECT_EQ(control->get_BandwidthLimit(&limit), S_OK);
    EXPECT_EQ(limit, 300);
}

// A whole session with two sinks: every event reaches both in connection order, the
// participant events on the control's own thread, and DISPIDs 1 and 4 never come.
TEST_F(ControlObjectsTest, PresenterEventsReachSinksInOrderOnTheControlsThread) {
    // Declared first: the control holds them until it goes.
    RecordingSink first, second, gone;
    auto control = MakeCapture();
    ASSERT_TRUE(control);
    std::vector<DWORD> cookies;
    // Advised in the order first, gone, second; the cookies are numbered from 1 in that order.
    for (RecordingSink* sink : {&first, &gone, &second}) {
        const auto cookie = AdviseEvents(*control.Get(), DIID__IQVCaptureEvents, *sink);
        ASSERT_TRUE(cookie);
        cookies.push_back(*cookie);
    }
    EXPECT_EQ(cookies, (std::vector<DWORD>{1, 2, 3}));
    // Unadvising cookie 2 removes gone; the same cookie a second time fails because it is no
    // longer held.
    EXPECT_TRUE(UnadviseEvents(*control.Get(), DIID__IQVCaptureEvents, cookies[1]));
    EXPECT_FALSE(UnadviseEvents(*control.Get(), DIID__IQVCaptureEvents, cookies[1]));
    // A sink for the viewer's events interface is refused by the presenter.
    EXPECT_FALSE(AdviseEvents(*control.Get(), DIID__IQVViewerEvents, first));

    // Asks the control to stop by itself when the last participant leaves, which ends the session
    // without a Stop call.
    control->put_StopWhenLastParticipantLeaves(1);
    control->StartShareAll(StartArgs(server, kSession, kKey));
    {
        // The block's end destroys the viewer, which makes it leave the session.
        ViewerParticipant viewer(log);
        ASSERT_TRUE(viewer.JoinSession(server.Url(), kSession, kKey, "viewer", false));
        ASSERT_TRUE(
            PumpUntil(loop, [&] { return second.Find(kCaptureOnParticipantJoin).has_value(); }));
        // A leave while the join's answer is on its way cannot name the viewer, which the
        // server then drops only after its idle timeout.
        ASSERT_TRUE(viewer.WaitUntil([&] { return viewer.Qid() > 0; }));
    }
    // Events reach first before second, so waiting on second means first has them too.
    ASSERT_TRUE(PumpUntil(loop, [&] {
        return second.Find(kCaptureOnStopped).has_value() &&
               second.Find(kCaptureOnLastParticipantLeft).has_value();
    })) << output.Text();

    const auto events = first.Events();
    std::vector<DISPID> ids;
    for (const auto& e : events)
        ids.push_back(e.id);
    std::vector<DISPID> secondIds;
    for (const auto& e : second.Events())
        secondIds.push_back(e.id);
    // Both remaining sinks must have heard the same events in the same order.
    EXPECT_EQ(ids, secondIds);
    EXPECT_TRUE(gone.Events().empty());
    for (const DISPID id :
         {kCaptureOnStarted, kCaptureOnParticipantJoin, kCaptureOnParticipantLeave,
          kCaptureOnLastParticipantLeft, kCaptureOnStopped})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    EXPECT_EQ(std::find(ids.begin(), ids.end(), kCaptureOnCancelled), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), kCaptureOnWindowTitleChanged), ids.end());

    // The join event carries a positive participant id as a Long, then the role text passed to
    // JoinSession.
    const auto join = *first.Find(kCaptureOnParticipantJoin);
    ASSERT_EQ(join.args.size(), 2u);
    EXPECT_EQ(join.args[0].Type(), VarType::Long);
    EXPECT_GT(join.args[0].Number(), 0);
    EXPECT_EQ(join.args[1], Variant::Text("viewer"));
    // OnStopped's first argument is 2 when the control stopped because the last participant left.
    EXPECT_EQ(*first.Find(kCaptureOnStopped)->args.begin(), Variant::Long(2));
    for (const auto& e : events) {
        // The ids from Join through LastParticipantLeft must come on the thread that pumps the
        // loop, which here is the test's thread.
        if (e.id >= kCaptureOnParticipantJoin && e.id <= kCaptureOnLastParticipantLeft) {
            EXPECT_EQ(e.thread, std::this_thread::get_id()) << e.id;
        }
    }
}

// A session-less Start makes the viewer stop at once; the other members are then called in order
// and each is checked by its log record.
TEST_F(ControlObjectsTest, EveryViewerMemberIsReachedByItsDispatchIdAndItsEventsComeBack) {
    RecordingSink sink;  // declared first: the control holds it until it goes
    auto control = MakeViewer();
    ASSERT_TRUE(control);
    ASSERT_TRUE(AdviseEvents(*control.Get(), DIID__IQVViewerEvents, sink));
    constexpr auto M = DISPATCH_METHOD, G = DISPATCH_PROPERTYGET;
    struct Row {
        DISPID id;
        std::uint16_t flags;
        std::vector<Variant> args;
        std::optional<Variant> result;
        std::string logged;
    };
    const std::vector<Row> rows = {
        // No session id: the viewer stops with 4 at once.
        {1,
         M,
         {Variant::Text("href=http://127.0.0.1:1/dataserver/ds.dll")},
         std::nullopt,
         "CQVViewer::Start(...)"},
        {2, M, {}, std::nullopt, "CQVViewer::Stop()"},
        {3, G, {}, Variant::Text("7.2.R5"), "CQVViewer::get_fileversion(...)"},
        {4, M, {}, std::nullopt, "CQVViewer::SendCAD()"},
        {5, M, {}, std::nullopt, "CQVViewer::SendWIN()"},
        {6, M, {Variant::Int(0)}, std::nullopt, "CQVViewer::ScaleScreen()"},
        {7, M, {Variant::Int(3), Variant::Int(4)}, std::nullopt, "CQVViewer::BrowserScrolled()"},
        {8, M, {Variant::Int(50), Variant::Int(600)}, std::nullopt, "CQVViewer::BrowserResized()"},
        {9, M, {}, std::nullopt, "CQVViewer::ShowNetworkState()"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("dispid " + std::to_string(row.id));
        output.Clear();
        Variant result;
        ASSERT_EQ(control->Invoke(row.id, row.flags, DispParams::InOrder(row.args), &result), S_OK);
        if (row.result) {
            EXPECT_EQ(result, *row.result);
        }
        // Every viewer row names a log record, so this check runs for each row.
        EXPECT_TRUE(output.Contains(row.logged)) << output.Text();
    }
    // 10 lies past the last viewer member.
    EXPECT_EQ(control->Invoke(10, M, {}, nullptr), DISP_E_MEMBERNOTFOUND);
    // The information box of a viewer that takes its data through the data server.
    const auto boxes = messageBoxes.Shown();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Transport Info");
    EXPECT_EQ(boxes[0].text, "Currently getting Binary Data from DS (i.e. NOT P2P)");
    // Lets queued events reach the sink before it is read.
    loop.Pump(0);
    const auto stopped = sink.Find(kViewerOnStopped);
    ASSERT_TRUE(stopped);
    // The stop carries the status 4 that the table's first comment states; OnStarted never fired
    // because the viewer never started.
    EXPECT_EQ(stopped->args, std::vector<Variant>{Variant::Long(4)});
    EXPECT_FALSE(sink.Find(kViewerOnStarted));
    // Unscaled after ScaleScreen(0): BrowserResized(50, 600) asks for 100 x 600.
    ASSERT_TRUE(PumpUntil(loop, [&] {
        for (const auto& e : sink.Events())
            if (e.id == kViewerOnSetSize &&
                e.args == std::vector<Variant>{Variant::Text("100"), Variant::Text("600")})
                return true;
        return false;
    }));
    // The viewer asked for a size but never queried one.
    EXPECT_FALSE(sink.Find(kViewerOnQuerySize));
}

TEST_F(ControlObjectsTest, AnObjectWithoutItsSiteDoesNothingAndSucceeds) {
    // Created by the versioned ProgID and given no site.
    auto object = Create(kCaptureProgId);
    auto control = object.As<IQVCapture>(IID_IQVCapture);
    ASSERT_TRUE(control);
    // Returns S_OK yet starts nothing: Sharing stays 0.
    EXPECT_EQ(control->StartShareAll(StartArgs(server, kSession, kKey)), S_OK);
    // Starts at 5, so the check proves get_Sharing wrote 0.
    LONG sharing = 5;
    EXPECT_EQ(control->get_Sharing(&sharing), S_OK);
    EXPECT_EQ(sharing, 0);
    std::string version;
    EXPECT_EQ(control->get_fileversion(&version), S_OK);
    EXPECT_EQ(version, "7.2.R5");
    // A site must offer what the control needs.
    auto withSite = object.As<IObjectWithSite>(IID_IObjectWithSite);
    // A site with only a viewer window factory and no controller platform.
    auto viewerOnly = MakeControlSite(&log, std::nullopt, CQVViewer::WindowFactory{});
    // The presenter refuses such a site with E_INVALIDARG.
    EXPECT_EQ(withSite->SetSite(viewerOnly.Get()), E_INVALIDARG);
}

}  // namespace
}  // namespace plexon::controls
