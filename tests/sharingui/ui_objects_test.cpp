// The sharing UI's objects in libplexonui.so, loaded as a host loads them: self-registration of
// the four classes, creation by ProgID through the settings store, every member by name and
// dispatch id, events through the connection points, the application list's lines for the
// pages, the annotation toolbar's calls on the active instance, and the active instance kept
// alive while a page window of it is open. The desktop is the in-memory stand-ins.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/com/Registration.h"
#include "platform/virtual/VirtualDesktop.h"
#include "platform/virtual/VirtualMessageBoxes.h"
#include "platform/virtual/VirtualTitleBarTags.h"
#include "sharingui/objects/SharingUiHost.h"
#include "tests/sharingui/UiTestDoubles.h"
#include "tests/unit/TestSupport.h"

using namespace plexon;
using namespace plexon::sharingui;
using namespace plexon::sharingui::objects;
using namespace plexon::test;
namespace com = platform::com;

namespace {

using Object = com::ComPtr<com::IDispatch>;

// One row per class the library registers: its ProgID, the version-independent ProgID whose CurVer
// key must name that ProgID, the CLSID as text, and the interface a created object must answer to.
struct UiClass {
    const char* progId;
    const char* independentProgId;
    const char* clsid;
    com::IID iid;
};
// The four classes in the order the registration tests walk them, once after registering and once
// after unregistering.
const UiClass kClasses[] = {
    {kApplicationSharingProgId, kApplicationSharingIndependentProgId, kApplicationSharingClsidText,
     IID_IApplicationSharing},
    {kAppListProgId, kAppListIndependentProgId, kAppListClsidText, IID_IAppList},
    {kAgentLogProgId, kAgentLogIndependentProgId, kAgentLogClsidText, IID_IAgentLog},
    {kAnnotateProgId, kAnnotateIndependentProgId, kAnnotateClsidText, IID_IAnnotate},
};

// One recorder for both event interfaces, so either sink writes into the same log and a test
// compares the whole sequence, e.g. {"stopped 8"} or {"selected 1"}.
class RecordingUiEvents : public IApplicationSharingEvents, public IAppListEvents {
public:
    void OnStarted() override { log.push_back("started"); }
    void OnStopped(long status) override { log.push_back("stopped " + std::to_string(status)); }
    void OnItemsSelected(long state) override {
        log.push_back("selected " + std::to_string(state));
    }
    std::vector<std::string> log;
};

class UiObjectsTest : public ::testing::Test {
protected:
    UiObjectsTest() {
        services.loop = &loop;
        services.windows = &windows;
        services.pages = &pages;
        services.trayIcons = &tray;
        services.tags = &tags;
        services.messageBoxes = &boxes;
        // The icon hook answers a data URL for window 0x10 only, so in the application list only
        // the line for that window carries an icon.
        site = MakeSharingUiSite(&log, services, [](HWND window) {
            return window == 0x10 ? std::string("data:image/png;base64,AAAA") : std::string();
        });
    }
    // A null library means the load failed; the path is printed so the failure says which file.
    void SetUp() override {
        ASSERT_TRUE(library) << PLEXON_UI_LIBRARY;
        ASSERT_EQ(Entry("DllRegisterServer")(), com::S_OK);
    }
    // Every object made through Create has its site cleared before any reference is dropped.
    void TearDown() override {
        // Hosts let go of the site before the objects: page windows still open release them.
        for (auto& object : made)
            if (auto withSite = object.As<com::IObjectWithSite>(com::IID_IObjectWithSite))
                withSite->SetSite(nullptr);
        // Dropping the references only after all sites are cleared keeps the order the comment
        // above describes.
        made.clear();
    }

