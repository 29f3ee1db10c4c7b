// Random notes, velocities, durations, Euclidean parameters and instructions;
// filling clips from a blueprint; mutation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "evolve.hpp"
#include "support/test_config.hpp"

using namespace orvel;

namespace {

// Returns a genome with default fields whose configuration comes from shared_test_config(c).
ClipGenome genome_with(Config c) {
    ClipGenome g;
    g.cfg = shared_test_config(std::move(c));
    return g;
}

// Wraps a controller change on channel 0 into a Call instruction.
Instruction control(std::uint8_t ctl, std::uint8_t val) { return Instruction{Call{Action{QueueControl{0, ctl, val}}}}; }

// Returns the action of type A inside a Call instruction. Gives null when the instruction is not a
// Call or holds another action.
template <class A>
const A* action_of(const Instruction& ins) {
    const auto* c = std::get_if<Call>(&ins.v);
    return c ? std::get_if<A>(&c->action.v) : nullptr;
}

// Converts a note to its MIDI number. A failed conversion records a failure showing the note's
// text and returns -1, which the range checks then also reject.
int midi_of(const Note& n) {
    auto m = n.to_midi();
    EXPECT_TRUE(m.has_value()) << n.to_text();
    return m ? *m : -1;
}

// Draws up to `draws` notes on channel 0 and returns the message of the first FatalError thrown.
// Returns "(no error)" if every draw succeeds.
std::string fatal_message_of_draws(const ClipGenome& g, int draws) {
    try {
        for (int k = 0; k < draws; ++k) g.random_note(0);
    } catch (const FatalError& e) {
        return e.message;
    }
    return "(no error)";
}

class RandomClip : public ::testing::Test {
protected:
    // Seeds the shared generator with 1 before each test, so the counts and tolerances below hold
    // on every run.
    void SetUp() override { rng().seed(1); }
};

}  // namespace

// With the default configuration, each note is asserted to be a minor-scale note rooted at 62,
// offset at most 14 steps, and within MIDI 24..95.
TEST_F(RandomClip, NoteStaysInScaleAndRange) {
    const ClipGenome g = genome_with(default_test_config());
    int wide = 0;
    for (int k = 0; k < 5000; ++k) {
        const Note n = g.random_note(0);
        ASSERT_EQ(n.kind, Note::Kind::Min);
        ASSERT_EQ(n.root, 62);
        ASSERT_LE(std::abs(n.offset), 14);
        const int m = midi_of(n);
        ASSERT_GE(m, 24);
        ASSERT_LE(m, 95);
        if (std::abs(n.offset) > 7) ++wide;
    }
    // Only the rarer wide draw (one in ten, and then only its larger half) leaves -7..=7.
    EXPECT_GT(wide, 0);
    // Since 250 of 5000 is 5%, this bound allows half of the one-in-ten wide draws.
    EXPECT_LT(wide, 250);

    Config narrow = default_test_config();
    narrow.note_min = {Note::make_raw(60)};
    narrow.note_max = {Note::make_raw(65)};
    const ClipGenome n = genome_with(narrow);
    std::set<int> seen;
    for (int k = 0; k < 3000; ++k) seen.insert(midi_of(n.random_note(0)));
    // Bounds of 60..65 leave only the D natural minor members 60, 62, 64 and 65, so 61 and 63
    // never appear.
    EXPECT_EQ(seen, (std::set<int>{60, 62, 64, 65}));  // C, D, E, F of D natural minor
}

// A channel picks its scale entry by channel modulo the number of entries. Channel 4 gives 4 % 2 =
// 0, the raw entry, and channel 5 gives entry 1, major rooted at 40.
TEST_F(RandomClip, NoteEntryChosenByChannelModuloScaleLength) {
    Config c = default_test_config();
    c.channels = {0, 5};
    c.note_scale = {Note::make_raw(60), Note::make_scale(Note::Kind::Maj, 40, 0)};
    // note_min has a single item, so entry 1 has no lower bound.
    c.note_min = {Note::make_raw(60)};
    c.note_max = {Note::make_raw(61), Note::make_raw(45)};
    const ClipGenome g = genome_with(c);
    std::set<int> low_seen;
    for (int k = 0; k < 3000; ++k) {
        const Note even = g.random_note(4);  // entry 0: raw notes in 60..=61
        ASSERT_EQ(even.kind, Note::Kind::Raw);
        ASSERT_TRUE(even.raw == 60 || even.raw == 61) << int(even.raw);
        const Note odd = g.random_note(5);  // entry 1: no lower bound, at most 45
        ASSERT_EQ(odd.kind, Note::Kind::Maj);
        ASSERT_EQ(odd.root, 40);
        ASSERT_LE(midi_of(odd), 45);
        low_seen.insert(midi_of(odd));
    }
    EXPECT_LT(*low_seen.begin(), 40);  // notes below the root are allowed on that channel
}

