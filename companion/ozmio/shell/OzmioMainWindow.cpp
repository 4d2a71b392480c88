/*
 * Runs the main window: a three-page notebook holding the share page's web view, a two-list
 * contact picker and the invitation fields. A compact layout swaps the notebook for a status line.
 * The start/stop button is a single widget that MoveStartStop moves between the share page and the
 * compact box. The picker keeps its state in two vectors, m_contacts and m_picked. The GTK list
 * stores are only views, cleared and refilled from those vectors after each change, with picked
 * contacts left out of the "All Contacts" list. User actions reach the owner through
 * IOzmioMainWindowEvents, called synchronously from GTK signal handlers.
 */
#include "companion/ozmio/shell/OzmioMainWindow.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "companion/LocaleTexts.h"

namespace plexon::companion::ozmio {
namespace {

constexpr int kDefaultWidth = 640;
constexpr int kDefaultHeight = 520;

// These are the column indexes of both list stores; kColumnCount must stay last, because it gives
// the store its column count.
enum ContactColumn : int { kHandleColumn, kTextColumn, kOnlineColumn, kColumnCount };

GtkListStore* NewContactStore() {
    // The column types follow ContactColumn order: the handle and the display text as strings, the
    // online flag as a boolean.
    return gtk_list_store_new(kColumnCount, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_BOOLEAN);
}

void FillStore(GtkListStore* store, const std::vector<const PickerContact*>& rows) {
    // Rebuilds from scratch: the old rows are cleared first, then one row is added per pointer in
    // the order given. gtk_list_store_set copies the strings, so the pointers need only live for
    // this call.
    gtk_list_store_clear(store);
    for (const PickerContact* contact : rows) {
        GtkTreeIter iter;
        gtk_list_store_append(store, &iter);
        gtk_list_store_set(store, &iter, kHandleColumn, contact->handle.c_str(), kTextColumn,
                           contact->displayText.c_str(), kOnlineColumn,
                           contact->online ? TRUE : FALSE, -1);
    }
}

// The handles of the selected rows, in the list's order.
std::vector<std::string> SelectedHandles(GtkWidget* treeView) {
    std::vector<std::string> handles;
    GtkTreeModel* model = nullptr;
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(treeView));
    // The call also fills model with the view's model. Each returned path belongs to the caller
    // and is freed below.
    GList* paths = gtk_tree_selection_get_selected_rows(selection, &model);
    for (GList* item = paths; item; item = item->next) {
        GtkTreeIter iter;
        if (!gtk_tree_model_get_iter(model, &iter, static_cast<GtkTreePath*>(item->data)))
            continue;
        gchar* handle = nullptr;
        // gtk_tree_model_get hands back a newly allocated copy of the string, which is why it is
        // freed right after being copied into the vector.
        gtk_tree_model_get(model, &iter, kHandleColumn, &handle, -1);
        if (handle)
            handles.emplace_back(handle);
        g_free(handle);
    }
    g_list_free_full(paths, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    return handles;
}

bool Contains(const std::vector<PickerContact>& contacts, const std::string& handle) {
    return std::any_of(contacts.begin(), contacts.end(),
                       [&](const PickerContact& c) { return c.handle == handle; });
}

// Searches linearly by handle and returns a pointer into the vector; a later insertion into that
// same vector would invalidate it.
const PickerContact* Find(const std::vector<PickerContact>& contacts, const std::string& handle) {
    auto it = std::find_if(contacts.begin(), contacts.end(),
                           [&](const PickerContact& c) { return c.handle == handle; });
    return it == contacts.end() ? nullptr : &*it;
}

GtkWidget* ReadOnlyField(const char* name) {
    GtkWidget* entry = gtk_entry_new();
    gtk_widget_set_name(entry, name);
    // The field cannot be edited, but the user can still select and copy its text.
    gtk_editable_set_editable(GTK_EDITABLE(entry), FALSE);
    gtk_widget_set_hexpand(entry, TRUE);
    return entry;
}

}  // namespace

COzmioMainWindow::COzmioMainWindow(const std::string& title, TextLookup texts,
                                   sharingui::CScriptBridge& bridge, IOzmioMainWindowEvents& events,
                                   CLogger& log)
    : m_texts(std::move(texts)),
      m_bridge(bridge),
      m_events(events),
      m_log(log),
      m_context(webkit_web_context_new_ephemeral()),
      m_allStore(NewContactStore()),
      m_pickedStore(NewContactStore()) {
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(m_window), kDefaultWidth, kDefaultHeight);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(&COzmioMainWindow::OnDelete), this);

    // The button must exist before BuildSharePage runs, because that page packs it into
    // m_shareBox.
    m_startStop = gtk_button_new_with_label("");
    gtk_widget_set_name(m_startStop, main_window_widget::kStartStop);
    g_signal_connect(m_startStop, "clicked", G_CALLBACK(&COzmioMainWindow::OnStartStopClicked),
                     this);

    GtkWidget* layouts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    m_notebook = gtk_notebook_new();
    gtk_widget_set_name(m_notebook, main_window_widget::kNotebook);
    gtk_widget_set_vexpand(m_notebook, TRUE);
    // Pages are appended in this order, so for ShowTab index 0 is the share page, 1 the picker and
    // 2 the invitation page.
    gtk_notebook_append_page(GTK_NOTEBOOK(m_notebook), BuildSharePage(),
                             gtk_label_new("What to share"));
    gtk_notebook_append_page(GTK_NOTEBOOK(m_notebook), BuildPickerPage(),
                             gtk_label_new("Skype Contacts"));
    gtk_notebook_append_page(GTK_NOTEBOOK(m_notebook), BuildInvitationPage(),
                             gtk_label_new("Invitation URL"));
    gtk_box_pack_start(GTK_BOX(layouts), m_notebook, TRUE, TRUE, 0);

    // The compact layout: the status line and the start/stop button (moved here while on).
    m_compactBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(m_compactBox), 6);
    m_status = gtk_label_new("");
    gtk_widget_set_name(m_status, main_window_widget::kStatus);
    gtk_label_set_single_line_mode(GTK_LABEL(m_status), TRUE);
    gtk_label_set_ellipsize(GTK_LABEL(m_status), PANGO_ELLIPSIZE_END);
    gtk_label_set_xalign(GTK_LABEL(m_status), 0.0f);
    m_compactButtonBox = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(m_compactButtonBox), GTK_BUTTONBOX_END);
    gtk_box_pack_start(GTK_BOX(m_compactBox), m_status, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(m_compactBox), m_compactButtonBox, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(layouts), m_compactBox, FALSE, FALSE, 0);

    gtk_container_add(GTK_CONTAINER(m_window), layouts);
    gtk_widget_show_all(layouts);
    // show_all made every child visible, so the compact box is hidden again straight away; the
    // window itself stays hidden until Show.
    gtk_widget_hide(m_compactBox);
    // Gives the start/stop button its "IDS_START" label.
    SetSharing(false);
}