    // Looks up an exported symbol and casts it to a no-argument HRESULT function;
    // DllRegisterServer, DllUnregisterServer and DllCanUnloadNow are all called through it that
    // way.
    com::DllRegisterServerFn Entry(const char* name) const {
        return reinterpret_cast<com::DllRegisterServerFn>(library->Symbol(name));
    }
    // An object created by ProgID through the settings store, with the site.
    Object Create(const char* progId) {
        // Starts as a failure code so a failed creation never reports success through an unset hr.
        com::HRESULT hr = com::E_FAIL;
        auto created = com::CreateInstance(progId, hr);
        EXPECT_TRUE(created) << progId << " " << hr;
        // An empty pointer lets the caller's ASSERT_TRUE stop the test after the failure has been
        // recorded.
        if (!created)
            return {};
        auto object = created->object.As<com::IDispatch>(com::IID_IDispatch);
        auto withSite = object.As<com::IObjectWithSite>(com::IID_IObjectWithSite);
        EXPECT_EQ(withSite->SetSite(site.Get()), com::S_OK) << progId;
        // Kept so TearDown can clear its site, and so the object lives until the end of the test.
        made.push_back(object);
        return object;
    }
    // Resolves the name first and returns a failed lookup unchanged (e.g. DISP_E_UNKNOWNNAME),
    // then invokes with the arguments in the given order; kind is DISPATCH_METHOD,
    // DISPATCH_PROPERTYGET or DISPATCH_PROPERTYPUT.
    static com::HRESULT Call(const Object& object, const std::string& name, std::uint16_t kind,
                             std::vector<com::Variant> args, com::Variant* result = nullptr) {
        com::DISPID id = 0;
        const com::HRESULT hr = object->GetIDsOfNames(name, &id);
        if (com::FAILED(hr))
            return hr;
        return object->Invoke(id, kind, com::DispParams::InOrder(std::move(args)), result);
    }
    // A failed get is recorded as a test failure and answers an empty Variant.
    static com::Variant Get(const Object& object, const std::string& name) {
        com::Variant result;
        EXPECT_EQ(Call(object, name, com::DISPATCH_PROPERTYGET, {}, &result), com::S_OK) << name;
        return result;
    }
    // Pages and releases happen only while the loop is pumped, so this pumps in 50 ms slices until
    // done() holds; done() is checked first, so an already true condition returns at once, and
    // after 20 seconds it gives up with false.
    bool PumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            loop.Pump(50);
        }
        return true;
    }
    // A visible window with a fixed rectangle; the test chooses only the handle, the owning
    // process and the title.
    void AddWindow(HWND hWnd, DWORD process, std::string title) {
        platform::WindowInfo info;
        info.hWnd = hWnd;
        info.processId = process;
        info.title = std::move(title);
        info.rect = {100, 100, 500, 400};
        info.visible = true;
        windows.Add(info);
    }

    // Declared before both ScopedEnv members because they read its path while being constructed,
    // and members are built in declaration order.
    ScopedTempDir settingsDir;
    ScopedEnv settingsEnv{"PLEXON_SETTINGS_DIR", settingsDir.Path().string()};
    ScopedEnv stateEnv{"XDG_STATE_HOME", settingsDir.Path().string()};
    DebugOutputCapture output;
    CLogger log = MakeDebugLogger(2);
    platform::CMessageLoop loop;
    platform::CVirtualWindowList windows;
    RecordingPages pages;
    RecordingTray tray;
    platform::CVirtualTitleBarTags tags;
    platform::CVirtualMessageBoxes boxes;
    SharingUiServices services;
    com::ComPtr<ISharingUiSite> site;
    // Loaded while the fixture is built; SetUp checks the result before anything calls into it.
    std::shared_ptr<com::CLibrary> library = com::CLibrary::Load(PLEXON_UI_LIBRARY);
    // Declared after the library, so objects still held are released before the library handle is
    // destroyed.
    std::vector<Object> made;
};

