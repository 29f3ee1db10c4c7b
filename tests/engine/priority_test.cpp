// The engine thread's scheduling: real-time when asked for and granted, normal otherwise,
// with one warning on standard output for a refusal.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "engine/priority.hpp"
#include "support/engine_harness.hpp"

namespace cantovia {
namespace {

struct Scheduling {
    int policy = -1;
    int priority = -1;
};

Scheduling scheduling_of(std::thread& t) {
    Scheduling s;
    sched_param param{};
    if (pthread_getschedparam(t.native_handle(), &s.policy, &param) != 0) return {};
    s.policy &= ~SCHED_RESET_ON_FORK;
    s.priority = param.sched_priority;
    return s;
}

// The policies of this process's threads under SCHED_FIFO, SCHED_RESET_ON_FORK included,
// asked of the kernel (the thread library caches what it read first).
std::vector<int> fifo_policies() {
    std::vector<int> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const int policy = sched_getscheduler(std::stoi(task.path().filename().string()));
        if (policy >= 0 && (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO) out.push_back(policy);
    }
    return out;
}

int fifo_threads() { return static_cast<int>(fifo_policies().size()); }

// Whether a thread of this process may go real-time, and at which priority.
std::expected<int, std::string> probe_realtime() {
    std::expected<int, std::string> got = std::unexpected(std::string("not run"));
    std::thread probe([&] { got = make_thread_realtime(); });
    probe.join();
    return got;
}

TEST(EnginePriority, RealTimeWhenGrantedNormalByDefault) {
    {
        EngineHarness normal;
        ASSERT_TRUE(normal.call(Request::GetBpm{}));
        const Scheduling s = scheduling_of(normal.thread);
        EXPECT_EQ(s.policy, SCHED_OTHER);
    }
    const auto granted = probe_realtime();
    if (!granted) GTEST_SKIP() << "real-time priority is not granted here: " << granted.error();
    EXPECT_LE(*granted, ENGINE_RT_PRIORITY);

    EngineHarness rt(default_test_config(), 120, EnginePriority::RealTime);
    ASSERT_TRUE(rt.call(Request::GetBpm{}));  // the thread has set itself up by its first reply
    const Scheduling s = scheduling_of(rt.thread);
    EXPECT_EQ(s.policy, SCHED_FIFO);
    EXPECT_EQ(s.priority, *granted);
}

// Leaves the process with an rtprio limit of `limit` and no right beyond it: a root process
// becomes "nobody". False when that cannot be done.
bool drop_realtime_right(rlim_t limit = 0) {
    const rlimit rt{limit, limit};
    if (setrlimit(RLIMIT_RTPRIO, &rt) != 0) return false;
    if (geteuid() != 0) return true;
    return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
}

// Runs `child` in a forked process and returns its exit status (-1 when it did not exit).
template <class F>
int in_child(F&& child) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(child());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(EnginePriority, BelowTheLimitItTakesTheLimit) {
    // An rtprio limit under the engine's priority (an audio set-up that grants little).
    const int status = in_child([] {
        if (!drop_realtime_right(ENGINE_RT_PRIORITY - 1)) return 10;
        std::expected<int, std::string> got = std::unexpected(std::string());
        std::thread t([&] { got = make_thread_realtime(); });
        t.join();
        return got == ENGINE_RT_PRIORITY - 1 ? 0 : 1;
    });
    if (status == 10) GTEST_SKIP() << "cannot set an rtprio limit of " << ENGINE_RT_PRIORITY - 1;
    EXPECT_EQ(status, 0) << "not granted at the lower limit";
}

TEST(EnginePriority, ProcessesStartedFromTheEngineThreadRunAtNormalPriority) {
    if (const auto granted = probe_realtime(); !granted)
        GTEST_SKIP() << "real-time priority is not granted here: " << granted.error();
    int status = -1;
    std::thread rt([&] {
        if (!make_thread_realtime()) return;
        status = in_child([] { return sched_getscheduler(0) == SCHED_OTHER ? 0 : 1; });
    });
    rt.join();
    EXPECT_EQ(status, 0) << "a child of the real-time thread inherited its scheduling";
}

TEST(EnginePriority, ABusyEngineLeavesRealTimeUntilItWaits) {
    const auto granted = probe_realtime();
    if (!granted) GTEST_SKIP() << "real-time priority is not granted here: " << granted.error();
    // Ticks of 14 ns: the pass never sleeps, so its thread must leave real time meanwhile.
    // It is stopped once it has: the work ends with what the test checks, not with the clip.
    EngineHarness h(default_test_config(), 100'000'000, EnginePriority::RealTime);
    orvel::ClipGenome g;
    g.clip = {*orvel::Instruction::parse("n 0 @60 mf 1t"), *orvel::Instruction::parse("+ 5000000t")};
    ASSERT_TRUE(h.call(Request::UpdateClip{h.ref_of(0), std::move(g)}));
    const orvel::GenomeRef ref = h.ref_of(0);
    ASSERT_EQ(fifo_threads(), 1);
    ASSERT_TRUE(h.send(Request::PlayClip{ref, false}));
    bool left = false;
    std::vector<Reply> finals;
    for (;;) {
        if (!left && fifo_threads() == 0) {
            left = true;
            ASSERT_TRUE(h.send(Request::StopPlayback{}));
        }
        auto r = h.replies.try_recv();
        if (!r) {
            ASSERT_EQ(r.error(), TryRecvError::Empty) << "the engine has gone";
            continue;
        }
        if (*r && ((*r)->is<Response::PlaybackStarted>() || (*r)->is<Response::PlaybackProgress>())) continue;
        finals.push_back(std::move(*r));
        break;
    }
    EXPECT_TRUE(left) << "the pass never left real time";
    if (left) {
        auto second = h.next();
        ASSERT_TRUE(second) << "no reply to StopPlayback";
        finals.push_back(std::move(*second));
    }
    // Stopped between ticks (StopPlayback's reply, then the pass's), or finished before the
    // stop was taken.
    const auto is_final = [&](std::size_t i, auto kind) {
        return i < finals.size() && finals[i] && std::holds_alternative<decltype(kind)>(finals[i]->v);
    };
    EXPECT_TRUE((is_final(0, Response::PlaybackStopped{}) && is_final(1, Response::None{})) ||
                (is_final(0, Response::PlaybackFinished{}) && is_final(1, Response::PlaybackStopped{})))
        << [&] {
               std::string said;
               for (const Reply& r : finals) said += orvel::debug_line(fmt_debug(r)) + "; ";
               return said;
           }();
    // Waiting for the next request gives it back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fifo_threads() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(fifo_threads(), 1);
}

class BusyPass : public ::testing::TestWithParam<EnginePriority> {};

TEST_P(BusyPass, EndsAtThePriorityTheEngineStartedAt) {
    // Queuing 100000 onsets leaves real time if the engine had it; the ticks after it sleep.
    const bool realtime = GetParam() == EnginePriority::RealTime;
    if (const auto granted = probe_realtime(); !granted)
        GTEST_SKIP() << "real-time priority is not granted here, so no engine can run at it: " << granted.error();
    EngineHarness h(default_test_config(), 960, GetParam());
    orvel::ClipGenome g;
    g.clip = {*orvel::Instruction::parse("s 0 @60 mf 1t 100000 100000 0"), *orvel::Instruction::parse("+ 100t")};
    ASSERT_TRUE(h.call(Request::UpdateClip{h.ref_of(0), std::move(g)}));
    const auto replies = h.request(Request::PlayClip{h.ref_of(0), false});
    ASSERT_TRUE(!replies.empty() && replies.back() && replies.back()->is<Response::PlaybackFinished>());
    if (!realtime) {
        EXPECT_EQ(fifo_threads(), 0) << "an engine started at normal priority went real-time";
        return;
    }
    // Back by a sleep after the busy run, or at the latest by the wait for the next request.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fifo_threads() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    const std::vector<int> policies = fifo_policies();
    ASSERT_EQ(policies.size(), 1u) << "the engine did not take real time back";
    EXPECT_NE(policies[0] & SCHED_RESET_ON_FORK, 0) << "processes it starts would inherit real time";
}

INSTANTIATE_TEST_SUITE_P(EnginePriority, BusyPass, ::testing::Values(EnginePriority::Normal, EnginePriority::RealTime),
                         [](const auto& info) {
                             return std::string(info.param == EnginePriority::RealTime ? "RealTime" : "Normal");
                         });

TEST(EnginePriority, RefusedRealTimeRunsAtNormalPriorityAndSaysSoOnce) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    std::fflush(stdout);  // nothing of the parent's in the child's output
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Two engine starts in a process that may not go real-time.
        close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        if (!drop_realtime_right()) _exit(10);
        int faults = 0;
        for (int start = 0; start < 2; ++start) {
            EngineHarness h(default_test_config(), 120, EnginePriority::RealTime);
            const Reply r = h.call(Request::GetBpm{});
            if (!r || !r->is<Response::Bpm>()) faults |= 1;
            if (scheduling_of(h.thread).policy != SCHED_OTHER) faults |= 2;
        }
        _exit(faults);
    }
    close(out[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 10) << "could not give up the right to real-time priority";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: an engine did not answer, 2: an engine ran real-time";
    EXPECT_EQ(said, realtime_refused_line("Operation not permitted") + "\n");
}

}  // namespace
}  // namespace cantovia
