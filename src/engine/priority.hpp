// Scheduling of the engine thread: real-time priority when the system grants it.
#pragma once

#include <expected>
#include <string>

namespace cantovia {

// What the engine thread asks for when it starts.
enum class EnginePriority { Normal, RealTime };

// The SCHED_FIFO priority a real-time engine asks for: above every normal thread, below the
// kernel's interrupt threads (50) and the audio servers' threads (JACK and PipeWire run at
// 60 to 90), so that the synthesizer it feeds is never held up by the sequencer.
inline constexpr int ENGINE_RT_PRIORITY = 40;

// Puts the calling thread under SCHED_FIFO at ENGINE_RT_PRIORITY, or at the `rtprio` limit
// when that is lower; children it forks start at normal priority. The priority granted, or
// the system's reason for refusing (the thread then stays as it was).
std::expected<int, std::string> make_thread_realtime();

// The warning said on standard output when real-time priority is refused.
std::string realtime_refused_line(const std::string& reason);

// Asks for real-time priority for the calling thread; a refusal is said once per process
// on standard output. True when granted.
bool request_realtime_priority();

}  // namespace cantovia
