// The tray's real GtkMenu on an X server under openbox: a right click on the icon (delivered as
// the icon's thread delivers it) opens the menu at the click point through the program's message
// loop running inside GTK's main loop, and a click made with the X server's own input on the
// "options" item comes back as that item's choice.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "companion/ozmio/shell/OzmioTray.h"
#include "companion/ozmio/shell/OzmioTrayMenuGtk.h"
#include "sharingui/gtk/LoopSource.h"
#include "tests/companion/OzmioTrayDoubles.h"
#include "tests/unit/TestSupport.h"
#include "tests/x11/X11TestSupport.h"

namespace plexon::companion::ozmio {
namespace {

class NullIcon : public sharingui::ITrayIcon {
public:
    void SetImage(const sharingui::TrayImage&) override {}
    void SetToolTip(const std::string&) override {}
};

// Runs GTK (and with it the message loop) until pred holds or the bound passes.
bool RunGtkUntil(const std::function<bool()>& pred) {
    return x11test::WaitFor(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return pred();
        },
        std::chrono::seconds(20));
}

GtkWidget* FindItem(GtkWidget* menu, const std::string& label) {
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child && !found; child = child->next) {
        GtkWidget* item = GTK_WIDGET(child->data);
        if (!GTK_IS_MENU_ITEM(item) || GTK_IS_SEPARATOR_MENU_ITEM(item))
            continue;
        const gchar* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        if (text && label == text)
            found = item;
    }
    g_list_free(children);
    return found;
}

TEST(OzmioTrayMenuX11, TheOptionsItemClickedInTheRealMenuIsReported) {
    REQUIRE_DISPLAY();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    x11test::CWindowManager windowManager;
    ASSERT_TRUE(windowManager.Ready());

    plexon::test::DebugOutputCapture output;
    CLogger log = plexon::test::MakeDebugLogger(2);
    platform::CMessageLoop loop;
    auto source = sharingui::CLoopSource::Attach(loop);
    ASSERT_NE(source, nullptr);

    test::RecordingHandler handler;
    handler.menuState = {false, true, false, {}};
    auto menuOwned = std::make_unique<CGtkTrayMenu>();
    CGtkTrayMenu* menu = menuOwned.get();
    sharingui::ITrayIconEvents* events = nullptr;
    auto tray = COzmioTray::Create(
        loop, log,
        [&](sharingui::ITrayIconEvents& e, const sharingui::TrayImage&, const std::string&) {
            events = &e;
            return std::make_unique<NullIcon>();
        },
        test::KeyTexts(), handler, std::move(menuOwned));
    ASSERT_NE(tray, nullptr) << output.Text();

    constexpr int kX = 400, kY = 300;
    std::thread([&] { events->OnTrayContextMenu(kX, kY); }).join();

    // The menu is up once its toplevel is viewable on the server.
    GtkWidget* top = nullptr;
    ASSERT_TRUE(RunGtkUntil([&] {
        if (!menu->MenuWidget())
            return false;
        top = gtk_widget_get_toplevel(menu->MenuWidget());
        GdkWindow* window = top ? gtk_widget_get_window(top) : nullptr;
        return window && gdk_window_is_viewable(window) &&
               gtk_widget_get_allocated_height(menu->MenuWidget()) > 1;
    })) << output.Text();

    GtkWidget* options = FindItem(menu->MenuWidget(), "IDS_OPTION");
    ASSERT_NE(options, nullptr);
    ASSERT_NE(FindItem(menu->MenuWidget(), "IDS_LOGOUT"), nullptr);

    // Where the menu and the item are on the screen.
    int originX = 0, originY = 0, itemX = 0, itemY = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &originX, &originY);
    ASSERT_TRUE(gtk_widget_translate_coordinates(
        options, top, gtk_widget_get_allocated_width(options) / 2,
        gtk_widget_get_allocated_height(options) / 2, &itemX, &itemY));
    // At the click point (the theme's margins aside).
    EXPECT_NEAR(originX, kX, 24);
    EXPECT_NEAR(originY, kY, 24);

    const std::string x = std::to_string(originX + itemX);
    const std::string y = std::to_string(originY + itemY);
    // Moved there first so the item is under the pointer before the press.
    x11test::Run({"xdotool", "mousemove", x, y});
    ASSERT_TRUE(
        RunGtkUntil([&] { return gtk_widget_get_state_flags(options) & GTK_STATE_FLAG_PRELIGHT; }));
    x11test::Run({"xdotool", "click", "1"});

    ASSERT_TRUE(RunGtkUntil([&] { return !handler.choices.empty(); })) << output.Text();
    ASSERT_EQ(handler.choices.size(), 1u);
    EXPECT_EQ(handler.choices[0].id, tray_command::kOptions);
    EXPECT_EQ(handler.choices[0].handle, "");
    EXPECT_EQ(handler.choices[0].thread, std::this_thread::get_id());
    // The menu goes away after the choice.
    EXPECT_TRUE(RunGtkUntil([&] { return menu->MenuWidget() == nullptr; }));
}

}  // namespace
}  // namespace plexon::companion::ozmio
