#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "zvpath.h"
#include "zvsync.h"
#include "zvthread.h"
#include "zvtick.h"

namespace {

struct TickOffsetGuard {
    DWORD saved = ZVGetTickOffset();
    ~TickOffsetGuard() { ZVSetTickOffset(saved); }
};

TEST(Tick, OffsetCarriesTheCountAcrossTheWrap)
{
    TickOffsetGuard guard;
    DWORD raw = GetTickCount() - ZVGetTickOffset();
    // Put the count 10 ms before the wrap.
    ZVSetTickOffset(0xFFFFFFF6u - raw);
    DWORD before = GetTickCount();
    EXPECT_GE(before, 0xFFFFFFF0u);
    DWORD due = before + 20;  // lies after the wrap
    EXPECT_LT(due, 100u);
    EXPECT_FALSE(ZVTickReached(before, due));
    ZVAdvanceTicks(25);
    DWORD after = GetTickCount();
    EXPECT_LT(after, 1000u);
    EXPECT_TRUE(ZVTickReached(after, due));
    EXPECT_GE(ZVTickDiff(after, before), 25);
    EXPECT_GE(ZVTickElapsed(after, before), 25u);
    EXPECT_EQ(ZVTickElapsed(before, after), 0u);
}

TEST(Tick, SignedDifferenceTable)
{
    struct Case {
        DWORD later, earlier;
        int32_t diff;
    } cases[] = {
        {10, 5, 5}, {5, 10, -5}, {3, 0xFFFFFFFEu, 5}, {0xFFFFFFFEu, 3, -5}, {0x80000000u, 0, INT32_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZVTickDiff(c.later, c.earlier), c.diff) << c.later << " " << c.earlier;
}

TEST(MutexThreaded, RecursiveAndTimed)
{
    ZVPlatformMutex m;
    ASSERT_TRUE(m.Lock());
    ASSERT_TRUE(m.Lock(0));  // the owner may lock again
    std::atomic<int> got{-1};
    std::thread other([&] {
        uint64_t t0 = ZVMonotonicMs();
        bool ok = m.Lock(50);
        got = ok ? 1 : 0;
        EXPECT_GE(ZVMonotonicMs() - t0, 45u);
        if (ok)
            m.Unlock();
    });
    other.join();
    EXPECT_EQ(got, 0);
    m.Unlock();
    // Still held once.
    std::thread other2([&] { EXPECT_FALSE(m.Lock(0)); });
    other2.join();
    m.Unlock();
    std::thread other3([&] {
        EXPECT_TRUE(m.Lock(0));
        m.Unlock();
    });
    other3.join();
}

TEST(Semaphore, CountsAndTimesOut)
{
    ZVSemaphore s(0);
    EXPECT_FALSE(s.Wait(0));
    uint64_t t0 = ZVMonotonicMs();
    EXPECT_FALSE(s.Wait(30));
    EXPECT_GE(ZVMonotonicMs() - t0, 28u);
    EXPECT_TRUE(s.Release(2));
    EXPECT_TRUE(s.Wait(0));
    EXPECT_TRUE(s.Wait(0));
    EXPECT_FALSE(s.Wait(0));
    ZVSemaphore full(ZVSemaphore::kMaxCount);
    EXPECT_FALSE(full.Release(1));
    EXPECT_EQ(full.Count(), ZVSemaphore::kMaxCount);
}

TEST(SemaphoreThreaded, WakesAWaiterAndLosesNoRelease)
{
    ZVSemaphore s(0);
    constexpr int kPerThread = 20000;
    std::atomic<int> taken{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 3; i++)
        consumers.emplace_back([&] {
            while (taken.load() < 2 * kPerThread) {
                if (s.Wait(20))
                    taken.fetch_add(1);
            }
        });
    std::vector<std::thread> producers;
    for (int i = 0; i < 2; i++)
        producers.emplace_back([&] {
            for (int k = 0; k < kPerThread; k++)
                s.Release(1);
        });
    for (auto& t : producers)
        t.join();
    for (auto& t : consumers)
        t.join();
    EXPECT_EQ(taken.load() + s.Count(), 2 * kPerThread);
}

TEST(Event, ManualAndAutomaticReset)
{
    ZVPlatformEvent autoEv(false, false), manual(true, false);
    EXPECT_FALSE(autoEv.Wait(0));
    autoEv.Set();
    EXPECT_TRUE(autoEv.Wait(0));
    EXPECT_FALSE(autoEv.Wait(0));  // cleared by the wait it satisfied
    manual.Set();
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(0));
    manual.Reset();
    EXPECT_FALSE(manual.Wait(10));
    std::thread setter([&] { autoEv.Set(); });
    EXPECT_TRUE(autoEv.Wait(2000));
    setter.join();
}

TEST(Thread, StartJoinAndTimedJoin)
{
    ZVThread t;
    std::atomic<bool> release{false};
    ASSERT_TRUE(t.Start([&] {
        while (!release)
            ZVSleep(1);
    }));
    EXPECT_NE(t.Id(), 0u);
    EXPECT_FALSE(t.Start([] {}));  // one thread per object
    EXPECT_FALSE(t.Join(20));      // still running: not joined, not killed
    EXPECT_TRUE(t.Exists());
    release = true;
    EXPECT_TRUE(t.Join(2000));
    EXPECT_FALSE(t.Exists());
    EXPECT_TRUE(t.Start([] {}));  // the object can run a new thread once joined
    EXPECT_TRUE(t.Join());
}

TEST(Thread, PriorityRequestIsBestEffort)
{
    ZVThread t;
    std::atomic<bool> release{false};
    ASSERT_TRUE(t.Start([&] {
        while (!release)
            ZVSleep(1);
    }));
    // Whatever the system grants, the call returns and the thread keeps running.
    t.SetPriority(ZV_THREAD_PRIORITY_TIME_CRITICAL, true);
    t.SetPriority(ZV_THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_FALSE(t.Finished());
    release = true;
    EXPECT_TRUE(t.Join());
}

TEST(Path, TempFolderAndModuleFolder)
{
    const char* saved = getenv("TMPDIR");
    std::string keep = saved ? saved : "";
    setenv("TMPDIR", "/var/tmp", 1);
    EXPECT_EQ(ZVGetTempFolder(), "/var/tmp/");
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(ZVGetTempFolder(), "/tmp/");
    if (saved)
        setenv("TMPDIR", keep.c_str(), 1);
    else
        unsetenv("TMPDIR");
    std::string folder = ZVGetModuleFolder(reinterpret_cast<const void*>(&ZVGetTempFolder));
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(folder.front(), '/');
}

}  // namespace
