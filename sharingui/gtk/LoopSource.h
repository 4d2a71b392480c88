// Runs a platform::CMessageLoop from a GLib main context: a GSource that polls the loop's wake
// descriptor and watched descriptors, times out when the loop's next timer is due and pumps the
// loop without blocking. One thread then runs GTK and the message windows of the sharing UI.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>

#include "platform/MsgWindow.h"

namespace plexon::sharingui {

class CLoopSource {
public:
    // Attaches a source for loop to context (null: the default context). The loop must outlive
    // the source.
    static std::unique_ptr<CLoopSource> Attach(platform::CMessageLoop& loop,
                                               GMainContext* context = nullptr);
    ~CLoopSource();
    CLoopSource(const CLoopSource&) = delete;
    CLoopSource& operator=(const CLoopSource&) = delete;

    // Called on the context's thread when the loop's Quit was requested, with its code.
    void SetQuitHandler(std::function<void(int code)> onQuit);
    // Runs a GMainLoop of the source's context until the message loop's Quit; returns its code.
    int Run();

private:
    struct Source;
    CLoopSource(platform::CMessageLoop& loop, GMainContext* context);
    static gboolean Prepare(GSource* source, gint* timeout);
    static gboolean Check(GSource* source);
    static gboolean Dispatch(GSource* source, GSourceFunc, gpointer);
    void SyncWatches();
    bool AnyReady() const;

    platform::CMessageLoop& m_loop;
    GMainContext* m_context;
    Source* m_source = nullptr;
    gpointer m_wakeTag = nullptr;
    std::vector<std::pair<int, gpointer>> m_watchTags;
    std::function<void(int)> m_onQuit;
};

}  // namespace plexon::sharingui
