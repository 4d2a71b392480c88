/*
 * Reads this machine's figures from Linux: total RAM from sysinfo(), and the clock of every
 * processor summed from the "cpu MHz" lines of /proc/cpuinfo.
 */
#include "engine/transport/SystemInfo.h"

#include <sys/sysinfo.h>

#include <cmath>
#include <fstream>
#include <string>

namespace plexon::transport {

long TotalMemoryMb() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0)
        return 0;
    // totalram counts units of mem_unit bytes. The product is taken in 64 bits before the 20-bit
    // shift: 4194304 units of 4096 bytes give 16384 MB.
    return static_cast<long>((static_cast<unsigned long long>(info.totalram) * info.mem_unit) >>
                             20);
}

long CpuSpeedMhz() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    double total = 0;
    while (std::getline(cpuinfo, line)) {
        // Only lines that begin with "cpu MHz" count. A missing file, or one without such lines,
        // gives 0.
        if (line.rfind("cpu MHz", 0) != 0)
            continue;
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos)
            total += std::strtod(line.c_str() + colon + 1, nullptr);
    }
    return std::lround(total);
}

}  // namespace plexon::transport
