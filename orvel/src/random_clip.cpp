// Random clip content, filling new clips from a blueprint, and mutation.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "debug.hpp"
#include "evolve.hpp"
#include "sequencer.hpp"
#include "units.hpp"

namespace orvel {

namespace {

// A real number uniform in [-1, 1).
double uniform_pm1() {
    return std::uniform_real_distribution<double>(-1.0, 1.0)(rng());
}

// A NaN or non-positive p gives false, and p of 1 or more gives true, all without drawing; only p
// strictly between 0 and 1 reaches bernoulli_distribution.
bool chance(double p) {
    if (!(p > 0.0)) return false;
    if (p >= 1.0) return true;
    return std::bernoulli_distribution(p)(rng());
}

// An integer uniform in lo..=hi (both ends possible).
template <class T>
T uniform_in(T lo, T hi) {
    using W = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    // Draws through a 64-bit type because uniform_int_distribution is not defined for
    // character-sized types such as uint8_t. The caller must pass lo <= hi.
    return static_cast<T>(std::uniform_int_distribution<W>(static_cast<W>(lo), static_cast<W>(hi))(rng()));
}

const Config& config_of(const ClipGenome& g) {
    if (!g.cfg) throw FatalError{"clip has no configuration"};
    return *g.cfg;
}

// Never returns: the message names the setting to change and includes the error text run through
// debug_text and debug_line.
[[noreturn]] void config_error(const char* key, const std::string& err) {
    throw FatalError{std::string("try a different ") + key + ": " + debug_line(debug_text(err))};
}

// The scale note moved by d steps (semitones for Raw), with signed 8-bit wrap-around.
Note moved(const Note& base, int d) {
    // Adds d modulo 256 to the byte and reads the result as signed, so a raw 127 moved by 1
    // becomes -128.
    auto wrap = [d](std::int8_t v) {
        return static_cast<std::int8_t>(static_cast<std::uint8_t>(static_cast<std::uint8_t>(v) + static_cast<unsigned>(d)));
    };
    if (base.kind == Note::Kind::Raw) return Note::make_raw(wrap(base.raw));
    return Note::make_scale(base.kind, base.root, wrap(base.offset));
}

// Bounds of one channel's notes, converted on first use so that errors come in draw order.
struct NoteBounds {
    const Note* min = nullptr;
    const Note* max = nullptr;
    std::optional<int> min_midi;
    std::optional<int> max_midi;

