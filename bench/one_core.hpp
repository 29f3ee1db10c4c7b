// Pins the whole process to the first processor it may use, for benchmarks that measure
// threads sharing one core.
#pragma once

#include <sched.h>

#include <cstdio>
#include <optional>

namespace cantovia {

// The processor pinned to; none (with the cause on standard error) when it cannot be done.
inline std::optional<int> pin_to_first_allowed_cpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        std::perror("sched_getaffinity");
        return std::nullopt;
    }
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        std::perror("sched_setaffinity");
        return std::nullopt;
    }
    return cpu;
}

}  // namespace cantovia
