// Clip edits, the prefix, clip files, population files and the channel map, driven through
// the engine's channels. Every test works in its own temporary directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/address_limit.hpp"
#include "support/engine_harness.hpp"

namespace cantovia {
namespace {

namespace fs = std::filesystem;
using orvel::ClipGenome;
using orvel::GenomeRef;
using orvel::Instruction;

// Every engine in this file has ten individuals.
constexpr std::size_t POP = 10;
// The largest size_t, used both as "load every file" and as an instruction index far out of range.
constexpr std::size_t ALL = std::numeric_limits<std::size_t>::max();
// The cause text expected when the engine tries to open a path that does not exist.
const std::string NO_FILE = "No such file or directory (os error 2)";

// On a parse failure this records a test failure and returns a default Instruction, so the caller
// carries on.
Instruction ins(const std::string& text) {
    auto i = Instruction::parse(text);
    EXPECT_TRUE(i) << text;
    return i ? *i : Instruction{};
}

// `init` and `cfg` keep their defaults, so a clip built here is neither marked filled nor given a
// Config.
ClipGenome make_clip(const std::vector<std::string>& lines, std::string comment = "",
                     std::optional<float> fitness = std::nullopt) {
    ClipGenome g;
    for (const auto& l : lines) g.clip.push_back(ins(l));
    g.comment = std::move(comment);
    g.fitness = fitness;
    return g;
}

// Clip k of a recognisable family: k+1 quarter notes, comment "clip k", fitness k/2 on even k.
ClipGenome family_clip(std::size_t k) {
    // For k = 2 this gives three notes at @40, @41 and @42 followed by "+ 1/4", comment "clip 2"
    // and fitness 1.0. For k = 3 there is no fitness.
    std::vector<std::string> lines;
    for (std::size_t j = 0; j <= k; ++j) lines.push_back("n 0 @" + std::to_string(40 + j) + " mf 1/4");
    lines.push_back("+ 1/4");
    return make_clip(lines, "clip " + std::to_string(k),
                     k % 2 == 0 ? std::optional<float>(static_cast<float>(k) / 2.0f) : std::nullopt);
}

// Reads the file as raw bytes. A file that cannot be opened yields an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates any existing file, so the text fully replaces earlier contents.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Returns null on success, and also when the error is a different alternative from E.
template <class E>
const E* error_of(const Reply& r) {
    if (r) return nullptr;
    return std::get_if<E>(&r.error().v);
}

bool is_ack(const Reply& r) { return r && r->is<Response::Ack>(); }

// Everything of the population that these requests may change.
struct Snapshot {
    std::vector<ClipInfo> infos;
    std::vector<std::vector<Instruction>> clips;
    // Two snapshots are equal only if every info and every instruction list match.
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

class FilesTest : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX with a unique name and creates the directory. A failure aborts
    // the test before any engine exists.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "cantovia-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    // The engine is destroyed first, so it stops before its directory is removed. The error_code
    // form keeps a removal failure from throwing.
    void TearDown() override {
        h.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Replaces any earlier engine. The directory default applies only when no path is given, so an
    // explicit "" stays empty.
    EngineHarness& engine(std::optional<std::string> population_path = std::nullopt) {
        orvel::Config c = default_test_config();
        c.population_size = POP;
        c.skip_allocated = true;  // shows in a saved file whether the clip carries the engine's Config
        c.population_path = population_path.value_or(dir.string());
        h = std::make_unique<EngineHarness>(std::move(c));
        return *h;
    }

    // After a failed query it returns an empty ClipInfo, so comparisons fail instead of crashing.
    Response::ClipInfo clip_info(std::size_t index) {
        Reply r = h->call(Request::GetClipInfo{h->ref_of(index)});
        if (!r || !r->is<Response::ClipInfo>()) {
            ADD_FAILURE() << "GetClipInfo did not reply ClipInfo";
            return {};
        }
        return std::get<Response::ClipInfo>(r->v);
    }

    // Reads every clip through the handles of the current population.
    Snapshot snapshot() {
        Snapshot s;
        s.infos = h->population();
        for (std::size_t i = 0; i < s.infos.size(); ++i) s.clips.push_back(clip_info(i).clip);
        return s;
    }

    // An ASSERT failure here returns only from this helper, not from the test.
    void update_population(std::vector<ClipGenome> clips) {
        ASSERT_TRUE(is_ack(h->call(Request::UpdatePopulation{std::move(clips)})));
    }

    // The clips for k = offset … offset + n − 1. For example, family(3, 5) holds clips 5, 6 and 7.
    std::vector<ClipGenome> family(std::size_t n, std::size_t offset = 0) {
        std::vector<ClipGenome> out;
        for (std::size_t k = 0; k < n; ++k) out.push_back(family_clip(k + offset));
        return out;
    }

    // The population holds family(POP, offset): instructions, comments and fitnesses.
    void expect_family(std::size_t offset) {
        // The size check comes first, so the indexing below never runs past a short population.
        auto pop = h->population();
        ASSERT_EQ(pop.size(), POP);
        for (std::size_t i = 0; i < POP; ++i) {
            const ClipGenome want = family_clip(i + offset);
            SCOPED_TRACE("individual " + std::to_string(i));
            EXPECT_EQ(pop[i].comment, want.comment);
            EXPECT_EQ(pop[i].fitness, want.fitness);
            EXPECT_EQ(clip_info(i).clip, want.clip);
        }
    }

    // pop_file("run", 3) is dir/run_3.gn. The round-trip test shows that SavePopulation names its
    // files this way.
    fs::path pop_file(const std::string& prefix, std::size_t i) const {
        return dir / (prefix + "_" + std::to_string(i) + ".gn");
    }

    fs::path dir;
    std::unique_ptr<EngineHarness> h;
};

// ---- EditClipInstruction ------------------------------------------------------------

TEST_F(FilesTest, EditReplacesUpToTheLastInstructionAndRefusesTheLength) {
    // The last valid index is len − 1, and it is accepted. Index len is refused, and so is ALL,
    // with no wrap-around.
    engine();
    const GenomeRef ref = h->ref_of(2);
    ASSERT_TRUE(is_ack(h->call(Request::SetClipFitness{ref, 4.5f})));
    const std::size_t len = clip_info(2).clip.size();
    ASSERT_GT(len, 0u);

    const Instruction jmp = ins("j -1");
    ASSERT_TRUE(is_ack(h->call(Request::EditClipInstruction{ref, len - 1, jmp})));
    auto after = clip_info(2);
    ASSERT_EQ(after.clip.size(), len);
    EXPECT_EQ(after.clip.back(), jmp);
    EXPECT_EQ(after.info.fitness, 4.5f);  // the fitness is not touched

    // The snapshot is taken after the valid edit, so only the refused edits are compared against
    // it.
    const Snapshot before = snapshot();
    Reply r = h->call(Request::EditClipInstruction{ref, len, ins("+ 1/8")});
    // The error reports both the index asked for and the clip's length, and here the two are
    // equal.
    auto* e = error_of<EngineError::InstructionIndexOutOfBounds>(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index, len);
    EXPECT_EQ(e->len, len);
    EXPECT_EQ(r.error().to_text(),
              "instruction index " + std::to_string(len) + " out of bounds (max. " + std::to_string(len) + ")");
    // The largest possible index is refused the same way rather than wrapping or being clamped.
    EXPECT_TRUE(error_of<EngineError::InstructionIndexOutOfBounds>(
        h->call(Request::EditClipInstruction{ref, ALL, ins("+ 1/8")})));
    EXPECT_EQ(snapshot(), before);
}

// ---- UpdatePopulation ---------------------------------------------------------------

TEST_F(FilesTest, UpdatePopulationEmptyShortAndOverLongLists) {
    // An empty list is acknowledged and changes nothing.
    engine();
    const Snapshot before = snapshot();
    update_population({});
    EXPECT_EQ(snapshot(), before);

    // A shorter list: the first individuals change, the rest keep their clips.
    update_population(family(3));
    Snapshot now = snapshot();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(now.clips[i], family_clip(i).clip);
        EXPECT_EQ(now.infos[i].comment, family_clip(i).comment);
    }
    for (std::size_t i = 3; i < POP; ++i) {
        EXPECT_EQ(now.clips[i], before.clips[i]);
        EXPECT_EQ(now.infos[i], before.infos[i]);
    }

