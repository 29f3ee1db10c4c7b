/*
 * Tests the configuration layer: the parsing helpers for note lists, byte ranges and floats;
 * float-to-text output; Config::update_from_file, which reads a text file of "key value" lines
 * over a base record; config_from_env; and check_config, which enforces the rules a record must
 * meet. Loading and checking are separate steps: a file can load cleanly and still fail
 * check_config afterwards. The ConfigFile fixture writes text to a per-process temporary file,
 * loads it over base_config(), and turns a thrown FatalError into its message so each case
 * compares plain strings. Successful loads print one "<- ..." line to stdout holding the record's
 * debug text, which several tests capture and compare.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unistd.h>

#include "evolve.hpp"
#include "support/address_limit.hpp"

namespace {

using namespace orvel;

// A record like the one an engine start builds from the window's defaults.
Config base_config() {
    // The record is built field by field, so each value here is what a file line that omits its
    // key leaves in place; the tests below compare loaded records against these values.
    Config c;
    c.send_clock = false;
    c.midi_ver = 10;
    // A single controller item; a "cc" line in a file appends to this list rather than replacing
    // it, so loaded records still start with (0, 74, (0, 127)).
    c.cc = {CcItem{0, 74, {0, 127}}};
    // An inclusive channel pair, so {0, 1} gives channel_count() 2, matching the two entries in
    // each of the three note lists below.
    c.channels = {0, 1};
    c.beats_per_bar = 4;
    c.note_scale = {Note::make_scale(Note::Kind::Min, 62, 0), Note::make_scale(Note::Kind::Min, 62, 0)};
    c.note_min = {Note::make_raw(24), Note::make_raw(24)};
    c.note_max = {Note::make_raw(95), Note::make_raw(95)};
    c.chord_weight = 1.0f;
    c.melody_weight = 1.0f;
    c.chan_balance_weight = 1.0f;
    c.rest_weight = -1.0f;
    c.dup_weight = 0.0f;
    // The 51-entry default table; a "harmony_table" line overwrites only as many leading entries
    // as it lists.
    c.harmony_table = default_harmony_table();
    c.clip_init_len = 24;
    // Prints as Beats(1, 1) in the debug record and passes check_config because its denominator is
    // not 0.
    c.clip_tail = Duration::beats(1, 1);
    c.clip_fixed_len = true;
    c.population_size = 30;
    c.mutation_probability = 0.1f;
    // With population_size 30 this meets the rule that twice tournament_size must not exceed
    // population_size (4 <= 30).
    c.tournament_size = 2;
    return c;
}

class ConfigFile : public ::testing::Test {
protected:
    // The process id in the name keeps concurrent test processes from writing the same file.
    std::filesystem::path path_ =
        std::filesystem::temp_directory_path() / ("config_test_" + std::to_string(::getpid()) + ".conf");

    // Runs after every test; the throwing overload of std::filesystem::remove returns false rather
    // than throwing when the file is already gone.
    void TearDown() override { std::filesystem::remove(path_); }

    void write(const std::string& text) {
        // Binary mode writes "\r\n" and stray bytes exactly as given, so the line-end and UTF-8
        // cases see the same bytes on every platform.
        std::ofstream f(path_, std::ios::binary);
        f << text;
    }
    // The base defaults to base_config() but ConsoleLines passes its own record so the printed
    // line can be compared with a known record.
    Config load(const std::string& text, Config base = base_config()) {
        write(text);
        return Config::update_from_file(std::move(base), path_.string());
    }
    // Returns the FatalError message, or "(no failure)" when the load succeeds, so a missing
    // failure shows up as a string mismatch rather than a crash.
    std::string fatal_of(const std::string& text) {
        write(text);
        try {
            Config::update_from_file(base_config(), path_.string());
        } catch (const FatalError& e) {
            return e.message;
        }
        return "(no failure)";
    }
};

// The expected values repeat with period 13: index 50 is 3*13+11 and index 24 is 13+11, so both
// hold -0.02, and index 13 repeats index 0. at() on index 51 would throw, so contains() checks the
// end.
TEST(Config, DefaultHarmonyTableRepeatsEveryThirteenIntervals) {
    const HarmonyTable t = default_harmony_table();
    ASSERT_EQ(t.size(), 51u);
    EXPECT_EQ(t.at(0), -0.05f);
    EXPECT_EQ(t.at(3), 0.5f);
    EXPECT_EQ(t.at(12), 0.1f);
    EXPECT_EQ(t.at(13), -0.05f);
    EXPECT_EQ(t.at(19), -0.1f);
    EXPECT_EQ(t.at(24), -0.02f);
    EXPECT_EQ(t.at(48), 0.4f);
    EXPECT_EQ(t.at(50), -0.02f);
    EXPECT_FALSE(t.contains(51));
}

// The count is highest minus lowest plus one: {0, 3} gives 4, and {7, 7} gives 1.
TEST(Config, ChannelCount) {
    Config c;
    c.channels = {0, 3};
    EXPECT_EQ(c.channel_count(), 4);
    c.channels = {7, 7};
    EXPECT_EQ(c.channel_count(), 1);
}

TEST(Config, NoteListAndByteRange) {
    // "kind@number:number" becomes make_scale and a bare "@number" becomes make_raw; items are
    // split on commas.
    EXPECT_EQ(parse_note_list("maj@60:0,@61"),
              (std::vector<Note>{Note::make_scale(Note::Kind::Maj, 60, 0), Note::make_raw(61)}));
    // Pieces split on '-' and each must fit a byte; a single piece gives a one-element list.
    EXPECT_EQ(parse_byte_range("0-127-5"), (std::vector<std::uint8_t>{0, 127, 5}));
    EXPECT_EQ(parse_byte_range("9"), (std::vector<std::uint8_t>{9}));
    // An empty item between two commas reports "unknown note: " with empty text; a kind without
    // its ":" part is unknown, and 128 or 300 overflow a byte; "0--1" leaves an empty piece
    // between the dashes.
    const std::vector<std::pair<std::function<void()>, std::string>> failures{
        {[] { parse_note_list("@60,,@62"); }, "unknown note: "},
        {[] { parse_note_list("@128"); }, "number too large to fit in target type"},
        {[] { parse_note_list("maj@60"); }, "unknown note: maj@60"},
        {[] { parse_byte_range("0-300"); }, "number too large to fit in target type"},
        {[] { parse_byte_range("0--1"); }, "cannot parse integer from empty string"},
    };
    // Each call must throw; reaching ADD_FAILURE means it returned normally.
    for (const auto& [call, message] : failures) {
        try {
            call();
            ADD_FAILURE() << "no failure, expected " << message;
        } catch (const FatalError& e) {
            EXPECT_EQ(e.message, message);
        }
    }
}

TEST(Config, FloatSyntax) {
    // Accepted forms: optional sign, a dot on either side of the digits, exponents in either case,
    // leading zeros, and case-insensitive inf, infinity and nan. Values above the float range
    // round to infinity, including 3.4028236e38, just past the largest float, and values below the
    // smallest subnormal round to zero.
    const std::vector<std::pair<std::string, float>> good{
        {"1.5", 1.5f},   {".5", 0.5f},    {"5.", 5.0f},   {"+2", 2.0f},          {"-1e3", -1000.0f},
        {"2E-2", 0.02f}, {"1e+2", 100.0f}, {"007", 7.0f}, {"0.1", 0.1f},         {"3.4028236e38", INFINITY},
        {"1e400", INFINITY}, {"-1e99999999999999999999", -INFINITY}, {"1e-400", 0.0f},
        {"INF", INFINITY}, {"-Infinity", -INFINITY},
    };
    for (const auto& [text, value] : good) {
        auto r = parse_f32(text);
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
        EXPECT_EQ(*r, value) << text;
    }
    // Underflow keeps the sign, giving negative zero, which compares equal to 0 and so needs
    // signbit to check.
    EXPECT_TRUE(std::signbit(*parse_f32("-1e-400")));
    EXPECT_TRUE(std::isnan(*parse_f32("nAn")));
    EXPECT_TRUE(std::isnan(*parse_f32("-nan")));
    // Empty text has its own message, separate from every other rejection.
    EXPECT_EQ(parse_f32("").error(), "cannot parse float from empty string");
    // Surrounding spaces, a comma decimal point, hex, a partial "infinity", a nan payload and
    // doubled dots or signs are all rejected with one shared message.
    for (const char* bad : {".", "+", "-", "1e", "1e+", "1.5 ", " 1", "1,5", "0x10", "infinit", "nan(1)", "1..2",
                            "e5", "1.2.3", "--1"}) {
        auto r = parse_f32(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), "invalid float literal") << bad;
    }
}

TEST(Config, PlainFloatText) {
    // Output never uses an exponent, so 1e30 prints all its digits and 1e-7 prints as 0.0000001;
    // 0.1f prints as "0.1", the shortest digits that read back to the same float, and negative
    // zero keeps its sign.
    const std::vector<std::pair<float, std::string>> cases{
        {0.25f, "0.25"},   {-1000000.0f, "-1000000"},  {3.0f, "3"},  {12.5f, "12.5"},  {0.0f, "0"},
        {-0.0f, "-0"},     {1e-7f, "0.0000001"},       {1e30f, "1000000000000000000000000000000"},
        {0.1f, "0.1"},     {INFINITY, "inf"},          {-INFINITY, "-inf"}, {NAN, "NaN"},
        {123.456f, "123.456"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(plain_float_text(value), text);
    // Each text must parse back to the identical float, including the subnormal 1e-40 and the
    // largest finite float.
    for (float f : {0.1f, 1.0f / 3.0f, 1e-40f, 3.4028235e38f, -7.25e-12f}) {
        EXPECT_EQ(*parse_f32(plain_float_text(f)), f) << plain_float_text(f);
    }
}

TEST_F(ConfigFile, EveryKeyAndSyntax) {
    // Each line splits at the first space; everything after it, including the trailing space of
    // population_path, is the value. Items in a cc value are separated by spaces and their fields
    // by commas.
    const Config c = load(
        "# a comment\n"
        "\n"
        "send_clock true\n"
        "midi_ver +20\n"
        "cc 1,71,10-20 2,7,0-127-3,9\n"
        "channels 0-3-300\n"
        "beats_per_bar 008\n"
        "note_scale maj@60:0,@62\n"
        "note_min @30\n"
        "note_max @90,phr@64:1\n"
        "chord_weight 1.25\n"
        "melody_weight -.5\n"
        "chan_balance_weight 2.\n"
        "rest_weight -1e1\n"
        "dup_weight inf\n"
        "harmony_table 1 2\n"
        "skip_allocated true\n"
        "clip_init_len 12\n"
        "clip_tail 3t\n"
        "clip_fixed_len false\n"
        "song_continue true\n"
        "population_size 18446744073709551615\n"
        "mutation_probability 0.25\n"
        "tournament_size 3\n"
        "population_path /tmp/my pop \n");
    EXPECT_TRUE(c.send_clock);
    EXPECT_EQ(c.midi_ver, 20u);
    // The base item stays first and the two file items follow it in file order.
    EXPECT_EQ(c.cc, (std::vector<CcItem>{{0, 74, {0, 127}}, {1, 71, {10, 20}}, {2, 7, {0, 127}}}));
    EXPECT_EQ(c.channels, (std::pair<std::uint8_t, std::uint8_t>{0, 3}));
    EXPECT_EQ(c.beats_per_bar, 8u);
    EXPECT_EQ(c.note_scale, (std::vector<Note>{Note::make_scale(Note::Kind::Maj, 60, 0), Note::make_raw(62)}));
    EXPECT_EQ(c.note_min, (std::vector<Note>{Note::make_raw(30)}));
    EXPECT_EQ(c.note_max, (std::vector<Note>{Note::make_raw(90), Note::make_scale(Note::Kind::Phr, 64, 1)}));
    EXPECT_EQ(c.chord_weight, 1.25f);
    EXPECT_EQ(c.melody_weight, -0.5f);
    EXPECT_EQ(c.chan_balance_weight, 2.0f);
    EXPECT_EQ(c.rest_weight, -10.0f);
    EXPECT_EQ(c.dup_weight, INFINITY);
    // "1 2" replaces entries 0 and 1; entry 2 keeps its default of 0.05 and the size stays 51.
    EXPECT_EQ(c.harmony_table.size(), 51u);
    EXPECT_EQ(c.harmony_table.at(0), 1.0f);
    EXPECT_EQ(c.harmony_table.at(1), 2.0f);
    EXPECT_EQ(c.harmony_table.at(2), 0.05f);
    EXPECT_TRUE(c.skip_allocated);
    EXPECT_EQ(c.clip_init_len, 12u);
    // A "t" suffix gives a tick count, so "3t" is Duration::ticks(3).
    EXPECT_EQ(c.clip_tail, Duration::ticks(3));
    EXPECT_FALSE(c.clip_fixed_len);
    EXPECT_TRUE(c.song_continue);
    // The largest 64-bit value loads; only check_config rules could reject it.
    EXPECT_EQ(c.population_size, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(c.mutation_probability, 0.25f);
    EXPECT_EQ(c.tournament_size, 3u);
    EXPECT_EQ(c.population_path, "/tmp/my pop ");
}

TEST_F(ConfigFile, LaterLinesWinAndHarmonyTableGrows) {
    std::string sixty;
    // Builds "0 1 2 ... 59", sixty values, nine more than the default table holds.
    for (int i = 0; i < 60; ++i) sixty += (i ? " " : "") + std::to_string(i);
    // The second midi_ver line overwrites the first, and an empty value after "population_path "
    // sets an empty path.
    const Config c = load("midi_ver 20\nmidi_ver 10\nharmony_table " + sixty + "\npopulation_path \n");
    EXPECT_EQ(c.midi_ver, 10u);
    // Writing past the default 51 entries grows the table, so index 59 exists afterwards.
    EXPECT_EQ(c.harmony_table.size(), 60u);
    EXPECT_EQ(c.harmony_table.at(59), 59.0f);
    EXPECT_EQ(c.population_path, "");
}

TEST_F(ConfigFile, LineEnds) {
    // "\r\n" pairs are removed; a last line without a line feed keeps its carriage return.
    EXPECT_EQ(load("population_path a\r\nmidi_ver 20\r\n").population_path, "a");
    EXPECT_EQ(load("population_path a\r\npopulation_path b\r").population_path, "b\r");
    EXPECT_EQ(load("midi_ver 20").midi_ver, 20u);
    // A numeric value carrying the trailing carriage return fails, and the message shows the value
    // with "\r" escaped.
    EXPECT_EQ(fatal_of("midi_ver 20\r"), "invalid midi_ver value \"20\\r\": invalid digit found in string");
}

TEST_F(ConfigFile, Failures) {
    // The key must be lowercase and start the line, and a line needs a space after its key. The
    // first bad line stops the load, so "midi_ver 10" after "bogus 1" is never reached. Keyed
    // values report "invalid KEY value" with the value quoted; note lists, clip_tail and UTF-8
    // errors report the bare reason. A second space before a value becomes part of the value.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"send_clock\n", "unknown configuration: send_clock"},
        {" send_clock true\n", "unknown configuration:  send_clock true"},
        {"   \n", "unknown configuration:    "},
        {"Send_clock true\n", "unknown configuration: Send_clock true"},
        {"midi_ver 20\nbogus 1\nmidi_ver 10\n", "unknown configuration: bogus 1"},
        {"send_clock \n", "invalid send_clock value \"\": provided string was not `true` or `false`"},
        {"send_clock TRUE\n", "invalid send_clock value \"TRUE\": provided string was not `true` or `false`"},
        {"midi_ver -20\n", "invalid midi_ver value \"-20\": invalid digit found in string"},
        {"midi_ver 4294967296\n", "invalid midi_ver value \"4294967296\": number too large to fit in target type"},
        {"beats_per_bar 18446744073709551616\n",
         "invalid beats_per_bar value \"18446744073709551616\": number too large to fit in target type"},
        {"clip_init_len  3\n", "invalid clip_init_len value \" 3\": invalid digit found in string"},
        {"chord_weight 1.5 \n", "invalid chord_weight value \"1.5 \": invalid float literal"},
        {"rest_weight .\n", "invalid rest_weight value \".\": invalid float literal"},
        {"dup_weight \n", "invalid dup_weight value \"\": cannot parse float from empty string"},
        {"harmony_table 1  2\n", "invalid harmony_table value \"1  2\": cannot parse float from empty string"},
        {"cc 1,74,5\n", "invalid cc value \"1,74,5\": value range \"5\" needs a lowest and a highest value"},
        {"cc 1,74\n",
         "invalid cc value \"1,74\": controller item \"1,74\" needs a channel, a control number and a value range"},
        {"cc 1,74,0-127-300\n", "invalid cc value \"1,74,0-127-300\": number too large to fit in target type"},
        {"cc 1,74,0-127 \n",
         "invalid cc value \"1,74,0-127 \": controller item \"\" needs a channel, a control number and a value "
         "range"},
        {"cc 256,74,0-127\n", "invalid cc value \"256,74,0-127\": number too large to fit in target type"},
        {"channels 3\n", "invalid channels value \"3\": a channel range needs a lowest and a highest channel"},
        {"channels 0-x\n", "invalid channels value \"0-x\": invalid digit found in string"},
        {"channels 3-1\nchannels 1-3\n", "assertion failed: self.channels.0 <= self.channels.1"},
        {"note_scale \n", "unknown note: "},
        {"note_min @60,\n", "unknown note: "},
        {"note_max maj@60\n", "unknown note: maj@60"},
        {"note_scale @200\n", "number too large to fit in target type"},
        {"clip_tail 1/x\n", "invalid digit found in string"},
        {"clip_tail **\n", "invalid duration: **"},
        {"send_clock true\n\xff\n", "stream did not contain valid UTF-8"},
        {"population_path caf\xc3\n", "stream did not contain valid UTF-8"},
    };
    // Streaming the case text makes a failing expectation show which file body produced it.
    for (const auto& [text, message] : cases) EXPECT_EQ(fatal_of(text), message) << text;
}

// An unreadable path fails with the operating system's message and error number: a missing file or
// directory gives 2, and a directory gives 21.
TEST_F(ConfigFile, FilesThatCannotBeRead) {
    const auto message = [](const std::string& path) {
        try {
            Config::update_from_file(base_config(), path);
        } catch (const FatalError& e) {
            return e.message;
        }
        return std::string("(no failure)");
    };
    EXPECT_EQ(message(""), "No such file or directory (os error 2)");
    EXPECT_EQ(message("/nonexistent/dir/x.conf"), "No such file or directory (os error 2)");
    EXPECT_EQ(message("/"), "Is a directory (os error 21)");
}

// The path "-" reads no file and prints the base record as the default configuration. The expected
// record spells the single-line debug format: tuples in parentheses, the harmony table as a map,
// and strings quoted with inner quotes escaped.
TEST_F(ConfigFile, ConsoleLines) {
    Config c = base_config();
    c.cc = {CcItem{0, 74, {0, 127}}};
    c.harmony_table = {{0, -0.05f}};
    c.population_path = "p\"q";
    const std::string record =
        "Config { send_clock: false, midi_ver: 10, cc: [(0, 74, (0, 127))], channels: (0, 1), beats_per_bar: 4, "
        "note_scale: [Min(62, 0), Min(62, 0)], note_min: [Raw(24), Raw(24)], note_max: [Raw(95), Raw(95)], "
        "chord_weight: 1.0, melody_weight: 1.0, chan_balance_weight: 1.0, rest_weight: -1.0, dup_weight: 0.0, "
        "harmony_table: {0: -0.05}, skip_allocated: false, clip_init_len: 24, clip_tail: Beats(1, 1), "
        "clip_fixed_len: true, song_continue: false, population_size: 30, mutation_probability: 0.1, "
        "tournament_size: 2, population_path: \"p\\\"q\" }";

    testing::internal::CaptureStdout();
    // Loading "-" returns a record whose debug text equals the base's, so nothing changes.
    Config same = Config::update_from_file(c, "-");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "<- using default configuration: " + record + "\n");
    EXPECT_EQ(debug_line(fmt_debug(same)), record);

    testing::internal::CaptureStdout();
    // A file holding only a comment and a blank line still loads and prints the unchanged record
    // under "loaded configuration".
    load("# only comments\n\n", c);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "<- loaded configuration: " + record + "\n");

    testing::internal::CaptureStdout();
    const Config changed = load("midi_ver 20\n", c);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "<- loaded configuration: " + debug_line(fmt_debug(changed)) + "\n");
    EXPECT_NE(out.find("midi_ver: 20,"), std::string::npos);
    // The printed line holds only the record, never the path of the file it came from.
    EXPECT_EQ(out.find(path_.string()), std::string::npos);

    // The failure comes before the loaded configuration is printed.
    testing::internal::CaptureStdout();
    // A bad line throws before the record is printed, so nothing reaches stdout.
    EXPECT_THROW(load("oops\n", c), FatalError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ConfigFile, EnvironmentValue) {
    testing::internal::CaptureStdout();
    // A null value, or one that is not valid UTF-8, leaves population_size at its base value of 30
    // and prints nothing.
    EXPECT_EQ(config_from_env(base_config(), nullptr).population_size, 30u);
    EXPECT_EQ(config_from_env(base_config(), "\xff\xfe").population_size, 30u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    // "-" behaves as it does for update_from_file and prints the default record.
    config_from_env(base_config(), "-");
    EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("<- using default configuration: Config { "));

    write("population_size 7\n");
    testing::internal::CaptureStdout();
    // A real path loads the file, so population_size 7 replaces 30.
    EXPECT_EQ(config_from_env(base_config(), path_.c_str()).population_size, 7u);
    EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("<- loaded configuration: "));

    // An empty value is treated as a path and fails like update_from_file("").
    EXPECT_THROW(config_from_env(base_config(), ""), FatalError);
}

// Every tail loads and prints, and to_text() gives back the file's text; only check_config rejects
// "*" and any Beats value over denominator 0, while "-" and zero ticks pass.
TEST_F(ConfigFile, ClipTailFromTheFileAndItsRule) {
    // "-" lasts no ticks and passes; "*" and Beats over a denominator of 0 have no length.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"-", ""},
        {"0t", ""},
        {"3/4", ""},
        {"*", "clip_tail must have a tick count, got *"},
        {"1/0", "clip_tail must have a tick count, got 1/0"},
        {"0/0", "clip_tail must have a tick count, got 0/0"},
    };
    for (const auto& [tail, message] : cases) {
        testing::internal::CaptureStdout();
        const Config c = load("clip_tail " + tail + "\n");
        EXPECT_NE(testing::internal::GetCapturedStdout().find("clip_tail: "), std::string::npos);
        EXPECT_EQ(c.clip_tail.to_text(), tail);
        std::string got;
        try {
            check_config(c);
        } catch (const FatalError& e) {
            got = e.message;
        }
        EXPECT_EQ(got, message) << "clip_tail " << tail;
    }
}

// Memory that runs out while the file is read (a line without end, or lines without end
// that each add to the record) fails the file with its own message.
TEST(ConfigFileMemory, RunningOutOfMemoryFailsTheFile) {
    // Platforms without an address-space limit skip the test with the support library's stated
    // reason.
    if (cantovia::ADDRESS_LIMIT_UNSUPPORTED) GTEST_SKIP() << cantovia::ADDRESS_LIMIT_SKIP_REASON;
    // Runs the load in a child process whose address space is capped at the given headroom above
    // its use, then returns the FatalError message from the child.
    const auto message_in_child = [](const std::string& endless_lines, std::size_t headroom) {
        return cantovia::in_limited_child(
            [&] {
                std::optional<cantovia::EndlessFeed> feed;
                std::string path = "/dev/zero";
                // With no line text, /dev/zero serves one endless line with no line feed;
                // otherwise an EndlessFeed repeats the given line forever. The optional keeps the
                // feed alive until the load finishes.
                if (!endless_lines.empty()) path = feed.emplace(endless_lines).path();
                try {
                    Config::update_from_file(base_config(), path);
                } catch (const FatalError& e) {
                    return e.message;
                }
                return std::string("(no failure)");
            },
            headroom);
    };
    EXPECT_EQ(message_in_child("", cantovia::DEFAULT_HEADROOM), "out of memory while reading the file");
    std::string cc_line = "cc";
    for (int i = 0; i < 100; ++i) cc_line += " 0,1,0-127";
    // Each repeated line appends 100 controller items to cc, so the record itself grows until the
    // 32 MiB (32 << 20 bytes) of headroom runs out.
    EXPECT_EQ(message_in_child(cc_line + "\n", std::size_t{32} << 20), "out of memory while reading the file");
}

TEST(ConfigCheck, DefaultsPass) {
    Config c = base_config();
    EXPECT_NO_THROW(check_config(c));
    // Every lane in D4 natural minor over C1 to B6, as the window builds it, on four lanes.
    c.channels = {0, 3};
    c.note_scale.assign(4, Note::make_scale(Note::Kind::Min, 62, 0));
    c.note_min.assign(4, Note::make_raw(24));
    c.note_max.assign(4, Note::make_raw(95));
    c.cc.push_back(CcItem{1, 7, {100, 20}});  // lowest above highest never stops the program
    EXPECT_NO_THROW(check_config(c));
    c.note_scale.assign(4, Note::make_raw(60));  // chromatic lane
    c.note_min.assign(4, Note::make_raw(60));
    c.note_max.assign(4, Note::make_raw(60));
    // A two-beat tail and MIDI version 20 are also accepted, along with version 10 from the base.
    c.clip_tail = Duration::beats(2, 1);
    c.midi_ver = 20;
    EXPECT_NO_THROW(check_config(c));
}

TEST(ConfigCheck, BrokenRules) {
    using Edit = std::function<void(Config&)>;
    // Some cases break two rules at once to pin the order of the checks: mutation_probability
    // before population_size, population_size before beats_per_bar, beats_per_bar before
    // tournament_size, and tournament_size before midi_ver. NaN fails the ">= 0.0" check because
    // every comparison with NaN is false.
    const std::vector<std::pair<Edit, std::string>> cases{
        {[](Config& c) { c.mutation_probability = -0.1f; }, "assertion failed: mut_prob >= 0.0"},
        {[](Config& c) { c.mutation_probability = NAN; }, "assertion failed: mut_prob >= 0.0"},
        {[](Config& c) { c.mutation_probability = 1.5f; }, "assertion failed: mut_prob <= 1.0"},
        {[](Config& c) { c.population_size = 0; c.mutation_probability = 2.0f; }, "assertion failed: mut_prob <= 1.0"},
        {[](Config& c) { c.population_size = 0; c.beats_per_bar = 0; }, "assertion failed: population_size > 0"},
        {[](Config& c) { c.beats_per_bar = 0; }, "beats_per_bar must be between 1 and 192, got 0"},
        {[](Config& c) { c.beats_per_bar = 193; c.tournament_size = 0; },
         "beats_per_bar must be between 1 and 192, got 193"},
        {[](Config& c) { c.tournament_size = 0; }, "tournament_size must be at least 1, got 0"},
        {[](Config& c) { c.population_size = 5; c.tournament_size = 3; c.midi_ver = 0; },
         "tournament_size 3 is too large: twice tournament_size must not be above population_size 5"},
        {[](Config& c) { c.midi_ver = 11; }, "not implemented: MIDI 11 unsupported"},
        {[](Config& c) { c.note_scale = {Note::make_scale(Note::Kind::Maj, 120, 0)}; },
         "try a different note_scale: \"invalid note: maj@120:5\""},
        // 120 + 8 wraps to -128 in signed 8-bit arithmetic.
        {[](Config& c) { c.note_scale = {Note::make_raw(120)}; }, "try a different note_scale: \"invalid note: @-128\""},
        {[](Config& c) { c.note_scale = {Note::make_scale(Note::Kind::Min, 62, 120)}; },
         "try a different note_scale: \"invalid note: min@62:106\""},
        {[](Config& c) { c.note_min = {Note::make_raw(24), Note::make_raw(-1)}; },
         "try a different note_min: \"invalid note: @-1\""},
        {[](Config& c) { c.note_max = {Note::make_scale(Note::Kind::Maj, 127, 1)}; },
         "try a different note_max: \"invalid note: maj@127:1\""},
        {[](Config& c) {
             // Both lanes use raw 60, but the second lane, channel 1, allows only 80 to 90, and no
             // note within 14 steps of 60 falls in that span.
             c.note_scale = {Note::make_raw(60), Note::make_raw(60)};
             c.note_min = {Note::make_raw(24), Note::make_raw(80)};
             c.note_max = {Note::make_raw(95), Note::make_raw(90)};
         },
         "try a different note_min or note_max: no note within 14 steps of @60 on channel 1 lies between @80 and "
         "@90"},
        {[](Config& c) {
             // A single channel numbered 3 with an empty note_min list: the message names channel
             // 3 and prints "(none)" for the missing lower bound.
             c.channels = {3, 3};
             c.note_scale = {Note::make_raw(60)};
             c.note_min = {};
             c.note_max = {Note::make_raw(40)};
         },
         "try a different note_min or note_max: no note within 14 steps of @60 on channel 3 lies between (none) and "
         "@40"},
        {[](Config& c) { c.channels = {0, 255}; c.note_scale = {Note::make_raw(60)}; },
         "channels must span at most 255 channel numbers, got 0-255"},
    };
    for (const auto& [edit, message] : cases) {
        Config c = base_config();
        edit(c);
        try {
            check_config(c);
            ADD_FAILURE() << "no failure, expected " << message;
        } catch (const FatalError& e) {
            EXPECT_EQ(e.message, message);
        }
    }
    Config c = base_config();
    // Channels 0 to 254 span 255 numbers, the most allowed, and one note_scale entry with two
    // note_min and note_max entries still passes.
    c.channels = {0, 254};
    c.note_scale = {Note::make_raw(60)};
    c.tournament_size = 15;  // exactly half the population
    EXPECT_NO_THROW(check_config(c));
    EXPECT_EQ(c.channel_count(), 255);
}

}  // namespace
