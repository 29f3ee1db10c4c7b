// The population: creation checks, handles, sampling, ranking, sorting, generation steps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ga.hpp"
#include "support/test_config.hpp"

using namespace orvel;

namespace {

// Serves both as an invalid mutation probability and as a fitness value.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Returns the message of the FatalError thrown by GeneticAlgorithm::new_, or "(no error)" when
// construction succeeds; the built population is discarded.
std::string fatal_of(const ClipGenome& blueprint, std::size_t size, float prob) {
    try {
        (void)GeneticAlgorithm::new_(blueprint, size, prob);
    } catch (const FatalError& e) {
        return e.message;
    }
    return "(no error)";
}

// Takes the configuration by value, so the caller's copy is left alone; a clip length of 4 keeps
// clips short, and probability 0 makes every step crossover without mutation.
GeneticAlgorithm small_population(std::size_t size, Config c = default_test_config()) {
    c.clip_init_len = 4;
    return GeneticAlgorithm::new_(test_blueprint(shared_test_config(c)), size, 0.0f);
}

// Sets the fitnesses of individuals 0.. in order; nullopt leaves one unscored.
void set_fitness(GeneticAlgorithm& ga, const std::vector<std::optional<float>>& fs) {
    // Only the first fs.size() individuals are written; the rest keep what they had, which for a
    // new population is no fitness.
    for (std::size_t k = 0; k < fs.size(); ++k) ga.population[k].genome.fitness = fs[k];
}

// Builds a handle with the population's current stamp; a handle made before a step keeps the old
// stamp and goes stale.
GenomeRef ref(const GeneticAlgorithm& ga, std::size_t index) { return GenomeRef{ga.stamp(), index}; }

// Each instruction carries the parent's mark as its control number and its position k as its
// value, so any instruction in a child shows which parent and which place it came from.
std::vector<Instruction> marked_clip(std::uint8_t parent, std::size_t len) {
    std::vector<Instruction> clip;
    for (std::size_t k = 0; k < len; ++k)
        clip.push_back(Instruction{Call{Action{QueueControl{0, parent, static_cast<std::uint8_t>(k)}}}});
    return clip;
}

class Population : public ::testing::Test {
protected:
    // Reseeding the shared generator before each test makes every random draw repeat from run to
    // run.
    void SetUp() override { rng().seed(3); }
};

}  // namespace

TEST_F(Population, NewChecksProbabilityThenSize) {
    const ClipGenome bp = test_blueprint(shared_test_config());
    // The lower bound is checked first; a NaN fails mut_prob >= 0.0 because every comparison with
    // NaN is false.
    EXPECT_EQ(fatal_of(bp, 10, -0.1f), "assertion failed: mut_prob >= 0.0");
    EXPECT_EQ(fatal_of(bp, 10, kNaN), "assertion failed: mut_prob >= 0.0");
    EXPECT_EQ(fatal_of(bp, 10, 1.5f), "assertion failed: mut_prob <= 1.0");
    EXPECT_EQ(fatal_of(bp, 0, 0.5f), "assertion failed: population_size > 0");
    // With size 0 and a NaN probability the probability message wins, so the size check comes
    // after the probability checks.
    EXPECT_EQ(fatal_of(bp, 0, kNaN), "assertion failed: mut_prob >= 0.0");
    // The checks come before any clip is made: a blueprint without configuration is not reached.
    EXPECT_EQ(fatal_of(ClipGenome{}, 10, 2.0f), "assertion failed: mut_prob <= 1.0");
    // Both ends of the probability range, 0 and 1, are accepted.
    EXPECT_EQ(fatal_of(bp, 3, 0.0f), "(no error)");
    EXPECT_EQ(fatal_of(bp, 3, 1.0f), "(no error)");
}

TEST_F(Population, NewPopulationIsFilledAndUnscored) {
    const auto cfg = shared_test_config();
    const GeneticAlgorithm ga = GeneticAlgorithm::new_(test_blueprint(cfg), 49, 0.25f);
    ASSERT_EQ(ga.population.size(), 49u);
    EXPECT_EQ(ga.population_size, 49u);
    EXPECT_EQ(ga.generation, 0u);
    EXPECT_EQ(ga.mut_prob, 0.25f);
    std::set<std::string> distinct;
    for (const Individual& ind : ga.population) {
        EXPECT_EQ(ind.generation, 0u);
        EXPECT_EQ(ind.genome.clip.size(), 29u);
        EXPECT_TRUE(ind.genome.init);
        // Every individual's configuration compares equal to the one given through the blueprint.
        EXPECT_EQ(ind.genome.cfg, cfg);
        EXPECT_FALSE(is_eval(ind.genome));
        std::string text;
        // Each clip is reduced to the text of its instructions, one per line, so equal clips
        // collapse into one entry of the set.
        for (const Instruction& ins : ind.genome.clip) text += ins.to_text() + "\n";
        distinct.insert(text);
    }
    EXPECT_EQ(distinct.size(), 49u);  // every clip drawn on its own
}

