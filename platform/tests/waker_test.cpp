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

// Work due at or after the tick the thread plans to wake at rings nothing; earlier work rings, and
// so does all work while no plan stands (before the first, and from OpenPlan until SetPlan). The
// comparison holds across the wrap of the tick count.
TEST(Waker, WorkDueAfterThePlannedTickRingsNothing)
{
    struct Case {
        bool plan;
        DWORD planned;
        DWORD due;
        bool rings;
    } cases[] = {
        {false, 0, 5, true},                       // no plan yet
        {true, 1000, 999, true},                   // before the plan
        {true, 1000, 1000, false},                 // at it
        {true, 1000, 1500, false},                 // after it
        {true, 0xFFFFFFF0u, 0xFFFFFFEFu, true},    // before, at the wrap
        {true, 0xFFFFFFF0u, 5, false},             // after, across the wrap
        {true, 10, 0xFFFFFFF0u, true},             // before, across the wrap
    };
    for (const Case& c : cases) {
        ZVWaker w;
        if (c.plan)
            w.SetPlan(c.planned);
        w.WakeForDue(c.due);
        EXPECT_EQ(w.IsRung(), c.rings) << "planned " << c.planned << " due " << c.due;
    }
    ZVWaker w;
    w.SetPlan(1000);
    w.OpenPlan();
    w.WakeForDue(5000);
    EXPECT_TRUE(w.IsRung());
    // A clear that finds no ring makes no system call and leaves the line as it was.
    ZVWaker quiet;
    quiet.ClearIfRung();
    EXPECT_FALSE(quiet.IsRung());
    w.ClearIfRung();
    EXPECT_FALSE(w.IsRung());
    struct pollfd p = {w.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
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
