/*
 * Builds and tracks GTK chat windows on X, one per chat name, each with a title strip, a read-only
 * log and an entry with a Send button. Open either raises the window of a known chat or creates a
 * Chat record owned by m_chats. The record's raw pointer is the user data of every signal handler.
 * Sending appends to the log and prints one stdout line, and the first map prints the open line. A
 * window closed by the window manager disconnects its handlers and erases its record, and the
 * destructor does the same for every window still open.
 */
#include "companion/messenger/dbus/FakeChatWindows.h"

#include <algorithm>
#include <utility>

namespace plexon::companion {
namespace {

// Sizes in pixels: the default size is what a new window first gets, and the minimum is kept
// through a size request.
constexpr int kDefaultWidth = 420;
constexpr int kDefaultHeight = 300;
constexpr int kMinWidth = 300;
constexpr int kMinHeight = 200;
constexpr int kTopStripHeight = 56;
// The right end of the top strip stays empty: the companion puts its button there.
constexpr int kTopStripFreeRight = 64;
constexpr int kSpacing = 6;

// True from 0x21 to 0x7e, that is printable ASCII without the space.
bool IsPrintableAsciiWord(unsigned char c) {
    return c > 0x20 && c < 0x7f;
}

}  // namespace

// Static GTK callbacks reach the CFakeChatWindows through owner, and the record lives in m_chats
// until its window is destroyed.
struct CFakeChatWindows::Chat {
    CFakeChatWindows* owner = nullptr;
    std::string name;
    GtkWidget* window = nullptr;  // owned by GTK's list of toplevels until destroyed
    GtkWidget* entry = nullptr;
    GtkWidget* send = nullptr;
    GtkTextBuffer* log = nullptr;
    // Set by the first map-event, so OnMapped prints the open line once, and Open repeats it only
    // for a window already shown.
    bool mapped = false;

    // No handler of this chat runs once it goes: a window being destroyed still emits
    // notifications.
    void DisconnectHandlers() {
        // All three widgets were connected with this record as data, so one pass removes every
        // handler the record set.
        for (GtkWidget* widget : {window, entry, send})
            g_signal_handlers_disconnect_by_data(widget, this);
    }
};

// Example: alice passes, while "a b", "a,b", an empty name or 129 bytes fail. A name with an
// accented letter passes, because its multi-byte character's bytes are all above 0x7f.
bool CFakeChatWindows::ValidName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameBytes ||
        !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
        return false;
    // Bytes of multi-byte characters are 0x80 and over; only ASCII spaces, controls and
    // commas are refused.
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f || c == ',';
    });
}

// Unlike ValidName, any byte of 0x80 or over is refused, so only ASCII classes pass, but commas
// are allowed.
bool CFakeChatWindows::ValidClass(const std::string& chatClass) {
    return !chatClass.empty() && chatClass.size() <= kMaxNameBytes &&
           std::all_of(chatClass.begin(), chatClass.end(),
                       [](char c) { return IsPrintableAsciiWord(static_cast<unsigned char>(c)); });
}

std::unique_ptr<CFakeChatWindows> CFakeChatWindows::Create(std::string chatClass, std::FILE* out,
                                                           std::string& error) {
    // The companion finds chat windows by their X window class.
    gdk_set_allowed_backends("x11");
    // On failure GTK is left uninitialized and no window may be made, so the caller gets null and
    // the reason.
    if (!gtk_init_check(nullptr, nullptr)) {
        error = "cannot open the X display for chat windows (is DISPLAY set?)";
        return nullptr;
    }
    return std::unique_ptr<CFakeChatWindows>(new CFakeChatWindows(std::move(chatClass), out));
}

CFakeChatWindows::CFakeChatWindows(std::string chatClass, std::FILE* out)
    : m_class(std::move(chatClass)), m_out(out) {}

CFakeChatWindows::~CFakeChatWindows() {
    // Handlers are disconnected before each destroy, so OnDestroyed cannot call Forget and erase
    // from m_chats while this loop walks it.
    for (auto& chat : m_chats) {
        chat->DisconnectHandlers();
        gtk_widget_destroy(chat->window);
    }
    m_chats.clear();
    // Sends the queued X requests now, so the windows' destruction reaches the server before this
    // object is gone.
    gdk_display_flush(gdk_display_get_default());
}

