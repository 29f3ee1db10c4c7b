// Scheduling of the engine thread: real-time priority when the system grants it.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace cantovia {

// What the engine thread asks for when it starts.
enum class EnginePriority { Normal, RealTime };

// The SCHED_FIFO priority a real-time engine asks for: above every normal thread, below the
// audio servers it feeds however they got theirs, so that the sequencer never holds up the
// synthesizer. Under an rtprio limit they run high (PipeWire 83-88, JACK as set, often
// 70-89); where RealtimeKit grants them it caps them at 20 (PipeWire), and the servers' own
// defaults are lower still (JACK 10 with its clients at 9, PulseAudio 5). The kernel's
// interrupt threads run at 50.
inline constexpr int ENGINE_RT_PRIORITY = 4;

// Puts the calling thread under SCHED_FIFO at ENGINE_RT_PRIORITY, or at the `rtprio` limit
// when that is lower; children it forks start at normal priority. The priority granted, or
// the system's reason for refusing (the thread then stays as it was).
std::expected<int, std::string> make_thread_realtime();

// The warning said on standard output when real-time priority is refused.
std::string realtime_refused_line(const std::string& reason);

// Asks for real-time priority for the calling thread; a refusal is said once per process
// on standard output. The priority granted.
std::optional<int> request_realtime_priority();

}  // namespace cantovia
