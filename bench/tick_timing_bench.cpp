// Tick timing of playback: a dense clip played by a running engine through the fake backend,
// each tick's send measured against the tick's due instant on the absolute schedule, beside
// a naive loop that sleeps one tick length per tick. Each tempo is played by an engine at
// normal priority and by one that asks for real-time priority (said when not granted).
//
//     tick_timing_bench            60 s per run (120 and 960 BPM), 20 s under evolution load
//     tick_timing_bench --short    2 s per run, for a smoke run
//     tick_timing_bench --seconds N
//
// Each tick of the clip carries a controller change (its marker), four notes (note-offs of
// the notes two ticks before) and, on even ticks, the MIDI clock. A tick's send instant is
// the time stamp of its first message; its lateness is that instant minus (anchor + k tick
// lengths), the anchor estimated as the latest instant no tick is early against. Drift is
// the lateness of the last tick minus that of the first. CPU is the engine thread's CPU time over the run divided by the run's length.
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
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/priority.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_backend.hpp"
#include "support/test_config.hpp"

namespace {

using namespace cantovia;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

const std::string PORT = "Bench:Bench Port 128:0";
constexpr std::uint8_t MARK_STATUS = 0xBF;  // controller change on channel 15
constexpr std::uint8_t MARK_CONTROL = 20;

nanoseconds tick_length(std::uint32_t bpm) { return nanoseconds(60'000'000'000LL / (std::int64_t{bpm} * 48)); }

orvel::Instruction note(std::uint8_t channel, std::int8_t key) {
    return orvel::Instruction{orvel::Call{orvel::Action{orvel::QueueNote{
        channel, orvel::Note::make_raw(key), *orvel::Velocity::parse("mf"), orvel::Duration::ticks(2)}}}};
}

// `ticks` ticks, each: the marker, four notes of two ticks, a wait of one tick.
std::vector<orvel::Instruction> dense_clip(std::uint64_t ticks) {
    std::vector<orvel::Instruction> clip;
    clip.reserve(ticks * 6);
    for (std::uint64_t k = 0; k < ticks; ++k) {
        clip.push_back(orvel::Instruction{orvel::Call{orvel::Action{
            orvel::QueueControl{15, MARK_CONTROL, static_cast<std::uint8_t>(k % 128)}}}});
        for (std::uint8_t c = 0; c < 4; ++c) clip.push_back(note(c, static_cast<std::int8_t>(48 + 7 * c + (k % 2) * 3)));
        clip.push_back(orvel::Instruction{orvel::Tick{orvel::Duration::ticks(1)}});
    }
    return clip;
}

struct Stats {
    std::size_t ticks = 0;
    double median_us = 0, p99_us = 0, max_us = 0, drift_us = 0, cpu_percent = -1;
    std::size_t over_1ms = 0;  // ticks more than 1 ms late
};

Stats stats_of(const std::vector<steady_clock::time_point>& sends, nanoseconds len) {
    Stats s;
    s.ticks = sends.size();
    if (sends.empty()) return s;
    // The anchor is not recorded; no tick goes out before anchor + k tick lengths, so the
    // latest instant that fits every tick stands for it.
    auto anchor = sends[0];
    for (std::size_t k = 0; k < sends.size(); ++k) anchor = std::min(anchor, sends[k] - len * static_cast<std::int64_t>(k));
    std::vector<double> late;
    late.reserve(sends.size());
    for (std::size_t k = 0; k < sends.size(); ++k) {
        const auto due = anchor + len * static_cast<std::int64_t>(k);
        late.push_back(std::chrono::duration<double, std::micro>(sends[k] - due).count());
    }
    s.drift_us = late.back() - late.front();
    s.over_1ms = static_cast<std::size_t>(std::ranges::count_if(late, [](double us) { return us > 1000.0; }));
    std::vector<double> sorted = late;
    std::ranges::sort(sorted);
    s.median_us = sorted[sorted.size() / 2];
    s.p99_us = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    s.max_us = sorted.back();
    return s;
}

// The first message of every tick: a tick's messages end with its note-ons, so a tick
// begins at the first message after a note-on. Groups without a marker (the note-offs of
// the final stop) are not ticks.
std::vector<steady_clock::time_point> tick_sends(const std::vector<SentMessage>& sent) {
    std::vector<steady_clock::time_point> out;
    bool after_note_on = true;
    std::optional<steady_clock::time_point> group_start;
    for (const auto& m : sent) {
        const bool on = m.bytes.size() == 3 && (m.bytes[0] & 0xF0) == 0x90;
        if (!on && after_note_on) group_start = m.at;
        if (m.bytes.size() == 3 && m.bytes[0] == MARK_STATUS && m.bytes[1] == MARK_CONTROL && group_start) {
            out.push_back(*group_start);
            group_start.reset();
        }
        after_note_on = on;
    }
    return out;
}

double thread_cpu_seconds(clockid_t id) {
    timespec ts{};
    if (clock_gettime(id, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The naive loop: send the tick's messages, sleep one tick length, repeat.
std::vector<steady_clock::time_point> naive_loop(std::uint64_t ticks, nanoseconds len) {
    auto log = std::make_shared<FakeMidiLog>();
    log->set_ports({PORT});
    FakeBackend backend(log);
    auto client = backend.open_client();
    if (!client || !backend.connect(*client, MidiPortAddr{128, 0})) return {};
    const std::vector<std::uint8_t> msg{0x90, 60, 64};
    std::vector<steady_clock::time_point> sends;
    sends.reserve(ticks);
    for (std::uint64_t k = 0; k < ticks; ++k) {
        sends.push_back(steady_clock::now());
        for (int i = 0; i < 9; ++i) (void)backend.send(*client, msg);
        std::this_thread::sleep_for(len);
        if (k % 256 == 0) log->clear_sent();
    }
    return sends;
}

enum class Load { None, Evolution };

struct EngineRun {
    Stats stats;
    std::uint64_t generations = 0;
    std::uint64_t scored = 0;
    bool realtime = false;  // the engine thread ran under SCHED_FIFO
};

// Plays a dense clip of `seconds` at `bpm` on a fresh engine; under `Load::Evolution` the
// reply reader keeps `EvolveGeneration` and `AutoScoreClip` requests coming all the time.
EngineRun engine_run(std::uint32_t bpm, double seconds, Load load, EnginePriority priority = EnginePriority::Normal) {
    orvel::Config cfg = default_test_config();
    cfg.send_clock = true;
    cfg.clip_tail = orvel::Duration::ticks(0);
    const auto shared = shared_test_config(cfg);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto log = std::make_shared<FakeMidiLog>();
    log->set_ports({PORT});
    const std::uint64_t ticks = static_cast<std::uint64_t>(seconds * bpm * 48 / 60);
    log->reserve_sent(ticks * 10 + 64);

    EngineRun run;
    auto [req_tx, req_rx] = make_channel<Request>();
    auto [rep_tx, rep_rx] = make_channel<Reply>();
    std::thread engine =
        spawn_engine(make_test_engine(shared, flag, std::make_unique<FakeBackend>(log), bpm), std::move(req_rx),
                     std::move(rep_tx), priority);
    clockid_t cpu_clock{};
    const bool have_cpu = pthread_getcpuclockid(engine.native_handle(), &cpu_clock) == 0;

    const auto wait_reply = [&] {
        auto r = rep_rx.recv_timeout(std::chrono::seconds(30));
        return r ? std::optional<Reply>(std::move(*r)) : std::nullopt;
    };
    req_tx.send(Request::SetMidiOutputPort{PORT});
    (void)wait_reply();
    {
        int policy = 0;
        sched_param param{};
        if (pthread_getschedparam(engine.native_handle(), &policy, &param) == 0)
            run.realtime = (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO;
    }
    req_tx.send(Request::GetPopulationInfo{});
    auto info = wait_reply();
    if (!info || !*info || !(*info)->is<Response::PopulationInfo>()) {
        std::fprintf(stderr, "engine did not report its population\n");
        std::exit(1);
    }
    const orvel::GenomeRef ref = *std::get<Response::PopulationInfo>((**info).v).population[0].clip_ref;
    orvel::ClipGenome clip;
    clip.clip = dense_clip(ticks);
    req_tx.send(Request::UpdateClip{ref, std::move(clip)});
    (void)wait_reply();
    req_tx.send(Request::GetPopulationInfo{});
    info = wait_reply();
    const orvel::GenomeRef current = *std::get<Response::PopulationInfo>((**info).v).population[0].clip_ref;

    const double cpu_before = have_cpu ? thread_cpu_seconds(cpu_clock) : 0;
    req_tx.send(Request::PlayClip{current, false});
    if (load == Load::Evolution) req_tx.send(Request::EvolveGeneration{});

    double cpu_after = cpu_before;
    for (;;) {
        auto r = wait_reply();
        if (!r) break;
        if (!*r) continue;
        const Response& resp = **r;
        if (resp.is<Response::PlaybackFinished>() || resp.is<Response::None>() ||
            resp.is<Response::PlaybackStopped>()) {
            cpu_after = have_cpu ? thread_cpu_seconds(cpu_clock) : 0;
            break;
        }
        if (load != Load::Evolution) continue;
        if (resp.is<Response::GenerationAdvanced>()) {
            ++run.generations;
            req_tx.send(Request::EvolveGeneration{});
        } else if (resp.is<Response::ClipsNeedEvaluation>()) {
            for (const auto& c : std::get<Response::ClipsNeedEvaluation>(resp.v).clips) {
                if (c.clip_ref) req_tx.send(Request::AutoScoreClip{*c.clip_ref});
                ++run.scored;
            }
            req_tx.send(Request::EvolveGeneration{});
        }
    }
    flag->store(true);
    req_tx.send(Request::Shutdown{});
    while (wait_reply()) {
    }
    engine.join();

    run.stats = stats_of(tick_sends(log->sent()), tick_length(bpm));
    if (have_cpu) run.stats.cpu_percent = 100.0 * (cpu_after - cpu_before) / seconds;
    return run;
}

void print_row(const char* name, std::uint32_t bpm, const Stats& s) {
    std::printf("%-22s %5u %8zu %10.1f %10.1f %10.1f %10.1f %8zu", name, bpm, s.ticks, s.median_us, s.p99_us,
                s.max_us, s.drift_us, s.over_1ms);
    if (s.cpu_percent >= 0) {
        std::printf(" %8.2f %%", s.cpu_percent);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0) {
            seconds = 2;
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--short] [--seconds N]\n", argv[0]);
            return 2;
        }
    }
    if (!(seconds > 0)) {
        std::fprintf(stderr, "the run must last more than 0 seconds\n");
        return 2;
    }

    std::printf("tick timing, %.0f s per run; lateness in microseconds against the absolute schedule\n", seconds);
    std::printf("%-22s %5s %8s %10s %10s %10s %10s %8s %10s\n", "run", "BPM", "ticks", "median", "p99", "max",
                "drift", ">1ms", "cpu");
    bool refused = false;
    for (const std::uint32_t bpm : {120u, 960u}) {
        const auto ticks = static_cast<std::uint64_t>(seconds * bpm * 48 / 60);
        for (const EnginePriority priority : {EnginePriority::Normal, EnginePriority::RealTime}) {
            std::vector<steady_clock::time_point> naive;
            std::thread beside([&] { naive = naive_loop(ticks, tick_length(bpm)); });
            const EngineRun run = engine_run(bpm, seconds, Load::None, priority);
            beside.join();
            if (priority == EnginePriority::Normal) {
                print_row("engine, normal", bpm, run.stats);
                print_row("naive sleep per tick", bpm, stats_of(naive, tick_length(bpm)));
            } else {
                print_row(run.realtime ? "engine, real-time" : "engine, rt refused", bpm, run.stats);
                refused = refused || !run.realtime;
            }
        }
    }
    if (refused)
        std::printf("  (real-time priority was not granted: the \"rt refused\" rows ran at normal priority)\n");
    const double load_seconds = std::max(1.0, seconds / 3);
    const EngineRun loaded = engine_run(120, load_seconds, Load::Evolution);
    print_row("engine, evolving", 120, loaded.stats);
    std::printf("  (%.0f s with EvolveGeneration/AutoScoreClip served between ticks: %llu generations, %llu clips scored)\n",
                load_seconds, static_cast<unsigned long long>(loaded.generations),
                static_cast<unsigned long long>(loaded.scored));
    return 0;
}
