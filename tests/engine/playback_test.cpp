// Clip playback and the tick loop, through a running engine on the fake backend.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_harness.hpp"
#include "support/midi_replay.hpp"
#include "engine/tick_service.hpp"

namespace cantovia {
namespace {

using orvel::Duration;
using std::chrono::steady_clock;

constexpr std::uint32_t FAST_BPM = 3000;  // a tick of 0.42 ms
const std::string PORT = "Synth:Synth Port 128:0";
const std::vector<std::uint8_t> CLOCK{0xF8};

orvel::Config small_config(Duration tail = Duration::ticks(0), bool send_clock = false) {
    orvel::Config c = default_test_config();
    c.population_size = 4;
    c.clip_tail = tail;
    c.send_clock = send_clock;
    return c;
}

template <class T>
bool is(const Reply& r) {
    return r && r->is<T>();
}

bool is_progress_or_start(const Reply& r) {
    return is<Response::PlaybackProgress>(r) || is<Response::PlaybackStarted>(r);
}

std::vector<std::int64_t> progress_indices(const std::vector<Reply>& replies) {
    std::vector<std::int64_t> out;
    for (const auto& r : replies) {
        if (is<Response::PlaybackProgress>(r)) out.push_back(std::get<Response::PlaybackProgress>(r->v).instruction_idx);
    }
    return out;
}

std::size_t count_started(const std::vector<Reply>& replies) {
    return static_cast<std::size_t>(std::ranges::count_if(replies, is<Response::PlaybackStarted>));
}

// Everything but the pushed playback replies, as debug lines.
std::vector<std::string> results(const std::vector<Reply>& replies) {
    std::vector<std::string> out;
    for (const auto& r : replies) {
        if (!is_progress_or_start(r)) out.push_back(orvel::debug_line(fmt_debug(r)));
    }
    return out;
}

std::size_t count_clocks(const std::vector<std::vector<std::uint8_t>>& sent) {
    return static_cast<std::size_t>(std::ranges::count(sent, CLOCK));
}

// An engine connected to one fake port, with clips put into individual 0.
struct Player {
    EngineHarness h;

    explicit Player(orvel::Config c = small_config(), std::uint32_t bpm = FAST_BPM) : h(std::move(c), bpm) {
        h.midi->set_ports({PORT});
        EXPECT_TRUE(is<Response::Ack>(h.call(Request::SetMidiOutputPort{PORT})));
    }

    // The clip becomes individual 0, which `LoopClips` with `BestClip` plays while nothing
    // is evaluated.
    orvel::GenomeRef put(std::vector<orvel::Instruction> clip) {
        orvel::ClipGenome g;
        g.clip = std::move(clip);
        g.comment = "under test";
        const auto ref = h.ref_of(0);
        EXPECT_TRUE(is<Response::Ack>(h.call(Request::UpdateClip{ref, std::move(g)})));
        return h.ref_of(0);
    }

    void set_prefix(std::vector<orvel::Instruction> clip) {
        auto g = std::make_shared<orvel::ClipGenome>();
        g->clip = std::move(clip);
        g->init = true;
        EXPECT_TRUE(is<Response::Ack>(h.call(Request::UpdatePrefix{g})));
    }

    std::vector<Reply> play(std::vector<orvel::Instruction> clip, bool song = false) {
        const auto ref = put(std::move(clip));
        return h.request(Request::PlayClip{ref, song});
    }

    // Replies up to the final one of a playing request, replies to requests served between
    // ticks included.
    std::vector<Reply> until(auto is_final) { return h.collect_until(is_final); }

