// libplexonui.so's four classes and what its registration writes besides them (the application
// list as a control, the type library), for the entries LibraryEntryPoints.cpp exports.
#include <filesystem>
#include <string>

#include "platform/DebugOutput.h"
#include "platform/Registry.h"
#include "platform/com/Module.h"
#include "platform/com/Registration.h"
#include "sharingui/objects/UiObject.h"

namespace plexon::sharingui::objects {

namespace {

// The four factories and kEntries below are all given the same module lock count,
// UiModuleLockCount().
CClassFactory g_applicationSharingFactory(UiModuleLockCount(), []() -> IUnknown* {
    return NewApplicationSharingObject();
});
CClassFactory g_appListFactory(UiModuleLockCount(),
                               []() -> IUnknown* { return NewAppListObject(); });
CClassFactory g_agentLogFactory(UiModuleLockCount(),
                                []() -> IUnknown* { return NewAgentLogObject(); });
CClassFactory g_annotateFactory(UiModuleLockCount(),
                                []() -> IUnknown* { return NewAnnotateObject(); });

// Each class pairs its CLSID with its registration and its factory. kEntries takes the table
// whole.
const LibraryClass kClasses[] = {
    {CLSID_ApplicationSharing, &ApplicationSharingRegistration, g_applicationSharingFactory},
    {CLSID_AppList, &AppListRegistration, g_appListFactory},
    {CLSID_AgentLog, &AgentLogRegistration, g_agentLogFactory},
    {CLSID_Annotate, &AnnotateRegistration, g_annotateFactory},
};
// Creates the key under HKEY_CLASSES_ROOT. With a null defaultValue it only makes sure the key
// exists; otherwise it also sets the unnamed default value. On failure it writes the key's path to
// debug output and returns false.
bool WriteKey(const std::string& path, const std::string* defaultValue) {
    const auto key = platform::CRegKey::Create(platform::HKEY_CLASSES_ROOT, path);
    if (!key || (defaultValue && !key->SetString("", *defaultValue))) {
        platform::OutputDebugString("libplexonui: cannot write HKEY_CLASSES_ROOT\\" + path + "\n");
        return false;
    }
    return true;
}

// What makes the application list a control: the Control mark, its MiscStatus flags and its
// toolbox bitmap (resource number in the library).
bool RegisterAppListControl(const std::filesystem::path& library) {
    const std::string key = std::string("CLSID\\") + kAppListClsidText;
    const std::string zero = "0", flags = kAppListMiscStatus;
    // The library's path, a comma and a space, then the bitmap's resource number.
    const std::string bitmap = library.string() + ", " + std::to_string(kAppListToolboxBitmap);
    // && stops at the first key that fails and returns false; keys written before it stay in
    // place.
    return WriteKey(key + "\\Control", nullptr) && WriteKey(key + "\\MiscStatus", &zero) &&
           WriteKey(key + "\\MiscStatus\\1", &flags) &&
           WriteKey(key + "\\ToolboxBitmap32", &bitmap);
}

std::string TypeLibKey() {
    return std::string("TypeLib\\") + kUiTypeLibText;
}

// Registration's extra step: the control's keys first, then the type library's version key with
// the library's name as its default value. It stops at the first failure.
bool WriteControlAndTypeLib(const std::filesystem::path& library) {
    const std::string typeLibName = kUiTypeLibName;
    return RegisterAppListControl(library) &&
           WriteKey(TypeLibKey() + "\\" + kUiTypeLibVersion, &typeLibName);
}

// Removal deletes only the TypeLib key.
bool RemoveTypeLib() {
    return platform::CRegKey::DeleteKey(platform::HKEY_CLASSES_ROOT, TypeLibKey());
}

// The library's name, the lock count shared with the factories, the class table, and the extra
// register and unregister steps.
const CLibraryEntries kEntries("libplexonui", UiModuleLockCount(), kClasses,
                               {&WriteControlAndTypeLib, &RemoveTypeLib});

}  // namespace
}  // namespace plexon::sharingui::objects

// The platform's exported entry points reach this library's table through this function.
const platform::com::CLibraryEntries& platform::com::ThisLibrary() {
    return plexon::sharingui::objects::kEntries;
}
