// The busy bound of a real-time engine thread: where a busy run starts, where it is looked
// at, when the thread leaves real time and when it takes it back, under scheduling calls
// that count (the thread's real scheduling is priority_test's).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/busy_bound.hpp"
#include "support/engine_harness.hpp"
#include "support/midi_replay.hpp"

namespace cantovia {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

orvel::Config small_config() {
    orvel::Config c = default_test_config();
    c.population_size = 4;
    c.clip_tail = orvel::Duration::ticks(0);
    c.send_clock = false;
    return c;
}

template <class T>
bool is(const Reply& r) {
    return r && r->is<T>();
}

bool finished(const std::vector<Reply>& replies) {
    return !replies.empty() && is<Response::PlaybackFinished>(replies.back());
}

// A step pattern of 100000 onsets, one a tick: far more than the bound to queue.
constexpr std::string_view BIG_STEP_PATTERN = "s 0 @60 mf 1t 100000 100000 0";
constexpr std::uint32_t BPM = 960;  // ticks of 1.3 ms

// What the engine was doing when it first left real time.
struct Seen {
    bool playing = false;
    std::size_t scheduled = 0;  // ticks with queued messages
    std::size_t waiting = 0;    // requests not yet taken
    std::size_t replied = 0;    // replies sent and not yet read
    int sleeps = 0;
};

// Scheduling calls that count and keep to their order: the thread leaves real time only from
// it, takes it back only from normal scheduling and never sleeps between ticks at normal
// priority (checked as the scheduler goes out of scope). The CPU time they report is the
// thread's own or a count no stall of the host can move.
struct CountingScheduler {
    enum class Cpu {
        Real,      // the thread's CPU time
        PerSleep,  // 1.5 ms for each stretch between two sleeps, nothing else
        PerRead,   // 1 ms more at each read: a run leaves at its second look past the
                   // wall-time limit, never at its first
        PerReadPlaying,  // the same while a clip plays, nothing before (the copy a pass plays)
    };
    static inline Cpu cpu = Cpu::Real;
    static inline std::atomic<int> leaves{0};
    static inline std::atomic<int> takes{0};
    static inline std::atomic<int> sleeps{0};
    static inline std::atomic<int> misordered{0};     // a leave at normal or a take at real-time priority
    static inline std::atomic<int> normal_sleeps{0};  // sleeps at normal priority
    static inline bool realtime = true;
    static inline nanoseconds counted{0};
    // Looked at by the first leave when set (an engine run on the test's thread).
    static inline const Engine* watched = nullptr;
    static inline const Receiver<Reply>* watched_replies = nullptr;
    static inline std::optional<Seen> at_leave;

    static nanoseconds cpu_time() {
        switch (cpu) {
            case Cpu::Real:
                return system_scheduler().cpu_time();
            case Cpu::PerSleep:
                return counted;
            case Cpu::PerRead:
                return counted += std::chrono::milliseconds(1);
            case Cpu::PerReadPlaying:
                if (watched && watched->current_clip) counted += std::chrono::milliseconds(1);
                return counted;
        }
        return counted;
    }
    static bool leave() {
        if (!realtime) ++misordered;
        realtime = false;
        if (leaves++ == 0) at_leave = seen();
        return true;
    }
    static bool take(int) {
        if (realtime) ++misordered;
        realtime = true;
        ++takes;
        return true;
    }
    static void sleep(nanoseconds d) {
        if (!realtime) ++normal_sleeps;
        ++sleeps;
        sleep_thread(d);
        if (cpu == Cpu::PerSleep) counted += std::chrono::microseconds(1500);
    }
    static Seen seen() {
        Seen s;
        s.sleeps = sleeps;
        if (watched) {
            s.playing = watched->current_clip.has_value();
            s.scheduled = watched->seq.events.size();
            s.waiting = watched->requests ? watched->requests->queued() : 0;
        }
        if (watched_replies) s.replied = watched_replies->queued();
        return s;
    }
    static inline const SchedulerOps OPS{cpu_time, leave, take, sleep};

    explicit CountingScheduler(Cpu mode = Cpu::Real) {
        reset();
        cpu = mode;
    }
    ~CountingScheduler() {
        EXPECT_EQ(misordered, 0) << "a scheduling call that changes nothing";
        EXPECT_EQ(normal_sleeps, 0) << "slept between ticks at normal priority";
        reset();
    }
    static void reset() {
        cpu = Cpu::Real;
        leaves = 0;
        takes = 0;
        sleeps = 0;
        misordered = 0;
        normal_sleeps = 0;
        realtime = true;
        counted = nanoseconds(0);
        watched = nullptr;
        watched_replies = nullptr;
        at_leave.reset();
    }
    // The engine counts as real-time; its first busy run starts on the thread that runs it.
    static void put_into(Engine& e) {
        e.busy.ops = &OPS;
        e.busy.hold(ENGINE_RT_PRIORITY);
    }
};

// An engine at `bpm` whose best clip (individual 0) is `clip`.
Engine engine_playing(std::vector<orvel::Instruction> clip, std::uint32_t bpm = BPM) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    Engine engine = make_test_engine(shared_test_config(small_config()), flag, std::make_unique<FakeBackend>(), bpm);
    engine.ga.population[0].genome.clip = std::move(clip);
    return engine;
}

