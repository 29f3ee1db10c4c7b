/*
 * Builds and drives an engine on its own thread for tests, talking to it only through a request
 * channel and a reply channel. The constructors make both channels, keep the request sender and
 * the reply receiver, and hand the other ends to spawn_engine. The default constructor also builds
 * the engine with a FakeBackend that writes to the harness's own FakeMidiLog. Reading is layered
 * on next: collect_until gathers replies, request stops at the first reply that is_pushed does not
 * class as pushed for the sent request, and call expects that reply to be the only one. Both
 * shutdown and the destructor set the shared stop flag before sending Shutdown.
 */
#include "support/engine_harness.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace cantovia {

Engine make_test_engine(std::shared_ptr<const orvel::Config> cfg, std::shared_ptr<std::atomic<bool>> stop_flag,
                        std::unique_ptr<MidiBackend> backend, std::uint32_t bpm) {
    // The population's blueprint, size and mutation probability all come from the same shared
    // config record.
    orvel::GeneticAlgorithm ga =
        orvel::GeneticAlgorithm::new_(test_blueprint(cfg), cfg->population_size, cfg->mutation_probability);
    orvel::TickClock clock = orvel::TickClock::new_(bpm).value();
    orvel::Sequencer seq = orvel::Sequencer::new_(cfg->send_clock, cfg->midi_ver);
    return Engine(std::move(stop_flag), std::move(ga), std::move(cfg), std::move(backend), clock, std::move(seq));
}

bool is_pushed(const Request& sent, const Reply& reply) {
    // An error reply is never counted as pushed, so it always ends a request.
    if (!reply) return false;
    const Response& r = *reply;
    // For example, after AutoEvaluateNext a GenerationAdvanced counts as pushed, so request keeps
    // reading until a reply of another kind arrives.
    if (sent.is<Request::AutoEvaluateNext>())
        return r.is<Response::AutoEvaluationScheduled>() || r.is<Response::AutoEvaluatingClip>() ||
               r.is<Response::GenerationAdvanced>();
    if (sent.is<Request::PlayClip>() || sent.is<Request::PlayClipFromFile>() || sent.is<Request::LoopClips>())
        return r.is<Response::PlaybackStarted>() || r.is<Response::PlaybackProgress>();
    // Any other request pushes nothing, so its first reply is also its final one.
    return false;
}

EngineHarness::EngineHarness(orvel::Config config, std::uint32_t bpm, EnginePriority priority)
    : stop_flag(std::make_shared<std::atomic<bool>>(false)),
      cfg(shared_test_config(std::move(config))),
      midi(std::make_shared<FakeMidiLog>()) {
    // The request sender and the reply receiver stay with the harness; the request receiver and
    // the reply sender move into the engine thread.
    auto [req_tx, req_rx] = make_channel<Request>();
    auto [rep_tx, rep_rx] = make_channel<Reply>();
    requests = std::move(req_tx);
    replies = std::move(rep_rx);
    thread = spawn_engine(make_test_engine(cfg, stop_flag, std::make_unique<FakeBackend>(midi), bpm),
                          std::move(req_rx), std::move(rep_tx), priority);
}

EngineHarness::EngineHarness(Engine engine, std::shared_ptr<std::atomic<bool>> flag, EnginePriority priority)
    : stop_flag(std::move(flag)), cfg(engine.cfg), midi(std::make_shared<FakeMidiLog>()) {
    auto [req_tx, req_rx] = make_channel<Request>();
    auto [rep_tx, rep_rx] = make_channel<Reply>();
    requests = std::move(req_tx);
    replies = std::move(rep_rx);
    thread = spawn_engine(std::move(engine), std::move(req_rx), std::move(rep_tx), priority);
}

EngineHarness::~EngineHarness() {
    // A harness already joined by shutdown or join has nothing left to stop.
    if (!thread.joinable()) return;
    stop_flag->store(true);
    requests.send(Request::Shutdown{});
    // Closing our ends lets an engine that still serves end at its next reply or request.
    requests = Sender<Request>{};
    replies = Receiver<Reply>{};
    thread.join();
}

