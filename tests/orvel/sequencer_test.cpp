// Note scheduler, Euclidean patterns and tick clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sequencer.hpp"
#include "support/address_limit.hpp"

namespace {

using namespace orvel;

// Builds a three-byte message whose first byte is 0x90 plus the channel, the same shape the
// sequencer stores; off and cc below differ only in the base byte (0x80, 0xB0).
Bytes on(std::uint8_t c, std::uint8_t n, std::uint8_t v) { return {static_cast<std::uint8_t>(0x90 + c), n, v}; }
Bytes off(std::uint8_t c, std::uint8_t n, std::uint8_t v) { return {static_cast<std::uint8_t>(0x80 + c), n, v}; }
Bytes cc(std::uint8_t c, std::uint8_t k, std::uint8_t x) { return {static_cast<std::uint8_t>(0xB0 + c), k, x}; }
// The single-byte clock message that next_tick puts first in a tick's output when the clock is on.
const Bytes kClock{0xF8};

// Parses one command line and returns the Action held in its Call alternative; a failed parse is
// reported with the offending line text.
Action act(const std::string& line) {
    auto i = Instruction::parse(line);
    EXPECT_TRUE(i.has_value()) << line;
    return std::get<Call>(i->v).action;
}

// Turns success into the literal "<ok>" so that success and each error text can be compared as
// strings in one EXPECT_EQ.
std::string err(const Result<void>& r) { return r ? std::string("<ok>") : r.error(); }

// Returns a copy of the messages scheduled at tick t, or an empty list when nothing is there, so
// "no entry" and "empty entry" look the same to the tests.
std::vector<Bytes> at(const Sequencer& s, std::uint64_t t) {
    auto it = s.events.find(t);
    return it == s.events.end() ? std::vector<Bytes>{} : it->second;
}

// Uses at(), so asking for a key that is not sounding throws and fails the test; the value is the
// key's end tick, or HELD_NOTE for a held note.
std::uint64_t end_of(const Sequencer& s, std::uint8_t c, std::uint8_t n) { return s.sounding.at({c, n}); }

// ---- queue_note ------------------------------------------------------------------------------

struct NoteCase {
    const char* what;
    // von is the note-on velocity and voff the note-off velocity; error is the exact refusal text
    // expected.
    std::uint8_t c, n, von, voff;
    const char* error;
};

TEST(QueueNote, RefusalsInOrderLeaveStateUnchanged) {
    // The rows pin the order of checks: channel, then note, then on-velocity, then off-velocity,
    // with the channel checked after chan_map is applied, so channel 3 is reported as 16 and
    // channel 4 as 200 even though its note 128 is also bad.
    const NoteCase cases[] = {
        {"channel first", 16, 200, 200, 200, "invalid channel: 16"},
        {"channel 255", 255, 60, 64, 0, "invalid channel: 255"},
        {"then note", 0, 128, 200, 200, "invalid note: 128"},
        {"then on-velocity", 0, 60, 130, 140, "invalid velocity: 130"},
        {"then off-velocity", 0, 60, 64, 140, "invalid velocity: 140"},
        {"mapped channel", 3, 60, 64, 0, "invalid channel: 16"},
        {"mapped to 200 hides nothing", 4, 128, 64, 0, "invalid channel: 200"},
    };
    for (const auto& k : cases) {
        // A fresh sequencer per row, so state left by one refusal cannot hide another.
        Sequencer s(false, 10);
        s.chan_map = {{3, 16}, {4, 200}};
        // Arguments are channel, note, on-velocity, off-velocity, start tick, limited, length in
        // ticks and skip_allocated.
        EXPECT_EQ(err(s.queue_note(k.c, k.n, k.von, k.voff, 0, true, 12, false)), k.error) << k.what;
        EXPECT_TRUE(s.events.empty()) << k.what;
        EXPECT_TRUE(s.sounding.empty()) << k.what;
    }
}

TEST(QueueNote, MappedChannelIsUsed) {
    // chan_map sends input channel 20 to channel 2; the note-off lands at 5 + 12 = 17, which is
    // also the recorded end tick.
    Sequencer s(false, 10);
    s.chan_map[20] = 2;
    ASSERT_EQ(err(s.queue_note(20, 60, 64, 0, 5, true, 12, false)), "<ok>");
    EXPECT_EQ(at(s, 5), (std::vector<Bytes>{on(2, 60, 64)}));
    EXPECT_EQ(at(s, 17), (std::vector<Bytes>{off(2, 60, 0)}));
    EXPECT_EQ(end_of(s, 2, 60), 17u);
}

TEST(QueueNote, LimitedNoteSchedulesItsNoteOff) {
    Sequencer s(false, 10);
    // Start 10 plus length 48 puts the note-off at 58, carrying the off-velocity 7.
    ASSERT_EQ(err(s.queue_note(1, 60, 100, 7, 10, true, 48, false)), "<ok>");
    EXPECT_EQ(at(s, 10), (std::vector<Bytes>{on(1, 60, 100)}));
    EXPECT_EQ(at(s, 58), (std::vector<Bytes>{off(1, 60, 7)}));
    EXPECT_EQ(s.events.size(), 2u);
    EXPECT_EQ(end_of(s, 1, 60), 58u);
}

TEST(QueueNote, HeldNoteCarriesTheMarkAndIsStopped) {
    Sequencer s(false, 10);
    // An unlimited note queues only its note-on; the key is marked HELD_NOTE, the largest 64-bit
    // value, and the length 999 is ignored.
    ASSERT_EQ(err(s.queue_note(0, 60, 64, 0, 0, false, 999, false)), "<ok>");
    EXPECT_EQ(at(s, 0), (std::vector<Bytes>{on(0, 60, 64)}));
    EXPECT_EQ(s.events.size(), 1u);
    EXPECT_EQ(end_of(s, 0, 60), HELD_NOTE);
    EXPECT_EQ(HELD_NOTE, std::numeric_limits<std::uint64_t>::max());
    // A stop request (limited, length 0) at a later tick.
    ASSERT_EQ(err(s.queue_note(0, 60, 64, 33, 30, true, 0, false)), "<ok>");
    EXPECT_EQ(at(s, 30), (std::vector<Bytes>{off(0, 60, 33)}));
    EXPECT_EQ(end_of(s, 0, 60), 30u);
}

TEST(QueueNote, SoundingKeyRefusals) {
    Sequencer s(false, 10);
    // The key (0, 60) now sounds until tick 12, so every request for it at ticks 0 to 11 below
    // meets it.
    ASSERT_EQ(err(s.queue_note(0, 60, 64, 0, 0, true, 12, false)), "<ok>");
    const auto before = s.events;
    EXPECT_EQ(err(s.queue_note(0, 60, 64, 0, 0, true, 12, false)), "already allocated note: 60");
    EXPECT_EQ(err(s.queue_note(0, 60, 64, 0, 11, false, 0, false)), "already allocated note: 60");
    // Stopping a limited note is refused even when skip_allocated is set.
    EXPECT_EQ(err(s.queue_note(0, 60, 64, 0, 5, true, 0, false)), "cannot stop limited note: 60");
    EXPECT_EQ(err(s.queue_note(0, 60, 64, 0, 5, true, 0, true)), "cannot stop limited note: 60");
    // With skip_allocated a clashing new note is silently passed over: success, but nothing is
    // queued and the end tick stays 12.
    EXPECT_EQ(err(s.queue_note(0, 60, 64, 0, 3, true, 12, true)), "<ok>");  // passed over
    EXPECT_EQ(s.events, before);
    EXPECT_EQ(end_of(s, 0, 60), 12u);
    // Another channel or key is free.
    EXPECT_EQ(err(s.queue_note(1, 60, 64, 0, 0, true, 12, false)), "<ok>");
    EXPECT_EQ(err(s.queue_note(0, 61, 64, 0, 0, true, 12, false)), "<ok>");
}

TEST(QueueNote, KeyEndingNowIsFreeNoteOffFirst) {
    // The first note ends at 12, so at tick 12 the key is free again; the new note-on is appended
    // after the old note-off in that tick's list, and its end is 12 + 12 = 24.
    Sequencer s(false, 10);
    ASSERT_EQ(err(s.queue_note(0, 60, 64, 0, 0, true, 12, false)), "<ok>");
    ASSERT_EQ(err(s.queue_note(0, 60, 80, 0, 12, true, 12, false)), "<ok>");
    EXPECT_EQ(at(s, 12), (std::vector<Bytes>{off(0, 60, 0), on(0, 60, 80)}));
    EXPECT_EQ(end_of(s, 0, 60), 24u);
}

TEST(QueueNote, StopOnFreeKeySendsNoteOff) {
    Sequencer s(false, 10);
    // A stop on a key that is not sounding still queues a note-off and records the stop tick as
    // the key's end.
    ASSERT_EQ(err(s.queue_note(0, 60, 64, 64, 7, true, 0, false)), "<ok>");
    EXPECT_EQ(at(s, 7), (std::vector<Bytes>{off(0, 60, 64)}));
    EXPECT_EQ(end_of(s, 0, 60), 7u);
    // The key stays free: a new note at the same tick is accepted.
    EXPECT_EQ(err(s.queue_note(0, 60, 64, 0, 7, true, 1, false)), "<ok>");
}

TEST(QueueNote, UnsupportedVersionIsAnErrorAfterEveryOtherCheck) {
    // Version 11 is unsupported: input checks still run first, then every note, stop and control
    // change is refused with the same text and nothing is stored.
    Sequencer s(true, 11);
    EXPECT_EQ(err(s.queue_note(16, 60, 64, 0, 0, true, 12, false)), "invalid channel: 16");
    EXPECT_EQ(err(s.queue_note(0, 60, 64, 0, 0, true, 12, false)), "not implemented: MIDI 11 unsupported");
    EXPECT_EQ(err(s.queue_note(0, 60, 64, 0, 0, false, 0, false)), "not implemented: MIDI 11 unsupported");
    EXPECT_EQ(err(s.queue_note(0, 60, 64, 0, 0, true, 0, false)), "not implemented: MIDI 11 unsupported");
    EXPECT_EQ(err(s.queue_action(act("cc 0 7 100"), 48, false)), "not implemented: MIDI 11 unsupported");
    EXPECT_TRUE(s.events.empty());
    EXPECT_TRUE(s.sounding.empty());
    // Under an unsupported version even the clock is not emitted, though the clock flag is on.
    EXPECT_TRUE(s.next_tick(48).empty());  // the clock cannot be encoded: left out
    EXPECT_TRUE(s.stop().empty());
}

TEST(QueueNote, Version20StoresPackets) {
    // Under version 20 the tick's output holds an empty entry where the clock goes, then an 8-byte
    // packet; only its first four bytes are compared.
    Sequencer s(true, 20);
    ASSERT_EQ(err(s.queue_note(3, 60, 127, 0, 0, true, 2, false)), "<ok>");
    const auto t0 = s.next_tick(48);
    ASSERT_EQ(t0.size(), 2u);
    EXPECT_EQ(t0[0], Bytes{});  // the clock under version 20
    ASSERT_EQ(t0[1].size(), 8u);
    EXPECT_EQ((Bytes{t0[1][0], t0[1][1], t0[1][2], t0[1][3]}), (Bytes{0x43, 0x93, 0x3C, 0x00}));
}

// ---- queue_action ----------------------------------------------------------------------------

struct ActionCase {
    // A command line and the exact error it must give.
    const char* line;
    const char* error;
};

TEST(QueueAction, Refusals) {
    // Commands are "n channel note dynamic length", "cc channel control value" and "s channel
    // notes dynamic step pulses steps offset". For n the note is converted before the length and
    // both before the channel; for s the pulse, offset and length checks come before channel and
    // note.
    const ActionCase cases[] = {
        {"n 16 @60 mf 1/4", "invalid channel: 16"},
        {"n 0 @-1 mf 1/4", "invalid note: @-1"},
        {"n 0 maj@120:14 mf 1/4", "invalid note: maj@120:14"},
        {"n 16 maj@120:14 mf 1/0", "invalid note: maj@120:14"},  // the note is converted first
        {"n 16 @60 mf 1/0", "invalid duration: 1/0"},            // then the duration
        {"cc 16 128 128", "invalid channel: 16"},
        {"cc 0 128 128", "invalid control: 128"},
        {"cc 0 7 128", "invalid value: 128"},
        {"s 0 @60 f 1/16 9 8 0", "pulses exceed steps: 9 > 8"},
        {"s 0 @60 f * 9 8 0", "pulses exceed steps: 9 > 8"},
        {"s 0 @60 f 1/16 3 8 8", "offset not below steps: 8 >= 8"},
        {"s 0 @60 f * 3 8 8", "offset not below steps: 8 >= 8"},
        {"s 0 @60 f * 3 8 0", "requires finite duration"},
        {"s 0 @60 f * 0 0 5", "requires finite duration"},  // steps 0: no offset check
        {"s 0 @60 f - 3 8 0", "ticks cannot be 0"},
        {"s 0 @60 f 0t 3 8 0", "ticks cannot be 0"},
        {"s 0 @60 f 1/256 3 8 0", "ticks cannot be 0"},
        {"s 0 @60 f 1/0 3 8 0", "ticks cannot be 0"},
        {"s 16 @60 f 1/16 3 8 0", "invalid channel: 16"},
        {"s 0 maj@120:14 f 1/16 3 8 0", "invalid note: maj@120:14"},
    };
    // At 48 ticks per beat the steps "-", "0t", "1/256" and "1/0" all give zero ticks, which a
    // sequence refuses, while "n" refuses "1/0" as a bad duration.
    for (const auto& k : cases) {
        Sequencer s(false, 10);
        EXPECT_EQ(err(s.queue_action(act(k.line), 48, false)), k.error) << k.line;
        EXPECT_TRUE(s.events.empty()) << k.line;
        EXPECT_TRUE(s.sounding.empty()) << k.line;
    }
}

TEST(QueueAction, HeldNoteThenStopUsesTheVelocity) {
    Sequencer s(false, 10);
    // mf gives velocity 64; "*" holds the note with no note-off queued.
    ASSERT_EQ(err(s.queue_action(act("n 0 @60 mf *"), 48, false)), "<ok>");
    // Setting tick directly moves the current tick without dropping what is already scheduled.
    s.tick = 96;  // later tick, the schedule kept
    // The stop sends its note-off at the current tick 96 with the dynamic's velocity as the
    // off-velocity.
    ASSERT_EQ(err(s.queue_action(act("n 0 @60 mf -"), 48, false)), "<ok>");
    EXPECT_EQ(at(s, 0), (std::vector<Bytes>{on(0, 60, 64)}));
    EXPECT_EQ(at(s, 96), (std::vector<Bytes>{off(0, 60, 64)}));
    // A second stop: the key is no longer sounding, the note-off goes out again.
    s.tick = 97;
    // The key ended at 96, so at 97 it is free and the stop is sent again, here with ff's velocity
    // 96.
    ASSERT_EQ(err(s.queue_action(act("n 0 @60 ff -"), 48, false)), "<ok>");
    EXPECT_EQ(at(s, 97), (std::vector<Bytes>{off(0, 60, 96)}));
}

TEST(QueueAction, NoteLengthsAndTicksZeroIsAStop) {
    Sequencer s(false, 10);
    // With 48 ticks per beat, 3/8 is one and a half beats, so the note-off lands at tick 72.
    ASSERT_EQ(err(s.queue_action(act("n 0 @60 mf 3/8"), 48, false)), "<ok>");
    EXPECT_EQ(at(s, 72), (std::vector<Bytes>{off(0, 60, 0)}));
    ASSERT_EQ(err(s.queue_action(act("n 0 @62 mf 5t"), 48, false)), "<ok>");
    EXPECT_EQ(at(s, 5), (std::vector<Bytes>{off(0, 62, 0)}));
    // Zero ticks makes this a stop, so only a note-off is queued; all three messages share tick 0
    // in call order.
    ASSERT_EQ(err(s.queue_action(act("n 0 @64 mf 0t"), 48, false)), "<ok>");  // a stop: off only
    EXPECT_EQ(at(s, 0), (std::vector<Bytes>{on(0, 60, 64), on(0, 62, 64), off(0, 64, 0)}));
    // @60 sounds until 72, so both a stop and a new note for it are refused.
    EXPECT_EQ(err(s.queue_action(act("n 0 @60 mf -"), 48, false)), "cannot stop limited note: 60");
    EXPECT_EQ(err(s.queue_action(act("n 0 @60 mf 1/4"), 48, false)), "already allocated note: 60");
}

TEST(QueueAction, ControlChangeIsScheduledAtTheCurrentTick) {
    Sequencer s(false, 10);
    s.chan_map[1] = 9;
    // advance(3) moves the current tick to 3, where the control change is placed on mapped channel
    // 9.
    s.advance(3);
    ASSERT_EQ(err(s.queue_action(act("cc 1 74 100"), 48, false)), "<ok>");
    EXPECT_EQ(at(s, 3), (std::vector<Bytes>{cc(9, 74, 100)}));
    EXPECT_TRUE(s.sounding.empty());
}

TEST(QueueAction, EuclideanSequenceOfTwoNotes) {
    Sequencer s(false, 10);
    // Three pulses over eight steps give x..x..x.; a 1/16 step is 12 ticks, so onsets fall at 0,
    // 36 and 72, taking the note list in turn (57, 59, 57), each one step long.
    ASSERT_EQ(err(s.queue_action(act("s 0 @57,@59 mf 1/16 3 8 0"), 48, false)), "<ok>");
    const std::vector<std::pair<std::uint64_t, std::uint8_t>> onsets = {{0, 57}, {36, 59}, {72, 57}};
    EXPECT_EQ(s.events.size(), 6u);
    for (auto [t, n] : onsets) {
        EXPECT_EQ(at(s, t), (std::vector<Bytes>{on(0, n, 64)})) << t;
        EXPECT_EQ(at(s, t + 12), (std::vector<Bytes>{off(0, n, 0)})) << t;
    }
}

TEST(QueueAction, SequenceConvertsOnlyTheNotesItReaches) {
    Sequencer s(false, 10);
    // With one onset only the first note is used, so the bad second note is never converted and
    // the call succeeds.
    EXPECT_EQ(err(s.queue_action(act("s 0 @60,maj@120:14 f 1/16 1 4 0"), 48, false)), "<ok>");
    // Two onsets: the second note fails, the first step stays queued.
    Sequencer t(false, 10);
    // With two onsets the first is queued before the second note fails, so a refused sequence can
    // leave earlier steps scheduled.
    EXPECT_EQ(err(t.queue_action(act("s 0 @60,maj@120:14 f 1/16 2 4 0"), 48, false)),
              "invalid note: maj@120:14");
    EXPECT_EQ(t.events.size(), 2u);
    EXPECT_EQ(end_of(t, 0, 60), 12u);
}

TEST(QueueAction, SequenceStepsAndSkipAllocated) {
    Sequencer s(false, 10);
    ASSERT_EQ(err(s.queue_note(0, 60, 64, 0, 0, false, 0, false)), "<ok>");  // held @60
    // Four pulses over four steps alternate 60, 62, 60, 62 at ticks 0, 12, 24 and 36.
    const Action seq = act("s 0 @60,@62 f 1/16 4 4 0");
    // Without skipping, the first step hits the held @60 and the whole call stops there, leaving
    // only the held note-on.
    EXPECT_EQ(err(s.queue_action(seq, 48, false)), "already allocated note: 60");
    EXPECT_EQ(s.events.size(), 1u);
    // With skip_allocated the @60 steps are passed over and the @62 steps are queued.
    ASSERT_EQ(err(s.queue_action(seq, 48, true)), "<ok>");
    // With skipping only the @62 steps are queued, at f's velocity 80; tick 24 holds just the
    // note-off because the @60 step there was passed over.
    EXPECT_EQ(at(s, 12), (std::vector<Bytes>{on(0, 62, 80)}));
    EXPECT_EQ(at(s, 24), (std::vector<Bytes>{off(0, 62, 0)}));
    EXPECT_EQ(at(s, 36), (std::vector<Bytes>{on(0, 62, 80)}));
    EXPECT_EQ(end_of(s, 0, 60), HELD_NOTE);
}

TEST(QueueAction, SequenceWithoutNotes) {
    Action a = act("s 0 @60 f 1/16 1 4 0");
    // Emptying the note list directly gives a sequence the parser would not produce.
    std::get<QueueSequence>(a.v).notes.clear();
    Sequencer s(false, 10);
    EXPECT_EQ(err(s.queue_action(a, 48, false)), "sequence has no notes");
    // With no pulses there is no onset to take a note for, so the empty list is not refused.
    std::get<QueueSequence>(a.v).pulses = 0;
    EXPECT_EQ(err(s.queue_action(a, 48, false)), "<ok>");
}

// ---- next_tick, advance, stop ------------------------------------------------------------------

TEST(NextTick, ClockFirstOnEverySecondTick) {
    // At 48 ticks per beat the clock goes out every second tick, ahead of any note messages due
    // that tick; delivered ticks are removed from events.
    Sequencer s(true, 10);
    ASSERT_EQ(err(s.queue_note(0, 60, 64, 0, 2, true, 1, false)), "<ok>");
    const std::vector<std::vector<Bytes>> want = {
        {kClock}, {}, {kClock, on(0, 60, 64)}, {off(0, 60, 0)}, {kClock}, {},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(s.tick, i);
        EXPECT_EQ(s.next_tick(48), want[i]) << "tick " << i;
    }
    EXPECT_EQ(s.tick, want.size());
    EXPECT_TRUE(s.events.empty());
}

TEST(NextTick, NoClockWhenOffAndClockRateFollowsTicksPerBeat) {
    Sequencer s(false, 10);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(s.next_tick(48).empty());
    Sequencer c(true, 10);
    std::vector<std::size_t> sizes;
    // 96 ticks per beat gives one clock every fourth tick.
    for (int i = 0; i < 8; ++i) sizes.push_back(c.next_tick(96).size());  // every 4th tick
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 0, 0, 0, 1, 0, 0, 0}));
    Sequencer d(true, 10);
    // 12 ticks per beat divides by 24 to zero, which is treated as a clock on every tick.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.next_tick(12).size(), 1u);  // q / 24 = 0: every tick
}

