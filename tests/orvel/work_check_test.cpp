// The library's long walks call their check at least once per `WorkCheck::EVERY` items of
// work, counted, whatever the clock does: each row is one walk on an input big enough that
// a walk without its check falls short of the calls it owes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "evolve.hpp"
#include "score.hpp"
#include "sequencer.hpp"
#include "support/check_count.hpp"
#include "support/test_config.hpp"

namespace {

using namespace orvel;
using cantovia::CheckCount;
using cantovia::least_checks;

constexpr std::size_t LONG = 20000;

Instruction ins(const std::string& text) {
    auto r = Instruction::parse(text);
    EXPECT_TRUE(r.has_value()) << text;
    return r.value_or(Instruction{Jmp{0}});
}

// A clip of `n` waits, each one item of a walk.
std::vector<Instruction> long_clip(std::size_t n = LONG) { return std::vector<Instruction>(n, ins("+ 1/4")); }

// A controller change scores as nothing: the walk is the rendering alone, one item each.
std::vector<Instruction> controls(std::size_t n) { return std::vector<Instruction>(n, ins("cc 0 7 100")); }

// `chords` chords of 32 notes (distinct channel and key, all intervals in the harmony table),
// each in a slot of its own with two empty slots after it: the walk is the chords' pairs,
// counted through WorkCount::add a chord note at a time.
std::vector<Instruction> chords(std::size_t chords) {
    std::vector<Instruction> clip;
    for (std::size_t c = 0; c < chords; ++c) {
        for (std::size_t i = 0; i < 32; ++i)
            clip.push_back(ins("n " + std::to_string(i % 16) + " @" + std::to_string(40 + i / 16) + " mf 1/4"));
        clip.push_back(ins("+ 3/4"));
    }
    return clip;
}

// A grid of `slots` empty slots: its repetition windows are sorted with counted comparisons.
std::vector<Instruction> empty_grid(std::size_t slots) { return {ins("+ " + std::to_string(slots) + "/4")}; }

std::shared_ptr<const Config> test_config() { return std::make_shared<const Config>(default_test_config()); }

// A file of its own for a test.
struct TempFile {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("orvel_work_check_test." + std::to_string(::getpid()) + ".gn"))
                           .string();
    ~TempFile() { std::filesystem::remove(path); }
};

struct WalkCase {
    const char* name;
    std::uint64_t items;  // the work of the walk, at the least
    // Runs the walk with `check` as its hook.
    std::function<void(WorkCheck check, const TempFile& file)> walk;
};

TEST(WorkCheck, LongWalksCallTheirCheckEveryThousandItems) {
    const auto cfg = test_config();
    const std::vector<WalkCase> cases = {
        {"scoring counts each instruction it renders", LONG,
         [&](WorkCheck check, const TempFile&) {
             EXPECT_EQ(scoring::score_clip(controls(LONG), *cfg, check), scoring::TOO_SHORT);
         }},
        // 160 chords of 496 pairs each.
        {"scoring counts the pairs of its chords", 160 * 496,
         [&](WorkCheck check, const TempFile&) {
             EXPECT_GT(scoring::score_clip(chords(160), *cfg, check), scoring::TOO_SHORT);
         }},
        // 65,536 windows: std::sort compares each more than 14 times (about 19 here), and the
        // rest of the scoring walks each slot about 9 times.
        {"scoring counts the comparisons of the windows' sort", 65536 * 14,
         [&](WorkCheck check, const TempFile&) {
             EXPECT_GT(scoring::score_clip(empty_grid(65536), *cfg, check), scoring::TOO_SHORT);
         }},
        {"copy_instructions checks between its chunks", LONG,
         [](WorkCheck check, const TempFile&) { EXPECT_EQ(copy_instructions(long_clip(), check).size(), LONG); }},
        {"release_instructions checks between its chunks", LONG,
         [](WorkCheck check, const TempFile&) {
             auto clip = long_clip();
             release_instructions(clip, check);
             EXPECT_TRUE(clip.empty());
         }},
        {"ClipGenome::save counts the instructions it writes", LONG,
         [](WorkCheck check, const TempFile& file) {
             ClipGenome g;
             g.clip = long_clip();
             EXPECT_TRUE(g.save(file.path, check));
         }},
        {"ClipGenome::load counts the lines it reads", LONG,
         [](WorkCheck check, const TempFile& file) {
             ClipGenome written;
             written.clip = long_clip();
             ASSERT_TRUE(written.save(file.path));
             ClipGenome g;
             EXPECT_TRUE(g.load(file.path, check));
             EXPECT_EQ(g.clip.size(), LONG);
         }},
        // At rate 1 every instruction changes: at least one draw each.
        {"mutate counts its draws", LONG,
         [&](WorkCheck check, const TempFile&) {
             ClipGenome g;
             g.cfg = cfg;
             g.clip = long_clip();
             g.mutate(1.0f, check);
         }},
        {"crossover checks while it copies the parents' parts", 2 * LONG,
         [&](WorkCheck check, const TempFile&) {
             ClipGenome first;
             first.cfg = cfg;
             first.clip = long_clip();
             std::size_t total = 0;
             for (const ClipGenome& child : ClipGenome::crossover(first, long_clip(), 0.0f, check))
                 total += child.clip.size();
             EXPECT_EQ(total, 2 * LONG);
         }},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file;
        CheckCount count;
        testing::internal::CaptureStdout();  // the file walks tell what they read and wrote
        c.walk(count.hook(), file);
        (void)testing::internal::GetCapturedStdout();
        EXPECT_GE(count.calls, least_checks(c.items));
    }
}

}  // namespace