// Each bad configuration must end in a FatalError whose message starts by naming the field to
// change, followed by the offending note or the empty range.
TEST_F(RandomClip, NoteConfigurationErrors) {
    struct Case {
        Note scale;
        Note min;
        Note max;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        // candidates above 127 wrap to negative raw numbers
        {Note::make_raw(120), Note::make_raw(0), Note::make_raw(127), "try a different note_scale: \"invalid note: @-"},
        {Note::make_scale(Note::Kind::Min, 62, 0), Note::make_raw(-1), Note::make_raw(127),
         "try a different note_min: \"invalid note: @-1\""},
        {Note::make_scale(Note::Kind::Min, 62, 0), Note::make_raw(0), Note::make_scale(Note::Kind::Maj, 120, 14),
         "try a different note_max: \"invalid note: maj@120:14\""},
        // nothing within 14 scale steps of D4 reaches 100
        {Note::make_scale(Note::Kind::Min, 62, 0), Note::make_raw(100), Note::make_raw(100),
         "try a different note_min: no note within 14 steps of min@62:0 lies between @100 and @100"},
    };
    for (const Case& c : cases) {
        Config cfg = default_test_config();
        cfg.note_scale = {c.scale};
        cfg.note_min = {c.min};
        cfg.note_max = {c.max};
        // Many draws, so an error raised only by some draws still shows.
        const std::string msg = fatal_message_of_draws(genome_with(cfg), 200000);
        EXPECT_EQ(msg.substr(0, c.message_start.size()), c.message_start) << msg;
    }
    // A default genome has no configuration, so drawing a note throws.
    EXPECT_THROW(ClipGenome{}.random_note(0), FatalError);
}

TEST_F(RandomClip, RareButReachableNoteIsFound) {
    // Only the largest step (+14 degrees, two octaves) lands on 84: rare, but it must be found.
    Config cfg = default_test_config();
    cfg.note_scale = {Note::make_scale(Note::Kind::Maj, 60, 0)};
    cfg.note_min = {Note::make_raw(84)};
    cfg.note_max = {Note::make_raw(84)};
    const ClipGenome g = genome_with(cfg);
    // Each of five draws must return exactly maj@60:14 (84), so the draw reaches the single
    // reachable note every time instead of failing.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(g.random_note(0), Note::make_scale(Note::Kind::Maj, 60, 14));
}

// Over 20000 draws, all seven kinds from Pp to Fff appear, Mf takes about 60.5%, and F and Mp come
// out about equally often.
TEST_F(RandomClip, VelocityFromPpToFffMostlyMf) {
    std::map<Velocity::Kind, int> count;
    const int n = 20000;
    for (int k = 0; k < n; ++k) ++count[ClipGenome::random_velocity().kind];
    using K = Velocity::Kind;
    std::set<K> kinds;
    for (auto [k, _] : count) kinds.insert(k);
    EXPECT_EQ(kinds, (std::set<K>{K::Pp, K::P, K::Mp, K::Mf, K::F, K::Ff, K::Fff}));
    EXPECT_NEAR(count[K::Mf] / double(n), 0.605, 0.02);
    EXPECT_NEAR(count[K::F] / double(n), count[K::Mp] / double(n), 0.02);  // symmetric around Mf
}

