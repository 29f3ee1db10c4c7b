// Clip playback: one pass over the prefix and a clip, its progress messages, and the
// requests that start playback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>

#include "engine/engine.hpp"
#include "engine/tick_service.hpp"

namespace cantovia {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Seconds from the anchor to `now`, 0.0 before the first tick after a re-anchor.
float elapsed_real(const orvel::TickClock& clock, std::chrono::steady_clock::time_point now) {
    if (clock.ticks == 0) return 0.0f;
    if (now < clock.anchor) return 0.0f;
    const auto since = now - clock.anchor;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

// Instructions a pass runs between two looks at the busy bound.
constexpr std::uint32_t INSTRUCTIONS_PER_BUSY_CHECK = 64;

}  // namespace

std::shared_ptr<orvel::ClipGenome> copy_clip(const orvel::ClipGenome& genome, orvel::WorkCheck check) {
    auto copy = std::make_shared<orvel::ClipGenome>();
    copy->clip = orvel::copy_instructions(genome.clip, check);
    copy->fitness = genome.fitness;
    copy->comment = orvel::copy_text(genome.comment, check);
    copy->init = genome.init;
    copy->cfg = genome.cfg;
    return copy;
}

namespace {

// Nobody else holds it, and nobody can take it from here: it is ours to take apart. The fence
// orders the reads of a holder on another thread, before it let go, before what follows.
template <class Clip>
bool last_holder(const std::shared_ptr<Clip>& clip) {
    if (!clip || clip.use_count() != 1) return false;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer models no fences (GCC refuses them there); a holder on another thread
    // let go before its last request reached this one, through the channel's lock.
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    return true;
}

}  // namespace

void release_clip(std::shared_ptr<orvel::ClipGenome> clip, orvel::WorkCheck check) {
    if (last_holder(clip)) orvel::release_instructions(clip->clip, check);
}

void release_clip(SharedClip clip, orvel::WorkCheck check) {
    if (last_holder(clip)) orvel::release_instructions(const_cast<orvel::ClipGenome&>(*clip).clip, check);
}

void release_clip(std::optional<SharedClip>& held, orvel::WorkCheck check) {
    if (!held) return;
    SharedClip clip = std::move(*held);
    held.reset();
    release_clip(std::move(clip), check);
}

Reply Engine::play_clip(SharedClip clip, std::optional<orvel::GenomeRef> clip_ref,
                           std::optional<std::uint64_t> generation, bool song, Receiver<Request>& requests_end,
                           Sender<Reply>& responses_end) {
    // A step pattern can hold billions of onsets, each a scheduled note, and a pass allocates
    // as it goes (progress texts, the schedule, the tick's messages): running out of memory
    // anywhere in it ends the pass, not the engine.
    try {
        return play_pass(std::move(clip), std::move(clip_ref), generation, song, requests_end, responses_end);
    } catch (const std::bad_alloc&) {
        release_clip(current_clip, busy_check());
        seq.drop_events(busy_check());  // gives the memory back before the note-offs are made
        (void)stop_playback(false);
        return std::unexpected(EngineError{EngineError::MidiSequencer{"out of memory while queuing the clip's notes"}});
    }
}

Reply Engine::play_pass(SharedClip clip, std::optional<orvel::GenomeRef> clip_ref,
                        std::optional<std::uint64_t> generation, bool song, Receiver<Request>& requests_end,
                        Sender<Reply>& responses_end) {
    if (!clip) clip = empty_clip();
    // The pass's own holds: a prefix replaced while it plays, or a queued clip, may be left
    // to the pass alone, which then takes it apart with looks at the bound, however it ends.
    struct Held {
        Engine& e;
        SharedClip prefix;
        SharedClip clip;
        ~Held() {
            release_clip(std::move(prefix), e.busy_check());
            release_clip(std::move(clip), e.busy_check());
        }
    } held{*this, prefix ? prefix : empty_clip(), std::move(clip)};
    const SharedClip& pass_prefix = held.prefix;
    const SharedClip& pass_clip = held.clip;
    const auto& pre = pass_prefix->clip;
    const auto& body = pass_clip->clip;
    const auto P = static_cast<std::int64_t>(pre.size());
    const auto L = static_cast<std::int64_t>(body.size());
    const std::size_t bar = cfg ? cfg->beats_per_bar : 4;
    const bool skip_allocated = cfg && cfg->skip_allocated;
    const orvel::WorkCheck work_check = busy_check();

    std::unordered_set<std::int64_t> visited_jumps;
    bool leading_waits = true;

    if (!push(responses_end,
              Response::PlaybackStarted{ClipInfo{generation, body.size(), pass_clip->fitness,
                                                 orvel::copy_text(pass_clip->comment, work_check), clip_ref}}))
        return Response::None{};
    current_clip = pass_clip;

    const auto abandon = [&] {
        current_clip.reset();
        return Response::None{};
    };

    std::uint32_t since_check = 0;
    for (std::int64_t pos = -P; pos < L; ++pos) {
        if (++since_check == INSTRUCTIONS_PER_BUSY_CHECK) {
            since_check = 0;
            busy.check();
        }
        if (stop_flag && stop_flag->load()) {
            current_clip.reset();
            return stop_playback(false);
        }
        const orvel::Instruction& ins = pos < 0 ? pre[static_cast<std::size_t>(pos + P)]
                                                : body[static_cast<std::size_t>(pos)];
        const bool jump_taken = visited_jumps.contains(pos);
        if (!jump_taken) {
            Response::PlaybackProgress progress{pos, elapsed_real(clock, busy.ops->now()),
                                                clock.elapsed_beats(bar).to_text(), ins.to_text(work_check)};
            if (!push(responses_end, std::move(progress))) return abandon();
        }

        const bool waited = std::visit(
            Overloaded{
                [&](const orvel::Tick& t) {
                    if (leading_waits) return true;  // leading waits are skipped
                    return advance_ticks(t.duration, requests_end, responses_end);
                },
                [&](const orvel::Jmp& j) {
                    if (!jump_taken) {
                        visited_jumps.insert(pos);
                        // Never before the program's second instruction, once the loop adds one.
                        pos = std::max<std::int64_t>(pos + j.offset, -P);
                    }
                    return true;
                },
                [&](const orvel::Call& c) {
                    // A refused action is abandoned silently; what it queued before the refusal stays.
                    (void)seq.queue_action(c.action, clock.ticks_per_beat, skip_allocated, work_check);
                    return true;
                },
            },
            ins.v);
        if (!waited || disconnected) return abandon();
        leading_waits = leading_waits && std::holds_alternative<orvel::Tick>(ins.v);
    }

    const orvel::Duration tail = cfg ? cfg->clip_tail : orvel::Duration::ticks(0);
    if (!advance_ticks(tail, requests_end, responses_end) || disconnected) return abandon();
    if (!(song && cfg && cfg->song_continue)) (void)stop_playback(song);
    current_clip.reset();
    return Response::PlaybackFinished{};
}

// The handlers need the channel ends of the running loop. Called outside it, a pass plays
// with no request to take and its pushed replies dropped.
namespace {

template <class F>
Reply with_channel_ends(Engine& e, F&& play) {
    if (e.requests && e.responses) return play(*e.requests, *e.responses);
    auto [tx, rx] = make_channel<Reply>();
    Receiver<Request> no_requests;
    return play(no_requests, tx);  // `rx` lives until the pass is over
}

}  // namespace

Reply Engine::on_play_clip(Request::PlayClip r) {
    auto ind = ga.get(r.clip_ref);
    if (!ind) return not_available(std::move(r));
    // The pass plays a copy: the individual may change while it plays.
    auto clip = copy_clip((*ind)->genome, busy_check());
    const std::uint64_t generation = (*ind)->generation;
    Reply result = with_channel_ends(*this, [&](Receiver<Request>& rq, Sender<Reply>& rs) -> Reply {
        return play_clip(clip, r.clip_ref, generation, r.song, rq, rs);
    });
    release_clip(std::move(clip), busy_check());
    return result;
}

Reply Engine::on_play_clip_from_file(Request::PlayClipFromFile r) {
    orvel::ClipGenome genome;
    if (auto read = genome.load(r.path, busy_check()); !read)
        return std::unexpected(EngineError{EngineError::FileError{std::move(r.path), std::move(read.error())}});
    auto clip = std::make_shared<orvel::ClipGenome>(std::move(genome));
    Reply result = with_channel_ends(*this, [&](Receiver<Request>& rq, Sender<Reply>& rs) -> Reply {
        return play_clip(clip, std::nullopt, std::nullopt, true, rq, rs);
    });
    release_clip(std::move(clip), busy_check());
    return result;
}

Reply Engine::on_loop_clips(Request::LoopClips r) {
    return with_channel_ends(*this, [&](Receiver<Request>& rq, Sender<Reply>& rs) -> Reply {
        for (;;) {
            // The stop flag as the pass starts: a pass that began with it set and still
            // finished (its program had no instruction to notice it) ends the loop.
            const bool stop_at_start = stop_flag && stop_flag->load();
            const std::uint64_t tick_at_start = seq.tick;

            Reply result;
            if (next_clip) {
                SharedClip queued = std::move(*next_clip);
                next_clip.reset();
                result = play_clip(std::move(queued), std::nullopt, std::nullopt, true, rq, rs);
            } else {
                orvel::GenomeRef ref = ga.best();
                if (r.selector == ClipSelector::RandomClip) {
                    if (auto drawn = ga.sample(1); drawn && !drawn->empty()) ref = drawn->front();
                }
                auto ind = ga.get(ref);
                if (!ind) return not_available(std::move(r));  // an empty population: nothing to play
                const std::uint64_t generation = (*ind)->generation;
                auto copy = copy_clip((*ind)->genome, busy_check());
                result = play_clip(copy, ref, generation, true, rq, rs);
                release_clip(std::move(copy), busy_check());
            }
            if (!result || !result->is<Response::PlaybackFinished>()) return result;
            if (disconnected) return Response::None{};
            if (stop_at_start) return stop_playback(false);

            // A pass that played no tick took no time and no request: one silent tick (the
            // MIDI clock goes on) before the next, so that the loop keeps to the tempo and
            // the waiting requests are served.
            if (seq.tick == tick_at_start && !advance_ticks(orvel::Duration::ticks(1), rq, rs))
                return Response::None{};
            if (disconnected) return Response::None{};
        }
    });
}

}  // namespace cantovia