TEST(Advance, EqualsDiscardedNextTicks) {
    // The counts include 0 and values past the end of the queued pattern.
    for (std::uint64_t n : {0u, 1u, 5u, 13u, 200u}) {
        Sequencer a(true, 10), b(true, 10);
        for (Sequencer* s : {&a, &b}) {
            ASSERT_EQ(err(s->queue_action(act("s 0 @60 f 1/16 5 8 0"), 48, false)), "<ok>");
            // Both sequencers first move two ticks in, so advance is compared from a non-zero
            // start.
            s->advance(2);
        }
        a.advance(n);
        // advance(n) must leave the same tick and the same remaining events as n calls to
        // next_tick whose output is thrown away.
        for (std::uint64_t i = 0; i < n; ++i) b.next_tick(48);
        EXPECT_EQ(a.tick, b.tick);
        EXPECT_EQ(a.events, b.events) << n;
    }
}

TEST(Stop, SilencesSoundingNotesAndResets) {
    Sequencer s(false, 10);
    ASSERT_EQ(err(s.queue_note(0, 60, 64, 0, 0, false, 0, false)), "<ok>");  // held
    ASSERT_EQ(err(s.queue_note(1, 62, 64, 0, 0, true, 4, false)), "<ok>");   // ended at 4
    ASSERT_EQ(err(s.queue_note(2, 64, 64, 0, 0, true, 10, false)), "<ok>");  // ends exactly at 10
    ASSERT_EQ(err(s.queue_note(3, 65, 64, 0, 0, true, 9, false)), "<ok>");   // ended at 9
    // At tick 10 the held note and the note ending exactly at 10 still count as sounding; the
    // notes ending at 4 and 9 do not.
    s.advance(10);
    auto offs = s.stop();
    // The order of stop's note-offs is not checked, so they are sorted before comparing.
    std::sort(offs.begin(), offs.end());
    EXPECT_EQ(offs, (std::vector<Bytes>{off(0, 60, 0), off(2, 64, 0)}));
    // stop also resets the tick to 0 and clears events and sounding, so a second stop returns
    // nothing.
    EXPECT_EQ(s.tick, 0u);
    EXPECT_TRUE(s.events.empty());
    EXPECT_TRUE(s.sounding.empty());
    EXPECT_TRUE(s.stop().empty());
}

