// The sharing UI's page windows on a GTK desktop: one GtkWindow per kind holding a WebKit web
// view with the script bridge. The views share one web context and, through the related-view
// link, one web process. Everything runs on the thread of the GLib main context (the loop of
// the sharing UI runs there through CLoopSource).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <vector>

#include "common/log/Logger.h"
#include "sharingui/UiShell.h"
#include "sharingui/gtk/ScriptBridge.h"

namespace plexon::sharingui {

class CGtkPageWindows final : public IPageWindows {
public:
    // gtk must be initialised; the bridge outlives the windows.
    CGtkPageWindows(CScriptBridge& bridge, CLogger& log);
    ~CGtkPageWindows() override;
    CGtkPageWindows(const CGtkPageWindows&) = delete;
    CGtkPageWindows& operator=(const CGtkPageWindows&) = delete;

    void SetEvents(IPageEvents* events) override;
    bool Open(const PageRequest& request) override;
    bool IsOpen(PageKind kind) const override;
    void Raise(PageKind kind) override;
    void Close(PageKind kind) override;
    void Navigate(PageKind kind, const std::string& url) override;
    void Place(PageKind kind, const RECT& rect) override;
    bool WindowRect(PageKind kind, RECT& rect) const override;
    HWND Handle(PageKind kind) const override;
    ScreenSize Screen() const override;

    // The web view of an open page; null when it is not open.
    WebKitWebView* View(PageKind kind) const;
    WebKitWebContext* Context() const { return m_context; }

    // The size a window has until its page sizes it.
    static constexpr int kDefaultWidth = 240;
    static constexpr int kDefaultHeight = 160;

private:
    struct Page;
    static gboolean OnDelete(GtkWidget* window, GdkEvent* event, gpointer data);
    static gboolean OnKeyPress(GtkWidget* window, GdkEventKey* event, gpointer data);
    static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri,
                                 GError* error, gpointer data);
    static gboolean OnReap(gpointer data);
    Page* Find(PageKind kind) const;
    // Takes the page out of the table, hides it and destroys it once the signal that may be
    // running on it has returned.
    void Retire(PageKind kind);
    void UserClosed(PageKind kind);

    CScriptBridge& m_bridge;
    CLogger& m_log;
    WebKitWebContext* m_context = nullptr;
    IPageEvents* m_events = nullptr;
    std::map<PageKind, std::unique_ptr<Page>> m_pages;
    std::vector<std::unique_ptr<Page>> m_retired;
    guint m_reapSource = 0;
};

}  // namespace plexon::sharingui
