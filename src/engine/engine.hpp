// The engine thread's state, its request loop and the one dispatch of every request.
//
// `Engine::run` owns the two channel ends while it runs and keeps pointers to them in
// `requests` and `responses`, so that handlers served between ticks (playback) can push
// replies and take requests; outside `run` both are null. Every reply goes out through
// `Engine::push` (a final one through `push_final`, into room made before its request was
// taken), which records a vanished reply receiver in `disconnected`: from then on
// nothing more is sent, playback ends at its next step and the loop ends (no further
// replies), the record being torn down as after `Shutdown`.
//
// Handlers: one member per request kind, `on_<request in snake case>`, taking its request
// struct by value (so a refusal can carry it whole: `not_available(std::move(r))`) and
// returning the final reply. They are grouped below by the file that defines them.
//
// Teardown (`Engine::drop`) runs exactly once: `run` calls it at its end, the destructor
// calls it for a record whose loop never ran; a moved-from record has nothing to tear down.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/busy_bound.hpp"
#include "engine/channel.hpp"
#include "engine/messages.hpp"
#include "engine/midi_backend.hpp"
#include "engine/priority.hpp"
#include "evolve.hpp"
#include "ga.hpp"
#include "sequencer.hpp"

namespace cantovia {

namespace detail {
// A "done" mark that a move hands over: the moved-from side counts as done.
struct OnceMark {
    bool done = false;
    OnceMark() = default;
    OnceMark(OnceMark&& o) noexcept : done(o.done) { o.done = true; }
    OnceMark& operator=(OnceMark&&) = delete;
};
}  // namespace detail

// The empty clip: no instructions, no fitness, empty comment, no `Config`, marked filled.
SharedClip empty_clip();

// A copy of `genome` that its holder may release with `release_clip`, its instructions and
// its comment copied a chunk at a time with `check` between.
std::shared_ptr<orvel::ClipGenome> copy_clip(const orvel::ClipGenome& genome, orvel::WorkCheck check);
// Drops `clip`; when this was the last holder, its instructions are destroyed a chunk at a
// time with `check` between.
void release_clip(std::shared_ptr<orvel::ClipGenome> clip, orvel::WorkCheck check);
// The same for a clip shared as const (the prefix, a queued clip): the engine's clips are
// built as `ClipGenome` and only shared as const, so the last holder may take one apart.
void release_clip(SharedClip clip, orvel::WorkCheck check);
// `release_clip` of the clip held there, if any; `held` is empty afterwards.
void release_clip(std::optional<SharedClip>& held, orvel::WorkCheck check);

struct Engine {
    std::shared_ptr<std::atomic<bool>> stop_flag;
    orvel::GeneticAlgorithm ga;
    std::shared_ptr<const orvel::Config> cfg;
    // The backend behind `midi_out` and `midi_conn`; declared before them so it outlives them.
    std::unique_ptr<MidiBackend> backend;
    std::optional<MidiClient> midi_out;
    std::optional<MidiConnection> midi_conn;
    orvel::TickClock clock;
    orvel::Sequencer seq;
    SharedClip prefix;
    std::optional<SharedClip> current_clip;
    std::optional<SharedClip> next_clip;
    bool shutdown = false;

    // The channel ends held by `run` (null outside it).
    Receiver<Request>* requests = nullptr;
    Sender<Reply>* responses = nullptr;
    // A reply found the receiving end gone: stop serving.
    bool disconnected = false;
    // Keeps a real-time engine thread from holding its core while it works without blocking.
    BusyBound busy;
    // `busy.check()` as the library's hook for its long loops.
    orvel::WorkCheck busy_check() {
        return {[](void* bound) { static_cast<BusyBound*>(bound)->check(); }, &busy};
    }

