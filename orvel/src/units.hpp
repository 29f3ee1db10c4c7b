// Music units: notes, velocities, durations, and the decimal number reader.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "debug.hpp"

namespace orvel {

// Every expected failure of the library is a value carrying its message text.
template <class T>
using Result = std::expected<T, std::string>;

// Thrown for failures that end the program (configuration errors and the like).
// Only the program's edge catches it; the library never exits.
struct FatalError {
    std::string message;
};

// Decimal number reader shared by every text form.
Result<std::uint8_t> parse_u8(std::string_view s);
Result<std::uint32_t> parse_u32(std::string_view s);
Result<std::uint64_t> parse_u64(std::string_view s);
Result<std::int8_t> parse_i8(std::string_view s);
Result<std::int32_t> parse_i32(std::string_view s);

struct Note {
    enum class Kind : std::uint8_t { Raw, Maj, Min, HMin, MMin, Phr };
    Kind kind = Kind::Raw;
    std::int8_t raw = 0;     // Raw: the note number
    std::uint8_t root = 0;   // scale kinds: root note number
    std::int8_t offset = 0;  // scale kinds: signed degree offset

    static Note make_raw(std::int8_t n) { return Note{Kind::Raw, n, 0, 0}; }
    static Note make_scale(Kind k, std::uint8_t root, std::int8_t offset) { return Note{k, 0, root, offset}; }

    static Result<Note> parse(std::string_view t);
    std::string to_text() const;
    Result<std::uint8_t> to_midi() const;

    friend bool operator==(const Note&, const Note&) = default;
};

struct Velocity {
    enum class Kind : std::uint8_t { Raw, None, Pppp, Ppp, Pp, P, Mp, Mf, F, Ff, Fff, Ffff };
    Kind kind = Kind::None;
    std::uint8_t raw = 0;  // Raw: the MIDI velocity

    static Velocity make_raw(std::uint8_t v) { return Velocity{Kind::Raw, v}; }
    static Velocity make(Kind k) { return Velocity{k, 0}; }

    static Result<Velocity> parse(std::string_view t);
    std::string to_text() const;
    std::uint8_t to_midi() const;

    friend bool operator==(const Velocity&, const Velocity&) = default;
};

struct Duration {
    enum class Kind : std::uint8_t { Ticks, Beats, Begin, End };
    Kind kind = Kind::Ticks;
    std::uint64_t a = 0;  // Ticks: the count; Beats: numerator
    std::uint64_t b = 0;  // Beats: denominator

    static Duration ticks(std::uint64_t n) { return Duration{Kind::Ticks, n, 0}; }
    static Duration beats(std::uint64_t a, std::uint64_t b) { return Duration{Kind::Beats, a, b}; }
    static Duration begin() { return Duration{Kind::Begin, 0, 0}; }
    static Duration end() { return Duration{Kind::End, 0, 0}; }

    static Result<Duration> parse(std::string_view t);
    std::string to_text() const;
    // No count for Begin, End, and Beats with denominator 0.
    std::optional<std::uint64_t> to_ticks(std::uint32_t ticks_per_beat) const;

    friend bool operator==(const Duration&, const Duration&) = default;
};

DebugValue fmt_debug(const Note& n);
DebugValue fmt_debug(const Velocity& v);
DebugValue fmt_debug(const Duration& d);

}  // namespace orvel
