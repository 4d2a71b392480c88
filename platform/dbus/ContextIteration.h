// Running a GMainContext by hand for a bounded time, for the teardown of objects handed to
// GDBus, which lets go of them through sources on the context they were registered from.
#pragma once

#include <glib.h>

#include <functional>

namespace platform::dbus {

// Iterates context (on the thread that owns it) until done() holds or boundMs pass; done() as
// it is then.
bool IterateContextUntil(GMainContext* context, const std::function<bool()>& done,
                         unsigned boundMs);

}  // namespace platform::dbus
