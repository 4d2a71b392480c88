/*
 * Builds four small GTK windows: the options dialog, the "nothing shared" notice, the about box
 * and the update page. Each object creates its top-level window hidden in its constructor and
 * shows it only from its Show method. GTK signals carry the object pointer as user data, and
 * static On* handlers cast it back to call member methods. Each destructor disconnects those
 * handlers before destroying the window. The options dialog writes each widget change straight
 * into the shared OzmioOptions, and when a write fails it calls Refresh to pull the stored values
 * back, with m_refreshing muting the handlers during that pull.
 */
#include "companion/ozmio/shell/OzmioDialogs.h"

#include <algorithm>
#include <utility>

#include "companion/LocaleTexts.h"
#include "companion/TextFormat.h"
#include "companion/VersionCheck.h"
#include "companion/ozmio/core/TimeoutChoices.h"
#include "companion/ozmio/shell/DialogWidgets.h"

namespace plexon::companion::ozmio {
namespace {

using widgets::kBorder;
using widgets::kSpacing;
using widgets::LeftLabel;
using widgets::LookUp;
using widgets::NamedButton;

// Every window here except the update page starts from this: a top-level window of fixed size with
// the shared border width.
GtkWidget* NewWindow(const std::string& title) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_container_set_border_width(GTK_CONTAINER(window), kBorder);
    return window;
}

GtkWidget* NamedCheck(const std::string& label, const char* name) {
    GtkWidget* check = gtk_check_button_new_with_label(label.c_str());
    gtk_widget_set_name(check, name);
    return check;
}

// Buttons are packed toward the end of the row, in the order given.
GtkWidget* ButtonRow(std::initializer_list<GtkWidget*> buttons) {
    GtkWidget* row = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(row), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(row), kSpacing);
    for (GtkWidget* button : buttons)
        gtk_container_add(GTK_CONTAINER(row), button);
    return row;
}

// Setting a toggle to a new state emits "toggled", which is how Reset reaches the write handlers.
// Setting it to the state it already has emits nothing.
void SetActive(GtkWidget* toggle, bool on) {
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), on ? TRUE : FALSE);
}

bool Active(GtkWidget* toggle) {
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(toggle)) == TRUE;
}

}  // namespace

// ---- Options ----------------------------------------------------------------------------------

