// The engine against a real ALSA sequencer, run inside the test machine (run-in-vm).
//
// The engine, with the real `AlsaBackend`, plays into "Midi Through" (14:0); seq_capture
// records what Midi Through passes on, stamped by the kernel. The tests drive the engine
// over its channels only, read the sequencer's own view of clients, ports and
// subscriptions through alsa-lib, and compare the capture with the clip's schedule.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/alsa_backend.hpp"
#include "support/engine_harness.hpp"
#include "support/midi_replay.hpp"
#include "support/test_config.hpp"

extern char** environ;

namespace cantovia {
namespace {

using namespace std::chrono_literals;

constexpr const char* THROUGH = "Midi Through:Midi Through Port-0 14:0";
constexpr int THROUGH_CLIENT = 14;
constexpr int THROUGH_PORT = 0;
// One tick at 120 BPM and 48 ticks per quarter note, cut to whole nanoseconds.
constexpr double TICK_MS = 10.416666;
constexpr double NOTE_TOLERANCE_MS = 5.0;
// Sanitizer builds run several times slower in the emulated machine: their timing is
// printed, not judged.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool TIMING_JUDGED = false;
#else
constexpr bool TIMING_JUDGED = true;
#endif

// ---- the sequencer's own view -------------------------------------------------------

struct SeqClose {
    void operator()(snd_seq_t* s) const { snd_seq_close(s); }
};

struct Subscriber {
    int client = -1;
    int port = -1;
    bool time_update = false;
    bool time_real = false;
};

struct PortFacts {
    std::string client_name;
    std::string port_name;
    unsigned int caps = 0;
    unsigned int type = 0;
};

// A client of the test's own that only asks the sequencer questions.
class SeqQuery {
public:
    SeqQuery() {
        snd_seq_t* raw = nullptr;
        if (snd_seq_open(&raw, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK) == 0) seq_.reset(raw);
        if (seq_) snd_seq_set_client_name(seq_.get(), "alsa_engine_vmtest");
    }
    bool ok() const { return seq_ != nullptr; }

    // The ports subscribed to write to C:P, with their subscription's time-stamp settings.
    std::vector<Subscriber> senders_of(int client, int port) const {
        std::vector<Subscriber> out;
        snd_seq_query_subscribe_t* q = nullptr;
        snd_seq_query_subscribe_alloca(&q);
        const snd_seq_addr_t root{static_cast<unsigned char>(client), static_cast<unsigned char>(port)};
        snd_seq_query_subscribe_set_root(q, &root);
        snd_seq_query_subscribe_set_type(q, SND_SEQ_QUERY_SUBS_WRITE);
        snd_seq_query_subscribe_set_index(q, 0);
        while (snd_seq_query_port_subscribers(seq_.get(), q) >= 0) {
            const snd_seq_addr_t* a = snd_seq_query_subscribe_get_addr(q);
            out.push_back(Subscriber{a->client, a->port, snd_seq_query_subscribe_get_time_update(q) != 0,
                                  snd_seq_query_subscribe_get_time_real(q) != 0});
            snd_seq_query_subscribe_set_index(q, snd_seq_query_subscribe_get_index(q) + 1);
        }
        return out;
    }

    std::optional<PortFacts> port(int client, int port) const {
        snd_seq_client_info_t* c = nullptr;
        snd_seq_port_info_t* p = nullptr;
        snd_seq_client_info_alloca(&c);
        snd_seq_port_info_alloca(&p);
        if (snd_seq_get_any_client_info(seq_.get(), client, c) < 0) return std::nullopt;
        if (snd_seq_get_any_port_info(seq_.get(), client, port, p) < 0) return std::nullopt;
        return PortFacts{snd_seq_client_info_get_name(c), snd_seq_port_info_get_name(p),
                         snd_seq_port_info_get_capability(p), snd_seq_port_info_get_type(p)};
    }

    // The numbers of the clients with this name.
    std::vector<int> clients_named(const std::string& name) const {
        std::vector<int> out;
        snd_seq_client_info_t* c = nullptr;
        snd_seq_client_info_alloca(&c);
        snd_seq_client_info_set_client(c, -1);
        while (snd_seq_query_next_client(seq_.get(), c) >= 0) {
            if (name == snd_seq_client_info_get_name(c)) out.push_back(snd_seq_client_info_get_client(c));
        }
        return out;
    }

private:
    std::unique_ptr<snd_seq_t, SeqClose> seq_;
};

// ---- seq_capture ----------------------------------------------------------------------

struct Captured {
    double at_ms = 0;   // kernel stamp
    std::string event;  // "note-on ch=3 note=60 vel=64"
};

// A beat of seq_capture's queue: due then, delivered by the kernel's timer at `at_ms`.
struct Beat {
    double due_ms = 0;
    double at_ms = 0;
};

// When the machine could not run a real-time thread. The host can stall the whole machine
// (software emulation on a shared processor): nothing in it runs meanwhile, while its clock goes
// on, and whatever was due (the beats and the engine's messages alike) goes out as it resumes.
// seq_capture's beats come from a thread at a real-time priority above the engine's, woken by the
// clock as the engine is: a beat stamped more than `LATE_MS` later than the beats' usual (median)
// lateness marks a stall from its due time to its delivery. An engine that is late by itself
// (asleep, or busy below the beats' priority) leaves the beats on time.
//
// What the machine made late: a message due when a stall began (seen from the next beat due, up
// to a beat period later) could go out once it ended; if the next stall began before, within a
// beat period, that one held it up too, and so on. The stalls of that chain are taken off its
// lateness, the time the machine ran between them is not; a stall that began later, the engine
// being late already, is not taken off.
//
// Only an engine waiting for the processor is held up by a stall. A host is slowest to run the
// machine again when it has been idle, as it is while the engine sleeps: then the beats come late
// one after the other and would chain over the engine's own sleep. seq_capture marks each time its
// reader finds nothing to read and the machine nothing else to run (`idle`): a mark between the
// chain's first stall and the message, outside the stalls, shows that the engine was not waiting
// for the processor then, so none of its lateness is taken off. Marks before that first stall are
// let be: the host may hold a timer of the machine's back while the machine runs, up to a beat
// period before a beat shows it.
class Stalls {
public:
    static constexpr double LATE_MS = 1.0;