// ---- bookkeeping-only mode ------------------------------------------------------------------------

TEST(BookkeepingOnly, SameResultsAndBookkeepingWithoutMessages) {
    // The clip mixes accepted commands with refused ones (channel 17, length 1/0, a held step) so
    // errors are compared too.
    const std::vector<std::string> clip = {
        "n 0 @60 mf *",  "s 1 @60,@64,@67 f 1/16 5 8 0", "n 0 @60 mf 1/4", "cc 0 7 100",  "n 0 @60 mf -",
        "n 0 @60 mf -",  "s 1 @60 f 1/16 3 8 0",         "n 17 @60 mf *",  "n 2 @62 f 0t", "s 0 @60 f * 1 2 0",
        "n 0 @61 mf 1/0"};
    for (std::uint32_t ver : {10u, 20u, 7u}) {
        Sequencer rec(true, ver);
        // A bookkeeping-only sequencer must return the same results and track the same sounding
        // keys as a recording one while storing no messages.
        Sequencer book = Sequencer::bookkeeping_only(true, ver);
        EXPECT_FALSE(book.record_messages);
        for (std::size_t i = 0; i < clip.size(); ++i) {
            const Action a = act(clip[i]);
            // skip_allocated alternates by index so both settings are exercised on the same clip.
            EXPECT_EQ(err(rec.queue_action(a, 48, i % 2 == 0)), err(book.queue_action(a, 48, i % 2 == 0)))
                << clip[i];
            EXPECT_EQ(rec.sounding, book.sounding) << clip[i];
            rec.next_tick(48);
            EXPECT_TRUE(book.next_tick(48).empty());
            EXPECT_EQ(rec.tick, book.tick);
        }
        EXPECT_TRUE(book.events.empty());
        EXPECT_TRUE(book.stop().empty());
        EXPECT_TRUE(book.sounding.empty());
        EXPECT_EQ(book.tick, 0u);
    }
}

