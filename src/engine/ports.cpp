// The MIDI output port requests: listing the ports, connecting to one, closing the connection.
#include <string>
#include <utility>

#include "engine/engine.hpp"

namespace cantovia {

namespace {

Reply device_error(std::string cause) {
    return std::unexpected(EngineError{EngineError::MidiDeviceIo{std::move(cause)}});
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
    auto done = set_midi_output_port(*backend, midi_out, midi_conn, r.port);
    if (!done) return device_error(std::move(done.error()));
    return Response::Ack{};
}

Reply Engine::on_unset_midi_output_port(Request::UnsetMidiOutputPort) {
    unset_midi_output_port(midi_conn);
    return Response::Ack{};
}

}  // namespace cantovia
