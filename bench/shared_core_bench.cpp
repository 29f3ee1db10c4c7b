// A running engine and a 60 Hz frame thread of normal priority on one core: the frames the
// thread finishes a second beside playback that cannot keep up (looped passes of a prefix
// whose ticks take longer than a tick at 960 BPM, before empty clips), beside a light prefix
// at 10,000 BPM, and while evolving, each with the engine at normal priority and asking for
// real-time priority.
//
//     shared_core_bench                 10 s per run, 500 us of work a frame
//     shared_core_bench --seconds N --frame-work-us U
//
// The whole process is pinned to the first processor it may use. The frame thread acts as
// the window does: at each frame it takes the replies waiting as the frame begins (answering
// GenerationAdvanced and ClipsNeedEvaluation while evolving), works for U microseconds and
// sleeps until the next 60 Hz slot. Printed: frames a second over the run, the fewest in any
// whole second, the longest gap between two frames, the MIDI messages the engine sent a
// second and the engine thread's share of the core.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "one_core.hpp"
#include "engine/priority.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_backend.hpp"
#include "support/test_config.hpp"

namespace {

using namespace cantovia;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

const std::string PORT = "Bench:Bench Port 128:0";

orvel::Instruction control(std::uint8_t value) {
    return orvel::Instruction{orvel::Call{orvel::Action{orvel::QueueControl{0, 7, value}}}};
}
orvel::Instruction wait(std::uint64_t ticks) { return orvel::Instruction{orvel::Tick{orvel::Duration::ticks(ticks)}}; }

// `ticks` ticks of `per_tick` controller changes each.
std::vector<orvel::Instruction> heavy_prefix(std::uint64_t ticks, std::uint32_t per_tick) {
    std::vector<orvel::Instruction> clip;
    for (std::uint64_t t = 0; t < ticks; ++t) {
        for (std::uint32_t k = 0; k < per_tick; ++k) clip.push_back(control(static_cast<std::uint8_t>(k % 128)));
        clip.push_back(wait(1));
    }
    return clip;
}

std::vector<orvel::Instruction> light_prefix() { return {control(1), wait(96)}; }

double cpu_seconds(clockid_t id) {
    timespec ts{};
    if (clock_gettime(id, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void spin_for(nanoseconds d) {
    const auto end = steady_clock::now() + d;
    while (steady_clock::now() < end) {
    }
}

struct Case {
    const char* name;
    std::uint32_t bpm;
    bool play;
    bool heavy;
    bool evolve;
};

struct Result {
    double fps = 0, worst_second_fps = 0, longest_gap_ms = 0, sent_per_s = 0, engine_cpu = 0;
    std::uint64_t generations = 0;
    bool realtime = false;
};

Result run(const Case& c, EnginePriority priority, double seconds, nanoseconds frame_work, std::uint32_t per_tick) {
    orvel::Config cfg = default_test_config();
    cfg.send_clock = false;
    cfg.clip_tail = orvel::Duration::ticks(0);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto log = std::make_shared<FakeMidiLog>();
    log->set_ports({PORT});
    auto [req_tx, req_rx] = make_channel<Request>();
    auto [rep_tx, rep_rx] = make_channel<Reply>();
    std::thread engine = spawn_engine(make_test_engine(shared_test_config(cfg), flag, std::make_unique<FakeBackend>(log),
                                                       c.bpm),
                                      std::move(req_rx), std::move(rep_tx), priority);
    clockid_t engine_cpu{};
    (void)pthread_getcpuclockid(engine.native_handle(), &engine_cpu);
    const auto call = [&](Request r) {
        req_tx.send(std::move(r));
        (void)rep_rx.recv_timeout(std::chrono::seconds(30));
    };
    Result res;
    call(Request::SetMidiOutputPort{PORT});
    {
        int policy = 0;
        sched_param param{};
        if (pthread_getschedparam(engine.native_handle(), &policy, &param) == 0)
            res.realtime = (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO;
    }
    if (c.play) {
        // Empty clips: every pass is the prefix alone.
        req_tx.send(Request::GetPopulationInfo{});
        if (auto info = rep_rx.recv_timeout(std::chrono::seconds(30)); info && *info) {
            if (const auto* pop = std::get_if<Response::PopulationInfo>(&(**info).v)) {
                for (const auto& ind : pop->population) {
                    orvel::ClipGenome empty;
                    empty.init = true;
                    if (ind.clip_ref) call(Request::UpdateClip{*ind.clip_ref, std::move(empty)});
                }
            }
        }
        auto prefix = std::make_shared<orvel::ClipGenome>();
        prefix->clip = c.heavy ? heavy_prefix(16, per_tick) : light_prefix();
        prefix->init = true;
        call(Request::UpdatePrefix{prefix});
        req_tx.send(Request::LoopClips{ClipSelector::BestClip});
    }
    if (c.evolve) req_tx.send(Request::EvolveGeneration{});

    // The frame thread is this one.
    const nanoseconds period(1'000'000'000 / 60);
    const auto t0 = steady_clock::now();
    const double cpu0 = cpu_seconds(engine_cpu);
    std::uint64_t sent = 0;
    log->clear_sent();
    std::vector<steady_clock::time_point> frames;
    auto due = t0;
    while (steady_clock::now() - t0 < std::chrono::duration<double>(seconds)) {
        for (std::size_t waiting = rep_rx.queued(); waiting > 0; --waiting) {
            auto r = rep_rx.try_recv();
            if (!r) break;
            if (!*r || !c.evolve) continue;
            if ((*r)->is<Response::GenerationAdvanced>()) {
                ++res.generations;
                req_tx.send(Request::EvolveGeneration{});
            } else if (const auto* need = std::get_if<Response::ClipsNeedEvaluation>(&(*r)->v)) {
                for (const auto& info : need->clips)
                    if (info.clip_ref) req_tx.send(Request::AutoScoreClip{*info.clip_ref});
                req_tx.send(Request::EvolveGeneration{});
            }
        }
        sent += log->sent_count();
        log->clear_sent();
        spin_for(frame_work);
        frames.push_back(steady_clock::now());
        due += period;
        if (const auto now = steady_clock::now(); now - due > period) due = now;  // after a stall
        std::this_thread::sleep_until(due);
    }
    const double elapsed = std::chrono::duration<double>(steady_clock::now() - t0).count();
    const double cpu = cpu_seconds(engine_cpu) - cpu0;

    if (c.play) req_tx.send(Request::StopPlayback{});
    flag->store(true);
    req_tx.send(Request::Shutdown{});
    while (rep_rx.recv_timeout(std::chrono::seconds(30))) {
    }
    engine.join();

    res.fps = static_cast<double>(frames.size()) / elapsed;
    res.worst_second_fps = 1e9;
    for (std::size_t s = 0; s + 1 <= static_cast<std::size_t>(elapsed); ++s) {
        const auto from = t0 + std::chrono::seconds(s), to = from + std::chrono::seconds(1);
        const auto n = std::ranges::count_if(frames, [&](auto t) { return t >= from && t < to; });
        res.worst_second_fps = std::min(res.worst_second_fps, static_cast<double>(n));
    }
    if (res.worst_second_fps == 1e9) res.worst_second_fps = res.fps;
    auto last = t0;
    for (const auto t : frames) {
        res.longest_gap_ms = std::max(res.longest_gap_ms, std::chrono::duration<double, std::milli>(t - last).count());
        last = t;
    }
    res.sent_per_s = static_cast<double>(sent) / elapsed;
    res.engine_cpu = 100.0 * cpu / elapsed;
    return res;
}

// Controller changes whose queuing, progress replies and sending take about `target` on
// the engine thread (measured on a Sequencer, so an estimate).
std::uint32_t calibrate(nanoseconds target) {
    orvel::Sequencer seq = orvel::Sequencer::new_(false, 10);
    const orvel::Action a{orvel::QueueControl{0, 7, 1}};
    const orvel::Instruction ins = control(1);
    constexpr int N = 20000;
    const auto t0 = steady_clock::now();
    std::size_t chars = 0;
    for (int i = 0; i < N; ++i) {
        (void)seq.queue_action(a, 48, false);
        chars += ins.to_text().size();  // the progress reply's text
    }
    (void)seq.next_tick(48);
    const auto per = (steady_clock::now() - t0) / N;
    if (chars == 0) std::abort();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(target / std::max<nanoseconds>(per, nanoseconds(1)), 100, 200000));
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    long frame_work_us = 500;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--frame-work-us") == 0 && i + 1 < argc) {
            frame_work_us = std::atol(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--frame-work-us U]\n", argv[0]);
            return 2;
        }
    }
    if (!(seconds >= 1) || frame_work_us < 0 || frame_work_us > 16000) {
        std::fprintf(stderr, "a run lasts at least 1 s; a frame works 0 to 16000 us\n");
        return 2;
    }

    const std::optional<int> pinned = pin_to_first_allowed_cpu();
    if (!pinned) return 1;
    const int cpu = *pinned;

    // The estimate leaves out the progress replies' other fields and their sending, which
    // cost more than it counts: the ticks take several times the 1.3 ms of a tick at 960 BPM.
    const std::uint32_t per_tick = calibrate(std::chrono::microseconds(400));
    std::printf("one core (cpu %d), a 60 Hz frame thread working %ld us a frame, %.0f s per run; heavy ticks: %u "
                "controller changes\n",
                cpu, frame_work_us, seconds, per_tick);
    std::printf("%-26s %-10s %8s %10s %10s %10s %10s %8s\n", "run", "engine", "fps", "worst 1 s", "gap ms",
                "msgs/s", "engine %", "gens");
    const Case cases[] = {
        {"heavy ticks, 960 BPM", 960, true, true, false},
        {"light clip, 10000 BPM", 10000, true, false, false},
        {"evolving", 120, false, false, true},
        {"heavy ticks + evolving", 960, true, true, true},
        {"light 10000 + evolving", 10000, true, false, true},
    };
    for (const Case& c : cases) {
        for (const EnginePriority p : {EnginePriority::Normal, EnginePriority::RealTime}) {
            const Result r = run(c, p, seconds, std::chrono::microseconds(frame_work_us), per_tick);
            const char* who = p == EnginePriority::Normal ? "normal" : (r.realtime ? "real-time" : "rt refused");
            std::printf("%-26s %-10s %8.1f %10.0f %10.1f %10.0f %10.1f %8llu\n", c.name, who, r.fps,
                        r.worst_second_fps, r.longest_gap_ms, r.sent_per_s, r.engine_cpu,
                        static_cast<unsigned long long>(r.generations));
            std::fflush(stdout);
        }
    }
    return 0;
}
