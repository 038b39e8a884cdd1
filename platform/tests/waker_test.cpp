#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "zvtick.h"
#include "zvwaker.h"

namespace {

TEST(Waker, RingBeforeTheWaitIsKeptAndClearedByIt)
{
    ZVWaker w;
    ASSERT_TRUE(w.IsValid());
    w.Wake();
    w.Wake();  // a second ring of a rung line makes no further system call
    EXPECT_TRUE(w.IsRung());
    EXPECT_TRUE(w.WaitMs(1000));
    EXPECT_FALSE(w.IsRung());
    const uint64_t start = ZVMonotonicUs();
    EXPECT_FALSE(w.WaitMs(20));
    EXPECT_GE(ZVMonotonicUs() - start, 19000u);
}

TEST(Waker, PolledDescriptorIsReadableOnlyWhileRung)
{
    ZVWaker w;
    struct pollfd p = {w.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    w.Wake();
    EXPECT_EQ(poll(&p, 1, 0), 1);
    w.Clear();
    p.revents = 0;
    EXPECT_EQ(poll(&p, 1, 0), 0);
    // After a clear the next ring reaches the descriptor again.
    w.Wake();
    EXPECT_EQ(poll(&p, 1, 0), 1);
}

TEST(WakerThreaded, MovingTheTickOffsetWakesAWaiterAtOnce)
{
    ZVWaker w;
    bool rung = false;
    std::thread waiter([&] { rung = w.WaitMs(10000); });
    // The waiter may not be waiting yet: the ring is kept on the line either way.
    const DWORD before = ZVGetTickOffset();
    ZVAdvanceTicks(5);
    waiter.join();
    ZVSetTickOffset(before);
    EXPECT_TRUE(rung);
}

TEST(WakerThreaded, RingsFromManyThreadsAreNeverLost)
{
    // Each round: the waiter clears, announces it is ready, then waits; a ringer rings once. A
    // ring lost between clear and wait would leave the waiter to its 5 s time-out.
    ZVWaker w;
    std::atomic<int> round{0};
    std::atomic<int> rungRounds{0};
    constexpr int kRounds = 2000;
    std::thread waiter([&] {
        for (int i = 0; i < kRounds; i++) {
            w.Clear();
            round.store(i + 1, std::memory_order_release);
            if (w.WaitMs(5000))
                rungRounds++;
        }
    });
    std::thread ringer([&] {
        for (int i = 0; i < kRounds; i++) {
            while (round.load(std::memory_order_acquire) < i + 1) {
            }
            w.Wake();
        }
    });
    ringer.join();
    waiter.join();
    EXPECT_EQ(rungRounds.load(), kRounds);
}

}  // namespace
