// Helpers for tests that play clips: clips written in their text form, and a replay of the
// MIDI bytes a fake backend recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sequencer.hpp"

namespace cantovia {

// One instruction per line of the clip text form.
inline std::vector<orvel::Instruction> program(const std::vector<std::string_view>& lines) {
    std::vector<orvel::Instruction> out;
    for (const auto line : lines) {
        auto ins = orvel::Instruction::parse(line);
        if (!ins) {
            ADD_FAILURE() << "bad instruction '" << line << "': " << ins.error();
            continue;
        }
        out.push_back(std::move(*ins));
    }
    return out;
}
inline std::vector<orvel::Instruction> program(std::initializer_list<std::string_view> lines) {
    return program(std::vector<std::string_view>(lines));
}

// `ticks` single-tick waits on lane 0, each tick marked by controller `control` carrying the
// tick's number; instruction 2k + 1 is the wait of tick k.
inline std::vector<orvel::Instruction> marked_ticks(int ticks, int control) {
    std::vector<std::string> lines;
    for (int k = 0; k < ticks; ++k) {
        lines.push_back("cc 0 " + std::to_string(control) + " " + std::to_string(k));
        lines.push_back("+ 1t");
    }
    return program(std::vector<std::string_view>(lines.begin(), lines.end()));
}

// A note message decoded from MIDI 1.0 bytes or a MIDI 2.0 packet.
struct NoteEvent {
    bool on = false;  // a note-on with a velocity above 0
    std::uint8_t channel = 0;
    std::uint8_t note = 0;
};

inline std::optional<NoteEvent> note_event(const std::vector<std::uint8_t>& m) {
    std::size_t s = 0;  // index of the MIDI 1.0 status byte
    if (m.size() == 8 && (m[0] & 0xF0) == 0x40) {
        s = 1;
    } else if (m.size() != 3) {
        return std::nullopt;
    }
    const std::uint8_t status = m[s] & 0xF0;
    if (status != 0x90 && status != 0x80) return std::nullopt;
    const bool velocity = s == 1 ? (m[4] | m[5]) != 0 : m[s + 2] != 0;
    return NoteEvent{status == 0x90 && velocity, static_cast<std::uint8_t>(m[s] & 0x0F), m[s + 1]};
}

// The (channel, note) keys whose last message was a note-on: notes left sounding.
inline std::set<std::pair<int, int>> hanging_notes(const std::vector<std::vector<std::uint8_t>>& sent) {
    std::set<std::pair<int, int>> sounding;
    for (const auto& m : sent) {
        const auto e = note_event(m);
        if (!e) continue;
        if (e->on) {
            sounding.insert({e->channel, e->note});
        } else {
            sounding.erase({e->channel, e->note});
        }
    }
    return sounding;
}

inline std::size_t note_ons(const std::vector<std::vector<std::uint8_t>>& sent) {
    std::size_t n = 0;
    for (const auto& m : sent) {
        const auto e = note_event(m);
        n += e && e->on ? 1 : 0;
    }
    return n;
}

}  // namespace cantovia
