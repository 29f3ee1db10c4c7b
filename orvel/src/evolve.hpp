// Configuration record and file, clip genomes and clip files, random clips,
// mutation, automatic scoring, and the child-making half of crossover.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "debug.hpp"
#include "sequencer.hpp"
#include "units.hpp"

namespace orvel {

// The calling thread's generator, seeded by the operating system.
std::mt19937_64& rng();

// ---- Configuration ------------------------------------------------------------------

// (channel, control number, (lowest value, highest value))
using CcItem = std::tuple<std::uint8_t, std::uint8_t, std::pair<std::uint8_t, std::uint8_t>>;
using HarmonyTable = std::unordered_map<std::uint32_t, float>;

struct Config {
    bool send_clock = false;
    std::uint32_t midi_ver = 10;
    std::vector<CcItem> cc;
    std::pair<std::uint8_t, std::uint8_t> channels{0, 0};
    std::size_t beats_per_bar = 4;
    std::vector<Note> note_scale;
    std::vector<Note> note_min;
    std::vector<Note> note_max;
    float chord_weight = 0.0f;
    float melody_weight = 0.0f;
    float chan_balance_weight = 0.0f;
    float rest_weight = 0.0f;
    float dup_weight = 0.0f;
    HarmonyTable harmony_table;
    bool skip_allocated = false;
    std::size_t clip_init_len = 0;
    Duration clip_tail = Duration::ticks(0);
    bool clip_fixed_len = false;
    bool song_continue = false;
    std::size_t population_size = 1;
    float mutation_probability = 0.0f;
    std::size_t tournament_size = 1;
    std::string population_path;

    std::uint8_t channel_count() const;

    // Reads the file named by `path` over `cfg` ("-": no file), prints the
    // result on standard output and returns it. Throws FatalError.
    static Config update_from_file(Config cfg, std::string_view path);
};

// The 51 default interval scores (0..=50 semitones), in insertion order.
HarmonyTable default_harmony_table();

std::vector<Note> parse_note_list(std::string_view text);           // throws FatalError
std::vector<std::uint8_t> parse_byte_range(std::string_view text);  // throws FatalError

// The value of CANTOVIA_CONFIG applied to `cfg`: none (unset) or text that is not valid
// UTF-8 leaves it as it is; anything else goes to Config::update_from_file.
Config config_from_env(Config cfg, const char* value);

// The population's own settings: mutation probability within 0.0..=1.0, size not 0.
void check_population_settings(std::size_t population_size, float mut_prob);  // throws FatalError

// The rules checked once the record is complete (after the file has been read and the
// loaded configuration printed, before the population is made): the population's
// settings, then beats_per_bar, tournament_size, midi_ver, the notes of every channel,
// clip_tail and the width of channels. Throws FatalError naming the key and the rule.
void check_config(const Config& cfg);

DebugValue fmt_debug(const Config& cfg);

// ---- Clip genome --------------------------------------------------------------------

struct ClipGenome {
    std::vector<Instruction> clip;
    std::optional<float> fitness;
    std::string comment;
    bool init = false;
    std::shared_ptr<const Config> cfg;

    // Clip files; `check` is called now and then while the lines are written or read.
    Result<void> save(const std::string& path, WorkCheck check = {}) const;
    Result<void> load(const std::string& path, WorkCheck check = {});

    // Random content (uses the calling thread's generator and `cfg`).
    Note random_note(std::uint8_t channel) const;
    std::vector<Note> random_notes(std::uint8_t channel, std::size_t count) const;
    static Velocity random_velocity();
    Duration random_duration() const;
    static std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> random_euclid();
    Instruction random_instruction() const;
    static ClipGenome from_blueprint(ClipGenome genome, const ClipGenome& blueprint);
    void mutate(float rate, WorkCheck check = {});

    // Sets `fitness` from the clip's layout on the slot grid, calling `check` now and then.
    void auto_score(WorkCheck check = {});

    // At most two children, each mutated at `rate`; `check` is called now and then.
    static std::vector<ClipGenome> crossover(const ClipGenome& first, const std::vector<Instruction>& second,
                                             float rate, WorkCheck check = {});
};

bool is_eval(const ClipGenome& g);

DebugValue fmt_debug(const ClipGenome& g);

// Shortest decimal form without exponent that reads back as the same float.
std::string plain_float_text(float f);
// The float syntax of configuration and clip files.
Result<float> parse_f32(std::string_view text);

}  // namespace orvel
