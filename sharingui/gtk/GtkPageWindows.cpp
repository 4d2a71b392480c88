/*
 * Keeps one GTK top-level window, holding one WebKit view, for each page kind, stored in m_pages.
 * Open makes a window or reuses the one that is open, and the signal handlers get the Page as
 * their data and report through its owner to IPageEvents. Closing does not destroy a window at
 * once: Retire disconnects and hides it and moves it to m_retired, and an idle callback frees it
 * later, so a window closed from inside its own signal handler is not destroyed under that
 * handler. Each load reports either a failure or a load, never both, through the Page's loadFailed
 * flag.
 */
#include "sharingui/gtk/GtkPageWindows.h"

#include <gdk/gdkkeysyms.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace plexon::sharingui {
namespace {

const char* KindName(PageKind kind) {
    switch (kind) {
        case PageKind::MainUI:
            return "main UI";
        case PageKind::RemoteUI:
            return "remote UI";
        case PageKind::Tray:
            return "tray";
        case PageKind::AnnotationToolbar:
            return "annotation toolbar";
        case PageKind::ColorPicker:
            return "colour picker";
    }
    return "page";
}

// Tool windows get no decorations, a dialog hint and no taskbar or pager entry, and they open at
// their anchor instead of centred on it.
bool IsToolWindow(PageKind kind) {
    return kind == PageKind::Tray || kind == PageKind::AnnotationToolbar ||
           kind == PageKind::ColorPicker;
}

}  // namespace

struct CGtkPageWindows::Page {
    CGtkPageWindows* owner = nullptr;
    PageKind kind = PageKind::MainUI;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;  // a child of window
    bool loadFailed = false;        // the current load already reported its failure

    // A null window means the Page was never set up. Handlers that carry this Page as data are
    // disconnected first, so destroying the window (and with it the child view) cannot call back
    // into a Page being destroyed.
    ~Page() {
        if (!window)
            return;
        g_signal_handlers_disconnect_by_data(window, this);
        g_signal_handlers_disconnect_by_data(view, this);
        gtk_widget_destroy(window);
    }
};

// An ephemeral context keeps no website data on disk.
CGtkPageWindows::CGtkPageWindows(CScriptBridge& bridge, CLogger& log)
    : m_bridge(bridge), m_log(log), m_context(webkit_web_context_new_ephemeral()) {
    // Pages of the sharing UI are a handful of small documents from one server.
    webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

// The pending idle source goes first, else OnReap would run on a destroyed object. The context is
// released last, after every view that used it.
CGtkPageWindows::~CGtkPageWindows() {
    if (m_reapSource)
        g_source_remove(m_reapSource);
    m_pages.clear();
    m_retired.clear();
    g_object_unref(m_context);
}

void CGtkPageWindows::SetEvents(IPageEvents* events) {
    m_events = events;
}

CGtkPageWindows::Page* CGtkPageWindows::Find(PageKind kind) const {
    auto it = m_pages.find(kind);
    return it == m_pages.end() ? nullptr : it->second.get();
}

WebKitWebView* CGtkPageWindows::View(PageKind kind) const {
    Page* page = Find(kind);
    return page ? page->view : nullptr;
}

bool CGtkPageWindows::Open(const PageRequest& request) {
    // An open page is reloaded with the new URL and raised instead of a second window being
    // opened, and the result is still true.
    if (Page* open = Find(request.kind)) {
        webkit_web_view_load_uri(open->view, request.url.c_str());
        Raise(request.kind);
        return true;
    }
    // Every view after the first joins the web process of one that is open.
    WebKitWebView* related = m_pages.empty() ? nullptr : m_pages.begin()->second->view;

    auto page = std::make_unique<Page>();
    page->owner = this;
    page->kind = request.kind;
    page->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(page->window);
    page->view = m_bridge.CreateView(m_context, related);
    gtk_container_add(GTK_CONTAINER(page->window), GTK_WIDGET(page->view));

    int x = request.anchor.x;
    int y = request.anchor.y;
    if (IsToolWindow(request.kind)) {
        gtk_window_set_decorated(window, FALSE);
        gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
        gtk_window_set_skip_taskbar_hint(window, TRUE);
        gtk_window_set_skip_pager_hint(window, TRUE);
    } else {
        // The main and remote UI are centred on their anchor until the page sizes them.
        x -= kDefaultWidth / 2;
        y -= kDefaultHeight / 2;
    }
    if (!request.title.empty())
        gtk_window_set_title(window, request.title.c_str());
    if (request.topmost)
        gtk_window_set_keep_above(window, TRUE);
    // The picker is made transient for the toolbar only if the toolbar is open at this moment.
    if (request.kind == PageKind::ColorPicker) {
        if (Page* toolbar = Find(PageKind::AnnotationToolbar))
            gtk_window_set_transient_for(window, GTK_WINDOW(toolbar->window));
    }
    gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);
    gtk_window_move(window, x, y);

    // Handlers take the raw Page pointer. It stays valid because moving the unique_ptr into
    // m_pages does not move the Page, and Retire and ~Page disconnect the handlers before the Page
    // goes.
    g_signal_connect(page->window, "delete-event", G_CALLBACK(&CGtkPageWindows::OnDelete),
                     page.get());
    // Only the tray window closes on Escape.
    if (request.kind == PageKind::Tray)
        g_signal_connect(page->window, "key-press-event", G_CALLBACK(&CGtkPageWindows::OnKeyPress),
                         page.get());
    g_signal_connect(page->view, "load-changed", G_CALLBACK(&CGtkPageWindows::OnLoadChanged),
                     page.get());
    g_signal_connect(page->view, "load-failed", G_CALLBACK(&CGtkPageWindows::OnLoadFailed),
                     page.get());

    WebKitWebView* view = page->view;
    // The page is stored before the window is shown and loaded, so a signal raised by either
    // already finds it through Find.
    m_pages[request.kind] = std::move(page);
    gtk_widget_show_all(GTK_WIDGET(window));
    webkit_web_view_load_uri(view, request.url.c_str());
    return true;
}

