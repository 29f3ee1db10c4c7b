// The evolution and scoring requests, driven through the engine's channels only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "support/engine_harness.hpp"

namespace cantovia {
namespace {

using orvel::GenomeRef;
using orvel::Instruction;

// Reads the individual at `index` from a fresh population snapshot and returns its fitness; an
// empty optional means the individual has not been scored.
std::optional<float> fitness_of(EngineHarness& h, std::size_t index) { return h.population()[index].fitness; }

// A fresh population has no fitness anywhere, so EvolveGeneration cannot step. It replies
// ClipsNeedEvaluation naming the clips it drew, and the population stays exactly as it was.
TEST(EvolveGeneration, AFreshPopulationNamesTheDrawnClipsAndChangesNothing) {
    EngineHarness h;
    // The snapshot is taken before the request, so comparing it with the population afterwards
    // proves that no step happened.
    const auto before = h.population();
    auto need = response_as<Response::ClipsNeedEvaluation>(h.call(Request::EvolveGeneration{}));
    ASSERT_EQ(need.clips.size(), 6u);  // 2 x tournament_size
    std::set<std::size_t> indices;
    for (const ClipInfo& info : need.clips) {
        // Every drawn clip is unscored here because nothing in a fresh population has been
        // evaluated yet.
        EXPECT_FALSE(info.fitness);
        ASSERT_TRUE(info.clip_ref);
        // Each named clip matches the snapshot entry at its own handle's index, so the handle and
        // the reported contents agree.
        EXPECT_EQ(info, before[info.clip_ref->index]);
        indices.insert(info.clip_ref->index);
    }
    EXPECT_EQ(indices.size(), 6u);  // distinct draws
    EXPECT_EQ(h.population(), before);  // no step: every handle is still current
}

// Answers each evaluation request by auto-scoring every clip it names, then asks again, until the
// engine replies GenerationAdvanced. The last handle scored is kept so the test can check that the
// step made it stale.
TEST(EvolveGeneration, ScoringTheNamedClipsLeadsToOneStep) {
    EngineHarness h;
    std::optional<GenomeRef> old;
    Response::GenerationAdvanced advanced;
    // The 100-round bound keeps the test finite. If no step ever comes, `advanced` stays
    // default-built and the generation check below fails.
    for (int round = 0; round < 100; ++round) {
        Reply r = h.call(Request::EvolveGeneration{});
        ASSERT_TRUE(r);
        if (auto* need = std::get_if<Response::ClipsNeedEvaluation>(&r->v)) {
            for (const ClipInfo& info : need->clips) {
                old = info.clip_ref;
                // Scoring gives the clip a fitness, so a later draw that names it no longer counts
                // it as needing evaluation.
                ASSERT_TRUE(h.call(Request::AutoScoreClip{*info.clip_ref})->is<Response::Ack>());
            }
            // Re-issues EvolveGeneration. A new draw may name further unscored clips, so several
            // rounds can pass before a step.
            continue;
        }
        advanced = response_as<Response::GenerationAdvanced>(r);
        break;
    }
    // `old` is set only if at least one ClipsNeedEvaluation round came first, which a fresh
    // population always requires.
    ASSERT_TRUE(old);
    EXPECT_EQ(advanced.stats.generation, 1u);

    // The stats the population query reports must equal the ones sent with GenerationAdvanced.
    Reply info = h.call(Request::GetPopulationInfo{});
    auto pop = response_as<Response::PopulationInfo>(info);
    EXPECT_EQ(pop.stats, advanced.stats);
    // The oldest individual, the first in population order, made way for the child.
    EXPECT_EQ(pop.population[0].generation, std::optional<std::uint64_t>(1));
    // The child has not been scored yet, so a following EvolveGeneration would ask for it again.
    EXPECT_FALSE(pop.population[0].fitness);

    // `old` was issued before the step, so the engine must refuse it even though its index is
    // still in range.
    const Request stale = Request::AutoScoreClip{*old};
    expect_refused(h.call(stale), stale);
}

// Four individuals with one recognisable instruction each; two tournaments of two.
class Tournament : public ::testing::Test {
protected:
    // Four individuals with tournaments of two. Mutation is off, so any instruction found in a
    // child can be traced back to a parent.
    static orvel::Config config() {
        orvel::Config c = default_test_config();
        c.population_size = 4;
        c.tournament_size = 2;
        c.clip_fixed_len = false;
        c.mutation_probability = 0.0f;  // children hold only their parents' instructions
        return c;
    }
    // Builds a distinct instruction per individual: mark(0) is "+ 1t" and mark(3) is "+ 4t".
    // `.value()` throws if parsing ever fails.
    static Instruction mark(std::size_t i) {
        return Instruction::parse("+ " + std::to_string(i + 1) + "t").value();
    }
    // Gives individual i three copies of its mark and the fitness `fit[i]`.
    void set_up_round(const float (&fit)[4]) {
        // A fresh handle from `ref_of(i)` is used for every update, because the previous step may
        // have made earlier handles stale.
        for (std::size_t i = 0; i < 4; ++i) {
            orvel::ClipGenome g;
            g.clip = {mark(i), mark(i), mark(i)};
            g.fitness = fit[i];
            // An ASSERT here only returns from this helper, so the calling test keeps running
            // after a failed update.
            ASSERT_TRUE(h.call(Request::UpdateClip{h.ref_of(i), g})->is<Response::Ack>());
        }
    }
    // Each test gets its own engine, built with the fixture's four-individual config.
    EngineHarness h{config()};
};

TEST_F(Tournament, TheBestOfEachHalfBreedAndStepsReplaceInIndexOrder) {
    // 0 wins every tournament it is in, 3 loses every one: 0 always breeds, 3 never.
    const float fit[4] = {10.0f, 9.0f, 1.0f, 0.0f};
    // Twelve steps give three passes over the four indices, which shows both the replacement order
    // and that it wraps around.
    for (std::uint64_t step = 0; step < 12; ++step) {
        // The round is reset before every step. The previous step left an unscored child, which
        // would otherwise make EvolveGeneration ask for evaluation instead of stepping.
        set_up_round(fit);
        auto adv = response_as<Response::GenerationAdvanced>(h.call(Request::EvolveGeneration{}));
        ASSERT_EQ(adv.stats.generation, step + 1);
        // Replacement walks the indices in order and wraps: step 5 replaces index 5 % 4 = 1, and
        // step 8 replaces index 0 again.
        const std::size_t replaced = step % 4;
        const auto pop = h.population();
        ASSERT_EQ(pop[replaced].generation, std::optional<std::uint64_t>(step + 1)) << step;
        // The child's instructions are read through the handle of the current population, because
        // handles from earlier steps are stale.
        auto child = response_as<Response::ClipInfo>(h.call(Request::GetClipInfo{*pop[replaced].clip_ref})).clip;
        ASSERT_FALSE(child.empty());
        // With mutation off, any mark(3) in a child means individual 3, which loses every
        // tournament it enters, was a parent.
        for (const Instruction& ins : child) EXPECT_NE(ins, mark(3)) << "a tournament loser bred, step " << step;
    }
}

TEST_F(Tournament, EqualFitnessNeverStopsBreeding) {
    // All four fitnesses are tied, so no tournament has a clear winner, yet a step must still
    // happen.
    const float fit[4] = {2.0f, 2.0f, 2.0f, 2.0f};
    set_up_round(fit);
    auto adv = response_as<Response::GenerationAdvanced>(h.call(Request::EvolveGeneration{}));
    EXPECT_EQ(adv.stats.generation, 1u);
    // With every fitness equal to 2.0, the best fitness reported is 2.0.
    EXPECT_FLOAT_EQ(adv.stats.best_fitness, 2.0f);
}

// ---- AutoEvaluateNext ------------------------------------------------------------------

TEST(AutoEvaluateNext, RunsExactlyTheAskedGenerations) {
    // The reply stream opens with AutoEvaluationScheduled and closes with AutoEvolutionComplete.
    // Between them come AutoEvaluatingClip and GenerationAdvanced replies, interleaved.
    EngineHarness h;
    const auto replies = h.request(Request::AutoEvaluateNext{7});
    ASSERT_GE(replies.size(), 2u);
    EXPECT_EQ(response_as<Response::AutoEvaluationScheduled>(replies.front()).target_generation, 7u);
    EXPECT_EQ(response_as<Response::AutoEvolutionComplete>(replies.back()).final_generation, 7u);

    std::uint64_t next_generation = 1;
    std::size_t scored = 0;
    // Starting at k = 1 and stopping before the last reply skips the opening and closing replies
    // checked above.
    for (std::size_t k = 1; k + 1 < replies.size(); ++k) {
        ASSERT_TRUE(replies[k]);
        const Response& r = *replies[k];
        if (auto* clip = std::get_if<Response::AutoEvaluatingClip>(&r.v)) {
            EXPECT_FALSE(clip->info.fitness);  // announced before it is scored
            EXPECT_TRUE(clip->info.clip_ref);
            ++scored;
        } else {
            // GenerationAdvanced replies must count 1, 2, 3 … in order, with no gaps or repeats.
            EXPECT_EQ(response_as<Response::GenerationAdvanced>(replies[k]).stats.generation, next_generation++);
        }
    }
    EXPECT_EQ(next_generation, 8u);  // exactly 7 GenerationAdvanced
    EXPECT_GE(scored, 6u);           // the first draw of a fresh population is all unscored
    // The harness's own generation counter agrees with the final generation that was reported.
    EXPECT_EQ(h.generation(), 7u);
}

TEST(AutoEvaluateNext, ZeroOrAStopFlagEndsAtOnce) {
    EngineHarness h;
    // A target of zero runs nothing: only the scheduled and complete replies arrive, both
    // reporting 0.
    auto zero = h.request(Request::AutoEvaluateNext{0});
    ASSERT_EQ(zero.size(), 2u);
    EXPECT_EQ(response_as<Response::AutoEvaluationScheduled>(zero[0]).target_generation, 0u);
    EXPECT_EQ(response_as<Response::AutoEvolutionComplete>(zero[1]).final_generation, 0u);

    // Runs one generation first, so the stopped run below can show that it leaves the generation
    // at 1 rather than resetting it.
    ASSERT_EQ(h.request(Request::AutoEvaluateNext{1}).back()->is<Response::AutoEvolutionComplete>(), true);
    // With the stop flag already set, the run ends before its first generation and reports final
    // generation 1.
    h.stop_flag->store(true);
    // A target past the largest count saturates.
    auto stopped = h.request(Request::AutoEvaluateNext{std::numeric_limits<std::uint64_t>::max()});
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_EQ(response_as<Response::AutoEvaluationScheduled>(stopped[0]).target_generation,
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(response_as<Response::AutoEvolutionComplete>(stopped[1]).final_generation, 1u);
    // Clears the flag again once the stopped run has been checked.
    h.stop_flag->store(false);
}

// All three requests are queued without waiting for replies. The two queries sent during the run
// are answered only after AutoEvolutionComplete, in the order they were sent.
TEST(AutoEvaluateNext, RequestsSentMeanwhileAreServedAfterItInOrder) {
    EngineHarness h;
    ASSERT_TRUE(h.send(Request::AutoEvaluateNext{30}));
    ASSERT_TRUE(h.send(Request::GetBpm{}));
    ASSERT_TRUE(h.send(Request::GetPopulationInfo{}));
    // Collects every reply of the run, up to and including the first AutoEvolutionComplete.
    auto run = h.collect_until([](const Reply& r) { return r && r->is<Response::AutoEvolutionComplete>(); });
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(response_as<Response::AutoEvolutionComplete>(run.back()).final_generation, 30u);
    EXPECT_EQ(response_as<Response::Bpm>(h.next().value()).bpm, 120u);
    // Generation 30 in the population info proves this query was served after the run finished,
    // not in the middle of it.
    EXPECT_EQ(response_as<Response::PopulationInfo>(h.next().value()).stats.generation, 30u);
}

// ---- scoring and queries --------------------------------------------------------------

TEST(Fitness, SetAndIncrementAcceptEveryValue) {
    EngineHarness h;
    // Index 4 starts unscored in a fresh population, which makes the first increment start from
    // nothing.
    const GenomeRef ref = h.ref_of(4);
    EXPECT_TRUE(h.call(Request::IncClipFitness{ref, 0.5f})->is<Response::Ack>());
    EXPECT_EQ(fitness_of(h, 4), std::optional<float>(0.5f));  // none counts as 0.0
    // 0.5 + 0.25 = 0.75 is exact in float, so plain equality works.
    h.call(Request::IncClipFitness{ref, 0.25f});
    EXPECT_EQ(fitness_of(h, 4), std::optional<float>(0.75f));
    // SetClipFitness replaces the value outright, negatives included.
    h.call(Request::SetClipFitness{ref, -3.0f});
    EXPECT_EQ(fitness_of(h, 4), std::optional<float>(-3.0f));
    // NaN is stored as given. It is checked with isnan because NaN never compares equal to itself.
    h.call(Request::SetClipFitness{ref, std::numeric_limits<float>::quiet_NaN()});
    auto nan = fitness_of(h, 4);
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));

