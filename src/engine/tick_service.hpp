// The service of requests between the ticks of a playing clip (tick_loop.cpp), shared with
// the clip loop of playback.cpp.
#pragma once

#include "engine/engine.hpp"

namespace cantovia {

// The requests refused while a clip plays: they would start playback or a long evaluation.
bool refused_while_playing(const Request& r);

// Takes every request already waiting on `requests_end`, without waiting for more, and
// serves each at once in order of arrival, its final reply sent on `responses_end`; the
// requests of `refused_while_playing` get `OperationNotAvailable`. Requests that arrive
// meanwhile wait for the next call. A request channel without a sender counts as empty.
// Stops when a reply finds the receiver gone. Returns true when a `StopPlayback` was among
// the requests served.
bool serve_waiting_requests(Engine& engine, Receiver<Request>& requests_end, Sender<Reply>& responses_end);

}  // namespace cantovia