// The denominator is always beats_per_bar, and the numerators are powers of two not above it. For
// 6 that gives 1, 2, 4, since 8 > 6, and for 192 it runs up to 128.
TEST_F(RandomClip, DurationsArePowersOfTwoOverBeatsPerBar) {
    const std::vector<std::pair<std::size_t, std::set<std::uint64_t>>> cases = {
        {1, {1}}, {4, {1, 2, 4}}, {6, {1, 2, 4}}, {192, {1, 2, 4, 8, 16, 32, 64, 128}}};
    for (const auto& [bpb, numerators] : cases) {
        Config c = default_test_config();
        c.beats_per_bar = bpb;
        const ClipGenome g = genome_with(c);
        std::set<std::uint64_t> seen;
        for (int k = 0; k < 2000; ++k) {
            const Duration d = g.random_duration();
            ASSERT_EQ(d.kind, Duration::Kind::Beats);
            ASSERT_EQ(d.b, bpb);
            seen.insert(d.a);
        }
        EXPECT_EQ(seen, numerators) << "beats_per_bar " << bpb;
    }
}

// Pulses run 2..16 and steps 2..32, with pulses at least steps / 4 and offset below steps. Over
// 20000 draws, offset 0 and offset steps - 1 both occur.
TEST_F(RandomClip, EuclidParametersKeepTheirBounds) {
    std::set<std::uint32_t> pulses, steps;
    bool offset_zero = false, offset_last = false;
    for (int k = 0; k < 20000; ++k) {
        const auto [p, s, o] = ClipGenome::random_euclid();
        ASSERT_GE(p, 2u);
        ASSERT_LE(p, s);
        ASSERT_LE(s, 32u);
        ASSERT_LT(o, s);
        ASSERT_GE(p, s / 4);
        pulses.insert(p);
        steps.insert(s);
        offset_zero |= o == 0;
        offset_last |= o == s - 1;
    }
    EXPECT_EQ(*pulses.begin(), 2u);
    EXPECT_EQ(*pulses.rbegin(), 16u);
    EXPECT_EQ(*steps.begin(), 2u);
    EXPECT_EQ(*steps.rbegin(), 32u);
    EXPECT_TRUE(offset_zero && offset_last);
}

TEST_F(RandomClip, InstructionKindsFollowTheCcWeightedRange) {
    // E controller entries; chances out of the draw range E * Y + 100.
    for (std::size_t e : {0u, 1u, 2u, 3u, 5u}) {
        Config c = default_test_config();
        c.channels = {2, 3};
        for (std::size_t k = 0; k < e; ++k)
            c.cc.push_back(CcItem{static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(70 + k), {20, 10}});
        const ClipGenome g = genome_with(c);
        // Each controller entry weighs Y = max(8 / (E + 1), 1). E = 3 gives Y = 2 and a range of
        // 106; E = 5 gives Y = 1 and a range of 105; E = 0 leaves the plain 100.
        const std::size_t y = std::max<std::size_t>(8 / (e + 1), 1);
        const double range = double(e * y + 100);

        const int n = 30000;
        int jmp = 0, note = 0, seq = 0, tick = 0;
        std::map<std::uint8_t, int> per_cc;
        for (int k = 0; k < n; ++k) {
            const Instruction ins = g.random_instruction();
            if (const auto* j = std::get_if<Jmp>(&ins.v)) {
                ++jmp;
                // Drawn jumps go back at most 20 instructions or stay put at 0.
                ASSERT_GE(j->offset, -20);
                ASSERT_LE(j->offset, 0);
            } else if (std::holds_alternative<Tick>(ins.v)) {
                ++tick;
            } else if (const auto* qn = action_of<QueueNote>(ins)) {
                ++note;
                ASSERT_TRUE(qn->channel == 2 || qn->channel == 3);
                ASSERT_EQ(qn->duration.b, 4u);
            } else if (const auto* qs = action_of<QueueSequence>(ins)) {
                ++seq;
                ASSERT_TRUE(qs->channel == 2 || qs->channel == 3);
                ASSERT_GE(qs->notes.size(), 1u);
                ASSERT_LE(qs->notes.size(), 9u);
            } else if (const auto* qc = action_of<QueueControl>(ins)) {
                // The control's channel field holds the cc entry index k, so its controller is 70
                // + k. The {20, 10} range is given high first.
                ASSERT_EQ(qc->control, 70 + qc->channel);
                ASSERT_GE(qc->value, 10);  // reversed range: drawn from the ordered pair
                ASSERT_LE(qc->value, 20);
                ++per_cc[qc->channel];
            }
        }
        const double tol = 0.012;
        EXPECT_NEAR(jmp / double(n), 8 / range, tol) << "E=" << e;
        EXPECT_NEAR(note / double(n), 12 / range, tol) << "E=" << e;
        EXPECT_NEAR(seq / double(n), 30 / range, tol) << "E=" << e;
        EXPECT_NEAR(tick / double(n), 50 / range, tol) << "E=" << e;
        EXPECT_EQ(per_cc.size(), e);
        // Each entry has its own share y / range, with a tighter tolerance than the kinds above.
        for (auto [entry, cnt] : per_cc) EXPECT_NEAR(cnt / double(n), y / range, 0.006) << "E=" << e << " entry " << int(entry);
    }
}

