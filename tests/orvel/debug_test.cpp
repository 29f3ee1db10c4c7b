// The debug text form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "debug.hpp"

using namespace orvel;

namespace {

// Small test-only records shaped like the engine's messages.
struct GenomeRefT {
    std::uint64_t stamp;
    std::size_t index;
};
// Prints positionally as GenomeRef(stamp, index) through debug_variant, with no field names, so
// the ClipInfo and SetClipComment expectations below show "GenomeRef(77, 3)".
DebugValue fmt_debug(const GenomeRefT& r) { return debug_variant("GenomeRef", r.stamp, r.index); }

struct GenerationStatsT {
    std::size_t generation;
    float mean, best, worst;
};
// The printed field names are the strings passed here, not the member names, so mean prints as
// mean_fitness; fields appear in the order the field calls are chained, and done() closes the
// record into a DebugValue.
DebugValue fmt_debug(const GenerationStatsT& s) {
    return DebugRecord("GenerationStats")
        .field("generation", s.generation)
        .field("mean_fitness", s.mean)
        .field("best_fitness", s.best)
        .field("worst_fitness", s.worst)
        .done();
}

// Mixes optional, plain, string and optional-record members, so one value checks Some and None,
// the quoting of an empty string and a variant nested inside Some.
struct ClipInfoT {
    std::optional<std::size_t> generation;
    std::size_t length;
    std::optional<float> fitness;
    std::string comment;
    std::optional<GenomeRefT> clip_ref;
};
DebugValue fmt_debug(const ClipInfoT& c) {
    return DebugRecord("ClipInfo")
        .field("generation", c.generation)
        .field("length", c.length)
        .field("fitness", c.fitness)
        .field("comment", c.comment)
        .field("clip_ref", c.clip_ref)
        .done();
}

// Inner and Outer only nest a record inside an optional inside a record, for the indentation test.
struct Inner {
    int a;
};
DebugValue fmt_debug(const Inner& i) { return DebugRecord("Inner").field("a", i.a).done(); }
struct Outer {
    std::optional<Inner> inner;
};
DebugValue fmt_debug(const Outer& o) { return DebugRecord("Outer").field("inner", o.inner).done(); }

// Both helpers render a single scalar through the one-line form, so every case in Floats,
// FloatsReadBack, Texts and EveryByteStringRenders goes through debug_line.
std::string f(float x) { return debug_line(debug_f32(x)); }
std::string t(std::string_view s) { return debug_line(debug_text(s)); }

// Generation 12, length 8, no fitness, empty comment and handle (77, 3); both the one-line and the
// multi-line tests use it, so the two forms are checked on the same value.
const ClipInfoT kClipInfo{12, 8, std::nullopt, "", GenomeRefT{77, 3}};

}  // namespace

TEST(Debug, OneLineExamples) {
    // Whole-valued floats keep a trailing ".0", so 1.0f prints as 1.0 and 0.0f as 0.0, while the
    // integer generation prints as plain 3.
    EXPECT_EQ(debug_line_of(GenerationStatsT{3, 0.5f, 1.0f, 0.0f}),
              "GenerationStats { generation: 3, mean_fitness: 0.5, best_fitness: 1.0, worst_fitness: 0.0 }");
    // std::uint8_t values print as numbers, not as characters.
    EXPECT_EQ(debug_line(debug_variant("InsertChanMap", std::uint8_t{0}, std::uint8_t{0})), "InsertChanMap(0, 0)");
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> map{{0, 0}, {1, 1}};
    // A vector prints in square brackets and each std::pair inside it in parentheses, as a tuple.
    EXPECT_EQ(debug_line(debug_variant("ChanMap", map)), "ChanMap([(0, 0), (1, 1)])");
    EXPECT_EQ(debug_line(debug_variant("SetBpm", std::uint16_t{120})), "SetBpm(120)");
    EXPECT_EQ(debug_line(DebugRecord("SetClipComment")
                             .field("clip_ref", GenomeRefT{77, 3})
                             .field("comment", std::string())
                             .done()),
              "SetClipComment { clip_ref: GenomeRef(77, 3), comment: \"\" }");
    // 1.5e-5 lies below 1e-4, so the float switches to exponent form even when wrapped in Some.
    EXPECT_EQ(debug_line_of(std::optional<float>(1.5e-5f)), "Some(1.5e-5)");
    EXPECT_EQ(debug_line_of(kClipInfo),
              "ClipInfo { generation: Some(12), length: 8, fitness: None, comment: \"\", clip_ref: "
              "Some(GenomeRef(77, 3)) }");
    // An atom prints its bare name, with no empty parentheses.
    EXPECT_EQ(debug_line(debug_atom("Shutdown")), "Shutdown");
}