COzmioMainWindow::~COzmioMainWindow() {
    // Nothing reaches the events once the object is going.
    g_signal_handlers_disconnect_by_data(m_window, this);
    // The window goes first; the stores and the context it used are released afterwards.
    gtk_widget_destroy(m_window);
    g_object_unref(m_allStore);
    g_object_unref(m_pickedStore);
    g_object_unref(m_context);
}

GtkWidget* COzmioMainWindow::BuildSharePage() {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(page), 6);
    // The share page's web view comes from the bridge and is built on this window's ephemeral
    // context.
    m_view = m_bridge.CreateView(m_context, nullptr);
    gtk_widget_set_vexpand(GTK_WIDGET(m_view), TRUE);
    gtk_box_pack_start(GTK_BOX(page), GTK_WIDGET(m_view), TRUE, TRUE, 0);
    m_shareBox = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(m_shareBox), GTK_BUTTONBOX_END);
    gtk_container_add(GTK_CONTAINER(m_shareBox), m_startStop);
    gtk_box_pack_start(GTK_BOX(page), m_shareBox, FALSE, FALSE, 0);
    return page;
}

GtkWidget* COzmioMainWindow::ContactList(const char* name, const char* heading,
                                         GtkListStore* store) {
    GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    gtk_widget_set_name(view, name);
    GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
    // Offline contacts are drawn greyed (the row stays selectable).
    GtkTreeViewColumn* column = gtk_tree_view_column_new_with_attributes(
        heading, renderer, "text", kTextColumn, "sensitive", kOnlineColumn, nullptr);
    gtk_tree_view_append_column(GTK_TREE_VIEW(view), column);
    // An empty heading hides the header row; the picked list is built that way.
    gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(view), heading[0] != '\0');
    gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(view)),
                                GTK_SELECTION_MULTIPLE);
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    // There is never a horizontal scrollbar; a vertical one appears only when the rows overflow.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
    gtk_widget_set_hexpand(scrolled, TRUE);
    gtk_widget_set_vexpand(scrolled, TRUE);
    gtk_container_add(GTK_CONTAINER(scrolled), view);
    return scrolled;
}

