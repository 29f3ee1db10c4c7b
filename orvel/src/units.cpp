// Music units: the decimal number reader, Note, Velocity, Duration.
#include "units.hpp"

#include <array>
#include <limits>
#include <type_traits>
#include <vector>

namespace orvel {

namespace {

// The four error texts of the number reader; every numeric field read through `parse_int` reports
// one of these exact strings.
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

// Scans left to right; the first fault met decides the error ("300x" for 8 bits overflows
// before it reaches the "x"). An optional "+" (or "-" for signed fields), then digits only.
template <class T>
Result<T> parse_int(std::string_view s) {
    // An empty string is refused before any sign check, so "" gives the empty-string error and not
    // the invalid-digit one.
    if (s.empty()) return std::unexpected(std::string(kEmpty));
    std::size_t i = 0;
    bool negative = false;
    // A '-' is taken as a sign only for signed `T`; for unsigned types it reaches the digit loop
    // and gives the invalid-digit error. A lone "+" or "-" is refused as an invalid digit.
    if (s[0] == '+' || (std::is_signed_v<T> && s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
        if (s.size() == 1) return std::unexpected(std::string(kInvalidDigit));
    }
    // Negative numbers are built downward (acc × 10 − d), so the lowest value fits without first
    // passing through its positive: "-128" for 8 bits goes 0, −1, −12, −128.
    T acc = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') return std::unexpected(std::string(kInvalidDigit));
        const T d = static_cast<T>(c - '0');
        T next = 0;
        // Overflow is tested at the multiply and again at the add or subtract. For 8 bits "300"
        // gives 30 × 10, which overflows at the multiply, so the too-large error comes before any
        // later character is read.
        if (__builtin_mul_overflow(acc, T{10}, &next)) {
            return std::unexpected(std::string(negative ? kTooSmall : kTooLarge));
        }
        const bool overflow =
            negative ? __builtin_sub_overflow(next, d, &acc) : __builtin_add_overflow(next, d, &acc);
        if (overflow) return std::unexpected(std::string(negative ? kTooSmall : kTooLarge));
    }
    return acc;
}

// The error for text that matches no note form; it carries the whole input, prefixes included.
std::string unknown_note(std::string_view t) { return "unknown note: " + std::string(t); }

struct ScalePrefix {
    std::string_view prefix;
    Note::Kind kind;
};
// The scale prefixes that `Note::parse` tries and that `prefix_of` prints; no prefix is the start
// of another, so a text matches at most one.
constexpr std::array<ScalePrefix, 5> kScalePrefixes{{
    {"maj@", Note::Kind::Maj},
    {"min@", Note::Kind::Min},
    {"hmin@", Note::Kind::HMin},
    {"mmin@", Note::Kind::MMin},
    {"phr@", Note::Kind::Phr},
}};

// Raw notes have no entry in the table, so they fall through to "@".
std::string_view prefix_of(Note::Kind k) {
    for (const auto& p : kScalePrefixes) {
        if (p.kind == k) return p.prefix;
    }
    return "@";
}

// Each table gives the semitones above the root for each degree of one octave; its size is the
// degree count `K` that `scale_value` wraps by.
constexpr std::array<int, 7> kMaj{0, 2, 4, 5, 7, 9, 11};
constexpr std::array<int, 7> kMin{0, 2, 3, 5, 7, 8, 10};
constexpr std::array<int, 7> kHMin{0, 2, 3, 5, 7, 8, 11};
constexpr std::array<int, 9> kMMin{0, 2, 3, 5, 7, 8, 9, 10, 11};
constexpr std::array<int, 7> kPhr{0, 1, 3, 5, 7, 8, 10};

template <std::size_t K>
std::int32_t scale_value(const std::array<int, K>& table, std::int32_t root, std::int32_t offset) {
    // The octave is the floor of offset / K and the degree is the non-negative remainder. For
    // major, root 60, offset −1: octave −1, degree 6, so 60 − 12 + 11 = 59. Offset 9 gives octave
    // 1, degree 2, so 60 + 12 + 4 = 76.
    constexpr std::int32_t k = static_cast<std::int32_t>(K);
    std::int32_t octave = offset / k;
    if (offset % k != 0 && offset < 0) --octave;  // rounded toward minus infinity
    const std::int32_t degree = offset - k * octave;
    return root + 12 * octave + table[static_cast<std::size_t>(degree)];
}

struct VelocityText {
    std::string_view text;
    Velocity::Kind kind;
    std::uint8_t midi;
};
// Text, kind and MIDI velocity of each named velocity. Parsing needs an exact match on the lowered
// text, while `to_text` and `to_midi` search by kind; "-" stands for None with velocity 0.
constexpr std::array<VelocityText, 11> kVelocities{{
    {"-", Velocity::Kind::None, 0},
    {"pppp", Velocity::Kind::Pppp, 8},
    {"ppp", Velocity::Kind::Ppp, 20},
    {"pp", Velocity::Kind::Pp, 31},
    {"p", Velocity::Kind::P, 42},
    {"mp", Velocity::Kind::Mp, 53},
    {"mf", Velocity::Kind::Mf, 64},
    {"f", Velocity::Kind::F, 80},
    {"ff", Velocity::Kind::Ff, 96},
    {"fff", Velocity::Kind::Fff, 112},
    {"ffff", Velocity::Kind::Ffff, 127},
}};

// Variant names for the debug form; the return after the switch is reached only for a value
// outside the enumeration.
constexpr std::string_view velocity_name(Velocity::Kind k) {
    switch (k) {
        case Velocity::Kind::Raw: return "Raw";
        case Velocity::Kind::None: return "None";
        case Velocity::Kind::Pppp: return "Pppp";
        case Velocity::Kind::Ppp: return "Ppp";
        case Velocity::Kind::Pp: return "Pp";
        case Velocity::Kind::P: return "P";
        case Velocity::Kind::Mp: return "Mp";
        case Velocity::Kind::Mf: return "Mf";
        case Velocity::Kind::F: return "F";
        case Velocity::Kind::Ff: return "Ff";
        case Velocity::Kind::Fff: return "Fff";
        case Velocity::Kind::Ffff: return "Ffff";
    }
    return "None";
}

constexpr std::string_view note_name(Note::Kind k) {
    switch (k) {
        case Note::Kind::Raw: return "Raw";
        case Note::Kind::Maj: return "Maj";
        case Note::Kind::Min: return "Min";
        case Note::Kind::HMin: return "HMin";
        case Note::Kind::MMin: return "MMin";
        case Note::Kind::Phr: return "Phr";
    }
    return "Raw";
}

}  // namespace

// ---- Decimal number reader ------------------------------------------------------

Result<std::uint8_t> parse_u8(std::string_view s) { return parse_int<std::uint8_t>(s); }
Result<std::uint32_t> parse_u32(std::string_view s) { return parse_int<std::uint32_t>(s); }
Result<std::uint64_t> parse_u64(std::string_view s) { return parse_int<std::uint64_t>(s); }
Result<std::int8_t> parse_i8(std::string_view s) { return parse_int<std::int8_t>(s); }
Result<std::int32_t> parse_i32(std::string_view s) { return parse_int<std::int32_t>(s); }

// ---- Note -----------------------------------------------------------------------

Result<Note> Note::parse(std::string_view t) {
    // Every leading '@' is stripped, so "@@60" reads as "@60". The rest is a signed 8-bit number,
    // so a negative raw note is accepted here and refused only by `to_midi`.
    if (!t.empty() && t.front() == '@') {
        std::string_view rest = t;
        while (!rest.empty() && rest.front() == '@') rest.remove_prefix(1);
        auto n = parse_i8(rest);
        if (!n) return std::unexpected(n.error());
        return Note::make_raw(*n);
    }
    for (const auto& p : kScalePrefixes) {
        if (!t.starts_with(p.prefix)) continue;
        std::string_view rest = t;
        while (rest.starts_with(p.prefix)) rest.remove_prefix(p.prefix.size());
        const std::size_t colon = rest.find(':');
        // The root is read first: a bad root is reported before a missing or bad offset.
        auto root = parse_u8(rest.substr(0, colon));
        if (!root) return std::unexpected(root.error());
        // A text with no colon still has its root checked first: "maj@x" gives the invalid-digit
        // error, while "maj@60" gives the unknown-note error.
        if (colon == std::string_view::npos) return std::unexpected(unknown_note(t));
        std::string_view after = rest.substr(colon + 1);
        const std::size_t colon2 = after.find(':');  // pieces after the second are ignored
        auto offset = parse_i8(after.substr(0, colon2));
        if (!offset) return std::unexpected(offset.error());
        return Note::make_scale(p.kind, *root, *offset);
    }
    return std::unexpected(unknown_note(t));
}

std::string Note::to_text() const {
    if (kind == Kind::Raw) return "@" + std::to_string(raw);
    std::string s(prefix_of(kind));
    s += std::to_string(root);
    s += ':';
    s += std::to_string(offset);
    return s;
}

Result<std::uint8_t> Note::to_midi() const {
    std::int32_t value = 0;
    switch (kind) {
        case Kind::Raw: value = raw; break;
        case Kind::Maj: value = scale_value(kMaj, root, offset); break;
        case Kind::Min: value = scale_value(kMin, root, offset); break;
        case Kind::HMin: value = scale_value(kHMin, root, offset); break;
        case Kind::MMin: value = scale_value(kMMin, root, offset); break;
        case Kind::Phr: value = scale_value(kPhr, root, offset); break;
    }
    // The range check runs on the computed value, and the error shows the note's text form:
    // "maj@120:7" gives 120 + 12 + 0 = 132, so the result is "invalid note: maj@120:7".
    if (value < 0 || value > 127) return std::unexpected("invalid note: " + to_text());
    return static_cast<std::uint8_t>(value);
}

// ---- Velocity -------------------------------------------------------------------

Result<Velocity> Velocity::parse(std::string_view t) {
    // Full Unicode lower-casing maps no non-ASCII character onto "-", "p", "m" or "f", so
    // lowering ASCII letters decides every match; non-ASCII bytes simply never match.
    std::string lowered(t);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& v : kVelocities) {
        if (lowered == v.text) return Velocity::make(v.kind);
    }
    // The error quotes the input as given, not its lowered copy.
    return std::unexpected("unknown velocity: " + std::string(t));
}

