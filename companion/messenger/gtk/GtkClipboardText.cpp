#include "companion/messenger/gtk/GtkClipboardText.h"

#include <utility>

namespace plexon::companion::messenger {

// What the clipboard offers while it is ours; freed when another owner takes it.
struct CGtkClipboardText::Offered {
    CGtkClipboardText* owner;
    std::string text;
    std::function<void()> onServed;
};

namespace {

struct PendingRequest {
    IClipboardText::TextHandler done;
};

struct ServedNotice {
    std::function<void()> onServed;
};

// Runs after GTK has answered the reader and the X server has taken the answer, so that
// whatever we send next reaches the reader after the text. At the default priority: it is a
// step of what the user asked for, not background work.
gboolean RunServed(gpointer data) {
    std::unique_ptr<ServedNotice> notice(static_cast<ServedNotice*>(data));
    if (GdkDisplay* display = gdk_display_get_default())
        gdk_display_sync(display);
    notice->onServed();
    return G_SOURCE_REMOVE;
}

}  // namespace

std::unique_ptr<CGtkClipboardText> CGtkClipboardText::Create(CLogger& log) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) {
        log.Log1("CGtkClipboardText: no display, no clipboard\n");
        return nullptr;
    }
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    return std::unique_ptr<CGtkClipboardText>(new CGtkClipboardText(log, clipboard));
}

CGtkClipboardText::~CGtkClipboardText() {
    if (m_offered)
        m_offered->owner = nullptr;  // GTK may still serve and clear it later
}

void CGtkClipboardText::RequestText(TextHandler done) {
    gtk_clipboard_request_text(
        m_clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<PendingRequest> request(static_cast<PendingRequest*>(data));
            request->done(text ? std::optional<std::string>(text) : std::nullopt);
        },
        new PendingRequest{std::move(done)});
}

bool CGtkClipboardText::Offer(const std::string& text, std::function<void()> onServed) {
    static const GtkTargetEntry kTargets[] = {
        {const_cast<gchar*>("UTF8_STRING"), 0, 0},
        {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
        {const_cast<gchar*>("STRING"), 0, 0},
        {const_cast<gchar*>("TEXT"), 0, 0},
        {const_cast<gchar*>("text/plain"), 0, 0},
    };
    auto* offered = new Offered{this, text, std::move(onServed)};
    if (!gtk_clipboard_set_with_data(m_clipboard, kTargets, G_N_ELEMENTS(kTargets), OnGet, OnClear,
                                     offered)) {
        delete offered;
        return false;
    }
    m_offered = offered;
    return true;
}

bool CGtkClipboardText::Put(const std::optional<std::string>& text) {
    if (!text) {
        if (m_offered)
            gtk_clipboard_clear(m_clipboard);
        return true;
    }
    gtk_clipboard_set_text(m_clipboard, text->data(), static_cast<gint>(text->size()));
    return true;
}

void CGtkClipboardText::OnGet(GtkClipboard*, GtkSelectionData* data, guint, gpointer offered) {
    auto* what = static_cast<Offered*>(offered);
    gtk_selection_data_set_text(data, what->text.data(), static_cast<gint>(what->text.size()));
    if (what->owner && what->onServed)
        g_idle_add_full(G_PRIORITY_DEFAULT, RunServed, new ServedNotice{what->onServed},
                        nullptr);
}

void CGtkClipboardText::OnClear(GtkClipboard*, gpointer offered) {
    std::unique_ptr<Offered> what(static_cast<Offered*>(offered));
    if (what->owner && what->owner->m_offered == what.get())
        what->owner->m_offered = nullptr;
}

}  // namespace plexon::companion::messenger
