// MIDI 2.0 channel voice packets as MIDI 1.0 messages.
#include "engine/ump_to_midi1.hpp"

namespace cantovia {

namespace {

// Keeps the low 7 bits, the range of a MIDI 1.0 data byte; callers shift the wanted top bits down
// first.
std::uint8_t b(std::uint32_t x) { return static_cast<std::uint8_t>(x & 0x7F); }

}  // namespace

std::vector<orvel::Bytes> ump_to_midi1(std::span<const std::uint8_t> m) {
    // Anything that is not an 8-byte type-4 packet passes through as one unchanged message.
    if (!is_ump_channel_voice(m)) return {orvel::Bytes(m.begin(), m.end())};
    const std::uint8_t status = m[1] >> 4;
    const std::uint8_t channel = m[1] & 0x0F;
    // The 16-bit velocity field of bytes 4 and 5; shifting it right by 9 keeps its top 7 bits, so
    // 0xFFFF gives 127.
    const std::uint32_t velocity = (std::uint32_t{m[4]} << 8) | m[5];
    const std::uint32_t data = (std::uint32_t{m[4]} << 24) | (std::uint32_t{m[5]} << 16) |
                               (std::uint32_t{m[6]} << 8) | m[7];
    const auto cc = [channel](std::uint32_t control, std::uint32_t value) {
        return orvel::Bytes{static_cast<std::uint8_t>(0xB0 | channel), b(control), b(value)};
    };
    // The 14-bit value goes out as its high 7 bits on CC 6 and its low 7 bits on CC 38, since `cc`
    // masks. For example, data 0x80000000 gives value 8192, so CC 6 is 64 and CC 38 is 0.
    const auto controller = [&](std::uint8_t bank_cc, std::uint8_t index_cc) {
        const std::uint32_t value14 = data >> 18;
        return std::vector<orvel::Bytes>{cc(bank_cc, m[2]), cc(index_cc, m[3]), cc(6, value14 >> 7),
                                         cc(38, value14)};
    };
    const auto voice = [&](std::uint8_t data1, std::uint8_t data2) {
        return orvel::Bytes{static_cast<std::uint8_t>((m[1] & 0xF0) | channel), data1, data2};
    };
    switch (status) {
        case 0x0:  // registered per-note controller
        case 0x1:  // assignable per-note controller
        case 0x4:  // relative registered controller
        case 0x5:  // relative assignable controller
        case 0x6:  // per-note pitch bend
        case 0xF:  // per-note management
            return {};
        case 0x2: return controller(101, 100);
        case 0x3: return controller(99, 98);
        case 0x8: return {voice(b(m[2]), b(velocity >> 9))};
        case 0x9: {
            const std::uint8_t v = b(velocity >> 9);
            // A MIDI 1.0 note-on with velocity 0 means note off, so a scaled-down 0 is raised to
            // 1.
            return {voice(b(m[2]), v == 0 ? 1 : v)};
        }
        case 0xA: return {voice(b(m[2]), b(data >> 25))};
        case 0xB: return {cc(m[2], data >> 25)};
        case 0xC: {
            const orvel::Bytes program{static_cast<std::uint8_t>(0xC0 | channel), b(m[4])};
            // Bit 0 of byte 3 is the bank-valid flag.
            if ((m[3] & 0x01) == 0) return {program};
            return {cc(0, m[6]), cc(32, m[7]), program};
        }
        case 0xD: return {orvel::Bytes{static_cast<std::uint8_t>(0xD0 | channel), b(data >> 25)}};
        case 0xE: {
            const std::uint32_t bend = data >> 18;
            // The low 7 bits go first: the centre, data 0x80000000, gives bend 8192 and the bytes
            // 0 and 64.
            return {voice(b(bend), b(bend >> 7))};
        }
        default: return {orvel::Bytes(m.begin(), m.end())};  // reserved status
    }
}

}  // namespace cantovia