    // The record as engine start builds it: no MIDI client or connection, the empty prefix,
    // no current or queued clip, `shutdown` false.
    Engine(std::shared_ptr<std::atomic<bool>> stop_flag, orvel::GeneticAlgorithm ga,
           std::shared_ptr<const orvel::Config> cfg, std::unique_ptr<MidiBackend> backend, orvel::TickClock clock,
           orvel::Sequencer seq);
    Engine(Engine&&) noexcept = default;
    Engine& operator=(Engine&&) = delete;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    // ---- engine.cpp ----------------------------------------------------------------
    // The body of the engine thread: serve requests until `Shutdown` has been answered or a
    // channel has closed; then release `responses`, then `requests`, then tear down. A
    // request whose service runs out of memory gets `out_of_memory` as its final reply,
    // after `end_playback_out_of_memory`, and the loop serves on. No request is taken
    // before there is room for its final reply; while memory for it is short the loop
    // pauses and tries again, the request left waiting.
    void run(Receiver<Request> requests_end, Sender<Reply> responses_end);
    // Serves one request and returns its final reply (long requests push replies first).
    Reply handle_request(Request request);
    // The teardown; runs once.
    void drop();

    // Sends one reply (pushed or final); false, with `disconnected` set, when the receiving
    // end is gone or there is no reply channel. Sends nothing once disconnected. May throw
    // std::bad_alloc (the reply dropped).
    bool push(Reply reply);
    bool push(Sender<Reply>& to, Reply reply);

    // Room for the final reply of one request, made before the request is taken off the
    // request channel: a node of the reply channel and the text of an out-of-memory reply.
    // With it, sending the final reply allocates nothing and cannot fail for memory.
    struct ReplyRoom {
        Sender<Reply>::Slot slot;
        std::string text;  // capacity for the longest `out_of_memory` text
    };
    // Fills in what `room` lacks; throws std::bad_alloc (keeping what it had) when memory is short.
    static void make_room(ReplyRoom& room);
    // Sends a final reply into `room`'s slot, allocating nothing when `make_room` filled it;
    // otherwise as `push`.
    bool push_final(Sender<Reply>& to, ReplyRoom& room, Reply reply);

    // The refusal carrying the whole request.
    static Reply not_available(Request request);
    // The reply to a request whose service ran out of memory: `MidiSequencer` naming the
    // request's kind (`Request::v.index()`), "out of memory while serving EvolveGeneration".
    static Reply out_of_memory(std::size_t request_kind);
    // The same, its text written in `text`'s buffer: no allocation when that holds it (the
    // text of a `ReplyRoom` after `make_room`).
    static Reply out_of_memory(std::size_t request_kind, std::string& text);
    // After memory ran out: the schedule is given back, the sounding notes are silenced and
    // nothing counts as playing; the tick position and the anchor are reset.
    void end_playback_out_of_memory();
    // A handle is current: the present stamp and an index below the population size.
    bool is_current(const orvel::GenomeRef& ref) const;

    Reply on_get_send_midi_clock(Request::GetSendMidiClock r);
    Reply on_set_send_midi_clock(Request::SetSendMidiClock r);
    Reply on_set_clip_comment(Request::SetClipComment r);
    Reply on_update_clip(Request::UpdateClip r);
    Reply on_get_prefix_clip(Request::GetPrefixClip r);
    Reply on_update_prefix(Request::UpdatePrefix r);
    Reply on_get_current_clip(Request::GetCurrentClip r);
    Reply on_loop_next(Request::LoopNext r);
    Reply on_stop_playback(Request::StopPlayback r);
    Reply on_get_chan_map(Request::GetChanMap r);
    Reply on_get_mutation_prob(Request::GetMutationProb r);
    Reply on_set_mutation_prob(Request::SetMutationProb r);
    Reply on_get_bpm(Request::GetBpm r);
    Reply on_set_bpm(Request::SetBpm r);
    Reply on_shutdown(Request::Shutdown r);

    // ---- evolution.cpp -------------------------------------------------------------
    // One tournament and generation step: `GenerationAdvanced`, or `ClipsNeedEvaluation`
    // with nothing changed.
    Response evolve_generation();
    Response get_population_info();
    // The handle must be current.
    Response get_clip_info(const orvel::GenomeRef& ref);
    // The `ClipInfo` of the individual at a current handle.
    ClipInfo individual_info(const orvel::GenomeRef& ref);
    GenerationStats generation_stats() const;

