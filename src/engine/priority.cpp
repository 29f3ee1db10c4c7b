// Real-time scheduling of the engine thread.
#include "engine/priority.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <system_error>

#include "engine/busy_bound.hpp"

namespace cantovia {

namespace {

// Returns 0 on success or the errno of the refusal; SCHED_RESET_ON_FORK makes forked children
// start under normal scheduling.
int set_fifo(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    // 0: the calling thread.
    return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0 ? 0 : errno;
}

std::chrono::nanoseconds thread_cpu_time() {
    timespec ts{};
    // A failed clock read counts as zero CPU time rather than an error.
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return std::chrono::nanoseconds::zero();
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool to_normal() {
    sched_param param{};
    // SCHED_OTHER requires priority 0, which the zeroed sched_param supplies.
    return sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &param) == 0;
}

bool to_fifo(int priority) { return set_fifo(priority) == 0; }

}  // namespace

const SchedulerOps& system_scheduler() {
    // Built once on first call; the entries are CPU time, drop to normal, raise to FIFO, in that
    // order.
    static const SchedulerOps ops{thread_cpu_time, to_normal, to_fifo};
    return ops;
}

std::expected<int, std::string> make_thread_realtime() {
    int err = set_fifo(ENGINE_RT_PRIORITY);
    if (err == 0) return ENGINE_RT_PRIORITY;
    // Only a permission refusal is retried; any other error is reported as it is.
    if (err == EPERM) {
        // An unprivileged thread may go up to its rtprio limit.
        rlimit limit{};
        // Retries only under a finite limit between 1 and ENGINE_RT_PRIORITY - 1: a limit of 2
        // retries at 2, while a limit of 0 or one of 4 and above does not.
        if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0 &&
            limit.rlim_cur < static_cast<rlim_t>(ENGINE_RT_PRIORITY)) {
            const int lower = static_cast<int>(limit.rlim_cur);
            if (set_fifo(lower) == 0) return lower;
        }
    }
    // The reason given is the first refusal's, even when the retry at the lower limit also failed.
    return std::unexpected(std::generic_category().message(err));
}

std::string realtime_refused_line(const std::string& reason) {
    return "<! real-time priority not granted (" + reason +
           "): the engine runs at normal priority, and MIDI timing may waver under load";
}

std::optional<int> request_realtime_priority() {
    // exchange returns the previous value, so only the first refusal in the process, across
    // threads, prints the warning.
    static std::atomic<bool> said{false};
    auto granted = make_thread_realtime();
    if (granted) return *granted;
    if (!said.exchange(true)) std::cout << realtime_refused_line(granted.error()) << '\n' << std::flush;
    return std::nullopt;
}

}  // namespace cantovia