TEST_F(Population, HandlesGoStaleAtEveryStepOnly) {
    GeneticAlgorithm ga = small_population(5);
    // A handle holds the stamp of the population it came from; get and get_mut compare it with the
    // current stamp.
    const GenomeRef before = ref(ga, 2);
    ASSERT_TRUE(ga.get(before).has_value());
    EXPECT_EQ(*ga.get(before), &ga.population[2]);

    // Scoring and editing keep every handle current.
    (*ga.get_mut(before))->genome.fitness = 2.0f;
    ga.population[1].genome.clip.clear();
    EXPECT_EQ(ga.stamp(), before.stamp);

    // A step renews the stamp, so every handle made before it now yields "use-after-step" from
    // both get and get_mut.
    ga.step({ref(ga, 3), ref(ga, 4)});
    EXPECT_NE(ga.stamp(), before.stamp);
    EXPECT_EQ(ga.get(before).error(), "use-after-step");
    EXPECT_EQ(ga.get_mut(before).error(), "use-after-step");
    EXPECT_TRUE(ga.get(ref(ga, 2)).has_value());
    // Index 5 lies past the end of five individuals, so even a current stamp yields no value.
    EXPECT_FALSE(ga.get(ref(ga, 5)).has_value());
    EXPECT_FALSE(ga.get_mut(ref(ga, 5)).has_value());

    // Moving the population keeps its handles.
    const GenomeRef now = ref(ga, 4);
    // The stamp travels with the moved population, and the handle resolves to the moved object's
    // own element.
    const GeneticAlgorithm moved = std::move(ga);
    EXPECT_EQ(moved.stamp(), now.stamp);
    EXPECT_EQ(*moved.get(now), &moved.population[4]);
}

TEST_F(Population, SampleDrawsDistinctIndices) {
    const GeneticAlgorithm ga = small_population(49);
    // Lengths 0 and the full size 49 are both allowed; every returned handle carries the current
    // stamp and no index repeats.
    for (std::size_t len : {0u, 6u, 40u, 49u}) {
        auto s = ga.sample(len);
        ASSERT_TRUE(s.has_value());
        ASSERT_EQ(s->size(), len);
        std::set<std::size_t> idx;
        for (const GenomeRef& r : *s) {
            EXPECT_EQ(r.stamp, ga.stamp());
            idx.insert(r.index);
        }
        EXPECT_EQ(idx.size(), len);
        if (len == 49) {
            // Drawing all 49 must cover indices 0 to 48, so the largest is 48.
            EXPECT_EQ(*idx.rbegin(), 48u);
        }
    }
    // Asking for more than the population size gives no value instead of repeating indices.
    EXPECT_FALSE(ga.sample(50).has_value());

    // Every order of three out of three equally likely.
    const GeneticAlgorithm three = small_population(3);
    std::map<std::vector<std::size_t>, int> orders;
    // 6000 draws give each of the six orders an expected 1000; the tolerance of 0.02 allows 880 to
    // 1120.
    const int n = 6000;
    for (int k = 0; k < n; ++k) {
        std::vector<std::size_t> order;
        const auto drawn = three.sample(3);
        for (const GenomeRef& r : *drawn) order.push_back(r.index);
        ++orders[order];
    }
    EXPECT_EQ(orders.size(), 6u);
    for (const auto& [order, cnt] : orders) EXPECT_NEAR(cnt / double(n), 1.0 / 6, 0.02);
}

