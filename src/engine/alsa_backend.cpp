// The MIDI backend on the ALSA sequencer: clients, the port list, the output connection.
#include "engine/alsa_backend.hpp"

#include <alsa/asoundlib.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "engine/ump_to_midi1.hpp"
#include "file_lines.hpp"

namespace cantovia {

// The header keeps these masks as plain numbers so that it does not need alsa/asoundlib.h. These
// assertions check each one against alsa-lib's own flag constants, so a mismatch stops the build
// instead of listing or creating the wrong kind of port.
static_assert(AlsaBackend::LISTED_TYPE_MASK ==
              (SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_APPLICATION));
static_assert(AlsaBackend::LISTED_CAP_MASK == (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE));
static_assert(AlsaBackend::OUTPUT_PORT_CAPS == (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ));
static_assert(AlsaBackend::OUTPUT_PORT_TYPE == (SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION));

namespace {

// Deleters that pair each alsa-lib object with its own release call. The std::unique_ptr aliases
// below use them, so every early return frees what was made so far.
struct SeqClose {
    void operator()(snd_seq_t* seq) const { snd_seq_close(seq); }
};
struct ClientInfoFree {
    void operator()(snd_seq_client_info_t* info) const { snd_seq_client_info_free(info); }
};
struct PortInfoFree {
    void operator()(snd_seq_port_info_t* info) const { snd_seq_port_info_free(info); }
};
struct SubscribeFree {
    void operator()(snd_seq_port_subscribe_t* sub) const { snd_seq_port_subscribe_free(sub); }
};
struct EncoderFree {
    void operator()(snd_midi_event_t* enc) const { snd_midi_event_free(enc); }
};

using SeqPtr = std::unique_ptr<snd_seq_t, SeqClose>;
using ClientInfoPtr = std::unique_ptr<snd_seq_client_info_t, ClientInfoFree>;
using PortInfoPtr = std::unique_ptr<snd_seq_port_info_t, PortInfoFree>;
using SubscribePtr = std::unique_ptr<snd_seq_port_subscribe_t, SubscribeFree>;
using EncoderPtr = std::unique_ptr<snd_midi_event_t, EncoderFree>;

// Returns null when alsa-lib cannot allocate the record. Callers test for null and give up on the
// query instead of throwing.
ClientInfoPtr new_client_info() {
    snd_seq_client_info_t* info = nullptr;
    if (snd_seq_client_info_malloc(&info) < 0) return nullptr;
    return ClientInfoPtr(info);
}

PortInfoPtr new_port_info() {
    snd_seq_port_info_t* info = nullptr;
    if (snd_seq_port_info_malloc(&info) < 0) return nullptr;
    return PortInfoPtr(info);
}

// "<client name>:<port name> <client>:<port>", or nothing when a name cannot be read.
std::optional<std::string> port_name(snd_seq_t* seq, int client, int port) {
    // Both records are allocated before the sequencer is queried, so a failed allocation ends the
    // lookup without a half-read name.
    auto pinfo = new_port_info();
    auto cinfo = new_client_info();
    if (!pinfo || !cinfo) return std::nullopt;
    if (snd_seq_get_any_port_info(seq, client, port, pinfo.get()) < 0) return std::nullopt;
    if (snd_seq_get_any_client_info(seq, client, cinfo.get()) < 0) return std::nullopt;
    const char* cname = snd_seq_client_info_get_name(cinfo.get());
    const char* pname = snd_seq_port_info_get_name(pinfo.get());
    if (!cname || !pname) return std::nullopt;
    // A name that is not valid UTF-8 leaves the port without a name, so `list_output_ports` leaves
    // that port out of its list.
    if (!orvel::detail::is_valid_utf8(cname) || !orvel::detail::is_valid_utf8(pname)) return std::nullopt;
    // For example, client 20 named "Synth" with port 0 named "In" gives "Synth:In 20:0".
    return std::string(cname) + ":" + pname + " " + std::to_string(client) + ":" + std::to_string(port);
}

// Appends alsa-lib's text for the negative error code returned by encode, output or drain.
std::string alsa_error(std::string_view what, long err) {
    return std::string(what) + ": " + snd_strerror(static_cast<int>(err));
}

}  // namespace

// Holds one open sequencer client per handle. The connection members stay empty until `connect`
// has finished every step.
struct AlsaBackend::Client {
    SeqPtr seq;
    // Set once connected.
    int port = -1;
    SubscribePtr subscription;
    EncoderPtr encoder;
    // The encoder's current buffer size. `send` resizes the buffer only when a message is longer
    // than this.
    std::size_t encoder_size = 0;

    // A connection goes in order: subscription, port, client, encoder, subscription record.
    ~Client() {
        // The subscription and the port are set only at the end of a successful `connect`. So an
        // unconnected client skips both calls and only closes the sequencer.
        if (seq && subscription) snd_seq_unsubscribe_port(seq.get(), subscription.get());
        if (seq && port >= 0) snd_seq_delete_port(seq.get(), port);
        seq.reset();
        encoder.reset();
        subscription.reset();
    }

