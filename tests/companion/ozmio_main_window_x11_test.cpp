// The companion's main window on Xvfb with openbox: its tabs read from the widget tree, the
// start/stop button, the contact picker and the Invite mnemonic driven with the X server's own
// pointer and keyboard (xdotool), the invitation copied to the CLIPBOARD, the application list
// loaded from a loopback HTTP server through the script bridge, the compact layout, and closing
// through the window manager, which only hides the window.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "companion/ozmio/shell/OzmioMainWindow.h"
#include "sharingui/gtk/ScriptBridge.h"
#include "tests/companion/GtkWidgetTree.h"
#include "tests/http/ScriptedServer.h"
#include "tests/sharingui/GLibPump.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"

namespace plexon::companion::ozmio {
namespace {

namespace widget = main_window_widget;

constexpr const char* kTitle = "Ozmio main window under test";

class CEventRecorder final : public IOzmioMainWindowEvents {
public:
    int startStops = 0;
    int emails = 0;
    int hidden = 0;
    std::vector<std::vector<std::string>> invites;

    void OnStartStop() override { ++startStops; }
    void OnInvite(std::vector<std::string> handles) override { invites.push_back(handles); }
    void OnEmailInvitation() override { ++emails; }
    void OnHidden() override { ++hidden; }
};

GtkWidget* FindButton(GtkWidget* root, const std::string& label) {
    GtkWidget* found = nullptr;
    test::WalkWidgets(root, [&](GtkWidget* w) {
        if (found || !GTK_IS_BUTTON(w))
            return;
        const gchar* text = gtk_button_get_label(GTK_BUTTON(w));
        if (text && label == text)
            found = w;
    });
    return found;
}

// The rows of a contact list as "handle:text:online" ("0" offline, "1" online).
std::vector<std::string> Rows(GtkWidget* treeView) {
    std::vector<std::string> rows;
    GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(treeView));
    GtkTreeIter iter;
    for (bool more = gtk_tree_model_get_iter_first(model, &iter); more;
         more = gtk_tree_model_iter_next(model, &iter)) {
        gchar* handle = nullptr;
        gchar* text = nullptr;
        gboolean online = FALSE;
        gtk_tree_model_get(model, &iter, 0, &handle, 1, &text, 2, &online, -1);
        rows.push_back(std::string(handle ? handle : "") + ":" + (text ? text : "") + ":" +
                       (online ? "1" : "0"));
        g_free(handle);
        g_free(text);
    }
    return rows;
}

std::string EntryText(GtkWidget* entry) {
    return gtk_entry_get_text(GTK_ENTRY(entry));
}

class OzmioMainWindowX11 : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISPLAY();
        gdk_set_allowed_backends("x11");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        m_windowManager = std::make_unique<x11test::CWindowManager>();
        ASSERT_TRUE(m_windowManager->Ready());
        m_bridge = std::make_unique<sharingui::CScriptBridge>(m_log);
        std::map<std::string, std::u16string> table{{"IDS_START", u"Start"},
                                                    {"IDS_STOP", u"Stop \u00e9"}};
        m_window = std::make_unique<COzmioMainWindow>(
            kTitle,
            [table](std::string_view key) {
                auto it = table.find(std::string(key));
                return it == table.end() ? std::u16string() : it->second;
            },
            *m_bridge, m_events, m_log);
    }

    void TearDown() override {
        m_window.reset();
        m_bridge.reset();
        if (m_server)
            m_server->Stop();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    GtkWidget* Named(const char* name) const {
        return test::FindNamedWidget(m_window->Window(), name);
    }

    static bool PumpUntil(const std::function<bool()>& pred,
                          std::chrono::seconds bound = std::chrono::seconds(60)) {
        return test::PumpGLibUntil(pred, bound);
    }

    std::string Xid() const {
        return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(m_window->Window())));
    }

    // Shows the window and waits until the X server has it mapped where openbox put it.
    bool ShowAndWait() {
        m_window->Show();
        return PumpUntil([&] {
            GdkWindow* window = gtk_widget_get_window(m_window->Window());
            return window && gdk_window_is_viewable(window) &&
                   !x11test::FindWindows(
                        gdk_x11_display_get_xdisplay(gtk_widget_get_display(m_window->Window())),
                        x11test::WindowQuery::Name(std::string("^") + kTitle + "$"))
                        .empty();
        });
    }

    // The root coordinates of the point (x, y) of w.
    bool RootPoint(GtkWidget* w, int x, int y, int& rootX, int& rootY) {
        GtkWidget* top = gtk_widget_get_toplevel(w);
        int inTop = 0, inTopY = 0, originX = 0, originY = 0;
        if (!gtk_widget_translate_coordinates(w, top, x, y, &inTop, &inTopY))
            return false;
        gdk_window_get_origin(gtk_widget_get_window(top), &originX, &originY);
        rootX = originX + inTop;
        rootY = originY + inTopY;
        return true;
    }

    // A left click made by the X server's pointer at the middle of a button, once the button
    // shows the pointer is over it.
    bool ClickButton(GtkWidget* button) {
        if (!PumpUntil([&] { return gtk_widget_is_drawable(button); }))
            return false;
        int x = 0, y = 0;
        if (!RootPoint(button, gtk_widget_get_allocated_width(button) / 2,
                       gtk_widget_get_allocated_height(button) / 2, x, y))
            return false;
        x11test::Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
        if (!PumpUntil(
                [&] { return gtk_widget_get_state_flags(button) & GTK_STATE_FLAG_PRELIGHT; }))
            return false;
        x11test::Run({"xdotool", "click", "1"});
        return true;
    }

    // A left click on row `row` of a list, waiting until that row alone is selected.
    bool ClickRow(GtkWidget* treeView, int row) {
        if (!PumpUntil([&] { return gtk_widget_is_drawable(treeView); }))
            return false;
        // The list lays its rows out when GTK is next idle: a press before that is ignored.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
        GdkRectangle cell{};
        gtk_tree_view_get_cell_area(GTK_TREE_VIEW(treeView), path,
                                    gtk_tree_view_get_column(GTK_TREE_VIEW(treeView), 0), &cell);
        // Each click lands away from the one before, so that two quick clicks on the same
        // row are not taken for a double click.
        const int across = (m_rowClicks++ % 2 == 0) ? cell.width / 4 : cell.width * 3 / 4;
        int wx = 0, wy = 0, x = 0, y = 0;
        gtk_tree_view_convert_bin_window_to_widget_coords(GTK_TREE_VIEW(treeView), cell.x + across,
                                                          cell.y + cell.height / 2, &wx, &wy);
        const bool placed = RootPoint(treeView, wx, wy, x, y);
        if (placed)
            x11test::Run(
                {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
        GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(treeView));
        const bool selected = placed && PumpUntil([&] {
                                  return gtk_tree_selection_count_selected_rows(selection) == 1 &&
                                         gtk_tree_selection_path_is_selected(selection, path);
                              });
        gtk_tree_path_free(path);
        return selected;
    }

    plexon::test::DebugOutputCapture m_output;
    CLogger m_log = plexon::test::MakeDebugLogger(2);
    std::unique_ptr<x11test::CWindowManager> m_windowManager;
    std::unique_ptr<sharingui::CScriptBridge> m_bridge;
    CEventRecorder m_events;
    std::unique_ptr<COzmioMainWindow> m_window;
    std::unique_ptr<test::ScriptedServer> m_server;
    int m_rowClicks = 0;
};