bool CFakeChatWindows::Open(const std::string& name, std::string& error) {
    if (!ValidName(name)) {
        error = "a chat name is one word of at most 128 bytes without commas";
        return false;
    }
    // A known chat is raised, not duplicated. If it is not yet mapped, OnMapped prints the open
    // line later instead.
    for (auto& chat : m_chats) {
        if (chat->name == name) {
            gtk_window_present(GTK_WINDOW(chat->window));
            if (chat->mapped)
                PrintLine("chat " + name + " open");
            return true;
        }
    }
    // Only open windows count, because Forget erases closed ones and frees their slots.
    if (m_chats.size() >= kMaxChats) {
        error = "too many chat windows";
        return false;
    }
    auto chat = std::make_unique<Chat>();
    chat->owner = this;
    chat->name = name;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    chat->window = window;
    // Set before the window is realized, so that it lands in WM_CLASS.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(GTK_WINDOW(window), kResName, m_class.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_window_set_title(GTK_WINDOW(window), (name + " - Fake Messenger").c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), kDefaultWidth, kDefaultHeight);
    gtk_widget_set_size_request(window, kMinWidth, kMinHeight);

    GtkWidget* layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), layout);

    // A long name is cut with an ellipsis, so the label never widens the window into the strip's
    // free right end.
    GtkWidget* title = gtk_label_new(name.c_str());
    gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
    gtk_label_set_xalign(GTK_LABEL(title), 0.0f);
    gtk_widget_set_size_request(title, -1, kTopStripHeight);
    gtk_widget_set_margin_start(title, 2 * kSpacing);
    gtk_widget_set_margin_end(title, kTopStripFreeRight);
    gtk_box_pack_start(GTK_BOX(layout), title, FALSE, FALSE, 0);

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    GtkWidget* logView = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(logView), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(logView), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(logView), GTK_WRAP_WORD_CHAR);
    // The entry keeps the keyboard focus: a paste typed into the window lands there.
    gtk_widget_set_can_focus(logView, FALSE);
    // The buffer belongs to the text view; the Chat keeps only a borrowed pointer that Send writes
    // through.
    chat->log = gtk_text_view_get_buffer(GTK_TEXT_VIEW(logView));
    gtk_container_add(GTK_CONTAINER(scroller), logView);
    gtk_box_pack_start(GTK_BOX(layout), scroller, TRUE, TRUE, 0);

    GtkWidget* bottom = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kSpacing);
    gtk_container_set_border_width(GTK_CONTAINER(bottom), kSpacing);
    chat->entry = gtk_entry_new();
    gtk_box_pack_start(GTK_BOX(bottom), chat->entry, TRUE, TRUE, 0);
    chat->send = gtk_button_new_with_mnemonic("_Send");
    // Clicking the button leaves the focus in the entry, so the next message can be typed at once.
    gtk_widget_set_focus_on_click(chat->send, FALSE);
    gtk_box_pack_start(GTK_BOX(bottom), chat->send, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(layout), bottom, FALSE, FALSE, 0);

    // Moving the unique_ptr into m_chats does not move the Chat itself, so this pointer stays
    // valid for the handlers until Forget.
    Chat* raw = chat.get();
    g_signal_connect(chat->send, "clicked", G_CALLBACK(OnSend), raw);
    g_signal_connect(chat->entry, "activate", G_CALLBACK(OnSend), raw);
    g_signal_connect(window, "map-event", G_CALLBACK(OnMapped), raw);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(OnActiveChanged), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(OnDestroyed), raw);
    m_chats.push_back(std::move(chat));

    gtk_widget_grab_focus(raw->entry);
    gtk_widget_show_all(window);
    return true;
}

void CFakeChatWindows::Send(Chat& chat) {
    const std::string text = gtk_entry_get_text(GTK_ENTRY(chat.entry));
    // An empty entry sends nothing: neither the log nor stdout changes.
    if (text.empty())
        return;
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(chat.log, &end);
    gtk_text_buffer_insert(chat.log, &end, ("me: " + text + "\n").c_str(), -1);
    // A pasted text may hold line ends; stdout gets one line per message.
    std::string oneLine;
    // Example: the text a, line end, b prints as "sent NAME: a" followed by a backslash, n and b,
    // so a reader of stdout sees one line.
    for (char c : text)
        oneLine += c == '\n'   ? std::string("\\n")
                   : c == '\r' ? std::string("\\r")
                               : std::string(1, c);
    PrintLine("sent " + chat.name + ": " + oneLine);
    gtk_entry_set_text(GTK_ENTRY(chat.entry), "");
}

// Destroys the Chat record, so the pointer the caller holds must not be used after this returns.
void CFakeChatWindows::Forget(Chat& chat) {
    m_chats.erase(std::remove_if(m_chats.begin(), m_chats.end(),
                                 [&](const auto& c) { return c.get() == &chat; }),
                  m_chats.end());
}

void CFakeChatWindows::PrintLine(const std::string& line) {
    std::fprintf(m_out, "%s\n", line.c_str());
    // Flushed at once so a process reading the pipe sees each line as it happens.
    std::fflush(m_out);
}

void CFakeChatWindows::OnSend(GtkWidget*, gpointer chat) {
    auto* c = static_cast<Chat*>(chat);
    c->owner->Send(*c);
}

gboolean CFakeChatWindows::OnMapped(GtkWidget*, GdkEvent*, gpointer chat) {
    auto* c = static_cast<Chat*>(chat);
    if (!c->mapped) {
        c->mapped = true;
        c->owner->PrintLine("chat " + c->name + " open");
    }
    // FALSE lets the map event go on to other handlers.
    return FALSE;
}

void CFakeChatWindows::OnActiveChanged(GObject*, GParamSpec*, gpointer chat) {
    auto* c = static_cast<Chat*>(chat);
    // When the window becomes active with the focus elsewhere, the entry takes it back without
    // selecting its text, so typed or pasted text continues the message.
    if (gtk_window_is_active(GTK_WINDOW(c->window)) &&
        gtk_window_get_focus(GTK_WINDOW(c->window)) != c->entry)
        gtk_entry_grab_focus_without_selecting(GTK_ENTRY(c->entry));
}

void CFakeChatWindows::OnDestroyed(GtkWidget*, gpointer chat) {
    // Closed by the window manager: only this chat goes.
    auto* c = static_cast<Chat*>(chat);
    c->DisconnectHandlers();
    c->owner->Forget(*c);
}

}  // namespace plexon::companion