std::string Velocity::to_text() const {
    if (kind == Kind::Raw) return "@" + std::to_string(raw);
    for (const auto& v : kVelocities) {
        if (v.kind == kind) return std::string(v.text);
    }
    return "-";
}

// Raw values pass through unchecked; None maps to 0 through the table.
std::uint8_t Velocity::to_midi() const {
    if (kind == Kind::Raw) return raw;
    for (const auto& v : kVelocities) {
        if (v.kind == kind) return v.midi;
    }
    return 0;
}

// ---- Duration -------------------------------------------------------------------

Result<Duration> Duration::parse(std::string_view t) {
    if (t == "*") return Duration::begin();
    if (t == "-") return Duration::end();
    // Every trailing 't' is stripped, so "4tt" is 4 ticks, while "t" alone leaves an empty string
    // and gives the empty-string error.
    if (t.ends_with('t')) {
        std::string_view rest = t;
        while (rest.ends_with('t')) rest.remove_suffix(1);
        auto n = parse_u64(rest);
        if (!n) return std::unexpected(n.error());
        return Duration::ticks(*n);
    }
    const std::size_t slash = t.find('/');
    // The input must contain exactly one slash: "4" and "1/2/3" both give "invalid duration: "
    // followed by the input.
    if (slash == std::string_view::npos || t.find('/', slash + 1) != std::string_view::npos) {
        return std::unexpected("invalid duration: " + std::string(t));
    }
    // The numerator is read first, so its error is reported before any error in the denominator. A
    // denominator of 0 is accepted here and refused only when ticks are counted.
    auto a = parse_u64(t.substr(0, slash));
    if (!a) return std::unexpected(a.error());
    auto b = parse_u64(t.substr(slash + 1));
    if (!b) return std::unexpected(b.error());
    return Duration::beats(*a, *b);
}

