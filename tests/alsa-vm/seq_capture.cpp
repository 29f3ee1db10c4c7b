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
// --beat-us US: a beat every US microseconds of the queue, scheduled on the queue and sent
// from a second port of its own to the capture port, so that the kernel's timer, not this
// program, delivers it and the kernel stamps it on delivery like the captured events:
//
//   0.014002311 beat due=0.014000000
//
// A beat stamped well after it was due shows that the machine ran no timer meanwhile (the
// host stalled it); events due then came late for the same reason. Beats do not count as
// events for --count and --idle.
// Exit status: 0; 1 when --count was given and not reached, or events were lost;
// 2 on bad arguments or when the sequencer refuses.
#include <alsa/asoundlib.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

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

// The beats of --beat-us: scheduled on the queue a window ahead, topped up as they arrive.
class Beats {
public:
    static constexpr long AHEAD = 100;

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

    bool is_beat(const snd_seq_event_t& ev) const {
        return ev.type == SND_SEQ_EVENT_USR0 && ev.source.client == snd_seq_client_id(seq_) &&
               ev.source.port == port_;
    }

    void print(const snd_seq_event_t& ev) {
        std::printf("%u.%09u beat due=%u.%09u\n", ev.time.time.tv_sec, ev.time.time.tv_nsec, ev.data.raw32.d[0],
                    ev.data.raw32.d[1]);
        --pending_;
    }

    // Keeps AHEAD beats scheduled. Never schedules one already due: delivered at once, it
    // would look like a stall.
    void top_up() {
        if (pending_ > AHEAD / 2) return;
        snd_seq_queue_status_t* status = nullptr;
        snd_seq_queue_status_alloca(&status);
        if (int err = snd_seq_get_queue_status(seq_, queue_, status); err < 0) fail("reading the queue", err);
        const snd_seq_real_time_t* now = snd_seq_queue_status_get_real_time(status);
        const long long now_ns = static_cast<long long>(now->tv_sec) * 1'000'000'000 + now->tv_nsec;
        next_ = std::max(next_, now_ns / period_ns_ + 2);
        for (; pending_ < AHEAD; ++pending_, ++next_) {
            const long long due_ns = next_ * period_ns_;
            snd_seq_real_time_t due{static_cast<unsigned>(due_ns / 1'000'000'000),
                                    static_cast<unsigned>(due_ns % 1'000'000'000)};
            snd_seq_event_t ev;
            snd_seq_ev_clear(&ev);
            ev.type = SND_SEQ_EVENT_USR0;
            ev.data.raw32.d[0] = due.tv_sec;
            ev.data.raw32.d[1] = due.tv_nsec;
            snd_seq_ev_set_source(&ev, port_);
            snd_seq_ev_set_subs(&ev);
            snd_seq_ev_schedule_real(&ev, queue_, 0, &due);
            if (int err = snd_seq_event_output(seq_, &ev); err < 0) fail("scheduling a beat", err);
        }
        if (int err = snd_seq_drain_output(seq_); err < 0) fail("scheduling the beats", err);
    }

private:
    snd_seq_t* seq_;
    int queue_;
    long long period_ns_;
    int port_ = -1;
    std::unique_ptr<snd_seq_port_subscribe_t, SubscribeFree> sub_;
    long long next_ = 0;  // index of the next beat to schedule
    long pending_ = 0;    // scheduled, not yet read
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
    if (opt.beat_us > 0) {
        beats.emplace(seq.get(), queue, port, opt.beat_us);
        beats->top_up();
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
            beats->top_up();
            continue;
        }
        if (got >= 0 && ev) {
            print_event(*ev);
            ++received;
            last_event = Clock::now();
            continue;
        }
        if (got != -EAGAIN) fail("reading events", got);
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
    std::fflush(stdout);
    snd_seq_unsubscribe_port(seq.get(), sub.get());
    std::fprintf(stderr, "seq_capture: %ld events\n", received);
    if (opt.count && received < *opt.count) {
        std::fprintf(stderr, "seq_capture: expected %ld events\n", *opt.count);
        return 1;
    }
    return lost ? 1 : 0;
}