// The window's title, the notebook's three tabs in order, and what each page holds.
TEST_F(OzmioMainWindowX11, TheThreeTabsAndTheirWidgets) {
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(m_window->Window())), kTitle);
    GtkWidget* notebook = nullptr;
    test::WalkWidgets(m_window->Window(), [&](GtkWidget* w) {
        if (!notebook && GTK_IS_NOTEBOOK(w))
            notebook = w;
    });
    ASSERT_NE(notebook, nullptr);
    std::vector<std::string> tabs;
    for (int i = 0; i < gtk_notebook_get_n_pages(GTK_NOTEBOOK(notebook)); ++i) {
        const gchar* text = gtk_notebook_get_tab_label_text(
            GTK_NOTEBOOK(notebook), gtk_notebook_get_nth_page(GTK_NOTEBOOK(notebook), i));
        tabs.push_back(text ? text : "");
    }
    EXPECT_EQ(tabs,
              (std::vector<std::string>{"What to share", "Skype Contacts", "Invitation URL"}));
    ASSERT_EQ(tabs.size(), 3u);

    GtkWidget* share = gtk_notebook_get_nth_page(GTK_NOTEBOOK(notebook), 0);
    bool hasView = false;
    test::WalkWidgets(share, [&](GtkWidget* w) { hasView = hasView || WEBKIT_IS_WEB_VIEW(w); });
    EXPECT_TRUE(hasView);
    EXPECT_EQ(GTK_WIDGET(m_window->ApplicationListView()) != nullptr &&
                  gtk_widget_is_ancestor(GTK_WIDGET(m_window->ApplicationListView()), share),
              true);
    EXPECT_NE(test::FindNamedWidget(share, widget::kStartStop), nullptr);

    GtkWidget* picker = gtk_notebook_get_nth_page(GTK_NOTEBOOK(notebook), 1);
    EXPECT_NE(FindButton(picker, "Add >>"), nullptr);
    EXPECT_NE(FindButton(picker, "<< Remove"), nullptr);
    GtkWidget* invite = FindButton(picker, "_Invite");
    ASSERT_NE(invite, nullptr);
    EXPECT_TRUE(gtk_button_get_use_underline(GTK_BUTTON(invite)));
    GtkWidget* all = test::FindNamedWidget(picker, widget::kAllContacts);
    ASSERT_NE(all, nullptr);
    EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(GTK_TREE_VIEW(all), 0)),
                 "All Contacts");
    EXPECT_NE(test::FindNamedWidget(picker, widget::kPickedContacts), nullptr);

    GtkWidget* invitation = gtk_notebook_get_nth_page(GTK_NOTEBOOK(notebook), 2);
    for (const char* name : {widget::kServer, widget::kSessionId, widget::kSessionKey,
                             widget::kViewingLink, widget::kCopy, widget::kEmail})
        EXPECT_NE(test::FindNamedWidget(invitation, name), nullptr) << name;

    m_window->ShowTab(2);
    EXPECT_EQ(gtk_notebook_get_current_page(GTK_NOTEBOOK(notebook)), 2);
    m_window->ShowTab(7);
    EXPECT_EQ(gtk_notebook_get_current_page(GTK_NOTEBOOK(notebook)), 2);
}