// An empty name reads the key's default value; a key that cannot be opened answers nullopt,
// otherwise QueryString decides the result.
std::optional<std::string> Value(const std::string& key, const char* name = "") {
    const auto open = platform::CRegKey::Open(platform::HKEY_CLASSES_ROOT, key);
    return open ? open->QueryString(name) : std::nullopt;
}

// DllRegisterServer names the library for each class under both ProgIDs, marks the application
// list as a control, and registers the type library's name; DllUnregisterServer takes it all
// away again, after which the classes cannot be created by name.
TEST_F(UiObjectsTest, RegistrationWritesTheFourClassesAndUnregistrationRemovesThem) {
    // The registered path is compared with the canonical form, so a relative or linked
    // PLEXON_UI_LIBRARY still matches.
    const auto libraryPath = std::filesystem::canonical(PLEXON_UI_LIBRARY);
    for (const UiClass& c : kClasses) {
        const auto clsid = com::ParseGuid(c.clsid);
        EXPECT_EQ(com::ClsidFromProgId(c.progId), clsid) << c.progId;
        EXPECT_EQ(com::ClsidFromProgId(c.independentProgId), clsid) << c.progId;
        EXPECT_EQ(Value(std::string(c.independentProgId) + "\\CurVer"), c.progId);
        EXPECT_EQ(com::RegisteredLibrary(*clsid), libraryPath) << c.progId;
        const std::string key = std::string("CLSID\\") + c.clsid;
        EXPECT_EQ(Value(key + "\\TypeLib"), kUiTypeLibText);
        // Only the application list is a control: its Control key must exist, and must be absent
        // for the other three.
        const bool control = c.iid == IID_IAppList;
        EXPECT_EQ(
            platform::CRegKey::Open(platform::HKEY_CLASSES_ROOT, key + "\\Control").has_value(),
            control)
            << c.progId;
        if (control) {
            // Both values are checked as exact text, including the library path followed by ",
            // 102".
            EXPECT_EQ(Value(key + "\\MiscStatus\\1"), "131473");
            EXPECT_EQ(Value(key + "\\ToolboxBitmap32"), libraryPath.string() + ", 102");
        }
        // Registration alone is not enough: creation by ProgID must give an object that answers to
        // the class's own interface.
        com::HRESULT hr = com::E_FAIL;
        auto created = com::CreateInstance(c.progId, hr);
        ASSERT_TRUE(created) << c.progId << " " << hr;
        EXPECT_TRUE(created->object.As<com::IDispatch>(c.iid)) << c.progId;
    }
    EXPECT_EQ(Value(std::string("TypeLib\\") + kUiTypeLibText + "\\1.0"),
              "PlexonUI 1.0 Type Library");

    // After this, both ProgIDs, the CLSID keys and the type library key must be gone.
    ASSERT_EQ(Entry("DllUnregisterServer")(), com::S_OK);
    for (const UiClass& c : kClasses) {
        EXPECT_FALSE(com::ClsidFromProgId(c.progId)) << c.progId;
        EXPECT_FALSE(com::ClsidFromProgId(c.independentProgId)) << c.progId;
        EXPECT_FALSE(
            platform::CRegKey::Open(platform::HKEY_CLASSES_ROOT, std::string("CLSID\\") + c.clsid));
        // hr starts as success, so the check below proves CreateInstance set REGDB_E_CLASSNOTREG
        // itself.
        com::HRESULT hr = com::S_OK;
        EXPECT_FALSE(com::CreateInstance(c.progId, hr));
        EXPECT_EQ(hr, com::REGDB_E_CLASSNOTREG);
    }
    // The whole TypeLib entry must go, not only its 1.0 version.
    EXPECT_FALSE(platform::CRegKey::Open(platform::HKEY_CLASSES_ROOT,
                                         std::string("TypeLib\\") + kUiTypeLibText));
}

