// The MIDI output port requests: listing the ports, connecting to one, closing the connection.
#include <string>
#include <utility>

#include "engine/engine.hpp"

namespace cantovia {

namespace {

Reply device_error(std::string cause) {
    return std::unexpected(EngineError{EngineError::MidiDeviceIo{std::move(cause)}});
}

// Note-offs for the notes sounding on a connection about to close, so that no note hangs on
// the old port. The schedule itself is kept: playback goes on through the new connection.
void silence(const orvel::Sequencer& seq, const std::optional<MidiConnection>& conn) {
    if (!conn) return;
    // Only what the note-offs come from: a copy of a big schedule would be long work.
    orvel::Sequencer copy(seq.send_clock, seq.midi_ver);
    copy.sounding = seq.sounding;
    copy.tick = seq.tick;
    for (const auto& m : copy.stop()) {
        if (!m.empty()) (void)conn->send(m);
    }
}

}  // namespace

Reply Engine::on_get_midi_output_ports(Request::GetMidiOutputPorts) {
    if (!backend) return device_error(std::string(MIDI_INIT_FAILED));
    auto names = get_midi_output_ports(*backend, midi_out);
    if (!names) return device_error(std::move(names.error()));
    return Response::MidiOutputPorts{std::move(*names)};
}

Reply Engine::on_set_midi_output_port(Request::SetMidiOutputPort r) {
    if (!backend) return device_error(std::string(MIDI_INIT_FAILED));
    // Every outcome uses up the port-listing client; only a success replaces the connection.
    // The old connection stays open until the new one is made, and stays in use on failure.
    std::optional<MidiConnection> old = std::move(midi_conn);
    midi_conn.reset();
    auto done = set_midi_output_port(*backend, midi_out, midi_conn, r.port);
    if (!done) {
        midi_conn = std::move(old);
        return device_error(std::move(done.error()));
    }
    silence(seq, old);
    return Response::Ack{};
}

Reply Engine::on_unset_midi_output_port(Request::UnsetMidiOutputPort) {
    silence(seq, midi_conn);
    unset_midi_output_port(midi_conn);
    return Response::Ack{};
}

}  // namespace cantovia
