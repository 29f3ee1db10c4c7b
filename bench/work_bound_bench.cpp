// One long request beside a 60 Hz frame thread of normal priority on one core: how long the
// request takes and the longest gap between two frames while it runs, for an engine at
// normal priority and one that asks for real-time priority. Each request walks something
// big (a step pattern of 4,000,000 onsets, clips of 300,000 instructions in memory and in
// files, a population of 500,000 individuals, a schedule of 2,000,000 messages, a prefix of
// 3,000,000 instructions, a step pattern's list of millions of notes in a file, 5,000 small
// files, comments of 30 MB); "first" is the time to its first reply.
// Run it under `taskset -c C` for one core.
//
//     work_bound_bench [--only NAME] [--instructions N]   (default 300000)
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/engine.hpp"
#include "one_core.hpp"
#include "support/big_inputs.hpp"
#include "support/engine_harness.hpp"
#include "support/test_config.hpp"

namespace {

using namespace cantovia;
using std::chrono::steady_clock;

double ms(steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

orvel::Instruction ins(const char* text) { return *orvel::Instruction::parse(text); }

std::vector<orvel::Instruction> controls(std::size_t n) { return std::vector<orvel::Instruction>(n, ins("cc 0 7 1")); }

// Frames of 500 us of work at 60 Hz; the instants each frame ended.
class FrameThread {
public:
    // Starts the frame loop at once; the reserve of 65,536 instants covers about 18 minutes at 60
    // Hz, so `push_back` in the loop does not reallocate, and add its own pause, within a run.
    FrameThread() {
        frames_.reserve(1 << 16);
        thread_ = std::thread([this] { loop(); });
    }
    ~FrameThread() { stop(); }
    // Safe to call twice: after the first join the thread is no longer joinable, so the
    // destructor's call only sets the flag again.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The longest gap between two frames, from `from` to the first frame after `to`.
    double longest_gap_ms(steady_clock::time_point from, steady_clock::time_point to) {
        // Sleeping 20 ms past `to`, longer than one 16.7 ms period, leaves time for a frame after
        // `to` to be recorded; stopping the thread before the scan means `frames_` is no longer
        // written while it is read.
        std::this_thread::sleep_until(to + std::chrono::milliseconds(20));
        stop();
        double gap = 0;
        auto last = from;
        // The first gap runs from `from` to the first frame at or after it, and the last ends at
        // the first frame after `to`. With frames at from+5, from+21.7 and from+60 ms, the result
        // is 38.3 ms.
        for (const auto t : frames_) {
            if (t < from) continue;
            gap = std::max(gap, ms(t - last));
            if (t > to) break;
            last = t;
        }
        return gap;
    }

private:
    void loop() {
        // 1,000,000,000 / 60 gives a period of 16,666,666 ns; `due` advances by it from the loop's
        // start, so frames keep an absolute schedule.
        const auto period = std::chrono::nanoseconds(1'000'000'000 / 60);
        auto due = steady_clock::now();
        while (!stop_) {
            const auto end = steady_clock::now() + std::chrono::microseconds(500);
            // Spins rather than sleeps, so each frame needs the core for 500 us and competes with
            // the engine thread on it.
            while (steady_clock::now() < end) {
            }
            frames_.push_back(steady_clock::now());
            due += period;
            // After a stall longer than a period the schedule restarts from now; otherwise the
            // loop would send frames back to back, without sleeping, to catch up.
            if (const auto now = steady_clock::now(); now - due > period) due = now;
            std::this_thread::sleep_until(due);
        }
    }
    // Written only by the frame thread; read only in `longest_gap_ms`, after `stop` has joined it.
    std::vector<steady_clock::time_point> frames_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Passed to each setup: the harness of the running engine, the run's scratch directory and the
// instruction count from `--instructions`.
struct Env {
    EngineHarness& h;
    std::string dir;
    std::size_t n;
};

// A case: its configuration, its setup (not timed) and the request it times.
struct Case {
    const char* name;
    // Applied to the configuration before the engine is built; `setup` then runs on that engine,
    // untimed, and returns the request that is timed.
    std::function<void(orvel::Config&)> configure;
    std::function<Request(Env&)> setup;
};

// Replaces the clip at population slot `index` and waits for the engine's reply, so the next step
// sees the new clip.
void put(Env& e, std::size_t index, std::vector<orvel::Instruction> clip, std::optional<float> fitness = {}) {
    orvel::ClipGenome g;
    g.clip = std::move(clip);
    g.fitness = fitness;
    (void)e.h.call(Request::UpdateClip{e.h.ref_of(index), std::move(g)});
}

void write_file(const std::string& path, std::size_t n) {
    orvel::ClipGenome g;
    g.clip = controls(n);
    // Ends the process when the save fails, so no case times a request on a file that was never
    // written.
    if (!g.save(path)) std::exit(1);
}

// A prefix of `n` instructions that each hold a note list, built as the engine builds its own.
Request big_prefix(std::size_t n) {
    auto clip = std::make_shared<orvel::ClipGenome>();
    // `init` is set so the prefix is marked as already built; each of the `n` instructions carries
    // a two-note list.
    clip->clip.assign(n, ins("s 0 @60,@62 mf 1/4 3 8 0"));
    clip->init = true;
    return Request::UpdatePrefix{std::move(clip)};
}

// Starts a pass whose schedule holds `onsets` notes and waits until it plays its long wait.
void playing_schedule(Env& e, std::size_t onsets) {
    const std::string pattern = "s 0 @60 mf 1t " + std::to_string(onsets) + " " + std::to_string(onsets) + " 0";
    put(e, 0, {ins(pattern.c_str()), ins("+ 100000t")});
    e.h.send(Request::PlayClip{e.h.ref_of(0), false});
    // Replies other than `PlaybackProgress`, empty ones included, are skipped; 120 s without any
    // reply ends the process.
    for (int progress = 0; progress < 2;) {
        auto r = e.h.next(std::chrono::seconds(120));
        if (!r) std::exit(1);
        if (*r && (*r)->is<Response::PlaybackProgress>()) ++progress;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::vector<Case> cases() {
    // Population of 4: the cases below fill slots 0 to 3 through `ref_of`, and a zero clip tail
    // adds no wait after a clip.
    auto small = [](orvel::Config& c) {
        c.population_size = 4;
        c.clip_tail = orvel::Duration::ticks(0);
    };
    return {
        {"AutoScoreClip 4M onsets", small,
         [](Env& e) {
             put(e, 0, {ins("s 0 @60 mf 1/4 4000000 4000000000 0")});
             return Request::AutoScoreClip{e.h.ref_of(0)};
         }},
        // Few instructions, a grid of 2,000,000 slots to lay out and compare.
        {"AutoScoreClip 2M slots", small,
         [](Env& e) {
             put(e, 0, {ins("n 0 @60 mf 2000000/4"), ins("+ 2000000/4")});
             return Request::AutoScoreClip{e.h.ref_of(0)};
         }},
        {"PlayClip", small,
         [](Env& e) {
             put(e, 0, controls(e.n));
             return Request::PlayClip{e.h.ref_of(0), false};
         }},
        {"PlayClip 2x", small,
         [](Env& e) {
             put(e, 0, controls(2 * e.n));
             return Request::PlayClip{e.h.ref_of(0), false};
         }},
        // Its schedule is dropped after two waits that blocked.
        {"PlayClip 300k onsets", small,
         [](Env& e) {
             put(e, 0, {ins("s 0 @60 mf 1t 300000 300000 0"), ins("+ 2t")});
             return Request::PlayClip{e.h.ref_of(0), false};
         }},
        {"PlayClipFromFile", small,
         [](Env& e) {
             write_file(e.dir + "/play.gn", e.n);
             return Request::PlayClipFromFile{e.dir + "/play.gn"};
         }},
        {"LoopClips 3 passes", small,
         [](Env& e) {
             // Four equal clips; `run` sends `StopPlayback` at the third `PlaybackStarted`, then
             // waits for the final `None`.
             for (std::size_t i = 0; i < 4; ++i) put(e, i, controls(e.n));
             return Request::LoopClips{ClipSelector::BestClip};
         }},
        {"GetClipInfo", small,
         [](Env& e) {
             put(e, 0, controls(e.n));
             return Request::GetClipInfo{e.h.ref_of(0)};
         }},
        {"UpdateClip", small,
         [](Env& e) {
             // The big clip being replaced holds `n` note-list instructions, and the request swaps
             // in a single control, so the timing covers letting go of the big one.
             put(e, 0, std::vector<orvel::Instruction>(e.n, ins("s 0 @60,@62 mf 1/4 3 8 0")));
             orvel::ClipGenome g;
             g.clip = controls(1);
             return Request::UpdateClip{e.h.ref_of(0), std::move(g)};
         }},
        {"UpdatePopulation", small,
         [](Env& e) {
             for (std::size_t i = 0; i < 4; ++i) put(e, i, controls(e.n));
             std::vector<orvel::ClipGenome> clips(6);
             for (auto& c : clips) c.clip = controls(e.n);
             return Request::UpdatePopulation{std::move(clips)};
         }},
        {"LoadClipFromFile", small,
         [](Env& e) {
             write_file(e.dir + "/load.gn", e.n);
             return Request::LoadClipFromFile{e.h.ref_of(0), e.dir + "/load.gn"};
         }},
        {"SaveClipToFile", small,
         [](Env& e) {
             put(e, 0, controls(e.n));
             return Request::SaveClipToFile{e.h.ref_of(0), e.dir + "/saved.gn"};
         }},
        {"LoadPrefixFromFile", small,
         [](Env& e) {
             write_file(e.dir + "/prefix.gn", e.n);
             return Request::LoadPrefixFromFile{e.dir + "/prefix.gn"};
         }},
        {"LoadPopulation", small,
         [](Env& e) {
             // With the default n of 300,000, each of the four files holds 75,000 instructions.
             for (std::size_t i = 0; i < 4; ++i) write_file(e.dir + "/pop_" + std::to_string(i) + ".gn", e.n / 4);
             return Request::LoadPopulation{4, "pop"};
         }},
        {"SavePopulation", small,
         [](Env& e) {
             for (std::size_t i = 0; i < 4; ++i) put(e, i, controls(e.n / 4));
             return Request::SavePopulation{"saved"};
         }},
        {"EvolveGeneration", small,
         [](Env& e) {
             // Fitness values 1 to 4, one different value per slot.
             for (std::size_t i = 0; i < 4; ++i) put(e, i, controls(e.n), 1.0f + static_cast<float>(i));
             return Request::EvolveGeneration{};
         }},
        {"AutoEvaluateNext 1", small,
         [](Env& e) {
             for (std::size_t i = 0; i < 4; ++i) put(e, i, controls(e.n));
             return Request::AutoEvaluateNext{1};
         }},
        // The walks long by their size.
        {"StopPlayback 1M onsets", small,
         [](Env& e) {
             playing_schedule(e, 1000000);
             return Request::StopPlayback{};
         }},
        {"ClearPrefix 3M", small,
         [](Env& e) {
             (void)e.h.call(big_prefix(3000000));
             return Request::ClearPrefix{};
         }},
        {"UpdatePrefix 3M", small,
         [](Env& e) {
             (void)e.h.call(big_prefix(3000000));
             return Request::UpdatePrefix{nullptr};
         }},
        {"LoadPrefixFromFile 3M", small,
         [](Env& e) {
             write_file(e.dir + "/small.gn", 1);
             (void)e.h.call(big_prefix(3000000));
             return Request::LoadPrefixFromFile{e.dir + "/small.gn"};
         }},
        {"LoopNext 3M replaced", small,
         [](Env& e) {
             (void)e.h.call(Request::LoopNext{std::get<Request::UpdatePrefix>(big_prefix(3000000).v).clip});
             auto one = std::make_shared<orvel::ClipGenome>();
             one->clip = {ins("+ 1t")};
             one->init = true;
             return Request::LoopNext{std::move(one)};
         }},
        // Timed until the engine thread has ended.
        {"Shutdown prefix 3M", small,
         [](Env& e) {
             (void)e.h.call(big_prefix(3000000));
             return Request::Shutdown{};
         }},
        {"PlayClipFromFile 1M notes", small,
         [](Env& e) {
             orvel::ClipGenome g;
             g.clip = {note_list(1000000)};
             if (!g.save(e.dir + "/notes.gn")) std::exit(1);
             return Request::PlayClipFromFile{e.dir + "/notes.gn"};
         }},
        {"SaveClipToFile 4M notes", small,
         [](Env& e) {
             put(e, 0, {note_list(4000000)});
             return Request::SaveClipToFile{e.h.ref_of(0), e.dir + "/notes.gn"};
         }},
        {"SavePopulation 5000x8",
         [](orvel::Config& c) {
             // 5,000 individuals, each with an initial clip length of 8.
             c.population_size = 5000;
             c.clip_init_len = 8;
         },
         [](Env&) { return Request::SavePopulation{"pop"}; }},
        {"LoadPopulation 5000x8",
         [](orvel::Config& c) {
             c.population_size = 5000;
             c.clip_init_len = 8;
         },
         [](Env& e) {
             (void)e.h.call(Request::SavePopulation{"pop"});
             return Request::LoadPopulation{5000, "pop"};
         }},
        {"GetPopulationInfo 4x30MB", small,
         [](Env& e) {
             for (std::size_t i = 0; i < 4; ++i)
                 (void)e.h.call(Request::SetClipComment{e.h.ref_of(i), std::string(30u << 20, 'c')});
             return Request::GetPopulationInfo{};
         }},
        {"GetPopulationInfo 500k",
         [](orvel::Config& c) {
             c.population_size = 500000;
             c.clip_init_len = 1;
         },
         [](Env&) { return Request::GetPopulationInfo{}; }},
    };
}

// An empty reply counts as not playing.
bool is_playing_reply(const Reply& r) { return r && (r->is<Response::PlaybackStarted>() || r->is<Response::PlaybackProgress>()); }

struct Row {
    double first_ms = 0, request_ms = 0, gap_ms = 0;
    // `answered` turns false when the engine sends nothing for 120 s before the run's last
    // expected reply.
    bool realtime = false, answered = true;
};

Row run(const Case& c, EnginePriority priority, std::size_t n) {
    // Named after the process id, and removed at the end of the run.
    const std::string dir = "/tmp/work_bound_bench." + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    orvel::Config cfg = default_test_config();
    cfg.population_path = dir;
    c.configure(cfg);
    Row row;
    {
        EngineHarness h(cfg, 120, priority);
        (void)h.call(Request::GetBpm{});  // the engine thread has asked for its priority
        {
            int policy = 0;
            sched_param param{};
            // The policy word may carry the `SCHED_RESET_ON_FORK` flag, so it is masked off before
            // comparing with `SCHED_FIFO`; "rt refused" rows come from this check.
            if (pthread_getschedparam(h.thread.native_handle(), &policy, &param) == 0)
                row.realtime = (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO;
        }
        Env env{h, dir, n};
        Request request = c.setup(env);
        const bool loop = request.is<Request::LoopClips>();
        const bool evaluate = request.is<Request::AutoEvaluateNext>();
        const bool shutdown = request.is<Request::Shutdown>();

        // The frame thread starts after setup, so setup's work is not in the gap, and 100 ms of
        // frames run before `t0`.
        FrameThread frames;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto t0 = steady_clock::now();
        h.send(std::move(request));
        std::optional<steady_clock::time_point> first;
        int started = 0;
        for (;;) {
            auto r = h.next(std::chrono::seconds(120));
            if (!r) {
                row.answered = false;
                break;
            }
            // The first reply of any kind, `PlaybackStarted` included, fixes "first".
            if (!first) first = steady_clock::now();
            if (is_playing_reply(*r)) {
                if (loop && (*r)->is<Response::PlaybackStarted>() && ++started == 3) h.send(Request::StopPlayback{});
                continue;
            }
            // For `LoopClips` only `None` ends the wait, and for `AutoEvaluateNext` only
            // `AutoEvolutionComplete`; an empty reply ends either. Every other case ends at its
            // first reply that is not a playing reply.
            if (loop && *r && !(*r)->is<Response::None>()) continue;  // PlaybackStopped, then the final None
            if (evaluate && *r && !(*r)->is<Response::AutoEvolutionComplete>()) continue;
            break;
        }
        // For `Shutdown` the time also covers the join, so the engine thread's teardown after its
        // reply is counted.
        if (shutdown) h.join();  // the teardown follows the reply
        const auto t1 = steady_clock::now();
        // When no reply came, "first" equals the whole request time.
        row.first_ms = ms(first.value_or(t1) - t0);
        row.request_ms = ms(t1 - t0);
        // The scan reaches the first frame after t1 + 50 ms, so a frame delayed by work that ends
        // with the request still counts.
        row.gap_ms = frames.longest_gap_ms(t0, t1 + std::chrono::milliseconds(50));
    }
    std::filesystem::remove_all(dir);
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = 300000;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--instructions") == 0 && i + 1 < argc) {
            // `atoll` turns text that is not a number into 0.
            n = static_cast<std::size_t>(std::atoll(argv[++i]));
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--only NAME] [--instructions N]\n", argv[0]);
            return 2;
        }
    }
    // Ends with status 1 when no CPU could be pinned, so the rows are never measured across
    // several cores.
    const std::optional<int> pinned = pin_to_first_allowed_cpu();
    if (!pinned) return 1;
    const int cpu = *pinned;
    std::printf("one core (cpu %d), a 60 Hz frame thread working 500 us a frame; clips of %zu instructions; ms\n", cpu,
                n);
    std::printf("%-24s %-10s %10s %10s %8s\n", "request", "engine", "first", "request", "gap");
    for (const Case& c : cases()) {
        if (!only.empty() && only != c.name) continue;
        // Each case runs twice, each time on a fresh engine and a fresh scratch directory.
        for (const auto p : {EnginePriority::Normal, EnginePriority::RealTime}) {
            const Row r = run(c, p, n);
            std::printf("%-24s %-10s %10.1f %10.1f %8.1f%s\n", c.name,
                        p == EnginePriority::Normal ? "normal" : (r.realtime ? "real-time" : "rt refused"), r.first_ms,
                        r.request_ms, r.gap_ms, r.answered ? "" : "  (no final reply)");
            // Flushes each row as it is written; a case can take up to two minutes per reply wait.
            std::fflush(stdout);
        }
    }
}
