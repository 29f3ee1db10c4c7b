// One request's own long work keeps to the busy bound: a real-time engine leaves real time
// while it works, not only once the work is done.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/engine_harness.hpp"

namespace cantovia {
namespace {

using std::chrono::steady_clock;

constexpr std::size_t LONG_CLIP = 300000;

orvel::Instruction ins(const char* text) { return *orvel::Instruction::parse(text); }
// Instructions that take a little to copy, read or destroy (each holds a note list) and
// nothing to play.
std::vector<orvel::Instruction> long_clip() {
    return std::vector<orvel::Instruction>(LONG_CLIP, ins("s 0 @60,@62,@64 mf 1/4 0 0 0"));
}

// Scheduling calls that count the leaves of real time. The CPU clock is the wall clock, so
// that the bound trips after 2 ms of work whatever the host's stalls do to CPU time. The
// first leave records what a case's probe sees then and how many replies had gone out.
struct LeaveRecorder {
    static inline std::atomic<int> leaves{0};
    static inline const Receiver<Reply>* replies = nullptr;
    static inline std::function<std::size_t()> probe;
    static inline std::size_t replies_at_leave = 0;
    static inline std::optional<std::size_t> probe_at_leave;

    static std::chrono::nanoseconds wall() { return steady_clock::now().time_since_epoch(); }
    static bool leave() {
        if (leaves++ == 0) {
            replies_at_leave = replies ? replies->queued() : 0;
            if (probe) probe_at_leave = probe();
        }
        return true;
    }
    static bool take(int) { return true; }
    static inline const SchedulerOps OPS{wall, leave, take};

    LeaveRecorder() { reset(); }
    ~LeaveRecorder() { reset(); }
    static void reset() {
        leaves = 0;
        replies = nullptr;
        probe = nullptr;
        replies_at_leave = 0;
        probe_at_leave.reset();
    }
};

// A directory of its own for a test's files.
struct TempDir {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("work_bound_test." + std::to_string(::getpid()));
    TempDir() { std::filesystem::create_directories(path); }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const char* name) const { return (path / name).string(); }
};

struct WorkCase {
    const char* name;
    // Fills the engine's population (and files) and returns the one request to serve.
    std::function<Request(Engine&, const TempDir&)> prepare;
    // What the first leave must see, when it matters: a probe and its value.
    std::function<std::size_t(const Engine&)> probe = nullptr;
    std::size_t probe_value = 0;
};

void put(Engine& e, std::size_t index, std::vector<orvel::Instruction> clip, std::optional<float> fitness = {}) {
    orvel::ClipGenome& g = e.ga.population[index].genome;
    g.clip = std::move(clip);
    g.fitness = fitness;
}

TEST(WorkBound, LongRequestsLeaveRealTimeWhileTheyWork) {
    const std::vector<WorkCase> cases = {
        {"AutoScoreClip of a step pattern of 1,000,000 onsets",
         [](Engine& e, const TempDir&) -> Request {
             put(e, 0, {ins("s 0 @60 mf 1/4 1000000 1000000000 0")});
             return Request::AutoScoreClip{e.ga.best()};
         }},
        {"AutoScoreClip of a grid of 2,000,000 slots",
         [](Engine& e, const TempDir&) -> Request {
             put(e, 0, {ins("n 0 @60 mf 2000000/4"), ins("+ 2000000/4")});
             return Request::AutoScoreClip{e.ga.best()};
         }},
        // The copy the pass plays comes before its first reply; the stop flag then ends the
        // pass before its first instruction.
        {"PlayClip of a long clip, left while it is copied",
         [](Engine& e, const TempDir&) -> Request {
             put(e, 0, long_clip());
             return Request::PlayClip{e.ga.best(), false};
         }},
        {"PlayClipFromFile of a long file, left while it is read",
         [](Engine&, const TempDir& dir) -> Request {
             orvel::ClipGenome g;
             g.clip = long_clip();
             EXPECT_TRUE(g.save(dir.file("long.gn")));
             return Request::PlayClipFromFile{dir.file("long.gn")};
         }},
        {"GetClipInfo of a long clip",
         [](Engine& e, const TempDir&) -> Request {
             put(e, 0, long_clip());
             return Request::GetClipInfo{e.ga.best()};
         }},
        // Without mutation the children are copies of the parents' parts; the oldest
        // individual (0) is still whole while they are made.
        {"EvolveGeneration of long parents, left while the children are made",
         [](Engine& e, const TempDir&) -> Request {
             e.ga.mut_prob = 0.0f;
             for (std::size_t i = 0; i < e.ga.population.size(); ++i)
                 put(e, i, long_clip(), 1.0f + static_cast<float>(i));
             return Request::EvolveGeneration{};
         },
         [](const Engine& e) { return e.ga.population[0].genome.clip.size(); }, LONG_CLIP},
    };
    for (const WorkCase& c : cases) {
        SCOPED_TRACE(c.name);
        LeaveRecorder recorder;
        TempDir dir;
        orvel::Config cfg = default_test_config();
        cfg.population_size = 4;
        cfg.clip_tail = orvel::Duration::ticks(0);
        // Set: a pass ends before its first instruction, so only the request's own work runs.
        auto flag = std::make_shared<std::atomic<bool>>(true);
        Engine engine = make_test_engine(shared_test_config(cfg), flag, std::make_unique<FakeBackend>(), 960);
        Request request = c.prepare(engine, dir);

        // The loop runs here over the one request, queued beforehand; the channel then
        // ends it. The only look at the bound outside the request is the one before it.
        auto [req_tx, req_rx] = make_channel<Request>();
        auto [rep_tx, rep_rx] = make_channel<Reply>();
        ASSERT_TRUE(req_tx.send(std::move(request)));
        { Sender<Request> closed = std::move(req_tx); }
        LeaveRecorder::replies = &rep_rx;
        if (c.probe) LeaveRecorder::probe = [&] { return c.probe(engine); };
        engine.busy.ops = &LeaveRecorder::OPS;
        engine.busy.hold(ENGINE_RT_PRIORITY);
        engine.run(std::move(req_rx), std::move(rep_tx));

        std::vector<Reply> replies;
        while (auto r = rep_rx.try_recv()) replies.push_back(std::move(*r));
        ASSERT_FALSE(replies.empty());
        EXPECT_TRUE(replies.back().has_value()) << orvel::debug_line(fmt_debug(replies.back()));
        EXPECT_EQ(LeaveRecorder::leaves, 1);
        EXPECT_EQ(LeaveRecorder::replies_at_leave, 0u);  // before the request's first reply
        if (c.probe) {
            EXPECT_EQ(LeaveRecorder::probe_at_leave, c.probe_value);
        }
    }
}

}  // namespace
}  // namespace cantovia
