// seq_smoke: plays a fixed set of MIDI messages to a sequencer port the way the engine
// does, to check the virtual machine's sequencer path end to end.
//
//   seq_smoke [--port NAME] [--clocks N] [--interval-us U]
//
// Opens "default" for output (non-blocking), prints every output port it lists, one name
// per line ("<client>:<port> <c>:<p>"), connects an output port of its own to the port
// named NAME (default "Midi Through:Midi Through Port-0 14:0") and sends, U microseconds
// apart on an absolute schedule (default 5000): note-on ch 0 60 100, controller ch 0 7 64,
// note-off ch 0 60 0, note-on ch 9 36 127, note-off ch 9 36 64, start, N clocks
// (default 20), stop. Each message goes through snd_midi_event_encode and
// snd_seq_event_output_direct. Exit status 0, or 1 with a message.
#include <alsa/asoundlib.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Deleter that lets a unique_ptr own the sequencer handle, so every early return from main closes
// it.
struct SeqCloser {
    void operator()(snd_seq_t* s) const { snd_seq_close(s); }
};
struct EncoderFree {
    void operator()(snd_midi_event_t* e) const { snd_midi_event_free(e); }
};
// Adapts any of ALSA's *_free functions into a unique_ptr deleter, so each info type needs only an
// alias below, not a deleter of its own.
template <class T, void (*Free)(T*)>
struct InfoFree {
    void operator()(T* p) const { Free(p); }
};
using ClientInfo = std::unique_ptr<snd_seq_client_info_t,
                                   InfoFree<snd_seq_client_info_t, snd_seq_client_info_free>>;
using PortInfo =
    std::unique_ptr<snd_seq_port_info_t, InfoFree<snd_seq_port_info_t, snd_seq_port_info_free>>;
using Subscription = std::unique_ptr<snd_seq_port_subscribe_t,
                                     InfoFree<snd_seq_port_subscribe_t, snd_seq_port_subscribe_free>>;

// Prints the message, adding snd_strerror's text only when err is negative, and always returns 1
// so callers can write `return fail(...)` as the exit status.
int fail(std::string_view what, int err = 0) {
    if (err < 0)
        std::fprintf(stderr, "seq_smoke: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
                     snd_strerror(err));
    else
        std::fprintf(stderr, "seq_smoke: %.*s\n", static_cast<int>(what.size()), what.data());
    return 1;
}

// Accepts only text that is entirely a non-negative decimal number: "12x", "-3", "" and values too
// large for long all give nullopt.
std::optional<long> number(std::string_view text) {
    long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || v < 0) return std::nullopt;
    return v;
}

// name is what gets printed and compared with --port; client and port form the subscription's
// destination address.
struct ListedPort {
    std::string name;
    int client;
    int port;
};

// Every port writable and subscribable for writing whose type is MIDI generic, synth
// or application, named "<client>:<port> <c>:<p>".
std::vector<ListedPort> list_output_ports(snd_seq_t* seq) {
    constexpr unsigned type_mask = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTH |
                                   SND_SEQ_PORT_TYPE_APPLICATION;
    constexpr unsigned caps = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    std::vector<ListedPort> ports;
    snd_seq_client_info_t* c = nullptr;
    snd_seq_port_info_t* p = nullptr;
    // If either info allocation fails, the list comes back empty, which main then reports as the
    // wanted port not being listed.
    if (snd_seq_client_info_malloc(&c) < 0) return ports;
    ClientInfo cinfo(c);
    if (snd_seq_port_info_malloc(&p) < 0) return ports;
    PortInfo pinfo(p);
    // Client -1 starts the query before the first client; each snd_seq_query_next_client call
    // overwrites c with the next one.
    snd_seq_client_info_set_client(c, -1);
    while (snd_seq_query_next_client(seq, c) >= 0) {
        const int client = snd_seq_client_info_get_client(c);
        snd_seq_port_info_set_client(p, client);
        // Port -1 restarts the port walk for each new client, since p still holds the last port of
        // the previous client.
        snd_seq_port_info_set_port(p, -1);
        while (snd_seq_query_next_port(seq, p) >= 0) {
            // A port qualifies if it has any one of the three type bits, but it needs both write
            // capability bits.
            if ((snd_seq_port_info_get_type(p) & type_mask) == 0 ||
                (snd_seq_port_info_get_capability(p) & caps) != caps)
                continue;
            const int port = snd_seq_port_info_get_port(p);
            // For example, client "Midi Through" with port "Midi Through Port-0" at 14:0 gives the
            // default value of --port.
            ports.push_back({std::string(snd_seq_client_info_get_name(c)) + ":" +
                                 snd_seq_port_info_get_name(p) + " " + std::to_string(client) +
                                 ":" + std::to_string(port),
                             client, port});
        }
    }
    return ports;
}

}  // namespace

