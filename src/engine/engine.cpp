// The engine record, its request loop, the dispatch, the simple requests and the teardown.
#include "engine/engine.hpp"
#include "engine/tick_service.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <exception>
#include <iostream>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace cantovia {

namespace {

// Inherits each lambda's call operator, so `std::visit` calls the one that takes the active
// alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The names of the request kinds, in `Request::Variant` order, for out-of-memory replies.
constexpr std::string_view REQUEST_NAMES[] = {
    "GetMidiOutputPorts", "SetMidiOutputPort", "UnsetMidiOutputPort", "GetSendMidiClock", "SetSendMidiClock",
    "EvolveGeneration", "SetClipFitness", "IncClipFitness", "AutoScoreClip", "AutoEvaluateNext",
    "GetPopulationInfo", "GetClip", "GetClipInfo", "EditClipInstruction", "SetClipComment",
    "UpdateClip", "UpdatePopulation", "GetPrefixClip", "UpdatePrefix", "ClearPrefix",
    "GetCurrentClip", "PlayClip", "PlayClipFromFile", "LoopClips", "LoopNext",
    "StopPlayback", "LoadClipFromFile", "SaveClipToFile", "LoadPrefixFromFile", "LoadPopulation",
    "SavePopulation", "GetChanMap", "InsertChanMap", "GetMutationProb", "SetMutationProb",
    "GetBpm", "SetBpm", "Shutdown",
};
// Keeps the name table in step with the variant. A new request kind without a name stops the
// build.
static_assert(std::size(REQUEST_NAMES) == std::variant_size_v<Request::Variant>);
constexpr std::string_view OUT_OF_MEMORY_PREFIX = "out of memory while serving ";
constexpr std::string_view UNKNOWN_REQUEST = "a request";
// The longest reply text, worked out at compile time so that `make_room` can reserve it ahead.
// Example: the prefix is 28 characters and the longest name, such as "UnsetMidiOutputPort", is 19,
// which gives 47.
constexpr std::size_t LONGEST_OUT_OF_MEMORY_TEXT =
    OUT_OF_MEMORY_PREFIX.size() +
    std::max(UNKNOWN_REQUEST.size(),
             std::ranges::max(REQUEST_NAMES, {}, [](std::string_view n) { return n.size(); }).size());

// The pause before the loop tries again to make room for a reply.
constexpr std::chrono::milliseconds ROOM_RETRY_PAUSE{1};

}  // namespace

// Stands for "no prefix", so `prefix` is never null while the engine is up. It is marked `init`,
// as `on_update_clip` marks every clip it stores.
SharedClip empty_clip() {
    auto clip = std::make_shared<orvel::ClipGenome>();
    clip->init = true;
    return clip;
}

// The prefix starts as an empty clip rather than null, so `on_get_prefix_clip` always has a clip
// to return.
Engine::Engine(std::shared_ptr<std::atomic<bool>> stop_flag_, orvel::GeneticAlgorithm ga_,
               std::shared_ptr<const orvel::Config> cfg_, std::unique_ptr<MidiBackend> backend_,
               orvel::TickClock clock_, orvel::Sequencer seq_)
    : stop_flag(std::move(stop_flag_)),
      ga(std::move(ga_)),
      cfg(std::move(cfg_)),
      backend(std::move(backend_)),
      clock(clock_),
      seq(std::move(seq_)),
      prefix(empty_clip()) {}

// `drop` returns at once after its first run. The destructor therefore does nothing more after
// `run` has already torn down.
Engine::~Engine() {
    try {
        drop();
    } catch (...) {
        // A destructor must not throw; the teardown is best effort here.
    }
}

// ---- the loop ---------------------------------------------------------------------

