/*
 * Runs one GMainContext with a one-shot timeout source that sets a local flag, so the blocking
 * iteration wakes up and stops at the bound even when nothing else is dispatched.
 */
#include "platform/dbus/ContextIteration.h"

namespace platform::dbus {

bool IterateContextUntil(GMainContext* context, const std::function<bool()>& done,
                         unsigned boundMs) {
    bool expired = false;
    GSource* timer = g_timeout_source_new(boundMs);
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timer, context);
    while (!done() && !expired)
        g_main_context_iteration(context, TRUE);
    // The timer is destroyed before returning, because its callback points at the local expired
    // flag.
    g_source_destroy(timer);
    g_source_unref(timer);
    return done();
}

}  // namespace platform::dbus
