// What a host built from this tree needs to use the controls as objects: a site that hands a
// control its platform and logger, sinks that turn dispatched events back into calls on the
// C++ event interfaces, and creation by ProgID with a fallback to a library beside the
// program when the class is not registered.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/controls/ControlSite.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Registration.h"

namespace plexon::controls {

// A site with what the host offers: a capture platform, a viewer window factory, or both, and
// where message boxes show (it must outlive the controls made with the site).
platform::com::ComPtr<IControlSite> MakeControlSite(
    CLogger* log, std::optional<capture::ControllerPlatform> capturePlatform,
    std::optional<CQVViewer::WindowFactory> viewerWindows,
    platform::IMessageBoxes* messageBoxes = nullptr);

// Sinks for the two event interfaces that call the C++ event interface given (which must
// outlive the sink's connection).
platform::com::ComPtr<platform::com::IDispatch> MakeCaptureEventSink(IQVCaptureEvents& events);
platform::com::ComPtr<platform::com::IDispatch> MakeViewerEventSink(IQVViewerEvents& events);

// Connects a sink to an object's event interface; the cookie, or nullopt.
std::optional<platform::com::DWORD> AdviseEvents(platform::com::IUnknown& object,
                                                 const IID& eventIid,
                                                 platform::com::IUnknown& sink);
bool UnadviseEvents(platform::com::IUnknown& object, const IID& eventIid,
                    platform::com::DWORD cookie);

// Creates the class named by progId through the registry; when it is not registered, from the
// first of the fallback libraries that exists (with one log line saying so). Status in hr.
std::optional<platform::com::CreatedObject> CreateControl(
    std::string_view progId, const platform::com::CLSID& clsid,
    const std::vector<std::filesystem::path>& fallbackLibraries, CLogger& log,
    platform::com::HRESULT& hr);

// The folder of the running program.
std::filesystem::path ProgramFolder();

}  // namespace plexon::controls
