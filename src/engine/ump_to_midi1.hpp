// MIDI 2.0 channel voice packets as MIDI 1.0 messages, for an output that carries MIDI 1.0
// only (the ALSA sequencer's events).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "midi.hpp"

namespace cantovia {

// The MIDI 1.0 messages to send for one encoded message, each item one complete message.
//
// A MIDI 2.0 channel voice packet (8 bytes, message type 4 in the high nibble of byte 0,
// each 32-bit word most significant byte first) is translated by the default MIDI 2.0 to
// 1.0 rules; its group nibble is ignored, values are scaled down by dropping low bits:
//   note off, note on        velocity 16 to 7 bits, a note-on that comes out 0 becomes 1;
//                            attributes are dropped
//   poly pressure, control change, channel pressure   32 to 7 bits
//   program change           the program; with the bank-valid flag, bank select MSB (CC 0)
//                            and LSB (CC 32) go first
//   pitch bend               32 to 14 bits
//   registered / assignable controller   CC 101 / 99 bank, CC 100 / 98 index, then data
//                            entry CC 6 and CC 38 with the value's top 14 bits
//   relative controllers and the per-note messages (controllers, pitch bend, management)
//                            have no MIDI 1.0 form: no message at all.
// Anything else, a packet with a reserved status included, is one item: the bytes unchanged.
std::vector<orvel::Bytes> ump_to_midi1(std::span<const std::uint8_t> message);

// A MIDI 2.0 channel voice packet: what `ump_to_midi1` translates.
inline bool is_ump_channel_voice(std::span<const std::uint8_t> message) {
    return message.size() == 8 && (message[0] >> 4) == 0x4;
}

}  // namespace cantovia