    // Index 5 is scored by the engine itself, and its result must be a finite number.
    EXPECT_TRUE(h.call(Request::AutoScoreClip{h.ref_of(5)})->is<Response::Ack>());
    auto scored = fitness_of(h, 5);
    ASSERT_TRUE(scored);
    EXPECT_TRUE(std::isfinite(*scored));
}

TEST(PopulationQueries, StatsClipsAndTheSelectedClip) {
    EngineHarness h;
    // A fresh population reports generation 0 and all-zero fitness stats.
    auto info = response_as<Response::PopulationInfo>(h.call(Request::GetPopulationInfo{}));
    EXPECT_EQ(info.stats, (GenerationStats{0, 0.0f, 0.0f, 0.0f}));
    // The default test config yields 49 individuals whose clips are 29 instructions long.
    ASSERT_EQ(info.population.size(), 49u);
    // Every handle of one population shares a single stamp, and each handle's index equals its
    // position.
    const std::uint64_t stamp = info.population[0].clip_ref->stamp;
    for (std::size_t i = 0; i < info.population.size(); ++i) {
        const ClipInfo& c = info.population[i];
        EXPECT_EQ(c.clip_ref, (GenomeRef{stamp, i}));
        EXPECT_EQ(c.generation, std::optional<std::uint64_t>(0));
        EXPECT_EQ(c.length, 29u);
        EXPECT_FALSE(c.fitness);
    }
    // None evaluated: the best clip is the first individual.
    EXPECT_EQ(response_as<Response::Clip>(h.call(Request::GetClip{ClipSelector::BestClip})).clip_ref,
              (GenomeRef{stamp, 0}));

    // Scores 1, 3 and 3 at indices 12, 9 and 7. Index 9 is scored before index 7, yet the best
    // clip below is index 7.
    h.call(Request::SetClipFitness{{stamp, 12}, 1.0f});
    h.call(Request::SetClipFitness{{stamp, 9}, 3.0f});
    h.call(Request::SetClipFitness{{stamp, 7}, 3.0f});
    // Between the two tied best clips, index 7 is chosen over index 9.
    EXPECT_EQ(response_as<Response::Clip>(h.call(Request::GetClip{ClipSelector::BestClip})).clip_ref,
              (GenomeRef{stamp, 7}));
    // The stats count only the scored individuals: mean (1 + 3 + 3) / 3 = 7/3, best 3, worst 1.
    EXPECT_EQ(response_as<Response::PopulationInfo>(h.call(Request::GetPopulationInfo{})).stats,
              (GenerationStats{0, 7.0f / 3.0f, 3.0f, 1.0f}));

    // A random pick stays within the current population: it carries the same stamp and an index
    // below 49.
    const GenomeRef random = response_as<Response::Clip>(h.call(Request::GetClip{ClipSelector::RandomClip})).clip_ref;
    EXPECT_EQ(random.stamp, stamp);
    EXPECT_LT(random.index, 49u);
    auto clip = response_as<Response::ClipInfo>(h.call(Request::GetClipInfo{random}));
    EXPECT_EQ(clip.info, h.population()[random.index]);
    // The reported length equals the number of instructions actually returned.
    EXPECT_EQ(clip.clip.size(), clip.info.length);
}

}  // namespace
}  // namespace cantovia
