// Finding widgets in a GTK window's tree, for the companion's window tests.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace plexon::test {

// Every widget under root, internal children and notebook tab labels included.
inline void WalkWidgets(GtkWidget* root, const std::function<void(GtkWidget*)>& visit) {
    visit(root);
    if (!GTK_IS_CONTAINER(root))
        return;
    std::vector<GtkWidget*> children;
    gtk_container_forall(
        GTK_CONTAINER(root),
        [](GtkWidget* child, gpointer out) {
            static_cast<std::vector<GtkWidget*>*>(out)->push_back(child);
        },
        &children);
    for (GtkWidget* child : children)
        WalkWidgets(child, visit);
}

// The first widget under root whose name (gtk_widget_set_name) is name; null when none.
inline GtkWidget* FindNamedWidget(GtkWidget* root, const char* name) {
    GtkWidget* found = nullptr;
    WalkWidgets(root, [&](GtkWidget* w) {
        if (!found && std::string(gtk_widget_get_name(w)) == name)
            found = w;
    });
    return found;
}

}  // namespace plexon::test
