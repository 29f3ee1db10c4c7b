// Start-up population, one generation step, and random clip creation.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ga.hpp"
#include "support/test_config.hpp"

namespace {

using orvel::ClipGenome;
using orvel::GeneticAlgorithm;

// The largest start-up population: 49 clips of 29 instructions.
void BM_NewPopulation(benchmark::State& state) {
    const ClipGenome blueprint = test_blueprint(shared_test_config());
    for (auto _ : state) {
        GeneticAlgorithm ga = GeneticAlgorithm::new_(blueprint, 49, 0.1f);
        benchmark::DoNotOptimize(ga.population.data());
    }
}
BENCHMARK(BM_NewPopulation)->Unit(benchmark::kMicrosecond);

// One generation step as the engine makes it: two tournaments of three, sorted, then the step.
void BM_GenerationStep(benchmark::State& state) {
    GeneticAlgorithm ga = GeneticAlgorithm::new_(test_blueprint(shared_test_config()), 49, 0.1f);
    float f = 0.0f;
    for (auto& ind : ga.population) ind.genome.fitness = f += 0.5f;
    for (auto _ : state) {
        std::vector<orvel::GenomeRef> drawn = *ga.sample(6);
        std::vector<orvel::GenomeRef> a(drawn.begin(), drawn.begin() + 3), b(drawn.begin() + 3, drawn.end());
        ga.sort_by_fitness(a);
        ga.sort_by_fitness(b);
        ga.step({a.front(), b.front()});
        // Children enter unscored; give them a score outside the timed part's cost.
        ga.population[(ga.generation - 1) % 49].genome.fitness = f += 0.5f;
    }
}
BENCHMARK(BM_GenerationStep)->Unit(benchmark::kMicrosecond);

// The step alone (crossover of two 29-instruction clips, two mutations, the replacement).
void BM_StepOnly(benchmark::State& state) {
    GeneticAlgorithm ga = GeneticAlgorithm::new_(test_blueprint(shared_test_config()), 49, 0.1f);
    for (auto _ : state) {
        const std::uint64_t s = ga.stamp();
        ga.step({orvel::GenomeRef{s, 10}, orvel::GenomeRef{s, 20}});
    }
}
BENCHMARK(BM_StepOnly)->Unit(benchmark::kMicrosecond);

// One random clip of 29 instructions.
void BM_RandomClip(benchmark::State& state) {
    const ClipGenome blueprint = test_blueprint(shared_test_config());
    for (auto _ : state) {
        ClipGenome g = ClipGenome::from_blueprint(ClipGenome{}, blueprint);
        benchmark::DoNotOptimize(g.clip.data());
    }
}
BENCHMARK(BM_RandomClip)->Unit(benchmark::kMicrosecond);

void BM_RandomInstruction(benchmark::State& state) {
    const ClipGenome g = test_blueprint(shared_test_config());
    for (auto _ : state) benchmark::DoNotOptimize(g.random_instruction());
}
BENCHMARK(BM_RandomInstruction);

}  // namespace

BENCHMARK_MAIN();