TEST(Debug, MultiLineExample) {
    // In the pretty form every child sits on its own line four spaces deeper than its parent and
    // ends with a comma, the last one too, and the closing bracket returns to the parent's indent;
    // Some(12) therefore spans three lines with 12 at eight spaces.
    EXPECT_EQ(debug_pretty_of(kClipInfo),
              "ClipInfo {\n"
              "    generation: Some(\n"
              "        12,\n"
              "    ),\n"
              "    length: 8,\n"
              "    fitness: None,\n"
              "    comment: \"\",\n"
              "    clip_ref: Some(\n"
              "        GenomeRef(\n"
              "            77,\n"
              "            3,\n"
              "        ),\n"
              "    ),\n"
              "}");
    EXPECT_EQ(debug_pretty_of(GenerationStatsT{3, 0.5f, 1.0f, 0.0f}),
              "GenerationStats {\n    generation: 3,\n    mean_fitness: 0.5,\n    best_fitness: 1.0,\n"
              "    worst_fitness: 0.0,\n}");
}

TEST(Debug, RecordInOptionalInRecordIndentsByTwelve) {
    // Each nesting level adds four spaces: Outer's field at 4, the Inner record inside Some at 8
    // and its field a at 12.
    const std::string s = debug_pretty_of(Outer{Inner{5}});
    EXPECT_EQ(s,
              "Outer {\n"
              "    inner: Some(\n"
              "        Inner {\n"
              "            a: 5,\n"
              "        },\n"
              "    ),\n"
              "}");
    // The one-line form of the same value puts single spaces inside record braces but none inside
    // Some's parentheses.
    EXPECT_EQ(debug_line_of(Outer{Inner{5}}), "Outer { inner: Some(Inner { a: 5 }) }");
    EXPECT_EQ(debug_line_of(Outer{std::nullopt}), "Outer { inner: None }");
}

TEST(Debug, EmptyContainers) {
    const std::vector<int> empty_list;
    const std::map<int, int> empty_map;
    const std::unordered_map<int, int> empty_hash;
    const std::optional<int> none;
    // Both renderers sit in one initializer list, so they must share a function type; empty
    // containers, None, empty text and booleans never spread over several lines in either form.
    for (auto render : {debug_line, debug_pretty}) {
        EXPECT_EQ(render(fmt_debug(empty_list)), "[]");
        EXPECT_EQ(render(fmt_debug(empty_map)), "{}");
        // An unordered map prints in braces like an ordered one; with no entries its hash order
        // cannot matter.
        EXPECT_EQ(render(fmt_debug(empty_hash)), "{}");
        EXPECT_EQ(render(fmt_debug(none)), "None");
        EXPECT_EQ(render(debug_text("")), "\"\"");
        EXPECT_EQ(render(fmt_debug(true)), "true");
        EXPECT_EQ(render(fmt_debug(false)), "false");
    }
}

