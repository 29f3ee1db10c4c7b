// Evolution as the window drives it: an `App` with the real engine thread (through the fake
// MIDI backend, playing nothing) and its frames at 60 Hz on a headless ImGui context. After
// the start-up evolution, Ctrl+E starts evolving; printed over the run: generations a second,
// frames a second, the longest `App::update` and its 99th percentile; then Start/Stop
// Evolving is pressed at random moments between frames, and printed is how long a press
// takes to show: from its arrival to the end of the frame that draws the new label.
//
//     evolution_pace_bench [--seconds N] [--presses P]
//
// Run it as it is (real-time priority granted when the user may have it), under
// `setpriv --reuid nobody ...` (refused) and under `taskset -c 0` (one core).
#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "gui/app.hpp"
#include "gui/window.hpp"
#include "headless_imgui.hpp"
#include "support/fake_backend.hpp"

namespace {

using namespace cantovia;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr auto PERIOD = std::chrono::nanoseconds(1'000'000'000 / 60);

struct Headless {
    HeadlessImGui imgui;
    std::unique_ptr<App> app;

    Headless() {
        app = std::make_unique<App>(AppHooks{[] { return std::make_unique<FakeBackend>(); }, {}});
        app->start_engine();
    }

    // One frame, Ctrl+E pressed in it when `press`; returns how long the update took.
    Clock::duration frame(bool press = false) {
        ImGui::NewFrame();
        std::vector<KeyPress> presses;
        if (press) presses.push_back(KeyPress{GLFW_KEY_E, GLFW_MOD_CONTROL});
        Frame f(nullptr, std::move(presses), press);
        const auto t0 = Clock::now();
        app->update(f);
        const auto t1 = Clock::now();
        ImGui::Render();
        return t1 - t0;
    }

    std::uint64_t generation() const { return app->generation_stats ? app->generation_stats->generation : 0; }
};

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    int presses = 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--presses") == 0 && i + 1 < argc) {
            presses = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--presses P]\n", argv[0]);
            return 2;
        }
    }
    unsetenv("CANTOVIA_CONFIG");
    Headless h;
    Clock::time_point due = Clock::now();
    auto next_slot = [&] {
        due += PERIOD;
        const auto now = Clock::now();
        if (now > due + PERIOD) due = now;  // a stall: a new anchor, no burst of frames
        std::this_thread::sleep_until(due);
    };

    // The start-up evolution runs to its end first, a frame at a time.
    const auto startup_deadline = Clock::now() + std::chrono::seconds(120);
    while (!(h.generation() >= 100 && h.app->engine.pending_acks == 0) && Clock::now() < startup_deadline) {
        h.frame();
        next_slot();
    }

    // Evolving.
    h.frame(true);
    next_slot();
    const std::uint64_t first = h.generation();
    std::vector<double> updates;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        updates.push_back(Ms(h.frame()).count());
        next_slot();
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t generations = h.generation() - first;

    // Presses at random moments: each arrives somewhere in the frame period before the
    // frame that takes it.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> within(0.0, 1.0);
    std::vector<double> shows;
    for (int p = 0; p < presses; ++p) {
        for (int i = 0; i < 20; ++i) {  // a third of a second between presses
            updates.push_back(Ms(h.frame()).count());
            next_slot();
        }
        const auto arrival = due - std::chrono::duration_cast<Clock::duration>(PERIOD * within(rng));
        const bool was = h.app->evolving;
        h.frame(true);
        const auto shown = Clock::now();
        if (h.app->evolving == was) std::fprintf(stderr, "a press did not toggle evolving\n");
        shows.push_back(Ms(shown - arrival).count());
        next_slot();
    }
    h.app->evolving = false;

    std::vector<double> sorted = updates;
    std::sort(sorted.begin(), sorted.end());
    const double p99 = sorted.empty() ? 0 : sorted[sorted.size() * 99 / 100];
    const double worst = sorted.empty() ? 0 : sorted.back();
    double show_sum = 0, show_max = 0;
    for (double s : shows) {
        show_sum += s;
        show_max = std::max(show_max, s);
    }
    std::printf("generations/s %.1f  frames/s %.1f  update p99 %.2f ms max %.2f ms  press shows mean %.1f ms max %.1f ms\n",
                static_cast<double>(generations) / took, static_cast<double>(updates.size() - presses * 20) / took,
                p99, worst, shows.empty() ? 0 : show_sum / static_cast<double>(shows.size()), show_max);
    return 0;
}