bool CGtkPageWindows::IsOpen(PageKind kind) const {
    return Find(kind) != nullptr;
}

void CGtkPageWindows::Raise(PageKind kind) {
    Page* page = Find(kind);
    if (!page)
        return;
    gtk_window_deiconify(GTK_WINDOW(page->window));
    gtk_window_present(GTK_WINDOW(page->window));
}

void CGtkPageWindows::Close(PageKind kind) {
    Retire(kind);
}

// Disconnecting here stops any further event from a closed page, and the window is hidden now but
// destroyed only at the idle reap.
void CGtkPageWindows::Retire(PageKind kind) {
    auto it = m_pages.find(kind);
    if (it == m_pages.end())
        return;
    std::unique_ptr<Page> page = std::move(it->second);
    m_pages.erase(it);
    g_signal_handlers_disconnect_by_data(page->window, page.get());
    g_signal_handlers_disconnect_by_data(page->view, page.get());
    gtk_widget_hide(page->window);
    m_retired.push_back(std::move(page));
    // One idle source serves every page retired before it runs.
    if (!m_reapSource)
        m_reapSource = g_idle_add(&CGtkPageWindows::OnReap, this);
}

// m_reapSource is reset and the list swapped out before the pages are destroyed. A Retire during
// their destruction then goes to a fresh list with a new idle source.
gboolean CGtkPageWindows::OnReap(gpointer data) {
    auto& self = *static_cast<CGtkPageWindows*>(data);
    self.m_reapSource = 0;
    std::vector<std::unique_ptr<Page>> retired;
    retired.swap(self.m_retired);
    retired.clear();
    return G_SOURCE_REMOVE;
}

// The page is retired before the event is sent, so a handler sees it as closed and may open it
// again.
void CGtkPageWindows::UserClosed(PageKind kind) {
    Retire(kind);
    m_log.Log2("GtkPageWindows: the user closed the %s window\n", KindName(kind));
    if (m_events)
        m_events->OnPageCancelled(kind);
}

void CGtkPageWindows::Navigate(PageKind kind, const std::string& url) {
    if (Page* page = Find(kind))
        webkit_web_view_load_uri(page->view, url.c_str());
}

