// MIDI messages and their encodings.
#include "midi.hpp"

#include <string>

namespace orvel {

namespace {

// MIDI 2.0 Min-Center-Max bit scaling of a 7-bit value up to dst_bits: shift the value to the
// top; above the centre (64) fill the low bits by repeating the value's six low bits. 0 stays 0,
// 64 becomes the exact centre, 127 becomes all ones, and shifting back down gives the value.
std::uint32_t scale_up_7(std::uint8_t value, unsigned dst_bits) {
    constexpr unsigned src_bits = 7;
    const unsigned scale_bits = dst_bits - src_bits;
    std::uint32_t shifted = static_cast<std::uint32_t>(value & 0x7F) << scale_bits;
    constexpr std::uint32_t center = 1u << (src_bits - 1);
    if ((value & 0x7Fu) <= center) return shifted;
    constexpr unsigned repeat_bits = src_bits - 1;
    constexpr std::uint32_t repeat_mask = (1u << repeat_bits) - 1;
    std::uint32_t repeat = value & repeat_mask;
    if (scale_bits > repeat_bits) repeat <<= scale_bits - repeat_bits;
    else repeat >>= repeat_bits - scale_bits;
    while (repeat != 0) {
        shifted |= repeat;
        repeat >>= repeat_bits;
    }
    return shifted;
}

std::uint8_t byte(std::uint32_t x) { return static_cast<std::uint8_t>(x & 0xFF); }

}  // namespace

Result<Bytes> MidiMessage::encode(std::uint32_t version) const {
    std::uint8_t status = 0;
    switch (kind) {
        case Kind::NoteOn: status = 0x90; break;
        case Kind::NoteOff: status = 0x80; break;
        case Kind::ControlChange: status = 0xB0; break;
        case Kind::Clock: status = 0xF8; break;
    }
    if (version == 10) {
        if (kind == Kind::Clock) return Bytes{0xF8};
        return Bytes{byte(status + channel), data1, data2};
    }
    if (version == 20) {
        if (kind == Kind::Clock) return Bytes{};
        Bytes out{byte(0x40u + channel), byte(status + channel), data1, 0};
        if (kind == Kind::ControlChange) {
            const std::uint32_t value = scale_up_7(data2, 32);
            out.insert(out.end(), {byte(value >> 24), byte(value >> 16), byte(value >> 8), byte(value)});
        } else {
            const std::uint32_t velocity = scale_up_7(data2, 16);
            out.insert(out.end(), {byte(velocity >> 8), byte(velocity), 0, 0});
        }
        return out;
    }
    return std::unexpected("not implemented: MIDI " + std::to_string(version) + " unsupported");
}

}  // namespace orvel