    Reply on_evolve_generation(Request::EvolveGeneration r);
    Reply on_set_clip_fitness(Request::SetClipFitness r);
    Reply on_inc_clip_fitness(Request::IncClipFitness r);
    Reply on_auto_score_clip(Request::AutoScoreClip r);
    Reply on_auto_evaluate_next(Request::AutoEvaluateNext r);
    Reply on_get_population_info(Request::GetPopulationInfo r);
    Reply on_get_clip(Request::GetClip r);
    Reply on_get_clip_info(Request::GetClipInfo r);

    // ---- ports.cpp -----------------------------------------------------------------
    Reply on_get_midi_output_ports(Request::GetMidiOutputPorts r);
    Reply on_set_midi_output_port(Request::SetMidiOutputPort r);
    Reply on_unset_midi_output_port(Request::UnsetMidiOutputPort r);

    // ---- tick_loop.cpp -------------------------------------------------------------
    // Plays the duration's ticks in real time, serving requests between ticks. True when
    // played or the stop flag was found set; false when a `StopPlayback` was served (or the
    // reply receiver vanished).
    bool advance_ticks(orvel::Duration d, Receiver<Request>& requests_end, Sender<Reply>& responses_end);
    // Silences the sounding notes, drops the schedule and, unless `keep_position`, resets
    // the tick position and the clock's anchor. Returns `PlaybackStopped`.
    Response stop_playback(bool keep_position);

    // ---- playback.cpp --------------------------------------------------------------
    // One pass: `PlaybackFinished`, `PlaybackStopped` or `None`; `MidiSequencer` when memory
    // runs out during the pass (the notes are silenced, the schedule dropped, the engine
    // serves on). A request served between ticks that runs out ends the pass with
    // `ServedOutOfMemory` instead, which the request loop answers.
    Reply play_clip(SharedClip clip, std::optional<orvel::GenomeRef> clip_ref,
                       std::optional<std::uint64_t> generation, bool song, Receiver<Request>& requests_end,
                       Sender<Reply>& responses_end);
    // The pass itself, which may throw std::bad_alloc.
    Reply play_pass(SharedClip clip, std::optional<orvel::GenomeRef> clip_ref, std::optional<std::uint64_t> generation,
                    bool song, Receiver<Request>& requests_end, Sender<Reply>& responses_end);
    Reply on_play_clip(Request::PlayClip r);
    Reply on_play_clip_from_file(Request::PlayClipFromFile r);
    Reply on_loop_clips(Request::LoopClips r);

    // ---- files.cpp -----------------------------------------------------------------
    Reply on_edit_clip_instruction(Request::EditClipInstruction r);
    Reply on_update_population(Request::UpdatePopulation r);
    Reply on_clear_prefix(Request::ClearPrefix r);
    Reply on_load_clip_from_file(Request::LoadClipFromFile r);
    Reply on_save_clip_to_file(Request::SaveClipToFile r);
    Reply on_load_prefix_from_file(Request::LoadPrefixFromFile r);
    Reply on_load_population(Request::LoadPopulation r);
    Reply on_save_population(Request::SavePopulation r);
    Reply on_insert_chan_map(Request::InsertChanMap r);

private:
    detail::OnceMark torn_down_;
};

// Starts the engine thread running `Engine::run`. An exception escaping the loop is caught
// at the thread's top and printed on standard error ("engine thread failed: ..."); the
// channel ends close with it, so the other side sees the engine gone. If the thread cannot
// be started, the record is torn down, then `requests` and `responses` are released, and the
// std::system_error is rethrown. With `EnginePriority::RealTime` the thread first asks for
// real-time priority (`request_realtime_priority`), holding it under `busy`, and runs on at
// normal priority when refused.
std::thread spawn_engine(Engine engine, Receiver<Request> requests, Sender<Reply> responses,
                         EnginePriority priority = EnginePriority::Normal);

}  // namespace cantovia
