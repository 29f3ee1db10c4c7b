// One-point crossover of two clips; the children carry the first parent's configuration.
#include <algorithm>
#include <cstddef>
#include <random>
#include <utility>
#include <vector>

#include "evolve.hpp"

namespace orvel {

namespace {

std::size_t uniform_index(std::size_t len) {
    return std::uniform_int_distribution<std::size_t>(0, len - 1)(rng());
}

}  // namespace

std::vector<ClipGenome> ClipGenome::crossover(const ClipGenome& first, const std::vector<Instruction>& second,
                                              float rate, WorkCheck check) {
    if (!first.cfg) throw FatalError{"crossover parent has no configuration"};
    const std::vector<Instruction>& mate1 = first.clip;
    const std::vector<Instruction>& mate2 = second;
    const std::size_t len1 = mate1.size();
    const std::size_t len2 = mate2.size();

    // An empty parent is cut at 0; a shared cut beyond the second parent's end is
    // clamped to its last position.
    const std::size_t i = len1 == 0 ? 0 : uniform_index(len1);
    std::size_t j = 0;
    if (len2 > 0) j = first.cfg->clip_fixed_len ? std::min(i, len2 - 1) : uniform_index(len2);

    // Long parents are copied a chunk at a time, with a check between.
    std::vector<std::vector<Instruction>> lists(2);
    lists[0].reserve(i + (len2 - j));
    append_instructions(lists[0], mate1.begin(), mate1.begin() + static_cast<std::ptrdiff_t>(i), check);
    append_instructions(lists[0], mate2.begin() + static_cast<std::ptrdiff_t>(j), mate2.end(), check);
    lists[1].reserve(j + (len1 - i));
    append_instructions(lists[1], mate2.begin(), mate2.begin() + static_cast<std::ptrdiff_t>(j), check);
    append_instructions(lists[1], mate1.begin() + static_cast<std::ptrdiff_t>(i), mate1.end(), check);

    std::vector<ClipGenome> children;
    children.reserve(2);
    for (auto& list : lists) {
        if (list.empty()) continue;
        ClipGenome child;
        child.clip = std::move(list);
        child.init = true;
        child = ClipGenome::from_blueprint(std::move(child), first);
        child.mutate(rate, check);
        children.push_back(std::move(child));
    }
    return children;
}

}  // namespace orvel
