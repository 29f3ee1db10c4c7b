// Config::update_from_file on arbitrary file content, then the record checks: either a
// record or a FatalError with a message, nothing else.
#include <cstdint>
#include <cstdlib>

#include "evolve.hpp"
#include "fuzz_support.hpp"

namespace {

// The population settings are chosen so check_population_settings and the tournament test can pass
// on their own: 0.1 lies within 0 to 1, and 2 is at most 30 / 2 = 15.
orvel::Config base_config() {
    orvel::Config c;
    c.channels = {0, 1};
    c.note_scale = {orvel::Note::make_scale(orvel::Note::Kind::Min, 62, 0)};
    c.note_min = {orvel::Note::make_raw(24)};
    c.note_max = {orvel::Note::make_raw(95)};
    c.harmony_table = orvel::default_harmony_table();
    c.clip_tail = orvel::Duration::beats(1, 1);
    c.population_size = 30;
    c.mutation_probability = 0.1f;
    c.tournament_size = 2;
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemFile in("config_in");
    in.set(data, size);
    // Reading and checking share one handler. Any FatalError, from a bad line or a failed check,
    // ends the input quietly, while any other exception leaves the fuzzer.
    try {
        const orvel::Config cfg = orvel::Config::update_from_file(base_config(), in.path());
        (void)orvel::debug_pretty(orvel::fmt_debug(cfg));
        (void)cfg.channel_count();
        orvel::check_config(cfg);
    } catch (const orvel::FatalError& e) {
        if (e.message.empty()) std::abort();
    }
    return 0;
}
