// Running the engine thread out of memory one allocation at a time: this program replaces
// the global operator new with one that fails the K-th allocation of an armed thread (or the
// K-th and the two after it), for K = 1, 2, ... until a run no longer meets the failure.
// Whichever allocation fails, every request gets exactly one final reply and the engine
// serves on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <span>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <unistd.h>

#include "engine/busy_bound.hpp"
#include "engine/channel.hpp"
#include "engine/engine.hpp"
#include "engine/tick_service.hpp"
#include "support/address_limit.hpp"
#include "support/check_count.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_backend.hpp"
#include "support/midi_replay.hpp"
#include "support/test_config.hpp"

// ---- the failing allocator -----------------------------------------------------------------
// Only the armed thread counts its allocations; those counted `fail_at` to `fail_at` +
// `burst` - 1 fail.

namespace {

struct FailPlan {
    bool armed = false;
    bool met = false;           // the first planned failure was reached
    std::uint64_t fail_at = 0;  // 0: none fails
    std::uint64_t burst = 1;
    std::uint64_t count = 0;  // allocations since arming
};
thread_local FailPlan plan;

void arm(std::uint64_t fail_at, std::uint64_t burst = 1) { plan = FailPlan{true, false, fail_at, burst, 0}; }
// While one lives, the thread's allocations are not counted.
struct Uncounted {
    bool was = std::exchange(plan.armed, false);
    Uncounted() = default;
    Uncounted(const Uncounted&) = delete;
    Uncounted& operator=(const Uncounted&) = delete;
    ~Uncounted() { plan.armed = was; }
};
// Ends the counting; the allocations counted and whether the failure was met.
FailPlan disarm() {
    const FailPlan was = plan;
    plan = FailPlan{};
    return was;
}

}  // namespace

#ifndef CANTOVIA_SANITIZED_BUILD
constexpr bool ALLOCATOR_REPLACED = true;