void Engine::run(Receiver<Request> requests_end, Sender<Reply> responses_end) {
    // Clears the engine's pointers to the channel ends on every way out of `run`, including an
    // exception, so `push` never reaches an end that has been destroyed.
    struct Ends {
        Engine& e;
        ~Ends() {
            e.requests = nullptr;
            e.responses = nullptr;
        }
    } hold{*this};
    requests = &requests_end;
    responses = &responses_end;

    // Moving a request or a reply must not throw. Once memory is set aside, taking a request and
    // queueing its final reply cannot fail halfway.
    static_assert(std::is_nothrow_move_constructible_v<Reply> && std::is_nothrow_move_constructible_v<Request>);
    ReplyRoom room;  // for the final reply of the next request
    while (!shutdown && !disconnected) {
        try {
            // Room is made before a request is taken. A request leaves the channel only when its
            // final reply can be queued without allocating.
            make_room(room);
        } catch (const std::bad_alloc&) {
            // The request stays queued until there is memory to answer it.
            if (responses_end.receiver_gone() || (requests_end.sender_gone() && requests_end.queued() == 0)) break;
            // The loop ends if no one can read replies or no request can still come. Otherwise it
            // gives the real-time priority back, pauses, and starts a new busy run.
            busy.will_block();
            busy.ops->sleep(ROOM_RETRY_PAUSE);
            busy.woke();
            continue;
        }
        // A request already waiting is more work without a rest; only a wait that found the
        // channel empty blocks.
        std::optional<Request> request;
        // A `Disconnected` result leaves `request` empty, and the loop ends just below.
        if (auto waiting = requests_end.try_recv()) {
            request = std::move(*waiting);
            // A request taken without waiting continues the current busy run, so it is counted
            // against the bound.
            busy.check();
        } else if (waiting.error() == TryRecvError::Empty) {
            busy.will_block();
            request = requests_end.recv();
            busy.woke();
        }
        if (!request) break;  // no sending end left
        // The kind is read before the request is moved into the handler, so an out-of-memory reply
        // can still name it.
        const std::size_t kind = request->v.index();
        Reply reply;
        std::optional<std::size_t> ran_out;  // the kind of the request that ran out of memory
        try {
            reply = handle_request(std::move(*request));
        } catch (const ServedOutOfMemory& e) {
            // A request served between ticks ran out and has its reply: the pass ends with the
            // same cause.
            ran_out = e.request_kind;
        } catch (const std::bad_alloc&) {
            // The unwinding has given back what the handler held; a pass it ran has ended.
            ran_out = kind;
        }
        // Playback ends first so that the memory it held is given back before the reply is made.
        if (ran_out) {
            try {
                end_playback_out_of_memory();
            } catch (const std::bad_alloc&) {
                // Still short: the notes left sounding are silenced by the next stop.
            }
            // The text goes into `room.text`, whose capacity was reserved for the longest text.
            // Building this reply therefore needs no new allocation.
            reply = out_of_memory(*ran_out, room.text);
        }
        // Uses the slot reserved in `make_room`. False means the reply receiver is gone, which
        // ends the loop.
        if (!push_final(responses_end, room, std::move(reply))) break;
    }

    // The replies end is closed before the requests end, and both before `drop`. A caller waiting
    // for a reply sees the engine gone before the long teardown.
    requests = nullptr;
    responses = nullptr;
    { Sender<Reply> released = std::move(responses_end); }
    { Receiver<Request> released = std::move(requests_end); }
    drop();
}

// Outside `run`, `responses` is null, and a push marks the engine disconnected.
bool Engine::push(Reply reply) {
    if (!responses) {
        disconnected = true;
        return false;
    }
    return push(*responses, std::move(reply));
}

// Once disconnected, nothing is sent again, and every later push returns false.
bool Engine::push(Sender<Reply>& to, Reply reply) {
    if (disconnected) return false;
    if (!to.send(std::move(reply))) disconnected = true;
    return !disconnected;
}

// Refills only what the last request used. `push_final` always takes the slot, while the text is
// taken only by an out-of-memory reply.
void Engine::make_room(ReplyRoom& room) {
    if (!room.slot) room.slot = Sender<Reply>::reserve();
    if (room.text.capacity() < LONGEST_OUT_OF_MEMORY_TEXT) room.text.reserve(LONGEST_OUT_OF_MEMORY_TEXT);
}

// Uses the slot made ahead instead of allocating, and can leave `room.slot` empty for the next
// `make_room`.
bool Engine::push_final(Sender<Reply>& to, ReplyRoom& room, Reply reply) {
    if (disconnected) return false;
    if (!to.send(std::move(room.slot), std::move(reply))) disconnected = true;
    return !disconnected;
}

