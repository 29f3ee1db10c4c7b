// The tick loop of playback: absolute pacing on the playback clock, the sending of each
// tick's messages, the requests served between ticks, and the silencing of a stop.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/tick_service.hpp"

namespace cantovia {

namespace {

using std::chrono::nanoseconds;

}  // namespace

bool refused_while_playing(const Request& r) {
    return r.is<Request::AutoEvaluateNext>() || r.is<Request::PlayClip>() || r.is<Request::PlayClipFromFile>() ||
           r.is<Request::LoopClips>();
}

bool serve_waiting_requests(Engine& engine, Receiver<Request>& requests_end, Sender<Reply>& responses_end) {
    bool stopped = false;
    Engine::ReplyRoom room;  // for the final reply of the next request taken
    // Only those waiting now: requests sent while these are served wait for the next tick,
    // so that a client answering every reply at once cannot hold the clock up.
    for (std::size_t waiting = requests_end.queued(); waiting > 0 && !engine.disconnected; --waiting) {
        engine.busy.check();
        try {
            Engine::make_room(room);
        } catch (const std::bad_alloc&) {
            break;  // no room for a reply: the request waits for the next tick
        }
        auto request = requests_end.try_recv();
        if (!request) break;
        stopped = stopped || request->is<Request::StopPlayback>();
        const std::size_t kind = request->v.index();
        Reply reply;
        try {
            reply = refused_while_playing(*request) ? Engine::not_available(std::move(*request))
                                                    : engine.handle_request(std::move(*request));
        } catch (const std::bad_alloc&) {
            // What the handler held is given back by now. The pass ends, so its schedule
            // goes too, before the reply is made; the request loop silences its notes and
            // answers the playing request, in room it made before taking it.
            engine.seq.drop_events(engine.busy_check());
            engine.push_final(responses_end, room, Engine::out_of_memory(kind, room.text));
            throw ServedOutOfMemory(kind);
        }
        engine.push_final(responses_end, room, std::move(reply));
    }
    return stopped;
}

namespace {

// Through the open connection, in order; without one the messages are dropped. A failed send
// is ignored. An empty message (the MIDI clock under MIDI 2.0) has nothing to send.
void send_to(const std::optional<MidiConnection>& conn, const std::vector<orvel::Bytes>& messages) {
    if (!conn) return;
    for (const auto& m : messages) {
        if (!m.empty()) (void)conn->send(m);
    }
}

}  // namespace

bool Engine::advance_ticks(orvel::Duration d, Receiver<Request>& requests_end, Sender<Reply>& responses_end) {
    // Open-ended waits (Begin, End, a Beats duration over 0) have no ticks: they last nothing.
    const std::uint64_t n = d.to_ticks(clock.ticks_per_beat).value_or(0);
    if (n == 0) return true;
    const std::uint64_t end =
        seq.tick > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                 : seq.tick + n;

    for (;;) {
        busy.check();
        if (stop_flag && stop_flag->load()) return true;
        if (disconnected) return false;

        const std::vector<orvel::Bytes> messages = seq.next_tick(clock.ticks_per_beat);
        (void)wait_for_tick(
            clock, [this] { return busy.ops->now(); },
            [this](nanoseconds d) {
                busy.will_block();
                busy.ops->sleep(d);
                busy.woke();
            });
        send_to(midi_conn, messages);

        // The request loop notices a request channel without a sender after playback.
        (void)serve_waiting_requests(*this, requests_end, responses_end);
        if (disconnected) return false;

        if (seq.tick == 0) return false;  // a StopPlayback was served
        if (seq.tick == end) return true;
    }
}

void change_tempo(orvel::TickClock& clock, std::uint32_t bpm) {
    if (bpm == clock.bpm) return;
    if (clock.ticks > 0) {
        // The last tick played was due at anchor + (ticks - 1) tick lengths: it becomes the
        // anchor, and the next tick is due one new tick length after it.
        const nanoseconds last = tick_wait::due_offset(clock.ticks - 1, clock.tick_length());
        if (last == nanoseconds::max()) {
            clock.ticks = 0;
        } else {
            clock.anchor += last;
            clock.ticks = 1;
        }
    }
    clock.bpm = bpm;
}

Response Engine::stop_playback(bool keep_position) {
    const std::uint64_t t = seq.tick;
    // The schedule can hold millions of messages: it is dropped with looks at the bound.
    const std::vector<orvel::Bytes> note_offs = seq.stop(busy_check());
    send_to(midi_conn, note_offs);
    if (keep_position) {
        seq.tick = t;
    } else {
        clock.ticks = 0;  // the next tick played anchors the schedule anew
    }
    return Response::PlaybackStopped{};
}

}  // namespace cantovia
