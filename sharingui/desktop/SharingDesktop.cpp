/*
 * Assembles what the sharing UI runs on in an X desktop session and hands it out as one
 * SharingUiServices. Create builds Parts on the heap in member order: the control thread's
 * platform, the X backends, the script bridge and GTK page windows (optionally wrapped), and the
 * tray-icon factory. It then fills in the services with pointers into Parts, plus a createControl
 * function that makes the presenter control and gives it its site. The desktop owns Parts, so
 * every pointer it hands out stays valid only while the desktop lives.
 */
#include "sharingui/desktop/SharingDesktop.h"

#include <glib.h>

#include <optional>

#include "engine/controls/ControlHost.h"
#include "engine/controls/ControlIds.h"
#include "engine/controls/QVCaptureObject.h"
#include "platform/x11/X11MessageBox.h"
#include "platform/x11/X11ProgramIcons.h"
#include "platform/x11/X11TitleBarTags.h"
#include "platform/x11/X11WindowList.h"
#include "sharingui/ControlThread.h"
#include "sharingui/gtk/GtkPageWindows.h"
#include "sharingui/tray/StatusNotifierItem.h"
#include "sharingui/tray/XEmbedTrayIcon.h"

namespace plexon::sharingui {

namespace {

namespace com = platform::com;

// The desktop's notification area: a StatusNotifierItem where a host shows them, else an
// XEmbed icon in a system tray, else none.
class CDesktopTrayIcons final : public ITrayIconFactory {
public:
    CDesktopTrayIcons(CLogger& log, const char* display) : m_log(log), m_display(display) {}
    // A host that is present but whose item cannot be made still falls through to the XEmbed tray.
    std::unique_ptr<ITrayIcon> Create(ITrayIconEvents& events, const TrayImage& image,
                                      const std::string& tip) override {
        if (CStatusNotifierItem::HostAvailable(m_log))
            if (auto item = CStatusNotifierItem::Create(events, m_log, image, tip))
                return item;
        if (CXEmbedTrayIcon::TrayAvailable(m_display))
            return CXEmbedTrayIcon::Create(events, m_log, image, tip, m_display);
        return nullptr;
    }

private:
    CLogger& m_log;
    const char* m_display;
};

// An empty PNG gives an empty string, not a bare data-URL prefix. The encoded text is allocated by
// GLib and freed with g_free once it is copied.
std::string PngDataUrl(const std::string& png) {
    if (png.empty())
        return {};
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
    std::string url = "data:image/png;base64,";
    url += encoded;
    g_free(encoded);
    return url;
}

}  // namespace

// In the order of making; destroyed the other way round, the control thread last.
struct CSharingDesktop::Parts {
    Parts(CLogger& log, SharingDesktopSettings given) : log(log), settings(std::move(given)) {}

    const char* Display() const {
        // An empty display name is passed on as a null pointer rather than as "".
        return settings.display.empty() ? nullptr : settings.display.c_str();
    }

