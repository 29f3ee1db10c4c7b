// The population: individuals, genome handles, ranking, sampling, generation steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "debug.hpp"
#include "evolve.hpp"

namespace orvel {

struct GenomeRef {
    std::uint64_t stamp = 0;
    std::size_t index = 0;
    friend bool operator==(const GenomeRef&, const GenomeRef&) = default;
};

DebugValue fmt_debug(const GenomeRef& r);

struct Individual {
    std::uint64_t generation = 0;
    ClipGenome genome;
};

struct GeneticAlgorithm {
    std::vector<Individual> population;
    std::uint64_t generation = 0;
    std::size_t population_size = 0;
    float mut_prob = 0.0f;

    // Throws FatalError on a bad probability or a size of 0.
    static GeneticAlgorithm new_(const ClipGenome& blueprint, std::size_t population_size, float mut_prob);

    std::uint64_t stamp() const;
    // Refuse handles that are not current with the text "use-after-step".
    Result<const Individual*> get(GenomeRef r) const;
    Result<Individual*> get_mut(GenomeRef r);

    Result<std::vector<GenomeRef>> sample(std::size_t len) const;
    GenomeRef best() const;
    float best_fitness() const;
    float mean_fitness() const;
    float worst_fitness() const;
    void sort_by_fitness(std::vector<GenomeRef>& refs) const;
    // `check` is called now and then while the children are made.
    void step(const std::vector<GenomeRef>& parents, WorkCheck check = {});
};

}  // namespace orvel