// plexon-register runs the library's own registration and its removal.
TEST_F(UiObjectsTest, PlexonRegisterRegistersAndUnregistersTheLibrary) {
    // Unregistered first, so the ProgID lookups below can succeed only through the tool's own
    // registration.
    ASSERT_EQ(Entry("DllUnregisterServer")(), com::S_OK);
    // Both paths are single-quoted for the shell so spaces survive, and the tool's output is
    // discarded; std::system answering 0 is taken as success.
    const std::string command = std::string("'") + PLEXON_REGISTER_EXE + "' ";
    const std::string library = std::string("'") + PLEXON_UI_LIBRARY + "' >/dev/null";
    ASSERT_EQ(std::system((command + library).c_str()), 0);
    for (const UiClass& c : kClasses)
        EXPECT_EQ(com::ClsidFromProgId(c.progId), com::ParseGuid(c.clsid)) << c.progId;
    // The same library path again, with --unregister before it.
    ASSERT_EQ(std::system((command + "--unregister " + library).c_str()), 0);
    for (const UiClass& c : kClasses)
        EXPECT_FALSE(com::ClsidFromProgId(c.progId)) << c.progId;
}

// Every member answers to its name in any case with its dispatch id; other names are unknown.
TEST_F(UiObjectsTest, EveryMemberAnswersToItsNameWithItsDispatchId) {
    struct Members {
        const char* progId;
        std::vector<std::pair<const char*, com::DISPID>> ids;
    };
    // Names with their expected dispatch ids per class; the same name may carry a different id on
    // another class, e.g. UnshareAll is 15 on the sharing object and 1 on the list.
    const std::vector<Members> table = {
        {kApplicationSharingProgId,
         {{"ShowMainUI", 1},
          {"ShowRemoteUI", 8},
          {"Brand", 10},
          {"WindowTag", 11},
          {"BandwidthUsage", 14},
          {"UnshareAll", 15},
          {"ShowAdvancedMenu", 16},
          {"EnableControl", 18},
          {"fileversion", 19},
          {"MinWinTitle1", 20},
          {"MinWinTitle2", 21},
          {"ProxyMode", 22},
          {"RemoteControlState", 23},
          {"SendCtrlAltDelete", 24},
          {"SetMaxServerConnections", 25},
          {"ShowMainWin", 29},
          {"StartPlexon", 30},
          {"StopPlexon", 31},
          {"WaitForRemoteControl", 32},
          {"RemoteControlUserName", 33},
          {"RemoteControlSystemName", 34},
          {"RemoteControlServerURL", 35},
          {"RemoteControlPassword", 36},
          {"SaveRemoteControlSettings", 37},
          {"CancelRemoteUI", 38},
          {"RemoteControlMode", 39},
          {"CancelTrayUI", 40},
          {"TrayUIWidth", 43},
          {"TrayUIHeight", 44},
          {"HalcyteMode", 45},
          {"Sharing", 46},
          {"NumberOfParticipants", 47},
          {"UsingMirrorDriver", 48},
          {"SizeTrayUI", 50},
          {"Locale", 51},
          {"MainUITitle", 52},
          {"ToolTipNormal", 53},
          {"ToolTipSharing", 54},
          {"SizeRemoteUI", 55},
          {"RemoteUIWidth", 56},
          {"RemoteUIHeight", 57},
          {"RemoteUITitle", 58},
          {"ToolTipLoading", 59},
          {"EnableLogging", 60},
          {"UseTrayUI", 61},
          {"StopWhenLastParticipantLeaves", 62},
          {"ParticipantJoinTimeout", 63},
          {"DisplayEnableControlInUI", 64},
          {"ControlEnabled", 65},
          {"ShowFatalErrors", 66},
          {"UseTitlebarUI", 67},
          {"StartPlexonAll", 68},
          {"P2P", 69},
          {"BandwidthLimit", 71},
          {"MaxParticipants", 73},
          {"StartAnnotation", 76},
          {"ShowNetworkState", 77},
          {"EnableAnnotation", 78},
          {"StartPlexonNoUI", 79},
          {"EventForMainUI", 80},
          {"Port", 100},
          {"EnablePointer", 101},
          {"EnableHighlighter", 102},
          {"HighlightColor", 103},
          {"ClearAnnotation", 104},
          {"EndAnnotation", 105},
          {"ShowColorPicker", 106},
          {"HideColorPicker", 107}}},
        {kAppListProgId,
         {{"UnshareAll", 1},
          {"ShareSelected", 2},
          {"ShareAll", 4},
          {"AdvancedMenu", 5},
          {"CancelMainUI", 6},
          {"BandwidthUsage", 7},
          {"SizeMainUI", 8},
          {"MainUIWidth", 9},
          {"MainUIHeight", 10},
          {"ControlEnabled", 11},
          {"SelectAll", 12},
          {"Sharing", 13},
          {"AllSelected", 14},
          {"SetBandwidthUsage", 15},
          {"ShareOnTheFly", 16},
          {"SelectByDefault", 17},
          {"Items", 100},
          {"Toggle", 101}}},
        {kAgentLogProgId, {{"LogName", 1}, {"AddToLog", 2}}},
        {kAnnotateProgId,
         {{"EnablePointer", 2},
          {"EnableHighlighter", 3},
          {"HighlightColor", 4},
          {"Clear", 5},
          {"End", 6},
          {"ShowColorPicker", 7},
          {"HideColorPicker", 8}}},
    };
    // Every name is tried as written, all lower and all upper, e.g. "ShowMainUI", "showmainui" and
    // "SHOWMAINUI" must all give 1.
    for (const Members& m : table) {
        const Object object = Create(m.progId);
        ASSERT_TRUE(object);
        for (const auto& [name, expected] : m.ids) {
            std::string lower = name, upper = name;
            // Converted through unsigned char because std::tolower and std::toupper need a value
            // representable as unsigned char.
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            for (const std::string& spelled : {std::string(name), lower, upper}) {
                com::DISPID id = -1;
                EXPECT_EQ(object->GetIDsOfNames(spelled, &id), com::S_OK) << m.progId << spelled;
                EXPECT_EQ(id, expected) << m.progId << " " << spelled;
            }
        }
        // Any name outside the table must be refused, not mapped to some id.
        com::DISPID id = -1;
        EXPECT_EQ(object->GetIDsOfNames("NoSuchMember", &id), com::DISP_E_UNKNOWNNAME);
    }
}

