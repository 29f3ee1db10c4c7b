// MIDI 2.0 channel voice packets as the MIDI 1.0 messages the ALSA output sends.
#include "engine/ump_to_midi1.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "midi.hpp"

namespace cantovia {
namespace {

using orvel::Bytes;
using Messages = std::vector<Bytes>;

struct Case {
    const char* what;
    Bytes in;
    Messages out;
};

// Group nibbles differ from the channels throughout: the group is ignored.
const std::vector<Case> CASES = {
    // note on / note off: velocity 16 to 7 bits; a note-on never comes out as velocity 0
    {"note-on velocity 0 sounds", {0x4F, 0x92, 60, 0, 0x00, 0x00, 0, 0}, {{0x92, 60, 1}}},
    {"note-on velocity 0x01FF sounds", {0x40, 0x92, 60, 0, 0x01, 0xFF, 0, 0}, {{0x92, 60, 1}}},
    {"note-on velocity 0x0200", {0x40, 0x92, 60, 0, 0x02, 0x00, 0, 0}, {{0x92, 60, 1}}},
    {"note-on velocity 0x03FF", {0x40, 0x92, 60, 0, 0x03, 0xFF, 0, 0}, {{0x92, 60, 1}}},
    {"note-on velocity 0x0400", {0x40, 0x92, 60, 0, 0x04, 0x00, 0, 0}, {{0x92, 60, 2}}},
    {"note-on velocity 0x8000", {0x40, 0x9F, 127, 0, 0x80, 0x00, 0, 0}, {{0x9F, 127, 64}}},
    {"note-on velocity 0xFFFF", {0x40, 0x90, 0, 0, 0xFF, 0xFF, 0, 0}, {{0x90, 0, 127}}},
    {"note-on attribute dropped", {0x41, 0x95, 64, 0x03, 0x80, 0x00, 0x12, 0x34}, {{0x95, 64, 64}}},
    {"note-off velocity 0 stays 0", {0x43, 0x83, 60, 0, 0x00, 0x00, 0, 0}, {{0x83, 60, 0}}},
    {"note-off velocity 0x01FF is 0", {0x43, 0x83, 60, 0, 0x01, 0xFF, 0, 0}, {{0x83, 60, 0}}},
    {"note-off velocity 0xFFFF", {0x40, 0x8A, 1, 0, 0xFF, 0xFF, 0, 0}, {{0x8A, 1, 127}}},
    // 32-bit values to 7 bits
    {"poly pressure 0xFFFFFFFF", {0x40, 0xA4, 72, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {{0xA4, 72, 127}}},
    {"control 0", {0x4C, 0xB1, 7, 0, 0x00, 0x00, 0x00, 0x00}, {{0xB1, 7, 0}}},
    {"control 0x01FFFFFF is 0", {0x40, 0xB1, 7, 0, 0x01, 0xFF, 0xFF, 0xFF}, {{0xB1, 7, 0}}},
    {"control 0x80000000", {0x40, 0xB1, 74, 0, 0x80, 0x00, 0x00, 0x00}, {{0xB1, 74, 64}}},
    {"control 0xFFFFFFFF", {0x47, 0xBF, 127, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {{0xBF, 127, 127}}},
    {"channel pressure", {0x40, 0xD6, 0, 0, 0xFE, 0x00, 0x00, 0x00}, {{0xD6, 127}}},
    // program change, with bank select first when the bank is valid
    {"program", {0x40, 0xC2, 0, 0, 5, 0, 0x11, 0x22}, {{0xC2, 5}}},
    {"program with bank", {0x40, 0xC2, 0, 0x01, 5, 0, 0x11, 0x22}, {{0xB2, 0, 0x11}, {0xB2, 32, 0x22}, {0xC2, 5}}},
    // pitch bend: 32 to 14 bits, LSB first
    {"pitch bend low", {0x40, 0xE0, 0, 0, 0x00, 0x00, 0x00, 0x00}, {{0xE0, 0x00, 0x00}}},
    {"pitch bend centre", {0x40, 0xE3, 0, 0, 0x80, 0x00, 0x00, 0x00}, {{0xE3, 0x00, 0x40}}},
    {"pitch bend top bits", {0x40, 0xE3, 0, 0, 0x00, 0x0F, 0xFF, 0xFF}, {{0xE3, 0x03, 0x00}}},
    {"pitch bend high", {0x40, 0xE3, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {{0xE3, 0x7F, 0x7F}}},
    // registered / assignable controllers: parameter number, then 14-bit data entry
    {"registered controller",
     {0x40, 0x20, 0, 1, 0x80, 0x00, 0x00, 0x00},
     {{0xB0, 101, 0}, {0xB0, 100, 1}, {0xB0, 6, 64}, {0xB0, 38, 0}}},
    {"assignable controller",
     {0x40, 0x39, 0x11, 0x22, 0xFF, 0xFF, 0xFF, 0xFF},
     {{0xB9, 99, 0x11}, {0xB9, 98, 0x22}, {0xB9, 6, 127}, {0xB9, 38, 127}}},
    // no MIDI 1.0 form: nothing is sent
    {"registered per-note controller", {0x40, 0x00, 60, 1, 0xFF, 0xFF, 0xFF, 0xFF}, {}},
    {"assignable per-note controller", {0x40, 0x10, 60, 1, 0xFF, 0xFF, 0xFF, 0xFF}, {}},
    {"relative registered controller", {0x40, 0x40, 0, 1, 0x00, 0x00, 0x00, 0x01}, {}},
    {"relative assignable controller", {0x40, 0x50, 0, 1, 0x00, 0x00, 0x00, 0x01}, {}},
    {"per-note pitch bend", {0x40, 0x60, 60, 0, 0x80, 0x00, 0x00, 0x00}, {}},
    {"per-note management", {0x40, 0xF0, 60, 0x03, 0, 0, 0, 0}, {}},
    // not a MIDI 2.0 channel voice packet: the bytes unchanged
    {"MIDI 1.0 note-on", {0x93, 60, 100}, {{0x93, 60, 100}}},
    {"MIDI 1.0 clock", {0xF8}, {{0xF8}}},
    {"seven bytes", {0x40, 0x90, 60, 0, 0xFF, 0xFF, 0}, {{0x40, 0x90, 60, 0, 0xFF, 0xFF, 0}}},
    {"nine bytes", {0x40, 0x90, 60, 0, 0xFF, 0xFF, 0, 0, 0}, {{0x40, 0x90, 60, 0, 0xFF, 0xFF, 0, 0, 0}}},
    {"data message (type 3)", {0x30, 0x16, 0x7E, 0x7F, 0x06, 0x01, 0, 0}, {{0x30, 0x16, 0x7E, 0x7F, 0x06, 0x01, 0, 0}}},
    {"MIDI 1.0 voice packet (type 2)", {0x20, 0x90, 60, 100, 0, 0, 0, 0}, {{0x20, 0x90, 60, 100, 0, 0, 0, 0}}},
    {"reserved status", {0x40, 0x70, 60, 0, 0xFF, 0xFF, 0, 0}, {{0x40, 0x70, 60, 0, 0xFF, 0xFF, 0, 0}}},
};

TEST(UmpToMidi1, Table) {
    for (const auto& c : CASES) EXPECT_EQ(ump_to_midi1(c.in), c.out) << c.what;
}

// Every packet the library makes comes back as the message's MIDI 1.0 bytes, except that a
// note-on of velocity 0 stays a note-on.
TEST(UmpToMidi1, LibraryPacketsComeBackAsTheirMidi1Bytes) {
    using orvel::MidiMessage;
    for (std::uint8_t c = 0; c < 16; ++c) {
        for (std::uint8_t x = 0; x < 128; ++x) {
            for (const auto& m : {MidiMessage::note_on(c, x, x), MidiMessage::note_off(c, 127 - x, x),
                                  MidiMessage::control_change(c, x, 127 - x)}) {
                const auto packet = m.encode(20);
                auto want = m.encode(10);
                ASSERT_TRUE(packet && want);
                if (m.kind == MidiMessage::Kind::NoteOn && x == 0) (*want)[2] = 1;
                ASSERT_EQ(ump_to_midi1(*packet), Messages{*want})
                    << "kind " << int(m.kind) << " channel " << int(c) << " value " << int(x);
            }
        }
    }
}

}  // namespace
}  // namespace cantovia
