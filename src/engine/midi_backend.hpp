// The engine's seam to the MIDI sequencer: one narrow interface, `MidiBackend`, with
// the ALSA implementation (alsa_backend.hpp) and a fake for tests
// (tests/support/fake_backend.hpp).
//
// A backend hands out numbered handles. A handle starts as a sequencer client named
// "CantoviaEngine" (`open_client`), can list the output ports, and turns into an output
// connection when `connect` succeeds; `close` releases it in either state. The engine
// never touches handles directly but holds them through the RAII classes `MidiClient`
// (the port-listing client, field `midi_out`) and `MidiConnection` (field `midi_conn`),
// which keep a pointer to their backend: the backend must outlive them, so the engine
// declares its `std::unique_ptr<MidiBackend>` before those two fields.
//
// The three port requests are written out step by step below (`get_midi_output_ports`,
// `set_midi_output_port`, `unset_midi_output_port`); each failure text is the cause of
// the `MidiDeviceIo` reply.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "units.hpp"

namespace cantovia {

inline constexpr std::string_view ENGINE_CLIENT_NAME = "CantoviaEngine";
inline constexpr std::string_view ENGINE_PORT_NAME = "cantovia-engine";
inline constexpr std::string_view SEQUENCER_NAME = "default";

// Failure texts.
inline constexpr std::string_view MIDI_INIT_FAILED = "MIDI support could not be initialized";
inline constexpr std::string_view INVALID_PORT = "invalid port";
inline constexpr std::string_view OUTPUT_PORT_FAILED = "could not create ALSA output port";
inline constexpr std::string_view SUBSCRIPTION_FAILED = "could not create ALSA output subscription";
// "port '<name>' not found"
std::string port_not_found_text(std::string_view name);

// A sequencer port: client number and port number.
struct MidiPortAddr {
    int client = 0;
    int port = 0;
    friend bool operator==(const MidiPortAddr&, const MidiPortAddr&) = default;
};

// A listed output port: its name ("Midi Through:Midi Through Port-0 14:0") and address.
struct MidiOutputPort {
    std::string name;
    MidiPortAddr addr;
    friend bool operator==(const MidiOutputPort&, const MidiOutputPort&) = default;
};

class MidiBackend {
public:
    using Handle = std::uint64_t;

    virtual ~MidiBackend() = default;

    // Opens a sequencer client for output and names it "CantoviaEngine".
    // Failure: "MIDI support could not be initialized".
    virtual orvel::Result<Handle> open_client() = 0;

    // The writable, subscribable ports of generic MIDI, synthesizer or application type,
    // in ascending client and port number; ports whose names cannot be read are left out.
    virtual std::vector<MidiOutputPort> list_output_ports(Handle client) = 0;

    // Turns the client into a connection: creates its output port "cantovia-engine" and
    // subscribes it to `port`. Failure: "invalid port", "could not create ALSA output
    // port" or "could not create ALSA output subscription", and the handle stays a plain
    // client (to be closed by the caller, its new port going with it).
    virtual orvel::Result<void> connect(Handle client, MidiPortAddr port) = 0;

    // Sends one encoded MIDI message through a connection, delivered at once.
    virtual orvel::Result<void> send(Handle connection, std::span<const std::uint8_t> message) = 0;

    // Releases a client or a connection (a connection: its subscription, its port, the
    // client, the encoder). Unknown handles are ignored.
    virtual void close(Handle handle) = 0;
};

// The port-listing client (`Engine::midi_out`). Closed on destruction.
class MidiClient {
public:
    static orvel::Result<MidiClient> open(MidiBackend& backend);

    MidiClient(MidiClient&& other) noexcept;
    MidiClient& operator=(MidiClient&& other) noexcept;
    MidiClient(const MidiClient&) = delete;
    MidiClient& operator=(const MidiClient&) = delete;
    ~MidiClient();

    std::vector<MidiOutputPort> output_ports() const;

private:
    friend class MidiConnection;
    MidiClient(MidiBackend* backend, MidiBackend::Handle handle) : backend_(backend), handle_(handle) {}
    void close();

    MidiBackend* backend_ = nullptr;
    MidiBackend::Handle handle_ = 0;
};

// An open output connection (`Engine::midi_conn`). Closed on destruction.
class MidiConnection {
public:
    // Consumes the client: on success it lives on as the connection, on failure it is closed.
    static orvel::Result<MidiConnection> connect(MidiClient client, MidiPortAddr port);

    MidiConnection(MidiConnection&& other) noexcept;
    MidiConnection& operator=(MidiConnection&& other) noexcept;
    MidiConnection(const MidiConnection&) = delete;
    MidiConnection& operator=(const MidiConnection&) = delete;
    ~MidiConnection();

    // One encoded message (MIDI 1.0 bytes or a MIDI 2.0 packet); playback ignores failures.
    orvel::Result<void> send(std::span<const std::uint8_t> message) const;

private:
    MidiConnection(MidiBackend* backend, MidiBackend::Handle handle) : backend_(backend), handle_(handle) {}
    void close();

    MidiBackend* backend_ = nullptr;
    MidiBackend::Handle handle_ = 0;
};

// ---- The port requests -------------------------------------------------------------
// Each returns the cause of a `MidiDeviceIo` reply on failure.

// GetMidiOutputPorts: opens a new client (on failure the old one stays), puts it in
// `midi_out` in place of the old one and lists its port names.
orvel::Result<std::vector<std::string>> get_midi_output_ports(MidiBackend& backend,
                                                              std::optional<MidiClient>& midi_out);

// SetMidiOutputPort: takes the client out of `midi_out` (or opens one), finds the port
// whose listed name equals `name` exactly and connects to it. Only on success is the old
// connection closed and replaced; `midi_out` is empty afterwards in every outcome.
orvel::Result<void> set_midi_output_port(MidiBackend& backend, std::optional<MidiClient>& midi_out,
                                         std::optional<MidiConnection>& midi_conn, std::string_view name);

// UnsetMidiOutputPort: closes the connection, if any; sends no note-off.
void unset_midi_output_port(std::optional<MidiConnection>& midi_conn);

}  // namespace cantovia