// Calls by dispatch reach the instance with their arguments: the brand and locale shape the
// main UI's address on a start; the password put is never read back; a wrong argument count,
// a wrong type and a put of a read-only property are refused.
TEST_F(UiObjectsTest, DispatchCallsReachTheSharingInstance) {
    const Object ui = Create(kApplicationSharingProgId);
    ASSERT_TRUE(ui);
    // The version is fixed text answered without any start.
    EXPECT_EQ(Get(ui, "fileversion").TextValue(), "7.2.R5");
    EXPECT_EQ(Call(ui, "Brand", com::DISPATCH_PROPERTYPUT, {com::Variant::Text("acme")}),
              com::S_OK);
    // Written in lower case on purpose: lookup ignores case, so this sets the Locale property.
    EXPECT_EQ(Call(ui, "locale", com::DISPATCH_PROPERTYPUT, {com::Variant::Text("de")}), com::S_OK);
    // The second argument is empty text, yet the call needs both arguments.
    EXPECT_EQ(Call(ui, "StartPlexon", com::DISPATCH_METHOD,
                   {com::Variant::Text("http://ds.example/dataserver/ds.dll?sid=1&key=k"),
                    com::Variant::Text("")}),
              com::S_OK);
    // The main page opens through the loop, not inside the call, so the test pumps until it
    // appears.
    ASSERT_TRUE(PumpUntil([&] { return pages.IsOpen(PageKind::MainUI); }));
    // Scheme and host come from the data server address, the path is replaced by the control page,
    // and the brand and locale set above become its query.
    EXPECT_EQ(pages.open[PageKind::MainUI].request.url,
              "http://ds.example/webagent/plexon_control2.asp?brand=acme&locale=de");

    // Each property is put and then read back; the read must equal the expected Variant, type
    // included.
    const struct {
        const char* name;
        com::Variant put;
        com::Variant expected;
    } properties[] = {
        {"RemoteControlPassword", com::Variant::Text("pa55word"), com::Variant::Text("")},
        {"RemoteControlUserName", com::Variant::Text("bob"), com::Variant::Text("bob")},
        {"RemoteControlServerURL", com::Variant::Text("https://rc.example/"),
         com::Variant::Text("https://rc.example/")},
        {"ShowFatalErrors", com::Variant::Short(0), com::Variant::Long(0)},
    };
    // The password comes back as empty text, and ShowFatalErrors put as a Short 0 comes back as a
    // Long 0.
    for (const auto& p : properties) {
        EXPECT_EQ(Call(ui, p.name, com::DISPATCH_PROPERTYPUT, {p.put}), com::S_OK) << p.name;
        EXPECT_EQ(Get(ui, p.name), p.expected) << p.name;
    }

    // StartPlexon takes two arguments; one is refused before anything runs.
    EXPECT_EQ(Call(ui, "StartPlexon", com::DISPATCH_METHOD, {com::Variant::Text("x")}),
              com::DISP_E_BADPARAMCOUNT);
    // A numeric property refuses text it cannot use.
    EXPECT_EQ(Call(ui, "TrayUIWidth", com::DISPATCH_PROPERTYPUT, {com::Variant::Text("wide")}),
              com::DISP_E_TYPEMISMATCH);
    // fileversion can only be read, so a put finds no member.
    EXPECT_EQ(Call(ui, "fileversion", com::DISPATCH_PROPERTYPUT, {com::Variant::Text("8")}),
              com::DISP_E_MEMBERNOTFOUND);
}