std::optional<Reply> EngineHarness::next(std::chrono::milliseconds timeout) {
    auto r = replies.recv_timeout(timeout);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::vector<Reply> EngineHarness::collect_until(const std::function<bool(const Reply&)>& is_last,
                                                std::chrono::milliseconds timeout) {
    std::vector<Reply> out;
    while (auto r = next(timeout)) {
        // is_last is evaluated before the move, so it sees the reply intact, and the matching
        // reply is still kept in the output.
        const bool last = is_last(*r);
        out.push_back(std::move(*r));
        if (last) break;
    }
    return out;
}

std::vector<Reply> EngineHarness::request(Request r, std::chrono::milliseconds timeout) {
    // A copy is kept because r is moved into send; the copy feeds both is_pushed and the failure
    // messages.
    const Request sent = r;
    EXPECT_TRUE(send(std::move(r))) << "engine gone before " << orvel::debug_line(fmt_debug(sent));
    auto out = collect_until([&](const Reply& reply) { return !is_pushed(sent, reply); }, timeout);
    // An empty list, or one ending in a pushed reply, means the time limit passed or the channel
    // closed before the final reply arrived.
    EXPECT_FALSE(out.empty() || is_pushed(sent, out.back()))
        << "no final reply to " << orvel::debug_line(fmt_debug(sent));
    return out;
}

Reply EngineHarness::call(Request r, std::chrono::milliseconds timeout) {
    const Request sent = r;
    auto out = request(std::move(r), timeout);
    if (out.empty()) {
        ADD_FAILURE() << "no reply to " << orvel::debug_line(fmt_debug(sent));
        // Callers still receive an error reply after the failure has been recorded.
        return std::unexpected(EngineError{});
    }
    // For example, if a PlayClip's replies are PlaybackStarted and then an error, the size is 2
    // and this check fails, yet the error is still returned.
    EXPECT_EQ(out.size(), 1u) << "pushed replies before the final reply of " << orvel::debug_line(fmt_debug(sent));
    return std::move(out.back());
}

std::vector<Reply> EngineHarness::shutdown() {
    stop_flag->store(true);
    std::vector<Reply> out;
    // A failed send means the engine has already dropped its end of the channel, so there is
    // nothing to read and only the join remains.
    if (send(Request::Shutdown{})) {
        // Everything up to the channel's close: the Ack must be the last.
        while (auto r = next()) out.push_back(std::move(*r));
    }
    // Going through join keeps a later destructor harmless, since it checks joinable first.
    join();
    return out;
}

void EngineHarness::join() {
    if (thread.joinable()) thread.join();
}

std::uint64_t EngineHarness::generation() {
    Reply r = call(Request::GetPopulationInfo{});
    // An error reply and a reply of another kind both fail the test and give generation 0.
    if (!r || !r->is<Response::PopulationInfo>()) {
        ADD_FAILURE() << "GetPopulationInfo did not reply PopulationInfo";
        return 0;
    }
    return std::get<Response::PopulationInfo>(r->v).stats.generation;
}

std::vector<ClipInfo> EngineHarness::population() {
    Reply r = call(Request::GetPopulationInfo{});
    if (!r || !r->is<Response::PopulationInfo>()) {
        ADD_FAILURE() << "GetPopulationInfo did not reply PopulationInfo";
        return {};
    }
    return std::get<Response::PopulationInfo>(r->v).population;
}

orvel::GenomeRef EngineHarness::ref_of(std::size_t index) {
    auto pop = population();
    // An index past the end of the population, or an individual without a clip_ref, fails the test
    // and returns a default GenomeRef.
    if (index >= pop.size() || !pop[index].clip_ref) {
        ADD_FAILURE() << "no individual " << index;
        return {};
    }
    return *pop[index].clip_ref;
}

}  // namespace cantovia