namespace {

// Null for the planned failure (or when malloc has nothing).
void* counted_allocation(std::size_t size, std::size_t alignment) noexcept {
    if (plan.armed) {
        ++plan.count;
        if (plan.fail_at != 0 && plan.count >= plan.fail_at && plan.count - plan.fail_at < plan.burst) {
            plan.met = true;
            return nullptr;
        }
    }
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    void* p = nullptr;
    return ::posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
    if (void* p = counted_allocation(size, alignment)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_allocation(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_allocation(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_allocation(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_allocation(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#else
constexpr bool ALLOCATOR_REPLACED = false;
#endif

namespace cantovia {
namespace {

constexpr const char* NOT_REPLACED_REASON = "a sanitizer provides its own operator new, which this test cannot replace";

// ---- the channel allocates only to send ---------------------------------------------------

TEST(ChannelMemory, ReservedSendsTakingValuesOutAndDroppingEndsAllocateNothing) {
    if (!ALLOCATOR_REPLACED) GTEST_SKIP() << NOT_REPLACED_REASON;
    auto [tx, rx] = make_channel<std::string>();
    std::vector<Sender<std::string>::Slot> slots;
    for (int i = 0; i < 4; ++i) slots.push_back(tx.reserve());
    std::string long_text(100, 'x');

    arm(0);
    bool sent_all = true;
    for (int i = 0; i < 3; ++i) sent_all = tx.send(std::move(slots[i]), std::move(long_text)) && sent_all;
    const auto first = rx.try_recv();  // moves the value out
    const auto second = rx.recv();
    const auto empty_then = rx.queued();
    { auto gone = std::move(rx); }  // one value still queued
    const bool refused = !tx.send(std::move(slots[3]), std::string());
    { auto gone = std::move(tx); }
    const FailPlan counted = disarm();

    EXPECT_EQ(counted.count, 0u) << "allocations while no room had to be made";
    EXPECT_TRUE(sent_all);
    EXPECT_EQ(first.value().size(), 100u);
    EXPECT_TRUE(second.has_value());
    EXPECT_EQ(empty_then, 1u);
    EXPECT_TRUE(refused);
}

TEST(ChannelMemory, ASendThatFindsNoMemoryDropsTheValueAndTheChannelGoesOn) {
    if (!ALLOCATOR_REPLACED) GTEST_SKIP() << NOT_REPLACED_REASON;
    auto [tx, rx] = make_channel<int>();
    arm(1);
    bool threw = false;
    try {
        (void)tx.send(1);
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    disarm();
    EXPECT_TRUE(threw);
    EXPECT_EQ(rx.queued(), 0u);
    EXPECT_TRUE(tx.send(2));
    EXPECT_EQ(rx.try_recv().value(), 2);
}

// ---- the engine: every request, idle and while a clip plays ---------------------------------

const std::string PORT = "Synth:Synth Port 128:0";
constexpr std::uint32_t BPM = 6000;  // 0.2 ms a tick: a pass is over in about a millisecond

// Files the requests read and write, in a directory of their own.
struct Files {
    std::filesystem::path dir;
    std::string clip;  // a clip file to read

    Files() {
        dir = std::filesystem::temp_directory_path() / ("cantovia-alloc-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        orvel::ClipGenome g;
        g.clip = program({"n 0 @62 mf 1t", "+ 2t"});
        g.comment = "read from a file";
        clip = (dir / "clip.gn").string();
        EXPECT_TRUE(g.save(clip));
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(g.save((dir / ("pop_" + std::to_string(i) + ".gn")).string()));
    }
    ~Files() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// The fake backend, its own bookkeeping (the record of calls and messages) not counted: a
// real backend allocates none of it. The port list it returns is made as a real one is.
class UncountedBackend final : public MidiBackend {
public:
    explicit UncountedBackend(std::shared_ptr<FakeMidiLog> log) : fake_(std::move(log)) {}

    orvel::Result<Handle> open_client() override {
        Uncounted u;
        return fake_.open_client();
    }
    std::vector<MidiOutputPort> list_output_ports(Handle client) override {
        std::vector<MidiOutputPort> ports;
        {
            Uncounted u;
            ports = fake_.list_output_ports(client);
        }
        return std::vector<MidiOutputPort>(ports);
    }
    orvel::Result<void> connect(Handle client, MidiPortAddr port) override {
        Uncounted u;
        return fake_.connect(client, port);
    }
    orvel::Result<void> send(Handle connection, std::span<const std::uint8_t> message) override {
        Uncounted u;
        return fake_.send(connection, message);
    }
    void close(Handle handle) override {
        Uncounted u;
        fake_.close(handle);
    }

private:
    FakeBackend fake_;
};

const Files& files() {
    static const Files f;
    return f;
}

orvel::Config small_config() {
    orvel::Config c = default_test_config();
    c.population_size = 4;
    c.clip_tail = orvel::Duration::ticks(0);
    c.population_path = files().dir.string();
    return c;
}

// One request of kind `kind`, doing real work on the engine's individual 0 (handle `ref`).
Request sample_request(std::size_t kind, orvel::GenomeRef ref) {
    const auto clip = [] {
        orvel::ClipGenome g;
        g.clip = program({"n 0 @64 mf 1t", "+ 1t"});
        g.comment = "a comment longer than a short string's own buffer";
        return g;
    };
    const std::string path = files().clip;
    switch (kind) {
        case 1: return Request::SetMidiOutputPort{PORT};
        case 4: return Request::SetSendMidiClock{true};
        case 6: return Request::SetClipFitness{ref, 1.5f};
        case 7: return Request::IncClipFitness{ref, 0.5f};
        case 8: return Request::AutoScoreClip{ref};
        case 9: return Request::AutoEvaluateNext{1};
        case 11: return Request::GetClip{ClipSelector::RandomClip};
        case 12: return Request::GetClipInfo{ref};
        case 13: return Request::EditClipInstruction{ref, 0, program({"n 0 @65 ff 2t"}).front()};
        case 14: return Request::SetClipComment{ref, clip().comment};
        case 15: return Request::UpdateClip{ref, clip()};
        case 16: return Request::UpdatePopulation{{clip(), clip()}};
        case 18: return Request::UpdatePrefix{std::make_shared<const orvel::ClipGenome>(clip())};
        case 21: return Request::PlayClip{ref, false};
        case 22: return Request::PlayClipFromFile{path};
        case 23: return Request::LoopClips{ClipSelector::BestClip};
        case 24: return Request::LoopNext{std::make_shared<const orvel::ClipGenome>(clip())};
        case 26: return Request::LoadClipFromFile{ref, path};
        case 27: return Request::SaveClipToFile{ref, (files().dir / "saved.gn").string()};
        case 28: return Request::LoadPrefixFromFile{path};
        case 29: return Request::LoadPopulation{2, "pop"};
        case 30: return Request::SavePopulation{"saved"};
        case 32: return Request::InsertChanMap{1, 2};
        case 34: return Request::SetMutationProb{0.25f};
        case 36: return Request::SetBpm{BPM + 1};
        default: break;
    }
    // The rest carry nothing.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        Request r;
        ((I == kind ? (void)(r = Request{std::variant_alternative_t<I, Request::Variant>{}}) : (void)0), ...);
        return r;
    }(std::make_index_sequence<std::variant_size_v<Request::Variant>>{});
}

enum class Mode { Idle, Playing };

// The requests queued for one run: while playing, a clip pass first; then the request, a
// `GetBpm` to show that the engine serves on, and `Shutdown` (alone after a `Shutdown`).
// `LoopClips` is followed by a `StopPlayback`, which ends it.
std::vector<Request> queued_requests(std::size_t kind, Mode mode, orvel::GenomeRef ref) {
    std::vector<Request> out;
    if (mode == Mode::Playing) out.push_back(Request::PlayClip{ref, false});
    out.push_back(sample_request(kind, ref));
    if (out.back().is<Request::Shutdown>()) return out;
    if (out.back().is<Request::LoopClips>()) out.push_back(Request::StopPlayback{});
    out.push_back(Request::GetBpm{});
    out.push_back(Request::Shutdown{});
    return out;
}

struct EngineRun {
    std::vector<Reply> replies;  // all the engine sent, in order
    std::exception_ptr escaped;  // what escaped the request loop
    bool finished = false;       // the loop returned in time
    FailPlan plan;
};

// Runs the request loop of a fresh engine (connected to a port) on a thread of its own that
// fails its `fail_at`-th allocation and the `burst` - 1 after it, over requests queued before it starts, as the user
// interface would have sent them. Its random draws are the same in every run.
EngineRun run_engine(std::size_t kind, Mode mode, std::uint64_t fail_at, std::uint64_t burst,
                     std::vector<Request>* sent) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto midi = std::make_shared<FakeMidiLog>();
    midi->set_ports({PORT});
    Engine engine = make_test_engine(shared_test_config(small_config()), flag, std::make_unique<UncountedBackend>(midi), BPM);
    // Short clips, all evaluated (`EvolveGeneration` makes a step), the best the last.
    float fitness = 0.0f;
    for (orvel::Individual& ind : engine.ga.population) {
        ind.genome.clip = program({"n 0 @60 mf 2t", "+ 2t", "n 0 @67 mf 1t", "+ 2t"});
        ind.genome.fitness = fitness += 1.0f;
    }
    engine.midi_conn = MidiConnection::connect(MidiClient::open(*engine.backend).value(), MidiPortAddr{128, 0}).value();

    const std::vector<Request> queued = queued_requests(kind, mode, orvel::GenomeRef{engine.ga.stamp(), 0});
    if (sent) *sent = queued;
    auto [req_tx, req_rx] = make_channel<Request>();
    auto [rep_tx, rep_rx] = make_channel<Reply>();
    for (const Request& r : queued) req_tx.send(r);

    EngineRun run;
    std::mutex m;
    std::condition_variable done;
    std::thread engine_thread([&, rq = std::move(req_rx), rs = std::move(rep_tx)]() mutable {
        orvel::rng().seed(1);  // the same draws in every run
        arm(fail_at, burst);
        try {
            engine.run(std::move(rq), std::move(rs));
        } catch (...) {
            run.escaped = std::current_exception();
        }
        const FailPlan counted = disarm();
        std::lock_guard lock(m);
        run.plan = counted;
        run.finished = true;
        done.notify_one();
    });
    {
        std::unique_lock lock(m);
        if (!done.wait_for(lock, std::chrono::seconds(30), [&] { return run.finished; })) {
            ADD_FAILURE() << "the engine hangs";
            flag->store(true);  // lets a pass end, and the closed channel ends the loop
        }
    }
    req_tx = Sender<Request>{};
    engine_thread.join();
    while (auto r = rep_rx.try_recv()) run.replies.push_back(std::move(*r));
    return run;
}

std::string text_of(const Reply& r) { return r ? orvel::debug_line(fmt_debug(*r)) : r.error().to_text(); }

// Exactly one final reply per request queued; an out-of-memory reply names a request that
// was queued (or the pass whose notes could not be queued).
std::string check_run(const EngineRun& run, const std::vector<Request>& sent) {
    if (!run.finished) return "the loop did not end";
    if (run.escaped) {
        try {
            std::rethrow_exception(run.escaped);
        } catch (const std::exception& e) {
            return std::string("escaped the loop: ") + e.what();
        } catch (...) {
            return "escaped the loop: an unknown exception";
        }
    }
    std::vector<const Reply*> finals;
    for (const Reply& r : run.replies) {
        const bool pushed = std::ranges::any_of(sent, [&](const Request& q) { return is_pushed(q, r); });
        if (!pushed) finals.push_back(&r);
    }
    std::string problem;
    if (finals.size() != sent.size())
        problem = std::to_string(finals.size()) + " final replies to " + std::to_string(sent.size()) + " requests";
    const auto bpm_asked = std::ranges::count_if(sent, [](const Request& q) { return q.is<Request::GetBpm>(); });
    const auto bpm_told = std::ranges::count_if(finals, [](const Reply* r) { return *r && (*r)->is<Response::Bpm>(); });
    if (bpm_told != bpm_asked) problem += (problem.empty() ? "" : "; ") + std::string("GetBpm not answered");
    for (const Reply* r : finals) {
        if (*r || !r->error().is<EngineError::MidiSequencer>()) continue;
        const std::string cause = std::get<EngineError::MidiSequencer>(r->error().v).cause;
        const bool names_one = cause == "out of memory while queuing the clip's notes" ||
                               std::ranges::any_of(sent, [&](const Request& q) {
                                   return cause == std::get<EngineError::MidiSequencer>(
                                                       Engine::out_of_memory(q.v.index()).error().v)
                                                       .cause;
                               });
        if (!names_one) problem += (problem.empty() ? "" : "; ") + ("unexpected cause: " + cause);
    }
    if (problem.empty()) return problem;
    for (const Reply& r : run.replies) problem += "\n  " + text_of(r);
    return problem;
}

struct Row {
    std::size_t kind;
    Mode mode;
    std::uint64_t burst;  // allocations that fail in a row
};

std::string row_name(const testing::TestParamInfo<Row>& info) {
    const std::string form = orvel::debug_line(fmt_debug(sample_request(info.param.kind, {})));
    return form.substr(0, form.find_first_of("( ")) + (info.param.mode == Mode::Idle ? "_Idle" : "_Playing") +
           (info.param.burst == 1 ? "" : "_ThreeInARow");
}

std::vector<Row> every_row() {
    std::vector<Row> rows;
    // Three in a row also fail what the first failure's handling allocates.
    for (const std::uint64_t burst : {1, 3})
        for (const Mode mode : {Mode::Idle, Mode::Playing})
            for (std::size_t kind = 0; kind < std::variant_size_v<Request::Variant>; ++kind)
                rows.push_back({kind, mode, burst});
    return rows;
}

class EveryAllocationFails : public testing::TestWithParam<Row> {};

TEST_P(EveryAllocationFails, EachRequestGetsOneFinalReplyAndTheEngineServesOn) {
    if (!ALLOCATOR_REPLACED) GTEST_SKIP() << NOT_REPLACED_REASON;
    const Row row = GetParam();
    std::vector<Request> sent;
    const EngineRun clean = run_engine(row.kind, row.mode, 0, 1, &sent);
    ASSERT_EQ(check_run(clean, sent), "") << "without a failure";
    ASSERT_GT(clean.plan.count, 0u);

    // The runs are alike up to the failing allocation: they go on until one meets none.
    std::uint64_t k = 1;
    for (;; ++k) {
        const EngineRun run = run_engine(row.kind, row.mode, k, row.burst, &sent);
        if (!run.plan.met) break;
        const std::string problem = check_run(run, sent);
        ASSERT_EQ(problem, "") << "allocation " << k << " of " << clean.plan.count << " failing";
        ASSERT_LT(k, clean.plan.count * 4 + 1000) << "the failures never end";
    }
    EXPECT_EQ(k - 1, clean.plan.count) << "each allocation of the run without a failure failed once";
}

INSTANTIATE_TEST_SUITE_P(Requests, EveryAllocationFails, testing::ValuesIn(every_row()), row_name);

// ---- a save answers for what it did ---------------------------------------------------------

std::optional<std::string> file_content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SaveOutOfMemory, AnAckExactlyWhenEveryFileIsWrittenInFull) {
    if (!ALLOCATOR_REPLACED) GTEST_SKIP() << NOT_REPLACED_REASON;
    const std::filesystem::path& dir = files().dir;
    const std::vector<std::pair<std::size_t, std::vector<std::filesystem::path>>> saves = {
        {27, {dir / "saved.gn"}},  // SaveClipToFile
        {30, {dir / "saved_0.gn", dir / "saved_1.gn", dir / "saved_2.gn", dir / "saved_3.gn"}},  // SavePopulation
    };
    for (const auto& [kind, paths] : saves) {
        SCOPED_TRACE(orvel::debug_line(fmt_debug(sample_request(kind, {}))));
        const auto remove_all = [&] {
            for (const auto& p : paths) std::filesystem::remove(p);
        };
        remove_all();
        std::vector<Request> sent;
        const EngineRun clean = run_engine(kind, Mode::Idle, 0, 1, &sent);
        ASSERT_EQ(check_run(clean, sent), "");
        ASSERT_TRUE(clean.replies.front() && clean.replies.front()->is<Response::Ack>());
        std::vector<std::string> whole;
        for (const auto& p : paths) whole.push_back(file_content(p).value_or(""));

        for (std::uint64_t k = 1;; ++k) {
            remove_all();
            const EngineRun run = run_engine(kind, Mode::Idle, k, 1, &sent);
            if (!run.plan.met) break;
            ASSERT_EQ(check_run(run, sent), "") << "allocation " << k;
            bool written = true;
            for (std::size_t i = 0; i < paths.size(); ++i) written = written && file_content(paths[i]) == whole[i];
            const Reply& reply = run.replies.front();  // idle: the save's reply comes first
            EXPECT_EQ(reply && reply->is<Response::Ack>(), written)
                << "allocation " << k << " failing: " << text_of(reply);
            ASSERT_LT(k, clean.plan.count + 1000) << "the failures never end";
        }
    }
}

// ---- out of memory between ticks ----------------------------------------------------------

TEST(ServedOutOfMemory, ARequestBetweenTicksThatRunsOutDropsTheScheduleLookingAtTheBound) {
    if (!ALLOCATOR_REPLACED) GTEST_SKIP() << NOT_REPLACED_REASON;
    Engine engine = make_test_engine(shared_test_config(small_config()), std::make_shared<std::atomic<bool>>(false),
                                     std::make_unique<FakeBackend>(), BPM);
    // The schedule of a long pass: 100,000 onsets, each a note-on and a note-off.
    const auto pattern = program({"s 0 @60 mf 1t 100000 100000 0"});
    ASSERT_TRUE(engine.seq.queue_action(std::get<orvel::Call>(pattern.front().v).action, engine.clock.ticks_per_beat,
                                        false));
    std::uint64_t messages = 0;
    for (const auto& [tick, list] : engine.seq.events) messages += list.size();

    auto [req_tx, req_rx] = make_channel<Request>();
    auto [rep_tx, rep_rx] = make_channel<Reply>();
    ASSERT_TRUE(req_tx.send(Request::GetPopulationInfo{}));
    // The first failures find no room for the reply, and the request waits; a later one is
    // the handler's.
    for (std::uint64_t k = 1;; ++k) {
        ASSERT_LT(k, 100u) << "the request never ran out";
        const std::uint64_t looks = engine.busy.looks;
        arm(k);
        std::optional<std::size_t> ran_out;
        try {
            (void)serve_waiting_requests(engine, req_rx, rep_tx);
        } catch (const ServedOutOfMemory& e) {
            ran_out = e.request_kind;
        }
        ASSERT_TRUE(disarm().met) << "served without failing allocation " << k;
        if (!ran_out) {
            ASSERT_EQ(req_rx.queued(), 1u) << "allocation " << k;
            continue;
        }
        EXPECT_EQ(*ran_out, Request{Request::GetPopulationInfo{}}.v.index());
        EXPECT_TRUE(engine.seq.events.empty());
        EXPECT_GE(engine.busy.looks - looks, least_checks(messages)) << "the schedule dropped in one go";
        const auto reply = rep_rx.try_recv();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(text_of(*reply), "MIDI sequencer error: out of memory while serving GetPopulationInfo");
        break;
    }
}

// ---- room for a reply ---------------------------------------------------------------------

TEST(RoomForAReply, WithoutRoomTheLoopEndsOnceTheReceiverIsGone) {
    if (!ALLOCATOR_REPLACED) GTEST_SKIP() << NOT_REPLACED_REASON;
    Engine engine = make_test_engine(shared_test_config(small_config()), std::make_shared<std::atomic<bool>>(false),
                                     std::make_unique<FakeBackend>(), BPM);
    auto [req_tx, req_rx] = make_channel<Request>();
    auto [rep_tx, rep_rx] = make_channel<Reply>();
    ASSERT_TRUE(req_tx.send(Request::GetBpm{}));  // waits, its sender still there
    { Receiver<Reply> gone = std::move(rep_rx); }
    // Memory comes back after this many failures: a loop that waits for it, rather than
    // ending, meets them all (and then ends, at the reply it cannot send).
    constexpr std::uint64_t FAILURES = 200;
    arm(1, FAILURES);
    std::exception_ptr escaped;
    try {
        engine.run(std::move(req_rx), std::move(rep_tx));
    } catch (...) {
        escaped = std::current_exception();
    }
    const FailPlan counted = disarm();
    EXPECT_FALSE(escaped);
    EXPECT_TRUE(counted.met);
    EXPECT_LT(counted.count, FAILURES) << "waited for memory to answer a receiver that is gone";
}

// Scheduling calls that count, for a thread that starts out of real time; its pauses do
// not sleep.
struct RetryScheduler {
    static inline bool realtime = false;
    static inline int takes = 0;
    static inline int pauses = 0;
    static inline int normal_pauses = 0;  // at normal priority
    static std::chrono::nanoseconds cpu_time() { return std::chrono::nanoseconds(0); }
    static bool leave() {
        realtime = false;
        return true;
    }
    static bool take(int) {
        realtime = true;
        ++takes;
        return true;
    }
    static void sleep(std::chrono::nanoseconds) {
        ++pauses;
        if (!realtime) ++normal_pauses;
    }
    static inline const SchedulerOps OPS{cpu_time, leave, take, sleep};
    static void reset() {
        realtime = false;
        takes = pauses = normal_pauses = 0;
    }
};

TEST(RoomForAReply, APauseForRoomIsTakenAtRealTime) {
    if (!ALLOCATOR_REPLACED) GTEST_SKIP() << NOT_REPLACED_REASON;
    Engine engine = make_test_engine(shared_test_config(small_config()), std::make_shared<std::atomic<bool>>(false),
                                     std::make_unique<FakeBackend>(), BPM);
    // A real-time engine that a long busy run has taken out of real time.
    RetryScheduler::reset();
    engine.busy.ops = &RetryScheduler::OPS;
    engine.busy.hold(ENGINE_RT_PRIORITY);
    engine.busy.demoted = true;
    auto [req_tx, req_rx] = make_channel<Request>();
    auto [rep_tx, rep_rx] = make_channel<Reply>();
    ASSERT_TRUE(req_tx.send(Request::GetBpm{}));
    // Closed behind it: the loop never waits for a request, and the pause is its only block.
    { Sender<Request> closed = std::move(req_tx); }
    arm(1);  // the room for the first reply
    engine.run(std::move(req_rx), std::move(rep_tx));
    ASSERT_TRUE(disarm().met);
    EXPECT_EQ(RetryScheduler::pauses, 1);
    EXPECT_EQ(RetryScheduler::normal_pauses, 0) << "paused at normal priority";
    EXPECT_EQ(RetryScheduler::takes, 1);
    const auto reply = rep_rx.try_recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(text_of(*reply), "Bpm(6000)");
}

}  // namespace
}  // namespace cantovia
