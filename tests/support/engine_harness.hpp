// An engine run as engine start runs it, driven only through its two channels.
//
//     EngineHarness h;                                   // default test config, 120 BPM
//     auto replies = h.request(Request::AutoEvaluateNext{5});
//     // replies: AutoEvaluationScheduled, ..., AutoEvolutionComplete (the final one)
//     Reply r = h.call(Request::GetBpm{});              // a request without pushed replies
//
// Waiting is always on replies (with a generous time limit so that a fault fails the test
// instead of hanging it). The destructor sets the stop flag, sends `Shutdown` and joins.
// `response_as<T>`, `error_as<T>` and `expect_refused` check a reply's kind in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/channel.hpp"
#include "engine/engine.hpp"
#include "engine/messages.hpp"
#include "support/fake_backend.hpp"
#include "support/test_config.hpp"

namespace cantovia {

inline constexpr std::chrono::seconds REPLY_TIMEOUT{30};
// For a request whose work is bounded but long (it fills a limited address space, say): a
// slow or busy machine takes what it takes; only a hang goes past this.
inline constexpr std::chrono::minutes LONG_WORK_TIMEOUT{10};

// The engine record as engine start builds it: a population made by GeneticAlgorithm::new_
// from the shared record, a clock at `bpm`, a Sequencer for the record's send_clock and
// midi_ver, the empty prefix, the given backend.
Engine make_test_engine(std::shared_ptr<const orvel::Config> cfg, std::shared_ptr<std::atomic<bool>> stop_flag,
                        std::unique_ptr<MidiBackend> backend, std::uint32_t bpm = 120);

// True when `reply` is one that `sent` pushes before its final reply: the scheduling,
// clip and generation replies of `AutoEvaluateNext`; `PlaybackStarted` and
// `PlaybackProgress` of the playing requests. (Replies of requests served between ticks
// are not told apart here; use `collect_until` for those.)
bool is_pushed(const Request& sent, const Reply& reply);

// ---- reply checks ------------------------------------------------------------------
// The response of kind T (a copy), or a default one after a failed expectation.
template <class T>
T response_as(const Reply& r) {
    EXPECT_TRUE(r && r->is<T>()) << orvel::debug_line(fmt_debug(r));
    return r && r->is<T>() ? std::get<T>(r->v) : T{};
}

template <class T>
T error_as(const Reply& r) {
    EXPECT_TRUE(!r && r.error().is<T>()) << orvel::debug_line(fmt_debug(r));
    return !r && r.error().is<T>() ? std::get<T>(r.error().v) : T{};
}

// The refusal carries the request as it was sent.
inline void expect_refused(const Reply& r, const Request& sent) {
    const auto& e = error_as<EngineError::OperationNotAvailable>(r);
    EXPECT_EQ(orvel::debug_line(fmt_debug(e.request)), orvel::debug_line(fmt_debug(sent)));
}

class EngineHarness {
public:
    explicit EngineHarness(orvel::Config config = default_test_config(), std::uint32_t bpm = 120,
                           EnginePriority priority = EnginePriority::Normal);
    // Runs an engine built by the caller (its backend and clip record are the caller's).
    EngineHarness(Engine engine, std::shared_ptr<std::atomic<bool>> stop_flag,
                  EnginePriority priority = EnginePriority::Normal);
    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;
    ~EngineHarness();

    bool send(Request r) { return requests.send(std::move(r)); }
    // The next reply; nullopt on time-out or when the engine side is gone.
    std::optional<Reply> next(std::chrono::milliseconds timeout = REPLY_TIMEOUT);
    // Replies up to and including the first for which `is_last` holds (fewer when the
    // channel closes or the time limit passes).
    std::vector<Reply> collect_until(const std::function<bool(const Reply&)>& is_last,
                                     std::chrono::milliseconds timeout = REPLY_TIMEOUT);
    // Sends `r` and returns its pushed replies and its final reply, the final one last
    // (`timeout` for each reply).
    std::vector<Reply> request(Request r, std::chrono::milliseconds timeout = REPLY_TIMEOUT);
    // Sends `r` and returns its one reply (for a request that pushes nothing). A missing
    // reply or a pushed one fails the calling test.
    Reply call(Request r, std::chrono::milliseconds timeout = REPLY_TIMEOUT);

    // Sets the stop flag, sends `Shutdown`, waits for its `Ack` and joins the thread.
    // Returns the replies received after the `Shutdown` was sent, `Ack` included.
    std::vector<Reply> shutdown();
    // Joins the engine thread (after the test ended it some other way).
    void join();

    // ---- convenience over the protocol ---------------------------------------------
    std::uint64_t generation();
    std::vector<ClipInfo> population();
    orvel::GenomeRef ref_of(std::size_t index);  // a current handle from GetPopulationInfo

    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::shared_ptr<const orvel::Config> cfg;
    std::shared_ptr<FakeMidiLog> midi;
    Sender<Request> requests;
    Receiver<Reply> replies;
    std::thread thread;
};

}  // namespace cantovia