// The request is handed back inside the error, so the caller gets its own data back.
Reply Engine::not_available(Request request) {
    return std::unexpected(EngineError{EngineError::OperationNotAvailable{std::move(request)}});
}

// Builds its text in a fresh string, so unlike the room version this one may allocate.
Reply Engine::out_of_memory(std::size_t request_kind) {
    std::string text;
    return out_of_memory(request_kind, text);
}

Reply Engine::out_of_memory(std::size_t request_kind, std::string& text) {
    text.assign(OUT_OF_MEMORY_PREFIX);
    // A kind outside the table is named "a request". For example, kind 0 gives "out of memory
    // while serving GetMidiOutputPorts".
    text += request_kind < std::size(REQUEST_NAMES) ? REQUEST_NAMES[request_kind] : UNKNOWN_REQUEST;
    return std::unexpected(EngineError{EngineError::MidiSequencer{std::move(text)}});
}

// The queued events are dropped before `stop_playback` makes the note-offs, so their memory is
// free for that step.
void Engine::end_playback_out_of_memory() {
    release_clip(current_clip, busy_check());
    seq.drop_events(busy_check());  // gives the memory back before the note-offs are made
    (void)stop_playback(false);
}

// A reference counts as current while the genetic algorithm can still look it up.
bool Engine::is_current(const orvel::GenomeRef& ref) const { return ga.get(ref).has_value(); }

// Each alternative is moved out of the variant into its own handler, which returns the reply for
// that kind.
Reply Engine::handle_request(Request request) {
    return std::visit(
        Overloaded{
            [&](Request::GetMidiOutputPorts& r) { return on_get_midi_output_ports(std::move(r)); },
            [&](Request::SetMidiOutputPort& r) { return on_set_midi_output_port(std::move(r)); },
            [&](Request::UnsetMidiOutputPort& r) { return on_unset_midi_output_port(std::move(r)); },
            [&](Request::GetSendMidiClock& r) { return on_get_send_midi_clock(std::move(r)); },
            [&](Request::SetSendMidiClock& r) { return on_set_send_midi_clock(std::move(r)); },
            [&](Request::EvolveGeneration& r) { return on_evolve_generation(std::move(r)); },
            [&](Request::SetClipFitness& r) { return on_set_clip_fitness(std::move(r)); },
            [&](Request::IncClipFitness& r) { return on_inc_clip_fitness(std::move(r)); },
            [&](Request::AutoScoreClip& r) { return on_auto_score_clip(std::move(r)); },
            [&](Request::AutoEvaluateNext& r) { return on_auto_evaluate_next(std::move(r)); },
            [&](Request::GetPopulationInfo& r) { return on_get_population_info(std::move(r)); },
            [&](Request::GetClip& r) { return on_get_clip(std::move(r)); },
            [&](Request::GetClipInfo& r) { return on_get_clip_info(std::move(r)); },
            [&](Request::EditClipInstruction& r) { return on_edit_clip_instruction(std::move(r)); },
            [&](Request::SetClipComment& r) { return on_set_clip_comment(std::move(r)); },
            [&](Request::UpdateClip& r) { return on_update_clip(std::move(r)); },
            [&](Request::UpdatePopulation& r) { return on_update_population(std::move(r)); },
            [&](Request::GetPrefixClip& r) { return on_get_prefix_clip(std::move(r)); },
            [&](Request::UpdatePrefix& r) { return on_update_prefix(std::move(r)); },
            [&](Request::ClearPrefix& r) { return on_clear_prefix(std::move(r)); },
            [&](Request::GetCurrentClip& r) { return on_get_current_clip(std::move(r)); },
            [&](Request::PlayClip& r) { return on_play_clip(std::move(r)); },
            [&](Request::PlayClipFromFile& r) { return on_play_clip_from_file(std::move(r)); },
            [&](Request::LoopClips& r) { return on_loop_clips(std::move(r)); },
            [&](Request::LoopNext& r) { return on_loop_next(std::move(r)); },
            [&](Request::StopPlayback& r) { return on_stop_playback(std::move(r)); },
            [&](Request::LoadClipFromFile& r) { return on_load_clip_from_file(std::move(r)); },
            [&](Request::SaveClipToFile& r) { return on_save_clip_to_file(std::move(r)); },
            [&](Request::LoadPrefixFromFile& r) { return on_load_prefix_from_file(std::move(r)); },
            [&](Request::LoadPopulation& r) { return on_load_population(std::move(r)); },
            [&](Request::SavePopulation& r) { return on_save_population(std::move(r)); },
            [&](Request::GetChanMap& r) { return on_get_chan_map(std::move(r)); },
            [&](Request::InsertChanMap& r) { return on_insert_chan_map(std::move(r)); },
            [&](Request::GetMutationProb& r) { return on_get_mutation_prob(std::move(r)); },
            [&](Request::SetMutationProb& r) { return on_set_mutation_prob(std::move(r)); },
            [&](Request::GetBpm& r) { return on_get_bpm(std::move(r)); },
            [&](Request::SetBpm& r) { return on_set_bpm(std::move(r)); },
            [&](Request::Shutdown& r) { return on_shutdown(std::move(r)); },
        },
        request.v);
}