// ---- euclid ----------------------------------------------------------------------------------

std::string pattern(std::uint32_t p, std::uint32_t n, std::uint32_t o) {
    // Renders a pattern as x for an onset and . for a rest.
    std::string s;
    for (bool b : euclid(p, n, o)) s += b ? 'x' : '.';
    return s;
}

TEST(Euclid, PatternTable) {
    struct Case {
        std::uint32_t p, n, o;
        const char* want;
    };
    // The offset rotates left: 3 of 8 with offset 1 is x..x..x. started one step later, giving
    // ..x..x.x.
    const Case cases[] = {
        {3, 8, 0, "x..x..x."},         {5, 8, 0, "x.xx.xx."},
        {3, 8, 1, "..x..x.x"},         {3, 8, 2, ".x..x.x."},
        {2, 5, 0, "x..x."},            {3, 4, 0, "x.xx"},
        {4, 12, 0, "x..x..x..x.."},    {5, 13, 0, "x..x.x..x.x.."},
        {7, 16, 0, "x..x.x.x..x.x.x."}, {5, 16, 0, "x...x..x..x..x.."},
        {9, 16, 0, "x.xx.x.x.xx.x.x."}, {1, 4, 0, "x..."},
        {4, 4, 0, "xxxx"},             {0, 4, 0, "...."},
        {0, 0, 0, ""},                 {1, 1, 0, "x"},
    };
    for (const auto& k : cases) EXPECT_EQ(pattern(k.p, k.n, k.o), k.want) << k.p << "," << k.n << "," << k.o;
}

