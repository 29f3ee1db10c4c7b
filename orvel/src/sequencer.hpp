// Clip instructions and their text form; the note scheduler, Euclidean patterns, the tick clock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "debug.hpp"
#include "midi.hpp"
#include "units.hpp"
#include "work_check.hpp"

namespace orvel {

// ---- Instructions -------------------------------------------------------------

struct QueueNote {
    std::uint8_t channel = 0;
    Note note;
    Velocity velocity;
    Duration duration;
    friend bool operator==(const QueueNote&, const QueueNote&) = default;
};

struct QueueSequence {
    std::uint8_t channel = 0;
    std::vector<Note> notes;
    Velocity velocity;
    Duration step;
    std::uint32_t pulses = 0;
    std::uint32_t steps = 0;
    std::uint32_t offset = 0;
    friend bool operator==(const QueueSequence&, const QueueSequence&) = default;
};

struct QueueControl {
    std::uint8_t channel = 0;
    std::uint8_t control = 0;
    std::uint8_t value = 0;
    friend bool operator==(const QueueControl&, const QueueControl&) = default;
};

struct Action {
    std::variant<QueueNote, QueueSequence, QueueControl> v;
    friend bool operator==(const Action&, const Action&) = default;
};

struct Tick {
    Duration duration;
    friend bool operator==(const Tick&, const Tick&) = default;
};
struct Jmp {
    std::int32_t offset = 0;
    friend bool operator==(const Jmp&, const Jmp&) = default;
};
struct Call {
    Action action;
    friend bool operator==(const Call&, const Call&) = default;
};

struct Instruction {
    std::variant<Tick, Jmp, Call> v;

    // `check` is called while the note list of a step pattern is read or written, one item a
    // note.
    static Result<Instruction> parse(std::string_view line, WorkCheck check = {});
    std::string to_text(WorkCheck check = {}) const;

    friend bool operator==(const Instruction&, const Instruction&) = default;
};

DebugValue fmt_debug(const Action& a);
DebugValue fmt_debug(const Instruction& i);

// ---- Note scheduler, Euclidean patterns, tick clock -----------------------------

// Everything here runs on its caller's thread; nothing is shared.

// The end tick of a held note (queued with `Duration` Begin) in `Sequencer::sounding`.
inline constexpr std::uint64_t HELD_NOTE = std::numeric_limits<std::uint64_t>::max();

// Tick arithmetic that holds at the largest tick instead of wrapping.
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;
    return s < a ? HELD_NOTE : s;
}
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > HELD_NOTE / a) return HELD_NOTE;
    return a * b;
}

// Hash of a (channel, note) key of `Sequencer::sounding`.
struct ChannelNoteHash {
    std::size_t operator()(const std::pair<std::uint8_t, std::uint8_t>& k) const noexcept {
        return (static_cast<std::size_t>(k.first) << 8) | k.second;
    }
};

// Appends [first, last) to `to`, `WorkCheck::EVERY` instructions at a time with a check between.
void append_instructions(std::vector<Instruction>& to, std::vector<Instruction>::const_iterator first,
                         std::vector<Instruction>::const_iterator last, WorkCheck check);
// A copy of `from`, made `WorkCheck::EVERY` instructions at a time with a check between.
std::vector<Instruction> copy_instructions(const std::vector<Instruction>& from, WorkCheck check);
// Destroys the instructions of `clip` (from its end, a chunk at a time with a check between)
// and gives back its memory (a big buffer's pages a piece at a time with checks between).
void release_instructions(std::vector<Instruction>& clip, WorkCheck check);