// ---- the simple requests ------------------------------------------------------------

Reply Engine::on_get_send_midi_clock(Request::GetSendMidiClock) { return Response::SendMidiClock{seq.send_clock}; }

Reply Engine::on_set_send_midi_clock(Request::SetSendMidiClock r) {
    seq.send_clock = r.send_clock;
    return Response::Ack{};
}

Reply Engine::on_set_clip_comment(Request::SetClipComment r) {
    auto ind = ga.get_mut(r.clip_ref);
    // An unknown reference hands the whole request back as `OperationNotAvailable`.
    if (!ind) return not_available(std::move(r));
    (*ind)->genome.comment = std::move(r.comment);
    return Response::Ack{};
}

Reply Engine::on_update_clip(Request::UpdateClip r) {
    auto ind = ga.get_mut(r.clip_ref);
    if (!ind) return not_available(std::move(r));
    // The stored clip always gets the engine's config and `init` set, whatever the request
    // carried.
    orvel::ClipGenome clip = std::move(r.clip);
    clip.cfg = cfg;
    clip.init = true;
    // The old instructions are taken apart in pieces, with looks at the bound, before the genome
    // is overwritten.
    orvel::release_instructions((*ind)->genome.clip, busy_check());
    (*ind)->genome = std::move(clip);  // the generation of birth stays
    return Response::Ack{};
}

Reply Engine::on_get_prefix_clip(Request::GetPrefixClip) { return Response::ClipGenome{prefix}; }

Reply Engine::on_update_prefix(Request::UpdatePrefix r) {
    // A null clip in the request becomes an empty clip, keeping `prefix` non-null. The old prefix
    // is released piece by piece.
    release_clip(std::exchange(prefix, r.clip ? std::move(r.clip) : empty_clip()), busy_check());
    return Response::Ack{};
}

Reply Engine::on_get_current_clip(Request::GetCurrentClip r) {
    if (!current_clip) return not_available(std::move(r));
    return Response::ClipGenome{*current_clip};
}

Reply Engine::on_loop_next(Request::LoopNext r) {
    // The clip it replaces can be long, and this is served between ticks: taken apart with
    // looks at the bound when this was its last holder.
    release_clip(next_clip, busy_check());
    // `next_clip` may become null here when the request carries none.
    next_clip = std::move(r.clip);
    return Response::Ack{};
}

Reply Engine::on_stop_playback(Request::StopPlayback) { return stop_playback(false); }

Reply Engine::on_get_chan_map(Request::GetChanMap) {
    Response::ChanMap map;
    // The entries are copied in `chan_map`'s own iteration order.
    map.entries.reserve(seq.chan_map.size());
    for (const auto& [lane, channel] : seq.chan_map) map.entries.emplace_back(lane, channel);
    return map;
}

Reply Engine::on_get_mutation_prob(Request::GetMutationProb) { return Response::MutationProb{ga.mut_prob}; }

Reply Engine::on_set_mutation_prob(Request::SetMutationProb r) {
    // The accepted range runs from 0 to 1 inclusive. The error carries the rejected value.
    const float p = r.probability;
    if (!(p >= 0.0f && p <= 1.0f))  // NaN fails both comparisons
        return std::unexpected(EngineError{EngineError::InvalidMutationProbability{p}});
    ga.mut_prob = p;
    return Response::Ack{};
}

