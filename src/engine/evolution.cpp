// The evolution and scoring requests: tournaments and generation steps, automatic
// evaluation, fitness edits and the population queries.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.hpp"

namespace cantovia {

namespace {

// An individual counts as evaluated only when it is marked initialized and also holds a fitness;
// if either is missing, `evolve_generation` sends it back for evaluation.
bool evaluated(const orvel::ClipGenome& g) { return g.init && g.fitness.has_value(); }

}  // namespace

// The handle is not checked here, so callers pass only current handles. The comment is copied
// under `busy_check`, so a long comment lets the bound act between chunks.
ClipInfo Engine::individual_info(const orvel::GenomeRef& ref) {
    const orvel::Individual& ind = ga.population[ref.index];
    return ClipInfo{
        .generation = ind.generation,
        .length = ind.genome.clip.size(),
        .fitness = ind.genome.fitness,
        .comment = orvel::copy_text(ind.genome.comment, busy_check()),
        .clip_ref = ref,
    };
}

GenerationStats Engine::generation_stats() const {
    return GenerationStats{
        .generation = ga.generation,
        .mean_fitness = ga.mean_fitness(),
        .best_fitness = ga.best_fitness(),
        .worst_fitness = ga.worst_fitness(),
    };
}

Response Engine::evolve_generation() {
    const std::size_t size = ga.population.size();
    // With an empty population nothing is drawn or bred; the reply carries the unchanged stats.
    if (size == 0) return Response::GenerationAdvanced{generation_stats()};
    // The configuration's rules keep 1 <= tournament_size <= size / 2; a record built
    // outside them still gets two tournaments of what the population allows.
    const std::size_t wanted = cfg ? cfg->tournament_size : 1;
    // Worked example: size 10 with tournament_size 3 gives k 3 and 6 draws. Size 3 with
    // tournament_size 5 clamps to k 1, giving 2 draws. Size 1 makes size / 2 zero, so k stays 1
    // and only one individual is drawn.
    const std::size_t k = std::clamp<std::size_t>(wanted, 1, std::max<std::size_t>(1, size / 2));
    const std::size_t draws = size >= 2 ? 2 * k : 1;

    // A failed or empty sample also ends the step without breeding and without advancing the
    // generation.
    std::vector<orvel::GenomeRef> drawn = ga.sample(draws).value_or(std::vector<orvel::GenomeRef>{});
    if (drawn.empty()) return Response::GenerationAdvanced{generation_stats()};

    std::vector<ClipInfo> need;
    // If even one drawn individual is unevaluated, the whole step is abandoned and every
    // unevaluated drawn individual is reported, so the caller can score them and try again.
    for (const orvel::GenomeRef& ref : drawn)
        if (!evaluated(ga.population[ref.index].genome)) need.push_back(individual_info(ref));
    if (!need.empty()) return Response::ClipsNeedEvaluation{std::move(need)};

    std::vector<orvel::GenomeRef> parents;
    if (drawn.size() == 1) {
        // A single draw, from a one-member population, breeds that individual with itself.
        parents = {drawn[0], drawn[0]};
    } else {
        // The first k draws form one tournament and the remaining k form the other; the best of
        // each becomes a parent.
        std::vector<orvel::GenomeRef> first(drawn.begin(), drawn.begin() + static_cast<std::ptrdiff_t>(k));
        std::vector<orvel::GenomeRef> second(drawn.begin() + static_cast<std::ptrdiff_t>(k), drawn.end());
        ga.sort_by_fitness(first);  // highest first, ties in draw order
        ga.sort_by_fitness(second);
        parents = {first.front(), second.front()};
    }
    ga.step(parents, busy_check());
    return Response::GenerationAdvanced{generation_stats()};
}

Response Engine::get_population_info() {
    Response::PopulationInfo info;
    info.stats = generation_stats();
    info.population.reserve(ga.population.size());
    // The stamp is read once, so every handle in the reply carries the same stamp, with index i.
    const std::uint64_t stamp = ga.stamp();
    // An individual is one item, and the bytes of its comment count too.
    orvel::WorkCount count(busy_check());
    for (std::size_t i = 0; i < ga.population.size(); ++i) {
        // Each individual counts as one work item before its comment's bytes are counted.
        count();
        const orvel::Individual& ind = ga.population[i];
        std::string comment;
        orvel::append_text(comment, ind.genome.comment, count);
        info.population.push_back(ClipInfo{
            .generation = ind.generation,
            .length = ind.genome.clip.size(),
            .fitness = ind.genome.fitness,
            .comment = std::move(comment),
            .clip_ref = orvel::GenomeRef{stamp, i},
        });
    }
    return info;
}

Response Engine::get_clip_info(const orvel::GenomeRef& ref) {
    return Response::ClipInfo{individual_info(ref),
                              orvel::copy_instructions(ga.population[ref.index].genome.clip, busy_check())};
}

// ---- handlers -----------------------------------------------------------------------

Reply Engine::on_evolve_generation(Request::EvolveGeneration) { return evolve_generation(); }

Reply Engine::on_set_clip_fitness(Request::SetClipFitness r) {
    auto ind = ga.get_mut(r.clip_ref);
    // A handle that `get_mut` does not resolve is refused, and the refusal carries the request
    // back whole.
    if (!ind) return not_available(std::move(r));
    (*ind)->genome.fitness = r.fitness;
    return Response::Ack{};
}

Reply Engine::on_inc_clip_fitness(Request::IncClipFitness r) {
    auto ind = ga.get_mut(r.clip_ref);
    if (!ind) return not_available(std::move(r));
    orvel::ClipGenome& g = (*ind)->genome;
    // A missing fitness counts as 0, so no fitness plus a delta of 0.5 gives 0.5.
    g.fitness = g.fitness.value_or(0.0f) + r.delta;
    return Response::Ack{};
}

Reply Engine::on_auto_score_clip(Request::AutoScoreClip r) {
    auto ind = ga.get_mut(r.clip_ref);
    if (!ind) return not_available(std::move(r));
    orvel::ClipGenome& g = (*ind)->genome;
    // Every clip of the population carries the engine's configuration; one that somehow
    // lacks it is scored against it, so that scoring always leaves a fitness.
    if (!g.cfg) g.cfg = cfg;
    // Setting init makes the scored clip pass `evaluated`, so the next tournament can use it.
    g.init = true;
    g.auto_score(busy_check());
    return Response::Ack{};
}

Reply Engine::on_auto_evaluate_next(Request::AutoEvaluateNext r) {
    const std::uint64_t start = ga.generation;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The target saturates instead of wrapping: starting at 5 and asking for the maximum count
    // gives the maximum as the target.
    const std::uint64_t target = r.generations > max - start ? max : start + r.generations;

    auto complete = [this] { return Response::AutoEvolutionComplete{ga.generation}; };
    // If the scheduling reply cannot be sent, no generation runs and the current one is reported.
    if (!push(Response::AutoEvaluationScheduled{target})) return complete();

    while (ga.generation < target && !(stop_flag && stop_flag->load())) {
        const std::uint64_t before = ga.generation;
        Response step = evolve_generation();
        // In this branch the generation does not advance. Each listed clip is announced and then
        // scored, and the next pass draws again.
        if (auto* need = std::get_if<Response::ClipsNeedEvaluation>(&step.v)) {
            for (ClipInfo& info : need->clips) {
                const orvel::GenomeRef ref = *info.clip_ref;
                if (!push(Response::AutoEvaluatingClip{std::move(info)})) return complete();
                (void)on_auto_score_clip(Request::AutoScoreClip{ref});
            }
        } else {
            if (!push(std::move(step))) return complete();
            if (ga.generation == before) break;  // nothing can be bred: no progress possible
        }
    }
    return complete();
}

Reply Engine::on_get_population_info(Request::GetPopulationInfo) { return get_population_info(); }

Reply Engine::on_get_clip(Request::GetClip r) {
    // Sampling one individual may fail or come back empty; either way, and for every other
    // selector, the best individual is returned.
    if (r.selector == ClipSelector::RandomClip) {
        auto drawn = ga.sample(1);
        if (drawn && !drawn->empty()) return Response::Clip{drawn->front()};
    }
    return Response::Clip{ga.best()};
}

Reply Engine::on_get_clip_info(Request::GetClipInfo r) {
    // The handle is checked first because `get_clip_info` indexes the population without checking
    // it.
    if (!is_current(r.clip_ref)) return not_available(std::move(r));
    return get_clip_info(r.clip_ref);
}

}  // namespace cantovia