COzmioOptionsDialog::COzmioOptionsDialog(OzmioOptions& options, std::filesystem::path program,
                                         std::vector<std::string> languages, TextLookup texts,
                                         OptionsDialogEvents events, CLogger& log)
    : m_options(options),
      m_program(std::move(program)),
      m_languages(std::move(languages)),
      m_texts(std::move(texts)),
      m_events(std::move(events)),
      m_log(log) {
    m_window = NewWindow(Product("IDS_OPTIONS_TITLE"));
    g_signal_connect(m_window, "delete-event", G_CALLBACK(&COzmioOptionsDialog::OnDelete), this);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, kSpacing);
    m_startWithSession =
        NamedCheck(Product("IDS_ONSTART"), dialog_widget::kOptionsStartWithSession);
    m_useButton = NamedCheck(Text("IDS_SKYPE_BUTTON"), dialog_widget::kOptionsUseButton);
    m_autoLogin = NamedCheck(Text("IDS_AUTO_LOGIN"), dialog_widget::kOptionsAutoLogin);
    // All three checks share one handler, which tells them apart by comparing the widget pointer
    // with these members.
    for (GtkWidget* check : {m_startWithSession, m_useButton, m_autoLogin}) {
        g_signal_connect(check, "toggled", G_CALLBACK(&COzmioOptionsDialog::OnToggled), this);
        gtk_box_pack_start(GTK_BOX(box), check, FALSE, FALSE, 0);
    }

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), kSpacing);
    gtk_grid_set_column_spacing(GTK_GRID(grid), kSpacing);
    m_timeout = gtk_combo_box_text_new();
    gtk_widget_set_name(m_timeout, dialog_widget::kOptionsTimeout);
    // Without a lookup function, both unit words are passed as empty strings rather than calling
    // an empty std::function.
    for (const std::u16string& label :
         TimeoutLabels(m_texts ? m_texts("IDS_MINUTES") : std::u16string(),
                       m_texts ? m_texts("IDS_HOURS") : std::u16string()))
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(m_timeout), Utf16ToUtf8(label).c_str());
    m_language = gtk_combo_box_text_new();
    gtk_widget_set_name(m_language, dialog_widget::kOptionsLanguage);
    // Entries are appended in m_languages order, so a combo index is also an index into
    // m_languages; Refresh and LanguageChanged both rely on that.
    for (const std::string& language : m_languages)
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(m_language), language.c_str());
    gtk_grid_attach(GTK_GRID(grid), LeftLabel(Text("IDS_TIME_OUT")), 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), m_timeout, 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), LeftLabel(Text("IDS_LANGUAGE")), 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), m_language, 1, 1, 1, 1);
    gtk_box_pack_start(GTK_BOX(box), grid, FALSE, FALSE, 0);
    for (GtkWidget* combo : {m_timeout, m_language})
        g_signal_connect(combo, "changed", G_CALLBACK(&COzmioOptionsDialog::OnComboChanged), this);

    GtkWidget* reset = NamedButton(Text("IDS_RESET"), dialog_widget::kOptionsReset);
    g_signal_connect(reset, "clicked", G_CALLBACK(&COzmioOptionsDialog::OnResetClicked), this);
    GtkWidget* close = NamedButton("OK", dialog_widget::kOptionsClose);
    g_signal_connect(close, "clicked", G_CALLBACK(&COzmioOptionsDialog::OnCloseClicked), this);
    gtk_box_pack_end(GTK_BOX(box), ButtonRow({reset, close}), FALSE, FALSE, 0);

    gtk_container_add(GTK_CONTAINER(m_window), box);
    // Only the box is shown; the window itself stays hidden until Show presents it.
    gtk_widget_show_all(box);
    // Syncs the widgets to the stored options. m_refreshing keeps the toggled and changed signals
    // this raises from writing anything back.
    Refresh();
}

COzmioOptionsDialog::~COzmioOptionsDialog() {
    // Nothing reaches the callbacks once the object is going.
    for (GtkWidget* w : {m_startWithSession, m_useButton, m_autoLogin, m_timeout, m_language})
        g_signal_handlers_disconnect_by_data(w, this);
    // The window's delete-event handler is dropped too, so destroying the window cannot call Hide
    // on an object being torn down. Destroying the window also destroys every widget packed inside
    // it.
    g_signal_handlers_disconnect_by_data(m_window, this);
    gtk_widget_destroy(m_window);
}

void COzmioOptionsDialog::Show() {
    // Re-reads the store on each showing, so the widgets show what is stored now and not what they
    // held when last hidden.
    Refresh();
    gtk_window_present(GTK_WINDOW(m_window));
}

void COzmioOptionsDialog::Refresh() {
    // Each set call below emits its signal synchronously. The flag must be set first and cleared
    // last, or the handlers would write the values they are being given back into the store.
    m_refreshing = true;
    SetActive(m_startWithSession, StartsWithSession());
    SetActive(m_useButton, m_options.useButton != 0);
    SetActive(m_autoLogin, m_options.autoLogin != 0);
    // A value of 0 is taken as the default; one matching no entry selects the first.
    const DWORD seconds = m_options.participantTimeout == 0 ? kDefaultParticipantTimeout
                                                            : m_options.participantTimeout;
    gtk_combo_box_set_active(GTK_COMBO_BOX(m_timeout), ChoiceForSeconds(seconds));
    // A stored language that is not in the list gives -1, which leaves the combo with no entry
    // selected.
    const auto language = std::find(m_languages.begin(), m_languages.end(), m_options.language);
    gtk_combo_box_set_active(
        GTK_COMBO_BOX(m_language),
        language == m_languages.end() ? -1 : static_cast<int>(language - m_languages.begin()));
    m_refreshing = false;
}

