// Clip instructions and their text form; the note scheduler, Euclidean patterns, the tick clock.
#pragma once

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

    static Result<Instruction> parse(std::string_view line);
    std::string to_text() const;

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

    // Carries out one `Call` action at `tick`.
    Result<void> queue_action(const Action& action, std::uint32_t ticks_per_beat, bool skip_allocated);

    // The messages of the current tick (MIDI clock first when due); advances `tick` by one.
    // Allocates nothing when the tick has no messages and no clock.
    std::vector<Bytes> next_tick(std::uint32_t ticks_per_beat);

    // The same as `n` calls of `next_tick`, their messages discarded (for rendering without
    // sending): the events of ticks `tick` .. `tick` + n − 1 are dropped and `tick` rises by n.
    void advance(std::uint64_t n);

    // Note-offs (velocity 0) of every `sounding` entry whose end tick is `tick` or later, in the
    // map's order; empties `sounding` and `events`; `tick` becomes 0.
    std::vector<Bytes> stop();

private:
    // The encoder's error for an unsupported `midi_ver`, without allocating when it is supported.
    Result<void> check_version() const;
    Result<void> queue_control(const QueueControl& cc);
    Result<void> queue_sequence(const QueueSequence& seq, std::uint32_t ticks_per_beat, bool skip_allocated);
};

// The Euclidean step pattern: `len` values, true for an onset. Requires pulses ≤ len and
// (len = 0 or offset < len); outside that it still returns `len` values and never fails
// (pulses are capped at len, the offset is taken modulo len).
std::vector<bool> euclid(std::uint32_t pulses, std::uint32_t len, std::uint32_t offset);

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