// An object without a site does nothing and succeeds; getters answer their empty value.
TEST_F(UiObjectsTest, ObjectsWithoutASiteDoNothingAndSucceed) {
    // Created without Create, so no site is ever set on it.
    com::HRESULT hr = com::E_FAIL;
    auto created = com::CreateInstance(kApplicationSharingProgId, hr);
    ASSERT_TRUE(created);
    const Object ui = created->object.As<com::IDispatch>(com::IID_IDispatch);
    // Succeeds although nothing starts; no page opens, as checked at the end.
    EXPECT_EQ(Call(ui, "StartPlexonNoUI", com::DISPATCH_METHOD, {com::Variant::Text("host")}),
              com::S_OK);
    EXPECT_EQ(Get(ui, "Sharing"), com::Variant::Long(0));
    EXPECT_EQ(Get(ui, "fileversion"), com::Variant::Text("7.2.R5"));
    auto list = com::CreateInstance(kAppListProgId, hr);
    ASSERT_TRUE(list);
    // Without a site the list is empty JSON text.
    EXPECT_EQ(Get(list->object.As<com::IDispatch>(com::IID_IDispatch), "Items"),
              com::Variant::Text("[]"));
    EXPECT_FALSE(pages.IsOpen(PageKind::MainUI));
}

// A start whose address names no page server ends with OnStopped(8), which reaches a sink
// advised on the connection point, and no longer once it is unadvised.
TEST_F(UiObjectsTest, EventsReachAnAdvisedSinkThroughTheConnectionPoint) {
    const Object ui = Create(kApplicationSharingProgId);
    ASSERT_TRUE(ui);
    RecordingUiEvents events;
    // Wraps the recorder as a sink for the sharing events; AdviseEvents answers a cookie, or
    // nothing on failure.
    const auto sink = MakeApplicationSharingEventSink(events);
    const auto cookie =
        controls::AdviseEvents(*ui.Get(), DIID__IApplicationSharingEvents, *sink.Get());
    ASSERT_TRUE(cookie);
    // An address with no scheme, which names no page server.
    const com::Variant noServer = com::Variant::Text("host/ds.dll?sid=1");
    EXPECT_EQ(Call(ui, "StartPlexonNoUI", com::DISPATCH_METHOD, {noServer}), com::S_OK);
    // Checked right after the call without pumping, so the event is delivered inside the call.
    EXPECT_EQ(events.log, std::vector<std::string>{"stopped 8"});

    // The cookie from Advise is what removes the sink; the second start still succeeds but adds
    // nothing to the log.
    EXPECT_TRUE(controls::UnadviseEvents(*ui.Get(), DIID__IApplicationSharingEvents, *cookie));
    EXPECT_EQ(Call(ui, "StartPlexonNoUI", com::DISPATCH_METHOD, {noServer}), com::S_OK);
    EXPECT_EQ(events.log.size(), 1u);
}

