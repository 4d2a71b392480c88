// The tray's menu as a GtkMenu, popped up at a screen point: GTK needs a window to place a menu
// against, so a 1 x 1 popup window is put at the point and the menu opened at that rectangle.
// Runs on the GTK thread, which in the program is also the message loop's thread.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "companion/ozmio/shell/OzmioTray.h"

namespace plexon::companion::ozmio {

class CGtkTrayMenu final : public ITrayMenuPresenter {
public:
    CGtkTrayMenu() = default;
    ~CGtkTrayMenu() override;  // closes a menu still open
    CGtkTrayMenu(const CGtkTrayMenu&) = delete;
    CGtkTrayMenu& operator=(const CGtkTrayMenu&) = delete;

    // Replaces a menu still open.
    void Open(const std::vector<TrayMenuItem>& items, int x, int y,
              ChoiceHandler onChoice) override;

    // The open menu (null when none is): its items are the GtkMenuItems made from the model.
    GtkWidget* MenuWidget() const { return m_menu; }

private:
    struct ItemData;

    void Fill(GtkWidget* menu, const std::vector<TrayMenuItem>& items);
    void Close();
    static void OnItemActivate(GtkMenuItem* item, gpointer data);
    static void OnDeactivate(GtkMenuShell* shell, gpointer self);
    static gboolean OnCloseIdle(gpointer self);

    GtkWidget* m_anchor = nullptr;  // the popup window at the point
    GtkWidget* m_menu = nullptr;
    guint m_closeIdle = 0;
    ChoiceHandler m_onChoice;
};

}  // namespace plexon::companion::ozmio
