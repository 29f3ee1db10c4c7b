// The pieces of the tick loop (tick_loop.cpp) that other engine code and tests use: the
// service of requests between ticks, the wait for a tick's due instant, and tempo changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>

#include "engine/engine.hpp"
#include "sequencer.hpp"

namespace cantovia {

// The requests refused while a clip plays: they would start playback or a long evaluation.
bool refused_while_playing(const Request& r);

// Thrown by `serve_waiting_requests` once a request it served has run out of memory and got
// its own final reply (`Engine::out_of_memory`): it ends the playing request, whose final
// reply `Engine::run` makes, naming the same request.
struct ServedOutOfMemory : std::exception {
    std::size_t request_kind;  // `Request::v.index()` of the request that ran out
    explicit ServedOutOfMemory(std::size_t kind) : request_kind(kind) {}
    const char* what() const noexcept override { return "out of memory while serving a request between ticks"; }
};

// Takes every request already waiting on `requests_end`, without waiting for more, and
// serves each at once in order of arrival, its final reply sent on `responses_end` into room
// made before the request was taken (`Engine::make_room`; without memory for it the request
// waits for the next call); the requests of `refused_while_playing` get
// `OperationNotAvailable`. Requests that arrive meanwhile wait for the next call. A request
// channel without a sender counts as empty.
// Stops when a reply finds the receiver gone. Returns true when a `StopPlayback` was among
// the requests served. A request that runs out of memory gets its error reply; then the
// schedule is dropped and `ServedOutOfMemory` ends the pass (the requests still waiting are
// served after it).
bool serve_waiting_requests(Engine& engine, Receiver<Request>& requests_end, Sender<Reply>& responses_end);

namespace tick_wait {

using std::chrono::nanoseconds;

// Below this quarter of the remaining time the wait spins instead of sleeping (the last 200 µs).
inline constexpr nanoseconds SPIN_QUARTER = std::chrono::microseconds(50);
// Clock reads one wait may spin for: far more than 200 µs takes on a running clock. Past it
// (a clock that stands still) the wait sleeps a spin quarter between reads instead.
inline constexpr std::uint32_t SPIN_READS = 1u << 16;

// c × tick length, held at the largest duration instead of wrapping.
inline nanoseconds due_offset(std::uint64_t c, nanoseconds tick) {
    const auto len = static_cast<std::uint64_t>(tick.count());
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max());
    if (len != 0 && c > max / len) return nanoseconds::max();
    return nanoseconds(static_cast<nanoseconds::rep>(c * len));
}

}  // namespace tick_wait

// Waits until the next tick of the clock is due on its absolute schedule and counts it,
// reading the time with `now()` and sleeping with `sleep(nanoseconds)`: a quarter of the
// rest again and again, spinning once that is below 50 µs. The first tick after a re-anchor
// (`ticks` 0) sets the anchor to now and is due at once. False when the tick was already due.
template <class Now, class Sleep>
bool wait_for_tick(orvel::TickClock& clock, Now&& now, Sleep&& sleep) {
    using tick_wait::nanoseconds;
    const std::uint64_t c = clock.ticks;
    clock.ticks = c + 1;
    if (c == 0) {
        clock.anchor = now();
        return false;
    }
    const nanoseconds due = tick_wait::due_offset(c, clock.tick_length());
    bool waited = false;
    std::uint32_t spins = 0;
    for (;;) {
        const auto at = now();
        const nanoseconds since =
            at < clock.anchor ? nanoseconds::zero() : std::chrono::duration_cast<nanoseconds>(at - clock.anchor);
        if (since >= due) return waited;
        waited = true;
        nanoseconds quarter = (due - since) / 4;
        if (quarter < tick_wait::SPIN_QUARTER) {
            if (++spins <= tick_wait::SPIN_READS) continue;
            quarter = tick_wait::SPIN_QUARTER;
        }
        sleep(quarter);  // a sleep cut short by a signal is resumed by the library
    }
}

// Sets the clock's tempo without moving any tick earlier: the schedule is re-anchored on the
// due instant of the last tick played, so the next tick is due one tick length at the new
// tempo after it. The tempo already in force changes nothing; before the first tick after a
// re-anchor only the tempo changes.
void change_tempo(orvel::TickClock& clock, std::uint32_t bpm);

}  // namespace cantovia
