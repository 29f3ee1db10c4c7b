// RAII handles over a MIDI backend, and the steps of the port requests.
#include "engine/midi_backend.hpp"

#include <algorithm>
#include <utility>

namespace cantovia {

// Builds the failure text that set_midi_output_port returns when no listed port name matches.
std::string port_not_found_text(std::string_view name) {
    std::string text = "port '";
    text += name;
    text += "' not found";
    return text;
}

// ---- MidiClient ----------------------------------------------------------------------

orvel::Result<MidiClient> MidiClient::open(MidiBackend& backend) {
    auto handle = backend.open_client();
    if (!handle) return std::unexpected(handle.error());
    // From here the returned object owns the handle, and its destructor closes it.
    return MidiClient(&backend, *handle);
}

MidiClient::MidiClient(MidiClient&& other) noexcept
    : backend_(std::exchange(other.backend_, nullptr)), handle_(other.handle_) {}

MidiClient& MidiClient::operator=(MidiClient&& other) noexcept {
    if (this != &other) {
        // Any handle this object already owns is closed first; otherwise it would never be
        // released once overwritten.
        close();
        backend_ = std::exchange(other.backend_, nullptr);
        handle_ = other.handle_;
    }
    return *this;
}

MidiClient::~MidiClient() { close(); }

void MidiClient::close() {
    // Nulling backend_ before calling close makes a second call, such as an explicit close
    // followed by the destructor, do nothing.
    if (backend_) std::exchange(backend_, nullptr)->close(handle_);
}

std::vector<MidiOutputPort> MidiClient::output_ports() const {
    // A closed or moved-from client lists no ports and never reaches the backend.
    if (!backend_) return {};
    return backend_->list_output_ports(handle_);
}

// ---- MidiConnection ------------------------------------------------------------------

orvel::Result<MidiConnection> MidiConnection::connect(MidiClient client, MidiPortAddr port) {
    // A moved-from client has no handle to turn into a connection.
    if (!client.backend_) return std::unexpected(std::string(INVALID_PORT));
    // On failure `client`, a by-value parameter, is destroyed on return and closes the handle
    // along with any port connect created.
    if (auto r = client.backend_->connect(client.handle_, port); !r) return std::unexpected(r.error());
    // The handle now names a connection; the client object gives it up without closing.
    return MidiConnection(std::exchange(client.backend_, nullptr), client.handle_);
}

MidiConnection::MidiConnection(MidiConnection&& other) noexcept
    : backend_(std::exchange(other.backend_, nullptr)), handle_(other.handle_) {}

MidiConnection& MidiConnection::operator=(MidiConnection&& other) noexcept {
    if (this != &other) {
        close();
        backend_ = std::exchange(other.backend_, nullptr);
        handle_ = other.handle_;
    }
    return *this;
}

MidiConnection::~MidiConnection() { close(); }

void MidiConnection::close() {
    if (backend_) std::exchange(backend_, nullptr)->close(handle_);
}

orvel::Result<void> MidiConnection::send(std::span<const std::uint8_t> message) const {
    // A closed or moved-from connection reports a failure instead of calling the backend.
    if (!backend_) return std::unexpected(std::string("connection closed"));
    return backend_->send(handle_, message);
}

// ---- The port requests -------------------------------------------------------------

orvel::Result<std::vector<std::string>> get_midi_output_ports(MidiBackend& backend,
                                                              std::optional<MidiClient>& midi_out) {
    auto client = MidiClient::open(backend);
    if (!client) return std::unexpected(client.error());
    // The old client is closed only after the new one opened, so a failed open leaves midi_out as
    // it was.
    midi_out.reset();
    midi_out.emplace(std::move(*client));
    std::vector<std::string> names;
    for (auto& port : midi_out->output_ports()) names.push_back(std::move(port.name));
    return names;
}

orvel::Result<void> set_midi_output_port(MidiBackend& backend, std::optional<MidiClient>& midi_out,
                                         std::optional<MidiConnection>& midi_conn, std::string_view name) {
    std::optional<MidiClient> client = std::move(midi_out);
    // Moving out of an optional leaves it engaged with a moved-from client; the reset is what
    // empties midi_out in every outcome.
    midi_out.reset();
    if (!client) {
        auto opened = MidiClient::open(backend);
        if (!opened) return std::unexpected(opened.error());
        client.emplace(std::move(*opened));
    }
    const auto ports = client->output_ports();
    // Names are compared exactly; with duplicate names the first in listing order is used.
    const auto match = std::ranges::find_if(ports, [&](const MidiOutputPort& p) { return p.name == name; });
    if (match == ports.end()) return std::unexpected(port_not_found_text(name));  // `client` closes here

    auto conn = MidiConnection::connect(std::move(*client), match->addr);
    // connect has already closed the client here, and midi_conn still holds the old connection.
    if (!conn) return std::unexpected(conn.error());
    // The old connection is closed only once the new one exists.
    midi_conn.reset();
    midi_conn.emplace(std::move(*conn));
    return {};
}

void unset_midi_output_port(std::optional<MidiConnection>& midi_conn) { midi_conn.reset(); }

}  // namespace cantovia
