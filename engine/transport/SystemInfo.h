// Figures of this machine that a participant reports about itself.
#pragma once

namespace plexon::transport {

// Total physical memory in MB.
long TotalMemoryMb();
// The sum of every processor's clock in MHz (two processors report twice the clock); 0 when
// the system does not tell.
long CpuSpeedMhz();

}  // namespace plexon::transport
