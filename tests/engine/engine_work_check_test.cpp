// The engine's long walks look at the busy bound at least once per `WorkCheck::EVERY` items,
// counted by `BusyBound::looks`, whatever the clock does. Each row serves one request (or
// runs the teardown) on inputs big enough that leaving out any one of its walks' checks
// leaves it short of the looks it owes: the sum of what each of its walks owes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/check_count.hpp"
#include "support/engine_harness.hpp"

namespace cantovia {
namespace {

constexpr std::size_t LONG = 20000;
// A clip for each individual of a population walked as a whole.
constexpr std::size_t PART = 10000;

orvel::Instruction ins(const char* text) { return *orvel::Instruction::parse(text); }

// A clip of `n` waits: each wait is one item of a walk, and a pass that the stop flag ends
// plays none of them.
std::vector<orvel::Instruction> long_clip(std::size_t n = LONG) {
    return std::vector<orvel::Instruction>(n, ins("+ 1/4"));
}

orvel::ClipGenome genome(std::size_t n) {
    orvel::ClipGenome g;
    g.clip = long_clip(n);
    return g;
}

// A directory of its own for a test's files.
struct TempDir {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("work_check_test." + std::to_string(::getpid()));
    TempDir() { std::filesystem::create_directories(path); }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const char* name) const { return (path / name).string(); }
};

void save(std::size_t n, const std::string& path) { ASSERT_TRUE(genome(n).save(path)); }

orvel::GenomeRef ref(const Engine& e, std::size_t index) { return {e.ga.stamp(), index}; }

void put(Engine& e, std::size_t index, std::size_t n, std::optional<float> fitness = {}) {
    orvel::ClipGenome& g = e.ga.population[index].genome;
    g.clip = long_clip(n);
    g.fitness = fitness;
}

void put_all(Engine& e, std::size_t n) {
    for (std::size_t i = 0; i < e.ga.population.size(); ++i) put(e, i, n, 1.0f + static_cast<float>(i));
}

Reply served(Engine& e, Request r) {
    Reply reply = e.handle_request(std::move(r));
    EXPECT_TRUE(reply.has_value()) << orvel::debug_line(fmt_debug(reply));
    return reply;
}

// The measured work; returns the looks it owes, known once it ran.
using Walk = std::function<std::uint64_t(Engine&)>;

struct CheckCase {
    const char* name;
    // Fills the engine and the files, outside the measurement.
    std::function<Walk(Engine&, const TempDir&)> prepare;
    std::size_t population = 4;
};

TEST(EngineWorkCheck, LongWalksLookAtTheBusyBoundEveryThousandItems) {
    const std::vector<CheckCase> cases = {
        {"GetPopulationInfo counts the individuals it lists",
         [](Engine&, const TempDir&) -> Walk {
             return [](Engine& e) {
                 const auto info = response_as<Response::PopulationInfo>(served(e, Request::GetPopulationInfo{}));
                 EXPECT_EQ(info.population.size(), LONG);
                 return least_checks(LONG);
             };
         },
         LONG},
        {"GetClipInfo copies the clip with checks",
         [](Engine& e, const TempDir&) -> Walk {
             put(e, 0, LONG);
             return [](Engine& e) {
                 (void)served(e, Request::GetClipInfo{ref(e, 0)});
                 return least_checks(LONG);
             };
         }},
        // Controller changes score as nothing: the walk is the rendering alone.
        {"AutoScoreClip scores with checks",
         [](Engine& e, const TempDir&) -> Walk {
             e.ga.population[0].genome.clip.assign(LONG, ins("cc 0 7 100"));
             return [](Engine& e) {
                 (void)served(e, Request::AutoScoreClip{ref(e, 0)});
                 return least_checks(LONG);
             };
         }},
        // The stop flag ends each pass before its first instruction: the walks are the copy
        // (or the read) and the release of the pass's clip.
        {"PlayClip copies the clip and takes the pass's copy apart with checks",
         [](Engine& e, const TempDir&) -> Walk {
             put(e, 0, LONG);
             return [](Engine& e) {
                 (void)served(e, Request::PlayClip{ref(e, 0), false});
                 return 2 * least_checks(LONG);
             };
         }},
        {"LoopClips copies the clip and takes the pass's copy apart with checks",
         [](Engine& e, const TempDir&) -> Walk {
             put_all(e, LONG);
             return [](Engine& e) {
                 (void)served(e, Request::LoopClips{ClipSelector::BestClip});
                 return 2 * least_checks(LONG);
             };
         }},
        {"PlayClipFromFile reads the file and takes the pass's clip apart with checks",
         [](Engine&, const TempDir& dir) -> Walk {
             save(LONG, dir.file("long.gn"));
             return [path = dir.file("long.gn")](Engine& e) {
                 (void)served(e, Request::PlayClipFromFile{path});
                 return 2 * least_checks(LONG);
             };
         }},
        // Without mutation the step copies the parents' parts, then releases the replaced
        // clip (the oldest: individual 0) and the child that did not enter.
        {"EvolveGeneration copies the parents and releases the replaced clip and the other child",
         [](Engine& e, const TempDir&) -> Walk {
             e.ga.mut_prob = 0.0f;
             put_all(e, LONG);
             return [](Engine& e) {
                 (void)served(e, Request::EvolveGeneration{});
                 EXPECT_EQ(e.ga.population[0].generation, 1u);
                 const std::size_t kept = e.ga.population[0].genome.clip.size();
                 return least_checks(2 * LONG) + least_checks(LONG) + least_checks(2 * LONG - kept);
             };
         }},
        {"UpdateClip releases the clip it replaces",
         [](Engine& e, const TempDir&) -> Walk {
             put(e, 0, LONG);
             return [](Engine& e) {
                 (void)served(e, Request::UpdateClip{ref(e, 0), genome(1)});
                 return least_checks(LONG);
             };
         }},
        {"UpdatePopulation releases the clips it replaces and those beyond the population",
         [](Engine& e, const TempDir&) -> Walk {
             put_all(e, PART);
             return [](Engine& e) {
                 std::vector<orvel::ClipGenome> clips(4, genome(1));
                 clips.push_back(genome(PART));
                 clips.push_back(genome(PART));
                 (void)served(e, Request::UpdatePopulation{std::move(clips)});
                 return 6 * least_checks(PART);
             };
         }},
        {"LoadClipFromFile reads the file and releases the clip it replaces with checks",
         [](Engine& e, const TempDir& dir) -> Walk {
             put(e, 0, LONG);
             save(LONG, dir.file("long.gn"));
             return [path = dir.file("long.gn")](Engine& e) {
                 (void)served(e, Request::LoadClipFromFile{ref(e, 0), path});
                 return 2 * least_checks(LONG);
             };
         }},
        {"LoadClipFromFile for a stale handle releases what it read with checks",
         [](Engine&, const TempDir& dir) -> Walk {
             save(LONG, dir.file("long.gn"));
             return [path = dir.file("long.gn")](Engine& e) {
                 const orvel::GenomeRef stale{e.ga.stamp() + 1, 0};
                 const Request sent = Request::LoadClipFromFile{stale, path};
                 expect_refused(e.handle_request(sent), sent);
                 return 2 * least_checks(LONG);
             };
         }},
        {"SaveClipToFile writes with checks",
         [](Engine& e, const TempDir& dir) -> Walk {
             put(e, 0, LONG);
             return [path = dir.file("saved.gn")](Engine& e) {
                 (void)served(e, Request::SaveClipToFile{ref(e, 0), path});
                 return least_checks(LONG);
             };
         }},
        {"LoadPrefixFromFile reads with checks",
         [](Engine&, const TempDir& dir) -> Walk {
             save(LONG, dir.file("long.gn"));
             return [path = dir.file("long.gn")](Engine& e) {
                 (void)served(e, Request::LoadPrefixFromFile{path});
                 return least_checks(LONG);
             };
         }},
        {"LoadPopulation reads the files and releases the clips they replace with checks",
         [](Engine& e, const TempDir& dir) -> Walk {
             put_all(e, PART);
             for (std::size_t i = 0; i < 4; ++i) save(PART, (dir.path / ("pop_" + std::to_string(i) + ".gn")).string());
             return [](Engine& e) {
                 (void)served(e, Request::LoadPopulation{4, "pop"});
                 return 8 * least_checks(PART);
             };
         }},
        {"SavePopulation writes with checks",
         [](Engine& e, const TempDir&) -> Walk {
             put_all(e, PART);
             return [](Engine& e) {
                 (void)served(e, Request::SavePopulation{"saved"});
                 return 4 * least_checks(PART);
             };
         }},
        {"the teardown releases the population's clips with checks",
         [](Engine& e, const TempDir&) -> Walk {
             put_all(e, PART);
             return [](Engine& e) {
                 e.drop();
                 return 4 * least_checks(PART);
             };
         }},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        orvel::Config cfg = default_test_config();
        cfg.population_size = c.population;
        cfg.clip_init_len = 1;
        cfg.clip_tail = orvel::Duration::ticks(0);
        cfg.population_path = dir.path.string();
        // Set: a pass ends before its first instruction.
        auto flag = std::make_shared<std::atomic<bool>>(true);
        Engine engine = make_test_engine(shared_test_config(cfg), flag, std::make_unique<FakeBackend>(), 960);
        testing::internal::CaptureStdout();  // the file requests tell what they read and wrote
        const Walk walk = c.prepare(engine, dir);
        const std::uint64_t before = engine.busy.looks;
        const std::uint64_t owed = walk(engine);
        const std::uint64_t looks = engine.busy.looks - before;
        (void)testing::internal::GetCapturedStdout();
        EXPECT_GE(looks, owed);
    }
}

}  // namespace
}  // namespace cantovia
