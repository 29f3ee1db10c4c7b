// An unbounded first-in-first-out channel between two threads, with one sending and one
// receiving end.
//
//     auto [tx, rx] = make_channel<Request>();
//     tx.send(Request::Shutdown{});   // false once the receiving end is gone
//     auto r = rx.recv();             // blocks; nullopt once the sender is gone and nothing is queued
//     auto t = rx.try_recv();         // never blocks; tells Empty from Disconnected
//
// Destroying an end marks it gone and wakes a receiver blocked on the other end. Values
// sent before the sender went away are still delivered. Both ends are move-only; a
// moved-from end behaves as one whose other side is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace cantovia {

enum class TryRecvError { Empty, Disconnected };
enum class RecvTimeoutError { Timeout, Disconnected };

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;  // a value arrived or the sender went away
    std::deque<T> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // Queues the value; false (and the value dropped) when the receiving end is gone.
    bool send(T value) {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }

    // True once the receiving end has been destroyed.
    bool receiver_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
        }
        state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Waits for the next value; nullopt when the sender is gone and the queue is empty.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || !state_->sender_alive; });
        return pop_locked();
    }

    // The next value if one is queued, without waiting.
    std::expected<T, TryRecvError> try_recv() {
        if (!state_) return std::unexpected(TryRecvError::Disconnected);
        std::lock_guard lock(state_->mutex);
        if (auto v = pop_locked()) return std::move(*v);
        return std::unexpected(state_->sender_alive ? TryRecvError::Empty : TryRecvError::Disconnected);
    }

    // Waits at most `timeout` for the next value.
    template <class Rep, class Period>
    std::expected<T, RecvTimeoutError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        if (!state_) return std::unexpected(RecvTimeoutError::Disconnected);
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || !state_->sender_alive; });
        if (auto v = pop_locked()) return std::move(*v);
        return std::unexpected(state_->sender_alive ? RecvTimeoutError::Timeout : RecvTimeoutError::Disconnected);
    }

    // True once the sending end has been destroyed (values may still be queued).
    bool sender_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->sender_alive;
    }

    // The number of values queued now.
    std::size_t queued() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    std::optional<T> pop_locked() {
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> v(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return v;
    }

    void release() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);  // queued values die outside the lock
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel: its sending and its receiving end.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace cantovia