void COzmioOptionsDialog::StartWithSessionToggled() {
    const bool on = Active(m_startWithSession);
    // A failure puts the check back to the stored autostart state. Unlike the other options, no
    // event is reported either way.
    if (!SetStartWithSession(on, m_program, m_log))
        Refresh();
}

void COzmioOptionsDialog::UseButtonToggled() {
    const bool on = Active(m_useButton);
    // The event is sent only after the store accepts the value. A refused write reverts the check
    // through Refresh and reports nothing.
    if (!m_options.SetUseButton(on ? 1 : 0, m_log)) {
        Refresh();
        return;
    }
    if (m_events.useButtonChanged)
        m_events.useButtonChanged(on);
}

void COzmioOptionsDialog::AutoLoginToggled() {
    if (!m_options.SetAutoLogin(Active(m_autoLogin) ? 1 : 0, m_log))
        Refresh();
}

void COzmioOptionsDialog::TimeoutChanged() {
    const DWORD seconds = SecondsForChoice(gtk_combo_box_get_active(GTK_COMBO_BOX(m_timeout)));
    // A zero from SecondsForChoice is neither written nor reported.
    if (seconds == 0)
        return;
    if (!m_options.SetParticipantTimeout(seconds, m_log)) {
        Refresh();
        return;
    }
    if (m_events.timeoutChanged)
        m_events.timeoutChanged(seconds);
}

void COzmioOptionsDialog::LanguageChanged() {
    // gtk_combo_box_get_active gives -1 when nothing is selected, so the bounds test covers both
    // that case and an index past the list.
    const int index = gtk_combo_box_get_active(GTK_COMBO_BOX(m_language));
    if (index < 0 || static_cast<std::size_t>(index) >= m_languages.size())
        return;
    if (!m_options.SetLanguage(m_languages[static_cast<std::size_t>(index)], m_log)) {
        Refresh();
        return;
    }
    if (m_events.languageChanged)
        m_events.languageChanged(m_options.language);
}

void COzmioOptionsDialog::Reset() {
    // Each widget's own handler writes and reports the change, as a click would.
    SetActive(m_startWithSession, false);
    SetActive(m_useButton, false);
    SetActive(m_autoLogin, false);
    gtk_combo_box_set_active(GTK_COMBO_BOX(m_timeout),
                             ChoiceForSeconds(kDefaultParticipantTimeout));
}

// Both the OK button and the window manager's close end here. The window is hidden, not destroyed,
// so Show can present it again.
void COzmioOptionsDialog::Hide() {
    gtk_widget_hide(m_window);
    if (m_events.closed)
        m_events.closed();
}

std::string COzmioOptionsDialog::Text(const char* key) const {
    return LookUp(m_texts, key);
}

std::string COzmioOptionsDialog::Product(const char* key) const {
    // Product texts go through ProductText with an empty argument list and are converted from
    // UTF-16 for GTK.
    return Utf16ToUtf8(ProductText(m_texts, key, {}, m_log));
}

void COzmioOptionsDialog::OnToggled(GtkToggleButton* button, gpointer self) {
    auto* dialog = static_cast<COzmioOptionsDialog*>(self);
    // Signals raised while Refresh is pushing stored values into the widgets are dropped here.
    if (dialog->m_refreshing)
        return;
    GtkWidget* w = GTK_WIDGET(button);
    if (w == dialog->m_startWithSession)
        dialog->StartWithSessionToggled();
    else if (w == dialog->m_useButton)
        dialog->UseButtonToggled();
    else if (w == dialog->m_autoLogin)
        dialog->AutoLoginToggled();
}

