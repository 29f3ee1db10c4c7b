// the decimal number reader, Note, Velocity, Duration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "units.hpp"

using namespace orvel;

namespace {

// Every error row compares the whole message, so these four texts must match the readers' wording
// exactly; the note and duration readers pass them on unchanged when a number inside them fails.
const std::string kEmpty = "cannot parse integer from empty string";
const std::string kInvalid = "invalid digit found in string";
const std::string kLarge = "number too large to fit in target type";
const std::string kSmall = "number too small to fit in target type";

template <class T>
std::string err(const Result<T>& r) {
    // A success maps to "<ok>", so a row that wrongly parses fails as a string mismatch instead of
    // reading error() from a result that holds none.
    return r ? std::string("<ok>") : r.error();
}

}  // namespace

// ---- Decimal number reader ----------------------------------------------------------

struct IntCase {
    std::string text;
    long long value;  // expected value when error is empty
    std::string error;
};

TEST(NumberReader, U8) {
    // The reader takes one optional '+', leading zeros and decimal digits only; '-' is a bad digit
    // for an unsigned type, even in "-0". Faults are reported as they are met from the left:
    // "300x" overflows at its third digit before the 'x' is seen, while "3x00" reaches the 'x'
    // first.
    const std::vector<IntCase> cases{
        {"0", 0, ""},           {"255", 255, ""},    {"+7", 7, ""},       {"007", 7, ""},
        {"256", 0, kLarge},     {"300x", 0, kLarge}, {"3x00", 0, kInvalid}, {"", 0, kEmpty},
        {"+", 0, kInvalid},     {"-", 0, kInvalid},  {"-1", 0, kInvalid}, {"-0", 0, kInvalid},
        {" 1", 0, kInvalid},    {"1 ", 0, kInvalid}, {"++1", 0, kInvalid}, {"1_0", 0, kInvalid},
        {"99999999999999999999999", 0, kLarge},
    };
    for (const auto& c : cases) {
        auto r = parse_u8(c.text);
        if (c.error.empty()) {
            // ASSERT ends the test before *r is read from a failed result.
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, c.value) << c.text;
        } else {
            EXPECT_EQ(err(r), c.error) << c.text;
        }
    }
}

TEST(NumberReader, I8) {
    // Signed reading accepts "-0" as 0 and reports going below -128 as too small; "-300x" is too
    // small because the overflow comes before the 'x', and only one sign is allowed ("--1",
    // "+-1").
    const std::vector<IntCase> cases{
        {"127", 127, ""},   {"-128", -128, ""},  {"+127", 127, ""},    {"-0", 0, ""},
        {"128", 0, kLarge}, {"-129", 0, kSmall}, {"-", 0, kInvalid},   {"+", 0, kInvalid},
        {"", 0, kEmpty},    {"--1", 0, kInvalid}, {"+-1", 0, kInvalid}, {"-300x", 0, kSmall},
        {"-3x", 0, kInvalid},
    };
    for (const auto& c : cases) {
        auto r = parse_i8(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, c.value) << c.text;
        } else {
            EXPECT_EQ(err(r), c.error) << c.text;
        }
    }
}