Reply Engine::on_get_bpm(Request::GetBpm) { return Response::Bpm{clock.bpm}; }

Reply Engine::on_set_bpm(Request::SetBpm r) {
    // Zero is refused before `change_tempo` is called, so the clock never gets a zero tempo.
    if (r.bpm == 0) return std::unexpected(EngineError{EngineError::InvalidBpm{0}});
    change_tempo(clock, r.bpm);
    return Response::Ack{};
}

Reply Engine::on_shutdown(Request::Shutdown) {
    // The loop sees `shutdown` only after this Ack has been queued, so the caller still gets its
    // reply.
    shutdown = true;
    return Response::Ack{};
}

// ---- teardown -----------------------------------------------------------------------

void Engine::drop() {
    // The flag makes `drop` run once, whether it is called by `run`, by the thread's error path,
    // by `spawn_engine`, or by the destructor.
    if (torn_down_.done) return;
    torn_down_.done = true;
    // Playback stops first, while the sequencer and the backend still exist to silence the notes.
    stop_playback(false);
    stop_flag.reset();
    // Big clips are taken apart a chunk at a time, looking at the bound between.
    for (orvel::Individual& ind : ga.population) orvel::release_instructions(ind.genome.clip, busy_check());
    ga = orvel::GeneticAlgorithm{};
    cfg.reset();
    midi_out.reset();
    midi_conn.reset();
    seq = orvel::Sequencer{};
    // The prefix is moved into `release_clip`, then reset, so it is null after teardown.
    release_clip(std::move(prefix), busy_check());
    prefix.reset();
    release_clip(current_clip, busy_check());
    release_clip(next_clip, busy_check());
}

// ---- the engine thread -------------------------------------------------------------

namespace {

// Keeps the engine and both channel ends together in one heap object, so the thread can own them
// all.
struct EngineThreadParts {
    Engine engine;
    Receiver<Request> requests;
    Sender<Reply> responses;
};

void engine_thread_main(std::unique_ptr<EngineThreadParts> parts, EnginePriority priority) {
    // The bound is switched on only when real-time priority was actually granted. Otherwise it
    // stays off.
    if (priority == EnginePriority::RealTime) {
        if (const std::optional<int> granted = request_realtime_priority()) parts->engine.busy.hold(*granted);
    }
    try {
        parts->engine.run(std::move(parts->requests), std::move(parts->responses));
        return;
    } catch (const orvel::FatalError& e) {
        std::cerr << "engine thread failed: " << e.message << '\n';
    } catch (const std::exception& e) {
        std::cerr << "engine thread failed: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "engine thread failed: unknown exception\n";
    }
    // Close the channels first so the other side sees the engine gone, then tear down.
    try {
        { Sender<Reply> released = std::move(parts->responses); }
        { Receiver<Request> released = std::move(parts->requests); }
        // Reached only after an exception. Teardown runs here because `run` did not get to its own
        // `drop`.
        parts->engine.drop();
    } catch (...) {
        std::cerr << "engine thread failed: teardown failed\n";
    }
}

}  // namespace

std::thread spawn_engine(Engine engine, Receiver<Request> requests, Sender<Reply> responses,
                         EnginePriority priority) {
    auto parts = std::make_unique<EngineThreadParts>(
        EngineThreadParts{std::move(engine), std::move(requests), std::move(responses)});
    // The lambda captures only a raw pointer. If the thread cannot start, `parts` still owns
    // everything and the catch below tears it down.
    EngineThreadParts* raw = parts.get();
    try {
        std::thread t([raw, priority] { engine_thread_main(std::unique_ptr<EngineThreadParts>(raw), priority); });
        parts.release();  // the thread owns the parts now
        return t;
    } catch (const std::system_error&) {
        // The thread never started, so the teardown runs here before the error is thrown on.
        parts->engine.drop();
        { Receiver<Request> released = std::move(parts->requests); }
        { Sender<Reply> released = std::move(parts->responses); }
        throw;
    }
}

}  // namespace cantovia
