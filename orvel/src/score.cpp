// Automatic scoring: ClipGenome::auto_score.
//
// The clip is rendered with the scheduler's bookkeeping alone: the current tick and, for each
// of the 16 × 128 (channel, key) pairs, the end tick of the last note queued there. That is all
// that decides whether `Sequencer::queue_note` accepts a note (the channel map is empty and the
// messages are discarded), so the outcome equals a rendering through a real `Sequencer`.
// Notes are collected as placements (start slot, slot count, note) and laid out afterwards in
// one flat array, slot after slot; a repetition window is then a contiguous run of that array.
#include "score.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <iostream>
#include <limits>
#include <new>
#include <type_traits>
#include <variant>

namespace orvel {

namespace scoring {

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::uint32_t clamp_u32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// One note laid onto the grid: `count` slots from `start` (both cut to 32 bits; a grid that
// could reach that far is beyond LAYOUT_LIMIT anyway).
struct Placement {
    std::uint32_t start;
    std::uint32_t count;
    std::uint32_t key;  // the note as a value (see note_key)
    std::uint8_t midi;
};

// Notes compared as values: the kind with the raw number, or the kind with root and offset.
std::uint32_t note_key(const Note& n) {
    if (n.kind == Note::Kind::Raw) return static_cast<std::uint8_t>(n.raw);
    return (static_cast<std::uint32_t>(n.kind) << 16) | (static_cast<std::uint32_t>(n.root) << 8) |
           static_cast<std::uint8_t>(n.offset);
}

constexpr std::size_t KEYS = 16 * 128;
constexpr std::uint32_t MASK_STEPS = 64;

// Per-thread working memory, kept between runs so that scoring allocates nothing once warm.
struct Scratch {
    std::array<std::uint64_t, KEYS> sounding{};  // end tick per channel × 128 + key; 0 = free
    std::vector<std::uint16_t> touched;           // entries of `sounding` to clear afterwards
    std::vector<std::uint8_t> taken;              // jumps already taken, by position
    std::vector<Placement> placements;
    std::vector<std::uint32_t> offsets;  // slot s holds notes offsets[s] .. offsets[s + 1] - 1
    std::vector<std::uint32_t> cursor;
    std::vector<std::uint32_t> keys;
    std::vector<std::uint8_t> midis;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> windows;  // (content hash, start slot)
    std::vector<std::uint8_t> grouped;
    // Unrotated Euclidean patterns of up to MASK_STEPS steps as bit masks, filled on first use.
    std::array<std::uint64_t, (MASK_STEPS + 1) * (MASK_STEPS + 1)> patterns{};
    std::array<std::uint8_t, (MASK_STEPS + 1) * (MASK_STEPS + 1)> pattern_known{};

    void clear_sounding() {
        for (std::uint16_t i : touched) sounding[i] = 0;
        touched.clear();
    }