void COzmioOptionsDialog::OnComboChanged(GtkComboBox* combo, gpointer self) {
    auto* dialog = static_cast<COzmioOptionsDialog*>(self);
    if (dialog->m_refreshing)
        return;
    // Anything that is not the time-out combo is taken to be the language combo.
    if (GTK_WIDGET(combo) == dialog->m_timeout)
        dialog->TimeoutChanged();
    else
        dialog->LanguageChanged();
}

void COzmioOptionsDialog::OnResetClicked(GtkButton*, gpointer self) {
    static_cast<COzmioOptionsDialog*>(self)->Reset();
}

void COzmioOptionsDialog::OnCloseClicked(GtkButton*, gpointer self) {
    static_cast<COzmioOptionsDialog*>(self)->Hide();
}

gboolean COzmioOptionsDialog::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<COzmioOptionsDialog*>(self)->Hide();
    // Returning TRUE stops GTK's default handler, which would destroy the window and leave
    // m_window dangling.
    return TRUE;
}

// ---- Nothing shared ---------------------------------------------------------------------------

COzmioNothingSharedNotice::COzmioNothingSharedNotice(OzmioOptions& options, TextLookup texts,
                                                     std::function<void()> closed, CLogger& log)
    : m_options(options), m_closed(std::move(closed)), m_log(log) {
    // The texts are looked up once, here; the lookup function itself is not kept by this class.
    m_window = NewWindow(LookUp(texts, "IDS_SHARING_NONE_TITLE"));
    g_signal_connect(m_window, "delete-event", G_CALLBACK(&COzmioNothingSharedNotice::OnDelete),
                     this);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, kSpacing);
    GtkWidget* message = LeftLabel(LookUp(texts, "IDS_SHARING_NONE_MESSAGE"));
    gtk_widget_set_name(message, dialog_widget::kNoticeMessage);
    m_check = NamedCheck(LookUp(texts, "IDS_SHARING_NONE_CHECK_BOX"), dialog_widget::kNoticeCheck);
    GtkWidget* ok = NamedButton("OK", dialog_widget::kNoticeOk);
    g_signal_connect(ok, "clicked", G_CALLBACK(&COzmioNothingSharedNotice::OnOkClicked), this);
    gtk_box_pack_start(GTK_BOX(box), message, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), m_check, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(box), ButtonRow({ok}), FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(m_window), box);
    gtk_widget_show_all(box);
}

COzmioNothingSharedNotice::~COzmioNothingSharedNotice() {
    g_signal_handlers_disconnect_by_data(m_window, this);
    gtk_widget_destroy(m_window);
}

void COzmioNothingSharedNotice::Show() {
    // Each showing starts with the box unticked, whatever was chosen the last time.
    SetActive(m_check, false);
    gtk_window_present(GTK_WINDOW(m_window));
}

void COzmioNothingSharedNotice::Close() {
    // Only a ticked box writes. An unticked one leaves the stored value as it was, so closing
    // never sets it back to 0.
    if (Active(m_check))
        m_options.SetShareNoneMessage(1, m_log);
    gtk_widget_hide(m_window);
    if (m_closed)
        m_closed();
}

void COzmioNothingSharedNotice::OnOkClicked(GtkButton*, gpointer self) {
    static_cast<COzmioNothingSharedNotice*>(self)->Close();
}

gboolean COzmioNothingSharedNotice::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<COzmioNothingSharedNotice*>(self)->Close();
    return TRUE;
}

// ---- About ------------------------------------------------------------------------------------

