// Note scheduler, Euclidean patterns and tick clock.
#include <algorithm>
#include <string>

#include "sequencer.hpp"

namespace orvel {

namespace {

// Builds the error text by appending `n` in decimal; a channel or note passed as `std::uint8_t`
// widens to `std::uint64_t`, so it prints as a number and not as a character.
std::unexpected<std::string> fail(const char* what, std::uint64_t n) {
    return std::unexpected(std::string(what) + std::to_string(n));
}

}  // namespace

// ---- Sequencer ------------------------------------------------------------------------

Result<void> Sequencer::check_version() const {
    // Versions 10 and 20 pass at once; any other version is tried on a clock message so that the
    // encoder's own error is returned, which lets the paths that do not record fail just as a
    // recording path would.
    if (midi_ver == 10 || midi_ver == 20) return {};
    auto r = MidiMessage::clock().encode(midi_ver);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

Result<void> Sequencer::queue_note(std::uint8_t c, std::uint8_t n, std::uint8_t von, std::uint8_t voff,
                                   std::uint64_t s, bool limited, std::uint64_t len, bool skip_allocated) {
    // The channel map is applied before the range check, so the mapped channel is the one that
    // must lie in 0-15.
    if (auto m = chan_map.find(c); m != chan_map.end()) c = m->second;
    if (c > 15) return fail("invalid channel: ", c);
    if (n > 127) return fail("invalid note: ", n);
    if (von > 127) return fail("invalid velocity: ", von);
    if (voff > 127) return fail("invalid velocity: ", voff);

    const std::pair<std::uint8_t, std::uint8_t> key{c, n};
    // A limited note of length 0 asks to stop a held note rather than to start one; queue_action
    // produces it for an `End` duration, and also for a `Ticks` of 0.
    const bool stop_request = limited && len == 0;
    const auto it = sounding.find(key);
    // A key counts as busy only while the new start is before its stored end, so a note whose end
    // equals `s` frees the key at `s`; a held note stores HELD_NOTE as its end.
    if (it != sounding.end() && s < it->second) {
        if (!stop_request) {
            // Sequences pass `skip_allocated`, so an onset that meets a busy key is dropped
            // without error and the rest of the pattern goes on.
            if (skip_allocated) return {};
            return fail("already allocated note: ", n);
        }
        // A limited note already has its note-off queued at its end, so only a held note can be
        // stopped early.
        if (it->second != HELD_NOTE) return fail("cannot stop limited note: ", n);
        // Stop of a held note: its note-off now.
        if (record_messages) {
            auto off = MidiMessage::note_off(c, n, voff).encode(midi_ver);
            if (!off) return std::unexpected(std::move(off.error()));
            events[s].push_back(std::move(*off));
        } else if (auto v = check_version(); !v) {
            return v;
        }
        // Moving the end to `s` frees the key from tick `s` onward.
        it->second = s;
        return {};
    }

    // The key is free.
    const std::uint64_t end = limited ? sat_add(s, len) : HELD_NOTE;
    if (record_messages) {
        // A stop request on a free key reaches here with `end == s`: only a note-off is queued and
        // no note-on.
        if (end == s) {
            auto off = MidiMessage::note_off(c, n, voff).encode(midi_ver);
            if (!off) return std::unexpected(std::move(off.error()));
            events[s].push_back(std::move(*off));
        } else {
            auto on = MidiMessage::note_on(c, n, von).encode(midi_ver);
            if (!on) return std::unexpected(std::move(on.error()));
            // Both messages are encoded before either is pushed, so a failed encoding leaves
            // `events` unchanged.
            Result<Bytes> off;
            if (limited) {
                off = MidiMessage::note_off(c, n, voff).encode(midi_ver);
                if (!off) return std::unexpected(std::move(off.error()));
            }
            if (events.empty()) events.reserve(32);
            events[s].push_back(std::move(*on));
            if (limited) events[end].push_back(std::move(*off));
        }
    } else if (auto v = check_version(); !v) {
        return v;
    }
    // An entry whose end has passed is reused in place instead of being inserted again.
    if (it != sounding.end()) {
        it->second = end;
    } else {
        if (sounding.empty()) sounding.reserve(32);
        sounding.emplace(key, end);
    }
    return {};
}

Result<void> Sequencer::queue_control(const QueueControl& cc) {
    std::uint8_t c = cc.channel;
    if (auto m = chan_map.find(c); m != chan_map.end()) c = m->second;
    if (c > 15) return fail("invalid channel: ", c);
    if (cc.control > 127) return fail("invalid control: ", cc.control);
    if (cc.value > 127) return fail("invalid value: ", cc.value);
    // Without recording, a control change only validates its fields and the version.
    if (!record_messages) return check_version();
    auto bytes = MidiMessage::control_change(c, cc.control, cc.value).encode(midi_ver);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // A control change is queued at the current tick, never later.
    events[tick].push_back(std::move(*bytes));
    return {};
}

Result<void> Sequencer::queue_sequence(const QueueSequence& sq, std::uint32_t q, bool skip_allocated,
                                       WorkCheck check) {
    if (sq.pulses > sq.steps)
        return std::unexpected("pulses exceed steps: " + std::to_string(sq.pulses) + " > " +
                               std::to_string(sq.steps));
    // With 0 steps any offset is accepted; the pattern then has no onsets and EuclidPattern
    // reduces the offset to 0.
    if (sq.steps > 0 && sq.offset >= sq.steps)
        return std::unexpected("offset not below steps: " + std::to_string(sq.offset) +
                               " >= " + std::to_string(sq.steps));
    if (sq.step.kind == Duration::Kind::Begin) return std::unexpected(std::string("requires finite duration"));
    const auto step = sq.step.to_ticks(q);  // none for End and for Beats with denominator 0
    // A step of 0 ticks would put every onset on the same tick, so it is refused along with a
    // missing tick count.
    if (!step || *step == 0) return std::unexpected(std::string("ticks cannot be 0"));
    const std::uint64_t len = *step;
    const std::uint8_t von = sq.velocity.to_midi();
    // Only the onsets are visited: a pattern of few pulses over billions of steps costs little.
    std::size_t next = 0;
    // The work check runs once every WorkCheck::EVERY onsets, not per step, so its cost follows
    // the pulse count.
    std::uint32_t until_check = WorkCheck::EVERY;
    Result<void> result;
    EuclidPattern(sq.pulses, sq.steps, sq.offset).for_each_onset([&](std::uint32_t i) {
        if (--until_check == 0) {
            until_check = WorkCheck::EVERY;
            if (check.fn) check.fn(check.ctx);
        }
        // The empty-notes test sits inside the callback, so a pattern with no onsets and no notes
        // succeeds.
        if (sq.notes.empty()) {
            result = std::unexpected(std::string("sequence has no notes"));
            return false;
        }
        const Note& note = sq.notes[next];
        // Notes are taken round-robin: with three notes, onsets 0, 1, 2, 3 use notes 0, 1, 2, 0.
        next = next + 1 == sq.notes.size() ? 0 : next + 1;
        auto n = note.to_midi();
        if (!n) {
            result = std::unexpected(std::move(n.error()));
            return false;
        }
        // Onset `i` starts at `tick + i * len` and lasts `len`, with note-off velocity 0; for
        // example, tick 100, step 12 and onset 3 give start 136 and end 148.
        result = queue_note(sq.channel, *n, von, 0, sat_add(tick, sat_mul(i, len)), true, len, skip_allocated);
        // Returning false stops the walk, so `result` holds the first failure; with no onsets it
        // stays the default success.
        return result.has_value();
    });
    return result;
}

Result<void> Sequencer::queue_action(const Action& action, std::uint32_t q, bool skip_allocated,
                                     WorkCheck check) {
    if (const auto* qn = std::get_if<QueueNote>(&action.v)) {
        auto n = qn->note.to_midi();
        if (!n) return std::unexpected(std::move(n.error()));
        const std::uint8_t von = qn->velocity.to_midi();
        // An `End` duration sends its note-off with the note's own velocity; every other kind uses
        // 0.
        const std::uint8_t voff = qn->duration.kind == Duration::Kind::End ? von : 0;
        bool limited = true;
        std::uint64_t len = 0;
        switch (qn->duration.kind) {
            case Duration::Kind::Ticks: len = qn->duration.a; break;
            case Duration::Kind::Beats: {
                const auto t = qn->duration.to_ticks(q);
                if (!t) return std::unexpected("invalid duration: " + qn->duration.to_text());
                len = *t;
                break;
            }
            case Duration::Kind::End: len = 0; break;
            // `Begin` makes a held note with no end, which a later stop request or `stop` ends.
            case Duration::Kind::Begin: limited = false; break;
        }
        return queue_note(qn->channel, *n, von, voff, tick, limited, len, false);
    }
    if (const auto* sq = std::get_if<QueueSequence>(&action.v)) return queue_sequence(*sq, q, skip_allocated, check);
    return queue_control(std::get<QueueControl>(action.v));
}

std::vector<Bytes> Sequencer::next_tick(std::uint32_t q) {
    std::vector<Bytes> out;
    if (record_messages) {
        if (!events.empty()) {
            if (auto it = events.find(tick); it != events.end()) {
                out = std::move(it->second);
                events.erase(it);
            }
        }
        // The clock is sent every q/24 ticks; with q = 48 that is every 2nd tick, 24 clocks per 48
        // ticks, and any q below 48 gives `every` 0 or 1, so the clock goes out on each tick.
        const std::uint32_t every = q / 24;
        if (send_clock && (every == 0 || tick % every == 0)) {
            // The clock is put before the tick's other messages; if it fails to encode, the tick
            // simply has no clock.
            if (auto clock = MidiMessage::clock().encode(midi_ver)) out.insert(out.begin(), std::move(*clock));
        }
    }
    // The tick moves on even when nothing is recorded, so queue times stay correct in both modes.
    ++tick;
    return out;
}

void Sequencer::advance(std::uint64_t n) {
    if (!events.empty() && n > 0) {
        // Per-tick erasing costs `n` lookups and the full scan costs the map's size, so the
        // cheaper of the two is chosen.
        if (n <= events.size()) {
            for (std::uint64_t i = 0; i < n; ++i) events.erase(tick + i);
        } else {
            // Ticks tick .. tick + n − 1, modulo 2^64: (t − tick) < n.
            std::erase_if(events, [&](const auto& e) { return e.first - tick < n; });
        }
    }
    tick += n;
}

std::vector<Bytes> Sequencer::stop(WorkCheck check) {
    const std::uint64_t t = tick;
    std::vector<Bytes> offs;
    if (record_messages) {
        for (const auto& [key, end] : sounding) {
            // A note whose end equals the current tick still gets a note-off, since its queued
            // note-off at that tick has not been emitted yet.
            if (end < t) continue;
            if (auto off = MidiMessage::note_off(key.first, key.second, 0).encode(midi_ver))
                offs.push_back(std::move(*off));
        }
    }
    sounding.clear();
    tick = 0;
    // All pending events are dropped after the reset, with the work check still being called while
    // they go.
    drop_events(check);
    return offs;
}

void Sequencer::drop_events(WorkCheck check) {
    // `count()` is called once for each message dropped, so a tick holding very many messages
    // still reaches the check.
    WorkCount count(check);
    while (!events.empty()) {
        // The first node is erased in constant time; a tick can hold any number of messages.
        const auto first = events.begin();
        std::vector<Bytes>& messages = first->second;
        while (!messages.empty()) {
            messages.pop_back();
            count();
        }
        events.erase(first);
    }
    // A move from an empty map frees the bucket array without clearing it first.
    events = decltype(events){};
}

// ---- euclid -----------------------------------------------------------------------------

std::vector<bool> euclid(std::uint32_t pulses, std::uint32_t len, std::uint32_t offset) {
    // Builds the pattern as in Bjorklund's method; `pulses` above `len` is clamped to `len`.
    const std::int64_t n = len;
    const std::int64_t p = std::min<std::int64_t>(pulses, n);
    std::vector<bool> result(static_cast<std::size_t>(n));
    // An empty length returns at once, which also keeps the later `% size` away from 0.
    if (n == 0) return result;

    // Groups as strings of 0/1 bytes: short groups stay in the string's own buffer.
    std::vector<std::string> groups(static_cast<std::size_t>(n));
    // Starts with `p` one-element groups holding an onset, followed by `n − p` groups holding a
    // rest.
    for (std::int64_t i = 0; i < n; ++i) groups[static_cast<std::size_t>(i)].assign(1, i < p ? '\1' : '\0');

    std::int64_t r = n - p;
    std::int64_t m = std::min(r, p);
    std::int64_t big = std::max(r, p);
    // With no pulses the result is all rests; with every step a pulse, `m` is 0 and the result is
    // all onsets.
    if (p > 0 && (m >= 2 || n != p)) {
        do {
            const std::int64_t h = static_cast<std::int64_t>(groups.size());
            if (m <= 0 || 2 * m > h) break;  // never reached for pulses ≤ len (safety only)
            // Each round appends the last `m` groups onto the first `m`; for 3 pulses over 8 steps
            // the groups go 1×3,0×5, then 10×3,0×2, then 100,100,10, giving 10010010.
            for (std::int64_t k = 0; k < m; ++k)
                groups[static_cast<std::size_t>(k)] += groups[static_cast<std::size_t>(h - 1 - k)];
            groups.resize(static_cast<std::size_t>(h - m));
            r -= m;
            const std::int64_t rest = big - m;
            big = std::max(rest, m);
            m = std::min(rest, m);
        } while (r > 0 || m >= 2);
    }

    std::size_t i = 0;
    const std::size_t size = static_cast<std::size_t>(n);
    const std::size_t shift = offset % size;
    for (const auto& g : groups)
        for (char x : g) {
            // f[j] lands at (j − o) mod n, so that result[i] = f[(i + o) mod n].
            result[(i + size - shift) % size] = x != 0;
            ++i;
        }
    return result;
}

// ---- EuclidPattern ----------------------------------------------------------------------

std::int16_t EuclidPattern::add(std::int16_t head, std::int16_t tail, std::uint64_t repeat) {
    const Node& h = nodes_[static_cast<std::size_t>(head)];
    const Node& t = nodes_[static_cast<std::size_t>(tail)];
    nodes_[used_] = Node{h.length + repeat * t.length, h.onsets + repeat * t.onsets, head, tail,
                         static_cast<std::uint32_t>(repeat)};
    return static_cast<std::int16_t>(used_++);
}

// Mirrors `euclid` without building the groups: the pattern is `a_` copies of node `x_` followed
// by `b_` copies of node `y_`, and nodes share sub-patterns, so huge lengths need few nodes.
EuclidPattern::EuclidPattern(std::uint32_t pulses, std::uint32_t len, std::uint32_t offset)
    : pulses_(std::min(pulses, len)), len_(len), offset_(len == 0 ? 0 : offset % len) {
    // Leaves: a rest (node 0) and an onset (node 1).
    nodes_[0] = Node{1, 0, -1, -1, 0};
    nodes_[1] = Node{1, 1, -1, -1, 0};
    used_ = 2;
    // a groups x, then b groups y: the groups of `euclid` before its first round.
    x_ = 1;
    y_ = 0;
    a_ = pulses_;
    b_ = len_ - pulses_;
    if (len_ == 0) return;

    // The rounds of `euclid` with its own counters: r the rests, m and big the two counts.
    std::int64_t r = static_cast<std::int64_t>(b_);
    const std::int64_t p = pulses_;
    // The same entry test as `euclid`: no rounds for zero pulses or for all pulses.
    if (!(p > 0 && (std::min<std::int64_t>(r, p) >= 2 || len_ != pulses_))) return;
    for (;;) {
        if (std::min(a_, b_) == 0) break;
        std::uint64_t m = 0;
        if (a_ <= b_) {
            // Each round appends y to the a groups x, until fewer than a groups y are left.
            // With a = 1 the rounds go on only while rests remain.
            std::uint64_t t = b_ / a_;
            // Several rounds of `euclid` are folded into one: `t` rounds each add one `y` to every
            // `x` group.
            if (a_ == 1) t = std::min<std::uint64_t>(t, static_cast<std::uint64_t>(std::max<std::int64_t>(r, 1)));
            // For 3 over 8 this first gives x = 10 with a = 3 and b = 2; the other branch then
            // gives x = 100 (a = 2) and y = 10 (b = 1), the same 10010010.
            x_ = add(x_, y_, t);
            b_ -= t * a_;
            m = t * a_;
        } else {
            // The b groups y go onto the first b groups x; the other a − b groups x are left.
            const std::int16_t joined = add(x_, y_, 1);
            m = b_;
            y_ = x_;
            x_ = joined;
            const std::uint64_t left = a_ - b_;
            a_ = b_;
            b_ = left;
        }
        r -= static_cast<std::int64_t>(m);
        // The same stop rule as `euclid`'s loop, applied to the counters it keeps.
        if (!(r > 0 || std::min(a_, b_) >= 2)) break;
    }
}

// ---- TickClock --------------------------------------------------------------------------

Result<TickClock> TickClock::new_(std::uint32_t bpm) {
    // A BPM of 0 is refused, since no tick length follows from it.
    if (bpm == 0) return std::unexpected(std::string("BPM cannot be 0"));
    TickClock c;
    c.anchor = std::chrono::steady_clock::now();
    c.ticks = 0;
    c.ticks_per_beat = 48;
    c.bpm = bpm;
    return c;
}

std::chrono::nanoseconds TickClock::tick_length() const {
    constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
    // Ticks per minute are clamped to the 32-bit range and kept at least 1; for example, 120 BPM ×
    // 48 = 5760 gives 60e9 / 5760 = 10416666 ns per tick.
    std::uint64_t product = std::min<std::uint64_t>(std::uint64_t{bpm} * ticks_per_beat, u32_max);
    if (product == 0) product = 1;
    constexpr std::uint64_t sixty_seconds_ns = 60'000'000'000ull;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(sixty_seconds_ns / product));
}

Duration TickClock::elapsed_beats(std::uint64_t b) const {
    // A whole note is 4 beats; the result is floored: 300 ticks with b = 16 give 4800 / 192 = 25,
    // that is 25/16.
    const std::uint64_t whole = 4ull * ticks_per_beat;
    const std::uint64_t a = whole == 0 ? 0 : (ticks * b) / whole;
    return Duration::beats(a, b);
}

}  // namespace orvel
