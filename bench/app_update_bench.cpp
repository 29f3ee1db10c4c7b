// CPU time of one `App::update` on a headless ImGui context (the whole window laid out), with
// no reply waiting and with a burst of replies. The engine side is held by the benchmark, so
// no engine thread competes for the CPU.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "engine/channel.hpp"
#include "engine/messages.hpp"
#include "gui/app.hpp"
#include "gui/window.hpp"
#include "headless_imgui.hpp"

namespace {

using namespace cantovia;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Headless {
    HeadlessImGui imgui;
    std::optional<Receiver<Request>> requests;
    std::optional<Sender<Reply>> replies;
    std::unique_ptr<App> app;

    Headless() {
        app = std::make_unique<App>(AppHooks{
            [] { return std::unique_ptr<MidiBackend>(); },
            [this](Engine, Receiver<Request> rq, Sender<Reply> rp) {
                requests = std::move(rq);
                replies = std::move(rp);
                return std::thread();
            }});
        app->start_engine();
        app->midi_ports = {"Synth:Synth Port 128:0"};
        app->selected_port = 0;
        for (int i = 0; i < 3; ++i) frame();  // windows sized and shown
    }

    // One frame; returns the CPU time of the update alone.
    double frame() {
        ImGui::NewFrame();
        Frame f;
        const double t0 = thread_cpu_seconds();
        app->update(f);
        const double t1 = thread_cpu_seconds();
        ImGui::Render();
        while (requests->try_recv()) {
        }
        return t1 - t0;
    }
};

void BM_AppUpdateIdle(benchmark::State& state) {
    Headless h;
    for (auto _ : state) state.SetIterationTime(h.frame());
}
BENCHMARK(BM_AppUpdateIdle)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Ten generation statistics and ten progress replies waiting, as during evolution and playback.
void BM_AppUpdateTwentyReplies(benchmark::State& state) {
    Headless h;
    for (auto _ : state) {
        for (std::uint64_t g = 0; g < 10; ++g) {
            h.replies->send(Response::GenerationAdvanced{GenerationStats{g, 0.5f, 0.9f, 0.1f}});
            h.replies->send(Response::PlaybackProgress{3, 0.25f, "1/4", "n 0 Min(62, 0) mf 1/8"});
        }
        state.SetIterationTime(h.frame());
    }
}
BENCHMARK(BM_AppUpdateTwentyReplies)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
