// What a host built from this tree needs to use the sharing UI's objects from libplexonui.so: a
// site that hands them the sharing UI's services and logger, sinks that turn their dispatched
// events back into calls on the C++ event interfaces, and creation by ProgID with a fallback to
// the library beside the program when the class is not registered.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/controls/ControlHost.h"
#include "sharingui/objects/SharingUiSite.h"

namespace plexon::sharingui::objects {

inline constexpr const char* kUiLibraryName = "libplexonui.so";

// A site with what the host lends the sharing UI (what the services point to must outlive the
// objects made with the site); log null: the library's own log.
platform::com::ComPtr<ISharingUiSite> MakeSharingUiSite(CLogger* log, SharingUiServices services,
                                                        IconDataUrlFn iconDataUrl = {});

// Sinks for the two event interfaces that call the C++ event interface given (which must
// outlive the sink's connection). Connect them with controls::AdviseEvents.
platform::com::ComPtr<platform::com::IDispatch> MakeApplicationSharingEventSink(
    IApplicationSharingEvents& events);
platform::com::ComPtr<platform::com::IDispatch> MakeAppListEventSink(IAppListEvents& events);

// Creates the class named by progId through the registry, else from libplexonui.so beside the
// program (or the library given), and hands it the site. Status in hr.
std::optional<platform::com::CreatedObject> CreateUiObject(
    std::string_view progId, const platform::com::CLSID& clsid, ISharingUiSite& site, CLogger& log,
    platform::com::HRESULT& hr, std::optional<std::filesystem::path> library = {});

}  // namespace plexon::sharingui::objects
