// A MIDI backend for tests: scripted ports and failures, and a record of every client,
// connection and message.
//
// The script and the record live in a `FakeMidiLog` shared between the backend and the
// test, so the test keeps its handle after the engine has taken the backend:
//
//     auto midi = std::make_shared<FakeMidiLog>();
//     midi->set_ports({"Synth:Synth Port 128:0"});
//     auto backend = std::make_unique<FakeBackend>(midi);   // handed to the engine
//     ...
//     ASSERT_TRUE(midi->wait_for_sent(3));
//     auto sent = midi->sent();
//
// Every member of `FakeMidiLog` is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/midi_backend.hpp"

namespace cantovia {

struct SentMessage {
    std::chrono::steady_clock::time_point at;  // when `send` was called
    std::vector<std::uint8_t> bytes;
    std::string port;            // the listed name of the port the connection goes to
    MidiBackend::Handle connection = 0;
};

class FakeMidiLog {
public:
    // ---- script --------------------------------------------------------------------
    // The listed port names, in list order; port i has the address (128 + i, 0).
    void set_ports(std::vector<std::string> names);
    // While set, open_client fails with "MIDI support could not be initialized".
    void fail_open(bool on);
    // While set, connect fails with this text ("invalid port", ...).
    void fail_connect(std::optional<std::string> text);
    // While set, send fails (and records nothing).
    void fail_send(bool on);
    // The next send throws std::bad_alloc, as running out of memory there would.
    void run_out_of_memory_at_next_send();
    // The clock of the records' time stamps (the steady clock unless set).
    void set_clock(std::chrono::steady_clock::time_point (*now)());
    // Called on the sending thread with each message recorded, outside the log's lock.
    void on_send(std::function<void(const SentMessage&)> hook);

    // ---- record --------------------------------------------------------------------
    std::vector<SentMessage> sent() const;
    std::vector<std::vector<std::uint8_t>> sent_bytes() const;
    std::size_t sent_count() const;
    void clear_sent();
    // Room for `n` recorded messages, so that a long run records without reallocating.
    void reserve_sent(std::size_t n);
    // Waits until at least `n` messages have been sent; false on timeout (only a fault takes that long).
    bool wait_for_sent(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    // Open handles that are plain clients / connections.
    std::size_t open_clients() const;
    std::size_t open_connections() const;
    // The port names of the open connections, oldest first.
    std::vector<std::string> connected_ports() const;
    // Every backend call in order: "open #1", "open failed", "list #1", "connect #1 <name>",
    // "connect #1 failed: <text>", "close #1".
    std::vector<std::string> events() const;

private:
    friend class FakeBackend;

    struct Handle {
        std::optional<std::string> port;  // set once connected
    };

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> ports_;
    bool fail_open_ = false;
    std::optional<std::string> fail_connect_;
    bool fail_send_ = false;
    bool out_of_memory_at_send_ = false;
    std::chrono::steady_clock::time_point (*now_)() = [] { return std::chrono::steady_clock::now(); };
    std::function<void(const SentMessage&)> on_send_;
    std::vector<SentMessage> sent_;
    std::map<MidiBackend::Handle, Handle> handles_;
    std::vector<std::string> events_;
    MidiBackend::Handle next_handle_ = 1;
};

class FakeBackend final : public MidiBackend {
public:
    explicit FakeBackend(std::shared_ptr<FakeMidiLog> log = std::make_shared<FakeMidiLog>());
    const std::shared_ptr<FakeMidiLog>& log() const { return log_; }

    orvel::Result<Handle> open_client() override;
    std::vector<MidiOutputPort> list_output_ports(Handle client) override;
    orvel::Result<void> connect(Handle client, MidiPortAddr port) override;
    orvel::Result<void> send(Handle connection, std::span<const std::uint8_t> message) override;
    void close(Handle handle) override;

private:
    std::shared_ptr<FakeMidiLog> log_;
};

}  // namespace cantovia