TEST_F(Population, RankingQueriesOverEvaluatedIndividuals) {
    struct Case {
        std::vector<std::optional<float>> fitness;
        std::size_t best;
        float best_f, worst_f, mean_f;
    };
    // Unscored individuals are skipped; with none scored the best is index 0 and all three values
    // are 0. Ties go to the first: in 1, 3, 3, 2 index 1 wins and the mean is 9/4 = 2.25. In the
    // third case the mean is (2 - 4) / 2 = -1.
    const std::vector<Case> cases = {
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 0, 0.0f, 0.0f, 0.0f},
        {{1.0f, 3.0f, 3.0f, 2.0f}, 1, 3.0f, 1.0f, 2.25f},
        {{std::nullopt, 2.0f, std::nullopt, -4.0f}, 1, 2.0f, -4.0f, -1.0f},
        {{std::nullopt, std::nullopt, std::nullopt, -1.0f}, 3, -1.0f, -1.0f, -1.0f},
        // a NaN that is the best stays the best; a later one is passed over by best, taken by worst
        {{kNaN, 5.0f, 1.0f, std::nullopt}, 0, kNaN, 1.0f, kNaN},
        {{5.0f, kNaN, 7.0f, 1.0f}, 2, 7.0f, 1.0f, kNaN},
        {{5.0f, 1.0f, 7.0f, kNaN}, 2, 7.0f, kNaN, kNaN},
    };
    // Treats two NaNs as equal, since NaN == NaN is false.
    auto same = [](float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        GeneticAlgorithm ga = small_population(4);
        set_fitness(ga, cases[c].fitness);
        // best() returns a handle, so it is compared with one carrying the current stamp.
        EXPECT_EQ(ga.best(), ref(ga, cases[c].best)) << "case " << c;
        EXPECT_TRUE(same(ga.best_fitness(), cases[c].best_f)) << "case " << c << ": " << ga.best_fitness();
        EXPECT_TRUE(same(ga.worst_fitness(), cases[c].worst_f)) << "case " << c << ": " << ga.worst_fitness();
        EXPECT_TRUE(same(ga.mean_fitness(), cases[c].mean_f)) << "case " << c << ": " << ga.mean_fitness();
    }

    // A fitness on a clip that is not filled does not count.
    GeneticAlgorithm ga = small_population(3);
    set_fitness(ga, {1.0f, 9.0f, 2.0f});
    // Clearing init drops the 9.0 from every query, so the best is index 2 and the mean is (1 + 2)
    // / 2 = 1.5.
    ga.population[1].genome.init = false;
    EXPECT_EQ(ga.best(), ref(ga, 2));
    EXPECT_EQ(ga.mean_fitness(), 1.5f);
}

TEST_F(Population, SortIsStableHighestFirstNaNLast) {
    GeneticAlgorithm ga = small_population(6);
    set_fitness(ga, {2.0f, 5.0f, 2.0f, 7.0f, kNaN, kNaN});
    std::vector<GenomeRef> refs = {ref(ga, 0), ref(ga, 1), ref(ga, 2), ref(ga, 3)};
    // Highest first: 7 at index 3, 5 at index 1, then the two 2.0 values in their input order, 0
    // before 2.
    ga.sort_by_fitness(refs);
    EXPECT_EQ(refs, (std::vector<GenomeRef>{ref(ga, 3), ref(ga, 1), ref(ga, 0), ref(ga, 2)}));

    refs = {ref(ga, 4), ref(ga, 2), ref(ga, 5), ref(ga, 3), ref(ga, 0)};
    // The input order 4, 2, 5, 3, 0 decides ties: 2 stays before 0, and the NaNs at 4 and 5 go
    // last in their input order.
    ga.sort_by_fitness(refs);
    EXPECT_EQ(refs, (std::vector<GenomeRef>{ref(ga, 3), ref(ga, 2), ref(ga, 0), ref(ga, 4), ref(ga, 5)}));
}

TEST_F(Population, StepsReplaceTheOldestInIndexOrder) {
    GeneticAlgorithm ga = small_population(3);
    // All start at generation 0; each step replaces the first individual with the lowest
    // generation and gives the child the new generation count, so the targets cycle 0, 1, 2, 0, …
    // and step k lands at k % 3.
    for (std::uint64_t k = 0; k < 7; ++k) {
        const auto parents = *ga.sample(2);
        ga.step(parents);
        EXPECT_EQ(ga.generation, k + 1);
        EXPECT_EQ(ga.population[k % 3].generation, k + 1) << "step " << k;
        EXPECT_EQ(ga.population.size(), 3u);
    }
    // The first of the oldest, wherever it stands.
    GeneticAlgorithm mixed = small_population(4);
    // Generations 5, 2, 2, 7: the oldest sit at 1 and 2, so the first of them, index 1, is
    // replaced and gets generation 8 while index 2 keeps 2.
    for (std::size_t k = 0; k < 4; ++k) mixed.population[k].generation = std::vector<std::uint64_t>{5, 2, 2, 7}[k];
    mixed.generation = 7;
    mixed.step({ref(mixed, 0), ref(mixed, 3)});
    EXPECT_EQ(mixed.population[1].generation, 8u);
    EXPECT_EQ(mixed.population[2].generation, 2u);
}

