/*
 * Tests the text file form of ClipGenome: save writes a comment line, an optional fitness line, a
 * .skip_allocated line taken from cfg and then one instruction per line, and load reads such a
 * file back into an existing genome. The ClipFile fixture owns one temporary file per process and
 * writes raw bytes into it. Its load helper also checks that success prints exactly one line and
 * that failure prints nothing. Tables of files cover how each kind of line is classified and which
 * errors carry a line number. A memory test runs load in a child whose address space is limited,
 * and the last tests cover printed paths, is_eval and the debug form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

#include "evolve.hpp"
#include "support/address_limit.hpp"

namespace {

using namespace orvel;

// Parses one instruction for test input; a parse failure is recorded against the text and Jmp{0}
// is returned so the test can go on.
Instruction ins(const std::string& text) {
    auto r = Instruction::parse(text);
    EXPECT_TRUE(r.has_value()) << text;
    return r.value_or(Instruction{Jmp{0}});
}

class ClipFile : public ::testing::Test {
protected:
    // The process id in the name keeps test processes that run at the same time from sharing one
    // file.
    std::filesystem::path path_ =
        std::filesystem::temp_directory_path() / ("clip_file_test_" + std::to_string(::getpid()) + ".gn");

    // Each test leaves no file behind; removing a file that was never written returns false and
    // does not throw.
    void TearDown() override { std::filesystem::remove(path_); }

    void write(const std::string& text) {
        // Binary mode passes "\r" bytes through unchanged, which the CRLF cases depend on.
        std::ofstream f(path_, std::ios::binary);
        f << text;
    }
    std::string read() {
        std::ifstream f(path_, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Loads `text` into `g`; returns the error text, or "" on success.
    std::string load(const std::string& text, ClipGenome& g) {
        write(text);
        // Output is captured so a failed load can be required to print nothing and a successful
        // one to print only the loaded line.
        testing::internal::CaptureStdout();
        auto r = g.load(path_.string());
        const std::string out = testing::internal::GetCapturedStdout();
        if (!r) {
            EXPECT_EQ(out, "");
            return r.error();
        }
        EXPECT_EQ(out, "<- loaded " + path_.string() + "\n");
        return "";
    }
};

TEST_F(ClipFile, SaveWritesTheFormatAndLoadReadsItBack) {
    auto cfg = std::make_shared<Config>();
    // A true flag makes the saved ".skip_allocated true" line show that the value is read from
    // cfg.
    cfg->skip_allocated = true;
    ClipGenome g;
    g.clip = {ins("n 0 min@62:0 mf 1/4"), ins("+ 1/4"), ins("s 1 min@50:0,min@50:4 p 1/16 3 8 0"), ins("j -3"),
              ins("cc 0 74 100"), ins("+ *"), ins("n 2 @-5 ffff 5t")};
    // 12.5 is exact in binary, so its text form is exact as well.
    g.fitness = 12.5f;
    g.comment = "first try";
    g.init = true;
    g.cfg = cfg;

    testing::internal::CaptureStdout();
    ASSERT_TRUE(g.save(path_.string()).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "<- wrote " + path_.string() + "\n");
    EXPECT_EQ(read(),
              "# comment: first try\n"
              "# fitness: 12.5\n"
              ".skip_allocated true\n"
              "n 0 min@62:0 mf 1/4\n"
              "+ 1/4\n"
              "s 1 min@50:0,min@50:4 p 1/16 3 8 0\n"
              "j -3\n"
              "cc 0 74 100\n"
              "+ *\n"
              "n 2 @-5 ffff 5t\n");

    ClipGenome back;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(back.load(path_.string()).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "<- loaded " + path_.string() + "\n");
    EXPECT_EQ(back.clip, g.clip);
    EXPECT_EQ(back.comment, g.comment);
    EXPECT_EQ(back.fitness, g.fitness);
    // init and cfg are not stored in the file, so they keep their defaults after a load; with init
    // false, is_eval on the loaded genome stays false.
    EXPECT_FALSE(back.init);
    EXPECT_EQ(back.cfg, nullptr);
}

// Without cfg the flag line still appears and says false; without fitness there is no fitness line
// at all.
TEST_F(ClipFile, SaveWithoutConfigOrFitness) {
    ClipGenome g;
    g.clip = {ins("j 0")};
    testing::internal::CaptureStdout();
    ASSERT_TRUE(g.save(path_.string()).has_value());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read(), "# comment: \n.skip_allocated false\nj 0\n");

    // Writing replaces the earlier content.
    g.clip.clear();
    // The newline is written as it is, so "j 5" becomes a line of its own, placed after the
    // comment and before the config line.
    g.comment = "two\nj 5";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(g.save(path_.string()).has_value());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read(), "# comment: two\nj 5\n.skip_allocated false\n");
    // The comment's second part reads back as an instruction.
    ClipGenome back;
    EXPECT_EQ(load(read(), back), "");
    EXPECT_EQ(back.comment, "two");
    EXPECT_EQ(back.clip, (std::vector<Instruction>{ins("j 5")}));
}

TEST_F(ClipFile, FitnessRoundTrips) {
    // The values include negative zero, a very small value and both infinities; the signbit check
    // is needed because -0.0 == 0.0.
    for (float f : {0.25f, -1000000.0f, 3.0f, 0.1f, -0.0f, 1e-30f, INFINITY, -INFINITY}) {
        ClipGenome g;
        g.fitness = f;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(g.save(path_.string()).has_value());
        testing::internal::GetCapturedStdout();
        ClipGenome back;
        EXPECT_EQ(load(read(), back), "");
        ASSERT_TRUE(back.fitness.has_value());
        EXPECT_EQ(*back.fitness, f);
        EXPECT_EQ(std::signbit(*back.fitness), std::signbit(f));
    }
    ClipGenome g;
    // NaN never equals itself, so it is checked through its saved text and through isnan after the
    // load.
    g.fitness = NAN;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(g.save(path_.string()).has_value());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read(), "# comment: \n# fitness: NaN\n.skip_allocated false\n");
    ClipGenome back;
    EXPECT_EQ(load(read(), back), "");
    // value_or(0.0f) makes a missing fitness fail the isnan check.
    EXPECT_TRUE(std::isnan(back.fitness.value_or(0.0f)));
}

TEST_F(ClipFile, SaveFailure) {
    ClipGenome g;
    testing::internal::CaptureStdout();
    auto r = g.save("/nonexistent/dir/x.gn");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(r.has_value());
    // The error text is the OS message followed by its error number, and a failed save prints
    // nothing.
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(g.save("/").error(), "Is a directory (os error 21)");
}

// Each case starts from a clip, comment "old" and fitness 1. The clip is always replaced, even by
// an empty file, while comment and fitness change only through their own lines. "#comment:"
// without a following space, or "# comment:" with nothing after it, is skipped as a plain note;
// the last comment line wins; "nop" reads as "j 0"; CRLF endings and a final line without a
// newline are accepted.
TEST_F(ClipFile, LineClassification) {
    struct Case {
        std::string file;
        std::vector<std::string> clip;
        std::string comment;
        std::optional<float> fitness;
    };
    const std::vector<Case> cases{
        {"", {}, "old", 1.0f},
        {"# comment:\n", {}, "old", 1.0f},
        {"# comment: \n", {}, "", 1.0f},
        {"# comment: a # b  \n# comment: last\n", {}, "last", 1.0f},
        {"# fitness: -1e3\n", {}, "old", -1000.0f},
        {"#fitness: 3\n# note\n#\n", {}, "old", 1.0f},
        {"   \n\t\n\xc2\xa0\xe3\x80\x80\n\n", {}, "old", 1.0f},
        {".skip_allocated true\n.skip_allocated maybe\n.skip_allocatedX\n.skip_allocated\n", {}, "old", 1.0f},
        {"n 0 @60 mf 1/4 \nnop\n+ 1/8\n", {"n 0 @60 mf 1/4", "j 0", "+ 1/8"}, "old", 1.0f},
        {"+ 1/4\r\n# comment: crlf\r\n\r\nj -1\r\n", {"+ 1/4", "j -1"}, "crlf", 1.0f},
        {"j 1\nj 2", {"j 1", "j 2"}, "old", 1.0f},
    };
    for (const auto& c : cases) {
        ClipGenome g;
        g.clip = {ins("cc 1 2 3")};
        g.comment = "old";
        g.fitness = 1.0f;
        EXPECT_EQ(load(c.file, g), "") << c.file;
        std::vector<Instruction> expected;
        for (const auto& t : c.clip) expected.push_back(ins(t));
        EXPECT_EQ(g.clip, expected) << c.file;
        EXPECT_EQ(g.comment, c.comment) << c.file;
        EXPECT_EQ(g.fitness, c.fitness) << c.file;
    }
}

TEST_F(ClipFile, LoadErrors) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"# comment: c\n# fitness: 1\n.skip_allocated false\nn 0 maj60 mf 1/4\n", "line 4: unknown note: maj60"},
        {"\n\n # note\n", "line 3: unknown instruction:  # note"},
        {".skip_alloc\n", "line 1: unknown instruction: .skip_alloc"},
        {"+ 1/4 \n", "line 1: invalid digit found in string"},
        {"j 0\n+ 1/4\r", "line 2: invalid digit found in string"},  // no line feed: the "\r" stays
        {"j 0\r\r\n", "line 1: invalid digit found in string"},  // only one "\r" goes with the "\n"
        {"# fitness: 1.5 \n", "invalid float literal"},
        {"j 0\n# fitness: \n", "cannot parse float from empty string"},
        {"# fitness: .\n", "invalid float literal"},
        {"j 0\n\xff\n", "stream did not contain valid UTF-8"},
        {"# comment: \xed\xa0\x80\n", "stream did not contain valid UTF-8"},
    };
    for (const auto& [file, message] : cases) {
        ClipGenome g;
        EXPECT_EQ(load(file, g), message) << file;
    }
    ClipGenome missing;
    EXPECT_EQ(missing.load("/nonexistent/dir/x.gn").error(), "No such file or directory (os error 2)");
    // An empty path fails like any other missing file.
    EXPECT_EQ(missing.load("").error(), "No such file or directory (os error 2)");
    EXPECT_EQ(missing.load("/").error(), "Is a directory (os error 21)");
}

// Lines before the bad line have already set comment and fitness, and lines after it are never
// read. The old instructions stay, so instructions are applied only when the whole load succeeds.
TEST_F(ClipFile, FailedLoadKeepsEarlierCommentAndFitnessButNotInstructions) {
    ClipGenome g;
    g.clip = {ins("cc 1 2 3")};
    EXPECT_EQ(load("# comment: new\nj 1\n# fitness: 2\n# comment: later\nbad\n# comment: never\n", g),
              "line 5: unknown instruction: bad");
    EXPECT_EQ(g.comment, "later");
    EXPECT_EQ(g.fitness, 2.0f);
    EXPECT_EQ(g.clip, (std::vector<Instruction>{ins("cc 1 2 3")}));
}

TEST_F(ClipFile, LinesLongerThanTheReadBuffer) {
    const std::string long_comment(20000, 'c');
    std::string file = "# comment: " + long_comment + "\n";
    // The text after the note's fields is ignored, as clip[0] below shows.
    file += "n 0 @60 mf 1/4 " + std::string(9000, 'x') + "\n";
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += "j " + std::to_string(i % 7) + "\n";  // crosses many buffer ends
    file += lines;
    ClipGenome g;
    EXPECT_EQ(load(file, g), "");
    EXPECT_EQ(g.comment, long_comment);
    ASSERT_EQ(g.clip.size(), 3001u);
    EXPECT_EQ(g.clip[0], ins("n 0 @60 mf 1/4"));
    EXPECT_EQ(g.clip[3000], ins("j 3"));  // 2999 % 7

    ClipGenome bad;
    EXPECT_EQ(load(file + std::string(10000, 'y') + "\n", bad),
              "line 3003: unknown instruction: " + std::string(10000, 'y'));
}

// Memory that runs out while the file is read, in one line without end or in a list of
// instructions without end, fails the load with the reader's error; the genome keeps what
// a failed load keeps.
TEST(ClipFileMemory, RunningOutOfMemoryIsTheLoadsError) {
    if (cantovia::ADDRESS_LIMIT_UNSUPPORTED) GTEST_SKIP() << cantovia::ADDRESS_LIMIT_SKIP_REASON;
    // The result is an encoded string: "(loaded)" on success, a note if the instructions changed,
    // and otherwise the error plus the first 20 characters of any comment.
    const auto load_in_child = [](const std::string& endless_lines) {
        return cantovia::in_limited_child([&] {
            std::optional<cantovia::EndlessFeed> feed;
            // With no lines given, the file is /dev/zero, whose zero bytes never contain a line
            // end, so the load reads one endless line.
            std::string path = "/dev/zero";
            // The optional keeps the feed alive until load has finished with its path.
            if (!endless_lines.empty()) path = feed.emplace(endless_lines).path();
            ClipGenome g;
            g.clip = {ins("cc 1 2 3")};
            auto r = g.load(path);
            if (r) return std::string("(loaded)");
            if (g.clip != std::vector<Instruction>{ins("cc 1 2 3")}) return "instructions changed: " + r.error();
            return r.error() + (g.comment.empty() ? "" : ", comment " + g.comment.substr(0, 20));
        });
    };
    EXPECT_EQ(load_in_child(""), "out of memory while reading the file");
    // The comment was set by a line read before memory ran out, and it survives the failure.
    EXPECT_EQ(load_in_child("# comment: endless\nj 0\nn 0 @60 mf 1/4\n"),
              "out of memory while reading the file, comment endless");
}

TEST(ClipGenomeRecord, PathsPrintAsText) {
    // The 0xff byte makes the path invalid as text; save and load still open the raw path.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("clip_\xff_" + std::to_string(::getpid()))).string();
    ClipGenome g;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(g.save(path).has_value());
    ASSERT_TRUE(g.load(path).has_value());
    const std::string out = testing::internal::GetCapturedStdout();
    std::filesystem::remove(path);
    std::string shown = path;
    // The printed messages show the invalid byte replaced, while the file name on disk keeps the
    // raw byte.
    shown.replace(shown.find('\xff'), 1, "\xEF\xBF\xBD");
    EXPECT_EQ(out, "<- wrote " + shown + "\n<- loaded " + shown + "\n");
}

// is_eval is true only when a fitness is set and init is true; each of the four combinations is
// checked.
TEST(ClipGenomeRecord, IsEvalAndDebugForm) {
    ClipGenome g;
    EXPECT_FALSE(is_eval(g));
    g.fitness = 1.5f;
    EXPECT_FALSE(is_eval(g));
    g.init = true;
    EXPECT_TRUE(is_eval(g));
    g.fitness.reset();
    EXPECT_FALSE(is_eval(g));

    g.clip = {Instruction{Jmp{-2}}};
    g.fitness = 1.5f;
    // The quote must come out escaped inside the debug form.
    g.comment = "a\"b";
    EXPECT_EQ(debug_line(fmt_debug(g)),
              "ClipGenome { clip: [Jmp(-2)], fitness: Some(1.5), comment: \"a\\\"b\", init: true, cfg: None }");
    auto cfg = std::make_shared<Config>();
    g.cfg = cfg;
    EXPECT_EQ(debug_line(fmt_debug(g)),
              "ClipGenome { clip: [Jmp(-2)], fitness: Some(1.5), comment: \"a\\\"b\", init: true, cfg: Some(" +
                  debug_line(fmt_debug(*cfg)) + ") }");
    EXPECT_TRUE(debug_line(fmt_debug(*cfg)).starts_with("Config { send_clock: false, midi_ver: 10, cc: [], "));
}

}  // namespace