// A genome not yet initialised takes a full clip of 29 drawn instructions and the blueprint's
// configuration, keeping its own fitness and comment.
TEST_F(RandomClip, FromBlueprintFillsOnlyFreshClips) {
    const auto cfg = shared_test_config();
    const ClipGenome blueprint = test_blueprint(cfg);

    int jumps_to_next = 0, total = 0;
    for (int k = 0; k < 200; ++k) {
        ClipGenome fresh;
        fresh.fitness = 3.0f;
        fresh.comment = "kept";
        fresh.clip = {control(1, 1)};
        const ClipGenome g = ClipGenome::from_blueprint(fresh, blueprint);
        ASSERT_EQ(g.clip.size(), 29u);
        ASSERT_TRUE(g.init);
        ASSERT_EQ(g.cfg, cfg);
        ASSERT_EQ(g.fitness, 3.0f);
        ASSERT_EQ(g.comment, "kept");
        for (const Instruction& ins : g.clip) {
            ++total;
            // A Jmp{0} could be a leftover placeholder or a drawn zero jump. Drawn ones come to
            // 8/100 × 1/21 ≈ 0.38%, below the 1.2% bound.
            if (ins == Instruction{Jmp{0}}) ++jumps_to_next;
        }
    }
    // Every placeholder was replaced; a drawn jump is 0 in 8 of 2100 draws.
    EXPECT_LT(jumps_to_next / double(total), 0.012);

    // A filled clip keeps its instructions and only takes the new configuration.
    ClipGenome filled;
    // Because init is set, the clip is kept as is, and only the configuration is replaced.
    filled.init = true;
    filled.clip = {control(1, 2), Instruction{Jmp{0}}};
    filled.cfg = shared_test_config();
    const ClipGenome same = ClipGenome::from_blueprint(filled, blueprint);
    EXPECT_EQ(same.clip, filled.clip);
    EXPECT_EQ(same.cfg, cfg);

    Config empty_cfg = default_test_config();
    // A length of 0 still marks the genome as initialised, with an empty clip.
    empty_cfg.clip_init_len = 0;
    const ClipGenome empty = ClipGenome::from_blueprint(ClipGenome{}, test_blueprint(shared_test_config(empty_cfg)));
    EXPECT_TRUE(empty.clip.empty());
    EXPECT_TRUE(empty.init);

    // A blueprint without a configuration cannot fill a clip and throws.
    EXPECT_THROW(ClipGenome::from_blueprint(ClipGenome{}, ClipGenome{}), FatalError);
}

namespace {

// A clip of controller changes: the mutation can only replace them (no cc entries to draw),
// so every changed position shows.
ClipGenome control_clip(std::size_t n) {
    ClipGenome g = genome_with(default_test_config());
    g.init = true;
    g.fitness = 1.5f;
    g.comment = "c";
    for (std::size_t k = 0; k < n; ++k) g.clip.push_back(control(7, static_cast<std::uint8_t>(k)));
    return g;
}

// Counts positions whose instruction differs; both clips must be the same length.
std::size_t changed_positions(const ClipGenome& before, const ClipGenome& after) {
    EXPECT_EQ(before.clip.size(), after.clip.size());
    std::size_t changed = 0;
    for (std::size_t k = 0; k < before.clip.size(); ++k) changed += before.clip[k] != after.clip[k];
    return changed;
}

}  // namespace