TEST(Debug, ListsMapsTuples) {
    const std::vector<int> xs{1, 2, 3};
    EXPECT_EQ(debug_line_of(xs), "[1, 2, 3]");
    EXPECT_EQ(debug_pretty_of(xs), "[\n    1,\n    2,\n    3,\n]");
    // A std::map prints in ascending key order, each entry as "key: value", with the uint8_t keys
    // as numbers and the floats in their usual form.
    const std::map<std::uint8_t, float> m{{0, 1.0f}, {7, -0.5f}};
    EXPECT_EQ(debug_line_of(m), "{0: 1.0, 7: -0.5}");
    EXPECT_EQ(debug_pretty_of(m), "{\n    0: 1.0,\n    7: -0.5,\n}");
    // The configuration's cc items: (channel, control, (lowest value, highest value)).
    using Cc = std::tuple<std::uint8_t, std::uint8_t, std::tuple<std::uint8_t, std::uint8_t>>;
    // One element whose third item is itself a tuple, so the pretty form opens two tuple levels
    // inside the list and puts the innermost values at twelve spaces.
    const std::vector<Cc> cc{Cc{0, 74, {0, 127}}};
    EXPECT_EQ(debug_line_of(cc), "[(0, 74, (0, 127))]");
    EXPECT_EQ(debug_pretty_of(cc),
              "[\n    (\n        0,\n        74,\n        (\n            0,\n            127,\n        ),\n    ),\n]");
    // A std::pair nested in a tuple prints exactly like a nested two-element tuple.
    const std::tuple<std::uint8_t, std::uint8_t, std::pair<std::uint8_t, std::uint8_t>> cc2{0, 74, {0, 127}};
    EXPECT_EQ(debug_line_of(cc2), "(0, 74, (0, 127))");
    const std::pair<std::uint8_t, std::uint8_t> channels{0, 15};
    EXPECT_EQ(debug_line_of(channels), "(0, 15)");
    EXPECT_EQ(debug_pretty_of(channels), "(\n    0,\n    15,\n)");
    // In the pretty form an empty inner list stays "[]" on one line while its non-empty sibling
    // expands.
    const std::vector<std::vector<int>> nested{{}, {1}};
    EXPECT_EQ(debug_line_of(nested), "[[], [1]]");
    EXPECT_EQ(debug_pretty_of(nested), "[\n    [],\n    [\n        1,\n    ],\n]");
    const std::optional<std::vector<std::pair<int, int>>> opt{{{1, 2}}};
    EXPECT_EQ(debug_line_of(opt), "Some([(1, 2)])");
    // A shared_ptr prints its pointee directly with no wrapper, also when the pointer sits inside
    // an optional.
    const auto shared = std::make_shared<const Inner>(Inner{9});
    EXPECT_EQ(debug_line_of(shared), "Inner { a: 9 }");
    EXPECT_EQ(debug_line_of(std::optional<std::shared_ptr<const Inner>>(shared)), "Some(Inner { a: 9 })");
}

