// The bound on how long the engine thread runs without sleeping.
#pragma once

#include <chrono>

namespace cantovia {

// Keeps a thread that runs without sleeping (ticks already due when their turn comes, ticks
// shorter than the spin, heavy instructions) from holding its core, whatever its priority:
// once it has used BUSY_LIMIT of CPU time since it last slept, it rests for REST_FACTOR
// times what it used (at most MAX_REST), leaving the other threads of its core two thirds of
// the time. Normal pacing sleeps before every tick and never comes near the limit. Times are
// the thread's CPU time, so time spent preempted does not count as busy.
struct BusyGuard {
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::nanoseconds BUSY_LIMIT = std::chrono::milliseconds(2);
    static constexpr int REST_FACTOR = 2;
    // After one long piece of work (a request served between ticks) a longer rest would only
    // delay the music further.
    static constexpr std::chrono::nanoseconds MAX_REST = std::chrono::milliseconds(20);

    Clock::time_point slept_wall{};        // when the last sleep ended
    std::chrono::nanoseconds slept_cpu{0};  // the thread's CPU time then

    // A sleep ended at `wall`, when the thread had used `cpu` of CPU time.
    void slept(Clock::time_point wall, std::chrono::nanoseconds cpu) {
        slept_wall = wall;
        slept_cpu = cpu;
    }
    // Whether the CPU time (a system call to read) can have reached the limit: no thread
    // uses more of it than the time that has passed.
    bool may_be_busy(Clock::time_point wall) const { return wall - slept_wall >= BUSY_LIMIT; }
    // The rest owed at the CPU time `cpu`: none below the limit.
    std::chrono::nanoseconds rest_due(std::chrono::nanoseconds cpu) const {
        const auto busy = cpu - slept_cpu;
        if (busy < BUSY_LIMIT) return std::chrono::nanoseconds::zero();
        return busy > MAX_REST / REST_FACTOR ? MAX_REST : busy * REST_FACTOR;
    }
};

// The calling thread's CPU time.
std::chrono::nanoseconds thread_cpu_time();

}  // namespace cantovia
