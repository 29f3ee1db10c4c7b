// Real-time scheduling of the engine thread.
#include "engine/priority.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <system_error>

namespace cantovia {

namespace {

int set_fifo(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    // 0: the calling thread.
    return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0 ? 0 : errno;
}

}  // namespace

std::expected<int, std::string> make_thread_realtime() {
    int err = set_fifo(ENGINE_RT_PRIORITY);
    if (err == 0) return ENGINE_RT_PRIORITY;
    if (err == EPERM) {
        // An unprivileged thread may go up to its rtprio limit.
        rlimit limit{};
        if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0 &&
            limit.rlim_cur < static_cast<rlim_t>(ENGINE_RT_PRIORITY)) {
            const int lower = static_cast<int>(limit.rlim_cur);
            if (set_fifo(lower) == 0) return lower;
        }
    }
    return std::unexpected(std::generic_category().message(err));
}

std::string realtime_refused_line(const std::string& reason) {
    return "<! real-time priority not granted (" + reason +
           "): the engine runs at normal priority, and MIDI timing may waver under load";
}

bool request_realtime_priority() {
    static std::atomic<bool> said{false};
    auto granted = make_thread_realtime();
    if (granted) return true;
    if (!said.exchange(true)) std::cout << realtime_refused_line(granted.error()) << '\n' << std::flush;
    return false;
}

}  // namespace cantovia