TEST(Debug, Integers) {
    // The extremes check that 8-bit types print as numbers and that the most negative 64-bit value
    // prints its full magnitude.
    EXPECT_EQ(debug_line_of(std::int8_t{-128}), "-128");
    EXPECT_EQ(debug_line_of(std::uint8_t{255}), "255");
    EXPECT_EQ(debug_line_of(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(debug_line_of(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(debug_line_of(0), "0");
}

TEST(Debug, Floats) {
    // Shortest digits that read back; whole values keep ".0"; exponent form is used below 1e-4 and
    // from 1e16 up, written without ".0", plus sign or padding; 1e15 still prints positionally;
    // both signs of NaN print as NaN.
    const std::vector<std::pair<float, std::string>> cases{
        {2.0f, "2.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {0.2f, "0.2"},
        {0.5f, "0.5"},
        {-0.5f, "-0.5"},
        {0.1f, "0.1"},
        {1.0f / 3.0f, "0.33333334"},
        {1e-4f, "0.0001"},
        {1.5e-4f, "0.00015"},
        {9.99e-5f, "9.99e-5"},
        {1e-5f, "1e-5"},
        {1.5e-5f, "1.5e-5"},
        {-1e-5f, "-1e-5"},
        {1e16f, "1e16"},
        {1e15f, "1000000000000000.0"},
        {16777216.0f, "16777216.0"},
        {123456.7f, "123456.7"},
        {100.0f, "100.0"},
        {12.5f, "12.5"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::lowest(), "-3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::min(), "1.1754944e-38"},
        {1e20f, "1e20"},
        {1.25e17f, "1.25e17"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::nanf(""), "NaN"},
        {-std::nanf(""), "NaN"},
    };
    for (const auto& [x, text] : cases) EXPECT_EQ(f(x), text);
}

TEST(Debug, FloatsReadBack) {
    // Every finite float prints in a form that reads back to the same value, with the
    // exponent form exactly outside [1e-4, 1e16) by its shortest digits.
    std::uint32_t bits = 0x9E3779B9u;
    // 200000 steps of a 32-bit linear congruential sequence, each taken as a float's raw bits,
    // reach every exponent range, denormals included.
    for (int i = 0; i < 200000; ++i) {
        bits = bits * 1664525u + 1013904223u;
        float x = 0;
        // memcpy copies the bit pattern into the float without breaking aliasing rules.
        std::memcpy(&x, &bits, sizeof x);
        // Infinities and NaNs are skipped: a NaN never compares equal after reading back, and both
        // are covered by Floats.
        if (!std::isfinite(x)) continue;
        const std::string s = f(x);
        // Reading the text back with strtof must give exactly the same float, so the printed
        // digits always suffice.
        EXPECT_EQ(std::strtof(s.c_str(), nullptr), x) << s;
        const bool exp_form = s.find('e') != std::string::npos;
        const float m = std::fabs(x);
        // The checks stop a small margin short of 1e-4 and 1e16, since floats right at the cutoffs
        // may round to either side; only values clearly outside must use the exponent form.
        if (m != 0.0f && (m < 9.9e-5f || m > 1.01e16f)) {
            EXPECT_TRUE(exp_form) << s;
        }
        // Zero and values clearly inside the band print positionally and always contain a decimal
        // point.
        if (m == 0.0f || (m > 1.01e-4f && m < 9.9e15f)) {
            EXPECT_FALSE(exp_form) << s;
            EXPECT_NE(s.find('.'), std::string::npos) << s;
        }
    }
}

TEST(Debug, Texts) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain", "\"plain\""},
        {"a\"b\\c\nd", "\"a\\\"b\\\\c\\nd\""},
        {"tab\there\r", "\"tab\\there\\r\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"it's", "\"it's\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"\xc2\x85", "\"\\u{85}\""},                     // NEL, a C1 control
        {"e\xcc\x81", "\"e\\u{301}\""},                  // combining acute accent
        {"\xc3\xa9", "\"\xc3\xa9\""},                    // precomposed é as it is
        {"\xc2\xa0", "\"\\u{a0}\""},                     // no-break space
        {"\xe2\x80\x8b", "\"\\u{200b}\""},               // zero-width space (format)
        {"\xe2\x80\xa8", "\"\\u{2028}\""},               // line separator
        {"\xef\xbb\xbf", "\"\\u{feff}\""},               // byte-order mark
        {"\xee\x8f\x90", "\"\\u{e3d0}\""},               // private use (an icon glyph)
        {"\xe2\x83\x9d", "\"\\u{20dd}\""},               // combining enclosing circle
        {"\xf0\x9f\x8e\xb5", "\"\xf0\x9f\x8e\xb5\""},    // musical note emoji
        {"\xe2\x99\xaf", "\"\xe2\x99\xaf\""},            // sharp sign
        {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
        {"\xf3\xa0\x80\x81", "\"\\u{e0001}\""},          // language tag (format)
        {"\xff", "\"\xef\xbf\xbd\""},                    // malformed UTF-8 prints U+FFFD
        {"a\xe2\x82", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},  // truncated sequence
    };
    // The input is streamed into the failure message, so a failing case names its text.
    for (const auto& [in, out] : cases) EXPECT_EQ(t(in), out) << in;
    // The one-line form never spans two lines.
    EXPECT_EQ(debug_line(debug_text("a\nb")).find('\n'), std::string::npos);
    // The pretty form of a single text does not expand either; the escaped newline keeps it on one
    // line.
    EXPECT_EQ(debug_pretty(debug_text("a\nb")), "\"a\\nb\"");
}

TEST(Debug, EveryByteStringRenders) {
    // Arbitrary bytes: no crash, always quoted, never a raw line break.
    std::string all;
    // The string holds every byte value once, including NUL and the high bytes that are not valid
    // UTF-8 on their own.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string s = t(all);
    EXPECT_EQ(s.front(), '"');
    EXPECT_EQ(s.back(), '"');
    // Escaping keeps the raw newline byte out of the output.
    EXPECT_EQ(s.find('\n'), std::string::npos);
}