    // Gives back the memory an unusually large clip took.
    void trim() {
        constexpr std::size_t keep = std::size_t{1} << 16;
        auto release = [](auto& v) {
            if (v.capacity() > keep) std::remove_reference_t<decltype(v)>().swap(v);
        };
        release(touched);
        release(taken);
        release(placements);
        release(offsets);
        release(cursor);
        release(keys);
        release(midis);
        release(windows);
        release(grouped);
    }
};

// Leaves the scratch clean for the next run, also when a run ends by an exception.
struct ScratchGuard {
    Scratch& s;
    ~ScratchGuard() {
        s.clear_sounding();
        s.trim();
    }
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// The pattern of `euclid` (p, n, o) for n <= MASK_STEPS: bit i set for an onset at step i.
std::uint64_t pattern_mask(Scratch& s, std::uint32_t p, std::uint32_t n, std::uint32_t o) {
    const std::size_t idx = static_cast<std::size_t>(n) * (MASK_STEPS + 1) + p;
    if (!s.pattern_known[idx]) {
        const std::vector<bool> f = euclid(p, n, 0);
        std::uint64_t m = 0;
        for (std::uint32_t i = 0; i < n; ++i)
            if (f[i]) m |= std::uint64_t{1} << i;
        s.patterns[idx] = m;
        s.pattern_known[idx] = 1;
    }
    const std::uint64_t f = s.patterns[idx];
    if (o == 0 || n == 0) return f;
    // Step i of the result is step (i + o) mod n of the unrotated pattern.
    const std::uint64_t all = n == 64 ? U64_MAX : (std::uint64_t{1} << n) - 1;
    return ((f >> o) | (f << (n - o))) & all;
}

// `Sequencer::queue_note` for a limited note with off-velocity 0 and `skip_allocated` false,
// on an empty channel map: whether it is accepted, with the bookkeeping it leaves.
bool accept_note(Scratch& s, std::uint8_t channel, std::uint8_t note, std::uint8_t velocity,
                 std::uint64_t start, std::uint64_t length) {
    if (channel > 15 || note > 127 || velocity > 127) return false;
    const std::size_t idx = std::size_t{channel} * 128 + note;
    std::uint64_t& end = s.sounding[idx];
    if (start < end) {
        // Still sounding: only a stop request on a held note passes.
        if (length != 0 || end != HELD_NOTE) return false;
        end = start;
        return true;
    }
    if (end == 0) s.touched.push_back(static_cast<std::uint16_t>(idx));
    end = sat_add(start, length);
    return true;
}

// What the rendering leaves for the scoring steps.
struct Render {
    float base = 0.0f;
    std::uint64_t slot = 0;
    std::uint64_t work = 0;
    bool over_limit = false;
    std::array<std::uint64_t, 16> histogram{};  // accepted notes use channels 0..=15 only
};

// The counter of a scoring without a check: it counts nothing, so that such a scoring does
// exactly the work it did before there were checks.
struct NoCount {
    explicit NoCount(WorkCheck) {}
    void operator()() {}
    void add(std::uint64_t) {}
};

// Each step below counts its own work (`Count` is WorkCount or NoCount), in a counter of its
// own that can stay in a register.
template <class Count>
void render(const std::vector<Instruction>& clip, const Config& cfg, Scratch& s, Render& r, WorkCheck check) {
    Count count(check);
    std::uint64_t tick = 0;
    s.taken.assign(clip.size(), 0);
    std::size_t pos = 0;
    while (pos < clip.size()) {
        count();
        if (++r.work > RENDER_LIMIT) {
            r.over_limit = true;
            return;
        }
        const Instruction& ins = clip[pos];
        if (const auto* t = std::get_if<Tick>(&ins.v)) {
            if (const auto ticks = t->duration.to_ticks(TICKS_PER_BEAT)) tick += *ticks;
            if (const auto a = tick_slots(t->duration, cfg)) r.slot = sat_add(r.slot, *a);
            else r.base -= 1.0f;
            ++pos;
            continue;
        }
        if (const auto* j = std::get_if<Jmp>(&ins.v)) {
            if (!s.taken[pos]) {
                s.taken[pos] = 1;
                const std::int64_t target = static_cast<std::int64_t>(pos) + j->offset;
                pos = static_cast<std::size_t>(std::max<std::int64_t>(target, 0)) + 1;
            } else {
                ++pos;
            }
            continue;
        }
        const Action& action = std::get<Call>(ins.v).action;
        ++pos;
        if (const auto* q = std::get_if<QueueNote>(&action.v)) {
            if (!note_on_grid(*q)) {
                r.base -= 1.0f;
                continue;
            }
            const auto midi = q->note.to_midi();
            const std::uint64_t length = *q->duration.to_ticks(TICKS_PER_BEAT);
            if (!midi || !accept_note(s, q->channel, *midi, q->velocity.to_midi(), tick, length)) {
                r.base -= 1.0f;
                continue;
            }
            const std::uint64_t a = q->duration.a;
            s.placements.push_back({clamp_u32(r.slot), clamp_u32(a), note_key(q->note), *midi});
            r.histogram[q->channel] = sat_add(r.histogram[q->channel], a);
            continue;
        }
        if (const auto* q = std::get_if<QueueSequence>(&action.v)) {
            const auto len = sequence_step_ticks(*q);
            if (!len) {
                r.base -= 2.0f;
                continue;
            }
            r.work += q->pulses;  // only the onsets are visited
            if (r.work > RENDER_LIMIT) {
                r.over_limit = true;
                return;
            }
            const std::uint64_t a = q->step.a;
            const std::uint8_t velocity = q->velocity.to_midi();
            const std::size_t first = s.placements.size();
            std::size_t next = 0;
            bool refused = false;
            auto onset = [&](std::uint32_t i) {
                const Note& note = q->notes[next];
                next = next + 1 == q->notes.size() ? 0 : next + 1;
                const auto midi = note.to_midi();
                if (!midi || !accept_note(s, q->channel, *midi, velocity, sat_add(tick, sat_mul(i, *len)), *len)) {
                    refused = true;
                    return false;
                }
                s.placements.push_back({clamp_u32(sat_add(r.slot, sat_mul(i, a))), clamp_u32(a), note_key(note), *midi});
                return true;
            };
            if (q->steps <= MASK_STEPS) {
                const std::uint64_t mask = pattern_mask(s, q->pulses, q->steps, q->offset);
                count.add(static_cast<std::uint64_t>(std::popcount(mask)));
                for (std::uint64_t m = mask; m != 0 && !refused; m &= m - 1)
                    onset(static_cast<std::uint32_t>(std::countr_zero(m)));
            } else {
                EuclidPattern(q->pulses, q->steps, q->offset).for_each_onset([&](std::uint32_t i) {
                    count();
                    return onset(i);
                });
            }
            if (refused) {
                // The pulses queued before the refused one stay queued; none enters the slots.
                s.placements.resize(first);
                r.base -= 2.0f;
                continue;
            }
            // Every onset was accepted, so a sequence with onsets has a channel of 0..=15.
            if (const std::uint64_t onsets = s.placements.size() - first; onsets > 0)
                r.histogram[q->channel] = sat_add(r.histogram[q->channel], sat_mul(onsets, a));
        }
        // QueueControl: nothing.
    }
}

float imbalance_of(const Config& cfg, const std::array<std::uint64_t, 16>& histogram) {
    const float chans = channel_total(cfg);
    const float share = 1.0f / chans;
    std::uint64_t total = 0;
    std::uint32_t present = 0;
    for (std::uint64_t c : histogram) {
        if (c == 0) continue;
        total = sat_add(total, c);
        ++present;
    }
    float imbalance = 0.0f;
    for (std::uint64_t c : histogram)
        if (c != 0) imbalance += std::fabs(share - static_cast<float>(c) / static_cast<float>(total));
    return imbalance + share * std::max(0.0f, chans - static_cast<float>(present));
}

// Interval values looked up in `harmony_table` once per run.
struct Harmony {
    const HarmonyTable& table;
    float factor;
    std::array<float, 128> value{};
    std::array<std::uint8_t, 128> state{};  // 0 not looked up, 1 present, 2 missing