TEST(Euclid, EveryPatternHasItsLengthAndPulses) {
    // Every pulse count up to every step count, with the largest offset n - 1, or 0 when there are
    // no steps.
    for (std::uint32_t n = 0; n <= 96; ++n)
        for (std::uint32_t p = 0; p <= n; ++p) {
            const auto f = euclid(p, n, n ? n - 1 : 0);
            ASSERT_EQ(f.size(), n);
            ASSERT_EQ(static_cast<std::uint32_t>(std::count(f.begin(), f.end(), true)), p) << p << "," << n;
        }
}

// The callback returns whether to go on, so at most at_most onsets are collected and huge patterns
// stop early.
std::vector<std::uint32_t> onsets_of(const EuclidPattern& e, std::size_t at_most = 16) {
    std::vector<std::uint32_t> out;
    e.for_each_onset([&](std::uint32_t i) {
        out.push_back(i);
        return out.size() < at_most;
    });
    return out;
}

std::vector<std::uint32_t> onsets_of(const std::vector<bool>& f) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < f.size(); ++i)
        if (f[i]) out.push_back(i);
    return out;
}

TEST(EuclidPattern, SameOnsetsAsEuclid) {
    // The lazy pattern must report the same onset count as euclid and list the same indices;
    // asking for one more than expected shows any extra onset.
    auto check = [](std::uint32_t p, std::uint32_t n, std::uint32_t o) {
        const EuclidPattern e(p, n, o);
        const auto want = onsets_of(euclid(p, n, o));
        ASSERT_EQ(e.onsets(), want.size()) << p << "," << n << "," << o;
        ASSERT_EQ(onsets_of(e, want.size() + 1), want) << p << "," << n << "," << o;
    };
    for (std::uint32_t n = 0; n <= 80; ++n)
        for (std::uint32_t p = 0; p <= n; ++p)
            for (std::uint32_t o = 0; o < std::max<std::uint32_t>(n, 1); ++o) check(p, n, o);
    // A fixed seed keeps the random cases the same on every run.
    std::mt19937 rng(7);
    for (int k = 0; k < 3000; ++k) {
        const std::uint32_t n = std::uniform_int_distribution<std::uint32_t>(81, 5000)(rng);
        const std::uint32_t p = std::uniform_int_distribution<std::uint32_t>(0, n)(rng);
        check(p, n, std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng));
    }
}

