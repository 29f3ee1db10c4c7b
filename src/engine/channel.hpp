// An unbounded first-in-first-out channel between two threads, with one sending and one
// receiving end.
//
//     auto [tx, rx] = make_channel<Request>();
//     tx.send(Request::Shutdown{});   // false once the receiving end is gone
//     auto r = rx.recv();             // blocks; nullopt once the sender is gone and nothing is queued
//     auto t = rx.try_recv();         // never blocks; tells Empty from Disconnected
//
//     auto slot = tx.reserve();       // room for one value, made ahead (may throw std::bad_alloc)
//     tx.send(std::move(slot), v);    // allocates nothing
//
// Each queued value has a node of its own, allocated by `send` (or ahead by `reserve`)
// outside the lock; taking values out and dropping the ends allocate nothing, and a long
// queue is taken apart one node at a time. Destroying an end marks it gone and wakes a
// receiver blocked on the other end. Values sent before the sender went away are still
// delivered. Both ends are move-only; a moved-from end behaves as one whose other side is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace cantovia {

enum class TryRecvError { Empty, Disconnected };
enum class RecvTimeoutError { Timeout, Disconnected };

namespace detail {

template <class T>
struct ChannelNode {
    std::optional<T> value;
    std::unique_ptr<ChannelNode> next;
};

// A first-in-first-out list of nodes. Destroying it frees them one after another, never
// recursing down the list.
template <class T>
class NodeList {
public:
    using Node = ChannelNode<T>;

    NodeList() = default;
    NodeList(NodeList&& o) noexcept : head_(std::move(o.head_)), tail_(o.tail_), size_(o.size_) {
        o.tail_ = nullptr;
        o.size_ = 0;
    }
    NodeList& operator=(NodeList&&) = delete;
    ~NodeList() {
        while (head_) head_ = std::move(head_->next);  // the old head is freed with no successor
    }

    void push(std::unique_ptr<Node> node) noexcept {
        Node* last = node.get();
        (tail_ ? tail_->next : head_) = std::move(node);
        tail_ = last;
        ++size_;
    }
    // The first node, unlinked; null when empty.
    std::unique_ptr<Node> pop() noexcept {
        std::unique_ptr<Node> first = std::move(head_);
        if (!first) return first;
        head_ = std::move(first->next);
        if (!head_) tail_ = nullptr;
        --size_;
        return first;
    }
    bool empty() const noexcept { return !head_; }
    std::size_t size() const noexcept { return size_; }

private:
    std::unique_ptr<Node> head_;
    Node* tail_ = nullptr;
    std::size_t size_ = 0;
};

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;  // a value arrived or the sender went away
    NodeList<T> queue;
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

    // Room for one value, made ahead of its `send`.
    class Slot {
    public:
        Slot() = default;
        // Holds its room (a moved-from or default slot holds none).
        explicit operator bool() const noexcept { return node_ != nullptr; }

    private:
        friend class Sender;
        std::unique_ptr<detail::ChannelNode<T>> node_;
    };

    // A slot with room for one value; throws std::bad_alloc when there is no memory for it.
    static Slot reserve() {
        Slot slot;
        slot.node_ = std::make_unique<detail::ChannelNode<T>>();
        return slot;
    }

    // Queues the value; false (and the value dropped) when the receiving end is gone. May
    // throw std::bad_alloc (the value dropped); a send into a reserved slot cannot.
    bool send(T value) { return send(reserve(), std::move(value)); }

    // Queues the value in the slot's room, allocating nothing when the slot holds room (an
    // empty slot is given room first). False, the value dropped, when the receiving end is gone.
    bool send(Slot slot, T value) {
        static_assert(std::is_nothrow_move_constructible_v<T>);
        if (!state_) return false;
        if (!slot) slot = reserve();
        slot.node_->value.emplace(std::move(value));
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;  // the node and its value die outside the lock
            state_->queue.push(std::move(slot.node_));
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
        auto node = state_->queue.pop();
        lock.unlock();
        if (!node) return std::nullopt;
        return std::move(node->value);
    }

    // The next value if one is queued, without waiting.
    std::expected<T, TryRecvError> try_recv() {
        if (!state_) return std::unexpected(TryRecvError::Disconnected);
        std::unique_lock lock(state_->mutex);
        auto node = state_->queue.pop();
        const bool sender_alive = state_->sender_alive;
        lock.unlock();
        if (node) return std::move(*node->value);
        return std::unexpected(sender_alive ? TryRecvError::Empty : TryRecvError::Disconnected);
    }

    // Waits at most `timeout` for the next value.
    template <class Rep, class Period>
    std::expected<T, RecvTimeoutError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        if (!state_) return std::unexpected(RecvTimeoutError::Disconnected);
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || !state_->sender_alive; });
        auto node = state_->queue.pop();
        const bool sender_alive = state_->sender_alive;
        lock.unlock();
        if (node) return std::move(*node->value);
        return std::unexpected(sender_alive ? RecvTimeoutError::Timeout : RecvTimeoutError::Disconnected);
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

    // Allocates nothing: the queued values are taken out whole and die outside the lock.
    void release() {
        if (!state_) return;
        {
            std::unique_lock lock(state_->mutex);
            state_->receiver_alive = false;
            detail::NodeList<T> dropped(std::move(state_->queue));
            lock.unlock();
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