std::string Duration::to_text() const {
    switch (kind) {
        case Kind::Ticks: return std::to_string(a) + "t";
        case Kind::Beats: return std::to_string(a) + "/" + std::to_string(b);
        case Kind::Begin: return "*";
        case Kind::End: return "-";
    }
    return "-";
}

std::optional<std::uint64_t> Duration::to_ticks(std::uint32_t ticks_per_beat) const {
    switch (kind) {
        case Kind::Ticks: return a;
        case Kind::Beats:
            if (b == 0) return std::nullopt;  // no defined count (decision: like Begin/End)
            // A fraction counts whole bars of four beats: with 48 ticks per beat, 1/4 gives 1 × 48
            // × 4 / 4 = 48 ticks, and 3/8 gives 3 × 192 / 8 = 72.
            return (a * std::uint64_t{ticks_per_beat} * 4u) / b;  // wraps past 2^64
        case Kind::Begin:
        case Kind::End: return std::nullopt;
    }
    return std::nullopt;
}

// ---- Debug forms ----------------------------------------------------------------

DebugValue fmt_debug(const Note& n) {
    // Raw notes show only their number; scale notes show kind, root and offset.
    if (n.kind == Note::Kind::Raw) return debug_variant("Raw", n.raw);
    return debug_variant(std::string(note_name(n.kind)), n.root, n.offset);
}

DebugValue fmt_debug(const Velocity& v) {
    if (v.kind == Velocity::Kind::Raw) return debug_variant("Raw", v.raw);
    return debug_atom(std::string(velocity_name(v.kind)));
}

DebugValue fmt_debug(const Duration& d) {
    // Ticks show their count, Beats show numerator and denominator, and Begin and End are bare
    // atoms.
    switch (d.kind) {
        case Duration::Kind::Ticks: return debug_variant("Ticks", d.a);
        case Duration::Kind::Beats: return debug_variant("Beats", d.a, d.b);
        case Duration::Kind::Begin: return debug_atom("Begin");
        case Duration::Kind::End: return debug_atom("End");
    }
    return debug_atom("End");
}

}  // namespace orvel