// The pages read the list as JSON text (titles escaped, icons from the host's hook) and toggle
// a line: every window of its program follows, and OnItemsSelected tells the ticked count.
TEST_F(UiObjectsTest, AppListItemsAreJsonAndToggleTicksAProgram) {
    // The desktop lists the last added window first.
    AddWindow(0x20, 9, "terminal");
    // Windows 0x11 and 0x10 belong to the same process 7, so they form one program in the list.
    AddWindow(0x11, 7, "editor b");
    // The quotes in this title must come out escaped as \" in the JSON.
    AddWindow(0x10, 7, "editor \"a\"");
    const Object list = Create(kAppListProgId);
    ASSERT_TRUE(list);
    RecordingUiEvents events;
    const auto sink = MakeAppListEventSink(events);
    ASSERT_TRUE(controls::AdviseEvents(*list.Get(), DIID__IAppListEvents, *sink.Get()));

    // Builds one expected line with its keys in the order the list writes them: index, title,
    // ticked, pid, icon.
    const auto line = [](int index, const std::string& title, bool ticked, int pid,
                         const std::string& icon) {
        return "{\"index\":" + std::to_string(index) + ",\"title\":\"" + title +
               "\",\"ticked\":" + (ticked ? "true" : "false") + ",\"pid\":" + std::to_string(pid) +
               ",\"icon\":\"" + icon + "\"}";
    };
    // The site's hook answers this only for window 0x10, which lists first and so has index 0.
    const std::string icon = "data:image/png;base64,AAAA";
    // Nothing is shared: new windows start ticked.
    EXPECT_EQ(Get(list, "Items").TextValue(),
              ("[" + line(0, "editor \\\"a\\\"", true, 7, icon) + "," +
               line(1, "editor b", true, 7, "") + "," + line(2, "terminal", true, 9, "") + "]"));

    // Unticking index 1 (process 7) also unticks index 0, the other window of process 7; only the
    // terminal stays ticked.
    EXPECT_EQ(Call(list, "Toggle", com::DISPATCH_METHOD, {com::Variant::Long(1)}), com::S_OK);
    EXPECT_EQ(Get(list, "Items").TextValue(),
              ("[" + line(0, "editor \\\"a\\\"", false, 7, icon) + "," +
               line(1, "editor b", false, 7, "") + "," + line(2, "terminal", true, 9, "") + "]"));
    // One line is still ticked after the toggle, so the event carries 1.
    EXPECT_EQ(events.log, std::vector<std::string>{"selected 1"});
    // Not every line is ticked, so AllSelected is 0.
    EXPECT_EQ(Get(list, "AllSelected"), com::Variant::Long(0));

    // -1 and 3 both lie outside the indexes 0 to 2.
    for (const long outside : {-1L, 3L})
        EXPECT_EQ(Call(list, "Toggle", com::DISPATCH_METHOD, {com::Variant::Long(outside)}),
                  com::E_INVALIDARG);
}

