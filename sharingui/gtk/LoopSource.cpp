/*
 * Drives a platform::CMessageLoop from a GLib main context through a custom GSource. Prepare
 * refreshes the watched descriptors and sets the poll timeout to the loop's next due time. Check
 * reports the source ready when a registered descriptor saw events or a timer is due. Dispatch
 * pumps the loop once and hands a pending Quit to the quit handler. Run swaps in a temporary
 * handler that stops a GMainLoop on the same context and returns the quit code.
 */
#include "sharingui/gtk/LoopSource.h"

#include <algorithm>

namespace plexon::sharingui {

// The GSource header must be the first member so that the GSource* GLib passes to the callbacks
// can be cast back to this struct to reach the owner.
struct CLoopSource::Source {
    GSource base;
    CLoopSource* owner;
};

// The constructor is private, so std::make_unique cannot reach it and the factory wraps a plain
// new.
std::unique_ptr<CLoopSource> CLoopSource::Attach(platform::CMessageLoop& loop,
                                                 GMainContext* context) {
    return std::unique_ptr<CLoopSource>(new CLoopSource(loop, context));
}

// The source holds its own reference on the context, released in the destructor; a null context
// means the default one.
CLoopSource::CLoopSource(platform::CMessageLoop& loop, GMainContext* context)
    : m_loop(loop), m_context(g_main_context_ref(context ? context : g_main_context_default())) {
    // Static because GLib keeps the pointer to this table for the source's whole life; there is no
    // finalize callback, so all teardown happens in the destructor.
    static GSourceFuncs funcs{&CLoopSource::Prepare,
                              &CLoopSource::Check,
                              &CLoopSource::Dispatch,
                              nullptr,
                              nullptr,
                              nullptr};
    m_source = reinterpret_cast<Source*>(g_source_new(&funcs, sizeof(Source)));
    m_source->owner = this;
    g_source_set_name(&m_source->base, "plexon message loop");
    // The wake descriptor is registered once for the source's life; the other descriptors are
    // brought up to date on every iteration by SyncWatches.
    m_wakeTag = g_source_add_unix_fd(&m_source->base, m_loop.WakeFd(), G_IO_IN);
    g_source_attach(&m_source->base, m_context);
}

CLoopSource::~CLoopSource() {
    // Destroying first detaches the source from the context, so no callback can run later with a
    // dangling owner; the unref then drops the creation reference.
    g_source_destroy(&m_source->base);
    g_source_unref(&m_source->base);
    g_main_context_unref(m_context);
}

void CLoopSource::SetQuitHandler(std::function<void(int)> onQuit) {
    m_onQuit = std::move(onQuit);
}

int CLoopSource::Run() {
    GMainLoop* mainLoop = g_main_loop_new(m_context, FALSE);
    int result = 0;
    // The lambda captures locals by reference, which holds only because the previous handler is
    // put back before Run returns.
    auto previous = std::move(m_onQuit);
    m_onQuit = [&](int code) {
        result = code;
        g_main_loop_quit(mainLoop);
    };
    g_main_loop_run(mainLoop);
    g_main_loop_unref(mainLoop);
    m_onQuit = std::move(previous);
    return result;
}

// The watched descriptors can change between iterations (WatchFd wakes the loop; UnwatchFd
// does not, and is caught up on the next iteration).
void CLoopSource::SyncWatches() {
    // Drops tags for descriptors the loop no longer watches, then adds tags for new ones; a
    // descriptor in both lists keeps its tag and is never added twice.
    const std::vector<int> fds = m_loop.WatchedFds();
    std::erase_if(m_watchTags, [&](const std::pair<int, gpointer>& tag) {
        if (std::find(fds.begin(), fds.end(), tag.first) != fds.end())
            return false;
        g_source_remove_unix_fd(&m_source->base, tag.second);
        return true;
    });
    for (int fd : fds) {
        const bool known = std::any_of(m_watchTags.begin(), m_watchTags.end(),
                                       [fd](const auto& tag) { return tag.first == fd; });
        if (!known)
            m_watchTags.emplace_back(
                fd, g_source_add_unix_fd(&m_source->base, fd,
                                         static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)));
    }
}

// g_source_query_unix_fd gives the events seen in the last poll, so a nonzero value on any
// descriptor means work is waiting.
bool CLoopSource::AnyReady() const {
    if (g_source_query_unix_fd(&m_source->base, m_wakeTag) != 0)
        return true;
    for (const auto& [fd, tag] : m_watchTags)
        if (g_source_query_unix_fd(&m_source->base, tag) != 0)
            return true;
    return false;
}

gboolean CLoopSource::Prepare(GSource* source, gint* timeout) {
    CLoopSource& self = *reinterpret_cast<Source*>(source)->owner;
    self.SyncWatches();
    // A due time of zero makes Prepare report ready at once, so the poll is skipped.
    const int due = self.m_loop.MillisecondsUntilDue();
    *timeout = due;
    return due == 0;
}

gboolean CLoopSource::Check(GSource* source) {
    CLoopSource& self = *reinterpret_cast<Source*>(source)->owner;
    // The timer is checked again because the poll may have ended on its timeout with no descriptor
    // ready.
    return self.AnyReady() || self.m_loop.MillisecondsUntilDue() == 0;
}

gboolean CLoopSource::Dispatch(GSource* source, GSourceFunc, gpointer) {
    CLoopSource& self = *reinterpret_cast<Source*>(source)->owner;
    self.m_loop.Pump(0);
    // A Quit is taken even without a handler: left pending it would keep the source due.
    int code = 0;
    if (self.m_loop.TakeQuit(code) && self.m_onQuit)
        self.m_onQuit(code);
    // The source stays attached; only the destructor removes it.
    return G_SOURCE_CONTINUE;
}

}  // namespace plexon::sharingui
