// What the sharing UI shows on the desktop, as its host provides it: the page windows (each a
// window holding one web view), and the tray icon. The sharing logic drives these through the
// interfaces here, so that it runs unchanged on the GTK desktop and on in-memory stand-ins in
// unit tests.
#pragma once

#include <memory>
#include <string>

#include "platform/WinTypes.h"
#include "platform/WinUser.h"
#include "sharingui/TagGeometry.h"
#include "sharingui/tray/TrayIcon.h"

namespace plexon::sharingui {

// The page windows; at most one of each kind is open.
enum class PageKind { MainUI, RemoteUI, Tray, AnnotationToolbar, ColorPicker };

struct PageRequest {
    PageKind kind = PageKind::MainUI;
    std::string url;
    std::string title;
    // Where the window first appears (with no size until its page sizes it): the screen point
    // the tray window was asked at, the centre of the screen for the main and remote UI.
    POINT anchor{};
    bool topmost = false;
};

// What happens to the pages, delivered on the loop thread of the sharing UI.
class IPageEvents {
public:
    virtual ~IPageEvents() = default;
    // The user closed the window (its close button, Escape): the dialog's cancel.
    virtual void OnPageCancelled(PageKind kind) = 0;
    virtual void OnPageLoadFailed(PageKind kind) = 0;
    // A page finished loading (every load, the first one included).
    virtual void OnPageLoaded(PageKind kind) = 0;
};

class IPageWindows {
public:
    virtual ~IPageWindows() = default;
    // Where the pages' events go (set once by the sharing UI before any page opens).
    virtual void SetEvents(IPageEvents* events) = 0;
    virtual bool Open(const PageRequest& request) = 0;
    virtual bool IsOpen(PageKind kind) const = 0;
    // Restores a minimised window, shows it and brings it to the front.
    virtual void Raise(PageKind kind) = 0;
    // Closes the window without an OnPageCancelled.
    virtual void Close(PageKind kind) = 0;
    virtual void Navigate(PageKind kind, const std::string& url) = 0;
    // Sizes and moves the window (screen coordinates) and shows it without activating it.
    virtual void Place(PageKind kind, const RECT& rect) = 0;
    // The window's screen rectangle; false when it is not open.
    virtual bool WindowRect(PageKind kind, RECT& rect) const = 0;
    // The window's handle as the presenter control knows windows (the annotation toolbar is
    // kept out of what viewers see by it); 0 when not open.
    virtual HWND Handle(PageKind kind) const = 0;
    virtual ScreenSize Screen() const = 0;
};

class ITrayIconFactory {
public:
    virtual ~ITrayIconFactory() = default;
    // A tray icon showing image and tip whose clicks reach events; null when the desktop has
    // no notification area.
    virtual std::unique_ptr<ITrayIcon> Create(ITrayIconEvents& events, const TrayImage& image,
                                              const std::string& tip) = 0;
};

}  // namespace plexon::sharingui