    int lowest() {
        if (!min_midi) {
            auto m = min->to_midi();
            if (!m) config_error("note_min", m.error());
            min_midi = *m;
        }
        return *min_midi;
    }
    int highest() {
        if (!max_midi) {
            auto m = max->to_midi();
            if (!m) config_error("note_max", m.error());
            max_midi = *m;
        }
        return *max_midi;
    }
};

// The largest step a draw can make: |trunc(14.9·u·v)| is at most 14, and |trunc(7.9·u)| is at most
// 7.
constexpr int kMaxStep = 14;
constexpr int kAttemptsBeforeCheck = 10'000;

// After many failed draws: if no step within reach gives a note in the range, end with a
// configuration error instead of drawing forever. Raises the error the draws would meet
// eventually (an unconvertible candidate, an unconvertible highest note) before that.
void check_reachable(const Note& base, NoteBounds& bounds) {
    // Returns as soon as any step from -14 to 14 converts and lies inside the set bounds; the
    // bounds convert lazily, so a bad note_min is reported before any later check.
    bool unconvertible = false;
    for (int d = -kMaxStep; d <= kMaxStep; ++d) {
        auto m = moved(base, d).to_midi();
        if (!m) {
            unconvertible = true;
            continue;
        }
        if (bounds.min && *m < bounds.lowest()) continue;
        if (bounds.max && *m > bounds.highest()) continue;
        return;
    }
    // The first scan skipped unconvertible steps, so this second scan finds the first of them and
    // throws its error under note_scale.
    if (unconvertible) {
        for (int d = -kMaxStep; d <= kMaxStep; ++d)
            if (auto m = moved(base, d).to_midi(); !m) config_error("note_scale", m.error());
    }
    std::string range = std::string(bounds.min ? bounds.min->to_text() : "the lowest note") + " and " +
                        (bounds.max ? bounds.max->to_text() : "the highest note");
    throw FatalError{std::string("try a different ") + (bounds.min ? "note_min" : "note_max") +
                     ": no note within 14 steps of " + base.to_text() + " lies between " + range};
}

template <class A>
Instruction call(A action) {
    return Instruction{Call{Action{std::move(action)}}};
}

// The configured pair may be in either order; both ends are possible, so (3, 1) gives 1, 2 or 3.
std::uint8_t random_channel(const Config& cfg) {
    auto [lo, hi] = cfg.channels;
    return uniform_in<std::uint8_t>(std::min(lo, hi), std::max(lo, hi));
}

}  // namespace

// The channel selects the scale entry modulo note_scale's length, and note_min and note_max apply
// only where they have an entry at that index. An empty scale throws instead of dividing by zero.
Note ClipGenome::random_note(std::uint8_t channel) const {
    const Config& c = config_of(*this);
    if (c.note_scale.empty()) throw FatalError{"assertion failed: !self.note_scale.is_empty()"};
    const std::size_t i = channel % c.note_scale.size();
    const Note& base = c.note_scale[i];
    NoteBounds bounds;
    if (i < c.note_min.size()) bounds.min = &c.note_min[i];
    if (i < c.note_max.size()) bounds.max = &c.note_max[i];

    for (long attempt = 1;; ++attempt) {
        const double u = uniform_pm1();
        double x = 0.0;
        // With probability 0.9 the step is trunc(7.9·u), in -7..=7 (u = 0.5 gives 3); otherwise
        // trunc(14.9·u·v), which clusters near 0 but reaches ±14.
        if (chance(0.9)) {
            x = 7.9 * u;
        } else {
            const double v = uniform_pm1();
            x = 14.9 * u * v;
        }
        const Note cand = moved(base, static_cast<int>(x));  // truncation toward zero
        auto midi = cand.to_midi();
        if (!midi) config_error("note_scale", midi.error());
        const bool low = bounds.min && *midi < bounds.lowest();
        // The upper bound is converted only when the note is not already too low, so conversion
        // errors surface in the order the draws meet them.
        const bool high = !low && bounds.max && *midi > bounds.highest();
        if (!low && !high) return cand;
        // Runs once, at the 10,000th failed draw. If some step is reachable, drawing simply
        // continues until a candidate fits.
        if (attempt == kAttemptsBeforeCheck) check_reachable(base, bounds);
    }
}

std::vector<Note> ClipGenome::random_notes(std::uint8_t channel, std::size_t count) const {
    std::vector<Note> notes;
    notes.reserve(count);
    for (std::size_t k = 0; k < count; ++k) notes.push_back(random_note(channel));
    return notes;
}

Velocity ClipGenome::random_velocity() {
    const double u = uniform_pm1();
    const double v = uniform_pm1();
    // For example, u = 0.9 and v = -0.9 give 3.9 × -0.81 = -3.159, which truncates to -3.
    const int d = static_cast<int>(3.9 * u * v);  // -3..=3
    return Velocity::make(static_cast<Velocity::Kind>(static_cast<int>(Velocity::Kind::Mf) + d));
}

// Uses a power of two from 1 up to the largest not above beats_per_bar, passed with beats_per_bar
// to Duration::beats; 12 gives top 3, so 1, 2, 4 or 8. A zero beats_per_bar gives j = 0.
Duration ClipGenome::random_duration() const {
    const std::size_t bpb = config_of(*this).beats_per_bar;
    const int top = bpb == 0 ? 0 : static_cast<int>(std::bit_width(bpb)) - 1;  // floor(log2 B)
    const int j = uniform_in<int>(0, top);
    return Duration::beats(std::uint64_t{1} << j, bpb);
}

std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> ClipGenome::random_euclid() {
    std::uint32_t pulses = 0, steps = 0, offset = 0;
    // Redraws the whole triple until pulses >= steps / 4, rounded down. For example, 3 pulses pass
    // with 15 steps but not 16. Because steps >= pulses >= 2, steps - 1 cannot wrap.
    do {
        pulses = uniform_in<std::uint32_t>(2, 16);
        steps = uniform_in<std::uint32_t>(pulses, 32);
        offset = uniform_in<std::uint32_t>(0, steps - 1);
    } while (pulses < steps / 4);
    return {pulses, steps, offset};
}

// h picks the kind: 0..7 a backward jump of up to 20, 8..19 a note, 20..49 a sequence, 50..99 a
// tick, and 100 upward a control change, with y values for each cc entry. With 3 entries, y = 2
// and h runs to 105; with none, no control change is drawn.
Instruction ClipGenome::random_instruction() const {
    const Config& c = config_of(*this);
    const std::uint64_t e = c.cc.size();
    const std::uint64_t y = std::max<std::uint64_t>(8 / (e + 1), 1);
    const std::uint64_t h = uniform_in<std::uint64_t>(0, e * y + 99);

    if (h < 8) return Instruction{Jmp{uniform_in<std::int32_t>(-20, 0)}};
    if (h < 20) {
        QueueNote n;
        n.channel = random_channel(c);
        n.note = random_note(n.channel);
        n.velocity = random_velocity();
        n.duration = random_duration();
        return call(std::move(n));
    }
    if (h < 50) {
        QueueSequence s;
        s.channel = random_channel(c);
        std::tie(s.pulses, s.steps, s.offset) = random_euclid();
        s.notes = random_notes(s.channel, uniform_in<std::size_t>(1, 9));
        s.velocity = random_velocity();
        s.step = random_duration();
        return call(std::move(s));
    }
    if (h < 100) return Instruction{Tick{random_duration()}};

    const auto& [chan, control, range] = c.cc[(h - 100) / y];
    const auto [lo, hi] = range;
    return call(QueueControl{chan, control, uniform_in<std::uint8_t>(std::min(lo, hi), std::max(lo, hi))});
}

// A genome already marked init keeps its clip and only takes the blueprint's cfg. Otherwise its
// clip becomes clip_init_len nops, allocation failures become FatalError naming the length, and
// mutate(1.0f) replaces every one of them, since a Jmp is never edited in place.
ClipGenome ClipGenome::from_blueprint(ClipGenome genome, const ClipGenome& blueprint) {
    if (!blueprint.cfg) throw FatalError{"blueprint has no configuration"};
    genome.cfg = blueprint.cfg;
    if (!genome.init) {
        const std::size_t len = genome.cfg->clip_init_len;
        try {
            genome.clip.assign(len, Instruction{Jmp{0}});
        } catch (const std::bad_alloc&) {
            throw FatalError{"clip_init_len too large: " + std::to_string(len)};
        } catch (const std::length_error&) {
            throw FatalError{"clip_init_len too large: " + std::to_string(len)};
        }
        genome.mutate(1.0f);
        genome.init = true;
    }
    return genome;
}

// m distinct positions change: k = rate × n, capped at n, is rounded down when at least 1; below 1
// there is one change with probability k. For example, with n = 50, rate 0.05 gives 2 changes and
// rate 0.01 gives one change half the time. A NaN or negative rate changes nothing.
void ClipGenome::mutate(float rate, WorkCheck check) {
    const std::size_t n = clip.size();
    if (n == 0) return;
    const float k = rate * static_cast<float>(n);
    std::size_t m = 0;
    if (k >= static_cast<float>(n)) m = n;  // never more than one change per instruction
    else if (k >= 1.0f) m = std::min(n, static_cast<std::size_t>(k));
    if (m == 0) m = chance(static_cast<double>(k)) ? 1 : 0;
    if (m == 0) return;

    // Drawing until an unpicked index comes up keeps every change at a different position.
    std::vector<bool> picked(n, false);
    WorkCount count(check);
    for (std::size_t done = 0; done < m; ++done) {
        std::size_t idx = 0;
        do {
            count();  // every draw: the last of many changes may take many
            idx = uniform_in<std::size_t>(0, n - 1);
        } while (picked[idx]);
        picked[idx] = true;

        Instruction& ins = clip[idx];
        // A note has one field redrawn in 3 of 4 cases and a sequence in 4 of 5, and `continue`
        // moves on to the next change with the channel kept. Every other case, including any jump,
        // tick or control change, falls through to a whole new instruction.
        auto* callp = std::get_if<Call>(&ins.v);
        if (callp) {
            if (auto* qn = std::get_if<QueueNote>(&callp->action.v)) {
                switch (uniform_in<int>(0, 3)) {
                    case 0: qn->note = random_note(qn->channel); continue;
                    case 1: qn->velocity = random_velocity(); continue;
                    case 2: qn->duration = random_duration(); continue;
                    default: break;
                }
            } else if (auto* qs = std::get_if<QueueSequence>(&callp->action.v)) {
                switch (uniform_in<int>(0, 4)) {
                    case 0: qs->notes = random_notes(qs->channel, uniform_in<std::size_t>(1, 9)); continue;
                    case 1: qs->velocity = random_velocity(); continue;
                    case 2: qs->step = random_duration(); continue;
                    case 3: std::tie(qs->pulses, qs->steps, qs->offset) = random_euclid(); continue;
                    default: break;
                }
            }
        }
        Instruction fresh = random_instruction();
        clip[idx] = std::move(fresh);
    }
}

}  // namespace orvel