TEST(EuclidPattern, HugeStepCounts) {
    struct Case {
        std::uint32_t p, n, o;
        std::vector<std::uint32_t> first;  // the first onsets, at most 16
    };
    const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    // These step counts are far too large for euclid's vector, so only the lazy pattern is
    // checked, through its count and first onsets.
    const Case cases[] = {
        {1, 4'000'000'000u, 0, {0}},
        {1, 4'000'000'000u, 5, {3'999'999'995u}},
        {2, 4'000'000'000u, 0, {0, 2'000'000'000u}},
        {2, max, 0, {0, 2'147'483'648u}},  // an odd count: the longer gap comes first
        {3, 3'000'000'000u, 0, {0, 1'000'000'000u, 2'000'000'000u}},
        {3, 3'000'000'000u, 1, {999'999'999u, 1'999'999'999u, 2'999'999'999u}},
        {max, max, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {max - 1, max, 0, {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},  // as 3, 4: x.xx
        {0, max, 7, {}},
    };
    for (const Case& c : cases) {
        const EuclidPattern e(c.p, c.n, c.o);
        EXPECT_EQ(e.onsets(), c.p);
        EXPECT_EQ(onsets_of(e), c.first) << c.p << "," << c.n << "," << c.o;
    }
    // One rest among all-but-one onsets sits where euclid's groups put it, the last step.
    std::uint32_t last = 0, count = 0;
    // The callback returns true every time, so all 999999 onsets are visited and the last one is
    // compared with euclid's last onset.
    EuclidPattern(999'999, 1'000'000, 0).for_each_onset([&](std::uint32_t i) {
        last = i;
        ++count;
        return true;
    });
    EXPECT_EQ(count, 999'999u);
    EXPECT_EQ(last, onsets_of(euclid(999'999, 1'000'000, 0)).back());
}

TEST(QueueAction, SequenceOfHugeStepCountQueuesOnlyItsOnsets) {
    // Skipped where the support header reports the limit unsupported; otherwise the body runs
    // through in_limited_child and only its returned string is checked.
    if (cantovia::ADDRESS_LIMIT_UNSUPPORTED) GTEST_SKIP() << cantovia::ADDRESS_LIMIT_SKIP_REASON;
    const std::string got = cantovia::in_limited_child([] {
        Sequencer s(false, 10);
        s.tick = 10;
        std::string out;
        // 4000000000 steps with one pulse each: only the single onset and its note-off may be
        // queued.
        for (const char* line : {"s 0 @60 mf 1t 1 4000000000 0", "s 1 @62 mf 2t 1 4000000000 3999999999"}) {
            if (auto r = s.queue_action(act(line), 48, false); !r) out += r.error() + "\n";
        }
        // Status bytes 144 and 128 are on and off for channel 0, 145 and 129 for channel 1; the
        // first note plays at tick 10 for one tick, the second at 12 for two.
        for (auto t : {10u, 11u, 12u, 14u})
            for (const Bytes& b : at(s, t)) out += std::to_string(t) + ":" + std::to_string(b[0]) + " ";
        return out + std::to_string(s.events.size());
    });
    // The rotated pattern's one onset is its step 1: at tick 12, two ticks long.
    EXPECT_EQ(got, "10:144 11:128 12:145 14:129 4");
}

// ---- TickClock ----------------------------------------------------------------------------------

TEST(TickClock, NewRefusesZero) {
    // A tempo of 0 is refused with an error instead of a clock.
    auto zero = TickClock::new_(0);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error(), "BPM cannot be 0");
    const auto before = std::chrono::steady_clock::now();
    auto c = TickClock::new_(120);
    ASSERT_TRUE(c.has_value());
    // The anchor is taken during new_, so it lies between the two readings around the call.
    EXPECT_GE(c->anchor, before);
    EXPECT_LE(c->anchor, std::chrono::steady_clock::now());
    EXPECT_EQ(c->ticks, 0u);
    EXPECT_EQ(c->ticks_per_beat, 48u);
    EXPECT_EQ(c->bpm, 120u);
}

// Tick length is one minute in nanoseconds divided by bpm × 48 and truncated: 60e9 / (120 × 48) =
// 10416666.67, giving 10416666.
TEST(TickClock, TickLength) {
    struct Case {
        std::uint32_t bpm;
        std::int64_t ns;
    };
    const Case cases[] = {
        {120, 10416666},
        {40, 31250000},
        {1, 1250000000},
        {89478485, 13},     // 89478485 × 48 = 4294967280, just below the 32-bit limit
        {268435456, 13},    // × 48 = 3 × 2^32: held at 2^32 − 1 (wrapping would give 0)
        {0xFFFFFFFFu, 13},  // held at 2^32 − 1
    };
    for (const auto& k : cases) {
        auto c = TickClock::new_(k.bpm);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->tick_length(), std::chrono::nanoseconds(k.ns)) << k.bpm;
    }
}

TEST(TickClock, ElapsedBeats) {
    // 96 ticks at 48 per beat are two beats: eight sixteenths, or two quarters; 95 ticks round
    // down to one quarter, and a denominator of 0 gives beats(0, 0).
    auto c = *TickClock::new_(120);
    EXPECT_EQ(c.elapsed_beats(16), Duration::beats(0, 16));
    c.ticks = 96;
    EXPECT_EQ(c.elapsed_beats(16), Duration::beats(8, 16));
    EXPECT_EQ(c.elapsed_beats(4), Duration::beats(2, 4));
    c.ticks = 95;
    EXPECT_EQ(c.elapsed_beats(4), Duration::beats(1, 4));
    EXPECT_EQ(c.elapsed_beats(0), Duration::beats(0, 0));
}

}  // namespace