    CLogger& log;
    SharingDesktopSettings settings;
    // The control platform and control site come after it, so they are destroyed first, while its
    // loop is still there.
    CControlThread controlThread;
    std::optional<capture::ControllerPlatform> controlPlatform;
    std::unique_ptr<platform::x11::CX11WindowList> windows;
    std::unique_ptr<platform::x11::CX11TitleBarTags> tags;
    std::unique_ptr<platform::x11::CX11ProgramIcons> icons;
    std::unique_ptr<platform::x11::IX11MessageBoxes> boxes;
    std::optional<CScriptBridge> bridge;
    std::optional<CGtkPageWindows> gtkPages;
    std::unique_ptr<IPageWindows> wrappedPages;
    std::optional<CDesktopTrayIcons> trayIcons;
    com::ComPtr<controls::IControlSite> controlSite;
    SharingUiServices services;
};

std::unique_ptr<CSharingDesktop> CSharingDesktop::Create(platform::CMessageLoop& loop, CLogger& log,
                                                         SharingDesktopSettings settings,
                                                         std::string& error) {
    auto parts = std::make_unique<Parts>(log, std::move(settings));
    Parts& p = *parts;
    const char* display = p.Display();
    // The platform is built on the control thread's loop, and it stays empty when the setting is
    // unset.
    if (p.settings.makeControlPlatform)
        p.controlPlatform.emplace(p.settings.makeControlPlatform(p.controlThread.Loop()));
    p.windows = platform::x11::CX11WindowList::Create(log, display);
    // Only a missing window list makes Create fail, and returning here destroys everything made so
    // far. The other backends are stored as they come, and IconDataUrl copes with no icon backend.
    if (!p.windows) {
        error = "cannot open the X display for the sharing windows";
        return nullptr;
    }
    p.tags = platform::x11::CX11TitleBarTags::Create(loop, log, display);
    p.icons = platform::x11::CX11ProgramIcons::Create(log, display);
    p.boxes = platform::x11::CreateX11MessageBoxes(loop, display);
    p.bridge.emplace(log);
    p.gtkPages.emplace(*p.bridge, log);
    // The wrapper is used only when it returns a non-null object; otherwise the GTK windows serve
    // as they are.
    IPageWindows* pages = &*p.gtkPages;
    if (p.settings.wrapPages) {
        p.wrappedPages = p.settings.wrapPages(*pages);
        if (p.wrappedPages)
            pages = p.wrappedPages.get();
    }
    p.trayIcons.emplace(log, display);

    // The presenter control is made on its thread, with the X backends on that thread's loop.
    p.controlSite = controls::MakeControlSite(&log, p.controlPlatform, std::nullopt, p.boxes.get());
    // Every service is a borrowed pointer into Parts or the given loop.
    p.services.loop = &loop;
    p.services.windows = p.windows.get();
    p.services.pages = pages;
    p.services.trayIcons = &*p.trayIcons;
    p.services.tags = p.tags.get();
    p.services.messageBoxes = p.boxes.get();
    p.services.controlThread = &p.controlThread;
    // The function captures p by reference. This holds because Parts stays at the same heap
    // address when its unique_ptr moves into the desktop. The control is made from its class or
    // one of the listed libraries, then asked for both interfaces and given the site. Any step
    // that fails yields nullopt, with hr as CreateControl left it.
    p.services.createControl = [&p](com::HRESULT& hr) -> std::optional<PresenterControl> {
        auto created =
            controls::CreateControl(controls::kCaptureIndependentProgId, controls::CLSID_QVCapture,
                                    p.settings.controlLibraries, p.log, hr);
        if (!created)
            return std::nullopt;
        auto withSite = created->object.As<com::IObjectWithSite>(com::IID_IObjectWithSite);
        auto control = created->object.As<controls::IQVCapture>(controls::IID_IQVCapture);
        if (!withSite || !control || com::FAILED(withSite->SetSite(p.controlSite.Get())))
            return std::nullopt;
        return PresenterControl{control, created->library};
    };
    return std::unique_ptr<CSharingDesktop>(new CSharingDesktop(std::move(parts)));
}

CSharingDesktop::CSharingDesktop(std::unique_ptr<Parts> parts) : m_parts(std::move(parts)) {}

CSharingDesktop::~CSharingDesktop() = default;

const SharingUiServices& CSharingDesktop::Services() const {
    return m_parts->services;
}

objects::IconDataUrlFn CSharingDesktop::IconDataUrl() const {
    platform::x11::CX11ProgramIcons* icons = m_parts->icons.get();
    // The function keeps a raw pointer to the icon backend, so it must not be called after the
    // desktop is gone. With no backend it returns an empty string.
    return
        [icons](HWND window) { return icons ? PngDataUrl(icons->IconPng(window)) : std::string(); };
}

CScriptBridge& CSharingDesktop::Bridge() {
    return *m_parts->bridge;
}

}  // namespace plexon::sharingui