GtkWidget* COzmioMainWindow::BuildPickerPage() {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(page), 6);

    GtkWidget* all = ContactList(main_window_widget::kAllContacts, "All Contacts", m_allStore);
    // gtk_bin_get_child finds the tree view because it is the scrolled window's only child, added
    // in ContactList.
    m_allView = gtk_bin_get_child(GTK_BIN(all));
    GtkWidget* picked = ContactList(main_window_widget::kPickedContacts, "", m_pickedStore);
    m_pickedView = gtk_bin_get_child(GTK_BIN(picked));

    GtkWidget* middle = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_widget_set_valign(middle, GTK_ALIGN_CENTER);
    GtkWidget* add = gtk_button_new_with_label("Add >>");
    gtk_widget_set_name(add, main_window_widget::kAdd);
    g_signal_connect(add, "clicked", G_CALLBACK(&COzmioMainWindow::OnAddClicked), this);
    GtkWidget* remove = gtk_button_new_with_label("<< Remove");
    gtk_widget_set_name(remove, main_window_widget::kRemove);
    g_signal_connect(remove, "clicked", G_CALLBACK(&COzmioMainWindow::OnRemoveClicked), this);
    gtk_box_pack_start(GTK_BOX(middle), add, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(middle), remove, FALSE, FALSE, 0);

    GtkWidget* right = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    GtkWidget* invite = gtk_button_new_with_mnemonic("_Invite");
    gtk_widget_set_name(invite, main_window_widget::kInvite);
    gtk_widget_set_halign(invite, GTK_ALIGN_END);
    g_signal_connect(invite, "clicked", G_CALLBACK(&COzmioMainWindow::OnInviteClicked), this);
    gtk_box_pack_start(GTK_BOX(right), picked, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(right), invite, FALSE, FALSE, 0);

    gtk_box_pack_start(GTK_BOX(page), all, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(page), middle, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), right, TRUE, TRUE, 0);
    return page;
}

GtkWidget* COzmioMainWindow::BuildInvitationPage() {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(page), 6);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 6);
    m_server = ReadOnlyField(main_window_widget::kServer);
    m_sessionId = ReadOnlyField(main_window_widget::kSessionId);
    m_sessionKey = ReadOnlyField(main_window_widget::kSessionKey);
    m_viewingLink = ReadOnlyField(main_window_widget::kViewingLink);
    // Each row pairs a text key with its field. The key is resolved through Text, so without a
    // lookup function the labels are empty.
    const std::pair<const char*, GtkWidget*> rows[] = {
        {main_window_text::kServer, m_server},
        {main_window_text::kSessionId, m_sessionId},
        {main_window_text::kSessionKey, m_sessionKey},
        {main_window_text::kViewingLink, m_viewingLink},
    };
    int row = 0;
    for (const auto& [key, field] : rows) {
        GtkWidget* label = gtk_label_new(Text(key).c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        gtk_grid_attach(GTK_GRID(grid), label, 0, row, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), field, 1, row, 1, 1);
        ++row;
    }
    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(buttons), 6);
    m_copy = gtk_button_new_with_label("Copy");
    gtk_widget_set_name(m_copy, main_window_widget::kCopy);
    g_signal_connect(m_copy, "clicked", G_CALLBACK(&COzmioMainWindow::OnCopyClicked), this);
    m_email = gtk_button_new_with_label("E-mail");
    gtk_widget_set_name(m_email, main_window_widget::kEmail);
    g_signal_connect(m_email, "clicked", G_CALLBACK(&COzmioMainWindow::OnEmailClicked), this);
    // Copy and E-mail stay insensitive until ShowSession fills the fields.
    gtk_widget_set_sensitive(m_copy, FALSE);
    gtk_widget_set_sensitive(m_email, FALSE);
    gtk_container_add(GTK_CONTAINER(buttons), m_copy);
    gtk_container_add(GTK_CONTAINER(buttons), m_email);
    gtk_box_pack_start(GTK_BOX(page), grid, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), buttons, FALSE, FALSE, 0);
    return page;
}

std::string COzmioMainWindow::Text(const char* key) const {
    // An empty lookup function yields an empty string, rather than a call on an empty
    // std::function.
    return m_texts ? Utf16ToUtf8(m_texts(key)) : std::string();
}

