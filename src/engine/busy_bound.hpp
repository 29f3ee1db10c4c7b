// The bound on how long a real-time engine thread holds its core without blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

namespace cantovia {

inline void sleep_thread(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }
inline std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

// The scheduling calls `BusyBound` makes, and the timed sleeps it wraps (for the next tick,
// before a retry for memory); tests put in their own.
struct SchedulerOps {
    std::chrono::nanoseconds (*cpu_time)();  // the calling thread's CPU time
    bool (*leave_realtime)();                // to normal scheduling, children still reset
    bool (*take_realtime)(int priority);     // back to SCHED_FIFO at `priority`
    void (*sleep)(std::chrono::nanoseconds) = sleep_thread;        // a timed wait
    std::chrono::steady_clock::time_point (*now)() = steady_now;  // the clock ticks are paced on
};

// The system's: CLOCK_THREAD_CPUTIME_ID and sched_setscheduler on the calling thread.
const SchedulerOps& system_scheduler();

// A real-time thread that runs long without blocking (ticks already due, a long run of
// instructions, many queued requests, a big step pattern) keeps every normal thread of its
// core waiting. Once it has used LIMIT of CPU time since it last blocked, it leaves real time
// for normal scheduling, where the kernel shares the core fairly, and takes its priority back
// as it next blocks, so that it wakes up at real time. It never sleeps for it: on a free core
// the work goes on at full speed, so a tick is late only by the work before it. With no
// real-time priority held it does nothing, since the kernel already shares the core.
struct BusyBound {
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::nanoseconds LIMIT = std::chrono::milliseconds(2);
    static constexpr Clock::time_point NOT_STARTED = Clock::time_point::max();

    const SchedulerOps* ops = &system_scheduler();
    // The real-time priority the thread was granted; none: the bound is off.
    std::optional<int> priority;
    bool demoted = false;
    Clock::time_point woke_wall = NOT_STARTED;
    std::chrono::nanoseconds woke_cpu{0};
    // Every call of `check`, held or not: how often long work looked at the bound.
    std::uint64_t looks = 0;

    // Turns the bound on for a thread running at real-time `priority`. The first busy run
    // starts at the next `woke` or `check`, on the thread the bound is for.
    void hold(int granted) {
        priority = granted;
        demoted = false;
        woke_wall = NOT_STARTED;
    }

    // Before a wait that blocks (a sleep, a wait for a request): the priority comes back.
    void will_block() {
        if (!demoted) return;
        demoted = false;
        if (!ops->take_realtime(*priority)) priority.reset();  // refused now: stay normal, bound off
    }

    // After it: a new busy run starts.
    void woke() {
        if (!priority) return;
        woke_wall = Clock::now();
        woke_cpu = ops->cpu_time();
    }

    // Where work can run long without a wait. The CPU time (a system call) is read only once
    // as much wall time has passed, since a thread never uses more.
    void check() {
        ++looks;
        if (!priority || demoted) return;
        if (woke_wall == NOT_STARTED) {
            woke();
            return;
        }
        if (Clock::now() - woke_wall < LIMIT) return;
        if (ops->cpu_time() - woke_cpu < LIMIT) return;
        demoted = ops->leave_realtime();
        if (!demoted) priority.reset();
    }
};

}  // namespace cantovia
