/*
 * Implements a scripted MIDI backend whose state all lives in a FakeMidiLog that the test also
 * holds. Every FakeMidiLog setter and reader takes the log's mutex. FakeBackend is a friend and
 * takes the same mutex to read the script and write the record, so the test thread and the engine
 * thread can both use the log. Handles come from one counter and map to a record that holds a port
 * name once connected; this is how open_clients and open_connections tell clients from
 * connections. send records each message, wakes wait_for_sent through the condition variable, and
 * then runs the test's hook without holding the lock.
 */
#include "support/fake_backend.hpp"

#include <new>
#include <utility>

namespace cantovia {

namespace {
// Port i of the script is listed at client kFirstClient + i, port 0, and connect maps an address
// back to a port the same way.
constexpr int kFirstClient = 128;
// For example, handle 3 is written as "#3" in the events.
std::string handle_name(MidiBackend::Handle h) { return "#" + std::to_string(h); }
}  // namespace

// ---- FakeMidiLog ---------------------------------------------------------------------

void FakeMidiLog::set_ports(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    ports_ = std::move(names);
}

void FakeMidiLog::fail_open(bool on) {
    std::lock_guard lock(mutex_);
    fail_open_ = on;
}

void FakeMidiLog::fail_connect(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    fail_connect_ = std::move(text);
}

void FakeMidiLog::fail_send(bool on) {
    std::lock_guard lock(mutex_);
    fail_send_ = on;
}

void FakeMidiLog::run_out_of_memory_at_next_send() {
    std::lock_guard lock(mutex_);
    out_of_memory_at_send_ = true;
}

void FakeMidiLog::set_clock(std::chrono::steady_clock::time_point (*now)()) {
    std::lock_guard lock(mutex_);
    now_ = now;
}

void FakeMidiLog::on_send(std::function<void(const SentMessage&)> hook) {
    std::lock_guard lock(mutex_);
    on_send_ = std::move(hook);
}

std::vector<SentMessage> FakeMidiLog::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<std::vector<std::uint8_t>> FakeMidiLog::sent_bytes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(sent_.size());
    for (const auto& m : sent_) out.push_back(m.bytes);
    return out;
}

std::size_t FakeMidiLog::sent_count() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
}

void FakeMidiLog::clear_sent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
}

void FakeMidiLog::reserve_sent(std::size_t n) {
    std::lock_guard lock(mutex_);
    sent_.reserve(n);
}

bool FakeMidiLog::wait_for_sent(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is rechecked after every wake, so the call returns false only if fewer than n
    // messages are recorded when the timeout ends. For example, with n = 3 and two messages
    // recorded, the call waits until send records a third and notifies.
    return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
}

std::size_t FakeMidiLog::open_clients() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // A handle without a port is a client that is not yet connected. connect sets the port on that
    // same handle, so a client becomes a connection rather than adding a new handle.
    for (const auto& [h, state] : handles_) n += state.port ? 0 : 1;
    return n;
}

std::size_t FakeMidiLog::open_connections() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [h, state] : handles_) n += state.port ? 1 : 0;
    return n;
}

std::vector<std::string> FakeMidiLog::connected_ports() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // handles_ is a std::map ordered by handle, and handles come from a rising counter, so the
    // list runs from oldest to newest.
    for (const auto& [h, state] : handles_) {
        if (state.port) out.push_back(*state.port);
    }
    return out;
}

std::vector<std::string> FakeMidiLog::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// ---- FakeBackend ---------------------------------------------------------------------

FakeBackend::FakeBackend(std::shared_ptr<FakeMidiLog> log) : log_(std::move(log)) {}

orvel::Result<MidiBackend::Handle> FakeBackend::open_client() {
    std::lock_guard lock(log_->mutex_);
    // A failed open takes no handle number and adds no handle.
    if (log_->fail_open_) {
        log_->events_.push_back("open failed");
        return std::unexpected(std::string(MIDI_INIT_FAILED));
    }
    // Handles start at 1 and are not reused after close.
    const Handle h = log_->next_handle_++;
    log_->handles_.emplace(h, FakeMidiLog::Handle{});
    log_->events_.push_back("open " + handle_name(h));
    return h;
}

std::vector<MidiOutputPort> FakeBackend::list_output_ports(Handle client) {
    std::lock_guard lock(log_->mutex_);
    std::vector<MidiOutputPort> ports;
    // An unknown or closed handle lists nothing and logs nothing.
    if (!log_->handles_.contains(client)) return ports;
    log_->events_.push_back("list " + handle_name(client));
    for (std::size_t i = 0; i < log_->ports_.size(); ++i) {
        ports.push_back(MidiOutputPort{log_->ports_[i], MidiPortAddr{kFirstClient + static_cast<int>(i), 0}});
    }
    return ports;
}

orvel::Result<void> FakeBackend::connect(Handle client, MidiPortAddr port) {
    std::lock_guard lock(log_->mutex_);
    const auto it = log_->handles_.find(client);
    const auto fail = [&](std::string text) -> orvel::Result<void> {
        log_->events_.push_back("connect " + handle_name(client) + " failed: " + text);
        return std::unexpected(std::move(text));
    };
    // Connecting a handle that is already connected fails in the same way as an unknown handle, so
    // each handle connects at most once. This check runs before the scripted connect failure.
    if (it == log_->handles_.end() || it->second.port) return fail(std::string(INVALID_PORT));
    if (log_->fail_connect_) return fail(*log_->fail_connect_);
    // The port must still exist, as a real sequencer would check.
    const int index = port.client - kFirstClient;
    if (port.port != 0 || index < 0 || static_cast<std::size_t>(index) >= log_->ports_.size()) {
        return fail(std::string(INVALID_PORT));
    }
    it->second.port = log_->ports_[static_cast<std::size_t>(index)];
    log_->events_.push_back("connect " + handle_name(client) + " " + *it->second.port);
    return {};
}

orvel::Result<void> FakeBackend::send(Handle connection, std::span<const std::uint8_t> message) {
    // The hook and a copy of the record are taken under the lock so that the hook can run after
    // the lock is released; a hook that calls back into the log could not take the lock otherwise.
    std::function<void(const SentMessage&)> hook;
    std::optional<SentMessage> recorded;
    {
        std::lock_guard lock(log_->mutex_);
        const auto it = log_->handles_.find(connection);
        if (it == log_->handles_.end() || !it->second.port) return std::unexpected(std::string("not connected"));
        // A scripted failure records nothing and wakes no waiter.
        if (log_->fail_send_) return std::unexpected(std::string("could not send MIDI event"));
        // std::exchange clears the flag before the throw, so only one send throws, and nothing is
        // recorded for it.
        if (std::exchange(log_->out_of_memory_at_send_, false)) throw std::bad_alloc();
        log_->sent_.push_back(SentMessage{log_->now_(), std::vector<std::uint8_t>(message.begin(), message.end()),
                                          *it->second.port, connection});
        if (log_->on_send_) {
            hook = log_->on_send_;
            recorded = log_->sent_.back();
        }
    }
    // Waiters are notified after the lock is released, so a woken waiter can take the lock at
    // once.
    log_->changed_.notify_all();
    if (hook) hook(*recorded);
    return {};
}

void FakeBackend::close(Handle handle) {
    std::lock_guard lock(log_->mutex_);
    // Closing an unknown or already closed handle does nothing and logs nothing.
    if (log_->handles_.erase(handle) > 0) log_->events_.push_back("close " + handle_name(handle));
}

}  // namespace cantovia