TEST(NumberReader, WiderFields) {
    EXPECT_EQ(*parse_u32("4294967295"), 4294967295u);
    EXPECT_EQ(err(parse_u32("4294967296")), kLarge);
    EXPECT_EQ(*parse_u64("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(err(parse_u64("18446744073709551616")), kLarge);
    // An unsigned reader treats '-' as a bad digit, not as a value too small.
    EXPECT_EQ(err(parse_u64("-5")), kInvalid);
    EXPECT_EQ(*parse_i32("2147483647"), 2147483647);
    // Written as an expression so the expected value is an int; the literal 2147483648 alone does
    // not fit in int.
    EXPECT_EQ(*parse_i32("-2147483648"), -2147483647 - 1);
    EXPECT_EQ(err(parse_i32("2147483648")), kLarge);
    EXPECT_EQ(err(parse_i32("-2147483649")), kSmall);
    EXPECT_EQ(*parse_i32("+5"), 5);
}

// ---- Note ---------------------------------------------------------------------------

TEST(Note, Parse) {
    struct Case {
        std::string text;
        Note note;
    };
    // A raw note is '@' and a signed 8-bit number; a scale note is a lowercase scale name, '@', an
    // unsigned 8-bit root, ':' and a signed 8-bit offset. A repeated '@' or a repeated same-name
    // prefix is accepted, and in "maj@60:1:5" the ":5" is ignored.
    const std::vector<Case> ok{
        {"@60", Note::make_raw(60)},
        {"@@60", Note::make_raw(60)},
        {"@-1", Note::make_raw(-1)},
        {"@+5", Note::make_raw(5)},
        {"maj@60:0", Note::make_scale(Note::Kind::Maj, 60, 0)},
        {"maj@60:1:5", Note::make_scale(Note::Kind::Maj, 60, 1)},
        {"maj@maj@60:1", Note::make_scale(Note::Kind::Maj, 60, 1)},
        {"maj@+60:+1", Note::make_scale(Note::Kind::Maj, 60, 1)},
        {"min@50:-2", Note::make_scale(Note::Kind::Min, 50, -2)},
        {"hmin@57:3", Note::make_scale(Note::Kind::HMin, 57, 3)},
        {"mmin@57:9", Note::make_scale(Note::Kind::MMin, 57, 9)},
        {"phr@64:1", Note::make_scale(Note::Kind::Phr, 64, 1)},
        {"phr@phr@phr@64:-128", Note::make_scale(Note::Kind::Phr, 64, -128)},
    };
    for (const auto& c : ok) {
        auto r = Note::parse(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(*r, c.note) << c.text;
    }
    // Bounds follow the field types: a raw value outside -128..127, a root outside 0..255 or an
    // offset outside -128..127 gives the number reader's own message. Shape faults, such as a
    // capitalized name, no '@' or no offset, give "unknown note:" and the input. A second,
    // different scale name fails as an invalid digit.
    const std::vector<std::pair<std::string, std::string>> bad{
        {"@128", kLarge},
        {"@-129", kSmall},
        {"@", kEmpty},
        {"@@", kEmpty},
        {"Maj@60:0", "unknown note: Maj@60:0"},
        {"", "unknown note: "},
        {"60", "unknown note: 60"},
        {"maj60:0", "unknown note: maj60:0"},
        {"maj@60", "unknown note: maj@60"},  // no offset (decision)
        {"maj@256:0", kLarge},
        {"maj@x:y", kInvalid},  // the root is read first
        {"maj@x", kInvalid},
        {"maj@60:", kEmpty},
        {"maj@60:128", kLarge},
        {"maj@:1", kEmpty},
        {"maj@min@60:1", kInvalid},
        {"maj@-1:0", kInvalid},
    };
    for (const auto& [text, error] : bad) EXPECT_EQ(err(Note::parse(text)), error) << text;
}

TEST(Note, TextRoundTrip) {
    // Each field's extremes are included, so parse(to_text()) is shown to restore an equal Note at
    // every bound.
    const std::vector<Note> notes{
        Note::make_raw(60),    Note::make_raw(-3),    Note::make_raw(-128), Note::make_raw(127),
        Note::make_scale(Note::Kind::Maj, 62, 0),     Note::make_scale(Note::Kind::Min, 50, -2),
        Note::make_scale(Note::Kind::HMin, 0, 127),   Note::make_scale(Note::Kind::MMin, 255, -128),
        Note::make_scale(Note::Kind::Phr, 64, 1),
    };
    // to_text writes a single '@' and the lowercase name, so inputs like "@@60" or "maj@maj@60:1"
    // come back shorter.
    EXPECT_EQ(Note::make_raw(60).to_text(), "@60");
    EXPECT_EQ(Note::make_raw(-3).to_text(), "@-3");
    EXPECT_EQ(Note::make_scale(Note::Kind::Maj, 62, 0).to_text(), "maj@62:0");
    EXPECT_EQ(Note::make_scale(Note::Kind::Min, 50, -2).to_text(), "min@50:-2");
    EXPECT_EQ(Note::make_scale(Note::Kind::HMin, 1, 2).to_text(), "hmin@1:2");
    EXPECT_EQ(Note::make_scale(Note::Kind::MMin, 1, 2).to_text(), "mmin@1:2");
    EXPECT_EQ(Note::make_scale(Note::Kind::Phr, 1, 2).to_text(), "phr@1:2");
    for (const auto& n : notes) {
        auto r = Note::parse(n.to_text());
        ASSERT_TRUE(r) << n.to_text();
        EXPECT_EQ(*r, n) << n.to_text();
    }
}

TEST(Note, ToMidi) {
    // maj@60:7 is one octave up (72) and maj@60:-7 one down (48). maj@60:-1 rounds the octave down
    // to -1 and takes the last degree: 60 - 12 + 11 = 59. mmin completes its octave at offset 9
    // (mmin@60:9 = 72, mmin@57:9 = 69), not at 7.
    const std::vector<std::pair<std::string, int>> cases{
        {"@60", 60},         {"@0", 0},           {"@127", 127},       {"maj@60:7", 72},
        {"maj@60:-1", 59},   {"min@60:-8", 46},   {"mmin@57:9", 69},   {"phr@64:1", 65},
        {"mmin@60:9", 72},   {"mmin@60:7", 70},   {"maj@60:0", 60},    {"hmin@60:6", 71},
        {"min@60:2", 63},    {"maj@60:-7", 48},   {"mmin@60:-1", 59},  {"phr@0:0", 0},
    };
    for (const auto& [text, midi] : cases) {
        auto n = Note::parse(text);
        ASSERT_TRUE(n) << text;
        // to_midi can fail even after parse succeeds, since the pitch is known only once the scale
        // is applied.
        auto m = n->to_midi();
        ASSERT_TRUE(m) << text << ": " << m.error();
        EXPECT_EQ(*m, midi) << text;
    }
    // A pitch outside 0..127 fails as "invalid note:" followed by the note's to_text form, not the
    // input, so "@@-128" reports "@-128". maj@120:14 climbs two octaves to 144, and maj@0:-1 falls
    // to 0 - 12 + 11 = -1.
    const std::vector<std::pair<std::string, std::string>> bad{
        {"@-1", "invalid note: @-1"},
        {"maj@120:14", "invalid note: maj@120:14"},
        {"maj@0:-1", "invalid note: maj@0:-1"},
        {"maj@255:0", "invalid note: maj@255:0"},
        {"@@-128", "invalid note: @-128"},
    };
    for (const auto& [text, error] : bad) {
        auto n = Note::parse(text);
        ASSERT_TRUE(n) << text;
        EXPECT_EQ(err(n->to_midi()), error) << text;
    }
    // maj@255:-128: octave -19 (floor of -128/7), degree 5: 255 - 228 + 9 = 36.
    EXPECT_EQ(*Note::make_scale(Note::Kind::Maj, 255, -128).to_midi(), 36);
    // maj@255:-127: octave -19, degree 6: 255 - 228 + 11 = 38.
    EXPECT_EQ(*Note::make_scale(Note::Kind::Maj, 255, -127).to_midi(), 38);
}

// ---- Velocity -----------------------------------------------------------------------

TEST(Velocity, ParseTextMidi) {
    struct Case {
        std::string text;
        Velocity::Kind kind;
        int midi;
    };
    // Each dynamic has a fixed MIDI velocity, rising from pppp at 8 to ffff at 127, and "-" means
    // no velocity, 0; to_text gives back the lowercase spelling.
    const std::vector<Case> cases{
        {"-", Velocity::Kind::None, 0},    {"pppp", Velocity::Kind::Pppp, 8}, {"ppp", Velocity::Kind::Ppp, 20},
        {"pp", Velocity::Kind::Pp, 31},    {"p", Velocity::Kind::P, 42},      {"mp", Velocity::Kind::Mp, 53},
        {"mf", Velocity::Kind::Mf, 64},    {"f", Velocity::Kind::F, 80},      {"ff", Velocity::Kind::Ff, 96},
        {"fff", Velocity::Kind::Fff, 112}, {"ffff", Velocity::Kind::Ffff, 127},
    };
    for (const auto& c : cases) {
        auto r = Velocity::parse(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->kind, c.kind) << c.text;
        EXPECT_EQ(r->to_text(), c.text);
        EXPECT_EQ(r->to_midi(), c.midi) << c.text;
    }
    // Matching ignores case, in any mix of upper and lower.
    EXPECT_EQ(Velocity::parse("FF")->kind, Velocity::Kind::Ff);
    EXPECT_EQ(Velocity::parse("MF")->kind, Velocity::Kind::Mf);
    EXPECT_EQ(Velocity::parse("Mf")->kind, Velocity::Kind::Mf);
    EXPECT_EQ(Velocity::parse("PpPp")->kind, Velocity::Kind::Pppp);
    // A raw velocity can be built and printed as "@100", but the rows below show parse rejects
    // that form; to_midi passes a raw value through unchanged, even 200, which is above the MIDI
    // range.
    EXPECT_EQ(Velocity::make_raw(100).to_text(), "@100");
    EXPECT_EQ(Velocity::make_raw(200).to_midi(), 200);

    // Nothing is trimmed: a leading space is kept and echoed in the message.
    const std::vector<std::pair<std::string, std::string>> bad{
        {"@64", "unknown velocity: @64"},   {"@100", "unknown velocity: @100"}, {"m", "unknown velocity: m"},
        {"", "unknown velocity: "},         {"MFF", "unknown velocity: MFF"},  {" f", "unknown velocity:  f"},
        {"fffff", "unknown velocity: fffff"}, {"\xc3\x9f", "unknown velocity: \xc3\x9f"},
    };
    for (const auto& [text, error] : bad) EXPECT_EQ(err(Velocity::parse(text)), error) << text;
}

// ---- Duration -----------------------------------------------------------------------

TEST(Duration, Parse) {
    // "*" is the begin marker and "-" the end marker. A count with a 't' suffix is ticks, and
    // extra trailing 't's are ignored like a repeated '@' in notes. "n/d" is beats with an
    // optional '+' on each side, and a zero denominator still parses.
    const std::vector<std::pair<std::string, Duration>> ok{
        {"*", Duration::begin()},         {"-", Duration::end()},          {"0t", Duration::ticks(0)},
        {"5tt", Duration::ticks(5)},      {"12t", Duration::ticks(12)},    {"+3/+8", Duration::beats(3, 8)},
        {"1/4", Duration::beats(1, 4)},   {"1/0", Duration::beats(1, 0)},  {"0/0", Duration::beats(0, 0)},
        {"18446744073709551615t", Duration::ticks(18446744073709551615ull)},
    };
    for (const auto& [text, d] : ok) {
        auto r = Duration::parse(text);
        ASSERT_TRUE(r) << text << ": " << r.error();
        EXPECT_EQ(*r, d) << text;
    }
    // Shape faults give "invalid duration:" and the input, while faults inside a number give the
    // reader's message. A bare number needs its suffix, only one '/' is allowed, and "*t" and
    // "1/4t" fail as invalid digits.
    const std::vector<std::pair<std::string, std::string>> bad{
        {"**", "invalid duration: **"},
        {"t", kEmpty},
        {"tt", kEmpty},
        {"1/2/3", "invalid duration: 1/2/3"},
        {"1/ 4", kInvalid},
        {"1/x", kInvalid},
        {"x/y", kInvalid},
        {"/4", kEmpty},
        {"1/", kEmpty},
        {"", "invalid duration: "},
        {"12", "invalid duration: 12"},
        {"1/4 ", kInvalid},
        {"-1t", kInvalid},
        {"18446744073709551616t", kLarge},
        {"*t", kInvalid},
        {"1/4t", kInvalid},
    };
    for (const auto& [text, error] : bad) EXPECT_EQ(err(Duration::parse(text)), error) << text;
}

TEST(Duration, TextRoundTrip) {
    EXPECT_EQ(Duration::ticks(12).to_text(), "12t");
    EXPECT_EQ(Duration::beats(1, 4).to_text(), "1/4");
    EXPECT_EQ(Duration::begin().to_text(), "*");
    EXPECT_EQ(Duration::end().to_text(), "-");
    // beats(7, 0) shows that a zero denominator survives the round trip, though it has no tick
    // count.
    for (const auto& d : {Duration::ticks(0), Duration::ticks(99), Duration::beats(3, 8), Duration::beats(7, 0),
                          Duration::begin(), Duration::end()}) {
        auto r = Duration::parse(d.to_text());
        ASSERT_TRUE(r) << d.to_text();
        EXPECT_EQ(*r, d);
    }
}

TEST(Duration, ToTicks) {
    // The argument is ticks per quarter note. Ticks come back as they are, and beats give
    // numerator * 48 * 4 / denominator, truncated: 3/8 is 3 * 192 / 8 = 72, and 1/256 is 192 / 256
    // = 0.
    EXPECT_EQ(Duration::ticks(7).to_ticks(48), 7u);
    EXPECT_EQ(Duration::beats(1, 4).to_ticks(48), 48u);
    EXPECT_EQ(Duration::beats(1, 16).to_ticks(48), 12u);
    EXPECT_EQ(Duration::beats(3, 8).to_ticks(48), 72u);
    EXPECT_EQ(Duration::beats(1, 192).to_ticks(48), 1u);
    EXPECT_EQ(Duration::beats(1, 256).to_ticks(48), 0u);
    EXPECT_EQ(Duration::beats(1, 1).to_ticks(48), 192u);
    // Markers have no length in ticks and give nullopt, as does a zero denominator below.
    EXPECT_EQ(Duration::begin().to_ticks(48), std::nullopt);
    EXPECT_EQ(Duration::end().to_ticks(48), std::nullopt);
    EXPECT_EQ(Duration::beats(1, 0).to_ticks(48), std::nullopt);  // decision: no count
    EXPECT_EQ(Duration::beats(0, 0).to_ticks(48), std::nullopt);
    // The product wraps in unsigned 64-bit arithmetic: 2^62 * 48 * 4 = 2^62 * 192 ≡ 0 (mod 2^64).
    EXPECT_EQ(Duration::beats(1ull << 62, 1).to_ticks(48), 0u);
    // Adding 1 to the numerator leaves 1 * 192 once the 2^62 * 192 part wraps to 0, which shows
    // the multiply comes before the divide.
    EXPECT_EQ(Duration::beats((1ull << 62) + 1, 1).to_ticks(48), 192u);
}

// ---- Debug forms --------------------------------------------------------------------

TEST(UnitsDebug, Forms) {
    // The debug line names the variant in capitalized form, with its fields in parentheses, unlike
    // the lowercase text form; variants without fields print the bare name.
    EXPECT_EQ(debug_line_of(Note::make_raw(60)), "Raw(60)");
    EXPECT_EQ(debug_line_of(Note::make_raw(-1)), "Raw(-1)");
    EXPECT_EQ(debug_line_of(Note::make_scale(Note::Kind::Maj, 62, 4)), "Maj(62, 4)");
    EXPECT_EQ(debug_line_of(Note::make_scale(Note::Kind::Min, 50, -2)), "Min(50, -2)");
    EXPECT_EQ(debug_line_of(Note::make_scale(Note::Kind::HMin, 1, 2)), "HMin(1, 2)");
    EXPECT_EQ(debug_line_of(Note::make_scale(Note::Kind::MMin, 1, 2)), "MMin(1, 2)");
    EXPECT_EQ(debug_line_of(Note::make_scale(Note::Kind::Phr, 1, 2)), "Phr(1, 2)");
    EXPECT_EQ(debug_line_of(Velocity::make_raw(100)), "Raw(100)");
    EXPECT_EQ(debug_line_of(Velocity::make(Velocity::Kind::None)), "None");
    EXPECT_EQ(debug_line_of(Velocity::make(Velocity::Kind::Pppp)), "Pppp");
    EXPECT_EQ(debug_line_of(Velocity::make(Velocity::Kind::Mf)), "Mf");
    EXPECT_EQ(debug_line_of(Velocity::make(Velocity::Kind::Ffff)), "Ffff");
    EXPECT_EQ(debug_line_of(Duration::ticks(12)), "Ticks(12)");
    EXPECT_EQ(debug_line_of(Duration::beats(1, 4)), "Beats(1, 4)");
    EXPECT_EQ(debug_line_of(Duration::begin()), "Begin");
    EXPECT_EQ(debug_line_of(Duration::end()), "End");
    // The pretty form puts each field on its own line, indented four spaces and followed by a
    // comma; a fieldless variant prints as it does in the line form.
    EXPECT_EQ(debug_pretty_of(Duration::beats(1, 4)), "Beats(\n    1,\n    4,\n)");
    EXPECT_EQ(debug_pretty_of(Duration::end()), "End");
}
