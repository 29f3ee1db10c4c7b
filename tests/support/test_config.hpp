// A fixed configuration shaped like the one an engine start builds from a fresh App:
// one lane in D4 natural minor over C1..B6, quarter-note grid, the default harmony table.
// The values an engine start draws at random are fixed here to mid-range values.
#pragma once

#include <memory>
#include <utility>

#include "evolve.hpp"

inline orvel::Config default_test_config() {
    using orvel::Note;
    orvel::Config c;
    c.send_clock = false;
    c.midi_ver = 10;
    c.cc = {};
    c.channels = {0, 0};
    c.beats_per_bar = 4;
    c.note_scale = {Note::make_scale(Note::Kind::Min, 62, 0)};
    c.note_min = {Note::make_raw(24)};
    c.note_max = {Note::make_raw(95)};
    c.chord_weight = 1.25f;
    c.melody_weight = 1.25f;
    c.chan_balance_weight = 1.0f;
    c.rest_weight = -0.55f * (c.chord_weight + c.melody_weight);
    c.dup_weight = -0.45f;
    c.harmony_table = orvel::default_harmony_table();
    c.skip_allocated = false;
    c.clip_init_len = 29;
    c.clip_tail = orvel::Duration::beats(1, 1);
    c.clip_fixed_len = true;
    c.song_continue = false;
    c.population_size = 49;
    c.mutation_probability = 0.1f;
    c.tournament_size = 3;
    c.population_path = "";
    return c;
}

// The same record, shared as an engine start shares it.
inline std::shared_ptr<const orvel::Config> shared_test_config(orvel::Config c = default_test_config()) {
    return std::make_shared<const orvel::Config>(std::move(c));
}

// The blueprint an engine start hands to GeneticAlgorithm::new_.
inline orvel::ClipGenome test_blueprint(std::shared_ptr<const orvel::Config> cfg) {
    orvel::ClipGenome g;
    g.cfg = std::move(cfg);
    return g;
}