void CGtkPageWindows::Place(PageKind kind, const RECT& rect) {
    Page* page = Find(kind);
    if (!page)
        return;
    GtkWindow* window = GTK_WINDOW(page->window);
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    gtk_window_move(window, rect.left, rect.top);
    // A width or height of zero or less only moves the window.
    if (width > 0 && height > 0)
        gtk_window_resize(window, width, height);
    // A hidden window is shown without taking focus; a visible one is only moved and resized.
    if (!gtk_widget_get_visible(page->window)) {
        gtk_window_set_focus_on_map(window, FALSE);
        gtk_widget_show(page->window);
    }
}

bool CGtkPageWindows::WindowRect(PageKind kind, RECT& rect) const {
    Page* page = Find(kind);
    if (!page)
        return false;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(page->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(page->window), &width, &height);
    // A window at (100, 50) sized 400 x 300 gives {100, 50, 500, 350}.
    rect = {x, y, x + width, y + height};
    return true;
}

HWND CGtkPageWindows::Handle(PageKind kind) const {
    Page* page = Find(kind);
    if (!page)
        return 0;
    // A window not yet realised has no GdkWindow, and a backend other than X11 has no XID; both
    // give 0.
    GdkWindow* window = gtk_widget_get_window(page->window);
#ifdef GDK_WINDOWING_X11
    if (window && GDK_IS_X11_WINDOW(window))
        return static_cast<HWND>(gdk_x11_window_get_xid(window));
#endif
    (void)window;
    return 0;
}

ScreenSize CGtkPageWindows::Screen() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return {};
    // The primary monitor is used, else the first one. With no display or no monitor the size is
    // {0, 0}.
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return {};
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    return {area.width, area.height};
}

gboolean CGtkPageWindows::OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* page = static_cast<Page*>(data);
    // UserClosed retires the page, which disconnects this handler. The Page lives on in m_retired
    // until the idle reap, so data stays valid until this returns.
    page->owner->UserClosed(page->kind);
    return TRUE;  // the window is destroyed once the signal has returned
}

gboolean CGtkPageWindows::OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
    if (event->keyval != GDK_KEY_Escape)
        return FALSE;
    auto* page = static_cast<Page*>(data);
    page->owner->UserClosed(page->kind);
    return TRUE;
}

void CGtkPageWindows::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* page = static_cast<Page*>(data);
    // A new load clears the flag left by the previous one.
    if (event == WEBKIT_LOAD_STARTED) {
        page->loadFailed = false;
        return;
    }
    // A load that OnLoadFailed or a bad status already reported is not also reported as loaded.
    if (event != WEBKIT_LOAD_FINISHED || page->loadFailed)
        return;
    CGtkPageWindows& self = *page->owner;
    const PageKind kind = page->kind;
    // An error status of the page itself fails the load as much as an unreachable server.
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
    WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
    // With no main resource or response the status is 0, and the page counts as loaded.
    const guint status = response ? webkit_uri_response_get_status_code(response) : 0;
    // A 404 or 500 reports a failure, while 200 or 304 counts as loaded.
    if (status >= 400) {
        page->loadFailed = true;
        self.m_log.Log1("GtkPageWindows: the %s page answered HTTP %u\n", KindName(kind), status);
        if (self.m_events)
            self.m_events->OnPageLoadFailed(kind);
        return;
    }
    if (self.m_events)
        self.m_events->OnPageLoaded(kind);
}

gboolean CGtkPageWindows::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                       gpointer data) {
    // A load replaced by another, or one the navigation policy stopped, is no failure.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    // The flag makes OnLoadChanged ignore the finish of this failed load.
    auto* page = static_cast<Page*>(data);
    page->loadFailed = true;
    CGtkPageWindows& self = *page->owner;
    self.m_log.Log1("GtkPageWindows: the %s page did not load: %s\n", KindName(page->kind),
                    error ? error->message : "unknown error");
    if (self.m_events)
        self.m_events->OnPageLoadFailed(page->kind);
    return TRUE;  // no error page: its load would count as a page loaded
}

}  // namespace plexon::sharingui