    // More clips than individuals: the extra ones are dropped, the size stays.
    update_population(family(POP + 2, 5));
    // Individuals 0–9 now hold family clips 5–14. Clips 15 and 16 had no individual to go to.
    expect_family(5);
}

TEST_F(FilesTest, ClipsEnteringThePopulationTakeTheConfigAreFilledAndKeepTheBirthGeneration) {
    engine();
    // One generation is run, so some individual is born in generation 1. This lets the test tell
    // whether an update keeps birth generations.
    auto pushed = h->request(Request::AutoEvaluateNext{1});
    ASSERT_FALSE(pushed.empty());
    std::vector<std::optional<std::uint64_t>> births;
    for (const auto& info : h->population()) births.push_back(info.generation);
    ASSERT_NE(std::count(births.begin(), births.end(), std::optional<std::uint64_t>(1)), 0);

    // Clips without fitness: none is evaluated afterwards.
    std::vector<ClipGenome> clips(POP, make_clip({"+ 1/4"}));
    // Here clip 4 is the only one with a fitness.
    clips[4] = make_clip({"+ 1/4"}, "scored", 7.5f);  // not marked filled, no Config
    ASSERT_FALSE(clips[4].init);
    ASSERT_EQ(clips[4].cfg, nullptr);
    update_population(clips);

    Reply info = h->call(Request::GetPopulationInfo{});
    ASSERT_TRUE(info && info->is<Response::PopulationInfo>());
    const auto& pi = std::get<Response::PopulationInfo>(info->v);
    // Only a filled clip counts as evaluated.
    EXPECT_EQ(pi.stats.best_fitness, 7.5f);
    EXPECT_EQ(pi.stats.worst_fitness, 7.5f);
    // Replacing a clip keeps each individual's birth generation.
    for (std::size_t i = 0; i < POP; ++i) EXPECT_EQ(pi.population[i].generation, births[i]) << i;

    // The engine's Config (skip_allocated true) is the one written.
    const fs::path out = dir / "four.gn";
    ASSERT_TRUE(is_ack(h->call(Request::SaveClipToFile{h->ref_of(4), out.string()})));
    // The ".skip_allocated true" line is there although the pushed clip had no Config. This shows
    // it took the engine's Config when it entered the population.
    EXPECT_EQ(read_file(out), "# comment: scored\n# fitness: 7.5\n.skip_allocated true\n+ 1/4\n");
}

// ---- prefix -------------------------------------------------------------------------

TEST_F(FilesTest, PrefixLoadsAsReadAndClears) {
    engine();
    const fs::path file = dir / "prefix.gn";
    // A comment line, a fitness line, a config line and two instructions.
    write_file(file, "# comment: intro\n# fitness: 2\n.skip_allocated false\nn 0 @60 f 1/8\n+ 1/8\n");
    ASSERT_TRUE(is_ack(h->call(Request::LoadPrefixFromFile{file.string()})));

    // Returns the shared prefix object, or null after recording a failure.
    auto prefix = [&] {
        Reply r = h->call(Request::GetPrefixClip{});
        EXPECT_TRUE(r && r->is<Response::ClipGenome>());
        return r && r->is<Response::ClipGenome>() ? std::get<Response::ClipGenome>(r->v).clip : SharedClip{};
    };
    SharedClip loaded = prefix();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->clip, (std::vector{ins("n 0 @60 f 1/8"), ins("+ 1/8")}));
    EXPECT_EQ(loaded->comment, "intro");
    EXPECT_EQ(loaded->fitness, 2.0f);
    // Unlike a clip entering the population, the loaded prefix is neither marked filled nor given
    // the engine's Config.
    EXPECT_FALSE(loaded->init);
    EXPECT_EQ(loaded->cfg, nullptr);

