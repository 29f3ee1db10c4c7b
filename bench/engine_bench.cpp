// The automatic evaluation an engine start asks for: AutoEvaluateNext with 100 on a fresh
// default population (49 clips of 29 instructions, tournaments of 3), timed from the
// request to its final reply through the engine's channels.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "engine/channel.hpp"
#include "engine/engine.hpp"
#include "engine/messages.hpp"
#include "support/test_config.hpp"

namespace {

using namespace cantovia;

// No MIDI device: nothing is opened during evaluation.
class NullBackend final : public MidiBackend {
public:
    // Every call succeeds and returns nothing useful: the client handle is always 1 and the port
    // list is empty, so the engine can run without any MIDI failure.
    orvel::Result<Handle> open_client() override { return 1; }
    std::vector<MidiOutputPort> list_output_ports(Handle) override { return {}; }
    orvel::Result<void> connect(Handle, MidiPortAddr) override { return {}; }
    orvel::Result<void> send(Handle, std::span<const std::uint8_t>) override { return {}; }
    void close(Handle) override {}
};

// Builds a new genetic algorithm and sequencer on each call, so every benchmark iteration starts
// from a freshly made default population rather than one already evolved by an earlier iteration.
Engine fresh_engine(std::shared_ptr<std::atomic<bool>> flag) {
    auto cfg = shared_test_config();
    auto ga = orvel::GeneticAlgorithm::new_(test_blueprint(cfg), cfg->population_size, cfg->mutation_probability);
    auto seq = orvel::Sequencer::new_(cfg->send_clock, cfg->midi_ver);
    return Engine(std::move(flag), std::move(ga), cfg, std::make_unique<NullBackend>(), orvel::TickClock::new_(120).value(),
                  std::move(seq));
}

void BM_AutoEvaluateNext100(benchmark::State& state) {
    for (auto _ : state) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto [req_tx, req_rx] = make_channel<Request>();
        auto [rep_tx, rep_rx] = make_channel<Reply>();
        // Each iteration spawns its own engine thread; this spawn happens before the clock starts,
        // so its cost stays out of the measured time.
        std::thread engine = spawn_engine(fresh_engine(flag), std::move(req_rx), std::move(rep_tx));

        const auto start = std::chrono::steady_clock::now();
        req_tx.send(Request::AutoEvaluateNext{100});
        std::size_t replies = 0;
        // Loops until the channel closes or AutoEvolutionComplete arrives. Replies that hold no
        // response are counted but never end the loop.
        while (auto r = rep_rx.recv()) {
            ++replies;
            if (*r && (*r)->is<Response::AutoEvolutionComplete>()) break;
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        benchmark::DoNotOptimize(replies);

        // Shutdown is sent and the remaining replies are drained until the channel closes, so the
        // join below does not block. All of this happens after the time is recorded.
        req_tx.send(Request::Shutdown{});
        while (rep_rx.recv()) {
        }
        engine.join();
    }
}
// With manual time, only the span from request to final reply is reported. Five repetitions are
// aggregated, since each iteration evolves a different random population.
BENCHMARK(BM_AutoEvaluateNext100)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
