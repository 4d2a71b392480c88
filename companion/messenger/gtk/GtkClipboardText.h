// The desktop clipboard's text through GTK (the CLIPBOARD selection). Runs on the thread of
// GTK's main context, which is also the companion's message loop thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/log/Logger.h"
#include "companion/messenger/bridge/LinkPaster.h"

namespace plexon::companion::messenger {

class CGtkClipboardText final : public IClipboardText {
public:
    // Null (one log line) without a GTK display.
    static std::unique_ptr<CGtkClipboardText> Create(CLogger& log);
    ~CGtkClipboardText() override;
    CGtkClipboardText(const CGtkClipboardText&) = delete;
    CGtkClipboardText& operator=(const CGtkClipboardText&) = delete;

    void RequestText(TextHandler done) override;
    bool Offer(const std::string& text, std::function<void()> onServed) override;
    bool Put(const std::optional<std::string>& text) override;

private:
    struct Offered;
    CGtkClipboardText(CLogger& log, GtkClipboard* clipboard) : m_log(log), m_clipboard(clipboard) {}

    static void OnGet(GtkClipboard*, GtkSelectionData* data, guint, gpointer offered);
    static void OnClear(GtkClipboard*, gpointer offered);

    CLogger& m_log;
    GtkClipboard* m_clipboard;     // GTK's, never freed
    Offered* m_offered = nullptr;  // what we offer now; owned by GTK's clear callback
};

}  // namespace plexon::companion::messenger