// The note scheduler: encoded MIDI messages per absolute tick and the sounding-note bookkeeping.
//
// Two modes, chosen when it is built:
// - recording (`Sequencer(send_clock, midi_ver)`, `Sequencer::new_`): the full
//   scheduler; every message is encoded with `midi_ver` when it is queued and stored in `events`.
// - bookkeeping only (`Sequencer::bookkeeping_only`, for automatic scoring): exactly the same
//   checks, error texts (an unsupported `midi_ver` included), `sounding` and `tick`, but no
//   message is encoded or stored: `events` stays empty, `next_tick` and `stop` return empty
//   lists. It allocates nothing per tick.
//
// Choices made here:
// - `Beats` with denominator 0 has no tick count: `QueueNote` with it is refused with
//   "invalid duration: " and the duration's text («invalid duration: 1/0»), after the note's
//   conversion and before `queue_note`'s checks; as a `QueueSequence` step it gives
//   "ticks cannot be 0".
// - `QueueSequence` with pulses above steps: "pulses exceed steps: <p> > <s>"; with a non-zero
//   number of steps and an offset not below it: "offset not below steps: <o> >= <s>"; with an
//   empty note list, at its first onset: "sequence has no notes".
// - An unsupported `midi_ver` makes every queued note or controller change fail with the
//   encoder's text ("not implemented: MIDI <v> unsupported"), tested after every other check,
//   with nothing changed. `next_tick` then leaves the clock out, `stop` leaves out note-offs it
//   cannot encode; neither fails.
// - End ticks are computed with saturating arithmetic (start + length, and the start of sequence
//   step i, tick + i × L), so a note reaching past the largest tick ends at the held-note mark.
// - With `ticks_per_beat` below 24 (q / 24 = 0), the clock is due on every tick.
struct Sequencer {
    std::unordered_map<std::uint64_t, std::vector<Bytes>> events;
    std::unordered_map<std::pair<std::uint8_t, std::uint8_t>, std::uint64_t, ChannelNoteHash> sounding;
    std::unordered_map<std::uint8_t, std::uint8_t> chan_map;
    std::uint64_t tick = 0;
    std::uint32_t midi_ver = 10;
    bool send_clock = false;
    // False for a bookkeeping-only scheduler (see above).
    bool record_messages = true;

    Sequencer() = default;
    Sequencer(bool send_clock_, std::uint32_t midi_ver_) : midi_ver(midi_ver_), send_clock(send_clock_) {}

    // `Sequencer::new`: empty maps, tick 0.
    static Sequencer new_(bool send_clock, std::uint32_t midi_ver) { return Sequencer(send_clock, midi_ver); }
    // The same, keeping only the bookkeeping (no message is encoded or stored).
    static Sequencer bookkeeping_only(bool send_clock, std::uint32_t midi_ver) {
        Sequencer s(send_clock, midi_ver);
        s.record_messages = false;
        return s;
    }

    // Queues one note on clip channel `channel` (mapped through `chan_map`) at tick `start`.
    // A limited note of length 0 is a stop request. On an error nothing changes.
    Result<void> queue_note(std::uint8_t channel, std::uint8_t note, std::uint8_t on_velocity,
                            std::uint8_t off_velocity, std::uint64_t start, bool limited, std::uint64_t length,
                            bool skip_allocated);

    // Carries out one `Call` action at `tick`, calling `check` now and then while it works.
    Result<void> queue_action(const Action& action, std::uint32_t ticks_per_beat, bool skip_allocated,
                              WorkCheck check = {});

    // The messages of the current tick (MIDI clock first when due); advances `tick` by one.
    // Allocates nothing when the tick has no messages and no clock.
    std::vector<Bytes> next_tick(std::uint32_t ticks_per_beat);

    // The same as `n` calls of `next_tick`, their messages discarded (for rendering without
    // sending): the events of ticks `tick` .. `tick` + n − 1 are dropped and `tick` rises by n.
    void advance(std::uint64_t n);

    // Note-offs (velocity 0) of every `sounding` entry whose end tick is `tick` or later, in the
    // map's order; empties `sounding` and `events` (as `drop_events` does); `tick` becomes 0.
    std::vector<Bytes> stop(WorkCheck check = {});

    // Drops every scheduled message, one tick's list at a time and a message at a time, with
    // `check` called every `WorkCheck::EVERY` messages, and gives back the map's memory.
    void drop_events(WorkCheck check = {});

private:
    // The encoder's error for an unsupported `midi_ver`, without allocating when it is supported.
    Result<void> check_version() const;
    Result<void> queue_control(const QueueControl& cc);
    Result<void> queue_sequence(const QueueSequence& seq, std::uint32_t ticks_per_beat, bool skip_allocated,
                                WorkCheck check);
};

// The Euclidean step pattern: `len` values, true for an onset. Requires pulses ≤ len and
// (len = 0 or offset < len); outside that it still returns `len` values and never fails
// (pulses are capped at len, the offset is taken modulo len).
std::vector<bool> euclid(std::uint32_t pulses, std::uint32_t len, std::uint32_t offset);

// The pattern of `euclid` in memory and time independent of its length: the grouping only ever
// holds `a` copies of one group followed by `b` copies of another, so each round of it is one
// node built from two earlier ones, and a run of rounds that append the same group again is one
// node too. That leaves O(log len) nodes. The onsets are enumerated in step order, skipping the
// parts without onsets, so a walk costs in proportion to the onsets visited.
class EuclidPattern {
public:
    // The same arguments and the same tolerance of bad ones as `euclid`.
    EuclidPattern(std::uint32_t pulses, std::uint32_t len, std::uint32_t offset);