    // A failed load leaves the prefix as it was.
    const std::string missing = (dir / "nope.gn").string();
    Reply r = h->call(Request::LoadPrefixFromFile{missing});
    auto* e = error_of<EngineError::FileError>(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path, missing);
    EXPECT_EQ(e->cause, NO_FILE);
    EXPECT_EQ(r.error().to_text(), "file error - '" + missing + "': " + NO_FILE);
    write_file(dir / "bad.gn", "+ 1/4\nn 0 maj60 mf 1/4\n");
    auto bad = h->call(Request::LoadPrefixFromFile{(dir / "bad.gn").string()});
    ASSERT_NE(error_of<EngineError::FileError>(bad), nullptr);
    EXPECT_EQ(error_of<EngineError::FileError>(bad)->cause, "line 2: unknown note: maj60");
    // Pointer equality: after both failed loads the prefix is still the very object loaded before,
    // not just an equal copy.
    EXPECT_EQ(prefix(), loaded);

    // Clearing installs a new empty prefix. It is a different object, marked filled, with no
    // fitness or comment.
    ASSERT_TRUE(is_ack(h->call(Request::ClearPrefix{})));
    SharedClip cleared = prefix();
    ASSERT_NE(cleared, nullptr);
    EXPECT_NE(cleared, loaded);
    EXPECT_TRUE(cleared->clip.empty());
    EXPECT_FALSE(cleared->fitness);
    EXPECT_EQ(cleared->comment, "");
    EXPECT_TRUE(cleared->init);
    EXPECT_EQ(cleared->cfg, nullptr);
}

// ---- single clip files ----------------------------------------------------------------

TEST_F(FilesTest, LoadClipFromFileStartsFromAFreshClip) {
    engine();
    const GenomeRef ref = h->ref_of(1);
    // The fitness and comment set here must be gone after a load from a file that has neither.
    ASSERT_TRUE(is_ack(h->call(Request::SetClipFitness{ref, 9.0f})));
    ASSERT_TRUE(is_ack(h->call(Request::SetClipComment{ref, "old"})));

    // No comment or fitness line: the individual ends with neither.
    const fs::path plain = dir / "plain.gn";
    // The lines end in CRLF and must still be read.
    write_file(plain, ".skip_allocated true\r\ns 1 min@50:0,min@50:4 p 1/16 3 8 0\r\nj -2\r\n");
    ASSERT_TRUE(is_ack(h->call(Request::LoadClipFromFile{ref, plain.string()})));
    auto info = clip_info(1);
    EXPECT_EQ(info.clip, (std::vector{ins("s 1 min@50:0,min@50:4 p 1/16 3 8 0"), ins("j -2")}));
    EXPECT_EQ(info.info.fitness, std::nullopt);
    EXPECT_EQ(info.info.comment, "");
    // Loading a clip is not a birth, so the generation stays 0.
    EXPECT_EQ(info.info.generation, std::optional<std::uint64_t>(0));

    // A failing file changes nothing; its path comes back unchanged.
    const Snapshot before = snapshot();
    // The three paths are a missing file, a relative path with a byte that is not UTF-8, and a
    // directory. Each error returns the path exactly as sent.
    for (const std::string& path : {(dir / "missing.gn").string(), std::string("rel/\xff.gn"), dir.string()}) {
        Reply r = h->call(Request::LoadClipFromFile{ref, path});
        auto* e = error_of<EngineError::FileError>(r);
        ASSERT_NE(e, nullptr) << path;
        EXPECT_EQ(e->path, path);
        EXPECT_FALSE(e->cause.empty());
    }
    // The fitness value has a trailing space, and the whole load is refused because of it.
    write_file(dir / "fit.gn", "# fitness: 1.5 \nn 0 @60 mf 1/4\n");
    Reply fit = h->call(Request::LoadClipFromFile{ref, (dir / "fit.gn").string()});
    ASSERT_NE(error_of<EngineError::FileError>(fit), nullptr);
    EXPECT_EQ(error_of<EngineError::FileError>(fit)->cause, "invalid float literal");
    // Every failed load above left the population untouched.
    EXPECT_EQ(snapshot(), before);
}

TEST_F(FilesTest, SaveClipToFileWritesTheClipOrReportsTheError) {
    engine();
    // A one-clip list replaces only individual 0.
    update_population({make_clip({"n 0 min@62:0 mf 1/4", "+ 1/4", "cc 0 74 100", "j -3"}, "first try", 12.5f)});
    const fs::path out = dir / "saved.gn";
    ASSERT_TRUE(is_ack(h->call(Request::SaveClipToFile{h->ref_of(0), out.string()})));
    // The fitness is written as "12.5", and the engine's config line comes before the
    // instructions. Every line ends in "\n".
    EXPECT_EQ(read_file(out),
              "# comment: first try\n# fitness: 12.5\n.skip_allocated true\n"
              "n 0 min@62:0 mf 1/4\n+ 1/4\ncc 0 74 100\nj -3\n");

    // The parent directory does not exist, so the write fails with the same cause as a missing
    // file and leaves nothing behind.
    const std::string bad = (dir / "no-such-dir" / "x.gn").string();
    Reply r = h->call(Request::SaveClipToFile{h->ref_of(0), bad});
    auto* e = error_of<EngineError::FileError>(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path, bad);
    EXPECT_EQ(e->cause, NO_FILE);
    EXPECT_FALSE(fs::exists(bad));
}

TEST_F(FilesTest, StaleHandlesAreRefusedAfterTheFileIsRead) {
    engine();
    const fs::path good = dir / "good.gn";
    write_file(good, "# comment: g\n+ 1/4\n");
    const GenomeRef old = h->ref_of(0);
    // It carries the current-looking stamp of `old` with index POP, one past the last individual.
    const GenomeRef beyond{old.stamp, POP};
    // A step issues a new stamp, so `old` becomes stale.
    h->request(Request::AutoEvaluateNext{1});
    ASSERT_NE(h->ref_of(0).stamp, old.stamp);
    const Snapshot before = snapshot();

    // The file is read before the handle is checked, so a missing file reports FileError even with
    // a stale handle.
    for (const GenomeRef& ref : {old, beyond}) {
        SCOPED_TRACE(orvel::debug_line_of(ref));
        // An unreadable file reports the file first.
        EXPECT_NE(error_of<EngineError::FileError>(
                      h->call(Request::LoadClipFromFile{ref, (dir / "missing.gn").string()})),
                  nullptr);
        const std::vector<Request> refused = {
            Request::LoadClipFromFile{ref, good.string()},
            Request::SaveClipToFile{ref, (dir / "stale.gn").string()},
            Request::EditClipInstruction{ref, 0, ins("+ 1/8")},
        };
        for (const Request& req : refused) {
            Reply r = h->call(req);
            auto* e = error_of<EngineError::OperationNotAvailable>(r);
            ASSERT_NE(e, nullptr) << orvel::debug_line_of(req);
            // The error carries the refused request back. The two are compared through their debug
            // text.
            EXPECT_EQ(orvel::debug_line_of(e->request), orvel::debug_line_of(req));
        }
    }
    // A refused save creates no file.
    EXPECT_FALSE(fs::exists(dir / "stale.gn"));
    EXPECT_EQ(snapshot(), before);
}

// ---- population files ---------------------------------------------------------------------

TEST_F(FilesTest, PopulationRoundTrip) {
    engine();
    update_population(family(POP));
    ASSERT_TRUE(is_ack(h->call(Request::SavePopulation{"run"})));
    for (std::size_t i = 0; i < POP; ++i) {
        ClipGenome back;
        // `load` returns false on failure, which ends the test at the failing index.
        ASSERT_TRUE(back.load(pop_file("run", i).string())) << i;
        EXPECT_EQ(back.clip, family_clip(i).clip);
    }
    // Exactly POP files are written, the last being run_9.gn.
    EXPECT_FALSE(fs::exists(pop_file("run", POP)));

    update_population(family(POP, 20));
    expect_family(20);
    const auto births = h->population();
    // ALL loads as many files as there are individuals.
    ASSERT_TRUE(is_ack(h->call(Request::LoadPopulation{ALL, "run"})));
    expect_family(0);
    auto after = h->population();
    // Loading a population keeps each individual's birth generation.
    for (std::size_t i = 0; i < POP; ++i) EXPECT_EQ(after[i].generation, births[i].generation);

    // Loaded fitnesses count as evaluated: 0, 1, 2, 3, 4 on the even clips.
    Reply r = h->call(Request::GetPopulationInfo{});
    ASSERT_TRUE(r && r->is<Response::PopulationInfo>());
    const auto& stats = std::get<Response::PopulationInfo>(r->v).stats;
    EXPECT_EQ(stats.best_fitness, 4.0f);
    EXPECT_EQ(stats.worst_fitness, 0.0f);
    // (0 + 1 + 2 + 3 + 4) / 5 = 2.
    EXPECT_EQ(stats.mean_fitness, 2.0f);
}

TEST_F(FilesTest, LoadPopulationCounts) {
    engine();
    update_population(family(POP));
    ASSERT_TRUE(is_ack(h->call(Request::SavePopulation{"p"})));
    update_population(family(POP, 30));

    // count 0 reads nothing.
    ASSERT_TRUE(is_ack(h->call(Request::LoadPopulation{0, "absent"})));
    expect_family(30);

    // A count below the length changes only the first individuals.
    ASSERT_TRUE(is_ack(h->call(Request::LoadPopulation{4, "p"})));
    // Files p_0 … p_3 fill individuals 0–3. Individual 5, for example, keeps family clip 35.
    for (std::size_t i = 0; i < POP; ++i) EXPECT_EQ(clip_info(i).clip, family_clip(i < 4 ? i : i + 30).clip) << i;

    // Above the length every requested file is read, the first ones are used.
    update_population(family(POP, 30));
    // Adds p_10 and p_11, so a count of POP + 2 finds every file. Only the first ten are used.
    ASSERT_TRUE(family_clip(77).save(pop_file("p", POP).string()));
    ASSERT_TRUE(family_clip(78).save(pop_file("p", POP + 1).string()));
    ASSERT_TRUE(is_ack(h->call(Request::LoadPopulation{POP + 2, "p"})));
    expect_family(0);

    update_population(family(POP, 30));
    // p_12 does not exist. The error names it, and even the ten files that were read are not
    // applied.
    Reply r = h->call(Request::LoadPopulation{POP + 3, "p"});
    auto* e = error_of<EngineError::FileError>(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path, pop_file("p", POP + 2).string());
    expect_family(30);
}

TEST_F(FilesTest, LoadPopulationWithAMissingOrBadFileChangesNothing) {
    engine();
    update_population(family(POP));
    ASSERT_TRUE(is_ack(h->call(Request::SavePopulation{"run"})));
    update_population(family(POP, 40));
    const Snapshot before = snapshot();

    // A missing file in the middle of the set makes the whole load fail, and the population does
    // not change.
    fs::remove(pop_file("run", 3));
    Reply r = h->call(Request::LoadPopulation{ALL, "run"});
    auto* e = error_of<EngineError::FileError>(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path, pop_file("run", 3).string());
    EXPECT_EQ(e->cause, NO_FILE);
    EXPECT_EQ(snapshot(), before);

    write_file(pop_file("run", 3), "# comment: c\n+ 1/4\nbogus\n");
    r = h->call(Request::LoadPopulation{ALL, "run"});
    e = error_of<EngineError::FileError>(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path, pop_file("run", 3).string());
    EXPECT_EQ(e->cause, "line 3: unknown instruction: bogus");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(FilesTest, SavePopulationKeepsTheFilesWrittenBeforeAFailure) {
    engine();
    update_population(family(POP));
    // run_3.gn is a directory. Files are written in index order, and writing stops at the first
    // failure.
    fs::create_directory(pop_file("run", 3));
    Reply r = h->call(Request::SavePopulation{"run"});
    auto* e = error_of<EngineError::FileError>(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path, pop_file("run", 3).string());
    EXPECT_EQ(e->cause, "Is a directory (os error 21)");
    for (std::size_t i = 0; i < 3; ++i) {
        ClipGenome back;
        ASSERT_TRUE(back.load(pop_file("run", i).string())) << i;
        EXPECT_EQ(back.comment, family_clip(i).comment);
    }
    // Files 4–9 are never written, and files 0–2 stay on disk.
    for (std::size_t i = 4; i < POP; ++i) EXPECT_FALSE(fs::exists(pop_file("run", i))) << i;
}

TEST_F(FilesTest, PopulationFileNamesFollowThePathRules) {
    engine();
    update_population(family(POP));
    // A prefix with a separator names a file in a subdirectory.
    fs::create_directory(dir / "sub");
    // The subdirectory must already exist, and the files are named by index as usual, ending at
    // a_9.gn.
    ASSERT_TRUE(is_ack(h->call(Request::SavePopulation{"sub/a"})));
    EXPECT_TRUE(fs::exists(dir / "sub" / "a_9.gn"));
    // An absolute prefix stands alone.
    const fs::path other = dir / "elsewhere";
    fs::create_directory(other);
    // An absolute prefix ignores the population path.
    ASSERT_TRUE(is_ack(h->call(Request::SavePopulation{(other / "abs").string()})));
    EXPECT_TRUE(fs::exists(other / "abs_0.gn"));
    EXPECT_FALSE(fs::exists(dir / "abs_0.gn"));
    update_population(family(POP, 50));
    // Loading with the same absolute prefix reads the files back.
    ASSERT_TRUE(is_ack(h->call(Request::LoadPopulation{ALL, (other / "abs").string()})));
    expect_family(0);

    // The path of the error is text: invalid UTF-8 becomes U+FFFD.
    Reply r = h->call(Request::LoadPopulation{1, "bad\xff"});
    auto* e = error_of<EngineError::FileError>(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path, (dir / "bad\xEF\xBF\xBD_0.gn").string());
}

TEST_F(FilesTest, NoPopulationPathComesBeforeAnyFile) {
    // An explicitly empty population path.
    engine("");
    const Snapshot before = snapshot();
    // An empty directory joined to a file name would be the working directory: run there.
    const fs::path cwd = fs::current_path();
    // The working directory is switched to the temp directory, so any file written by mistake
    // would be caught by the emptiness check.
    fs::current_path(dir);
    std::vector<Reply> replies;
    for (Request req : {Request{Request::SavePopulation{"np"}}, Request{Request::LoadPopulation{ALL, "np"}},
                        Request{Request::LoadPopulation{0, "np"}}})
        replies.push_back(h->call(req));
    // The directory is restored before any ASSERT can return, so a failure never leaves the
    // process in the temp directory.
    fs::current_path(cwd);
    for (const Reply& r : replies) {
        // All three requests are refused, even the count-0 load that would read nothing.
        ASSERT_NE(error_of<EngineError::NoPopulationPath>(r), nullptr) << orvel::debug_line_of(r);
        EXPECT_EQ(r.error().to_text(), "no population path set");
    }
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(FilesTest, LoadedFitnessDecidesWhetherEvolutionAsksForEvaluation) {
    engine();
    std::vector<ClipGenome> scored;
    // Fitnesses 1 to 10, one per file.
    for (std::size_t k = 0; k < POP; ++k) scored.push_back(make_clip({"n 0 @60 mf 1/4", "+ 1/4"}, "", 1.0f + k));
    for (std::size_t k = 0; k < POP; ++k) ASSERT_TRUE(scored[k].save(pop_file("s", k).string()));
    for (std::size_t k = 0; k < POP; ++k)
        ASSERT_TRUE(make_clip({"n 0 @60 mf 1/4", "+ 1/4"}).save(pop_file("u", k).string()));

    // The "u" files have no fitness, so evolution asks for evaluation of two tournaments' worth of
    // clips.
    ASSERT_TRUE(is_ack(h->call(Request::LoadPopulation{ALL, "u"})));
    Reply need = h->call(Request::EvolveGeneration{});
    ASSERT_TRUE(need && need->is<Response::ClipsNeedEvaluation>());
    EXPECT_EQ(std::get<Response::ClipsNeedEvaluation>(need->v).clips.size(), 2 * default_test_config().tournament_size);

    // Every loaded "s" clip has a fitness, so evolution steps at once.
    ASSERT_TRUE(is_ack(h->call(Request::LoadPopulation{ALL, "s"})));
    Reply step = h->call(Request::EvolveGeneration{});
    ASSERT_TRUE(step && step->is<Response::GenerationAdvanced>());
    EXPECT_EQ(std::get<Response::GenerationAdvanced>(step->v).stats.generation, 1u);
}

// Memory that runs out while a file is read is that file's failure: every request that
// reads a clip file replies FileError and changes nothing, and the engine goes on serving.
TEST_F(FilesTest, RunningOutOfMemoryWhileReadingRepliesFileError) {
    if (ADDRESS_LIMIT_UNSUPPORTED) GTEST_SKIP() << ADDRESS_LIMIT_SKIP_REASON;
    // run_2.gn is replaced by a link to /dev/zero, a file that never ends.
    const fs::path endless = pop_file("run", 2);
    const std::string got = in_limited_child(
        [&] {
            // The engine and its files are set up in the child, then the limit is set.
            engine();
            update_population(family(POP));
            if (!is_ack(h->call(Request::SavePopulation{"run"}))) return std::string("SavePopulation failed");
            update_population(family(POP, 40));
            fs::remove(endless);
            fs::create_symlink("/dev/zero", endless);
            const GenomeRef ref = h->ref_of(0);
            const Snapshot before = snapshot();
            // The limit is set only after setup, so that setup itself can allocate freely.
            if (!limit_address_space()) return std::string("the address-space limit could not be set");

            std::string out;
            for (Request r : {Request{Request::LoadClipFromFile{ref, "/dev/zero"}},
                              Request{Request::LoadPrefixFromFile{"/dev/zero"}},
                              Request{Request::PlayClipFromFile{"/dev/zero"}},
                              Request{Request::LoadPopulation{ALL, "run"}}}) {
                Reply reply = h->call(std::move(r));
                // Each reply becomes one line. A success would show up as a "no error" line.
                out += (reply ? "no error: " + orvel::debug_line_of(reply) : reply.error().to_text()) + "\n";
            }
            if (!(snapshot() == before)) out += "the population changed\n";
            // The prefix must still be the empty one the engine starts with.
            Reply prefix = h->call(Request::GetPrefixClip{});
            if (!prefix || !prefix->is<Response::ClipGenome>() ||
                !std::get<Response::ClipGenome>(prefix->v).clip->clip.empty())
                out += "the prefix changed\n";
            h.reset();  // Shutdown answered, thread joined
            return out;
        },
        0);
    // The first three lines name /dev/zero. The population load names run_2.gn, the file in the
    // set that failed.
    const std::string oom = "': out of memory while reading the file\n";
    EXPECT_EQ(got, "file error - '/dev/zero" + oom + "file error - '/dev/zero" + oom + "file error - '/dev/zero" + oom +
                       "file error - '" + endless.string() + oom);
}

TEST_F(FilesTest, HugeStepCountsPlayAndScoreAndRunningOutWhileQueuingRepliesAnError) {
    if (ADDRESS_LIMIT_UNSUPPORTED) GTEST_SKIP() << ADDRESS_LIMIT_SKIP_REASON;
    // One onset over 4e9 steps; then 4e9 onsets, each a note to schedule, until the 16 MB
    // left run out: work bounded by the limit, however slowly the machine does it.
    const fs::path few = dir / "few.gn", many = dir / "many.gn";
    write_file(few, "s 0 @60 mf 1t 1 4000000000 0\n+ 1t\n");
    write_file(many, "s 0 @60 mf 1t 4000000000 4000000000 0\n+ 1t\n");
    // The same on the slot grid, for scoring: the one onset scores as one note.
    const fs::path few_bar = dir / "few_bar.gn", note_bar = dir / "note_bar.gn", many_bar = dir / "many_bar.gn";
    write_file(few_bar, "s 0 @60 mf 1/4 1 4000000000 0\n+ 3/4\n");
    write_file(note_bar, "n 0 @60 mf 1/4\n+ 3/4\n");
    write_file(many_bar, "s 0 @60 mf 1/4 4000000000 4000000000 0\n+ 3/4\n");
    const std::string got = in_limited_child(
        [&] {
            engine();
            const GenomeRef ref = h->ref_of(0);
            // 16 << 20 bytes is 16 MB.
            if (!limit_address_space(std::size_t{16} << 20))
                return std::string("the address-space limit could not be set");
            std::string out;
            // Playing the short file again after the failure shows that the engine still plays.
            for (const fs::path& f : {few, many, few}) {
                // Every reply before the last is a pushed reply, and the last one tells how
                // playback ended.
                const std::vector<Reply> replies = h->request(Request::PlayClipFromFile{f.string()}, LONG_WORK_TIMEOUT);
                if (replies.empty()) return out + "no reply: the engine has ended";
                const Reply& last = replies.back();
                out += std::to_string(replies.size() - 1) + " pushed, then " +
                       (last ? orvel::debug_line_of(last) : last.error().to_text()) + "\n";
            }
            std::vector<std::string> fitness;
            for (const fs::path& f : {few_bar, note_bar, many_bar}) {
                if (!is_ack(h->call(Request::LoadClipFromFile{ref, f.string()})) ||
                    !is_ack(h->call(Request::AutoScoreClip{ref}, LONG_WORK_TIMEOUT)))
                    return out + "scoring failed";
                // The fitness is recorded as debug text so it can be compared and reported.
                fitness.push_back(orvel::debug_line_of(h->population()[0].fitness));
            }
            out += (fitness[0] == fitness[1] ? "as one note" : fitness[0] + " vs " + fitness[1]) + ", then " +
                   fitness[2] + "\n";
            // A final query shows that the engine still serves requests.
            out += orvel::debug_line_of(h->call(Request::GetBpm{}));
            h.reset();
            return out;
        },
        0);
    EXPECT_EQ(got,
              "3 pushed, then PlaybackFinished\n"
              "2 pushed, then MIDI sequencer error: out of memory while queuing the clip's notes\n"
              "3 pushed, then PlaybackFinished\n"
              "as one note, then Some(-1000000.0)\n"
              "Bpm(120)");
}

// ---- InsertChanMap --------------------------------------------------------------------

TEST_F(FilesTest, InsertChanMapChecksTheLaneFirst) {
    engine();
    struct Case {
        std::uint8_t lane, channel;
        unsigned named;
    };
    // The lane is checked before the channel, so (20, 30) names 20. Values 16 and above are
    // refused, while lane 15 is accepted below.
    for (const Case c : {Case{16, 0, 16}, Case{20, 30, 20}, Case{3, 16, 16}, Case{0, 255, 255}, Case{255, 255, 255}}) {
        Reply r = h->call(Request::InsertChanMap{c.lane, c.channel});
        auto* e = error_of<EngineError::MidiSequencer>(r);
        ASSERT_NE(e, nullptr) << int(c.lane) << "," << int(c.channel);
        EXPECT_EQ(e->cause, "invalid channel: " + std::to_string(c.named));
        EXPECT_EQ(r.error().to_text(), "MIDI sequencer error: invalid channel: " + std::to_string(c.named));
    }
    ASSERT_TRUE(is_ack(h->call(Request::InsertChanMap{3, 4})));
    // A second entry for lane 3 replaces the first, leaving one entry per lane.
    ASSERT_TRUE(is_ack(h->call(Request::InsertChanMap{3, 15})));
    ASSERT_TRUE(is_ack(h->call(Request::InsertChanMap{15, 0})));
    Reply map = h->call(Request::GetChanMap{});
    ASSERT_TRUE(map && map->is<Response::ChanMap>());
    auto entries = std::get<Response::ChanMap>(map->v).entries;
    // The entries are sorted, so the check does not depend on the order the map lists them in.
    std::sort(entries.begin(), entries.end());
    using Entry = std::pair<std::uint8_t, std::uint8_t>;
    EXPECT_EQ(entries, (std::vector<Entry>{{3, 15}, {15, 0}}));
}

}  // namespace
}  // namespace cantovia