int main(int argc, char** argv) {
    std::string wanted = "Midi Through:Midi Through Port-0 14:0";
    long clocks = 20;
    long interval_us = 5000;
    // Arguments are taken in pairs. The value is parsed as a number even for --port, where the
    // result is ignored; a non-numeric value for --clocks or --interval-us falls through to the
    // usage error.
    for (int i = 1; i < argc; i += 2) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc) return fail("missing value after " + std::string(arg));
        std::string_view value = argv[i + 1];
        std::optional<long> n = number(value);
        if (arg == "--port") {
            wanted = value;
        } else if (arg == "--clocks" && n) {
            clocks = *n;
        } else if (arg == "--interval-us" && n) {
            interval_us = *n;
        } else {
            return fail("usage: seq_smoke [--port NAME] [--clocks N] [--interval-us U]");
        }
    }

    snd_seq_t* raw = nullptr;
    if (int err = snd_seq_open(&raw, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK); err < 0)
        return fail("cannot open the sequencer", err);
    std::unique_ptr<snd_seq_t, SeqCloser> seq(raw);
    if (int err = snd_seq_set_client_name(seq.get(), "seq_smoke"); err < 0)
        return fail("cannot name the client", err);

    const std::vector<ListedPort> ports = list_output_ports(seq.get());
    // target points into ports, which stays unchanged until main returns. If two ports share a
    // name, the first one listed wins.
    const ListedPort* target = nullptr;
    for (const ListedPort& p : ports) {
        std::printf("%s\n", p.name.c_str());
        if (!target && p.name == wanted) target = &p;
    }
    // Flushing here makes the port listing appear before any failure message written to stderr.
    std::fflush(stdout);
    if (!target) return fail("port '" + wanted + "' not listed");

    // READ and SUBS_READ let the subscription take events from this port. The call returns the new
    // port number, or a negative error code.
    const int port = snd_seq_create_simple_port(
        seq.get(), "smoke-out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) return fail("cannot create the output port", port);

    snd_seq_port_subscribe_t* s = nullptr;
    if (int err = snd_seq_port_subscribe_malloc(&s); err < 0) return fail("out of memory", err);
    Subscription sub(s);
    // Both addresses are narrowed to unsigned char, the field width of snd_seq_addr_t.
    const snd_seq_addr_t sender{static_cast<unsigned char>(snd_seq_client_id(seq.get())),
                                static_cast<unsigned char>(port)};
    const snd_seq_addr_t dest{static_cast<unsigned char>(target->client),
                              static_cast<unsigned char>(target->port)};
    snd_seq_port_subscribe_set_sender(s, &sender);
    snd_seq_port_subscribe_set_dest(s, &dest);
    snd_seq_port_subscribe_set_time_update(s, 1);
    snd_seq_port_subscribe_set_time_real(s, 1);
    if (int err = snd_seq_subscribe_port(seq.get(), s); err < 0)
        return fail("cannot subscribe to " + wanted, err);

    snd_midi_event_t* e = nullptr;
    // 32 is the encoder's buffer size in bytes; no message here is longer than 3 bytes.
    if (int err = snd_midi_event_new(32, &e); err < 0) return fail("cannot create the encoder", err);
    std::unique_ptr<snd_midi_event_t, EncoderFree> encoder(e);

    // There are six fixed messages, then one clock per count, then stop; the default of 20 clocks
    // gives 27 messages.
    std::vector<std::vector<unsigned char>> messages = {
        {0x90, 60, 100}, {0xB0, 7, 64}, {0x80, 60, 0}, {0x99, 36, 127}, {0x89, 36, 64}, {0xFA}};
    for (long i = 0; i < clocks; ++i) messages.push_back({0xF8});
    messages.push_back({0xFC});

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto interval = std::chrono::microseconds(interval_us);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // Each time is computed from start rather than from the previous send, so delays do not
        // add up. With the defaults, message 0 goes out at once and message 26 at 130 ms.
        const auto due = start + static_cast<long>(i) * interval;
        // The thread sleeps until 200 µs before the due time, then spins until it arrives, trading
        // CPU time for precision.
        std::this_thread::sleep_until(due - std::chrono::microseconds(200));
        while (Clock::now() < due) {
        }
        const auto& bytes = messages[i];
        snd_seq_event_t ev;
        // Clearing the event first means that if the encoder makes no event, the type stays NONE,
        // which is caught below.
        snd_seq_ev_clear(&ev);
        long used = snd_midi_event_encode(encoder.get(), bytes.data(),
                                          static_cast<long>(bytes.size()), &ev);
        if (used < 0) return fail("encoding message " + std::to_string(i), static_cast<int>(used));
        if (ev.type == SND_SEQ_EVENT_NONE)
            return fail("message " + std::to_string(i) + " did not make an event");
        // Subs and direct together deliver the event immediately to every subscriber of this port
        // without a queue, so the subscription made above is the only route to the target.
        snd_seq_ev_set_source(&ev, port);
        snd_seq_ev_set_subs(&ev);
        snd_seq_ev_set_direct(&ev);
        if (int err = snd_seq_event_output_direct(seq.get(), &ev); err < 0)
            return fail("sending message " + std::to_string(i), err);
        if (int err = snd_seq_drain_output(seq.get()); err < 0)
            return fail("draining after message " + std::to_string(i), err);
    }

    // Return values are ignored here; the handle itself is closed by SeqCloser when main returns.
    snd_seq_unsubscribe_port(seq.get(), s);
    snd_seq_delete_port(seq.get(), port);
    // The summary goes to stderr, so stdout carries only the port names.
    std::fprintf(stderr, "seq_smoke: sent %zu events\n", messages.size());
    return 0;
}
