// Requests whose walk is long by its size (a schedule dropped, a prefix taken apart, a step
// pattern's note list read or written, many small files, long comments) look at the busy
// bound as they go: at least once every `WorkCheck::EVERY` items.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/check_count.hpp"
#include "support/big_inputs.hpp"
#include "support/engine_harness.hpp"

namespace cantovia {
namespace {

// Each Walk in the table below sets a fresh engine up, reports how many items its request must
// pass over, and is then served while the engine's `busy.looks` counter is read before and after.
// The difference must reach the bound that `least_checks` derives from that item count, and an
// optional `after` step checks the engine or the files the request left. The helpers build long
// clips that jump over their own rest, fill the schedule or the prefix, and drive requests either
// one at a time or through `run` over closed channels. A second test checks that a clip held
// elsewhere is left whole.
constexpr std::size_t LONG = 100000;

// Dereferences the parse result unchecked, so every literal passed here must parse.
orvel::Instruction ins(const std::string& text) { return *orvel::Instruction::parse(text); }

// A prefix that jumps over its own long rest, so a pass runs two of its instructions.
SharedClip jumping_prefix(std::size_t n) {
    // The clip is `n` long with the jump at the front, so `n` must be at least 1; for n = 2 the
    // front becomes "j 1" and one note follows it.
    auto clip = std::make_shared<orvel::ClipGenome>();
    clip->clip.assign(n, ins("s 0 @60,@62,@64 mf 1/4 0 0 0"));
    clip->clip.front() = ins("j " + std::to_string(n - 1));
    clip->init = true;
    return clip;
}

struct TempDir {
    // The name depends only on the process id, so two TempDirs alive at once in this process would
    // share one directory and the first destroyed would remove it; the loop below keeps one alive
    // per walk.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("long_walk_test." + std::to_string(::getpid()));
    TempDir() { std::filesystem::create_directories(path); }
    // Removes whatever the walk wrote, so the next walk's directory starts empty.
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

// ASSERT_TRUE inside a helper returns only from this function, so the calling test goes on after a
// failed save, with the failure recorded.
void save(const orvel::ClipGenome& g, const std::string& path) { ASSERT_TRUE(g.save(path)); }

// Sums the messages over every tick, so one onset with a note-on and a note-off counts as 2.
std::size_t scheduled(const orvel::Sequencer& seq) {
    std::size_t n = 0;
    for (const auto& [tick, messages] : seq.events) n += messages.size();
    return n;
}

// The engine's population of small clips, emptied: walks over them make no looks of their own.
void empty_population(Engine& e) {
    // The individuals stay, only their instructions go, so requests that walk the population still
    // meet every individual.
    for (orvel::Individual& ind : e.ga.population) ind.genome.clip.clear();
}

// One case of the table: `prepare` runs before the looks are read, so its own looks are not
// counted; `after` runs once the count has been checked.
struct Walk {
    const char* name;
    // Cases that index or count the population rely on this default of 4.
    std::size_t population = 4;
    // Sets the engine up and returns the items the walk must count.
    std::function<std::uint64_t(Engine&, const TempDir&)> prepare;
    // Serves the walk.
    std::function<void(Engine&, const TempDir&)> serve;
    // What must hold afterwards, besides the looks.
    std::function<void(Engine&, const TempDir&)> after = nullptr;
};

// A file costs as much as a whole walk of `EVERY` items: one look each.
constexpr std::uint64_t FILE_ITEMS = orvel::WorkCheck::EVERY;
// With FILE_ITEMS each, the population walks below count 64 × EVERY items.
constexpr std::size_t FILES = 64;
// 1 << 20 = 1,048,576 bytes; the text walks count it in units of `WorkCheck::TEXT_BYTES`.
constexpr std::size_t COMMENT = 1 << 20;

// Returns the reply unchecked, for cases that look into it.
Reply serve(Engine& e, Request r) { return e.handle_request(std::move(r)); }

// EXPECT rather than ASSERT, so a failed reply is recorded and the walk's count is still checked.
void serve_ok(Engine& e, Request r) {
    const Reply reply = serve(e, std::move(r));
    EXPECT_TRUE(reply.has_value()) << orvel::debug_line(fmt_debug(reply));
}

// The requests served on the test's thread through the loop, over a channel closed behind them.
void run_requests(Engine& e, std::vector<Request> requests) {
    // Every request is queued before `run` starts, so the loop meets them all in order on this
    // thread.
    auto [req_tx, req_rx] = make_channel<Request>();
    auto [rep_tx, rep_rx] = make_channel<Reply>();
    for (Request& r : requests) ASSERT_TRUE(req_tx.send(std::move(r)));
    { Sender<Request> closed = std::move(req_tx); }
    // Replies are drained only after `run` returns, with `try_recv` until the channel is empty.
    e.run(std::move(req_rx), std::move(rep_tx));
    while (auto r = rep_rx.try_recv()) EXPECT_TRUE(r->has_value()) << orvel::debug_line(fmt_debug(*r));
}

std::uint64_t big_schedule(Engine& e) {
    // 100,000 onsets, each a note-on and a note-off.
    const auto pattern = ins("s 0 @60 mf 1t 100000 100000 0");
    // The work is then read back with `scheduled` rather than counted by hand, so it is what the
    // sequencer really holds.
    EXPECT_TRUE(e.seq.queue_action(std::get<orvel::Call>(pattern.v).action, e.clock.ticks_per_beat, false));
    return scheduled(e.seq);
}

std::uint64_t big_prefix(Engine& e) {
    // One jump plus 99,999 notes, 100,000 instructions to take apart.
    e.prefix = jumping_prefix(LONG);
    return LONG;
}

TEST(LongWalk, LongWalksLookAtTheBoundByTheirSize) {
    const std::vector<Walk> walks = {
        {.name = "StopPlayback drops the schedule",
         .prepare = [](Engine& e, const TempDir&) { return big_schedule(e); },
         .serve = [](Engine& e, const TempDir&) { serve_ok(e, Request::StopPlayback{}); },
         .after = [](Engine& e, const TempDir&) { EXPECT_TRUE(e.seq.events.empty()); }},
        {.name = "a pass that ran out of memory drops the schedule",
         .prepare = [](Engine& e, const TempDir&) { return big_schedule(e); },
         .serve = [](Engine& e, const TempDir&) { e.end_playback_out_of_memory(); },
         .after = [](Engine& e, const TempDir&) { EXPECT_TRUE(e.seq.events.empty()); }},
        {.name = "the teardown drops the schedule",
         .prepare = [](Engine& e, const TempDir&) { return big_schedule(e); },
         .serve = [](Engine& e, const TempDir&) { e.drop(); }},
        {.name = "the teardown takes a queued clip apart",
         .prepare =
             [](Engine& e, const TempDir&) {
                 // `next_clip` is an optional holding a shared clip, so the walk counts the clip
                 // it holds.
                 e.next_clip = jumping_prefix(LONG);
                 return std::uint64_t{LONG};
             },
         .serve = [](Engine& e, const TempDir&) { e.drop(); }},
        {.name = "LoopNext takes the queued clip it replaces apart",
         .prepare =
             [](Engine& e, const TempDir&) {
                 e.next_clip = jumping_prefix(LONG);
                 return std::uint64_t{LONG};
             },
         .serve = [](Engine& e, const TempDir&) { serve_ok(e, Request::LoopNext{jumping_prefix(2)}); },
         .after = [](Engine& e, const TempDir&) { EXPECT_EQ(e.next_clip.value()->clip.size(), 2u); }},
        {.name = "a pass that ran out of memory lets go of its clip",
         .prepare =
             [](Engine& e, const TempDir&) {
                 // The clip is held only by the engine, so ending the pass has the whole of it to
                 // take apart.
                 e.current_clip = jumping_prefix(LONG);
                 return std::uint64_t{LONG};
             },
         .serve = [](Engine& e, const TempDir&) { e.end_playback_out_of_memory(); },
         .after = [](Engine& e, const TempDir&) { EXPECT_FALSE(e.current_clip); }},
        {.name = "ClearPrefix takes the old prefix apart",
         .prepare = [](Engine& e, const TempDir&) { return big_prefix(e); },
         .serve = [](Engine& e, const TempDir&) { serve_ok(e, Request::ClearPrefix{}); },
         .after = [](Engine& e, const TempDir&) { EXPECT_TRUE(e.prefix->clip.empty()); }},
        {.name = "UpdatePrefix takes the old prefix apart",
         .prepare = [](Engine& e, const TempDir&) { return big_prefix(e); },
         .serve = [](Engine& e, const TempDir&) { serve_ok(e, Request::UpdatePrefix{jumping_prefix(2)}); },
         .after = [](Engine& e, const TempDir&) { EXPECT_EQ(e.prefix->clip.size(), 2u); }},
        {.name = "LoadPrefixFromFile takes the old prefix apart",
         .prepare =
             [](Engine& e, const TempDir& dir) {
                 // A one-instruction genome is saved first, so the load replaces the long prefix
                 // with a clip of size 1, which `after` checks.
                 orvel::ClipGenome g;
                 g.clip = {ins("+ 1t")};
                 save(g, dir.file("prefix.gn"));
                 return big_prefix(e);
             },
         .serve =
             [](Engine& e, const TempDir& dir) { serve_ok(e, Request::LoadPrefixFromFile{dir.file("prefix.gn")}); },
         .after = [](Engine& e, const TempDir&) { EXPECT_EQ(e.prefix->clip.size(), 1u); }},
        {.name = "Shutdown takes the prefix apart in the teardown",
         .prepare = [](Engine& e, const TempDir&) { return big_prefix(e); },
         .serve = [](Engine& e, const TempDir&) { run_requests(e, {Request::Shutdown{}}); }},
        // The pass holds the prefix that UpdatePrefix replaces between ticks: it plays on with
        // it whole and takes it apart as it ends.
        {.name = "a pass left the only holder of a replaced prefix",
         .prepare = [](Engine& e, const TempDir&) { return big_prefix(e); },
         .serve =
             [](Engine& e, const TempDir&) {
                 // Every individual gets one short step, so the pass started by PlayClip is brief;
                 // UpdatePrefix with nullptr follows it in the same loop.
                 for (orvel::Individual& ind : e.ga.population) ind.genome.clip = {ins("+ 2t")};
                 run_requests(e, {Request::PlayClip{e.ga.best(), false}, Request::UpdatePrefix{nullptr}});
             }},
        // The line is read, its notes parsed, then written again for the pass's progress reply.
        {.name = "PlayClipFromFile of one long note list",
         .prepare =
             [](Engine&, const TempDir& dir) {
                 orvel::ClipGenome g;
                 // A single instruction carrying LONG notes, so the walk lies inside one line
                 // rather than across many.
                 g.clip = {note_list(LONG)};
                 save(g, dir.file("notes.gn"));
                 // Read once and written once: 2 × 100,000 = 200,000 items.
                 return std::uint64_t{2 * LONG};
             },
         .serve =
             [](Engine& e, const TempDir& dir) {
                 const Reply r = serve(e, Request::PlayClipFromFile{dir.file("notes.gn")});
                 EXPECT_TRUE(r && r->is<Response::PlaybackFinished>()) << orvel::debug_line(fmt_debug(r));
             }},
        {.name = "SaveClipToFile of one long note list",
         .prepare =
             [](Engine& e, const TempDir&) {
                 // Only the first individual carries the note list; `after` checks the saved file
                 // holds exactly it.
                 e.ga.population[0].genome.clip = {note_list(LONG)};
                 return std::uint64_t{LONG};
             },
         .serve =
             [](Engine& e, const TempDir& dir) {
                 serve_ok(e, Request::SaveClipToFile{e.ga.best(), dir.file("saved.gn")});
             },
         .after =
             [](Engine&, const TempDir& dir) {
                 orvel::ClipGenome g;
                 ASSERT_TRUE(g.load(dir.file("saved.gn")));
                 EXPECT_EQ(g.clip, std::vector<orvel::Instruction>{note_list(LONG)});
             }},
        // The comment is copied into the header, then the header is written.
        {.name = "SaveClipToFile of a long comment",
         .prepare =
             [](Engine& e, const TempDir&) {
                 e.ga.population[0].genome.comment.assign(COMMENT, 'x');
                 // Copied once and written once: 2 × 1,048,576 bytes, counted in TEXT_BYTES units.
                 return std::uint64_t{2 * COMMENT / orvel::WorkCheck::TEXT_BYTES};
             },
         .serve =
             [](Engine& e, const TempDir& dir) {
                 serve_ok(e, Request::SaveClipToFile{e.ga.best(), dir.file("comment.gn")});
             },
         .after =
             [](Engine&, const TempDir& dir) {
                 orvel::ClipGenome g;
                 ASSERT_TRUE(g.load(dir.file("comment.gn")));
                 EXPECT_EQ(g.comment, std::string(COMMENT, 'x'));
             }},
        {.name = "SavePopulation of many small clips",
         .population = FILES,
         .prepare =
             [](Engine& e, const TempDir&) {
                 empty_population(e);
                 // 64 files × EVERY items; the emptied clips add nothing of their own.
                 return FILES * FILE_ITEMS;
             },
         .serve = [](Engine& e, const TempDir&) { serve_ok(e, Request::SavePopulation{"small"}); },
         .after =
             [](Engine&, const TempDir& dir) {
                 // Files are named prefix_index under `population_path`, so the last of 64 is
                 // small_63.gn.
                 EXPECT_TRUE(std::filesystem::exists(dir.file("small_" + std::to_string(FILES - 1) + ".gn")));
             }},
        // Beyond the population's 4, every file is read and dropped.
        {.name = "LoadPopulation of many small files",
         .prepare =
             [](Engine& e, const TempDir& dir) {
                 empty_population(e);
                 // 64 empty genomes on disk against a population of 4.
                 for (std::size_t i = 0; i < FILES; ++i)
                     save(orvel::ClipGenome{}, dir.file("small_" + std::to_string(i) + ".gn"));
                 return FILES * FILE_ITEMS;
             },
         .serve = [](Engine& e, const TempDir&) { serve_ok(e, Request::LoadPopulation{FILES, "small"}); }},
        // The pass plays a copy, and its first reply carries the comment.
        {.name = "PlayClip of a long comment",
         .prepare =
             [](Engine& e, const TempDir&) {
                 for (orvel::Individual& ind : e.ga.population) {
                     ind.genome.clip.clear();
                     ind.genome.comment.assign(COMMENT, 'p');
                 }
                 // One comment counted twice: once for the copy the pass plays and once for its
                 // first reply.
                 return std::uint64_t{2 * COMMENT / orvel::WorkCheck::TEXT_BYTES};
             },
         .serve =
             [](Engine& e, const TempDir&) {
                 const Reply r = serve(e, Request::PlayClip{e.ga.best(), false});
                 EXPECT_TRUE(r && r->is<Response::PlaybackFinished>()) << orvel::debug_line(fmt_debug(r));
             }},
        {.name = "GetPopulationInfo of long comments",
         .prepare =
             [](Engine& e, const TempDir&) {
                 for (orvel::Individual& ind : e.ga.population) ind.genome.comment.assign(COMMENT, 'c');
                 // Every one of the 4 individuals' comments goes into the reply.
                 return std::uint64_t{4 * COMMENT / orvel::WorkCheck::TEXT_BYTES};
             },
         .serve =
             [](Engine& e, const TempDir&) {
                 const auto info = response_as<Response::PopulationInfo>(serve(e, Request::GetPopulationInfo{}));
                 ASSERT_EQ(info.population.size(), 4u);
                 EXPECT_EQ(info.population[3].comment, std::string(COMMENT, 'c'));
             }},
        {.name = "GetClipInfo of a long comment",
         .prepare =
             [](Engine& e, const TempDir&) {
                 empty_population(e);
                 e.ga.population[0].genome.comment.assign(COMMENT, 'i');
                 e.ga.population[0].genome.fitness = 1.0f;
                 // Only one individual's comment is reported.
                 return std::uint64_t{COMMENT / orvel::WorkCheck::TEXT_BYTES};
             },
         .serve =
             [](Engine& e, const TempDir&) {
                 const auto info = response_as<Response::ClipInfo>(serve(e, Request::GetClipInfo{e.ga.best()}));
                 EXPECT_EQ(info.info.comment, std::string(COMMENT, 'i'));
             }},
        {.name = "EvolveGeneration asking for clips of long comments to be scored",
         .prepare =
             [](Engine& e, const TempDir&) {
                 empty_population(e);
                 for (orvel::Individual& ind : e.ga.population) {
                     ind.genome.comment.assign(COMMENT, 'e');
                     // Every fitness is cleared so the request answers ClipsNeedEvaluation, which
                     // the serve step reads, rather than breeding.
                     ind.genome.fitness.reset();
                 }
                 return std::uint64_t{COMMENT / orvel::WorkCheck::TEXT_BYTES};  // one drawn at least
             },
         .serve =
             [](Engine& e, const TempDir&) {
                 const auto need = response_as<Response::ClipsNeedEvaluation>(serve(e, Request::EvolveGeneration{}));
                 ASSERT_FALSE(need.clips.empty());
                 EXPECT_EQ(need.clips[0].comment, std::string(COMMENT, 'e'));
             }},
    };
    // Each walk gets its own directory and a freshly made engine, so no state passes from one case
    // to the next.
    for (const Walk& w : walks) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        orvel::Config cfg = default_test_config();
        cfg.population_size = w.population;
        cfg.clip_tail = orvel::Duration::ticks(0);
        // Population files are read from and written to the walk's own directory.
        cfg.population_path = dir.path.string();
        Engine engine = make_test_engine(shared_test_config(cfg), std::make_shared<std::atomic<bool>>(false),
                                         std::make_unique<FakeBackend>(), 960);
        const std::uint64_t work = w.prepare(engine, dir);
        // Read after `prepare`, so only looks made while serving are compared.
        const std::uint64_t before = engine.busy.looks;
        w.serve(engine, dir);
        // The looks taken by the request alone are compared with the least count its item total
        // calls for.
        EXPECT_GE(engine.busy.looks - before, least_checks(work));
        if (w.after) w.after(engine, dir);
    }
}

// A prefix or a queued clip that someone else still holds is left whole for them.
TEST(LongWalk, AClipStillHeldIsLeftWhole) {
    // Held copies are kept alongside the engine's, so the clip has more than one holder when the
    // request lets go of it.
    orvel::Config cfg = default_test_config();
    cfg.population_size = 4;
    Engine engine = make_test_engine(shared_test_config(cfg), std::make_shared<std::atomic<bool>>(false),
                                     std::make_unique<FakeBackend>());
    // Both requests are tried in turn, each with a fresh 3000-long prefix.
    for (const Request& r : {Request{Request::ClearPrefix{}}, Request{Request::UpdatePrefix{nullptr}}}) {
        engine.prefix = jumping_prefix(3000);
        // This extra holder must keep the whole 3000 instructions after the engine lets go of its
        // copy.
        const SharedClip held = engine.prefix;
        serve_ok(engine, r);
        EXPECT_EQ(held->clip.size(), 3000u);
        // After ClearPrefix and after UpdatePrefix with nullptr alike, the engine's prefix is an
        // empty clip, not a null pointer.
        EXPECT_TRUE(engine.prefix->clip.empty());
    }
    engine.next_clip = jumping_prefix(3000);
    // A copy of the queued pointer, so LoopNext replaces a clip that still has another holder.
    const SharedClip queued = *engine.next_clip;
    serve_ok(engine, Request::LoopNext{jumping_prefix(2)});
    EXPECT_EQ(queued->clip.size(), 3000u);
    EXPECT_EQ(engine.next_clip.value()->clip.size(), 2u);
}

}  // namespace
}  // namespace cantovia