void COzmioMainWindow::Show() {
    // Deiconify first, so a minimised window is brought back; then present raises it.
    gtk_window_deiconify(GTK_WINDOW(m_window));
    gtk_window_present(GTK_WINDOW(m_window));
}

void COzmioMainWindow::ShowTab(int index) {
    // Valid indexes run from 0 to the page count minus one. With three pages, 3 or -1 is ignored.
    if (index < 0 || index >= gtk_notebook_get_n_pages(GTK_NOTEBOOK(m_notebook)))
        return;
    gtk_notebook_set_current_page(GTK_NOTEBOOK(m_notebook), index);
}

void COzmioMainWindow::MoveStartStop(GtkWidget* to) {
    GtkWidget* from = gtk_widget_get_parent(m_startStop);
    if (from == to)
        return;
    // Removing a widget from a container drops the container's reference, which could free the
    // button. The extra reference keeps it alive across the move, and the new container takes its
    // own before the unref.
    g_object_ref(m_startStop);
    gtk_container_remove(GTK_CONTAINER(from), m_startStop);
    gtk_container_add(GTK_CONTAINER(to), m_startStop);
    g_object_unref(m_startStop);
}

void COzmioMainWindow::ToggleCompactLayout() {
    m_compact = !m_compact;
    if (m_compact) {
        MoveStartStop(m_compactButtonBox);
        gtk_widget_hide(m_notebook);
        gtk_widget_show(m_compactBox);
        // Shrinks to what the compact layout needs.
        gtk_window_resize(GTK_WINDOW(m_window), 1, 1);
    } else {
        MoveStartStop(m_shareBox);
        gtk_widget_hide(m_compactBox);
        gtk_widget_show(m_notebook);
        // Going back restores the default size, not the size the window had before it went
        // compact.
        gtk_window_resize(GTK_WINDOW(m_window), kDefaultWidth, kDefaultHeight);
    }
    // Both directions end by showing and raising the window.
    Show();
}

bool COzmioMainWindow::ShowApplicationList(const std::string& url) {
    // The origin is registered with the bridge before the page loads. If the bridge finds no
    // origin in the address, the page is not loaded at all.
    if (!m_bridge.SetAllowedOrigin(url)) {
        m_log.Log1("OzmioMainWindow: the application list's address has no origin\n");
        return false;
    }
    webkit_web_view_load_uri(m_view, url.c_str());
    return true;
}

void COzmioMainWindow::SetSharing(bool sharing) {
    // The label is looked up on each call, so it is empty when there is no lookup function.
    gtk_button_set_label(GTK_BUTTON(m_startStop), Text(sharing ? "IDS_STOP" : "IDS_START").c_str());
}

void COzmioMainWindow::SetStatusText(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(m_status), text.c_str());
}

void COzmioMainWindow::SetContacts(std::vector<PickerContact> contacts) {
    // The first contact with a given handle wins. For handles a, b, a the list keeps the first a
    // and b.
    m_contacts.clear();
    for (PickerContact& contact : contacts) {
        if (!Contains(m_contacts, contact.handle))
            m_contacts.push_back(std::move(contact));
    }
    for (PickerContact& picked : m_picked) {
        // Picked contacts that are still present are refreshed with their new text and online
        // state. Ones no longer present stay picked with their old data.
        if (const PickerContact* now = Find(m_contacts, picked.handle))
            picked = *now;
    }
    // Both lists are refilled so that picked contacts stay out of the full list.
    FillAllContacts();
    FillPicked();
}

void COzmioMainWindow::FillAllContacts() {
    // Holds pointers into m_contacts. They stay valid because FillStore copies the strings before
    // m_contacts can change.
    std::vector<const PickerContact*> rows;
    for (const PickerContact& contact : m_contacts) {
        if (!Contains(m_picked, contact.handle))
            rows.push_back(&contact);
    }
    FillStore(m_allStore, rows);
}

void COzmioMainWindow::FillPicked() {
    std::vector<const PickerContact*> rows;
    for (const PickerContact& contact : m_picked)
        rows.push_back(&contact);
    FillStore(m_pickedStore, rows);
}

void COzmioMainWindow::Add() {
    // Handles come in the list's order, so they are appended in that order after the contacts
    // already picked.
    const std::vector<std::string> handles = SelectedHandles(m_allView);
    if (handles.empty())
        return;
    for (const std::string& handle : handles) {
        const PickerContact* contact = Find(m_contacts, handle);
        // A handle that is already picked, or no longer in m_contacts, is skipped, so a repeated
        // click adds nothing twice.
        if (contact && !Contains(m_picked, handle))
            m_picked.push_back(*contact);
    }
    FillAllContacts();
    FillPicked();
}

