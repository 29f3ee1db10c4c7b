// MIDI messages and their wire encodings (MIDI 1.0 bytes, MIDI 2.0 packets).
#pragma once

#include <cstdint>
#include <vector>

#include "units.hpp"

namespace orvel {

using Bytes = std::vector<std::uint8_t>;

struct MidiMessage {
    enum class Kind : std::uint8_t { NoteOn, NoteOff, ControlChange, Clock };
    Kind kind = Kind::Clock;
    std::uint8_t channel = 0;
    std::uint8_t data1 = 0;  // note or control
    std::uint8_t data2 = 0;  // velocity or value

    static MidiMessage note_on(std::uint8_t c, std::uint8_t n, std::uint8_t v) { return {Kind::NoteOn, c, n, v}; }
    static MidiMessage note_off(std::uint8_t c, std::uint8_t n, std::uint8_t v) { return {Kind::NoteOff, c, n, v}; }
    static MidiMessage control_change(std::uint8_t c, std::uint8_t k, std::uint8_t x) {
        return {Kind::ControlChange, c, k, x};
    }
    static MidiMessage clock() { return {Kind::Clock, 0, 0, 0}; }

    // version 10: MIDI 1.0 bytes; 20: one MIDI 2.0 UMP; anything else: error text.
    Result<Bytes> encode(std::uint32_t version) const;

    friend bool operator==(const MidiMessage&, const MidiMessage&) = default;
};

}  // namespace orvel
