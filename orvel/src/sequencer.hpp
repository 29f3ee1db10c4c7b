// Clip instructions and their text form; the note scheduler, Euclidean patterns, the tick clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

}  // namespace orvel
