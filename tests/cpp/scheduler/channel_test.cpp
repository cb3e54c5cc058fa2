#include "core/util/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace kestro {
namespace {

using namespace std::chrono_literals;

TEST(Channel, EveryItemOfSeveralProducersArrivesOnceAndInPerProducerOrder) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    auto [tx, rx] = Channel<int>::open(3);  // small, so producers block on send
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, tx = tx]() mutable {
            for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(p * kPerProducer + i).has_value());
        });
    }
    tx.release();  // the copies in the threads are now the only senders

    std::vector<int> last(kProducers, -1);
    std::set<int> seen;
    for (;;) {
        auto batch = rx.receive_up_to(7, deadline_after(5s));
        if (!batch) {
            ASSERT_EQ(batch.error(), RecvError::Disconnected);
            break;
        }
        ASSERT_LE(batch->size(), 7u);
        for (int v : *batch) {
            const int p = v / kPerProducer;
            EXPECT_GT(v, last[p]);
            last[p] = v;
            EXPECT_TRUE(seen.insert(v).second);
        }
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kPerProducer));
}

TEST(Channel, TrySendReportsFullAndClosedAndGivesTheValueBack) {
    auto [tx, rx] = Channel<std::unique_ptr<int>>::open(1);
    EXPECT_EQ(tx.free_slots(), 1u);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)).has_value());
    EXPECT_EQ(tx.free_slots(), 0u);

    auto full = tx.try_send(std::make_unique<int>(2));
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().reason, SendError::Full);
    EXPECT_EQ(*full.error().value, 2);

    rx.close();
    auto closed = tx.try_send(std::make_unique<int>(3));
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().reason, SendError::Closed);
    EXPECT_EQ(*closed.error().value, 3);
    EXPECT_EQ(tx.free_slots(), 0u);
    // What was queued before the close is still delivered.
    auto first = rx.try_receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(**first, 1);
}

