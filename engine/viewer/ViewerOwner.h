// What the viewer control gives its CViewerGraphics: its window, its size, sizing and in-place
// activation, the pointer shape, and the control's events. The control implements it on top of
// platform::IViewerWindow.
//
// Threads: WindowHandle, ClientWidth, ClientHeight, Invalidate and InvalidateFallback may be
// called from any thread (the transport's read thread decodes and invalidates). Everything
// else, the events included, is called only on the control window's thread: what arises on the
// read thread reaches it through the messages posted to WindowHandle().
#pragma once

#include <string>

#include "platform/Region.h"
#include "platform/ViewerWindow.h"
#include "platform/WinUser.h"

namespace plexon::viewer {

class IViewerOwner {
public:
    virtual ~IViewerOwner() = default;

    // The control window (messages WM_USER+1..+3 and the input timer go there); 0 when none.
    virtual HWND WindowHandle() const = 0;
    // The control's current client size in pixels.
    virtual int ClientWidth() const = 0;
    virtual int ClientHeight() const = 0;

    // Sets the control's size; when centre is set, centres it in the host's visible area.
    virtual void SizeControl(int width, int height, bool centre) = 0;
    // Marks part of the client area (client coordinates) for painting.
    virtual void Invalidate(const platform::CRegion& region) = 0;
    // Without a control window: repaints the window that was active when the viewer started.
    virtual void InvalidateFallback() = 0;
    // Activates the control in place after the first paint since construction or Start; does
    // nothing once it has.
    virtual void ActivateInPlaceOnce() = 0;
    // The local pointer over the control: cross while watching, hidden while in control.
    virtual void SetPointerShape(platform::ViewerPointer shape) = 0;

    // The control's events.
    virtual void FireOnStarted(long reserved) = 0;
    virtual void FireOnStopped(long reason) = 0;
    virtual void FireOnScroll(long x, long y) = 0;
    virtual void FireOnSetSize(const std::string& width, const std::string& height) = 0;
    virtual void FireOnSetScrollbars(long on) = 0;
};

}  // namespace plexon::viewer