    std::vector<std::vector<std::uint8_t>> sent() const { return h.midi->sent_bytes(); }
};

bool loop_final(const Reply& r) { return is<Response::None>(r) || is<Response::PlaybackFinished>(r); }

// ---- one pass ------------------------------------------------------------------------

TEST(PlayClip, LeadingWaitsAreSkippedButReportedAndLaterWaitsPlayed) {
    Player p(small_config(Duration::ticks(0), /*send_clock=*/true));
    const auto clip = program({"+ 4t", "+ 1/4", "n 0 @60 mf 2t", "+ 3t"});
    for (int round = 0; round < 2; ++round) {  // the second pass starts after a full stop
        p.h.midi->clear_sent();
        const auto replies = p.play(clip);
        ASSERT_EQ(replies.size(), 6u);
        ASSERT_TRUE(is<Response::PlaybackStarted>(replies[0]));
        const auto& info = std::get<Response::PlaybackStarted>(replies[0]->v).info;
        EXPECT_EQ(info.length, 4u);
        EXPECT_EQ(info.comment, "under test");
        EXPECT_TRUE(info.generation.has_value());
        EXPECT_EQ(info.clip_ref, p.h.ref_of(0));
        const char* texts[] = {"+ 4t", "+ 1/4", "n 0 @60 mf 2t", "+ 3t"};
        for (std::size_t i = 0; i < 4; ++i) {
            ASSERT_TRUE(is<Response::PlaybackProgress>(replies[i + 1]));
            const auto& pr = std::get<Response::PlaybackProgress>(replies[i + 1]->v);
            EXPECT_EQ(pr.instruction_idx, static_cast<std::int64_t>(i));
            EXPECT_EQ(pr.instruction, texts[i]);
            EXPECT_EQ(pr.elapsed_real, 0.0f);  // no tick played since the anchor yet
            EXPECT_EQ(pr.elapsed_qns, "0/4");
        }
        EXPECT_TRUE(is<Response::PlaybackFinished>(replies[5]));

        // Only the 3 ticks of the last wait were played: clocks on ticks 0 and 2, the note
        // on the first tick, its note-off on tick 2.
        const auto sent = p.sent();
        ASSERT_EQ(sent.size(), 4u);
        EXPECT_EQ(sent[0], CLOCK);
        EXPECT_EQ(sent[1], (std::vector<std::uint8_t>{0x90, 60, orvel::Velocity::parse("mf")->to_midi()}));
        EXPECT_EQ(sent[2], CLOCK);
        EXPECT_EQ(sent[3], (std::vector<std::uint8_t>{0x80, 60, 0}));
    }
}

TEST(PlayClip, ProgressCountsTheElapsedTime) {
    Player p;
    const auto replies = p.play(program({"n 0 @60 mf 1t", "+ 1/1", "n 0 @62 mf 1t"}));
    ASSERT_EQ(replies.size(), 5u);
    const auto& last = std::get<Response::PlaybackProgress>(replies[3]->v);
    EXPECT_EQ(last.instruction_idx, 2);
    EXPECT_EQ(last.elapsed_qns, "4/4");  // 192 ticks, in quarter notes of a 4/4 bar
    // At least the 191 tick lengths after the first tick, never early.
    EXPECT_GE(last.elapsed_real, 191 * 60.0f / (FAST_BPM * 48.0f));
    EXPECT_TRUE(hanging_notes(p.sent()).empty());
}

struct JumpCase {
    const char* name;
    std::vector<std::string_view> prefix;
    std::vector<std::string_view> clip;
    std::vector<std::int64_t> progress;
    std::vector<int> notes_on;  // note-ons in order
};

TEST(PlayClip, JumpsAreTakenOnceAndNeverBeforeTheSecondInstruction) {
    const std::vector<JumpCase> cases = {
        {"jump to itself", {}, {"n 0 @60 mf 1t", "j -1", "n 0 @62 mf 1t"}, {0, 1, 2}, {60, 62}},
        {"first instruction jumps to itself", {}, {"j -1", "n 0 @60 mf 1t"}, {0, 1}, {60}},
        // Lands on the second instruction; the repeated note is refused (already sounding)
        // and abandoned without a message.
        {"target before the first", {}, {"n 0 @60 mf 1t", "n 0 @62 mf 1t", "j -5", "n 0 @64 mf 1t"},
         {0, 1, 2, 1, 3}, {60, 62, 64}},
        {"into a two-instruction prefix", {"n 0 @50 mf 1t", "n 0 @52 mf 1t"}, {"j -1000", "n 0 @60 mf 1t"},
         {-2, -1, 0, -1, 1}, {50, 52, 60}},
        {"forward over the clip's end", {}, {"n 0 @60 mf 1t", "j 5", "n 0 @62 mf 1t"}, {0, 1}, {60}},
    };
    Player p(small_config(Duration::ticks(2)));  // the tail plays the notes
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.set_prefix(program(c.prefix));
        p.h.midi->clear_sent();
        const auto replies = p.play(program(c.clip));
        ASSERT_FALSE(replies.empty());
        EXPECT_TRUE(is<Response::PlaybackFinished>(replies.back()));
        EXPECT_EQ(std::get<Response::PlaybackStarted>(replies.front()->v).info.length, c.clip.size());
        EXPECT_EQ(progress_indices(replies), c.progress);
        std::vector<int> on;
        for (const auto& m : p.sent()) {
            if (auto e = note_event(m); e && e->on) on.push_back(e->note);
        }
        EXPECT_EQ(on, c.notes_on);
        EXPECT_TRUE(hanging_notes(p.sent()).empty());
    }
}

TEST(PlayClip, RefusedActionsAreAbandonedSilently) {
    Player p;
    // Channel 16, a note that does not convert, a bad sequence; the last note still plays.
    const auto replies = p.play(program({"n 16 @60 mf 1t", "n 0 @-3 mf 1t", "s 0 @61 mf 1t 5 3 0", "cc 0 200 1",
                                         "n 0 @62 mf 1t", "+ 2t"}));
    EXPECT_EQ(progress_indices(replies), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(is<Response::PlaybackFinished>(replies.back()));
    EXPECT_EQ(p.sent(), (std::vector<std::vector<std::uint8_t>>{
                            {0x90, 62, orvel::Velocity::parse("mf")->to_midi()}, {0x80, 62, 0}}));
}

TEST(PlayClip, StaleHandleAndUnreadableFileAreRefused) {
    Player p;
    const auto ref = p.h.ref_of(0);
    const Request stale = Request::PlayClip{orvel::GenomeRef{ref.stamp + 1, 0}, false};
    const Reply r = p.h.call(stale);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<EngineError::OperationNotAvailable>());
    const Reply f = p.h.call(Request::PlayClipFromFile{"/nonexistent/clip.gn"});
    ASSERT_FALSE(f);
    ASSERT_TRUE(f.error().is<EngineError::FileError>());
    EXPECT_EQ(std::get<EngineError::FileError>(f.error().v).path, "/nonexistent/clip.gn");
    EXPECT_EQ(p.h.midi->sent_count(), 0u);
}

TEST(PlayClip, RunningOutOfMemoryEndsThePassWithAnErrorAndSilence) {
    // Out of memory after a held note and a first tick (anchor set): the pass ends with the
    // error, the note is silenced, and after a gap the next pass keeps to its tempo again.
    Player p(small_config(), 120);  // 10.4 ms per tick
    p.h.midi->run_out_of_memory_at_next_send();
    const auto replies = p.play(program({"n 0 @60 mf *", "+ 1t", "n 0 @62 mf 1t", "+ 1t"}));
    ASSERT_FALSE(replies.empty());
    ASSERT_FALSE(replies.back());
    EXPECT_EQ(replies.back().error().to_text(), "MIDI sequencer error: out of memory while queuing the clip's notes");
    EXPECT_EQ(p.sent(), (std::vector<std::vector<std::uint8_t>>{{0x80, 60, 0}}));
    EXPECT_FALSE(p.h.call(Request::GetCurrentClip{}));  // nothing plays

    const auto gap_end = steady_clock::now() + std::chrono::milliseconds(100);
    while (steady_clock::now() < gap_end) (void)p.h.call(Request::GetBpm{});
    p.h.midi->clear_sent();
    const auto next = p.play(program({"n 0 @64 mf 1t", "+ 4t", "n 0 @65 mf 1t", "+ 1t"}));
    EXPECT_TRUE(is<Response::PlaybackFinished>(next.back()));
    const auto sent = p.h.midi->sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_GE(sent[2].at - sent[0].at, std::chrono::milliseconds(40)) << "the ticks went out at once";
    EXPECT_TRUE(hanging_notes(p.sent()).empty());
}

// ---- the tick loop -------------------------------------------------------------------

struct WireCase {
    std::uint32_t midi_ver;
    std::size_t clocks;
    std::vector<std::uint8_t> note_on_head;  // the first bytes of the note-on
    std::size_t note_size;
};

TEST(TickLoop, ClockAndNotesOnTheWire) {
    const std::uint8_t mf = orvel::Velocity::parse("mf")->to_midi();
    const WireCase cases[] = {
        {10, 24, {0x90, 60, mf}, 3},
        {20, 0, {0x40, 0x90, 60, 0x00}, 8},  // MIDI 2.0: the clock encodes to nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.midi_ver);
        orvel::Config cfg = small_config(Duration::ticks(0), true);
        cfg.midi_ver = c.midi_ver;
        Player p(cfg);
        const auto replies = p.play(program({"n 0 @60 mf 1t", "+ 48t"}));
        ASSERT_TRUE(is<Response::PlaybackFinished>(replies.back()));
        const auto sent = p.sent();
        // A quarter note: 24 clocks, one on every even tick, first among the tick's messages.
        EXPECT_EQ(count_clocks(sent), c.clocks);
        ASSERT_GE(sent.size(), 2u);
        const auto& on = c.clocks ? sent[1] : sent[0];
        if (c.clocks) {
            EXPECT_EQ(sent[0], CLOCK);
        }
        ASSERT_EQ(on.size(), c.note_size);
        EXPECT_TRUE(std::equal(c.note_on_head.begin(), c.note_on_head.end(), on.begin()));
        for (const auto& m : sent) EXPECT_TRUE(m == CLOCK || m.size() == c.note_size);
        EXPECT_TRUE(hanging_notes(sent).empty());
    }
}

// ---- tempo changes --------------------------------------------------------------------

std::chrono::nanoseconds tick_of(std::uint32_t bpm) {
    return std::chrono::nanoseconds(60'000'000'000LL / (std::int64_t{bpm} * 48));
}

constexpr std::uint8_t MARK = 20;  // the controller that numbers the ticks

// When each marked tick went out, by its number.
std::vector<steady_clock::time_point> mark_times(const std::vector<SentMessage>& sent) {
    std::vector<steady_clock::time_point> out;
    for (const auto& m : sent) {
        if (m.bytes.size() == 3 && m.bytes[0] == 0xB0 && m.bytes[1] == MARK) {
            EXPECT_EQ(m.bytes[2], out.size());
            out.push_back(m.at);
        }
    }
    return out;
}

// An engine clock for tests: it moves by the engine's sleeps only (and a microsecond a
// reading, so that a wait spins a bounded number of reads), and by `advance`, so the engine
// is never late, whatever the machine's speed, and each tick's time stamp is where its wait
// put it.
struct TestClock {
    static inline std::atomic<std::int64_t> ns{0};
    static inline std::atomic<std::uint64_t> sleeps{0};
    static steady_clock::time_point now() {
        return steady_clock::time_point(std::chrono::nanoseconds(ns.fetch_add(1000) + 1000));
    }
    static void sleep(std::chrono::nanoseconds d) {
        ++sleeps;
        ns.fetch_add(d.count());
    }
    static void advance(std::chrono::nanoseconds d) { ns.fetch_add(d.count()); }
    static std::chrono::nanoseconds no_cpu_time() { return {}; }
    static bool no_change() { return false; }
    static bool no_priority(int) { return false; }
    static inline const SchedulerOps OPS{no_cpu_time, no_change, no_priority, sleep, now};
};

// An engine paced on `TestClock`, connected to one fake port whose records it stamps.
struct ClockedPlayer {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<FakeMidiLog> midi = std::make_shared<FakeMidiLog>();
    EngineHarness h;

    ClockedPlayer(orvel::Config c, std::uint32_t bpm) : h(clocked(std::move(c), bpm, midi, flag), flag) {
        midi->set_ports({PORT});
        midi->set_clock(TestClock::now);
        EXPECT_TRUE(is<Response::Ack>(h.call(Request::SetMidiOutputPort{PORT})));
    }
    static Engine clocked(orvel::Config c, std::uint32_t bpm, std::shared_ptr<FakeMidiLog> log,
                          std::shared_ptr<std::atomic<bool>> flag) {
        Engine e = make_test_engine(shared_test_config(std::move(c)), std::move(flag),
                                    std::make_unique<FakeBackend>(std::move(log)), bpm);
        e.busy.ops = &TestClock::OPS;
        return e;
    }
};

// Sent SetBpms, counted as the test sends them; the engine waits at marked tick k, before
// it serves the requests between ticks, until the k + 1-th has been sent.
struct SentCount {
    std::mutex m;
    std::condition_variable changed;
    std::size_t n = 0;
    void add() {
        {
            std::lock_guard lock(m);
            ++n;
        }
        changed.notify_all();
    }
    bool wait_beyond(std::size_t k) {
        std::unique_lock lock(m);
        return changed.wait_for(lock, REPLY_TIMEOUT, [&] { return n > k; });
    }
};

// Plays `marked_ticks(ticks, MARK)` at `bpm` and answers every `Ack` of a `SetBpm` with the next
// tempo of `tempos` (the first is sent with the clip), like a slider dragged through them,
// on `TestClock`: each SetBpm is served right after one known tick.
// Then checks that no tick went out before it was due: each `SetBpm` served after tick j
// (known from the order of the replies) makes tick j + 1 due one new tick length after
// tick j was due. Returns the number of `SetBpm`s served while the clip played.
std::size_t check_tempo_drag(std::uint32_t bpm, int ticks, const std::vector<std::uint32_t>& tempos) {
    ClockedPlayer p(small_config(), bpm);
    EngineHarness& h = p.h;
    SentCount sent_bpm;
    bool gate_timed_out = false;  // read after the engine thread has been joined
    p.midi->on_send([&](const SentMessage& m) {
        if (m.bytes.size() == 3 && m.bytes[0] == 0xB0 && m.bytes[1] == MARK && !sent_bpm.wait_beyond(m.bytes[2]))
            gate_timed_out = true;
    });
    orvel::ClipGenome g;
    g.clip = marked_ticks(ticks, MARK);
    EXPECT_TRUE(is<Response::Ack>(h.call(Request::UpdateClip{h.ref_of(0), std::move(g)})));
    EXPECT_TRUE(h.send(Request::PlayClip{h.ref_of(0), false}));
    std::size_t next_tempo = 0;
    EXPECT_TRUE(h.send(Request::SetBpm{tempos[next_tempo++]}));
    sent_bpm.add();

    // The tempo in force after each tick, from the replies: a SetBpm's Ack that follows the
    // progress of the wait of tick j was served after tick j.
    std::vector<std::uint32_t> tempo_after(static_cast<std::size_t>(ticks), bpm);
    std::int64_t last_wait_tick = -1;
    std::size_t served_while_playing = 0;
    std::uint32_t asked = tempos[0];
    std::vector<std::uint32_t> in_flight{tempos[0]};
    for (;;) {
        auto r = h.next();
        if (!r) {
            ADD_FAILURE() << "no final reply";
            break;
        }
        if (is<Response::PlaybackProgress>(*r)) {
            const auto idx = std::get<Response::PlaybackProgress>((*r)->v).instruction_idx;
            if (idx % 2 == 1) last_wait_tick = idx / 2;
        } else if (is<Response::Ack>(*r)) {
            EXPECT_FALSE(in_flight.empty());
            if (in_flight.empty()) break;
            const std::uint32_t now_in_force = in_flight.front();
            in_flight.erase(in_flight.begin());
            if (last_wait_tick >= 0) {
                ++served_while_playing;
                for (auto k = static_cast<std::size_t>(last_wait_tick); k < tempo_after.size(); ++k)
                    tempo_after[k] = now_in_force;
            }
            asked = tempos[next_tempo++ % tempos.size()];
            in_flight.push_back(asked);
            EXPECT_TRUE(h.send(Request::SetBpm{asked}));
            sent_bpm.add();
        } else if (is<Response::PlaybackFinished>(*r)) {
            break;
        } else if (!is<Response::PlaybackStarted>(*r)) {
            ADD_FAILURE() << orvel::debug_line(fmt_debug(*r));
            break;
        }
    }
    (void)h.shutdown();
    p.midi->on_send(nullptr);
    EXPECT_FALSE(gate_timed_out) << "a tick waited in vain for its SetBpm";

    const auto at = mark_times(p.midi->sent());
    EXPECT_EQ(at.size(), static_cast<std::size_t>(ticks));
    if (at.size() != static_cast<std::size_t>(ticks)) return served_while_playing;
    // The first tick anchors the schedule; its send is a little after the anchor.
    const auto slack = tick_of(bpm) / 2;
    std::chrono::nanoseconds due{0};
    for (std::size_t k = 1; k < at.size(); ++k) {
        due += tick_of(tempo_after[k - 1]);
        EXPECT_GE(at[k] - at[0], due - slack) << "tick " << k << " went out early";
    }
    return served_while_playing;
}

TEST(TickLoop, DraggingTheTempoNeverMakesATickEarly) {
    // Every tick serves a SetBpm: of the tempo in force (which changes nothing), and
    // alternating between two tempos (each change re-anchors on the last tick's due instant).
    EXPECT_EQ(check_tempo_drag(600, 40, {600}), 40u);
    EXPECT_EQ(check_tempo_drag(600, 40, {601, 600}), 40u);
}

TEST(TickLoop, SlowerTempoTakesEffectAtTheNextTick) {
    // 120 to 60 BPM: the tick after the change is due a 60 BPM tick after the one before.
    EXPECT_EQ(check_tempo_drag(120, 8, {60}), 8u);
}

TEST(TickLoop, TempoChangeReanchorsOnTheLastDueInstant) {
    const auto t0 = steady_clock::now();
    struct Case {
        std::uint64_t ticks;  // counted since the anchor
        std::uint32_t bpm;
        steady_clock::time_point anchor;
        std::uint64_t ticks_after;
    };
    const Case cases[] = {
        {0, 60, t0, 0},                            // nothing played since the anchor: only the tempo
        {1, 60, t0, 1},                            // the anchor tick itself was the last one
        {5, 60, t0 + 4 * tick_of(120), 1},         // tick 4 was the last one, due at 4 tick lengths
        {5, 120, t0, 5},                           // the tempo in force changes nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticks);
        auto clock = *orvel::TickClock::new_(120);
        clock.anchor = t0;
        clock.ticks = c.ticks;
        change_tempo(clock, c.bpm);
        EXPECT_EQ(clock.bpm, c.bpm);
        EXPECT_EQ(clock.ticks, c.ticks_after);
        EXPECT_EQ(clock.anchor, c.anchor);
    }
}

TEST(TickLoop, WaitOnAStalledClockSleepsInsteadOfSpinning) {
    // The clock stands 100 µs before the tick is due (inside the spin stretch) until the
    // wait has slept five times.
    auto clock = *orvel::TickClock::new_(120);
    const auto t0 = steady_clock::now();
    clock.anchor = t0;
    clock.ticks = 5;
    const auto due = t0 + 5 * tick_of(120);
    auto reading = due - std::chrono::microseconds(100);
    std::uint64_t reads = 0, reads_at_first_sleep = 0;
    std::vector<std::chrono::nanoseconds> sleeps;
    const bool waited = wait_for_tick(
        clock,
        [&] {
            ++reads;
            return reading;
        },
        [&](std::chrono::nanoseconds d) {
            if (sleeps.empty()) reads_at_first_sleep = reads;
            sleeps.push_back(d);
            if (sleeps.size() == 5) reading = due;
        });
    EXPECT_TRUE(waited);
    EXPECT_EQ(clock.ticks, 6u);
    // A bounded spin, then one sleep per read.
    EXPECT_EQ(reads_at_first_sleep, tick_wait::SPIN_READS + 1);
    EXPECT_EQ(reads, reads_at_first_sleep + 5);
    for (const auto d : sleeps) EXPECT_EQ(d, tick_wait::SPIN_QUARTER);
}

TEST(TickLoop, WaitSleepsAQuarterOfTheRest) {
    // On a clock far from the due instant, and on one whose schedule has run past what a
    // duration holds, the wait sleeps a quarter of what remains.
    struct Case {
        std::uint64_t ticks;
        std::chrono::nanoseconds first_sleep;
    };
    const Case cases[] = {
        {8, 8 * tick_of(120) / 4},
        {std::numeric_limits<std::uint64_t>::max(), std::chrono::nanoseconds::max() / 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticks);
        auto clock = *orvel::TickClock::new_(120);
        const auto t0 = steady_clock::now();
        clock.anchor = t0;
        clock.ticks = c.ticks;
        std::vector<std::chrono::nanoseconds> sleeps;
        struct Woken {};
        EXPECT_THROW((void)wait_for_tick(
                         clock, [&] { return t0; },
                         [&](std::chrono::nanoseconds d) {
                             sleeps.push_back(d);
                             throw Woken{};
                         }),
                     Woken);
        ASSERT_EQ(sleeps.size(), 1u);
        EXPECT_EQ(sleeps[0], c.first_sleep);
    }
}

TEST(TickLoop, RequestsBetweenTicksAreServedAndPlaybackRequestsRefused) {
    Player p(small_config(Duration::beats(1, 1)));
    const auto ref = p.put(program({"n 0 @60 mf *", "n 0 @64 mf 1/1", "+ 1/4", "n 0 @67 mf 1/8", "+ 1/1"}));
    ASSERT_TRUE(p.h.send(Request::LoopClips{ClipSelector::BestClip}));
    ASSERT_TRUE(p.h.midi->wait_for_sent(2));  // both notes of the first tick are out
    ASSERT_TRUE(p.h.send(Request::LoopClips{ClipSelector::BestClip}));
    ASSERT_TRUE(p.h.send(Request::PlayClip{ref, true}));
    ASSERT_TRUE(p.h.send(Request::AutoEvaluateNext{3}));
    ASSERT_TRUE(p.h.send(Request::PlayClipFromFile{"x.gn"}));
    ASSERT_TRUE(p.h.send(Request::GetCurrentClip{}));
    ASSERT_TRUE(p.h.send(Request::StopPlayback{}));
    const auto replies = p.until(loop_final);

    const auto res = results(replies);
    ASSERT_EQ(res.size(), 7u) << ::testing::PrintToString(res);
    EXPECT_EQ(res[0], "OperationNotAvailable(LoopClips(BestClip))");
    const auto first_error = std::ranges::find_if(replies, [](const Reply& r) { return !r; });
    ASSERT_NE(first_error, replies.end());
    EXPECT_EQ(first_error->error().to_text(), "operation not available: LoopClips(BestClip)");
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(res[i].starts_with("OperationNotAvailable(")) << res[i];
    EXPECT_TRUE(res[4].starts_with("ClipGenome(")) << res[4];
    EXPECT_EQ(res[5], "PlaybackStopped");  // the reply to StopPlayback
    EXPECT_EQ(res[6], "None");             // the final reply of LoopClips
    EXPECT_EQ(count_started(replies), 1u);  // the refusals did not disturb the pass

    EXPECT_TRUE(hanging_notes(p.sent()).empty());
    EXPECT_GE(note_ons(p.sent()), 2u);
    EXPECT_FALSE(p.h.call(Request::GetCurrentClip{}));  // nothing plays any more
    EXPECT_EQ(p.h.generation(), 0u);                    // the refused evaluation did not run
}

TEST(TickLoop, StopFlagEndsThePassBeforeItsNextInstruction) {
    Player p(small_config(Duration::beats(1, 1)));
    p.put(program({"n 0 @60 mf *", "n 0 @64 mf 1/1", "+ 2/1", "n 0 @67 mf 1/8", "+ 1/1"}));
    ASSERT_TRUE(p.h.send(Request::LoopClips{ClipSelector::BestClip}));
    ASSERT_TRUE(p.h.midi->wait_for_sent(2));
    p.h.stop_flag->store(true);
    const auto replies = p.until([](const Reply& r) { return !is_progress_or_start(r); });
    EXPECT_EQ(results(replies), (std::vector<std::string>{"PlaybackStopped"}));
    // The wait of two whole notes ended at its next tick: no later instruction ran.
    EXPECT_EQ(progress_indices(replies), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_TRUE(hanging_notes(p.sent()).empty());
}

class TailStop : public ::testing::TestWithParam<bool> {};

TEST_P(TailStop, FlagInTheTailFinishesThePassAndStopsTheNext) {
    orvel::Config cfg = small_config(Duration::beats(2, 1), true);
    cfg.song_continue = GetParam();
    Player p(cfg);
    p.put(program({"n 0 @60 mf *", "n 0 @62 mf 1/1"}));
    ASSERT_TRUE(p.h.send(Request::LoopClips{ClipSelector::BestClip}));
    ASSERT_TRUE(p.h.midi->wait_for_sent(3));  // the clock and both notes: the tail has begun
    p.h.stop_flag->store(true);
    const auto replies = p.until([](const Reply& r) { return !is_progress_or_start(r); });
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_TRUE(is<Response::PlaybackStarted>(replies[0]));
    EXPECT_EQ(progress_indices(replies), (std::vector<std::int64_t>{0, 1}));
    EXPECT_TRUE(is<Response::PlaybackStarted>(replies[3]));  // the next clip was chosen
    EXPECT_TRUE(is<Response::PlaybackStopped>(replies[4]));
    const auto sent = p.sent();
    EXPECT_LT(count_clocks(sent), 192u);  // the tail of 384 ticks was cut short
    EXPECT_TRUE(hanging_notes(sent).empty());
}

INSTANTIATE_TEST_SUITE_P(SongContinue, TailStop, ::testing::Bool());

class SongPasses : public ::testing::TestWithParam<bool> {};

TEST_P(SongPasses, NotesCarryOverOnlyWithSongContinue) {
    orvel::Config cfg = small_config(Duration::ticks(0), true);
    cfg.song_continue = GetParam();
    Player p(cfg);
    p.put(program({"n 0 @60 mf 1/4", "+ 4t"}));
    ASSERT_TRUE(p.h.send(Request::LoopClips{ClipSelector::BestClip}));
    ASSERT_TRUE(p.h.midi->wait_for_sent(40));
    ASSERT_TRUE(p.h.send(Request::StopPlayback{}));
    const auto replies = p.until(loop_final);
    EXPECT_TRUE(is<Response::None>(replies.back()));

    // Clocks between the first note-on and the first note-off of key 60: the pass end
    // silences it after 4 ticks, unless it carries over to its scheduled end at 48 ticks.
    const auto sent = p.sent();
    const auto on = std::ranges::find_if(sent, [](const auto& m) { return note_event(m) && note_event(m)->on; });
    ASSERT_NE(on, sent.end());
    const auto off = std::find_if(on, sent.end(), [](const auto& m) { return note_event(m) && !note_event(m)->on; });
    ASSERT_NE(off, sent.end());
    EXPECT_EQ(static_cast<std::size_t>(std::count(on, off, CLOCK)), GetParam() ? 24u : 1u);
    EXPECT_TRUE(hanging_notes(sent).empty());
}

INSTANTIATE_TEST_SUITE_P(SongContinue, SongPasses, ::testing::Bool());

TEST(TickLoop, SongPassKeepsItsAnchorAcrossAGap) {
    // Two song passes with a gap between them: the second goes on from the first's schedule,
    // so its ticks are due already and go out without a wait until it has caught up.
    ClockedPlayer p(small_config(Duration::ticks(0), true), 120);  // 10.4 ms per tick
    const auto file = ::testing::TempDir() + "song_pass.gn";
    orvel::ClipGenome g;
    g.clip = program({"n 0 @60 mf 1t", "+ 8t"});
    ASSERT_TRUE(g.save(file));
    ASSERT_TRUE(is<Response::PlaybackFinished>(p.h.request(Request::PlayClipFromFile{file}).back()));
    TestClock::advance(std::chrono::milliseconds(100));  // long against the next pass's 8 ticks
    p.midi->clear_sent();
    const std::uint64_t sleeps = TestClock::sleeps;
    ASSERT_TRUE(is<Response::PlaybackFinished>(p.h.request(Request::PlayClipFromFile{file}).back()));
    // Re-anchored, each of the 8 ticks would wait its 10.4 ms.
    EXPECT_EQ(TestClock::sleeps, sleeps);
    EXPECT_EQ(count_clocks(p.midi->sent_bytes()), 4u);
}

// ---- loops and their ends ------------------------------------------------------------

TEST(LoopClips, EmptyProgramStillStopsOnTheFlag) {
    Player p(small_config(Duration::beats(1, 4)));
    ASSERT_TRUE(is<Response::Ack>(p.h.call(Request::LoopNext{empty_clip()})));
    p.h.stop_flag->store(true);
    const auto replies = p.h.request(Request::LoopClips{ClipSelector::BestClip});
    EXPECT_EQ(count_started(replies), 1u);
    EXPECT_TRUE(is<Response::PlaybackStopped>(replies.back()));
}

TEST(LoopClips, PassesWithoutTicksStillServeStopPlayback) {
    Player p(small_config(Duration::ticks(0)));
    ASSERT_TRUE(is<Response::Ack>(p.h.call(Request::UpdatePopulation{std::vector<orvel::ClipGenome>(4)})));
    ASSERT_TRUE(p.h.send(Request::LoopClips{ClipSelector::RandomClip}));
    ASSERT_TRUE(p.h.next());  // a pass began
    ASSERT_TRUE(p.h.send(Request::StopPlayback{}));
    const auto replies = p.until(loop_final);
    EXPECT_EQ(results(replies), (std::vector<std::string>{"PlaybackStopped", "None"}));
}

TEST(LoopClips, PassesWithoutTicksKeepToTheTempo) {
    // The only wait is a leading one (skipped) and there is no tail: each pass plays no tick
    // and silences the note it queued. A silent tick follows each such pass.
    Player p(small_config(Duration::ticks(0)), 600);  // 2.08 ms per tick
    p.put(program({"+ 1/4", "n 0 @60 mf 1t"}));
    ASSERT_TRUE(p.h.send(Request::LoopClips{ClipSelector::BestClip}));
    for (std::size_t started = 0; started < 12;) {
        auto r = p.h.next();
        ASSERT_TRUE(r);
        if (is<Response::PlaybackStarted>(*r)) ++started;
    }
    ASSERT_TRUE(p.h.send(Request::StopPlayback{}));
    const auto replies = p.until(loop_final);
    ASSERT_FALSE(replies.empty());
    EXPECT_TRUE(is<Response::None>(replies.back()));

    // Pass k's note-off goes out after the silent tick k - 1, which is due k - 1 tick
    // lengths after the first, anchored after pass 0's note-off.
    std::vector<steady_clock::time_point> offs;
    for (const auto& m : p.h.midi->sent()) {
        const auto e = note_event(m.bytes);
        if (e && !e->on) offs.push_back(m.at);
    }
    ASSERT_GE(offs.size(), 12u);
    for (std::size_t k = 1; k < offs.size(); ++k)
        EXPECT_GE(offs[k] - offs[0], static_cast<std::int64_t>(k - 1) * tick_of(600)) << "pass " << k;
}

TEST(LoopClips, QueuedClipPlaysNextThenTheBest) {
    Player p;
    p.put(program({"n 0 @60 mf 1t", "+ 2t"}));
    auto queued = std::make_shared<orvel::ClipGenome>();
    queued->clip = program({"n 0 @70 mf 1t", "+ 2t"});
    queued->comment = "queued";
    ASSERT_TRUE(is<Response::Ack>(p.h.call(Request::LoopNext{queued})));
    ASSERT_TRUE(p.h.send(Request::LoopClips{ClipSelector::BestClip}));
    std::vector<ClipInfo> started;
    while (started.size() < 3) {
        auto r = p.h.next();
        ASSERT_TRUE(r);
        if (is<Response::PlaybackStarted>(*r)) started.push_back(std::get<Response::PlaybackStarted>((*r)->v).info);
    }
    ASSERT_TRUE(p.h.send(Request::StopPlayback{}));
    (void)p.until(loop_final);
    EXPECT_EQ(started[0].comment, "queued");
    EXPECT_FALSE(started[0].generation);
    EXPECT_FALSE(started[0].clip_ref);
    EXPECT_EQ(started[1].comment, "under test");
    EXPECT_EQ(started[1].clip_ref, p.h.ref_of(0));
    EXPECT_EQ(started[2].comment, "under test");
    EXPECT_TRUE(hanging_notes(p.sent()).empty());
}

// ---- silence after every way playback ends ---------------------------------------------

const std::vector<std::string_view> LONG_CLIP = {"n 0 @60 mf *", "n 1 @64 mf 1/1", "+ 1/8",
                                                           "s 2 @67,@71 mf 1/16 3 8 0", "+ 1/4"};

TEST(Silence, ShutdownWhilePlaying) {
    Player p;
    p.put(program(LONG_CLIP));
    ASSERT_TRUE(p.h.send(Request::LoopClips{ClipSelector::BestClip}));
    ASSERT_TRUE(p.h.midi->wait_for_sent(2));
    const auto after = p.h.shutdown();
    EXPECT_TRUE(std::ranges::any_of(after, is<Response::Ack>));
    const auto sent = p.sent();
    EXPECT_GE(note_ons(sent), 2u);
    EXPECT_TRUE(hanging_notes(sent).empty());
}

TEST(Silence, ReplyReceiverGoneWhilePlaying) {
    Player p;
    p.put(program(LONG_CLIP));
    ASSERT_TRUE(p.h.send(Request::LoopClips{ClipSelector::BestClip}));
    ASSERT_TRUE(p.h.midi->wait_for_sent(2));
    p.h.replies = Receiver<Reply>{};
    p.h.join();  // the engine ends by itself at its next reply
    const auto sent = p.sent();
    EXPECT_GE(note_ons(sent), 2u);
    EXPECT_TRUE(hanging_notes(sent).empty());
}

TEST(Silence, PortChangeWhilePlayingSilencesTheOldPort) {
    const std::string other = "Other:Other Port 129:0";
    Player p;
    p.h.midi->set_ports({PORT, other});
    p.put(program({"n 0 @60 mf *", "n 0 @64 mf 4/1", "+ 8/1"}));
    ASSERT_TRUE(p.h.send(Request::LoopClips{ClipSelector::BestClip}));
    ASSERT_TRUE(p.h.midi->wait_for_sent(2));
    ASSERT_TRUE(p.h.send(Request::SetMidiOutputPort{other}));
    ASSERT_TRUE(p.h.send(Request::UnsetMidiOutputPort{}));
    ASSERT_TRUE(p.h.send(Request::StopPlayback{}));
    const auto replies = p.until(loop_final);
    EXPECT_TRUE(is<Response::None>(replies.back()));

    std::vector<std::vector<std::uint8_t>> old_port;
    for (const auto& m : p.h.midi->sent()) {
        if (m.port == PORT) old_port.push_back(m.bytes);
    }
    EXPECT_GE(note_ons(old_port), 2u);
    EXPECT_TRUE(hanging_notes(old_port).empty());
}

}  // namespace
}  // namespace cantovia