    Stalls(std::vector<Beat> beats, std::vector<double> idle) : idle_(std::move(idle)) {
        std::sort(idle_.begin(), idle_.end());
        if (beats.empty()) return;
        std::sort(beats.begin(), beats.end(), [](const Beat& a, const Beat& b) { return a.due_ms < b.due_ms; });
        for (std::size_t i = 1; i < beats.size(); ++i)
            if (beats[i].due_ms > beats[i - 1].due_ms)
                period_ = std::min(period_, beats[i].due_ms - beats[i - 1].due_ms);
        std::vector<double> lateness;
        for (const Beat& b : beats) lateness.push_back(b.at_ms - b.due_ms);
        std::nth_element(lateness.begin(), lateness.begin() + static_cast<std::ptrdiff_t>(lateness.size() / 2),
                         lateness.end());
        const double usual = lateness[lateness.size() / 2];
        for (const Beat& b : beats) {
            const double from = b.due_ms + usual;
            if (b.at_ms - from <= LATE_MS) continue;
            if (!stalls_.empty() && from <= stalls_.back().second) {
                stalls_.back().second = std::max(stalls_.back().second, b.at_ms);
            } else {
                stalls_.emplace_back(from, b.at_ms);
            }
        }
    }
    // How much of the lateness of a message due at `due` and stamped at `at` the machine caused.
    double excused(double due, double at) const {
        const Chain c = chain(due, at);
        return c.first && waited(*c.first, at) ? 0 : c.stalled;
    }
    // The first mark that keeps the stalls from being taken off, if any.
    std::optional<double> engine_not_waiting(double due, double at) const {
        const Chain c = chain(due, at);
        if (!c.first) return std::nullopt;
        return waited(*c.first, at);
    }
    // The schedule's origin: the median offset of the stamps from their due times.
    static double origin_of(const std::vector<double>& at, const std::vector<double>& due_ms) {
        std::vector<double> offsets;
        for (std::size_t i = 0; i < at.size(); ++i) offsets.push_back(at[i] - due_ms[i]);
        if (offsets.empty()) return 0;
        std::nth_element(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(offsets.size() / 2),
                         offsets.end());
        return offsets[offsets.size() / 2];
    }
    // The stamps with the lateness the machine caused taken off, for events due at
    // origin + due_ms[i].
    std::vector<double> discounted(const std::vector<double>& at, const std::vector<double>& due_ms) const {
        const double origin = origin_of(at, due_ms);
        std::vector<double> out = at;
        for (std::size_t i = 0; i < at.size(); ++i) {
            const double due = origin + due_ms[i];
            if (at[i] > due) out[i] -= excused(due, at[i]);
        }
        return out;
    }
    // The longest stall seen, for the log.
    double longest() const {
        double m = 0;
        for (const auto& [a, b] : stalls_) m = std::max(m, b - a);
        return m;
    }

private:
    struct Chain {
        double stalled = 0;
        std::optional<double> first;  // where its first stall begins, from the due time on
    };
    Chain chain(double due, double at) const {
        Chain c;
        double t = due;
        for (const auto& [from, to] : stalls_) {
            if (to <= t) continue;
            if (from > t + period_ || from >= at) break;
            if (!c.first) c.first = std::max(from, due);
            c.stalled += std::min(to, at) - std::max(from, t);
            t = to;
        }
        return c;
    }
    // The first mark in [from, to) outside every stall.
    std::optional<double> waited(double from, double to) const {
        for (auto m = std::lower_bound(idle_.begin(), idle_.end(), from); m != idle_.end() && *m < to; ++m) {
            const bool stalled = std::any_of(stalls_.begin(), stalls_.end(),
                                             [&](const auto& s) { return s.first < *m && *m < s.second; });
            if (!stalled) return *m;
        }
        return std::nullopt;
    }

