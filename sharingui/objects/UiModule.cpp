/*
 * One process-wide count of live objects and server locks, starting at zero.
 */
#include "sharingui/objects/UiObject.h"

namespace plexon::sharingui::objects {

std::atomic<long>& UiModuleLockCount() {
    static std::atomic<long> count{0};
    return count;
}

}  // namespace plexon::sharingui::objects
