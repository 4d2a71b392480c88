/*
 * Shows a tray menu, built from a TrayMenuItem model, as GTK widgets placed at a screen point,
 * with an invisible 1 x 1 popup window there as the anchor. Open tears down any earlier menu,
 * builds the items through Fill (which recurses into submenus), then pops the menu up. When the
 * menu deactivates, Close is put off to an idle callback, so the chosen item's activate still
 * finds m_onChoice set.
 */
#include "companion/ozmio/shell/OzmioTrayMenuGtk.h"

#include <utility>

namespace plexon::companion::ozmio {

// What an item's "activate" carries; freed with the item.
struct CGtkTrayMenu::ItemData {
    CGtkTrayMenu* owner;
    int id;
    std::string contactHandle;
};

CGtkTrayMenu::~CGtkTrayMenu() {
    Close();
}

void CGtkTrayMenu::Open(const std::vector<TrayMenuItem>& items, int x, int y,
                        ChoiceHandler onChoice) {
    // Drops an earlier menu, its pending idle close and its handler before the new handler is
    // stored.
    Close();
    m_onChoice = std::move(onChoice);

    m_anchor = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_default_size(GTK_WINDOW(m_anchor), 1, 1);
    gtk_widget_set_opacity(m_anchor, 0.0);
    gtk_window_move(GTK_WINDOW(m_anchor), x, y);
    gtk_widget_show(m_anchor);

    m_menu = gtk_menu_new();
    Fill(m_menu, items);
    gtk_menu_attach_to_widget(GTK_MENU(m_menu), m_anchor, nullptr);
    g_signal_connect(m_menu, "deactivate", G_CALLBACK(OnDeactivate), this);
    gtk_widget_show_all(m_menu);

    const GdkRectangle point{0, 0, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(m_menu), gtk_widget_get_window(m_anchor), &point,
                           GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
}

void CGtkTrayMenu::Fill(GtkWidget* menu, const std::vector<TrayMenuItem>& items) {
    for (const TrayMenuItem& model : items) {
        GtkWidget* item = nullptr;
        switch (model.kind) {
            case TrayMenuItem::Kind::Separator:
                item = gtk_separator_menu_item_new();
                break;
            case TrayMenuItem::Kind::Submenu: {
                item = gtk_menu_item_new_with_label(model.text.c_str());
                GtkWidget* submenu = gtk_menu_new();
                Fill(submenu, model.submenu);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
                break;
            }
            case TrayMenuItem::Kind::Command: {
                item = gtk_menu_item_new_with_label(model.text.c_str());
                gtk_widget_set_sensitive(item, model.enabled);
                // Freed by the destroy notify when the item's handler is disconnected or the item
                // is destroyed, so closing the menu frees every item's data.
                auto* data = new ItemData{this, model.id, model.contactHandle};
                g_signal_connect_data(
                    item, "activate", G_CALLBACK(OnItemActivate), data,
                    [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); },
                    GConnectFlags{});
                break;
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
}

void CGtkTrayMenu::Close() {
    if (m_closeIdle) {
        g_source_remove(m_closeIdle);
        m_closeIdle = 0;
    }
    if (m_menu) {
        // Disconnected first, so the deactivate handler cannot schedule another close while the
        // menu is torn down.
        g_signal_handlers_disconnect_by_data(m_menu, this);
        gtk_widget_destroy(m_menu);
        m_menu = nullptr;
    }
    if (m_anchor) {
        gtk_widget_destroy(m_anchor);
        m_anchor = nullptr;
    }
    m_onChoice = nullptr;
}

void CGtkTrayMenu::OnItemActivate(GtkMenuItem*, gpointer data) {
    const auto* item = static_cast<const ItemData*>(data);
    // Null once Close has run, so an activation after closing does nothing.
    if (item->owner->m_onChoice)
        item->owner->m_onChoice(item->id, item->contactHandle);
}

void CGtkTrayMenu::OnDeactivate(GtkMenuShell*, gpointer self) {
    // The chosen item is activated after the menu deactivates: the menu goes once GTK is done.
    auto* menu = static_cast<CGtkTrayMenu*>(self);
    // A zero id means no close is pending, so repeated deactivations add only one idle source.
    if (!menu->m_closeIdle)
        menu->m_closeIdle = g_idle_add(OnCloseIdle, menu);
}

gboolean CGtkTrayMenu::OnCloseIdle(gpointer self) {
    auto* menu = static_cast<CGtkTrayMenu*>(self);
    // Cleared before Close, so Close does not remove the source that is being dispatched;
    // returning G_SOURCE_REMOVE ends it instead.
    menu->m_closeIdle = 0;
    menu->Close();
    return G_SOURCE_REMOVE;
}

}  // namespace plexon::companion::ozmio