// The button's label follows the sharing state (the texts are the lookup's, as UTF-8), and a
// click of the X server's pointer on it is reported.
TEST_F(OzmioMainWindowX11, StartStopLabelFollowsSharingAndAClickIsReported) {
    GtkWidget* button = Named(widget::kStartStop);
    ASSERT_NE(button, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Start");
    m_window->SetSharing(true);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Stop \xc3\xa9");
    m_window->SetSharing(false);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Start");

    ASSERT_TRUE(ShowAndWait());
    EXPECT_EQ(m_events.startStops, 0);
    ASSERT_TRUE(ClickButton(button));
    ASSERT_TRUE(PumpUntil([&] { return m_events.startStops > 0; })) << m_output.Text();
    EXPECT_EQ(m_events.startStops, 1);
    EXPECT_TRUE(m_events.invites.empty());
}

// Contacts picked with the pointer keep their handles when the list is refilled in another
// order, and Alt+I invites them in the picked list's order.
TEST_F(OzmioMainWindowX11, PickedContactsSurviveARefillAndAreInvitedInOrder) {
    GtkWidget* all = Named(widget::kAllContacts);
    GtkWidget* picked = Named(widget::kPickedContacts);
    GtkWidget* add = Named(widget::kAdd);
    GtkWidget* remove = Named(widget::kRemove);
    GtkWidget* invite = Named(widget::kInvite);
    ASSERT_TRUE(all && picked && add && remove && invite);

    m_window->SetContacts(
        {{"alice", "Alice", true}, {"bob", "Bob (offline)", false}, {"carol", "Carol", true}});
    EXPECT_EQ(Rows(all),
              (std::vector<std::string>{"alice:Alice:1", "bob:Bob (offline):0", "carol:Carol:1"}));
    // Nothing picked: Invite does nothing.
    gtk_button_clicked(GTK_BUTTON(invite));
    EXPECT_TRUE(m_events.invites.empty());

    m_window->ShowTab(1);
    ASSERT_TRUE(ShowAndWait());
    ASSERT_TRUE(ClickRow(all, 2));  // carol
    ASSERT_TRUE(ClickButton(add));
    ASSERT_TRUE(PumpUntil([&] { return Rows(picked).size() == 1; }));
    ASSERT_TRUE(ClickRow(all, 0));  // alice
    ASSERT_TRUE(ClickButton(add));
    ASSERT_TRUE(PumpUntil([&] { return Rows(picked).size() == 2; }));
    EXPECT_EQ(Rows(picked), (std::vector<std::string>{"carol:Carol:1", "alice:Alice:1"}));
    EXPECT_EQ(Rows(all), (std::vector<std::string>{"bob:Bob (offline):0"}));

    // Refilled in another order, with new lines, a new contact and one handle twice.
    m_window->SetContacts({{"dave", "Dave", true},
                           {"carol", "Carol (away)", false},
                           {"bob", "Bob", true},
                           {"alice", "Alice", true},
                           {"bob", "Bob again", true}});
    EXPECT_EQ(Rows(picked), (std::vector<std::string>{"carol:Carol (away):0", "alice:Alice:1"}));
    EXPECT_EQ(Rows(all), (std::vector<std::string>{"dave:Dave:1", "bob:Bob:1"}));

    ASSERT_TRUE(ClickRow(all, 0));  // dave
    ASSERT_TRUE(ClickButton(add));
    ASSERT_TRUE(PumpUntil([&] { return Rows(picked).size() == 3; }));
    ASSERT_TRUE(ClickRow(picked, 1));  // alice back
    ASSERT_TRUE(ClickButton(remove));
    ASSERT_TRUE(PumpUntil([&] { return Rows(picked).size() == 2; }));
    EXPECT_EQ(Rows(picked), (std::vector<std::string>{"carol:Carol (away):0", "dave:Dave:1"}));
    EXPECT_EQ(Rows(all), (std::vector<std::string>{"bob:Bob:1", "alice:Alice:1"}));
    EXPECT_TRUE(m_events.invites.empty());

    // The mnemonic, typed on the X server's keyboard.
    x11test::Run({"xdotool", "windowactivate", "--sync", Xid()});
    ASSERT_TRUE(PumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(m_window->Window())); }));
    x11test::Run({"xdotool", "key", "--clearmodifiers", "alt+i"});
    ASSERT_TRUE(PumpUntil([&] { return !m_events.invites.empty(); })) << m_output.Text();
    ASSERT_EQ(m_events.invites.size(), 1u);
    EXPECT_EQ(m_events.invites[0], (std::vector<std::string>{"carol", "dave"}));
}

