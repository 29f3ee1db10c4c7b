/*
 * Checks the channel that make_channel returns as a sender end and a receiver end. Values arrive
 * in the order they were sent, and an empty queue is told apart from a vanished sender by try_recv
 * and recv_timeout. Values queued before the sender went are still delivered. send fails once the
 * receiver is gone. Moved-from or replaced ends count as gone, reserved slots take their place at
 * send time, and a huge queue can be dropped from either end.
 */
#include "engine/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace cantovia {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndTellsEmptyFromDisconnected) {
    auto [tx, rx] = make_channel<int>();
    // A fresh channel whose sender is still held reports Empty, not Disconnected.
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i));
    // A value is already queued here, so recv returns it at once instead of waiting.
    EXPECT_EQ(rx.recv(), 0);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(rx.try_recv().value(), i);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    // With the sender alive, an empty queue waits out the whole timeout and reports Timeout.
    EXPECT_EQ(rx.recv_timeout(1ms).error(), RecvTimeoutError::Timeout);
}

TEST(Channel, ValuesSentBeforeTheSenderWentAreStillDelivered) {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_FALSE(rx.sender_gone());
    tx.send("a");
    tx.send("b");
    { auto gone = std::move(tx); }
    // Moving the sender into a scope-local and letting it die is how each test drops an end.
    EXPECT_TRUE(rx.sender_gone());
    EXPECT_EQ(rx.recv(), "a");
    EXPECT_EQ(rx.try_recv().value(), "b");
    // Once the queue is drained and the sender is gone, recv returns nullopt instead of blocking.
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
    // Even a one-hour timeout returns at once as Disconnected, so this line cannot hang the test.
    EXPECT_EQ(rx.recv_timeout(1h).error(), RecvTimeoutError::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    // A move-only element type, so send must move the value into the queue.
    auto [tx, rx] = make_channel<std::unique_ptr<int>>();
    EXPECT_TRUE(tx.send(std::make_unique<int>(1)));
    EXPECT_FALSE(tx.receiver_gone());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(tx.send(std::make_unique<int>(2)));
}

TEST(Channel, MovedFromAndReplacedEndsCountAsGone) {
    auto [tx, rx] = make_channel<int>();
    Sender<int> moved = std::move(tx);
    EXPECT_FALSE(tx.send(1));  // NOLINT(bugprone-use-after-move): a moved-from end is disconnected
    // Moving a sender hands its connection on, so the receiver still sees a live sender.
    EXPECT_FALSE(rx.sender_gone());

    auto [tx2, rx2] = make_channel<int>();
    moved = std::move(tx2);  // the first channel loses its only sender
    EXPECT_TRUE(rx.sender_gone());
    // The reassigned sender now belongs to the second channel only.
    EXPECT_TRUE(moved.send(7));
    EXPECT_EQ(rx2.recv(), 7);
}

TEST(Channel, ReservedSlotsQueueInSendOrder) {
    auto [tx, rx] = make_channel<std::string>();
    // A reservation taken up front is truthy while it still holds room.
    auto early = tx.reserve();
    ASSERT_TRUE(early);
    EXPECT_TRUE(tx.send("plain"));
    EXPECT_TRUE(tx.send(std::move(early), "reserved"));
    EXPECT_FALSE(early);  // NOLINT(bugprone-use-after-move): its room went with the value
    EXPECT_TRUE(tx.send(std::move(early), "given room"));
    // Order follows the send calls, not the reserve call: "plain" comes first though its room was
    // taken later.
    EXPECT_EQ(rx.queued(), 3u);
    EXPECT_EQ(rx.recv(), "plain");
    EXPECT_EQ(rx.recv(), "reserved");
    EXPECT_EQ(rx.recv(), "given room");

    auto late = tx.reserve();
    { auto gone = std::move(rx); }
    // A reservation taken while the receiver lived does not make a later send succeed after the
    // receiver is gone.
    EXPECT_FALSE(tx.send(std::move(late), "dropped"));
}

TEST(Channel, ALongQueueIsDroppedWithoutRecursion) {
    // A million queued values: freeing the nodes recursively would overflow the stack.
    constexpr int kCount = 1'000'000;
    // Both drop orders are covered, because the queue is freed by whichever end goes last.
    for (const bool receiver_first : {true, false}) {
        auto [tx, rx] = make_channel<int>();
        for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.send(i));
        EXPECT_EQ(rx.queued(), static_cast<std::size_t>(kCount));
        if (receiver_first) {
            { auto gone = std::move(rx); }
            EXPECT_TRUE(tx.receiver_gone());
        } else {
            { auto gone = std::move(tx); }
            // After the sender goes, the long queue is still readable from its head.
            EXPECT_EQ(rx.try_recv().value(), 0);
        }
    }
}

TEST(Channel, CrossThreadFifo) {
    auto [tx, rx] = make_channel<int>();
    constexpr int kCount = 10000;
    // The producer owns the only sender, so when the thread's lambda is destroyed the receiver's
    // loop sees nullopt and ends.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < kCount; ++i) tx.send(i);
    });
    int expected = 0;
    while (auto v = rx.recv()) {
        ASSERT_EQ(*v, expected);
        ++expected;
    }
    producer.join();
    EXPECT_EQ(expected, kCount);
}

TEST(Channel, BlockedReceiverWakesWhenTheSenderGoes) {
    auto [tx, rx] = make_channel<int>();
    // got starts as a value, so ending as nullopt proves recv returned because of the disconnect.
    std::optional<int> got = 0;
    // Whether or not the consumer is already blocked when the sender goes, its recv must return
    // nullopt.
    std::thread consumer([&, rx = std::move(rx)]() mutable { got = rx.recv(); });
    { auto gone = std::move(tx); }
    consumer.join();
    EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, ReplyRoundTripBetweenThreads) {
    auto [req_tx, req_rx] = make_channel<int>();
    auto [rep_tx, rep_rx] = make_channel<int>();
    std::thread server([req_rx = std::move(req_rx), rep_tx = std::move(rep_tx)]() mutable {
        while (auto r = req_rx.recv()) {
            if (!rep_tx.send(*r * 2)) return;
        }
    });
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(req_tx.send(i));
        // Each reply is awaited before the next request, so the two threads run in lockstep.
        EXPECT_EQ(rep_rx.recv(), i * 2);
    }
    { auto gone = std::move(req_tx); }
    EXPECT_EQ(rep_rx.recv(), std::nullopt);  // the server ended and dropped its sender
    server.join();
}

}  // namespace
}  // namespace cantovia