// The toolbar's object works on the active instance: without one it does nothing; with one the
// colour picker opens and closes.
TEST_F(UiObjectsTest, AnnotateForwardsToTheActiveInstance) {
    // No sharing instance exists yet, so there is nothing active to forward to.
    const Object annotate = Create(kAnnotateProgId);
    ASSERT_TRUE(annotate);
    const com::Variant url = com::Variant::Text("http://ds.example/webagent/colorpicker.html");
    // The call succeeds but opens no page, and the colour reads 0.
    EXPECT_EQ(Call(annotate, "ShowColorPicker", com::DISPATCH_METHOD, {url}), com::S_OK);
    EXPECT_FALSE(pages.IsOpen(PageKind::ColorPicker));
    EXPECT_EQ(Get(annotate, "HighlightColor"), com::Variant::Long(0));

    // A sharing object with a site becomes the active instance the toolbar forwards to.
    ASSERT_TRUE(Create(kApplicationSharingProgId));
    EXPECT_EQ(Call(annotate, "ShowColorPicker", com::DISPATCH_METHOD, {url}), com::S_OK);
    ASSERT_TRUE(pages.IsOpen(PageKind::ColorPicker));
    // The picker opens at exactly the address given to the toolbar.
    EXPECT_EQ(pages.open[PageKind::ColorPicker].request.url, url.TextValue());
    EXPECT_EQ(Call(annotate, "HideColorPicker", com::DISPATCH_METHOD, {}), com::S_OK);
    EXPECT_FALSE(pages.IsOpen(PageKind::ColorPicker));
}

// The host lets go of the active instance while its colour picker is open: the instance stays
// until the picker closes, then goes (and the library may be unloaded).
TEST_F(UiObjectsTest, AnOpenPageWindowKeepsTheActiveInstanceAlive) {
    // Made outside Create, so the fixture holds no reference to it and the Reset below drops the
    // host's last one.
    com::HRESULT hr = com::E_FAIL;
    auto created =
        CreateUiObject(kApplicationSharingProgId, CLSID_ApplicationSharing, *site.Get(), log, hr);
    ASSERT_TRUE(created) << hr;
    Object annotate = Create(kAnnotateProgId);
    const com::Variant url = com::Variant::Text("http://ds.example/webagent/colorpicker.html");
    ASSERT_EQ(Call(annotate, "ShowColorPicker", com::DISPATCH_METHOD, {url}), com::S_OK);
    ASSERT_TRUE(pages.IsOpen(PageKind::ColorPicker));

    // An instance that went with the host's last reference would have closed its windows.
    created->object.Reset();
    // One turn of the loop lets any deferred release run before the picker is checked.
    loop.Pump(0);
    ASSERT_TRUE(pages.IsOpen(PageKind::ColorPicker));
    EXPECT_EQ(Call(annotate, "HideColorPicker", com::DISPATCH_METHOD, {}), com::S_OK);
    EXPECT_FALSE(pages.IsOpen(PageKind::ColorPicker));

    // Once the window has closed the instance lets itself go: nothing is active any more.
    const auto canUnload = Entry("DllCanUnloadNow");
    // Drops the fixture's references to the toolbar object and gives up the last object references
    // the test still holds.
    made.clear();
    annotate.Reset();
    // The instance lets itself go during a loop turn, so the loop is pumped until the library
    // reports it can unload.
    ASSERT_TRUE(PumpUntil([&] { return canUnload() == com::S_OK; }));
    // A new toolbar object finds no active instance, so the picker stays closed even though the
    // call succeeds.
    const Object later = Create(kAnnotateProgId);
    EXPECT_EQ(Call(later, "ShowColorPicker", com::DISPATCH_METHOD, {url}), com::S_OK);
    EXPECT_FALSE(pages.IsOpen(PageKind::ColorPicker));
}

}  // namespace