    double period_ = 1e300;                           // of the beats
    std::vector<std::pair<double, double>> stalls_;  // in order, apart
    std::vector<double> idle_;                       // when the machine was idle, in order
};

// One seq_capture run on 14:0, ended by a second without events, with a beat every millisecond.
class Capture {
public:
    Capture() {
        ::unlink(ready_.c_str());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const char* argv[] = {"seq_capture", "--ready", ready_.c_str(), "--idle",    "1000",
                              "--time",      "30000",        "--beat-us", "1000", nullptr};
        const int r = posix_spawnp(&pid_, "seq_capture", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (r != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start seq_capture";
            return;
        }
        // The machine has one processor: woken by every event, the capture would take it from
        // the engine between the messages of a tick. It reads only when the processor is idle;
        // the stamps are the kernel's, taken as the events are delivered, so they do not wait.
        // Its beat thread sets its own real-time priority.
        const sched_param idle{};
        if (::sched_setscheduler(pid_, SCHED_IDLE, &idle) != 0) std::perror("seq_capture: SCHED_IDLE");
        // seq_capture is not the engine: its readiness is a file it creates.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        struct stat st {};
        while (::stat(ready_.c_str(), &st) != 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "seq_capture did not subscribe to 14:0: " << slurp(err_);
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Waits for seq_capture to end (a second after the last event) and reads its lines; the
    // beats go to `stalls()`.
    std::vector<Captured> finish() {
        std::vector<Captured> out;
        if (pid_ <= 0) return out;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "seq_capture: " << slurp(err_);
        std::istringstream lines(slurp(out_));
        double last_stamp = 0;
        std::vector<std::size_t> open_marks;  // of `idle_`, before the next stamp
        for (std::string line; std::getline(lines, line);) {
            const auto blank = line.find(' ');
            const auto dot = line.find('.');
            if (blank == std::string::npos || dot == std::string::npos || dot > blank) {
                ADD_FAILURE() << "line without a real-time stamp: " << line;
                continue;
            }
            const double at = ms_of(line.substr(0, blank));
            const std::string event = line.substr(blank + 1);
            if (event == "idle") {
                // Read after every event above was delivered and before every one below: its
                // time (CLOCK_MONOTONIC mapped to the queue's) is kept between their stamps.
                idle_.push_back(std::max(at, last_stamp));
                open_marks.push_back(idle_.size() - 1);
                continue;
            }
            last_stamp = std::max(last_stamp, at);
            for (const std::size_t i : open_marks) idle_[i] = std::min(idle_[i], at);
            open_marks.clear();
            if (event.rfind("beat due=", 0) == 0) {
                beats_.push_back(Beat{ms_of(event.substr(9)), at});
            } else {
                out.push_back(Captured{at, event});
            }
        }
        EXPECT_FALSE(beats_.empty()) << "no beats from seq_capture";
        EXPECT_FALSE(idle_.empty()) << "no idle marks from seq_capture";
        return out;
    }
    Stalls stalls() const { return Stalls(beats_, idle_); }

    static std::string slurp(const std::string& path) {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    static double ms_of(const std::string& stamp) {  // "12.345678901"
        const auto dot = stamp.find('.');
        return std::stod(stamp.substr(0, dot)) * 1e3 + std::stod(stamp.substr(dot + 1)) / 1e6;
    }

    std::vector<Beat> beats_;
    std::vector<double> idle_;
    std::string ready_ = "/tmp/capture.ready";
    std::string out_ = "/tmp/capture.out";
    std::string err_ = "/tmp/capture.err";
    pid_t pid_ = -1;
};

std::vector<std::string> events_of(const std::vector<Captured>& capture) {
    std::vector<std::string> out;
    for (const auto& c : capture) out.push_back(c.event);
    return out;
}

std::string listing(const std::vector<Captured>& capture) {
    std::string s;
    for (const auto& c : capture) s += "  " + std::to_string(c.at_ms) + " ms  " + c.event + "\n";
    return s;
}

// A note event as seq_capture prints it: "note-on ch=3 note=60 vel=64".
struct NoteLine {
    bool on = false;
    int channel = 0;
    int note = 0;
    int velocity = 0;
};

std::optional<NoteLine> note_line(const std::string& e) {
    NoteLine n;
    char kind[16] = {};
    if (std::sscanf(e.c_str(), "%15s ch=%d note=%d vel=%d", kind, &n.channel, &n.note, &n.velocity) != 4)
        return std::nullopt;
    const std::string k = kind;
    if (k != "note-on" && k != "note-off") return std::nullopt;
    n.on = k == "note-on" && n.velocity > 0;
    return n;
}

// The stall discount on made-up beats: one a millisecond, 0.1 ms late as a rule, and a message due
// at 10 ms stamped at 20.2 ms. A chain of stalls from the due time is taken off unless the machine
// was idle between its first stall and the message, outside the stalls.
TEST(AlsaVmStalls, OnlyAnEngineWaitingForTheProcessorIsExcused) {
    struct Late {
        int first_due, last_due;  // beats due then (ms)...
        double at;                // ...delivered together then
    };
    const std::vector<Late> chain = {{10, 12, 13.5}, {14, 15, 16.5}, {17, 19, 20.0}};  // 3.4 + 2.4 + 2.9 ms
    const std::vector<Late> one = {{10, 19, 20.0}};                                   // 9.9 ms
    const std::vector<Late> late_start = {{12, 19, 20.0}};  // begins 2 ms after the due time
    struct Case {
        const char* name;
        std::vector<Late> stalls;
        std::vector<double> idle;
        double excused;
        std::optional<double> not_waiting;  // the mark that keeps the stalls
    } cases[] = {
        {"one stall", one, {}, 9.9, {}},
        {"a chain", chain, {}, 8.7, {}},
        {"a chain, the machine was idle before its first stall", chain, {5.0, 10.05}, 8.7, {}},
        {"a chain, the machine was idle inside a stall", chain, {15.0}, 8.7, {}},
        {"a chain, the machine was idle after the message", chain, {20.3}, 8.7, {}},
        {"a chain, the machine was idle between its stalls", chain, {13.7, 16.7}, 0, 13.7},
        {"a chain, the machine was idle after its last stall", chain, {20.1}, 0, 20.1},
        {"one stall, the machine was idle inside it and after it", one, {15.0, 20.1}, 0, 20.1},
        {"a stall that began once the engine was late", late_start, {}, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<Beat> beats;
        for (int due = 0; due < 40; ++due) {
            double at = due + 0.1;
            for (const Late& l : c.stalls)
                if (due >= l.first_due && due <= l.last_due) at = l.at;
            beats.push_back(Beat{double(due), at});
        }
        const Stalls stalls(beats, c.idle);
        EXPECT_NEAR(stalls.excused(10.0, 20.2), c.excused, 1e-9) << c.name;
        EXPECT_EQ(stalls.engine_not_waiting(10.0, 20.2), c.not_waiting) << c.name;
    }
}

// ---- the engine -------------------------------------------------------------------------

orvel::Config vm_config() {
    orvel::Config c = default_test_config();
    c.population_size = 4;  // no evolution here; a small population starts fast
    c.clip_tail = orvel::Duration::beats(1, 4);
    return c;
}

// A test-only switch of this program, for seeing that the timing checks catch an engine that is
// late by itself: with ALSA_VM_ENGINE_PAUSE=sleep:MS (or spin:MS, busy at the engine's priority)
// the engine thread stops for MS milliseconds before every fourth note-on it sends, about once a
// pass of the known clip. Unset, the real backend is used as it is.
struct EnginePause {
    bool spin = false;
    std::chrono::milliseconds length{0};

    static std::optional<EnginePause> from_environment() {
        const char* v = std::getenv("ALSA_VM_ENGINE_PAUSE");
        if (!v || !*v) return std::nullopt;
        const std::string s = v;
        const auto colon = s.find(':');
        const std::string kind = s.substr(0, colon);
        int ms = 0;
        if (colon == std::string::npos || (kind != "sleep" && kind != "spin") ||
            std::sscanf(s.c_str() + colon + 1, "%d", &ms) != 1 || ms <= 0) {
            ADD_FAILURE() << "ALSA_VM_ENGINE_PAUSE wants sleep:MS or spin:MS, got '" << s << "'";
            return std::nullopt;
        }
        std::printf("the engine pauses (%s) %d ms before every fourth note-on\n", kind.c_str(), ms);
        return EnginePause{kind == "spin", std::chrono::milliseconds(ms)};
    }
};

class PausingBackend final : public MidiBackend {
public:
    PausingBackend(std::unique_ptr<MidiBackend> inner, EnginePause pause)
        : inner_(std::move(inner)), pause_(pause) {}
    orvel::Result<Handle> open_client() override { return inner_->open_client(); }
    std::vector<MidiOutputPort> list_output_ports(Handle client) override { return inner_->list_output_ports(client); }
    orvel::Result<void> connect(Handle client, MidiPortAddr port) override { return inner_->connect(client, port); }
    orvel::Result<void> send(Handle connection, std::span<const std::uint8_t> message) override {
        const bool note_on = message.size() == 3 && (message[0] & 0xf0) == 0x90 && message[2] > 0;
        if (note_on && ++note_ons_ % 4 == 0) {
            if (pause_.spin) {
                const auto until = std::chrono::steady_clock::now() + pause_.length;
                while (std::chrono::steady_clock::now() < until) {
                }
            } else {
                std::this_thread::sleep_for(pause_.length);
            }
        }
        return inner_->send(connection, message);
    }
    void close(Handle handle) override { inner_->close(handle); }

private:
    std::unique_ptr<MidiBackend> inner_;
    EnginePause pause_;
    std::uint64_t note_ons_ = 0;
};

std::unique_ptr<MidiBackend> vm_backend() {
    std::unique_ptr<MidiBackend> alsa = std::make_unique<AlsaBackend>();
    if (const auto pause = EnginePause::from_environment())
        return std::make_unique<PausingBackend>(std::move(alsa), *pause);
    return alsa;
}

// An engine as engine start builds it, with the ALSA backend, lanes 0, 1, 2 on channels 3, 9, 5,
// on a thread at real-time priority as the program's (the machine runs as root): at normal
// priority the test's own thread and the capture would take the machine's one processor from it.
struct VmEngine {
    explicit VmEngine(orvel::Config c = vm_config())
        : flag(std::make_shared<std::atomic<bool>>(false)),
          h(make_test_engine(shared_test_config(std::move(c)), flag, vm_backend()), flag,
            EnginePriority::RealTime) {
        for (auto [lane, channel] : {std::pair{0, 3}, {1, 9}, {2, 5}})
            EXPECT_TRUE(h.call(Request::InsertChanMap{std::uint8_t(lane), std::uint8_t(channel)}));
    }
    void connect() { response_as<Response::Ack>(h.call(Request::SetMidiOutputPort{THROUGH})); }
    // Puts the clip in the population's place 0 and returns its handle.
    orvel::GenomeRef enter(std::vector<orvel::Instruction> clip) {
        orvel::ClipGenome g;
        g.clip = std::move(clip);
        EXPECT_TRUE(h.call(Request::UpdatePopulation{{g}}));
        return h.ref_of(0);
    }
    // Waits for the PlaybackProgress of instruction `idx`; false if another final reply came first.
    bool reach(std::int64_t idx) {
        auto got = h.collect_until([&](const Reply& r) {
            return !r || !(r->is<Response::PlaybackStarted>() || r->is<Response::PlaybackProgress>()) ||
                   (r->is<Response::PlaybackProgress>() &&
                    std::get<Response::PlaybackProgress>(r->v).instruction_idx == idx);
        });
        return !got.empty() && got.back() && got.back()->is<Response::PlaybackProgress>();
    }
    // A request served between ticks: once its reply is here, at least one tick of the
    // running wait has gone out.
    void tick_passed() {
        EXPECT_TRUE(h.send(Request::GetBpm{}));
        auto r = h.next();
        ASSERT_TRUE(r && *r && (*r)->is<Response::Bpm>()) << "no Bpm reply while playing";
    }

    std::shared_ptr<std::atomic<bool>> flag;
    EngineHarness h;
};

// ---- the output port ----------------------------------------------------------------------

TEST(AlsaVmPorts, ListConnectReplaceUnset) {
    SeqQuery seq;
    ASSERT_TRUE(seq.ok());
    VmEngine e;

    // Connected: one subscription from "CantoviaEngine":"cantovia-engine" to 14:0, real-time stamps.
    e.connect();
    auto senders = seq.senders_of(THROUGH_CLIENT, THROUGH_PORT);
    ASSERT_EQ(senders.size(), 1u);
    const Subscriber first = senders[0];
    EXPECT_TRUE(first.time_update);
    EXPECT_TRUE(first.time_real);
    const auto own = seq.port(first.client, first.port);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->client_name, "CantoviaEngine");
    EXPECT_EQ(own->port_name, "cantovia-engine");
    EXPECT_EQ(own->caps, unsigned{SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ});
    EXPECT_EQ(own->type, unsigned{SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION});

    // The list names Midi Through and leaves the engine's own (read-only) port out.
    const auto ports = response_as<Response::MidiOutputPorts>(e.h.call(Request::GetMidiOutputPorts{})).ports;
    std::string shown;
    for (const auto& p : ports) shown += "  " + p + "\n";
    std::printf("listed ports:\n%s", shown.c_str());
    EXPECT_NE(std::find(ports.begin(), ports.end(), THROUGH), ports.end()) << shown;
    for (const auto& p : ports) EXPECT_NE(p.rfind("CantoviaEngine:", 0), 0u) << p;

    // A name that differs in the port numbers is not found; the connection stays.
    const std::string other = "Midi Through:Midi Through Port-0 14:1";
    const auto missing = error_as<EngineError::MidiDeviceIo>(e.h.call(Request::SetMidiOutputPort{other}));
    EXPECT_EQ(missing.cause, "port '" + other + "' not found");
    senders = seq.senders_of(THROUGH_CLIENT, THROUGH_PORT);
    ASSERT_EQ(senders.size(), 1u);
    EXPECT_EQ(senders[0].client, first.client);

    // A second connection replaces the first: one subscription, from a new client; the old client is gone.
    e.connect();
    senders = seq.senders_of(THROUGH_CLIENT, THROUGH_PORT);
    ASSERT_EQ(senders.size(), 1u);
    EXPECT_NE(senders[0].client, first.client);
    EXPECT_EQ(seq.clients_named("CantoviaEngine"), std::vector<int>{senders[0].client});

    // Unset removes the subscription, the port and the client.
    response_as<Response::Ack>(e.h.call(Request::UnsetMidiOutputPort{}));
    EXPECT_TRUE(seq.senders_of(THROUGH_CLIENT, THROUGH_PORT).empty());
    EXPECT_TRUE(seq.clients_named("CantoviaEngine").empty());
}

// ---- playback ----------------------------------------------------------------------------

struct Scheduled {
    std::uint64_t tick;
    std::string event;
};

// How far the stamps stray from the schedule. The engine's anchor is not visible from outside,
// so the schedule's origin is the median of (stamp - tick × tick length).
struct Timing {
    double notes_max = 0;  // largest |deviation| of a note or controller event
    double clocks_mean = 0, clocks_max = 0;
    double gap_min = 0, gap_max = 0;  // clock to clock
};

Timing timing_of(const std::vector<double>& at, const std::vector<Scheduled>& expected) {
    std::vector<double> offsets;
    for (std::size_t i = 0; i < at.size(); ++i)
        offsets.push_back(at[i] - static_cast<double>(expected[i].tick) * TICK_MS);
    std::vector<double> sorted = offsets;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double origin = sorted[sorted.size() / 2];

    Timing t;
    t.gap_min = 1e9;
    std::size_t clocks = 0;
    std::optional<double> last_clock;
    for (std::size_t i = 0; i < at.size(); ++i) {
        const double dev = std::abs(offsets[i] - origin);
        if (expected[i].event != "clock") {
            t.notes_max = std::max(t.notes_max, dev);
            continue;
        }
        t.clocks_mean += dev;
        t.clocks_max = std::max(t.clocks_max, dev);
        ++clocks;
        if (last_clock) {
            t.gap_min = std::min(t.gap_min, at[i] - *last_clock);
            t.gap_max = std::max(t.gap_max, at[i] - *last_clock);
        }
        last_clock = at[i];
    }
    if (clocks > 0) t.clocks_mean /= static_cast<double>(clocks);
    return t;
}

TEST(AlsaVmPlayback, KnownClipArrivesAsScheduled) {
    VmEngine e;
    // Lanes 0, 1, 2 play on channels 3, 9, 5.
    const auto ref = e.enter(program({
        "n 0 @60 mf 1/8",              // tick 0..24, ch 3
        "cc 1 74 100",                 // tick 0, ch 9
        "+ 1/4",                       // to tick 48
        "s 1 @36,@38 f 1/16 3 8 0",    // x..x..x. in 12-tick steps: 48 (36), 84 (38), 120 (36)
        "n 0 maj@60:4 ff 1/4",         // 67, tick 48..96
        "+ 1/2",                       // to tick 144
        "n 2 @72 p 1/16",              // tick 144..156, ch 5
        "+ 1/8",                       // to tick 168, then the tail of 1/4 to 216
    }));
    const std::vector<Scheduled> notes = {
        {0, "note-on ch=3 note=60 vel=64"},   {0, "control ch=9 param=74 value=100"},
        {24, "note-off ch=3 note=60 vel=0"},  {48, "note-on ch=9 note=36 vel=80"},
        {48, "note-on ch=3 note=67 vel=96"},  {60, "note-off ch=9 note=36 vel=0"},
        {84, "note-on ch=9 note=38 vel=80"},  {96, "note-off ch=9 note=38 vel=0"},
        {96, "note-off ch=3 note=67 vel=0"},  {120, "note-on ch=9 note=36 vel=80"},
        {132, "note-off ch=9 note=36 vel=0"}, {144, "note-on ch=5 note=72 vel=42"},
        {156, "note-off ch=5 note=72 vel=0"},
    };
    constexpr std::uint64_t ticks = 216;
    // 24 clocks per quarter note: one before the messages of every even tick.
    std::vector<Scheduled> expected;
    for (std::uint64_t t = 0; t < ticks; ++t) {
        if (t % 2 == 0) expected.push_back({t, "clock"});
        for (const auto& n : notes)
            if (n.tick == t) expected.push_back(n);
    }
    std::vector<std::string> want;
    for (const auto& s : expected) want.push_back(s.event);

    ASSERT_TRUE(e.h.call(Request::SetSendMidiClock{true}));
    e.connect();
    // The content must be exact on every pass. The machine shares a loaded host, which can stall
    // it for tens of milliseconds: what the stalls the beats show held up loses that part of its
    // lateness (`Stalls`), and the timing must hold on one of three passes (an engine that paces
    // wrongly misses on all of them).
    std::vector<double> due_ms;
    for (const auto& s : expected) due_ms.push_back(static_cast<double>(s.tick) * TICK_MS);
    bool on_time = false;
    for (int pass = 1; pass <= (TIMING_JUDGED ? 3 : 1) && !on_time; ++pass) {
        Capture capture;
        const auto replies = e.h.request(Request::PlayClip{ref, false});
        ASSERT_FALSE(replies.empty());
        response_as<Response::PlaybackFinished>(replies.back());
        const auto got = capture.finish();
        ASSERT_EQ(events_of(got), want) << listing(got);

        std::vector<double> at;
        for (const auto& c : got) at.push_back(c.at_ms);
        const Stalls stalls = capture.stalls();
        const std::vector<double> kept = stalls.discounted(at, due_ms);
        const Timing raw = timing_of(at, expected);
        const Timing t = timing_of(kept, expected);
        on_time = t.notes_max <= NOTE_TOLERANCE_MS;
        std::printf("pass %d: %zu events; notes max |deviation| %.3f ms (%.3f before the stalls, longest "
                    "%.3f ms, were taken off); clocks |deviation| mean %.3f ms, max %.3f ms; clock gaps "
                    "%.3f..%.3f ms (nominal %.3f)\n",
                    pass, got.size(), t.notes_max, raw.notes_max, stalls.longest(), t.clocks_mean, t.clocks_max,
                    t.gap_min, t.gap_max, 2 * TICK_MS);
        if (on_time) continue;
        const double origin = Stalls::origin_of(kept, due_ms);
        const double stamp_origin = Stalls::origin_of(at, due_ms);
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const double late = at[i] - (origin + due_ms[i]);
            if (expected[i].event == "clock" || std::abs(kept[i] - (origin + due_ms[i])) <= NOTE_TOLERANCE_MS)
                continue;
            std::printf("  %s at tick %llu: %+.3f ms, %.3f ms of it in stalls", expected[i].event.c_str(),
                        static_cast<unsigned long long>(expected[i].tick), late, at[i] - kept[i]);
            const double due = stamp_origin + due_ms[i];
            if (const auto mark = stalls.engine_not_waiting(due, at[i]))
                std::printf(" (the machine was idle %.3f ms after its due time)", *mark - due);
            std::printf("\n");
        }
    }
    EXPECT_TRUE(on_time || !TIMING_JUDGED) << "no pass kept every note within " << NOTE_TOLERANCE_MS << " ms of the schedule";
}

// ---- tempo changes ------------------------------------------------------------------------

// Milliseconds per item of a series of stamps, fitted by least squares over all of them, so
// that one late event moves it little.
double fitted_interval_ms(const std::vector<double>& at) {
    const double n = static_cast<double>(at.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < at.size(); ++i) {
        const double x = static_cast<double>(i);
        sx += x;
        sy += at[i];
        sxx += x * x;
        sxy += x * at[i];
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

std::vector<double> stamps_of(const std::vector<Captured>& got, const std::string& event) {
    std::vector<double> out;
    for (const auto& c : got)
        if (c.event == event) out.push_back(c.at_ms);
    return out;
}

TEST(AlsaVmTempo, DraggedTempoKeepsTheClockRate) {
    // A tempo slider held down sends SetBpm in every frame, here after every tick: the MIDI
    // clock must keep to 24 per quarter note at the tempo in force.
    VmEngine e;
    ASSERT_TRUE(e.h.call(Request::SetSendMidiClock{true}));
    e.connect();
    (void)e.enter(program({"n 0 @60 mf 1/8", "+ 1/1"}));
    bool on_rate = false;
    for (int pass = 1; pass <= (TIMING_JUDGED ? 3 : 1) && !on_rate; ++pass) {
        Capture capture;
        ASSERT_TRUE(e.h.send(Request::LoopClips{ClipSelector::BestClip}));
        ASSERT_TRUE(e.h.send(Request::SetBpm{120}));
        for (int acks = 0; acks < 150;) {
            auto r = e.h.next();
            ASSERT_TRUE(r && *r) << "no reply while dragging";
            if ((*r)->is<Response::Ack>()) {
                ++acks;
                ASSERT_TRUE(e.h.send(Request::SetBpm{120}));
            } else {
                ASSERT_TRUE((*r)->is<Response::PlaybackStarted>() || (*r)->is<Response::PlaybackProgress>())
                    << orvel::debug_line(fmt_debug(*r));
            }
        }
        ASSERT_TRUE(e.h.send(Request::StopPlayback{}));
        const auto rest = e.h.collect_until([](const Reply& r) { return r && r->is<Response::None>(); });
        ASSERT_FALSE(rest.empty());
        response_as<Response::None>(rest.back());

        const auto stamps = stamps_of(capture.finish(), "clock");
        ASSERT_GE(stamps.size(), 60u);
        std::vector<double> due_ms;
        for (std::size_t i = 0; i < stamps.size(); ++i) due_ms.push_back(static_cast<double>(i) * 2 * TICK_MS);
        const Stalls stalls = capture.stalls();
        const auto clocks = stalls.discounted(stamps, due_ms);
        const double interval = fitted_interval_ms(clocks);
        on_rate = std::abs(interval / (2 * TICK_MS) - 1) <= 0.02;
        std::printf("drag pass %d: %zu clocks over %.1f ms, %.3f ms apart (%.3f before the stalls, longest %.3f "
                    "ms, were taken off; nominal %.3f)\n",
                    pass, clocks.size(), clocks.back() - clocks.front(), interval, fitted_interval_ms(stamps),
                    stalls.longest(), 2 * TICK_MS);
    }
    EXPECT_TRUE(on_rate || !TIMING_JUDGED) << "the clock did not keep within 2 % of 120 BPM on any pass";
}

TEST(AlsaVmTempo, SlowerTempoStartsAtTheNextTick) {
    // Ticks numbered by controller 20 (lane 0: channel 3); instruction 2k + 1 waits tick k.
    constexpr int TICKS = 40;
    VmEngine e;
    e.connect();
    const auto ref = e.enter(marked_ticks(TICKS, 20));
    bool on_time = false;
    for (int pass = 1; pass <= (TIMING_JUDGED ? 3 : 1) && !on_time; ++pass) {
        ASSERT_TRUE(e.h.call(Request::SetBpm{120}));
        Capture capture;
        ASSERT_TRUE(e.h.send(Request::PlayClip{ref, false}));
        ASSERT_TRUE(e.reach(21));  // the wait of tick 10
        ASSERT_TRUE(e.h.send(Request::SetBpm{60}));
        // The Ack follows the progress of the wait in whose tick it was served.
        std::int64_t changed_after = 10;
        bool acked = false;
        for (;;) {
            auto r = e.h.next();
            ASSERT_TRUE(r && *r) << "no reply while playing";
            const Response& resp = **r;
            if (resp.is<Response::PlaybackFinished>()) break;
            if (resp.is<Response::Ack>()) acked = true;
            if (!acked && resp.is<Response::PlaybackProgress>()) {
                const auto idx = std::get<Response::PlaybackProgress>(resp.v).instruction_idx;
                if (idx % 2 == 1) changed_after = idx / 2;
            }
        }
        ASSERT_TRUE(acked);
        const auto got = capture.finish();
        std::vector<double> at;
        for (int k = 0; k < TICKS; ++k) {
            const auto mark = stamps_of(got, "control ch=3 param=20 value=" + std::to_string(k));
            ASSERT_EQ(mark.size(), 1u) << "tick " << k << "\n" << listing(got);
            at.push_back(mark[0]);
        }
        const auto j = static_cast<std::size_t>(changed_after);
        ASSERT_LT(j + 2, at.size());
        std::vector<double> due_ms;
        for (std::size_t k = 0; k < at.size(); ++k)
            due_ms.push_back(static_cast<double>(std::min(k, j)) * TICK_MS +
                             static_cast<double>(k - std::min(k, j)) * 2 * TICK_MS);
        const Stalls stalls = capture.stalls();
        const std::vector<double> raw = at;
        at = stalls.discounted(raw, due_ms);
        const double step = at[j + 1] - at[j];
        const double before = fitted_interval_ms(std::vector<double>(at.begin(), at.begin() + j + 1));
        const double after = fitted_interval_ms(std::vector<double>(at.begin() + j, at.end()));
        on_time = std::abs(step - 2 * TICK_MS) <= NOTE_TOLERANCE_MS && std::abs(before / TICK_MS - 1) <= 0.02 &&
                  std::abs(after / (2 * TICK_MS) - 1) <= 0.02;
        std::printf("tempo pass %d: changed after tick %zu; ticks %.3f ms apart before, %.3f after; the tick "
                    "after the change %.3f ms after the one before (%.3f before the stalls, longest %.3f ms, were "
                    "taken off; nominal %.3f, then %.3f)\n",
                    pass, j, before, after, step, raw[j + 1] - raw[j], stalls.longest(), TICK_MS, 2 * TICK_MS);
    }
    EXPECT_TRUE(on_time || !TIMING_JUDGED) << "the change to 60 BPM did not take effect at the next tick";
}

// ---- stopping ----------------------------------------------------------------------------

// A held note, a long note and a step pattern, then a long wait (index 3) to stop in, and a
// note that a stop keeps from playing (a stop flag seen after the last instruction lets the
// pass finish).
std::vector<orvel::Instruction> sounding_clip() {
    return program({"n 0 @60 mf *", "s 1 @36,@38 f 1/4 2 4 0", "n 2 @67 f 1/1", "+ 1/1", "n 0 @62 mf 1/8"});
}
// What starts at tick 0 of `sounding_clip` (the second onset comes 96 ticks later).
const std::set<std::pair<int, int>> SOUNDING = {{3, 60}, {9, 36}, {5, 67}};

// Every note that started got its note-off (velocity 0) after it; nothing started after the first
// note-off; the notes that started are `started`.
void expect_silenced(const std::vector<Captured>& got, const std::set<std::pair<int, int>>& started) {
    std::set<std::pair<int, int>> on, sounding;
    bool stopped = false;
    for (const auto& c : got) {
        const auto n = note_line(c.event);
        if (!n) continue;
        if (n->on) {
            EXPECT_FALSE(stopped) << "note-on after the stop: " << c.event << "\n" << listing(got);
            on.insert({n->channel, n->note});
            sounding.insert({n->channel, n->note});
        } else {
            EXPECT_EQ(n->velocity, 0) << c.event;
            stopped = true;
            sounding.erase({n->channel, n->note});
        }
    }
    EXPECT_EQ(on, started) << listing(got);
    EXPECT_TRUE(sounding.empty()) << "notes left sounding:\n" << listing(got);
}

TEST(AlsaVmStop, StopPlaybackSilencesTheLoop) {
    VmEngine e;
    Capture capture;
    e.connect();
    orvel::ClipGenome g;
    g.clip = sounding_clip();
    ASSERT_TRUE(e.h.call(Request::LoopNext{std::make_shared<const orvel::ClipGenome>(g)}));
    ASSERT_TRUE(e.h.send(Request::LoopClips{ClipSelector::BestClip}));
    ASSERT_TRUE(e.reach(3));
    ASSERT_TRUE(e.h.send(Request::StopPlayback{}));
    // StopPlayback answers PlaybackStopped between ticks, then LoopClips ends with None.
    auto r = e.h.next();
    ASSERT_TRUE(r);
    response_as<Response::PlaybackStopped>(*r);
    r = e.h.next();
    ASSERT_TRUE(r);
    response_as<Response::None>(*r);
    expect_silenced(capture.finish(), SOUNDING);
}

TEST(AlsaVmStop, StopFlagSilencesThePass) {
    VmEngine e;
    Capture capture;
    e.connect();
    const auto ref = e.enter(sounding_clip());
    ASSERT_TRUE(e.h.send(Request::PlayClip{ref, false}));
    ASSERT_TRUE(e.reach(3));
    e.tick_passed();
    e.flag->store(true);
    auto r = e.h.next();
    ASSERT_TRUE(r);
    response_as<Response::PlaybackStopped>(*r);
    e.flag->store(false);
    expect_silenced(capture.finish(), SOUNDING);
}

TEST(AlsaVmStop, TeardownSilencesCarriedOverNotes) {
    // With song_continue, a song pass ends with its notes still sounding; Shutdown's teardown ends them.
    orvel::Config c = vm_config();
    c.song_continue = true;
    VmEngine e(c);
    orvel::ClipGenome g;
    g.clip = program({"n 0 @60 mf *", "n 2 @67 f 1/1", "+ 1/8"});
    ASSERT_TRUE(g.save("/tmp/carry.gn"));
    Capture capture;
    e.connect();
    const auto replies = e.h.request(Request::PlayClipFromFile{"/tmp/carry.gn"});
    ASSERT_FALSE(replies.empty());
    response_as<Response::PlaybackFinished>(replies.back());
    const auto after = e.h.shutdown();
    ASSERT_FALSE(after.empty());
    response_as<Response::Ack>(after.back());
    expect_silenced(capture.finish(), {{3, 60}, {5, 67}});
}

TEST(AlsaVmStop, VanishedUserInterfaceSilencesThePass) {
    // The reply receiver gone mid-wait: the engine stops serving and its teardown ends the notes.
    VmEngine e;
    Capture capture;
    e.connect();
    const auto ref = e.enter(sounding_clip());
    ASSERT_TRUE(e.h.send(Request::PlayClip{ref, false}));
    ASSERT_TRUE(e.reach(3));
    e.tick_passed();
    e.h.replies = Receiver<Reply>{};
    ASSERT_TRUE(e.h.send(Request::GetBpm{}));
    e.h.join();
    expect_silenced(capture.finish(), SOUNDING);
}

// ---- MIDI 2.0 packets ------------------------------------------------------------------------

// What a client receives when the engine plays `clip` once under `midi_ver`, with MIDI clock on.
std::vector<std::string> received_under(std::uint32_t midi_ver, const std::vector<orvel::Instruction>& clip) {
    orvel::Config c = vm_config();
    c.midi_ver = midi_ver;
    c.send_clock = true;
    VmEngine e(c);
    const auto ref = e.enter(clip);
    Capture capture;
    e.connect();
    const auto replies = e.h.request(Request::PlayClip{ref, false});
    EXPECT_FALSE(replies.empty());
    if (!replies.empty()) response_as<Response::PlaybackFinished>(replies.back());
    return events_of(capture.finish());
}

// The sequencer carries MIDI 1.0 events: the output port sends each MIDI 2.0 packet as the MIDI
// 1.0 message it stands for, so a clip arrives under midi_ver 20 as under midi_ver 10. The
// library's 7-bit values scale up and back down unchanged; the two differences are the clock
// (no MIDI 2.0 form) and a note-on of velocity 0, which under MIDI 2.0 still sounds (velocity 1).
TEST(AlsaVmMidi2, PacketsArriveAsUnderMidi1) {
    // Lanes 0, 1, 2 play on channels 3, 9, 5.
    const auto clip = program({
        "n 0 @60 - 1/8",      // velocity 0, tick 0..24
        "n 1 @36 ffff 1/16",  // 127, tick 0..12
        "n 2 @72 pppp *",     // 8, held until tick 48
        "cc 1 74 100",
        "cc 0 7 0",
        "cc 2 1 127",
        "+ 1/4",
        "n 2 @72 mf -",  // the note-off of a held note carries its velocity
        "+ 1/16",
    });
    const std::vector<std::string> midi1 = {
        "note-on ch=3 note=60 vel=0",     "note-on ch=9 note=36 vel=127",  "note-on ch=5 note=72 vel=8",
        "control ch=9 param=74 value=100", "control ch=3 param=7 value=0", "control ch=5 param=1 value=127",
        "note-off ch=9 note=36 vel=0",    "note-off ch=3 note=60 vel=0",   "note-off ch=5 note=72 vel=64",
    };
    std::vector<std::string> under10 = received_under(10, clip);
    EXPECT_GT(std::count(under10.begin(), under10.end(), "clock"), 0) << "MIDI 1.0 sends the clock";
    std::erase(under10, "clock");
    EXPECT_EQ(under10, midi1);

    std::vector<std::string> midi2 = midi1;
    midi2[0] = "note-on ch=3 note=60 vel=1";
    EXPECT_EQ(received_under(20, clip), midi2);
}

}  // namespace
}  // namespace cantovia

int main(int argc, char** argv) {
    if (::access("/dev/snd/seq", F_OK) != 0) {
        std::fprintf(stderr,
                     "alsa_engine_vmtest: no /dev/snd/seq; run it inside the test machine:\n"
                     "  tests/alsa-vm/run-in-vm --with <build>/tests/alsa-vm/seq_capture <build> %s\n",
                     argv[0]);
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
