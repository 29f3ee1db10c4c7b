// MIDI messages and their encoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi.hpp"

using namespace orvel;

namespace {

// Encodes m for MIDI version v. A failed encoding records a test failure carrying the error text
// and gives back empty bytes, so the test goes on to its next check.
Bytes enc(const MidiMessage& m, std::uint32_t v) {
    auto r = m.encode(v);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Bytes{};
}

// Reads the 16-bit velocity of a version-2.0 note-on from bytes 4 and 5, high byte first. For
// example, velocity 64 encodes as 0x80, 0x00, which reads back as 0x8000.
std::uint16_t velocity16(std::uint8_t v) {
    const Bytes b = enc(MidiMessage::note_on(0, 60, v), 20);
    return static_cast<std::uint16_t>((b[4] << 8) | b[5]);
}

// Builds the 32-bit controller value from bytes 4 to 7 of a version-2.0 control change, high byte
// first. Value 127 fills all four bytes with 0xFF and reads 0xFFFFFFFF.
std::uint32_t value32(std::uint8_t x) {
    const Bytes b = enc(MidiMessage::control_change(0, 1, x), 20);
    return (std::uint32_t{b[4]} << 24) | (std::uint32_t{b[5]} << 16) | (std::uint32_t{b[6]} << 8) | b[7];
}

}  // namespace

// Version 1.0 gives a status byte of kind plus channel, then the key or controller, then the
// value. Note-on on channel 9 gives 0x90 + 9 = 0x99, and 36 gives 0x24. Clock is the single byte
// 0xF8.
TEST(Midi, Version10) {
    const std::vector<std::pair<MidiMessage, Bytes>> cases{
        {MidiMessage::note_on(9, 36, 127), {0x99, 0x24, 0x7F}},
        {MidiMessage::note_off(0, 60, 0), {0x80, 0x3C, 0x00}},
        {MidiMessage::control_change(15, 7, 100), {0xBF, 0x07, 0x64}},
        {MidiMessage::clock(), {0xF8}},
        {MidiMessage::note_on(0, 0, 0), {0x90, 0x00, 0x00}},
        {MidiMessage::note_off(15, 127, 64), {0x8F, 0x7F, 0x40}},
    };
    for (const auto& [m, bytes] : cases) EXPECT_EQ(enc(m, 10), bytes);
}

TEST(Midi, Version20) {
    const std::vector<std::pair<MidiMessage, Bytes>> cases{
        {MidiMessage::note_on(3, 60, 64), {0x43, 0x93, 0x3C, 0x00, 0x80, 0x00, 0x00, 0x00}},
        {MidiMessage::note_on(3, 60, 127), {0x43, 0x93, 0x3C, 0x00, 0xFF, 0xFF, 0x00, 0x00}},
        {MidiMessage::note_off(0, 60, 0), {0x40, 0x80, 0x3C, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {MidiMessage::note_off(15, 1, 1), {0x4F, 0x8F, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00}},
        {MidiMessage::control_change(0, 74, 0), {0x40, 0xB0, 0x4A, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {MidiMessage::control_change(0, 74, 64), {0x40, 0xB0, 0x4A, 0x00, 0x80, 0x00, 0x00, 0x00}},
        {MidiMessage::control_change(0, 74, 127), {0x40, 0xB0, 0x4A, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        {MidiMessage::clock(), {}},
    };
    for (const auto& [m, bytes] : cases) EXPECT_EQ(enc(m, 20), bytes);
}

// Checks every channel 0..15 for each message kind. Only the control change uses bytes 6 and 7,
// since a velocity takes 16 bits and a controller value takes 32.
TEST(Midi, Version20Shape) {
    for (std::uint8_t c = 0; c < 16; ++c) {
        for (auto m : {MidiMessage::note_on(c, 60, 100), MidiMessage::note_off(c, 60, 100),
                       MidiMessage::control_change(c, 7, 100)}) {
            const Bytes b = enc(m, 20);
            ASSERT_EQ(b.size(), 8u);
            EXPECT_EQ(b[0], 0x40 + c);
            EXPECT_EQ(b[1] & 0x0F, c);
            EXPECT_EQ(b[3], 0);
            if (m.kind != MidiMessage::Kind::ControlChange) {
                EXPECT_EQ(b[6], 0);
                EXPECT_EQ(b[7], 0);
            }
        }
    }
}

// Scaling puts the 7-bit value at the top (<< 9 for 16 bits, << 25 for 32 bits) and fills the low
// bits only above 64. That way 64 maps to exactly half and 127 maps to the maximum, while shifting
// right still recovers v.
TEST(Midi, Version20ScalingIsMinCenterMax) {
    EXPECT_EQ(velocity16(0), 0u);
    EXPECT_EQ(velocity16(64), 0x8000u);
    EXPECT_EQ(velocity16(127), 0xFFFFu);
    EXPECT_EQ(value32(0), 0u);
    EXPECT_EQ(value32(64), 0x80000000u);
    EXPECT_EQ(value32(127), 0xFFFFFFFFu);
    std::uint16_t prev16 = 0;
    std::uint32_t prev32 = 0;
    for (int v = 0; v < 128; ++v) {
        const auto x = static_cast<std::uint8_t>(v);
        const std::uint16_t s16 = velocity16(x);
        const std::uint32_t s32 = value32(x);
        // Shifting back down gives the original value.
        EXPECT_EQ(s16 >> 9, v);
        EXPECT_EQ(s32 >> 25, static_cast<std::uint32_t>(v));
        // At or below the centre the low bits are zero.
        if (v <= 64) {
            EXPECT_EQ(s16 & 0x1FF, 0);
            EXPECT_EQ(s32 & 0x1FFFFFF, 0u);
        }
        // Strictly rising.
        if (v > 0) {
            EXPECT_GT(s16, prev16);
            EXPECT_GT(s32, prev32);
        }
        prev16 = s16;
        prev32 = s32;
    }
}

// Each listed version is refused, including ones next to 10 and 20 and the largest 32-bit value.
// The error text names the requested number, and even a clock, which has no 2.0 bytes, fails here.
TEST(Midi, UnsupportedVersion) {
    for (std::uint32_t v : {0u, 1u, 11u, 19u, 21u, 100u, 4294967295u}) {
        for (auto m : {MidiMessage::note_on(0, 60, 100), MidiMessage::clock()}) {
            auto r = m.encode(v);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "not implemented: MIDI " + std::to_string(v) + " unsupported");
        }
    }
    EXPECT_EQ(MidiMessage::clock().encode(11).error(), "not implemented: MIDI 11 unsupported");
}
