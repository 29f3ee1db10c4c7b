// The MIDI backend on the ALSA sequencer (alsa-lib).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "engine/midi_backend.hpp"

namespace cantovia {

// Each handle is one sequencer client opened on "default" for non-blocking output and
// named "CantoviaEngine"; `connect` gives it the output port "cantovia-engine", a
// subscription to the chosen port and a MIDI event encoder. The sequencer's events are
// MIDI 1.0: `send` turns a MIDI 2.0 packet into MIDI 1.0 messages first (ump_to_midi1.hpp).
// Used by one thread at a time.
class AlsaBackend final : public MidiBackend {
public:
    AlsaBackend();
    ~AlsaBackend() override;
    AlsaBackend(const AlsaBackend&) = delete;
    AlsaBackend& operator=(const AlsaBackend&) = delete;

    orvel::Result<Handle> open_client() override;
    std::vector<MidiOutputPort> list_output_ports(Handle client) override;
    orvel::Result<void> connect(Handle client, MidiPortAddr port) override;
    orvel::Result<void> send(Handle connection, std::span<const std::uint8_t> message) override;
    void close(Handle handle) override;

    // Port type and capability masks.
    static constexpr unsigned int LISTED_TYPE_MASK = 0x100402;  // MIDI_GENERIC | SYNTH | APPLICATION
    static constexpr unsigned int LISTED_CAP_MASK = 0x42;       // WRITE | SUBS_WRITE, both required
    static constexpr unsigned int OUTPUT_PORT_CAPS = 0x21;      // READ | SUBS_READ
    static constexpr unsigned int OUTPUT_PORT_TYPE = 0x100002;  // MIDI_GENERIC | APPLICATION
    static constexpr std::size_t ENCODER_BUFFER_SIZE = 32;

private:
    struct Client;  // the alsa-lib handles of one client, released in order
    std::map<Handle, std::unique_ptr<Client>> clients_;
    Handle next_handle_ = 1;
};

}  // namespace cantovia