COzmioAboutWindow::COzmioAboutWindow(const std::string& engineVersion, TextLookup texts,
                                     CLogger& log) {
    // All texts, including both version strings, are fixed at construction; Show only presents the
    // window.
    m_window = NewWindow(Utf16ToUtf8(ProductText(texts, "IDS_ABOUT_TITLE", {}, log)));
    g_signal_connect(m_window, "delete-event", G_CALLBACK(&COzmioAboutWindow::OnDelete), this);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, kSpacing);
    GtkWidget* product =
        gtk_label_new((Utf16ToUtf8(kCompanyName) + " " + Utf16ToUtf8(kProductName)).c_str());
    gtk_widget_set_name(product, dialog_widget::kAboutProduct);
    GtkWidget* version = LeftLabel(LookUp(texts, "IDS_ABOUT_VERSION") + " " + kProgramVersion);
    gtk_widget_set_name(version, dialog_widget::kAboutVersion);
    GtkWidget* engine = LeftLabel(LookUp(texts, "IDS_ABOUT_ENGINE") + " " + engineVersion);
    gtk_widget_set_name(engine, dialog_widget::kAboutEngine);
    GtkWidget* ok = NamedButton("OK", dialog_widget::kAboutOk);
    g_signal_connect(ok, "clicked", G_CALLBACK(&COzmioAboutWindow::OnOkClicked), this);
    for (GtkWidget* w : {product, version, engine})
        gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(box), ButtonRow({ok}), FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(m_window), box);
    gtk_widget_show_all(box);
}

COzmioAboutWindow::~COzmioAboutWindow() {
    g_signal_handlers_disconnect_by_data(m_window, this);
    gtk_widget_destroy(m_window);
}

void COzmioAboutWindow::Show() {
    gtk_window_present(GTK_WINDOW(m_window));
}

void COzmioAboutWindow::OnOkClicked(GtkButton*, gpointer self) {
    // OK only hides the window. This class takes no close callback, so nothing is reported.
    gtk_widget_hide(static_cast<COzmioAboutWindow*>(self)->m_window);
}

// The window arrives as the first argument, so the object pointer is not needed. TRUE keeps the
// window from being destroyed.
gboolean COzmioAboutWindow::OnDelete(GtkWidget* window, GdkEvent*, gpointer) {
    gtk_widget_hide(window);
    return TRUE;
}

// ---- Update -----------------------------------------------------------------------------------

namespace {
constexpr int kUpdateWidth = 560;
constexpr int kUpdateHeight = 420;
}  // namespace

COzmioUpdateWindow::COzmioUpdateWindow(TextLookup texts, std::function<void()> closed, CLogger& log)
    : m_closed(std::move(closed)), m_log(log), m_context(webkit_web_context_new_ephemeral()) {
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window),
                         Utf16ToUtf8(ProductText(texts, "IDS_UPDATE_TITLE", {}, log)).c_str());
    // Unlike the other dialogs, this window stays resizable, with a default size of 560 by 420.
    gtk_window_set_default_size(GTK_WINDOW(m_window), kUpdateWidth, kUpdateHeight);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(&COzmioUpdateWindow::OnDelete), this);
    m_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(m_context));
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    gtk_widget_show(GTK_WIDGET(m_view));
}

COzmioUpdateWindow::~COzmioUpdateWindow() {
    g_signal_handlers_disconnect_by_data(m_window, this);
    gtk_widget_destroy(m_window);
    // The context is released after the window, since the window's web view was created with it.
    g_object_unref(m_context);
}

bool COzmioUpdateWindow::Show(const std::string& url) {
    // The page comes from the web service; nothing else (file:, javascript:) is loaded here.
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
        m_log.Log1("COzmioUpdateWindow: not a web address, not shown\n");
        return false;
    }
    // Each call loads the new address into the same view, replacing whatever page it showed
    // before.
    webkit_web_view_load_uri(m_view, url.c_str());
    gtk_window_present(GTK_WINDOW(m_window));
    return true;
}

// Only a close from the window manager reports m_closed; this window has no other close control.
gboolean COzmioUpdateWindow::OnDelete(GtkWidget* window, GdkEvent*, gpointer self) {
    gtk_widget_hide(window);
    auto* update = static_cast<COzmioUpdateWindow*>(self);
    if (update->m_closed)
        update->m_closed();
    return TRUE;
}

}  // namespace plexon::companion::ozmio