// The engine's request loop run on this thread, as a real-time engine under the counting
// calls, over requests queued beforehand; it ends once they are served.
std::vector<Reply> run_queued(Engine& engine, std::vector<Request> requests) {
    auto [req_tx, req_rx] = make_channel<Request>();
    auto [rep_tx, rep_rx] = make_channel<Reply>();
    for (auto& r : requests) EXPECT_TRUE(req_tx.send(std::move(r)));
    { Sender<Request> closed = std::move(req_tx); }
    CountingScheduler::put_into(engine);
    CountingScheduler::watched = &engine;
    CountingScheduler::watched_replies = &rep_rx;
    engine.run(std::move(req_rx), std::move(rep_tx));
    CountingScheduler::watched = nullptr;
    CountingScheduler::watched_replies = nullptr;
    std::vector<Reply> replies;
    while (auto r = rep_rx.try_recv()) replies.push_back(std::move(*r));
    return replies;
}

TEST(BusyBound, SteadyPlaybackKeepsRealTime) {
    // Each stretch between two sleeps counts as 1.5 ms of CPU time, however late the ticks
    // come: only a new busy run at every wake-up keeps the 100 ticks below the bound.
    CountingScheduler sched(CountingScheduler::Cpu::PerSleep);
    Engine engine = engine_playing(program({"n 0 @60 mf 1t", "+ 100t", "n 0 @62 mf 1t", "+ 1t"}));
    const auto replies = run_queued(engine, {Request::PlayClip{orvel::GenomeRef{engine.ga.stamp(), 0}, false}});
    EXPECT_TRUE(finished(replies));
    EXPECT_GT(CountingScheduler::sleeps, 1);
    EXPECT_EQ(CountingScheduler::leaves, 0);
}

TEST(BusyBound, AfterLeavingRealTimeThePassTakesItBackBeforeItSleeps) {
    // Queuing the onsets is one busy run; the ticks after it sleep, each at real time again
    // (the scheduler checks every sleep), asking for it once.
    CountingScheduler sched;
    Engine engine = engine_playing(program({BIG_STEP_PATTERN, "+ 100t"}));
    const auto replies = run_queued(engine, {Request::PlayClip{orvel::GenomeRef{engine.ga.stamp(), 0}, false}});
    EXPECT_TRUE(finished(replies));
    ASSERT_TRUE(CountingScheduler::at_leave);
    EXPECT_TRUE(CountingScheduler::at_leave->playing);
    EXPECT_GT(CountingScheduler::sleeps, CountingScheduler::at_leave->sleeps) << "no sleep after leaving";
    EXPECT_GE(CountingScheduler::takes, 1);
}

// The engine on its own thread, real-time under the counting calls.
struct BoundPlayer {
    CountingScheduler sched;
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    std::optional<EngineHarness> h;

    explicit BoundPlayer(std::uint32_t bpm, CountingScheduler::Cpu cpu = CountingScheduler::Cpu::Real) : sched(cpu) {
        Engine e = make_test_engine(shared_test_config(small_config()), flag, std::make_unique<FakeBackend>(), bpm);
        CountingScheduler::put_into(e);
        h.emplace(std::move(e), flag);
    }
    orvel::GenomeRef put(std::size_t index, std::vector<orvel::Instruction> clip) {
        orvel::ClipGenome g;
        g.clip = std::move(clip);
        EXPECT_TRUE(is<Response::Ack>(h->call(Request::UpdateClip{h->ref_of(index), std::move(g)})));
        return h->ref_of(index);
    }
    std::vector<Reply> play(const orvel::GenomeRef& ref) { return h->request(Request::PlayClip{ref, false}); }
    // Until the engine has asked for real time back `n` times in all.
    static bool taken_back(int n) {
        const auto deadline = steady_clock::now() + std::chrono::seconds(60);
        while (CountingScheduler::takes < n && steady_clock::now() < deadline) std::this_thread::yield();
        return CountingScheduler::takes == n;
    }
};

