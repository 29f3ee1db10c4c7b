// seq_capture: records what an ALSA sequencer port sends, one line per event.
//
//   seq_capture [--port C:P] [--count N] [--time MS] [--idle MS] [--ready FILE] [--beat-us US]
//
// Subscribes a port of its own to C:P (default 14:0, "Midi Through") for reading, with
// the kernel stamping every delivered event with the real time of a queue started at
// the subscription. Each line: the stamp in seconds with nine decimals, the event type
// and its data, channels counted from 0:
//
//   0.012345678 note-on ch=0 note=60 vel=100
//   0.017351234 control ch=0 param=7 value=64
//   0.022360000 clock
//
// Stops after N events (--count), MS milliseconds after the subscription (--time), when
// no event came for MS milliseconds (--idle, counted from the subscription or the last
// event), or on SIGINT/SIGTERM. --ready creates FILE once the subscription is in force.
//
// --beat-us US: a beat every US microseconds of the queue, sent when it is due by a thread of
// its own at real-time priority (above a program's), from a second port of its own to the
// capture port, so that the kernel stamps it on delivery like the captured events:
//
//   0.014002311 beat due=0.014000000
//
// A beat stamped well after it was due shows that the machine could not run a real-time
// thread meanwhile (the host stalled it); a program's sends due then came late for the same
// reason. Beats do not count as events for --count and --idle; a beat is left out while 500
// are still unread. With the beats, the reader also prints a line each time it finds nothing to
// read while the machine has nothing else to run (/proc/loadavg counts one runnable thread: the
// reader), with the queue's time then (from CLOCK_MONOTONIC):
//
//   0.014051200 idle
//
// It comes after every event delivered before it and before every one delivered after.
// Exit status: 0; 1 when --count was given and not reached, or events were lost;
// 2 on bad arguments or when the sequencer refuses.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t INPUT_POOL = 1000;  // events; the kernel's default is 200

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

struct Options {
    int client = 14;
    int port = 0;
    std::optional<long> count;
    std::optional<long> time_ms;
    std::optional<long> idle_ms;
    std::string ready_file;
    long beat_us = 0;
};

[[noreturn]] void usage(std::string_view why) {
    std::fprintf(stderr,
                 "seq_capture: %.*s\nusage: seq_capture [--port C:P] [--count N] [--time MS] "
                 "[--idle MS] [--ready FILE] [--beat-us US]\n",
                 static_cast<int>(why.size()), why.data());
    std::exit(2);
}

long parse_number(std::string_view text, std::string_view what) {
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < 0)
        usage(std::string(what) + " wants a number, got '" + std::string(text) + "'");
    return value;
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc) usage("missing value after " + std::string(arg));
        std::string_view value = argv[++i];
        if (arg == "--port") {
            auto colon = value.find(':');
            if (colon == std::string_view::npos) usage("--port wants C:P");
            o.client = static_cast<int>(parse_number(value.substr(0, colon), "--port"));
            o.port = static_cast<int>(parse_number(value.substr(colon + 1), "--port"));
        } else if (arg == "--count") {
            o.count = parse_number(value, arg);
        } else if (arg == "--time") {
            o.time_ms = parse_number(value, arg);
        } else if (arg == "--idle") {
            o.idle_ms = parse_number(value, arg);
        } else if (arg == "--ready") {
            o.ready_file = value;
        } else if (arg == "--beat-us") {
            o.beat_us = parse_number(value, arg);
            if (o.beat_us == 0) usage("--beat-us wants a period above 0");
        } else {
            usage("unknown option " + std::string(arg));
        }
    }
    return o;
}