// Before a session the fields are empty and the buttons insensitive; then the fields show the
// session, Copy puts the invitation on the CLIPBOARD and E-mail is reported.
TEST_F(OzmioMainWindowX11, SessionFieldsCopyAndEmail) {
    GtkWidget* copy = Named(widget::kCopy);
    GtkWidget* email = Named(widget::kEmail);
    ASSERT_TRUE(copy && email);
    for (const char* name :
         {widget::kServer, widget::kSessionId, widget::kSessionKey, widget::kViewingLink}) {
        EXPECT_EQ(EntryText(Named(name)), "") << name;
        EXPECT_FALSE(gtk_editable_get_editable(GTK_EDITABLE(Named(name)))) << name;
    }
    EXPECT_FALSE(gtk_widget_get_sensitive(copy));
    EXPECT_FALSE(gtk_widget_get_sensitive(email));

    m_window->ShowSession(4000000000u, -12345, "https://share.example:8443",
                          "https://share.example/view?sid=4000000000");
    EXPECT_EQ(EntryText(Named(widget::kServer)), "https://share.example:8443");
    EXPECT_EQ(EntryText(Named(widget::kSessionId)), "4000000000");
    EXPECT_EQ(EntryText(Named(widget::kSessionKey)), "-12345");
    EXPECT_EQ(EntryText(Named(widget::kViewingLink)), "https://share.example/view?sid=4000000000");
    EXPECT_TRUE(gtk_widget_get_sensitive(copy));
    EXPECT_TRUE(gtk_widget_get_sensitive(email));

    const std::string invitation =
        "I am sharing my screen: https://share.example/view?sid=4 \u00e9";
    m_window->SetInvitationText(invitation);
    m_window->ShowTab(2);
    ASSERT_TRUE(ShowAndWait());
    ASSERT_TRUE(ClickButton(copy));
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    std::string copied;
    ASSERT_TRUE(PumpUntil([&] {
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        copied = text ? text : "";
        g_free(text);
        return copied == invitation;
    })) << copied;
    EXPECT_EQ(m_events.emails, 0);

    ASSERT_TRUE(ClickButton(email));
    ASSERT_TRUE(PumpUntil([&] { return m_events.emails > 0; }));
    EXPECT_EQ(m_events.emails, 1);
}