TEST(BusyBound, AnEngineThatCannotKeepUpLeavesRealTimeUntilItWaits) {
    // Ticks of 14 ns are all due before the last one is done: the loop never sleeps.
    BoundPlayer p(100'000'000);
    const auto replies = p.play(p.put(0, program({"n 0 @60 mf 1t", "+ 1000000t"})));
    EXPECT_TRUE(finished(replies));
    EXPECT_EQ(CountingScheduler::leaves, 1);
    // Real time comes back as the engine waits for the next request.
    EXPECT_TRUE(BoundPlayer::taken_back(1));
    EXPECT_EQ(CountingScheduler::leaves, 1);
}

TEST(BusyBound, AWaitForARequestStartsANewBusyRun) {
    // The first pass leaves real time while it queues (a request before it may have left
    // too, on a loaded machine); the engine takes it back as it waits for the next request.
    // From then on the CPU clock stands still (the second pass does not sleep): a look into
    // a new run cannot leave, a look into the first pass's run would.
    BoundPlayer p(BPM, CountingScheduler::Cpu::PerRead);
    const auto busy = p.put(0, program({BIG_STEP_PATTERN}));
    const auto light = p.put(1, program({"n 0 @60 mf 1t", "+ 1t"}));
    ASSERT_TRUE(finished(p.play(busy)));
    const int left = CountingScheduler::leaves;
    ASSERT_GE(left, 1);
    ASSERT_TRUE(BoundPlayer::taken_back(left));  // the engine is at its wait now, or just before it
    // Read by the engine only after it has taken the next request, which is sent after this.
    CountingScheduler::cpu = CountingScheduler::Cpu::PerSleep;
    ASSERT_TRUE(finished(p.play(light)));
    EXPECT_EQ(CountingScheduler::leaves, left);
}

// ---- where long work looks at the bound ------------------------------------------------

std::vector<orvel::Instruction> many_notes(std::size_t n) {
    std::vector<std::string_view> lines(n, "n 0 @60 mf 1t");
    lines.push_back("+ 1t");
    return program(lines);
}

enum class Measure { Scheduled, Replied, Served };

struct WorkCase {
    std::string name;
    std::vector<orvel::Instruction> clip;  // played first unless empty
    std::size_t scorings;                  // AutoScoreClip requests queued after it
    Measure measure;
    std::size_t total;     // the work in that measure
    std::size_t at_least;  // done before the first look that can leave
    CountingScheduler::Cpu cpu = CountingScheduler::Cpu::PerRead;
};

void PrintTo(const WorkCase& c, std::ostream* os) { *os << c.name; }

class BusyWork : public ::testing::TestWithParam<WorkCase> {};

TEST_P(BusyWork, WorkWithoutAWaitLeavesRealTimeWhileItRuns) {
    // Each piece of work takes far less than the bound, all of it far more: the thread must
    // look at the bound among the pieces, not only once they are done.
    const WorkCase& c = GetParam();
    CountingScheduler sched(c.cpu);
    Engine engine = engine_playing(c.clip);
    const orvel::GenomeRef played{engine.ga.stamp(), 0};
    const orvel::GenomeRef scored{engine.ga.stamp(), 1};  // a random clip
    std::vector<Request> requests;
    if (!c.clip.empty()) requests.push_back(Request::PlayClip{played, false});
    for (std::size_t i = 0; i < c.scorings; ++i) requests.push_back(Request::AutoScoreClip{scored});
    const auto replies = run_queued(engine, std::move(requests));
    ASSERT_FALSE(replies.empty());
    ASSERT_TRUE(CountingScheduler::at_leave) << "never left real time";
    const Seen& s = *CountingScheduler::at_leave;
    EXPECT_EQ(s.playing, !c.clip.empty());
    const std::size_t done = c.measure == Measure::Scheduled ? s.scheduled
                             : c.measure == Measure::Replied ? s.replied
                                                             : c.scorings - s.waiting;
    EXPECT_GE(done, c.at_least);
    EXPECT_LT(done, c.total) << "left only once the work was done";
}

INSTANTIATE_TEST_SUITE_P(
    BusyBound, BusyWork,
    ::testing::Values(
        // One instruction, looked at every 1024 onsets.
        WorkCase{"OneBigStepPattern", program({BIG_STEP_PATTERN, "+ 1t"}), 0, Measure::Scheduled, 100000, 1},
        // A look every 64 instructions; each pushes its progress reply. The work of the pass
        // alone counts, not the copy of the clip made before it (looked at on its own).
        WorkCase{"ManyInstructions", many_notes(20000), 0, Measure::Replied, 20000, 64,
                 CountingScheduler::Cpu::PerReadPlaying},
        // Requests served between two ticks; the tick's own look may come first.
        WorkCase{"RequestsBetweenTicks", program({"n 0 @60 mf 1t", "+ 2t"}), 3000, Measure::Served, 3000, 0},
        // Requests already waiting when the last one was answered: one run without rest.
        WorkCase{"RequestsAlreadyWaiting", {}, 3000, Measure::Served, 3000, 1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace cantovia
