/*
 * Keeps one process-wide lock count, zero until first use.
 */
#include "engine/controls/ControlModule.h"

namespace plexon::controls {

std::atomic<long>& ModuleLockCount() {
    static std::atomic<long> count{0};
    return count;
}

}  // namespace plexon::controls