// The room signal comes once a channel more than a quarter full has drained to a quarter, so the
// sender refills it in one batch instead of one send per freed slot. Until then the sender sees the
// channel above its low mark (and waits for the signal).
TEST(Channel, RoomSignalFiresWhenAChannelDrainsToAQuarter) {
    struct Case {
        std::size_t capacity;
        std::size_t signal_at;  // items left when the one-at-a-time drain of a full channel signals
    };
    for (const Case c : {Case{1, 0}, Case{2, 0}, Case{4, 1}, Case{8, 2}, Case{64, 16}}) {
        SCOPED_TRACE(c.capacity);
        auto [tx, rx] = Channel<int>::open(c.capacity);
        Notify room;
        tx.set_room_signal(&room);
        for (std::size_t i = 0; i < c.capacity; ++i) ASSERT_TRUE(tx.try_send(int(i)).has_value());
        for (std::size_t left = c.capacity; left-- > 0;) {
            ASSERT_TRUE(rx.try_receive().has_value());
            // once only: below the mark it did not cross it again
            EXPECT_EQ(room.wait_until(Deadline::min()), left == c.signal_at) << "left " << left;
            EXPECT_EQ(tx.above_low_mark(), left > std::max<std::size_t>(c.signal_at, 1)) << "left " << left;
        }
        tx.set_room_signal(nullptr);
        ASSERT_TRUE(tx.try_send(0).has_value());
        rx.close();  // a channel without a receiver has nothing queued for it
        EXPECT_FALSE(tx.above_low_mark());
    }

    auto [tx, rx] = Channel<int>::open(8);
    Notify room;
    tx.set_room_signal(&room);
    ASSERT_TRUE(tx.try_send(1).has_value());
    ASSERT_TRUE(rx.try_receive().has_value());  // never above the mark
    EXPECT_FALSE(room.wait_until(Deadline::min()));

    for (int i = 0; i < 6; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
    ASSERT_TRUE(rx.receive_up_to(5, Deadline::min()).has_value());  // a batch receive counts too
    EXPECT_TRUE(room.wait_until(Deadline::min()));

    tx.set_room_signal(nullptr);  // stops it
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
    ASSERT_TRUE(rx.receive_up_to(8, Deadline::min()).has_value());
    EXPECT_FALSE(room.wait_until(Deadline::min()));
}

// A batch send takes what fits, in order, and leaves the rest with the reason.
TEST(Channel, SendAllTakesWhatFitsAndLeavesTheRest) {
    auto [tx, rx] = Channel<int>::open(3);
    std::vector<int> none;
    EXPECT_FALSE(tx.try_send_all(none).has_value());
    ASSERT_TRUE(tx.try_send(0).has_value());
    std::vector<int> values{1, 2, 3, 4};
    EXPECT_EQ(tx.try_send_all(values), SendError::Full);
    EXPECT_EQ(values, (std::vector<int>{3, 4}));
    auto got = rx.receive_up_to(8, Deadline::min());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(tx.try_send_all(values).has_value());
    EXPECT_TRUE(values.empty());
    rx.close();
    values = {5};
    EXPECT_EQ(tx.try_send_all(values), SendError::Closed);
    EXPECT_EQ(values, (std::vector<int>{5}));
}

TEST(Channel, CapacityZeroActsAsOne) {
    auto [tx, rx] = Channel<int>::open(0);
    EXPECT_EQ(tx.capacity(), 1u);
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_EQ(tx.try_send(2).error().reason, SendError::Full);
}

TEST(Channel, ReceiveHonoursItsDeadline) {
    auto [tx, rx] = Channel<int>::open(2);
    const auto start = SteadyClock::now();
    auto r = rx.receive_for(50ms);
    const auto waited = SteadyClock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), RecvError::Empty);
    EXPECT_GE(waited, 50ms);
    EXPECT_EQ(rx.try_receive().error(), RecvError::Empty);
    EXPECT_EQ(rx.receive_up_to(3, deadline_after(1ms)).error(), RecvError::Empty);
    // A deadline too large for the clock waits without a timer instead of overflowing.
    std::thread late([tx = tx]() mutable {
        std::this_thread::sleep_for(20ms);
        (void)tx.send(9);
    });
    auto v = rx.receive_for(std::chrono::hours::max());
    late.join();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 9);
}

TEST(Channel, ReceiverBlockedOnAnEmptyChannelSeesTheLastSenderGo) {
    auto [tx, rx] = Channel<int>::open(4);
    auto tx2 = tx;
    ASSERT_TRUE(tx.send(1).has_value());
    std::thread dropper([a = std::move(tx), b = std::move(tx2)]() mutable {
        std::this_thread::sleep_for(20ms);
        a.release();
        std::this_thread::sleep_for(20ms);
        b.release();
    });
    EXPECT_EQ(*rx.receive(), 1);  // queued values come before the disconnect
    auto end = rx.receive();      // blocks until both senders have gone
    dropper.join();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error(), RecvError::Disconnected);
    EXPECT_TRUE(rx.senders_gone());
}

TEST(Channel, SenderBlockedOnAFullChannelIsReleasedWhenTheReceiverGoes) {
    auto [tx, rx] = Channel<int>::open(1);
    ASSERT_TRUE(tx.send(1).has_value());
    std::atomic<bool> returned{false};
    std::expected<void, int> result;
    std::thread sender([&, tx = tx]() mutable {
        result = tx.send(2);
        returned = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(returned.load());
    { auto gone = std::move(rx); }
    sender.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), 2);
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, ValuesLeftInTheChannelAreDestroyedWithTheReceiver) {
    auto counter = std::make_shared<int>(0);
    {
        auto [tx, rx] = Channel<std::shared_ptr<int>>::open(4);
        ASSERT_TRUE(tx.send(counter).has_value());
        ASSERT_TRUE(tx.send(counter).has_value());
        EXPECT_EQ(counter.use_count(), 3);
    }
    EXPECT_EQ(counter.use_count(), 1);
}

}  // namespace
}  // namespace kestro