[[noreturn]] void fail(std::string_view what, int err) {
    std::fprintf(stderr, "seq_capture: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 snd_strerror(err));
    std::exit(2);
}

struct SeqCloser {
    void operator()(snd_seq_t* s) const { snd_seq_close(s); }
};
struct SubscribeFree {
    void operator()(snd_seq_port_subscribe_t* s) const { snd_seq_port_subscribe_free(s); }
};

void print_event(const snd_seq_event_t& ev) {
    std::string line;
    if ((ev.flags & SND_SEQ_TIME_STAMP_MASK) == SND_SEQ_TIME_STAMP_REAL) {
        char stamp[40];
        std::snprintf(stamp, sizeof stamp, "%u.%09u", ev.time.time.tv_sec, ev.time.time.tv_nsec);
        line = stamp;
    } else {
        line = "tick:" + std::to_string(ev.time.tick);
    }
    auto add = [&line](std::string_view name, long v) {
        line += ' ';
        line += name;
        line += '=';
        line += std::to_string(v);
    };
    const auto& n = ev.data.note;
    const auto& c = ev.data.control;
    switch (ev.type) {
    case SND_SEQ_EVENT_NOTEON:
    case SND_SEQ_EVENT_NOTEOFF:
    case SND_SEQ_EVENT_KEYPRESS:
        line += ev.type == SND_SEQ_EVENT_NOTEON    ? " note-on"
                : ev.type == SND_SEQ_EVENT_NOTEOFF ? " note-off"
                                                   : " key-pressure";
        add("ch", n.channel);
        add("note", n.note);
        add(ev.type == SND_SEQ_EVENT_KEYPRESS ? "value" : "vel", n.velocity);
        break;
    case SND_SEQ_EVENT_CONTROLLER:
        line += " control";
        add("ch", c.channel);
        add("param", c.param);
        add("value", c.value);
        break;
    case SND_SEQ_EVENT_PGMCHANGE:
    case SND_SEQ_EVENT_CHANPRESS:
    case SND_SEQ_EVENT_PITCHBEND:
        line += ev.type == SND_SEQ_EVENT_PGMCHANGE   ? " program"
                : ev.type == SND_SEQ_EVENT_CHANPRESS ? " channel-pressure"
                                                     : " pitch-bend";
        add("ch", c.channel);
        add("value", c.value);
        break;
    case SND_SEQ_EVENT_SONGPOS:
    case SND_SEQ_EVENT_SONGSEL:
        line += ev.type == SND_SEQ_EVENT_SONGPOS ? " song-position" : " song-select";
        add("value", c.value);
        break;
    case SND_SEQ_EVENT_CLOCK: line += " clock"; break;
    case SND_SEQ_EVENT_START: line += " start"; break;
    case SND_SEQ_EVENT_CONTINUE: line += " continue"; break;
    case SND_SEQ_EVENT_STOP: line += " stop"; break;
    case SND_SEQ_EVENT_TUNE_REQUEST: line += " tune-request"; break;
    case SND_SEQ_EVENT_RESET: line += " reset"; break;
    case SND_SEQ_EVENT_SENSING: line += " sensing"; break;
    case SND_SEQ_EVENT_SYSEX: {
        line += " sysex";
        add("len", ev.data.ext.len);
        line += " data=";
        const auto* bytes = static_cast<const unsigned char*>(ev.data.ext.ptr);
        for (unsigned i = 0; i < ev.data.ext.len; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
            line += hex;
        }
        break;
    }
    default:
        line += " event";
        add("type", ev.type);
        break;
    }
    line += '\n';
    std::fputs(line.c_str(), stdout);
}

// The beats of --beat-us, sent the way a program sends its messages: a thread of its own at
// real-time priority above a program's sleeps until each beat is due on CLOCK_MONOTONIC and
// sends it at once, through a second port subscribed to the capture port, so that the kernel
// stamps it on delivery like a captured event. A beat stamped well after it was due shows that
// the machine could not run a real-time thread meanwhile (the host stalled it), which held up
// a program's sends just as much.
//
// The beats are not scheduled on the queue: the sequencer's high-resolution timer makes up the
// periods a stalled machine missed by expiring once per period, back to back, and the queue
// clock advances one period each time, so that queued events due in a stall are stamped as if
// they had been delivered on time.
class Beats {
public:
    // Above the real-time priority programs ask for, so that a busy program does not hold the
    // beats up: they show the machine, not the program.
    static constexpr int PRIORITY = 90;
    static constexpr long MAX_UNREAD = 500;

    Beats(snd_seq_t* seq, int queue, int capture_port, long period_us)
        : seq_(seq), queue_(queue), period_ns_(period_us * 1000) {
        port_ = snd_seq_create_simple_port(seq, "beat", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                           SND_SEQ_PORT_TYPE_APPLICATION);
        if (port_ < 0) fail("cannot create the beat port", port_);
        snd_seq_port_subscribe_t* raw = nullptr;
        if (int err = snd_seq_port_subscribe_malloc(&raw); err < 0) fail("out of memory", err);
        sub_.reset(raw);
        const auto self = static_cast<unsigned char>(snd_seq_client_id(seq));
        const snd_seq_addr_t from{self, static_cast<unsigned char>(port_)};
        const snd_seq_addr_t to{self, static_cast<unsigned char>(capture_port)};
        snd_seq_port_subscribe_set_sender(sub_.get(), &from);
        snd_seq_port_subscribe_set_dest(sub_.get(), &to);
        snd_seq_port_subscribe_set_queue(sub_.get(), queue);
        snd_seq_port_subscribe_set_time_update(sub_.get(), 1);
        snd_seq_port_subscribe_set_time_real(sub_.get(), 1);
        if (int err = snd_seq_subscribe_port(seq, sub_.get()); err < 0) fail("cannot subscribe the beat port", err);
    }
    Beats(const Beats&) = delete;
    Beats& operator=(const Beats&) = delete;
    ~Beats() { stop(); }

    // Starts the thread: the first beat is due at the next whole period of the queue.
    void start() {
        const auto [mono0, queue0] = clock_pair();
        mono_minus_queue_ = mono0 - queue0;
        const long long first = queue0 / period_ns_ + 2;
        thread_ = std::thread([this, first] { run(mono_minus_queue_, first); });
    }

    // The queue's real time now, from CLOCK_MONOTONIC as the beats map it.
    long long queue_now_ns() const { return monotonic_ns() - mono_minus_queue_; }

    void stop() {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    bool is_beat(const snd_seq_event_t& ev) const {
        return ev.type == SND_SEQ_EVENT_USR0 && ev.source.client == snd_seq_client_id(seq_) &&
               ev.source.port == port_;
    }

    void print(const snd_seq_event_t& ev) {
        std::printf("%u.%09u beat due=%u.%09u\n", ev.time.time.tv_sec, ev.time.time.tv_nsec, ev.data.raw32.d[0],
                    ev.data.raw32.d[1]);
        read_.fetch_add(1);
    }

private:
    static long long monotonic_ns() {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    }

    // CLOCK_MONOTONIC and the queue's real time at one instant. The queue's time runs behind
    // until its timer's next tick whenever that tick came late, never ahead: of readings over a
    // few of its ticks, the one with the least monotonic time after it per queue time is the
    // closest.
    std::pair<long long, long long> clock_pair() const {
        snd_seq_queue_status_t* status = nullptr;
        snd_seq_queue_status_alloca(&status);
        long long best = 0, queue = 0;
        for (int i = 0; i < 32; ++i) {
            if (i > 0) {
                const timespec pause{0, 300'000};
                nanosleep(&pause, nullptr);
            }
            if (int err = snd_seq_get_queue_status(seq_, queue_, status); err < 0) fail("reading the queue", err);
            const long long after = monotonic_ns();
            const snd_seq_real_time_t* now = snd_seq_queue_status_get_real_time(status);
            const long long q = static_cast<long long>(now->tv_sec) * 1'000'000'000 + now->tv_nsec;
            if (i == 0 || after - q < best - queue) {
                best = after;
                queue = q;
            }
        }
        return {best, queue};
    }

    // Sends beat `next` as it falls due; after a late wake-up the next beat is the first one
    // still to come. Only this thread writes through the beat port (one fixed-size event per
    // write, no shared buffer); the main thread reads.
    void run(long long mono_minus_queue, long long next) {
        // The signals that end the capture go to the main thread.
        sigset_t ending;
        sigemptyset(&ending);
        sigaddset(&ending, SIGINT);
        sigaddset(&ending, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &ending, nullptr);
        sched_param param{};
        param.sched_priority = PRIORITY;
        if (int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); err != 0)
            std::fprintf(stderr, "seq_capture: beats at normal priority (real-time refused: %s)\n",
                         std::strerror(err));
        while (!stopping_.load()) {
            const long long due_ns = next * period_ns_;
            const long long wake = due_ns + mono_minus_queue;
            const timespec at{static_cast<time_t>(wake / 1'000'000'000), static_cast<long>(wake % 1'000'000'000)};
            if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) continue;
            next = std::max(next + 1, (monotonic_ns() - mono_minus_queue) / period_ns_ + 1);
            // A reader that has fallen far behind (it runs at normal priority or below) would
            // overflow the capture port's buffer and lose captured events: the beat is left out.
            if (sent_ - read_.load() >= MAX_UNREAD) continue;
            snd_seq_event_t ev;
            snd_seq_ev_clear(&ev);
            ev.type = SND_SEQ_EVENT_USR0;
            ev.data.raw32.d[0] = static_cast<unsigned>(due_ns / 1'000'000'000);
            ev.data.raw32.d[1] = static_cast<unsigned>(due_ns % 1'000'000'000);
            snd_seq_ev_set_source(&ev, port_);
            snd_seq_ev_set_subs(&ev);
            snd_seq_ev_set_direct(&ev);
            if (int err = snd_seq_event_output_direct(seq_, &ev); err < 0) fail("sending a beat", err);
            ++sent_;
        }
    }

    snd_seq_t* seq_;
    int queue_;
    long long period_ns_;
    long long mono_minus_queue_ = 0;  // set before the thread starts
    int port_ = -1;
    std::unique_ptr<snd_seq_port_subscribe_t, SubscribeFree> sub_;
    std::atomic<bool> stopping_{false};
    long sent_ = 0;               // by the thread
    std::atomic<long> read_{0};  // by the main thread
    std::thread thread_;
};

// Whether the calling thread is the only one the machine has to run, from the count of runnable
// threads in /proc/loadavg ("0.00 0.01 0.05 1/123 4567").
class RunQueue {
public:
    RunQueue() : fd_(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) std::perror("seq_capture: /proc/loadavg");
    }
    RunQueue(const RunQueue&) = delete;
    RunQueue& operator=(const RunQueue&) = delete;
    ~RunQueue() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool alone() const {
        char text[128];
        const ssize_t n = fd_ < 0 ? -1 : ::pread(fd_, text, sizeof text - 1, 0);
        if (n <= 0) return false;
        text[n] = '\0';
        const char* slash = std::strchr(text, '/');
        if (!slash) return false;
        const char* start = slash;
        while (start > text && start[-1] != ' ') --start;
        return std::string_view(start, static_cast<std::size_t>(slash - start)) == "1";
    }

private:
    int fd_;
};

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse_options(argc, argv);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    snd_seq_t* raw = nullptr;
    if (int err = snd_seq_open(&raw, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); err < 0)
        fail("cannot open the sequencer", err);
    std::unique_ptr<snd_seq_t, SeqCloser> seq(raw);
    snd_seq_set_client_name(seq.get(), "seq_capture");
    // Room for the beats and the events that arrive while this process waits for the processor.
    if (int err = snd_seq_set_client_pool_input(seq.get(), INPUT_POOL); err < 0) fail("cannot size the input pool", err);

    const int queue = snd_seq_alloc_named_queue(seq.get(), "seq_capture");
    if (queue < 0) fail("cannot allocate a queue", queue);
    const int port = snd_seq_create_simple_port(
        seq.get(), "capture", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) fail("cannot create the capture port", port);

    snd_seq_port_subscribe_t* sub_raw = nullptr;
    if (int err = snd_seq_port_subscribe_malloc(&sub_raw); err < 0) fail("out of memory", err);
    std::unique_ptr<snd_seq_port_subscribe_t, SubscribeFree> sub(sub_raw);
    const snd_seq_addr_t sender{static_cast<unsigned char>(opt.client),
                                static_cast<unsigned char>(opt.port)};
    const snd_seq_addr_t dest{static_cast<unsigned char>(snd_seq_client_id(seq.get())),
                              static_cast<unsigned char>(port)};
    snd_seq_port_subscribe_set_sender(sub.get(), &sender);
    snd_seq_port_subscribe_set_dest(sub.get(), &dest);
    snd_seq_port_subscribe_set_queue(sub.get(), queue);
    snd_seq_port_subscribe_set_time_update(sub.get(), 1);
    snd_seq_port_subscribe_set_time_real(sub.get(), 1);

    if (int err = snd_seq_start_queue(seq.get(), queue, nullptr); err < 0)
        fail("cannot start the queue", err);
    if (int err = snd_seq_drain_output(seq.get()); err < 0) fail("cannot start the queue", err);
    if (int err = snd_seq_subscribe_port(seq.get(), sub.get()); err < 0)
        fail("cannot subscribe to " + std::to_string(opt.client) + ":" + std::to_string(opt.port),
             err);

    std::optional<Beats> beats;
    std::optional<RunQueue> load;
    if (opt.beat_us > 0) {
        load.emplace();
        beats.emplace(seq.get(), queue, port, opt.beat_us);
        beats->start();
    }

    if (!opt.ready_file.empty()) {
        if (std::FILE* f = std::fopen(opt.ready_file.c_str(), "w")) {
            std::fclose(f);
        } else {
            std::perror(("seq_capture: " + opt.ready_file).c_str());
            return 2;
        }
    }

    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto last_event = started;
    long received = 0;
    bool lost = false;

    const int nfds = snd_seq_poll_descriptors_count(seq.get(), POLLIN);
    std::vector<pollfd> fds(static_cast<std::size_t>(nfds));
    snd_seq_poll_descriptors(seq.get(), fds.data(), static_cast<unsigned>(nfds), POLLIN);

    while (!stop_requested && !(opt.count && received >= *opt.count)) {
        snd_seq_event_t* ev = nullptr;
        int got = snd_seq_event_input(seq.get(), &ev);
        if (got == -ENOSPC) {
            std::fprintf(stderr, "seq_capture: input overrun, events were lost\n");
            lost = true;
            continue;
        }
        if (got >= 0 && ev && beats && beats->is_beat(*ev)) {
            beats->print(*ev);
            continue;
        }
        if (got >= 0 && ev) {
            print_event(*ev);
            ++received;
            last_event = Clock::now();
            continue;
        }
        if (got != -EAGAIN) fail("reading events", got);
        // Nothing pending: after every event printed so far was delivered, before the next.
        if (load && load->alone()) {
            const long long now_ns = beats->queue_now_ns();
            std::printf("%lld.%09lld idle\n", now_ns / 1'000'000'000, now_ns % 1'000'000'000);
        }
        std::fflush(stdout);

        // Nothing pending: wait for the next event or the nearest limit.
        const auto now = Clock::now();
        std::optional<Clock::time_point> deadline;
        auto nearest = [&deadline](Clock::time_point t) {
            if (!deadline || t < *deadline) deadline = t;
        };
        if (opt.time_ms) nearest(started + std::chrono::milliseconds(*opt.time_ms));
        if (opt.idle_ms) nearest(last_event + std::chrono::milliseconds(*opt.idle_ms));
        int wait_ms = -1;
        if (deadline) {
            if (now >= *deadline) break;
            wait_ms = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count());
        }
        if (poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
            std::perror("seq_capture: poll");
            return 2;
        }
    }
    if (beats) beats->stop();
    std::fflush(stdout);
    snd_seq_unsubscribe_port(seq.get(), sub.get());
    std::fprintf(stderr, "seq_capture: %ld events\n", received);
    if (opt.count && received < *opt.count) {
        std::fprintf(stderr, "seq_capture: expected %ld events\n", *opt.count);
        return 1;
    }
    return lost ? 1 : 0;
}
