// How late ticks go out after one long request served between them: a dense clip played at
// 960 BPM through the fake backend while, every half second, one `AutoScoreClip` of a clip
// made to take a chosen time to score is sent. Rows give, per request time, the time one such
// request takes when the engine is idle, the worst lateness of the ticks in the 100 ms after
// each request (the median over the requests and the worst), and the worst over the run, for
// an engine at normal priority and one that asks for real-time priority. Run it under
// `taskset -c 0` for one core.
//
//     request_lateness_bench [--seconds N] [--ms T]...   (defaults: 5 s, 5 and 13 ms)
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_backend.hpp"
#include "support/test_config.hpp"

namespace {

using namespace cantovia;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

const std::string PORT = "Bench:Bench Port 128:0";
constexpr std::uint8_t MARK_STATUS = 0xBF;  // controller change on channel 15, one per tick
constexpr std::uint8_t MARK_CONTROL = 20;
constexpr std::uint32_t BPM = 960;

nanoseconds tick_length() { return nanoseconds(60'000'000'000LL / (std::int64_t{BPM} * 48)); }

orvel::Instruction ins(const char* text) { return *orvel::Instruction::parse(text); }

std::vector<orvel::Instruction> dense_clip(std::uint64_t ticks) {
    std::vector<orvel::Instruction> clip;
    for (std::uint64_t k = 0; k < ticks; ++k) {
        clip.push_back(orvel::Instruction{orvel::Call{orvel::Action{
            orvel::QueueControl{15, MARK_CONTROL, static_cast<std::uint8_t>(k % 128)}}}});
        clip.push_back(ins(k % 2 ? "n 0 @60 mf 1t" : "n 1 @67 mf 1t"));
        clip.push_back(ins("+ 1t"));
    }
    return clip;
}

// A clip whose scoring work grows with `notes`.
std::vector<orvel::Instruction> heavy_clip(std::size_t notes) {
    static const char* const lines[] = {"n 0 @60 mf 1/8", "n 1 @64 mf 1/8", "n 0 @67 mf 1/16", "+ 1/16",
                                        "n 1 @62 mf 1/8", "+ 1/16"};
    std::vector<orvel::Instruction> clip;
    for (std::size_t i = 0; i < notes; ++i) clip.push_back(ins(lines[i % std::size(lines)]));
    return clip;
}

struct Client {
    Sender<Request> tx;
    Receiver<Reply> rx;

    std::optional<Reply> next() {
        auto r = rx.recv_timeout(std::chrono::seconds(60));
        return r ? std::optional<Reply>(std::move(*r)) : std::nullopt;
    }
    Reply call(Request r) {
        tx.send(std::move(r));
        auto got = next();
        if (!got) {
            std::fprintf(stderr, "the engine did not answer\n");
            std::exit(1);
        }
        return std::move(*got);
    }
    std::vector<orvel::GenomeRef> refs() {
        const Reply info = call(Request::GetPopulationInfo{});
        std::vector<orvel::GenomeRef> out;
        for (const auto& c : std::get<Response::PopulationInfo>(info->v).population) out.push_back(*c.clip_ref);
        return out;
    }
    double score_ms(const orvel::GenomeRef& ref) {
        const auto t0 = steady_clock::now();
        (void)call(Request::AutoScoreClip{ref});
        return std::chrono::duration<double, std::milli>(steady_clock::now() - t0).count();
    }
};

struct Row {
    double request_ms = 0;   // one request, the engine idle
    double after_us = 0;     // worst tick lateness within 100 ms after a request
    double median_us = 0;    // the median over the requests of that worst
    double worst_us = 0;     // worst over the run
    std::size_t requests = 0;
    bool realtime = false;
};

Row run(double target_ms, double seconds, EnginePriority priority) {
    orvel::Config cfg = default_test_config();
    cfg.clip_tail = orvel::Duration::ticks(0);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto log = std::make_shared<FakeMidiLog>();
    log->set_ports({PORT});
    const auto ticks = static_cast<std::uint64_t>(seconds * BPM * 48 / 60);
    log->reserve_sent(ticks * 4 + 64);
    auto [req_tx, req_rx] = make_channel<Request>();
    auto [rep_tx, rep_rx] = make_channel<Reply>();
    std::thread engine = spawn_engine(make_test_engine(shared_test_config(cfg), flag, std::make_unique<FakeBackend>(log), BPM),
                                      std::move(req_rx), std::move(rep_tx), priority);
    Client c{std::move(req_tx), std::move(rep_rx)};
    Row row;
    (void)c.call(Request::SetMidiOutputPort{PORT});
    {
        int policy = 0;
        sched_param param{};
        if (pthread_getschedparam(engine.native_handle(), &policy, &param) == 0)
            row.realtime = (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO;
    }

    // Size the scored clip so that one scoring takes about the target time.
    std::size_t notes = 2000;
    for (int round = 0; round < 4; ++round) {
        orvel::ClipGenome g;
        g.clip = heavy_clip(notes);
        (void)c.call(Request::UpdateClip{c.refs()[1], std::move(g)});
        double best = 1e9;
        for (int i = 0; i < 3; ++i) best = std::min(best, c.score_ms(c.refs()[1]));
        row.request_ms = best;
        notes = std::max<std::size_t>(16, static_cast<std::size_t>(static_cast<double>(notes) * target_ms / best));
    }
    orvel::ClipGenome dense;
    dense.clip = dense_clip(ticks);
    (void)c.call(Request::UpdateClip{c.refs()[0], std::move(dense)});
    const auto refs = c.refs();

    c.tx.send(Request::PlayClip{refs[0], false});
    std::vector<steady_clock::time_point> sent_at;
    // Requests go out every half second from the first reply on; the replies are read on.
    const auto start = steady_clock::now();
    auto next_request = start + std::chrono::milliseconds(500);
    for (;;) {
        auto r = c.rx.recv_timeout(std::chrono::milliseconds(5));
        const auto now = steady_clock::now();
        if (now >= next_request && now < start + std::chrono::duration<double>(seconds - 0.3)) {
            c.tx.send(Request::AutoScoreClip{refs[1]});
            sent_at.push_back(now);
            next_request += std::chrono::milliseconds(500);
        }
        if (!r) continue;
        const Reply& reply = *r;
        if (reply && (reply->is<Response::PlaybackFinished>() || reply->is<Response::None>())) break;
    }
    row.requests = sent_at.size();
    flag->store(true);
    c.tx.send(Request::Shutdown{});
    while (c.rx.recv_timeout(std::chrono::seconds(5))) {
    }
    engine.join();

    // Each tick's send instant is that of its marker; lateness against the latest anchor no
    // tick is early for.
    std::vector<steady_clock::time_point> sends;
    for (const auto& m : log->sent()) {
        if (m.bytes.size() == 3 && m.bytes[0] == MARK_STATUS && m.bytes[1] == MARK_CONTROL) sends.push_back(m.at);
    }
    if (sends.empty()) return row;
    auto anchor = sends[0];
    for (std::size_t k = 0; k < sends.size(); ++k) anchor = std::min(anchor, sends[k] - tick_length() * std::int64_t(k));
    std::vector<double> after(sent_at.size(), 0.0);
    for (std::size_t k = 0; k < sends.size(); ++k) {
        const double late = std::chrono::duration<double, std::micro>(sends[k] - (anchor + tick_length() * std::int64_t(k))).count();
        row.worst_us = std::max(row.worst_us, late);
        for (std::size_t i = 0; i < sent_at.size(); ++i) {
            if (sends[k] >= sent_at[i] && sends[k] < sent_at[i] + std::chrono::milliseconds(100))
                after[i] = std::max(after[i], late);
        }
    }
    if (!after.empty()) {
        row.after_us = *std::max_element(after.begin(), after.end());
        std::nth_element(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(after.size() / 2), after.end());
        row.median_us = after[after.size() / 2];
    }
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    std::vector<double> targets;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--ms") == 0 && i + 1 < argc) {
            targets.push_back(std::atof(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--ms T]...\n", argv[0]);
            return 2;
        }
    }
    if (targets.empty()) targets = {5, 13};
    if (seconds < 1.5) {
        std::fprintf(stderr, "a run needs at least 1.5 s\n");
        return 2;
    }
    std::printf("ticks at %u BPM, one AutoScoreClip every 0.5 s; lateness in microseconds\n", BPM);
    std::printf("%-10s %10s %9s %13s %12s %12s\n", "priority", "request", "requests", "median after", "worst after",
                "worst run");
    for (const double t : targets) {
        for (const auto p : {EnginePriority::Normal, EnginePriority::RealTime}) {
            const Row r = run(t, seconds, p);
            std::printf("%-10s %8.2fms %9zu %13.1f %12.1f %12.1f\n",
                        p == EnginePriority::Normal ? "normal" : (r.realtime ? "real-time" : "rt refused"), r.request_ms,
                        r.requests, r.median_us, r.after_us, r.worst_us);
            std::fflush(stdout);
        }
    }
}