TEST_F(Population, StepPutsInTheSecondChildMutated) {
    Config c = default_test_config();
    // A free clip length lets the child be longer or shorter than its parents.
    c.clip_fixed_len = false;
    GeneticAlgorithm ga = small_population(4, c);
    for (int trial = 0; trial < 100; ++trial) {
        ga.population[2].genome.clip = marked_clip(1, 5);
        ga.population[3].genome.clip = marked_clip(2, 7);
        // Every individual starts at generation 0 and steps replace the oldest in index order, so
        // the step taken at this generation count lands at generation % 4.
        const std::size_t target = static_cast<std::size_t>(ga.generation % 4);
        ga.step({ref(ga, 2), ref(ga, 3)});
        const ClipGenome& child = ga.population[target].genome;
        // Second child: a head of the second parent, then a non-empty tail of the first.
        const std::vector<Instruction> first = marked_clip(1, 5), second = marked_clip(2, 7);
        std::size_t j = 0;
        while (j < child.clip.size() && j < 7 && child.clip[j] == second[j]) ++j;
        const std::size_t tail = child.clip.size() - j;
        // The tail holds at least one instruction and at most all five of the first parent.
        ASSERT_GE(tail, 1u);
        ASSERT_LE(tail, 5u);
        ASSERT_EQ(std::vector<Instruction>(child.clip.begin() + static_cast<std::ptrdiff_t>(j), child.clip.end()),
                  std::vector<Instruction>(first.end() - static_cast<std::ptrdiff_t>(tail), first.end()));
        // The child starts unscored and shares the first parent's configuration.
        ASSERT_FALSE(child.fitness.has_value());
        ASSERT_EQ(child.cfg, ga.population[2].genome.cfg);
    }

    // At rate 1.0 every instruction of the child is replaced (no controller entry can be drawn).
    ga.mut_prob = 1.0f;
    ga.population[0].genome.clip = marked_clip(1, 5);
    ga.population[1].genome.clip = marked_clip(2, 5);
    const std::size_t target = static_cast<std::size_t>(ga.generation % 4);
    ga.step({ref(ga, 0), ref(ga, 1)});
    for (const Instruction& ins : ga.population[target].genome.clip) {
        // The marked QueueControl instructions are the only ones of that kind in the parents, so
        // finding one would mean an instruction kept its original.
        const auto* call = std::get_if<Call>(&ins.v);
        EXPECT_FALSE(call && std::holds_alternative<QueueControl>(call->action.v));
    }
}

TEST_F(Population, StepWithEmptyOrStaleParents) {
    GeneticAlgorithm ga = small_population(3);
    ga.population[1].genome.clip.clear();
    ga.population[2].genome.clip.clear();
    // With both parents empty, the child at index 0 is empty but still counts as filled and takes
    // the parents' configuration.
    ga.step({ref(ga, 1), ref(ga, 2)});
    EXPECT_EQ(ga.generation, 1u);
    EXPECT_TRUE(ga.population[0].genome.clip.empty());
    EXPECT_TRUE(ga.population[0].genome.init);
    EXPECT_EQ(ga.population[0].genome.cfg, ga.population[1].genome.cfg);

    ga.population[2].genome.clip = marked_clip(1, 3);
    // After the first step index 0 is at generation 1, so this child lands at index 1, the first
    // of the remaining oldest.
    ga.step({ref(ga, 1), ref(ga, 2)});  // one empty parent still breeds
    EXPECT_EQ(ga.generation, 2u);
    EXPECT_FALSE(ga.population[1].genome.clip.empty());

    // XOR with 1 always changes the stamp, so this handle is stale.
    const GenomeRef stale{ga.stamp() ^ 1, 0};
    const auto before = ga.population[2].genome.clip;
    ga.step({stale, ref(ga, 1)});
    // A step with any stale parent changes nothing: the generation stays 2 and index 2, the next
    // target, keeps its clip.
    EXPECT_EQ(ga.generation, 2u);  // no usable pair: nothing changes
    EXPECT_EQ(ga.population[2].genome.clip, before);
}

TEST(GenomeRefDebug, PrintsAsItemVariant) {
    const GenomeRef r{77, 3};
    // Prints positionally as a variant, stamp first and index second.
    EXPECT_EQ(debug_line_of(r), "GenomeRef(77, 3)");
    EXPECT_EQ(debug_line_of(std::optional<GenomeRef>{r}), "Some(GenomeRef(77, 3))");
    EXPECT_EQ(debug_line_of(std::optional<GenomeRef>{}), "None");
    EXPECT_EQ(debug_pretty_of(r), "GenomeRef(\n    77,\n    3,\n)");
}
