#pragma once
// The widgets the companion's dialogs are built of, laid out alike in every window.
#include <gtk/gtk.h>

#include <string>

#include "companion/LocaleTexts.h"
#include "companion/ozmio/shell/OzmioTray.h"

namespace plexon::companion::ozmio::widgets {

constexpr int kBorder = 12;
constexpr int kSpacing = 8;

// A wrapping label aligned to the left.
inline GtkWidget* LeftLabel(const std::string& text) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    return label;
}

// A button with a widget name the tests and the accessibility tree find it by.
inline GtkWidget* NamedButton(const std::string& label, const char* name) {
    GtkWidget* button = gtk_button_new_with_label(label.c_str());
    gtk_widget_set_name(button, name);
    return button;
}

// A text of the user's language, empty without a table.
inline std::string LookUp(const TextLookup& texts, const char* key) {
    return texts ? Utf16ToUtf8(texts(key)) : std::string();
}

}  // namespace plexon::companion::ozmio::widgets
