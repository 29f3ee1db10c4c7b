// Automatic scoring of random clips of the engine-start configuration (grid of 4, one lane,
// 20 to 29 instructions).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <vector>

#include "evolve.hpp"
#include "support/test_config.hpp"

namespace {

using namespace orvel;

// Random clips of 20 to 29 instructions.
std::vector<ClipGenome> random_clips(std::size_t count) {
    // Seeding the shared generator makes every run score the same clips, so results can be
    // compared between runs.
    rng().seed(1234);
    std::vector<ClipGenome> clips;
    // Builds count / 10 clips at each of the ten lengths: 1000 gives 100 clips each of length 20
    // through 29. A remainder below 10 is dropped.
    for (std::size_t len = 20; len <= 29; ++len) {
        Config c = default_test_config();
        c.clip_init_len = len;
        const ClipGenome blueprint = test_blueprint(shared_test_config(c));
        for (std::size_t i = 0; i < count / 10; ++i) clips.push_back(ClipGenome::from_blueprint(ClipGenome{}, blueprint));
    }
    return clips;
}

// Interval messages still get formatted, but go nowhere.
struct NullBuffer : std::streambuf {
    // Returning c instead of EOF keeps cout out of a failed state while every character is
    // discarded.
    int overflow(int c) override { return c; }
};

struct QuietStdout {
    NullBuffer null;
    // null is declared before old, so it is built before cout is pointed at it. The destructor
    // body restores cout before null is destroyed.
    std::streambuf* old = std::cout.rdbuf(&null);
    ~QuietStdout() { std::cout.rdbuf(old); }
};

void BM_AutoScore(benchmark::State& state) {
    std::vector<ClipGenome> clips = random_clips(1000);
    QuietStdout quiet;
    std::size_t i = 0;
    for (auto _ : state) {
        ClipGenome& g = clips[i];
        g.auto_score();
        benchmark::DoNotOptimize(g.fitness);
        // Wraps around to 0, so the clips are scored in turn however many iterations the library
        // runs.
        i = i + 1 == clips.size() ? 0 : i + 1;
    }
    // With items equal to iterations, the reported rate is clips scored per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AutoScore);

// Per clip: the mean of 50 runs; reports the median and the 99th percentile over the clips.
void BM_AutoScorePerClip(benchmark::State& state) {
    std::vector<ClipGenome> clips = random_clips(1000);
    QuietStdout quiet;
    std::vector<double> ns(clips.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < clips.size(); ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int k = 0; k < 50; ++k) {
                clips[i].auto_score();
                benchmark::DoNotOptimize(clips[i].fitness);
            }
            const auto t1 = std::chrono::steady_clock::now();
            // Averaging 50 back-to-back runs spreads the clock's granularity over many scorings of
            // a short clip.
            ns[i] = std::chrono::duration<double, std::nano>(t1 - t0).count() / 50.0;
        }
    }
    std::sort(ns.begin(), ns.end());
    // With 1000 clips, the median is ns[500] and p99 is ns[990]; dividing by 1000 turns
    // nanoseconds into microseconds.
    state.counters["median_us"] = ns[ns.size() / 2] / 1000.0;
    state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000.0;
    state.counters["max_us"] = ns.back() / 1000.0;
}
// A single iteration makes ns hold exactly one pass over all the clips when the counters are
// computed.
BENCHMARK(BM_AutoScorePerClip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