    // Adds the pair (x, y) under the scale k to `sum`.
    void add(float& sum, std::uint8_t x, std::uint8_t y, float k) {
        const std::uint32_t interval = x > y ? x - y : y - x;
        if (state[interval] == 0) {
            const auto it = table.find(interval);
            state[interval] = it == table.end() ? 2 : 1;
            if (it != table.end()) value[interval] = it->second;
        }
        if (state[interval] == 2) {
            std::cout << "<! no harmony score for interval of " << interval << '\n';
            factor *= 0.9f;
            return;
        }
        sum += harmony_value(value[interval], k);
    }
};

// Number of distinct window contents that occur in two or more of the windows of w slots.
template <class Count>
std::uint64_t repeated_windows(Scratch& s, std::uint64_t n, std::uint64_t w, WorkCheck check) {
    Count count(check);
    const std::uint32_t* keys = s.keys.data();
    const std::uint32_t* off = s.offsets.data();
    s.windows.clear();
    for (std::uint64_t i = 0; i + w <= n; ++i) {
        count.add(1 + off[i + w] - off[i]);
        std::uint64_t h = 0x84222325cbf29ce4ull;
        for (std::uint32_t e = off[i]; e < off[i + w]; ++e) h = (h ^ keys[e]) * 0x100000001b3ull;
        h ^= off[i + w] - off[i];
        s.windows.emplace_back(h, static_cast<std::uint32_t>(i));
    }
    // A long sort has its comparisons counted, through a pointer since it copies its comparator.
    if (s.windows.size() <= WorkCheck::EVERY) {
        std::sort(s.windows.begin(), s.windows.end());
    } else {
        Count compared(check);
        std::sort(s.windows.begin(), s.windows.end(), [c = &compared](const auto& a, const auto& b) {
            (*c)();
            return a < b;
        });
    }
    auto same = [&](std::uint32_t i, std::uint32_t j) {
        return std::equal(keys + off[i], keys + off[i + w], keys + off[j], keys + off[j + w]);
    };
    std::uint64_t dup = 0;
    s.grouped.assign(s.windows.size(), 0);
    for (std::size_t run = 0; run < s.windows.size();) {
        count();
        std::size_t end = run + 1;
        while (end < s.windows.size() && s.windows[end].first == s.windows[run].first) ++end;
        // Equal hashes almost always mean equal contents; group exactly all the same.
        for (std::size_t a = run; a + 1 < end; ++a) {
            if (s.grouped[a]) continue;
            std::uint64_t same_windows = 1;
            for (std::size_t b = a + 1; b < end; ++b) {
                count.add(1 + w);
                if (!s.grouped[b] && same(s.windows[a].second, s.windows[b].second)) {
                    s.grouped[b] = 1;
                    ++same_windows;
                }
            }
            if (same_windows >= 2) ++dup;
        }
        run = end;
    }
    return dup;
}

template <class Count>
float score_rendered(const Config& cfg, Scratch& s, const Render& r, std::size_t clip_length, WorkCheck check) {
    Count count(check);
    const std::uint64_t n = sat_add(r.slot, 1);
    if (n < cfg.beats_per_bar) return TOO_SHORT;
    if (n > LAYOUT_LIMIT) return TOO_SHORT;

    // Slot contents, in the order the notes were added; what reaches past slot n - 1 is cut.
    std::uint64_t entries = 0;
    for (const Placement& p : s.placements) {
        count();
        if (p.start < n) entries += std::min<std::uint64_t>(p.count, n - p.start);
    }
    std::uint64_t work = n + entries;
    if (work > LAYOUT_LIMIT) return TOO_SHORT;

    s.offsets.assign(n + 1, 0);
    for (const Placement& p : s.placements) {
        count();
        if (p.start >= n) continue;
        const std::uint64_t stop = p.start + std::min<std::uint64_t>(p.count, n - p.start);
        count.add(stop - p.start);
        for (std::uint64_t slot = p.start; slot < stop; ++slot) ++s.offsets[slot + 1];
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        count();
        s.offsets[i + 1] += s.offsets[i];
    }
    s.cursor.assign(s.offsets.begin(), s.offsets.end() - 1);
    s.keys.resize(entries);
    s.midis.resize(entries);
    for (const Placement& p : s.placements) {
        count();
        if (p.start >= n) continue;
        const std::uint64_t stop = p.start + std::min<std::uint64_t>(p.count, n - p.start);
        count.add(stop - p.start);
        for (std::uint64_t slot = p.start; slot < stop; ++slot) {
            const std::uint32_t at = s.cursor[slot]++;
            s.keys[at] = p.key;
            s.midis[at] = p.midi;
        }
    }
    const std::uint32_t* off = s.offsets.data();
    auto size = [off](std::uint64_t slot) -> std::uint64_t { return off[slot + 1] - off[slot]; };

    // The work the terms take, before any of it is done.
    const std::uint64_t w = cfg.beats_per_bar / 2;
    for (std::uint64_t i = 0; i < n; ++i) {
        count();
        const std::uint64_t m = size(i);
        work += m * (m - (m > 0 ? 1 : 0)) / 2;
        if (i >= 2) work += m * (size(i - 1) + size(i - 2));
    }
    for (std::uint64_t i = 0; i + w <= n; ++i) {
        count();
        work += off[i + w] - off[i];
    }
    if (work > LAYOUT_LIMIT) return TOO_SHORT;

    Harmony harmony{cfg.harmony_table, start_factor(clip_length)};
    const std::uint8_t* midi = s.midis.data();
    Terms t;
    t.base = r.base;
    t.n = n;
    for (std::uint64_t slot = 0; slot < n; ++slot) {
        count();
        const std::uint32_t b = off[slot], e = off[slot + 1];
        if (e - b == 0) {
            ++t.empty;
            continue;
        }
        const float k = static_cast<float>(e - b);
        for (std::uint32_t i = b; i < e; ++i) {
            count.add(e - i);
            for (std::uint32_t j = i + 1; j < e; ++j) harmony.add(t.chord_sum, midi[i], midi[j], k);
        }
    }
    for (std::uint64_t l = 2; l < n; ++l) {
        count();
        const std::uint64_t m = size(l);
        if (m == 0) continue;
        if (const std::uint64_t m1 = size(l - 1); m1 != 0) {
            const float k = static_cast<float>(m1 + m);
            for (std::uint32_t i = off[l - 1]; i < off[l]; ++i) {
                count.add(m);
                for (std::uint32_t j = off[l]; j < off[l + 1]; ++j) harmony.add(t.melody_sum, midi[i], midi[j], k);
            }
        }
        if (const std::uint64_t m2 = size(l - 2); m2 != 0) {
            const float k = static_cast<float>(m + m2) * 0.5f;
            for (std::uint32_t i = off[l - 2]; i < off[l - 1]; ++i) {
                count.add(m);
                for (std::uint32_t j = off[l]; j < off[l + 1]; ++j) harmony.add(t.melody_sum, midi[i], midi[j], k);
            }
        }
    }
    t.imbalance = imbalance_of(cfg, r.histogram);
    t.dup = repeated_windows<Count>(s, n, w, check);
    t.factor = harmony.factor;
    return combine(cfg, t);
}

}  // namespace

std::optional<std::uint64_t> tick_slots(const Duration& d, const Config& cfg) {
    if (d.kind != Duration::Kind::Beats || d.b == 0 || d.b != cfg.beats_per_bar) return std::nullopt;
    return d.a;
}

bool note_on_grid(const QueueNote& q) {
    return q.duration.kind == Duration::Kind::Beats && q.duration.b != 0;
}

std::optional<std::uint64_t> sequence_step_ticks(const QueueSequence& q) {
    if (q.step.kind != Duration::Kind::Beats || q.step.b == 0) return std::nullopt;
    if (q.pulses > q.steps || (q.steps > 0 && q.offset >= q.steps))
        return std::nullopt;
    if (q.pulses > 0 && q.notes.empty()) return std::nullopt;
    const auto len = q.step.to_ticks(TICKS_PER_BEAT);
    if (!len || *len == 0) return std::nullopt;
    return len;
}

float start_factor(std::size_t length) {
    return length > LONG_CLIP ? 0.9f : 1.0f;
}

float channel_total(const Config& cfg) {
    const std::uint8_t count = cfg.channel_count();
    return count == 0 ? 256.0f : static_cast<float>(count);
}

float combine(const Config& cfg, const Terms& t) {
    float s = t.base + cfg.chord_weight * t.chord_sum;
    s = s + cfg.melody_weight * t.melody_sum;
    s = s - cfg.chan_balance_weight * t.imbalance;
    s = s + cfg.rest_weight * static_cast<float>(t.empty);
    float score = s;
    if (t.n > 1) {
        const float l = std::log(static_cast<float>(t.n));
        score = (s + cfg.dup_weight * (static_cast<float>(t.dup) / (l / LN_3))) / (l / LN_1_2 + 1.0f);
    }
    return score > 0.0f ? score * t.factor : score / t.factor;
}

float score_clip(const std::vector<Instruction>& clip, const Config& cfg, WorkCheck check) {
    Scratch& s = scratch();
    const ScratchGuard guard{s};
    // The working memory stays within the limits above, but those still allow some hundreds
    // of megabytes: a clip that needs more than there is scores as one beyond the limits.
    try {
        s.placements.clear();
        Render r;
        if (check.fn) render<WorkCount>(clip, cfg, s, r, check);
        else render<NoCount>(clip, cfg, s, r, check);
        s.clear_sounding();
        if (r.over_limit) return TOO_SHORT;
        if (check.fn) return score_rendered<WorkCount>(cfg, s, r, clip.size(), check);
        return score_rendered<NoCount>(cfg, s, r, clip.size(), check);
    } catch (const std::bad_alloc&) {
        return TOO_SHORT;
    }
}

}  // namespace scoring

void ClipGenome::auto_score(WorkCheck check) {
    // Without a configuration there is nothing to score against; the engine gives every clip one.
    if (!cfg) return;
    fitness = scoring::score_clip(clip, *cfg, check);
}

}  // namespace orvel