    std::uint32_t len() const { return len_; }
    std::uint32_t onsets() const { return pulses_; }

    // Calls `f(i)` (returning bool: go on) for every onset step i of the rotated pattern, in
    // increasing order. False when `f` ended the walk.
    template <class F>
    bool for_each_onset(F&& f) const {
        if (len_ == 0 || pulses_ == 0) return true;
        // Step i of the result is step (i + offset) mod len of the unrotated pattern.
        const std::uint64_t o = offset_;
        const std::uint64_t n = len_;
        auto late = [&](std::uint64_t j) { return f(static_cast<std::uint32_t>(j - o)); };
        auto early = [&](std::uint64_t j) { return f(static_cast<std::uint32_t>(j + n - o)); };
        return walk_all(o, n, late) && walk_all(0, o, early);
    }

private:
    // A leaf is one step (`head` < 0, an onset when `onsets` is 1); any other node is the group
    // `head` followed by `repeat` copies of the group `tail`.
    struct Node {
        std::uint64_t length = 1;
        std::uint64_t onsets = 0;
        std::int16_t head = -1;
        std::int16_t tail = -1;
        std::uint32_t repeat = 0;
    };
    // Every two rounds at least shrink the group count to 2/3, so 32-bit lengths take fewer
    // than 2 × 55 nodes besides the two leaves.
    static constexpr std::size_t MAX_NODES = 128;

    std::int16_t add(std::int16_t head, std::int16_t tail, std::uint64_t repeat);

    // The onsets of the unrotated pattern (a copies of x, then b copies of y) in [lo, hi).
    template <class F>
    bool walk_all(std::uint64_t lo, std::uint64_t hi, F& f) const {
        if (lo >= hi) return true;
        return walk_copies(x_, a_, 0, lo, hi, f) &&
               walk_copies(y_, b_, a_ * nodes_[static_cast<std::size_t>(x_)].length, lo, hi, f);
    }
    // `count` copies of node `id` from position `at`, onsets in [lo, hi).
    template <class F>
    bool walk_copies(std::int16_t id, std::uint64_t count, std::uint64_t at, std::uint64_t lo, std::uint64_t hi,
                     F& f) const {
        const Node& node = nodes_[static_cast<std::size_t>(id)];
        if (node.onsets == 0 || count == 0) return true;
        for (std::uint64_t k = lo > at ? (lo - at) / node.length : 0; k < count; ++k) {
            const std::uint64_t start = at + k * node.length;
            if (start >= hi) break;
            if (!walk(id, start, lo, hi, f)) return false;
        }
        return true;
    }
    template <class F>
    bool walk(std::int16_t id, std::uint64_t at, std::uint64_t lo, std::uint64_t hi, F& f) const {
        const Node& node = nodes_[static_cast<std::size_t>(id)];
        if (node.onsets == 0 || at >= hi || at + node.length <= lo) return true;
        if (node.head < 0) return f(at);
        return walk(node.head, at, lo, hi, f) &&
               walk_copies(node.tail, node.repeat, at + nodes_[static_cast<std::size_t>(node.head)].length, lo, hi, f);
    }

    std::array<Node, MAX_NODES> nodes_{};
    std::size_t used_ = 0;
    std::int16_t x_ = 0, y_ = 0;
    std::uint64_t a_ = 0, b_ = 0;
    std::uint32_t pulses_ = 0, len_ = 0, offset_ = 0;
};

// The playback clock.
struct TickClock {
    std::chrono::steady_clock::time_point anchor{};
    std::uint64_t ticks = 0;            // ticks since the anchor; 0: the next tick re-anchors
    std::uint32_t ticks_per_beat = 48;  // always 48
    std::uint32_t bpm = 120;            // never 0

    // `TickClock::new`: anchored now, 0 ticks, 48 ticks per beat; "BPM cannot be 0" for 0.
    static Result<TickClock> new_(std::uint32_t bpm);

    // 60 s / (bpm × ticks_per_beat), the product held at the largest 32-bit value, cut to whole
    // nanoseconds (a product of 0, possible only through the public fields, counts as 1).
    std::chrono::nanoseconds tick_length() const;

    // `Beats` (ticks × b / (4 × ticks_per_beat), b), the product wrapping in 64 bits
    // (a `ticks_per_beat` of 0, possible only through the public fields, gives 0 / b).
    Duration elapsed_beats(std::uint64_t b) const;
};

}  // namespace orvel
