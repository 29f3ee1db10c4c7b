// Automatic scoring: ClipGenome::auto_score.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "evolve.hpp"
#include "score.hpp"
#include "sequencer.hpp"
#include "support/test_config.hpp"

namespace {

using namespace orvel;
namespace sc = orvel::scoring;

// ---- the plain rendering: a real Sequencer, one next_tick per tick, slots as lists ----------

struct Scored {
    float fitness;
    std::string output;
};

float reference_score(const std::vector<Instruction>& clip, const Config& cfg) {
    Sequencer seq = Sequencer::new_(true, 10);
    float base = 0.0f;
    std::uint64_t slot = 0;
    std::vector<std::vector<Note>> slots;
    std::map<std::uint8_t, std::uint64_t> histogram;
    auto place = [&](std::uint64_t start, std::uint64_t a, const Note& note, std::uint8_t channel) {
        if (slots.size() < start + a) slots.resize(start + a);
        for (std::uint64_t k = 0; k < a; ++k) {
            slots[start + k].push_back(note);
            ++histogram[channel];
        }
    };
    std::vector<bool> taken(clip.size());
    std::size_t pos = 0;
    while (pos < clip.size()) {
        const Instruction& ins = clip[pos];
        if (const auto* t = std::get_if<Tick>(&ins.v)) {
            const std::uint64_t ticks = t->duration.to_ticks(48).value_or(0);
            for (std::uint64_t k = 0; k < ticks; ++k) seq.next_tick(48);
            const Duration& d = t->duration;
            if (d.kind == Duration::Kind::Beats && d.b != 0 && d.b == cfg.beats_per_bar) slot += d.a;
            else base -= 1.0f;
            ++pos;
        } else if (const auto* j = std::get_if<Jmp>(&ins.v)) {
            if (!taken[pos]) {
                taken[pos] = true;
                pos = static_cast<std::size_t>(std::max<std::int64_t>(static_cast<std::int64_t>(pos) + j->offset, 0)) + 1;
            } else {
                ++pos;
            }
        } else {
            const Action& action = std::get<Call>(ins.v).action;
            ++pos;
            if (const auto* q = std::get_if<QueueNote>(&action.v)) {
                if (!sc::note_on_grid(*q) || !seq.queue_action(action, 48, false)) base -= 1.0f;
                else place(slot, q->duration.a, q->note, q->channel);
            } else if (const auto* q = std::get_if<QueueSequence>(&action.v)) {
                if (!sc::sequence_step_ticks(*q) || !seq.queue_action(action, 48, false)) {
                    base -= 2.0f;
                    continue;
                }
                const std::vector<bool> pattern = euclid(q->pulses, q->steps, q->offset);
                std::size_t next = 0;
                for (std::uint32_t i = 0; i < q->steps; ++i) {
                    if (!pattern[i]) continue;
                    place(slot + i * q->step.a, q->step.a, q->notes[next], q->channel);
                    next = (next + 1) % q->notes.size();
                }
            }
        }
    }
    const std::uint64_t n = slot + 1;
    slots.resize(n);
    if (n < cfg.beats_per_bar) return sc::TOO_SHORT;

    float factor = clip.size() > 150 ? 0.9f : 1.0f;
    auto value = [&](float& sum, const Note& x, const Note& y, float k) {
        const int a = *x.to_midi(), b = *y.to_midi();
        const std::uint32_t interval = static_cast<std::uint32_t>(a > b ? a - b : b - a);
        const auto it = cfg.harmony_table.find(interval);
        if (it == cfg.harmony_table.end()) {
            std::cout << "<! no harmony score for interval of " << interval << "\n";
            factor *= 0.9f;
        } else {
            sum += it->second > 0 ? it->second / k : it->second * k;
        }
    };
    sc::Terms t;
    t.base = base;
    t.n = n;
    for (const auto& s : slots)
        for (std::size_t i = 0; i < s.size(); ++i)
            for (std::size_t j = i + 1; j < s.size(); ++j) value(t.chord_sum, s[i], s[j], static_cast<float>(s.size()));
    for (std::uint64_t l = 2; l < n; ++l) {
        const auto &a = slots[l - 2], &b = slots[l - 1], &c = slots[l];
        if (!b.empty() && !c.empty())
            for (const Note& x : b)
                for (const Note& y : c) value(t.melody_sum, x, y, static_cast<float>(b.size() + c.size()));
        if (!a.empty() && !c.empty())
            for (const Note& x : a)
                for (const Note& y : c) value(t.melody_sum, x, y, static_cast<float>(c.size() + a.size()) * 0.5f);
    }
    const float chans = sc::channel_total(cfg), share = 1.0f / chans;
    std::uint64_t total = 0;
    for (const auto& [ch, count] : histogram) total += count;
    for (const auto& [ch, count] : histogram)
        t.imbalance += std::fabs(share - static_cast<float>(count) / static_cast<float>(total));
    t.imbalance += share * std::max(0.0f, chans - static_cast<float>(histogram.size()));
    for (const auto& s : slots) t.empty += s.empty() ? 1 : 0;
    const std::uint64_t w = cfg.beats_per_bar / 2;
    std::vector<std::vector<Note>> windows;
    for (std::uint64_t i = 0; i + w <= n; ++i) {
        std::vector<Note> content;
        for (std::uint64_t k = i; k < i + w; ++k) content.insert(content.end(), slots[k].begin(), slots[k].end());
        windows.push_back(std::move(content));
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (std::find(windows.begin(), windows.begin() + static_cast<std::ptrdiff_t>(i), windows[i]) !=
            windows.begin() + static_cast<std::ptrdiff_t>(i))
            continue;
        if (std::count(windows.begin(), windows.end(), windows[i]) >= 2) ++t.dup;
    }
    t.factor = factor;
    return sc::combine(cfg, t);
}

template <class F>
Scored captured(F&& f) {
    testing::internal::CaptureStdout();
    const float v = f();
    return {v, testing::internal::GetCapturedStdout()};
}

// ---- helpers -----------------------------------------------------------------------------

std::vector<Instruction> clip_of(const std::vector<std::string>& lines) {
    std::vector<Instruction> clip;
    for (const auto& l : lines) {
        auto i = Instruction::parse(l);
        EXPECT_TRUE(i.has_value()) << l << ": " << (i ? "" : i.error());
        if (i) clip.push_back(*i);
    }
    return clip;
}

// The settings of the two worked examples: grid of 4, one channel, the default table.
Config example_config(float dup_weight = 0.0f) {
    Config c = default_test_config();
    c.chord_weight = 1.0f;
    c.melody_weight = 1.0f;
    c.chan_balance_weight = 1.0f;
    c.rest_weight = -0.5f;
    c.dup_weight = dup_weight;
    c.channels = {0, 0};
    return c;
}

Config weights(float chord, float melody, float balance, float rest, float dup) {
    Config c = example_config();
    c.chord_weight = chord;
    c.melody_weight = melody;
    c.chan_balance_weight = balance;
    c.rest_weight = rest;
    c.dup_weight = dup;
    return c;
}

// The divisor of step 9 for n slots.
float divisor(std::uint64_t n) { return std::log(static_cast<float>(n)) / sc::LN_1_2 + 1.0f; }

Scored score(const std::vector<Instruction>& clip, const Config& cfg) {
    return captured([&] { return sc::score_clip(clip, cfg); });
}

std::string texts(const std::vector<Instruction>& clip) {
    std::string s;
    for (const auto& i : clip) s += i.to_text() + "\n";
    return s;
}

// ---- the worked examples and the terms -------------------------------------------------------

TEST(AutoScore, WorkedExamples) {
    ClipGenome g;
    g.clip = clip_of({"n 0 @60 mf 1/4", "+ 1/4", "n 0 @64 mf 1/4", "+ 1/4", "n 0 @67 mf 1/4", "+ 1/4"});
    g.cfg = std::make_shared<const Config>(example_config());
    g.comment = "kept";
    g.init = true;
    const auto clip_before = g.clip;
    g.auto_score();
    ASSERT_TRUE(g.fitness.has_value());
    EXPECT_NEAR(*g.fitness, 0.0290577f, 1e-7f);
    EXPECT_EQ(*g.fitness, 0.25f / divisor(4));
    EXPECT_EQ(g.comment, "kept");
    EXPECT_TRUE(g.init);
    EXPECT_EQ(g.clip, clip_before);

    const auto second = clip_of({"n 0 @60 mf 1/4", "+ 1/4", "n 0 @64 mf 1/4", "+ 1/4", "n 0 @60 mf 1/4", "+ 1/4",
                                 "n 0 @64 mf 1/4", "+ 1/4"});
    const Scored r = score(second, example_config(-1.0f));
    EXPECT_NEAR(r.fitness, -0.0796346f, 1e-7f);
    EXPECT_EQ(r.output, "");
}

TEST(AutoScore, WithoutConfigurationNothingChanges) {
    ClipGenome g;
    g.clip = clip_of({"+ 1/4"});
    g.auto_score();
    EXPECT_FALSE(g.fitness.has_value());
}

TEST(AutoScore, TooShortClips) {
    struct Case {
        std::size_t bpb;
        std::vector<std::string> lines;
        bool too_short;
    };
    const Case cases[] = {
        {4, {"n 0 @60 mf 1/4", "+ 1/4", "+ 1/4"}, true},  // numerators 2 < bpb - 1
        {4, {"+ 3/4"}, false},                            // n = 4 exactly
        {4, {}, true},
        {2, {}, true},
        {1, {}, false},
        {8, {"n 0 @24 mf 1/8", "n 0 @80 mf 1/8", "+ 6/8"}, true},  // no interval message either
    };
    for (const auto& k : cases) {
        Config c = example_config();
        c.beats_per_bar = k.bpb;
        const Scored r = score(clip_of(k.lines), c);
        if (k.too_short) {
            EXPECT_EQ(r.fitness, -1000000.0f) << texts(clip_of(k.lines));
            EXPECT_EQ(r.output, "");
        } else {
            EXPECT_NE(r.fitness, -1000000.0f) << texts(clip_of(k.lines));
        }
    }
}

TEST(AutoScore, ChordPairsScaleByNotesInSlot) {
    // One slot of 60, 64, 66: pairs (60,64) 0.5, (60,66) -0.1, (64,66) 0.05, each with k = 3.
    const auto clip = clip_of({"n 0 @60 mf 1/4", "n 0 @64 mf 1/4", "n 0 @66 mf 1/4", "+ 3/4"});
    const float chord = 0.5f / 3.0f + -0.1f * 3.0f + 0.05f / 3.0f;
    EXPECT_EQ(score(clip, weights(1, 0, 0, 0, 0)).fitness, chord / divisor(4));
}

TEST(AutoScore, LongClipFactor) {
    auto first = clip_of({"n 0 @60 mf 1/4", "+ 1/4", "n 0 @64 mf 1/4", "+ 1/4", "n 0 @67 mf 1/4", "+ 1/4"});
    auto second = clip_of({"n 0 @60 mf 1/4", "+ 1/4", "n 0 @64 mf 1/4", "+ 1/4", "n 0 @60 mf 1/4", "+ 1/4",
                           "n 0 @64 mf 1/4", "+ 1/4"});
    const float pos = score(first, example_config()).fitness;
    const float neg = score(second, example_config(-1.0f)).fitness;
    // Controller changes never change the score; 151 instructions start with the factor 0.9.
    const Instruction cc{Call{Action{QueueControl{0, 7, 100}}}};
    first.resize(150, cc);
    second.resize(150, cc);
    EXPECT_EQ(score(first, example_config()).fitness, pos);
    EXPECT_EQ(score(second, example_config(-1.0f)).fitness, neg);
    first.push_back(cc);
    second.push_back(cc);
    EXPECT_EQ(score(first, example_config()).fitness, pos * 0.9f);
    EXPECT_EQ(score(second, example_config(-1.0f)).fitness, neg / 0.9f);
}

TEST(AutoScore, MissingIntervalPrintsAndLowersFactor) {
    const Scored r = score(clip_of({"n 0 @24 mf 1/4", "n 0 @75 mf 1/4", "+ 3/4"}), example_config());
    EXPECT_EQ(r.output, "<! no harmony score for interval of 51\n");
    EXPECT_EQ(r.fitness, (-1.5f / divisor(4)) / 0.9f);  // three empty slots, the pair adds nothing

    // Every missing pair prints, in summation order: the chords of slots 0 and 2, then the
    // melody pairs 1 → 2 and twice 0 → 2 (slots [24, 95], [95], [95, 24], []).
    Config c = example_config();
    c.harmony_table.erase(71);
    const Scored m = score(clip_of({"n 0 @24 mf 1/4", "n 0 @95 mf 3/4", "+ 1/4", "+ 1/4", "n 0 @24 mf 1/4",
                                    "+ 1/4"}),
                           c);
    EXPECT_EQ(m.output,
              "<! no harmony score for interval of 71\n"
              "<! no harmony score for interval of 71\n"
              "<! no harmony score for interval of 71\n"
              "<! no harmony score for interval of 71\n"
              "<! no harmony score for interval of 71\n");
    const float melody = -0.05f * 3.0f + -0.05f * 2.0f + -0.05f * 2.0f;
    const float factor = 0.9f * 0.9f * 0.9f * 0.9f * 0.9f;
    EXPECT_EQ(m.fitness, ((melody + -0.5f) / divisor(4)) / factor);
}

TEST(AutoScore, NotesPastTheLastSlotAreCutButCounted) {
    // Channel 1 fills slot 0; channel 0 starts in the last slot and reaches one slot past it.
    Config c = weights(0, 0, 1, 0, 0);
    c.channels = {0, 1};
    const auto clip = clip_of({"n 1 @60 mf 1/4", "+ 3/4", "n 0 @72 mf 2/4"});
    const float imbalance = std::fabs(0.5f - 2.0f / 3.0f) + std::fabs(0.5f - 1.0f / 3.0f);
    EXPECT_EQ(score(clip, c).fitness, -imbalance / divisor(4));

    // With the rests counted, the note in the last slot shows: two empty slots of four.
    EXPECT_EQ(score(clip, weights(0, 0, 0, 1, 0)).fitness, 2.0f / divisor(4));
}

TEST(AutoScore, MoreChannelsThanChannelCount) {
    // channels 0-0 but notes on 0 and 1: the missing count stays at 0.
    const auto clip = clip_of({"n 0 @60 mf 1/4", "n 1 @60 mf 1/4", "+ 3/4"});
    EXPECT_EQ(score(clip, weights(0, 0, 1, 0, 0)).fitness, -1.0f / divisor(4));
}

TEST(AutoScore, JumpsRunOnceAndRespectTheFirstInstruction) {
    const Config c = example_config(-1.0f);
    const float plain = score(clip_of({"n 0 @60 mf 1/4", "+ 1/4", "n 0 @64 mf 1/4", "+ 3/4"}), c).fitness;
    EXPECT_EQ(score(clip_of({"n 0 @60 mf 1/4", "j -1", "+ 1/4", "n 0 @64 mf 1/4", "+ 3/4"}), c).fitness, plain);
    EXPECT_EQ(score(clip_of({"j -1", "n 0 @60 mf 1/4", "+ 1/4", "n 0 @64 mf 1/4", "+ 3/4"}), c).fitness, plain);
    // A jump back past the start continues at the second instruction, so the first runs once.
    EXPECT_EQ(score(clip_of({"n 0 @60 mf 1/4", "+ 1/4", "n 0 @64 mf 1/4", "j -10", "+ 1/4", "+ 1/4"}), c).fitness,
              score(clip_of({"n 0 @60 mf 1/4", "+ 1/4", "n 0 @64 mf 1/4", "+ 1/4", "n 0 @64 mf 1/4", "+ 1/4",
                             "+ 1/4"}),
                    c)
                  .fitness);
}

TEST(AutoScore, RefusedNotesAndSequences) {
    // The second @60 overlaps the first on the same channel and key: costs 1.0.
    EXPECT_EQ(score(clip_of({"n 0 @60 mf 2/4", "n 0 @60 mf 1/4", "+ 3/4"}), weights(0, 0, 0, 0, 0)).fitness,
              -1.0f / divisor(4));
    // The sequence's second onset (@60 at tick 48) is refused: 2.0, and its first onset (@62,
    // ticks 0..48) stays queued, so the later @62 at tick 0 is refused too. Only @60 enters the
    // slots: three rests.
    const auto clip = clip_of({"n 0 @60 mf 1/1", "s 0 @62,@60 mf 1/4 2 2 0", "n 0 @62 mf 1/4", "+ 3/4"});
    EXPECT_EQ(score(clip, weights(0, 0, 0, 0.25f, 0)).fitness, (-3.0f + 0.75f) / divisor(4));
    // Channels above 15, notes that do not convert, velocities above 127.
    std::vector<Instruction> bad = clip_of({"n 16 @60 mf 1/4", "n 0 @-1 mf 1/4", "s 0 @60,maj@120:14 mf 1/4 2 2 0",
                                            "+ 3/4"});
    bad.push_back(Instruction{Call{Action{QueueNote{0, Note::make_raw(60), Velocity::make_raw(128),
                                                    Duration::beats(1, 4)}}}});
    EXPECT_EQ(score(bad, weights(0, 0, 0, 0, 0)).fitness, -5.0f / divisor(4));
}

TEST(AutoScore, SequenceOnsetsFillSlotsByStepIndex) {
    // 3 of 8 steps (x..x..x.): onsets at steps 0, 3 and 6 fill slots 0, 3 and 6, out of reach of
    // each other's melody pairs; 5 of the 8 slots rest.
    const auto clip = clip_of({"s 0 @60,@62 mf 1/4 3 8 0", "+ 7/4"});
    EXPECT_EQ(score(clip, weights(0, 1, 0, -0.5f, 0)).fitness, -2.5f / divisor(8));
}

TEST(AutoScore, SequencesOfHugeStepCountsLayOutTheirFewOnsets) {
    // Each sequence scores as the notes its onsets make; rests cost nothing.
    struct Case {
        std::vector<std::string> clip, same_as;
    };
    const Case cases[] = {
        {{"s 0 @60 mf 1/4 1 4000000000 0", "+ 3/4"}, {"n 0 @60 mf 1/4", "+ 3/4"}},
        // The one onset lands at step 1, slot 1.
        {{"s 0 @60 mf 1/4 1 4000000000 3999999999", "+ 3/4"}, {"+ 1/4", "n 0 @60 mf 1/4", "+ 2/4"}},
        // Onsets at steps 0 and 2e9: the second far past the last slot, accepted and cut.
        {{"s 0 @60,@64 mf 1/4 2 4000000000 0", "+ 3/4"}, {"n 0 @60 mf 1/4", "+ 3/4"}},
    };
    const Config c = example_config(-1.0f);
    for (const Case& k : cases)
        EXPECT_EQ(score(clip_of(k.clip), c).fitness, score(clip_of(k.same_as), c).fitness) << k.clip[0];
}

TEST(AutoScore, RepetitionComparesNoteValues) {
    // maj@60:0 sounds like @60 but is another note: no window repeats. A refused note keeps S
    // away from 0.
    std::vector<Instruction> clip = clip_of({"n 0 @60 mf 1/4", "+ 1/4", "n 0 maj@60:0 mf 1/4", "+ 1/4",
                                             "n 0 @60 mf 1/4", "+ 1/4", "n 0 @60 mf 1/4", "+ 1/4", "n 16 @1 mf 1/4"});
    EXPECT_EQ(score(clip, weights(0, 0, 0, 0, -1)).fitness, -1.0f / divisor(5));
    // Two or more windows without notes share the empty content: D = 1.
    const float l = std::log(4.0f);
    EXPECT_EQ(score(clip_of({"n 0 @60 mf 1/4", "+ 3/4", "n 16 @1 mf 1/4"}), weights(0, 0, 0, 0, -1)).fitness,
              (-1.0f + -1.0f * (1.0f / (l / sc::LN_3))) / divisor(4));
}

TEST(AutoScore, OneSlotScoresS) {
    // beats_per_bar 1 and no Tick: n = 1, no repetition term, divisor 1.
    Config c = weights(0, 0, 1, -0.5f, -1);
    c.beats_per_bar = 1;
    EXPECT_EQ(score({}, c).fitness, -1.5f);  // imbalance 1 (no notes), one rest
}

TEST(AutoScore, InstructionsOffTheGrid) {
    // Each line stands between a note @60 (ticks 0..48) and two probes: a sequence onset @60,
    // refused (2.0) while less than 48 ticks have passed, and one @61, refused (2.0) while an @61
    // queued by the line still sounds. All weights are 0, so the fitness is base / divisor(4).
    // Off the grid, an instruction costs what a refused one costs and queues nothing.
    struct Case {
        std::string line;
        float base;
    };
    const Case cases[] = {
        {"+ 48t", -1.0f},  // moves time by its 48 ticks: both probes pass
        {"+ 1/8", -3.0f},  // moves 24 ticks
        {"+ *", -3.0f},    // no tick count: time stands
        {"+ -", -3.0f},
        {"+ 1/0", -3.0f},
        {"n 0 @61 mf 12t", -3.0f},  // not queued: the @61 probe passes
        {"n 0 @61 mf *", -3.0f},
        {"n 0 @61 mf -", -3.0f},
        {"n 0 @61 mf 1/0", -3.0f},
        {"n 0 @61 mf 1/8", -4.0f},    // a Beats note off the bar's denominator lies on the grid
        {"n 0 @61 mf 1/256", -2.0f},  // 0 ticks: a stop on a free key, accepted
        {"s 0 @61 mf 12t 1 2 0", -4.0f},
        {"s 0 @61 mf * 1 2 0", -4.0f},
        {"s 0 @61 mf 1/0 1 2 0", -4.0f},
        {"s 0 @61 mf 1/256 1 2 0", -4.0f},
        {"s 0 @61 mf 1/4 3 2 0", -4.0f},
        {"s 0 @61 mf 1/4 1 2 2", -4.0f},
        {"s 0 @61 mf 1/4 0 0 7", -2.0f},  // no onset, no cost
    };
    const Config c = weights(0, 0, 0, 0, 0);
    for (const auto& k : cases) {
        const auto clip = clip_of({"n 0 @60 mf 1/4", k.line, "s 0 @60 mf 1/4 1 1 0", "s 0 @61 mf 1/4 1 1 0", "+ 3/4"});
        EXPECT_EQ(score(clip, c).fitness, k.base / divisor(4)) << k.line;
    }
    // A sequence without notes costs 2.0 when it has an onset, nothing without one.
    QueueSequence empty{0, {}, Velocity::make(Velocity::Kind::Mf), Duration::beats(1, 4), 1, 2, 0};
    std::vector<Instruction> clip = clip_of({"+ 3/4"});
    clip.push_back(Instruction{Call{Action{empty}}});
    EXPECT_EQ(score(clip, c).fitness, -2.0f / divisor(4));
    std::get<QueueSequence>(std::get<Call>(clip.back().v).action.v).pulses = 0;
    EXPECT_EQ(score(clip, c).fitness, 0.0f);
    // A grid of 0 slots per bar lays no Tick out, yet scores a finite value.
    Config zero = example_config(-1.0f);
    zero.beats_per_bar = 0;
    EXPECT_TRUE(std::isfinite(score(clip_of({"n 0 @60 mf 1/4", "+ 1/4"}), zero).fitness));
}

TEST(AutoScore, WorkLimitsEndInTooShort) {
    const Config c = example_config(-1.0f);
    // A Tick that makes the grid too large to hold.
    EXPECT_EQ(score(clip_of({"+ 4000000000/4"}), c).fitness, sc::TOO_SHORT);
    // Billions of onsets: beyond the limit before any is laid out.
    EXPECT_EQ(score(clip_of({"s 0 @60 mf 1/4 4000000000 4000000000 0", "+ 3/4"}), c).fitness, sc::TOO_SHORT);
    // Thousands of notes stacked in one slot: too many pairs to compare.
    std::vector<Instruction> stacked;
    for (int i = 0; i < 6000; ++i) {
        stacked.push_back(*Instruction::parse("n 0 @" + std::to_string(24 + i % 64) + " mf 4/4"));
        stacked.push_back(*Instruction::parse("+ 192t"));
    }
    stacked.push_back(*Instruction::parse("+ 3/4"));
    const Scored r = score(stacked, c);
    EXPECT_EQ(r.fitness, sc::TOO_SHORT);
    EXPECT_EQ(r.output, "");
    // Jumps that each go back to the start: quadratic rendering beyond the limit.
    std::vector<Instruction> loops(3000, Instruction{Jmp{0}});
    for (std::size_t p = 1; p < loops.size(); ++p) loops[p] = Instruction{Jmp{-static_cast<std::int32_t>(p) - 1}};
    loops.push_back(*Instruction::parse("+ 3/4"));
    EXPECT_EQ(score(loops, c).fitness, sc::TOO_SHORT);
}

// ---- the bookkeeping renderer against the plain one ------------------------------------------

// Instructions of every kind, including ones the scheduler refuses and ones off the grid.
Instruction wild_instruction(std::mt19937_64& g, std::size_t bpb) {
    auto pick = [&](std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(g); };
    auto note = [&] {
        if (pick(0, 3) == 0) return Note::make_raw(static_cast<std::int8_t>(pick(0, 140) - 4));
        return Note::make_scale(static_cast<Note::Kind>(pick(1, 5)), static_cast<std::uint8_t>(pick(40, 80)),
                                static_cast<std::int8_t>(pick(0, 30) - 15));
    };
    auto velocity = [&] {
        if (pick(0, 15) == 0) return Velocity::make_raw(static_cast<std::uint8_t>(pick(100, 140)));
        return Velocity::make(static_cast<Velocity::Kind>(pick(1, 11)));
    };
    auto duration = [&] {
        switch (pick(0, 9)) {
            case 0: return Duration::ticks(pick(0, 100));
            case 1: return Duration::begin();
            case 2: return Duration::end();
            case 3: return Duration::beats(pick(0, 3), 0);
            case 4: return Duration::beats(pick(0, 5), bpb * 2);
            case 5: return Duration::beats(1, 256);
            default: return Duration::beats(pick(0, 5), bpb);
        }
    };
    auto channel = [&] { return static_cast<std::uint8_t>(pick(0, 20) < 18 ? pick(0, 2) : pick(14, 17)); };
    switch (pick(0, 9)) {
        case 0: return Instruction{Jmp{static_cast<std::int32_t>(pick(0, 12)) - 9}};
        case 1:
        case 2: return Instruction{Call{Action{QueueNote{channel(), note(), velocity(), duration()}}}};
        case 3:
        case 4: {
            QueueSequence q{channel(), {}, velocity(), duration(), 0, 0, 0};
            for (std::uint64_t k = pick(0, 12) == 0 ? 0 : pick(1, 4); k > 0; --k) q.notes.push_back(note());
            q.steps = static_cast<std::uint32_t>(pick(0, 10) == 0 ? pick(65, 90) : pick(0, 40));
            q.pulses = static_cast<std::uint32_t>(pick(0, q.steps + 1));
            q.offset = static_cast<std::uint32_t>(pick(0, q.steps + 1));
            return Instruction{Call{Action{q}}};
        }
        case 5: return Instruction{Call{Action{QueueControl{channel(), 7, 100}}}};
        default: return Instruction{Tick{duration()}};
    }
}

void expect_same_as_reference(const std::vector<Instruction>& clip, const Config& cfg) {
    const Scored fast = captured([&] { return sc::score_clip(clip, cfg); });
    const Scored plain = captured([&] { return reference_score(clip, cfg); });
    EXPECT_EQ(std::bit_cast<std::uint32_t>(fast.fitness), std::bit_cast<std::uint32_t>(plain.fitness))
        << fast.fitness << " vs " << plain.fitness << " for\n"
        << texts(clip);
    EXPECT_EQ(fast.output, plain.output) << texts(clip);
}

TEST(AutoScoreFastPath, MatchesSequencerRenderingOnRandomClips) {
    rng().seed(20240611);
    std::vector<Config> configs;
    configs.push_back(default_test_config());
    Config three = default_test_config();
    three.channels = {0, 2};
    three.beats_per_bar = 8;
    three.cc = {{0, 74, {0, 127}}, {1, 71, {10, 20}}};
    configs.push_back(three);
    Config sparse = default_test_config();
    sparse.beats_per_bar = 3;
    sparse.clip_init_len = 160;  // long clips: factor 0.9
    for (std::uint32_t k = 0; k < 50; k += 3) sparse.harmony_table.erase(k);
    configs.push_back(sparse);
    for (const Config& c : configs) {
        const ClipGenome blueprint = test_blueprint(std::make_shared<const Config>(c));
        for (int i = 0; i < 150; ++i) {
            const ClipGenome g = ClipGenome::from_blueprint(ClipGenome{}, blueprint);
            expect_same_as_reference(g.clip, c);
            if (HasFailure()) return;
        }
    }
}

TEST(AutoScoreFastPath, MatchesSequencerRenderingOnWildClips) {
    std::mt19937_64 g(7);
    for (int i = 0; i < 600; ++i) {
        Config c = example_config(-0.7f);
        c.beats_per_bar = std::uniform_int_distribution<std::size_t>(1, 6)(g);
        c.channels = {0, static_cast<std::uint8_t>(i % 3)};
        if (i % 4 == 0) c.harmony_table.erase(static_cast<std::uint32_t>(i % 20));
        std::vector<Instruction> clip;
        for (std::size_t len = std::uniform_int_distribution<std::size_t>(0, 40)(g); len > 0; --len)
            clip.push_back(wild_instruction(g, c.beats_per_bar));
        expect_same_as_reference(clip, c);
        if (HasFailure()) return;
    }
}

}  // namespace