void COzmioMainWindow::Remove() {
    const std::vector<std::string> handles = SelectedHandles(m_pickedView);
    if (handles.empty())
        return;
    // Erase-remove: every picked contact whose handle was selected is dropped and the rest keep
    // their order. The dropped ones reappear in the full list on refill.
    m_picked.erase(std::remove_if(m_picked.begin(), m_picked.end(),
                                  [&](const PickerContact& c) {
                                      return std::find(handles.begin(), handles.end(), c.handle) !=
                                             handles.end();
                                  }),
                   m_picked.end());
    FillAllContacts();
    FillPicked();
}

void COzmioMainWindow::Invite() {
    // With nothing picked, nothing is reported. Picked contacts stay picked after the invitation
    // is sent.
    if (m_picked.empty())
        return;
    std::vector<std::string> handles;
    handles.reserve(m_picked.size());
    for (const PickerContact& contact : m_picked)
        handles.push_back(contact.handle);
    m_events.OnInvite(std::move(handles));
}

void COzmioMainWindow::ShowSession(std::uint32_t sessionId, std::int32_t key,
                                   const std::string& server, const std::string& viewingLink) {
    // 16 bytes fit both numbers. The largest unsigned 32-bit value, 4294967295, takes 10
    // characters and the smallest int, -2147483648, takes 11, plus the terminator.
    char number[16];
    gtk_entry_set_text(GTK_ENTRY(m_server), server.c_str());
    std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(sessionId));
    gtk_entry_set_text(GTK_ENTRY(m_sessionId), number);
    std::snprintf(number, sizeof number, "%d", static_cast<int>(key));
    gtk_entry_set_text(GTK_ENTRY(m_sessionKey), number);
    gtk_entry_set_text(GTK_ENTRY(m_viewingLink), viewingLink.c_str());
    // From here on, Copy and E-mail are enabled; nothing in this class disables them again.
    gtk_widget_set_sensitive(m_copy, TRUE);
    gtk_widget_set_sensitive(m_email, TRUE);
}

void COzmioMainWindow::SetInvitationText(std::string text) {
    // The text is kept for Copy only; no field shows it.
    m_invitation = std::move(text);
}

void COzmioMainWindow::Copy() {
    if (m_invitation.empty()) {
        m_log.Log2("OzmioMainWindow: no invitation text to copy\n");
        return;
    }
    GtkClipboard* clipboard = gtk_widget_get_clipboard(m_window, GDK_SELECTION_CLIPBOARD);
    // The length is passed explicitly, so the clipboard gets exactly the bytes of m_invitation.
    gtk_clipboard_set_text(clipboard, m_invitation.c_str(), static_cast<gint>(m_invitation.size()));
}

void COzmioMainWindow::OnStartStopClicked(GtkButton*, gpointer self) {
    // The label does not change here; only SetSharing changes it.
    static_cast<COzmioMainWindow*>(self)->m_events.OnStartStop();
}

void COzmioMainWindow::OnAddClicked(GtkButton*, gpointer self) {
    static_cast<COzmioMainWindow*>(self)->Add();
}

void COzmioMainWindow::OnRemoveClicked(GtkButton*, gpointer self) {
    static_cast<COzmioMainWindow*>(self)->Remove();
}

void COzmioMainWindow::OnInviteClicked(GtkButton*, gpointer self) {
    static_cast<COzmioMainWindow*>(self)->Invite();
}

void COzmioMainWindow::OnCopyClicked(GtkButton*, gpointer self) {
    static_cast<COzmioMainWindow*>(self)->Copy();
}

void COzmioMainWindow::OnEmailClicked(GtkButton*, gpointer self) {
    // The E-mail button goes straight to the owner; unlike Copy, it makes no check on m_invitation
    // here.
    static_cast<COzmioMainWindow*>(self)->m_events.OnEmailInvitation();
}

gboolean COzmioMainWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto& window = *static_cast<COzmioMainWindow*>(self);
    // Hiding instead of destroying leaves m_window valid, so Show can bring it back; OnHidden
    // tells the owner.
    gtk_widget_hide(window.m_window);
    window.m_events.OnHidden();
    return TRUE;  // kept: the program goes on in the tray
}

}  // namespace plexon::companion::ozmio