// With k = rate × length, the cases expect the whole part of k in changes at distinct positions:
// 29, 6, 2 (from 2.9) and 0.
TEST_F(RandomClip, MutateChangesRateTimesLengthDistinctPositions) {
    struct Case {
        float rate;
        std::size_t len;
        std::size_t expected;
    };
    for (const Case& c : {Case{1.0f, 29, 29}, Case{0.3f, 20, 6}, Case{0.1f, 29, 2}, Case{0.0f, 29, 0}}) {
        for (int trial = 0; trial < 50; ++trial) {
            const ClipGenome before = control_clip(c.len);
            ClipGenome after = before;
            after.mutate(c.rate);
            ASSERT_EQ(changed_positions(before, after), c.expected) << "rate " << c.rate << " len " << c.len;
            // Mutation touches only the clip; fitness, comment and init stay as they were.
            ASSERT_EQ(after.fitness, before.fitness);
            ASSERT_EQ(after.comment, before.comment);
            ASSERT_TRUE(after.init);
        }
    }
    // k = 0.5: one change in about half of the calls, never more.
    int once = 0;
    const int n = 4000;
    for (int trial = 0; trial < n; ++trial) {
        const ClipGenome before = control_clip(10);
        ClipGenome after = before;
        after.mutate(0.05f);
        const std::size_t changed = changed_positions(before, after);
        ASSERT_LE(changed, 1u);
        once += changed == 1;
    }
    EXPECT_NEAR(once / double(n), 0.5, 0.03);

    // Mutating an empty clip leaves it empty.
    ClipGenome empty = genome_with(default_test_config());
    empty.mutate(1.0f);
    EXPECT_TRUE(empty.clip.empty());
}

// At rate 1, each instruction either redraws exactly one field or is replaced. That gives four
// equal outcomes for a note and five for a sequence, so about 25% and 20% each.
TEST_F(RandomClip, MutateChangesOneFieldOrReplaces) {
    Config c = default_test_config();
    c.channels = {0, 1};
    c.note_scale = {Note::make_scale(Note::Kind::Min, 62, 0), Note::make_scale(Note::Kind::Maj, 40, 0)};
    const auto cfg = shared_test_config(c);
    // Marker values that no draw produces.
    const Note marker_note = Note::make_raw(100);
    const Velocity marker_vel = Velocity::make_raw(1);
    const Duration marker_dur = Duration::ticks(7);

    const QueueNote qn{1, marker_note, marker_vel, marker_dur};
    const QueueSequence qs{1, {marker_note}, marker_vel, marker_dur, 1, 1, 0};
    std::map<std::string, int> note_count, seq_count;
    const int n = 5000;
    for (int trial = 0; trial < n; ++trial) {
        ClipGenome g;
        g.cfg = cfg;
        g.init = true;
        // Both instructions are on channel 1, so a redrawn note must come from entry 1's major
        // scale.
        g.clip = {Instruction{Call{Action{qn}}}, Instruction{Call{Action{qs}}}};
        g.mutate(1.0f);

        const auto* mn = action_of<QueueNote>(g.clip[0]);
        std::string what = "replaced";
        // Any result that is not a channel-1 note with exactly one field off its marker counts as
        // a replacement.
        if (mn && mn->channel == 1) {
            const int diffs = (mn->note != marker_note) + (mn->velocity != marker_vel) + (mn->duration != marker_dur);
            if (diffs == 1) {
                what = mn->note != marker_note ? "note" : mn->velocity != marker_vel ? "velocity" : "duration";
                if (what == "note") {
                    ASSERT_EQ(mn->note.kind, Note::Kind::Maj);  // the channel's own scale
                }
            }
        }
        ++note_count[what];

        const auto* ms = action_of<QueueSequence>(g.clip[1]);
        what = "replaced";
        if (ms && ms->channel == 1) {
            // The Euclid group counts as one field: any change to pulses, steps or offset marks it
            // changed.
            const bool notes = ms->notes != qs.notes, vel = ms->velocity != marker_vel, step = ms->step != marker_dur,
                       euclid = ms->pulses != 1 || ms->steps != 1 || ms->offset != 0;
            if (notes + vel + step + euclid == 1) {
                what = notes ? "notes" : vel ? "velocity" : step ? "step" : "euclid";
                if (notes) {
                    ASSERT_TRUE(ms->notes.size() >= 1 && ms->notes.size() <= 9);
                }
            }
        }
        ++seq_count[what];
    }
    for (const char* k : {"note", "velocity", "duration", "replaced"}) EXPECT_NEAR(note_count[k] / double(n), 0.25, 0.03) << k;
    for (const char* k : {"notes", "velocity", "step", "euclid", "replaced"})
        EXPECT_NEAR(seq_count[k] / double(n), 0.2, 0.03) << k;
}
