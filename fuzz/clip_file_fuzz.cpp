// ClipGenome::load on arbitrary file content; a clip that loads is saved and loaded again
// and must come back with the same instructions and fitness.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "evolve.hpp"
#include "fuzz_support.hpp"

namespace {

bool same_fitness(const std::optional<float>& a, const std::optional<float>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (std::isnan(*a)) return std::isnan(*b);
    return *a == *b && std::signbit(*a) == std::signbit(*b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemFile in("clip_in");
    static fuzz::MemFile out("clip_out");
    in.set(data, size);

    orvel::ClipGenome g;
    const auto loaded = g.load(in.path());
    if (!loaded) {
        if (loaded.error().empty()) std::abort();
        return 0;
    }
    (void)orvel::debug_line(orvel::fmt_debug(g));
    if (!g.save(out.path())) std::abort();
    orvel::ClipGenome back;
    if (!back.load(out.path())) std::abort();
    if (!(back.clip == g.clip) || !same_fitness(back.fitness, g.fitness)) std::abort();
    return 0;
}