// The application list comes from the page's server: its origin becomes the bridge's allowed
// one and the view shows the page; an address without an origin is refused.
TEST_F(OzmioMainWindowX11, ApplicationListIsLoadedFromItsServer) {
    m_server = std::make_unique<test::ScriptedServer>([](const test::HttpRequest& request) {
        if (request.target.rfind("/apps.html", 0) == 0)
            return test::Reply(200, "<html><head><title>application list</title></head></html>",
                               "Content-Type: text/html; charset=utf-8\r\n");
        return test::Reply(404, "missing", "Content-Type: text/plain\r\n");
    });
    const std::string origin = "http://127.0.0.1:" + std::to_string(m_server->Port());
    const std::string url = origin + "/apps.html?locale=en-US";
    ASSERT_TRUE(ShowAndWait());
    ASSERT_TRUE(m_window->ShowApplicationList(url));
    EXPECT_EQ(m_bridge->AllowedOrigin(), origin);
    WebKitWebView* view = m_window->ApplicationListView();
    auto title = [&] {
        const char* t = webkit_web_view_get_title(view);
        return std::string(t ? t : "");
    };
    ASSERT_TRUE(PumpUntil([&] {
        return !webkit_web_view_is_loading(view) && title() == "application list";
    })) << title();
    ASSERT_NE(webkit_web_view_get_uri(view), nullptr);
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), url);
    ASSERT_FALSE(m_server->Requests().empty());
    EXPECT_EQ(m_server->Requests()[0].target, "/apps.html?locale=en-US");

    EXPECT_FALSE(m_window->ShowApplicationList("no address at all"));
    EXPECT_TRUE(m_output.Contains("has no origin")) << m_output.Text();
}

// The compact layout holds only the status line and the start/stop button; toggled back, the
// button is in the notebook again.
TEST_F(OzmioMainWindowX11, CompactLayoutToggles) {
    GtkWidget* button = Named(widget::kStartStop);
    GtkWidget* notebook = Named(widget::kNotebook);
    GtkWidget* status = Named(widget::kStatus);
    ASSERT_TRUE(button && notebook && status);
    m_window->SetStatusText("sharing with 2");
    ASSERT_TRUE(ShowAndWait());
    EXPECT_FALSE(gtk_widget_is_drawable(status));

    m_window->ToggleCompactLayout();
    EXPECT_TRUE(m_window->Compact());
    EXPECT_FALSE(gtk_widget_get_visible(notebook));
    EXPECT_FALSE(gtk_widget_is_ancestor(button, notebook));
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_is_drawable(button); }));
    EXPECT_TRUE(gtk_widget_is_drawable(status));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(status)), "sharing with 2");
    // Still the same button, still reported.
    ASSERT_TRUE(ClickButton(button));
    ASSERT_TRUE(PumpUntil([&] { return m_events.startStops > 0; }));

    m_window->ToggleCompactLayout();
    EXPECT_FALSE(m_window->Compact());
    EXPECT_TRUE(gtk_widget_get_visible(notebook));
    EXPECT_TRUE(gtk_widget_is_ancestor(button, notebook));
    EXPECT_FALSE(gtk_widget_is_visible(status));
}

// Alt+F4 through openbox hides the window and reports it; the process and the window go on.
TEST_F(OzmioMainWindowX11, ClosingHidesTheWindow) {
    ASSERT_TRUE(ShowAndWait());
    x11test::Run({"xdotool", "windowactivate", "--sync", Xid()});
    ASSERT_TRUE(PumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(m_window->Window())); }));
    x11test::Run({"xdotool", "key", "--clearmodifiers", "alt+F4"});
    ASSERT_TRUE(PumpUntil([&] { return m_events.hidden > 0; })) << m_output.Text();
    EXPECT_EQ(m_events.hidden, 1);
    EXPECT_FALSE(gtk_widget_get_visible(m_window->Window()));

    // Shown again, the same window.
    ASSERT_TRUE(ShowAndWait());
    EXPECT_TRUE(gtk_widget_get_visible(m_window->Window()));
    EXPECT_EQ(m_events.hidden, 1);
}

}  // namespace
}  // namespace plexon::companion::ozmio
