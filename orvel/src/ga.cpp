// The population: creation, handles, ranking queries, sampling and the generation step.
#include "ga.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvel {

DebugValue fmt_debug(const GenomeRef& r) {
    return debug_variant("GenomeRef", r.stamp, r.index);
}

namespace {

// Index of the evaluated individual with the highest fitness, the first on ties;
// a NaN never replaces and is never replaced.
std::optional<std::size_t> best_index(const std::vector<Individual>& pop) {
    std::optional<std::size_t> best;
    for (std::size_t k = 0; k < pop.size(); ++k) {
        const ClipGenome& g = pop[k].genome;
        if (!is_eval(g)) continue;
        if (!best || *g.fitness > *pop[*best].genome.fitness) best = k;
    }
    return best;
}

}  // namespace

GeneticAlgorithm GeneticAlgorithm::new_(const ClipGenome& blueprint, std::size_t population_size, float mut_prob) {
    if (!(mut_prob >= 0.0f)) throw FatalError{"assertion failed: mut_prob >= 0.0"};
    if (!(mut_prob <= 1.0f)) throw FatalError{"assertion failed: mut_prob <= 1.0"};
    if (population_size == 0) throw FatalError{"assertion failed: population_size > 0"};

    GeneticAlgorithm ga;
    try {
        ga.population.reserve(population_size);
    } catch (const std::bad_alloc&) {
        throw FatalError{"population_size too large: " + std::to_string(population_size)};
    } catch (const std::length_error&) {
        throw FatalError{"population_size too large: " + std::to_string(population_size)};
    }
    for (std::size_t k = 0; k < population_size; ++k)
        ga.population.push_back(Individual{0, ClipGenome::from_blueprint(ClipGenome{}, blueprint)});
    ga.generation = 0;
    ga.population_size = population_size;
    ga.mut_prob = mut_prob;
    return ga;
}

// The population's storage never moves (its length is fixed and a moved vector keeps its
// buffer), so its address identifies the population; the counter changes it at every step.
std::uint64_t GeneticAlgorithm::stamp() const {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(population.data())) ^ generation;
}

Result<const Individual*> GeneticAlgorithm::get(GenomeRef r) const {
    if (r.stamp != stamp()) return std::unexpected(std::string("use-after-step"));
    if (r.index >= population.size())
        return std::unexpected("genome index " + std::to_string(r.index) + " out of bounds (population size " +
                               std::to_string(population.size()) + ")");
    return &population[r.index];
}

Result<Individual*> GeneticAlgorithm::get_mut(GenomeRef r) {
    auto found = std::as_const(*this).get(r);
    if (!found) return std::unexpected(std::move(found.error()));
    return const_cast<Individual*>(*found);
}

Result<std::vector<GenomeRef>> GeneticAlgorithm::sample(std::size_t len) const {
    const std::size_t size = population.size();
    if (len > size)
        return std::unexpected("cannot sample " + std::to_string(len) + " distinct individuals from a population of " +
                               std::to_string(size));
    const std::uint64_t now = stamp();
    std::vector<GenomeRef> out;
    out.reserve(len);
    if (len == 0) return out;
    std::uniform_int_distribution<std::size_t> pick(0, size - 1);
    // Short samples look back through the result; long ones keep a mark per individual.
    constexpr std::size_t kScanLimit = 32;
    std::vector<bool> drawn(len > kScanLimit ? size : 0, false);
    while (out.size() < len) {
        const std::size_t idx = pick(rng());
        if (len > kScanLimit) {
            if (drawn[idx]) continue;
            drawn[idx] = true;
        } else if (std::any_of(out.begin(), out.end(), [idx](const GenomeRef& r) { return r.index == idx; })) {
            continue;
        }
        out.push_back(GenomeRef{now, idx});
    }
    return out;
}

GenomeRef GeneticAlgorithm::best() const {
    return GenomeRef{stamp(), best_index(population).value_or(0)};
}

float GeneticAlgorithm::best_fitness() const {
    auto k = best_index(population);
    return k ? *population[*k].genome.fitness : 0.0f;
}

float GeneticAlgorithm::mean_fitness() const {
    float sum = 0.0f;
    std::size_t count = 0;
    for (const Individual& ind : population) {
        if (!is_eval(ind.genome)) continue;
        sum += *ind.genome.fitness;
        ++count;
    }
    return count == 0 ? 0.0f : sum / static_cast<float>(count);
}

float GeneticAlgorithm::worst_fitness() const {
    std::optional<float> worst;
    for (const Individual& ind : population) {
        if (!is_eval(ind.genome)) continue;
        const float f = *ind.genome.fitness;
        if (!worst || !(f > *worst)) worst = f;  // equal values and NaN replace
    }
    return worst.value_or(0.0f);
}

// Highest fitness first, stable; a NaN fitness goes after every number, and a handle
// that does not name an evaluated individual after those.
void GeneticAlgorithm::sort_by_fitness(std::vector<GenomeRef>& refs) const {
    struct Key {
        int rank;  // 0 number, 1 NaN, 2 no fitness
        float fitness;
    };
    auto key_of = [this](const GenomeRef& r) {
        auto ind = get(r);
        if (!ind || !is_eval((*ind)->genome)) return Key{2, 0.0f};
        const float f = *(*ind)->genome.fitness;
        return std::isnan(f) ? Key{1, 0.0f} : Key{0, f};
    };
    std::vector<std::pair<Key, GenomeRef>> keyed;
    keyed.reserve(refs.size());
    for (const GenomeRef& r : refs) keyed.emplace_back(key_of(r), r);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first.rank != b.first.rank) return a.first.rank < b.first.rank;
        return a.first.rank == 0 && a.first.fitness > b.first.fitness;
    });
    for (std::size_t k = 0; k < refs.size(); ++k) refs[k] = keyed[k].second;
}

void GeneticAlgorithm::step(const std::vector<GenomeRef>& parents, WorkCheck check) {
    if (population.empty()) return;
    // The oldest individual, the first of them in index order.
    std::size_t oldest = 0;
    for (std::size_t k = 1; k < population.size(); ++k)
        if (population[k].generation < population[oldest].generation) oldest = k;

    std::vector<ClipGenome> children;
    const ClipGenome* first_parent = nullptr;
    for (std::size_t p = 0; p + 1 < parents.size() && children.empty(); p += 2) {
        auto a = get(parents[p]);
        auto b = get(parents[p + 1]);
        if (!a || !b) continue;
        first_parent = &(*a)->genome;
        children = ClipGenome::crossover((*a)->genome, (*b)->genome.clip, mut_prob, check);
    }
    if (!first_parent) return;  // no usable pair of parents: nothing changes
    if (children.empty()) {
        // Both parents were empty: an empty clip takes the place.
        ClipGenome empty;
        empty.init = true;
        children.push_back(ClipGenome::from_blueprint(std::move(empty), *first_parent));
    }

    // The clips that go (the replaced individual's, the other child's) are released with checks.
    release_instructions(population[oldest].genome.clip, check);
    population[oldest] = Individual{generation + 1, std::move(children.back())};
    children.pop_back();
    for (ClipGenome& child : children) release_instructions(child.clip, check);
    ++generation;
}

}  // namespace orvel