    // `connect` stores the encoder together with the port and the subscription. A non-null encoder
    // therefore also means those two are set.
    bool connected() const { return encoder != nullptr; }

    // One MIDI 1.0 message, through the encoder, to the subscribers at once.
    orvel::Result<void> send(std::span<const std::uint8_t> message);
};

AlsaBackend::AlsaBackend() = default;
AlsaBackend::~AlsaBackend() = default;

orvel::Result<MidiBackend::Handle> AlsaBackend::open_client() {
    const std::string name(SEQUENCER_NAME);
    snd_seq_t* raw = nullptr;
    // Non-blocking mode makes output calls return an error instead of waiting when the sequencer
    // cannot take more.
    if (snd_seq_open(&raw, name.c_str(), SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK) < 0 || !raw) {
        return std::unexpected(std::string(MIDI_INIT_FAILED));
    }
    SeqPtr seq(raw);
    // A naming failure returns before a handle is taken, so `next_handle_` advances only for
    // clients that were fully opened.
    if (snd_seq_set_client_name(seq.get(), std::string(ENGINE_CLIENT_NAME).c_str()) < 0) {
        return std::unexpected(std::string(MIDI_INIT_FAILED));  // the handle closes with `seq`
    }
    auto client = std::make_unique<Client>();
    client->seq = std::move(seq);
    // Handles are given out from 1 upward, one per successful open.
    const Handle h = next_handle_++;
    clients_.emplace(h, std::move(client));
    return h;
}

std::vector<MidiOutputPort> AlsaBackend::list_output_ports(Handle handle) {
    std::vector<MidiOutputPort> ports;
    const auto it = clients_.find(handle);
    // An unknown handle, or a record that cannot be allocated, yields an empty list rather than an
    // error.
    if (it == clients_.end()) return ports;
    snd_seq_t* seq = it->second->seq.get();

    auto cinfo = new_client_info();
    auto pinfo = new_port_info();
    if (!cinfo || !pinfo) return ports;
    // Starting from -1 makes `snd_seq_query_next_client` return the first client. Likewise, port
    // -1 starts each client's port walk at its first port.
    snd_seq_client_info_set_client(cinfo.get(), -1);
    while (snd_seq_query_next_client(seq, cinfo.get()) >= 0) {
        const int client = snd_seq_client_info_get_client(cinfo.get());
        snd_seq_port_info_set_client(pinfo.get(), client);
        snd_seq_port_info_set_port(pinfo.get(), -1);
        while (snd_seq_query_next_port(seq, pinfo.get()) >= 0) {
            const unsigned int type = snd_seq_port_info_get_type(pinfo.get());
            const unsigned int caps = snd_seq_port_info_get_capability(pinfo.get());
            // A port is listed when it has at least one of the listed types and both write
            // capabilities. For example, a synth port that accepts writes but not subscriptions is
            // skipped, since `connect` must subscribe to it.
            if ((type & LISTED_TYPE_MASK) == 0 || (caps & LISTED_CAP_MASK) != LISTED_CAP_MASK) continue;
            const int port = snd_seq_port_info_get_port(pinfo.get());
            if (auto name = port_name(seq, client, port)) {
                ports.push_back(MidiOutputPort{std::move(*name), MidiPortAddr{client, port}});
            }
        }
    }
    return ports;
}

orvel::Result<void> AlsaBackend::connect(Handle handle, MidiPortAddr dest) {
    const auto it = clients_.find(handle);
    if (it == clients_.end()) return std::unexpected(std::string(INVALID_PORT));
    Client& c = *it->second;
    // A second `connect` on a connected handle is refused instead of creating another output port.
    if (c.connected()) return std::unexpected(std::string(OUTPUT_PORT_FAILED));
    snd_seq_t* seq = c.seq.get();

    // 1. The chosen port's address.
    auto pinfo = new_port_info();
    // The destination is looked up before anything is created on our own client. An unknown
    // address therefore fails with nothing to undo.
    if (!pinfo || snd_seq_get_any_port_info(seq, dest.client, dest.port, pinfo.get()) < 0) {
        return std::unexpected(std::string(INVALID_PORT));
    }
    // The address is copied out because `pinfo` is freed when the function returns.
    const snd_seq_addr_t dest_addr = *snd_seq_port_info_get_addr(pinfo.get());

    // 2. Our own output port; on a later failure it goes away with the client.
    const int port = snd_seq_create_simple_port(seq, std::string(ENGINE_PORT_NAME).c_str(), OUTPUT_PORT_CAPS,
                                                OUTPUT_PORT_TYPE);
    if (port < 0) return std::unexpected(std::string(OUTPUT_PORT_FAILED));

    // 3. The subscription from our port to the chosen one.
    snd_seq_port_subscribe_t* raw_sub = nullptr;
    if (snd_seq_port_subscribe_malloc(&raw_sub) < 0) return std::unexpected(std::string(SUBSCRIPTION_FAILED));
    SubscribePtr sub(raw_sub);
    // The sender is this client's id and the newly created port, narrowed to the byte-wide fields
    // of an ALSA address.
    const int own_client = snd_seq_client_id(seq);
    if (own_client < 0) return std::unexpected(std::string(SUBSCRIPTION_FAILED));
    snd_seq_addr_t sender{};
    sender.client = static_cast<unsigned char>(own_client);
    sender.port = static_cast<unsigned char>(port);
    snd_seq_port_subscribe_set_sender(sub.get(), &sender);
    snd_seq_port_subscribe_set_dest(sub.get(), &dest_addr);
    // These calls ask the sequencer to time-stamp events delivered through this subscription,
    // using real time.
    snd_seq_port_subscribe_set_time_update(sub.get(), 1);
    snd_seq_port_subscribe_set_time_real(sub.get(), 1);
    if (snd_seq_subscribe_port(seq, sub.get()) < 0) return std::unexpected(std::string(SUBSCRIPTION_FAILED));

    // 4. The MIDI event encoder.
    snd_midi_event_t* raw_enc = nullptr;
    // The encoder starts with `ENCODER_BUFFER_SIZE` bytes. `send` grows it when a longer message
    // arrives.
    if (snd_midi_event_new(ENCODER_BUFFER_SIZE, &raw_enc) < 0 || !raw_enc) {
        return std::unexpected(std::string("could not create MIDI event encoder"));
    }

    // The members are assigned only after every step has succeeded, so `connected()` stays false
    // after any failure.
    c.port = port;
    c.subscription = std::move(sub);
    c.encoder = EncoderPtr(raw_enc);
    c.encoder_size = ENCODER_BUFFER_SIZE;
    return {};
}

orvel::Result<void> AlsaBackend::Client::send(std::span<const std::uint8_t> message) {
    // For example, a 40-byte message with a 32-byte buffer grows the buffer to 40 bytes before
    // encoding, and 40 becomes the new size.
    if (message.size() > encoder_size) {
        if (snd_midi_event_resize_buffer(encoder.get(), message.size()) < 0) {
            return std::unexpected(std::string("could not grow the MIDI event encoder"));
        }
        encoder_size = message.size();
    }
    snd_seq_event_t ev;
    // The event is zeroed so that any field the encoder does not fill holds zero, not stack
    // contents.
    std::memset(&ev, 0, sizeof ev);
    const long used = snd_midi_event_encode(encoder.get(), message.data(), static_cast<long>(message.size()), &ev);
    if (used < 0) return std::unexpected(alsa_error("could not encode MIDI message", used));
    // `SND_SEQ_EVENT_NONE` after encoding means the bytes did not complete a message. The call
    // reports an error rather than sending nothing.
    if (ev.type == SND_SEQ_EVENT_NONE) return std::unexpected(std::string("incomplete MIDI message"));

    // The event goes from our port to every subscriber of it, which is the port `connect`
    // subscribed to. It is delivered at once rather than through a queue.
    ev.source.port = static_cast<unsigned char>(port);
    ev.dest.client = SND_SEQ_ADDRESS_SUBSCRIBERS;
    ev.dest.port = SND_SEQ_ADDRESS_UNKNOWN;
    ev.queue = SND_SEQ_QUEUE_DIRECT;
    if (const int r = snd_seq_event_output_direct(seq.get(), &ev); r < 0) {
        return std::unexpected(alsa_error("could not send MIDI event", r));
    }
    // The drain pushes out anything still held in alsa-lib's output buffer, so the call returns
    // only after the event has been handed on.
    if (const int r = snd_seq_drain_output(seq.get()); r < 0) {
        return std::unexpected(alsa_error("could not drain MIDI output", r));
    }
    return {};
}

orvel::Result<void> AlsaBackend::send(Handle handle, std::span<const std::uint8_t> message) {
    const auto it = clients_.find(handle);
    if (it == clients_.end() || !it->second->connected()) return std::unexpected(std::string("not connected"));
    // An empty message is rejected before `is_ump_channel_voice` looks at its bytes.
    if (message.empty()) return std::unexpected(std::string("empty MIDI message"));
    // The sequencer's events are MIDI 1.0: a MIDI 2.0 packet goes out as the messages it translates to.
    if (!is_ump_channel_voice(message)) return it->second->send(message);
    // The translated messages go out in order. The first failure is returned, and the messages
    // after it are not sent.
    for (const auto& m : ump_to_midi1(message)) {
        if (auto sent = it->second->send(m); !sent) return sent;
    }
    return {};
}

// Erasing the entry runs `~Client`, which releases the handles in order. An unknown handle does
// nothing.
void AlsaBackend::close(Handle handle) { clients_.erase(handle); }

}  // namespace cantovia
