// Automatic scoring (ClipGenome::auto_score): the slot-grid rules, the combination of the
// terms, and the scorer itself. The renderer here keeps only the scheduler's bookkeeping (the
// current tick and the end tick of every sounding key); tests check it against a rendering
// through a real Sequencer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "evolve.hpp"
#include "sequencer.hpp"

namespace orvel::scoring {

// The fitness of a clip with fewer slots than `beats_per_bar`, and of a clip beyond the limits.
inline constexpr float TOO_SHORT = -1000000.0f;
// ln 3 and ln 1.2 as the score takes them.
inline constexpr float LN_3 = 1.0986123f;
inline constexpr float LN_1_2 = 0.18232159f;
inline constexpr std::uint32_t TICKS_PER_BEAT = 48;
// Clips longer than this start with the factor 0.9.
inline constexpr std::size_t LONG_CLIP = 150;

// Work limits, so that no clip can stall the engine thread. Rendering runs at most
// RENDER_LIMIT units (one per instruction executed, plus the pulses of every sequence laid
// out; its rests cost nothing); the laid-out grid may need at most LAYOUT_LIMIT units (its
// slots, the notes in them, the note pairs the chord and melody terms compare, and the notes
// of all repetition windows). A clip beyond either limit, or one whose working memory cannot
// be had, gets TOO_SHORT.
inline constexpr std::uint64_t RENDER_LIMIT = std::uint64_t{1} << 22;
inline constexpr std::uint64_t LAYOUT_LIMIT = std::uint64_t{1} << 24;

// Instructions that cannot be laid out on the slot grid cost what a refused one costs
// (1.0 for a Tick or a QueueNote, 2.0 for a QueueSequence) and queue nothing; a Tick still moves
// the scheduler's time by its tick count when it has one.

// The slots an on-grid Tick advances (its numerator): `Beats` over `beats_per_bar` (not 0).
std::optional<std::uint64_t> tick_slots(const Duration& d, const Config& cfg);
// A QueueNote lies on the grid when its duration is `Beats` with a tick count.
bool note_on_grid(const QueueNote& q);
// The step length in ticks of an on-grid QueueSequence: a `Beats` step of one tick or more,
// Euclidean parameters `euclid` accepts, and a note for every onset.
std::optional<std::uint64_t> sequence_step_ticks(const QueueSequence& q);

// The factor a clip of `length` instructions starts with.
float start_factor(std::size_t length);
// Step 6's channel count as a float (a count of 0 is the wrapped 0-255 range: 256).
float channel_total(const Config& cfg);
// What one pair adds for the table value `s` under the scale `k`.
inline float harmony_value(float s, float k) { return s > 0.0f ? s / k : s * k; }

// The terms of one clip's score.
struct Terms {
    float base = 0.0f;
    float chord_sum = 0.0f;
    float melody_sum = 0.0f;
    float imbalance = 0.0f;
    std::uint64_t empty = 0;
    std::uint64_t dup = 0;
    std::uint64_t n = 0;
    float factor = 1.0f;
};

// Step 9: the fitness from the terms. One slot scores S (no repetition term, divisor 1).
float combine(const Config& cfg, const Terms& t);

// The fitness `ClipGenome::auto_score` stores for `clip` under `cfg`, calling `check` now and
// then while it works.
float score_clip(const std::vector<Instruction>& clip, const Config& cfg, WorkCheck check = {});

}  // namespace orvel::scoring
