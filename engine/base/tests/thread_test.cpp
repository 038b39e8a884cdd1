#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ZVEventInterface.h"
#include "ZVThread.h"
#include "zvtick.h"

using ZVAPI::CBaseThread;
using ZVAPI::CBaseThreadEx;

#include "wait_for.h"

namespace {

class CountingThread : public CBaseThread {
public:
    ~CountingThread() override { StopAndJoin(5000); }
    void OnStart() override { starts++; }
    void OnStop() override { stops++; }
    bool RunOnce() override
    {
        passes++;
        if (stopInside.load() && passes.load() == 2)
            insideResult = Stop(1000) ? 1 : 0;
        if (endAfter.load() > 0 && passes.load() >= endAfter.load())
            return false;
        if (throwAt.load() > 0 && passes.load() == throwAt.load())
            throw std::runtime_error("pass failed");
        if (blockOn)
            blockOn->Wait(ZV_INFINITE);
        SleepWhileRunning(sleepMs.load());
        return true;
    }

    std::atomic<int> passes{0}, starts{0}, stops{0};
    std::atomic<bool> stopInside{false};
    std::atomic<int> insideResult{-1};
    std::atomic<int> endAfter{0}, throwAt{0};
    std::atomic<DWORD> sleepMs{1};
    ZVPlatformEvent* blockOn = nullptr;
};

TEST(BaseThreadThreaded, StartPassesAndStop)
{
    CountingThread t;
    EXPECT_EQ(t.GetState(), ZVAPI::ZV_THREAD_STATE_NONE);
    EXPECT_FALSE(t.Stop(100));  // no thread yet
    ASSERT_TRUE(t.Start(true));
    EXPECT_NE(t.GetThreadId(), 0u);
    ASSERT_TRUE(WaitFor([&] { return t.passes.load() >= 3; }));
    EXPECT_EQ(t.GetState(), ZVAPI::ZV_THREAD_STATE_RUNNING);
    EXPECT_TRUE(t.Stop(5000));
    EXPECT_EQ(t.GetState(), ZVAPI::ZV_THREAD_STATE_ENDED);
    EXPECT_EQ(t.starts.load(), 1);
    EXPECT_EQ(t.stops.load(), 1);
    EXPECT_FALSE(t.IsThreadAlive());
    EXPECT_FALSE(t.Stop(100));  // joined already: nothing to stop

    // The object can run a new thread after a stop.
    const int before = t.passes.load();
    ASSERT_TRUE(t.Start(true));
    ASSERT_TRUE(WaitFor([&] { return t.passes.load() > before; }));
    EXPECT_TRUE(t.Stop(5000));
    EXPECT_EQ(t.starts.load(), 2);  // the second thread made passes, so it started
}

TEST(BaseThreadThreaded, StopFromInsideThePassDoesNotWaitForItself)
{
    CountingThread t;
    t.stopInside = true;
    ASSERT_TRUE(t.Start(true));
    ASSERT_TRUE(WaitFor([&] { return t.GetState() == ZVAPI::ZV_THREAD_STATE_ENDED; }));
    EXPECT_EQ(t.insideResult.load(), 1);
    EXPECT_EQ(t.passes.load(), 2);
    EXPECT_TRUE(t.Stop(5000));  // joins the thread that stopped itself
    EXPECT_FALSE(t.IsThreadAlive());
}

TEST(BaseThreadThreaded, APassReturningFalseEndsTheThreadAndALaterStopIsFalse)
{
    CountingThread t;
    t.endAfter = 3;
    ASSERT_TRUE(t.Start(true));
    ASSERT_TRUE(WaitFor([&] { return t.GetState() == ZVAPI::ZV_THREAD_STATE_ENDED; }));
    EXPECT_EQ(t.passes.load(), 3);
    EXPECT_EQ(t.stops.load(), 1);
    EXPECT_FALSE(t.Stop(5000));
    EXPECT_FALSE(t.IsThreadAlive());
    // and a new thread can be made on the same object
    t.endAfter = 0;
    ASSERT_TRUE(t.Start(true));
    ASSERT_TRUE(WaitFor([&] { return t.passes.load() > 3; }));
    EXPECT_TRUE(t.Stop(5000));
}

TEST(BaseThreadThreaded, StopWakesALongSleepAndTicksEndIt)
{
    CountingThread t;
    t.sleepMs = 600000;
    ASSERT_TRUE(t.Start(true));
    ASSERT_TRUE(WaitFor([&] { return t.passes.load() == 1; }));
    // Ten minutes of tick time pass at once: the sleeping pass ends and the next one begins. (The
    // pass may not have taken its start tick yet when the clock first moves, so move it again.)
    ASSERT_TRUE(WaitFor([&] {
        if (t.passes.load() >= 2)
            return true;
        ZVAdvanceTicks(600000);
        return false;
    }));
    const int passes = t.passes.load();
    // A stop request ends the next ten-minute sleep well inside the timed wait.
    EXPECT_TRUE(t.Stop(5000));
    EXPECT_LE(t.passes.load(), passes + 1);
}

TEST(BaseThreadThreaded, CreateIsRefusedWhileThePreviousThreadStillRuns)
{
    ZVPlatformEvent gate(true, false);
    CountingThread t;
    t.blockOn = &gate;
    ASSERT_TRUE(t.Start(true));
    ASSERT_TRUE(WaitFor([&] { return t.passes.load() == 1; }));
    // The pass ignores the stop request: the timed stop runs out and the thread keeps running.
    EXPECT_FALSE(t.Stop(20));
    EXPECT_TRUE(t.IsThreadAlive());
    EXPECT_FALSE(t.Create(true));  // no second thread over the same object
    EXPECT_TRUE(t.IsThreadAlive());
    EXPECT_EQ(t.starts.load(), 1);
    gate.Set();
    ASSERT_TRUE(WaitFor([&] { return t.GetState() == ZVAPI::ZV_THREAD_STATE_ENDED; }));
    // The ended thread is joined by the next Create, which then makes a new one.
    t.blockOn = nullptr;
    ASSERT_TRUE(t.Create(true));
    EXPECT_TRUE(WaitFor([&] { return t.starts.load() == 2; }));
    EXPECT_TRUE(t.Stop(5000));
}

TEST(BaseThreadThreaded, CreateSuspendedWaitsForResumeOrStop)
{
    CountingThread t;
    ASSERT_TRUE(t.Create(false));
    EXPECT_EQ(t.GetState(), ZVAPI::ZV_THREAD_STATE_CREATED);
    EXPECT_EQ(t.passes.load(), 0);
    t.Resume();
    ASSERT_TRUE(WaitFor([&] { return t.passes.load() > 0; }));
    EXPECT_TRUE(t.Stop(5000));

    CountingThread u;
    ASSERT_TRUE(u.Create(false));
    EXPECT_TRUE(u.Stop(5000));  // never resumed: it ends without a pass
    EXPECT_EQ(u.passes.load(), 0);
}

TEST(BaseThreadThreaded, AnExceptionInAPassEndsOnlyThatThread)
{
    CountingThread t;
    t.throwAt = 2;
    ASSERT_TRUE(t.Start(true));
    ASSERT_TRUE(WaitFor([&] { return t.GetState() == ZVAPI::ZV_THREAD_STATE_ENDED; }));
    EXPECT_EQ(t.passes.load(), 2);
    EXPECT_FALSE(t.Stop(5000));  // it ended by itself
    EXPECT_FALSE(t.IsThreadAlive());
}

TEST(BaseThreadThreaded, PriorityIsBestEffortAndNeedsAThread)
{
    CountingThread t;
    EXPECT_FALSE(t.SetPriority(ZV_THREAD_PRIORITY_TIME_CRITICAL));
    ASSERT_TRUE(t.Start(true));
    t.SetPriority(ZV_THREAD_PRIORITY_ABOVE_NORMAL);  // may be refused; the thread runs on
    ASSERT_TRUE(WaitFor([&] { return t.passes.load() > 1; }));
    EXPECT_TRUE(t.Stop(5000));
}

// --- CBaseThreadEx ---

// A thread that waits on its own line for a whole minute each pass.
class LineWaiter : public CBaseThread {
public:
    ~LineWaiter() override { StopAndJoin(5000); }
    bool RunOnce() override
    {
        passes++;
        GetWaker().WaitMs(60000);
        return true;
    }
    std::atomic<int> passes{0};
};

TEST(BaseThreadThreaded, AStopRingsTheLineAPassWaitsOn)
{
    LineWaiter t;
    ASSERT_TRUE(t.Start(true));
    ASSERT_TRUE(WaitFor([&] { return t.passes.load() == 1; }));
    // A ring ends one wait; the thread waits again.
    t.GetWaker().Wake();
    ASSERT_TRUE(WaitFor([&] { return t.passes.load() == 2; }));
    // The stop request ends the minute's wait well inside the timed wait for the thread.
    EXPECT_TRUE(t.Stop(5000));
    EXPECT_LE(t.passes.load(), 3);
}

TEST(Lateness, AMissBeyondAMillisecondIsLoggedAtMostOnceASecond)
{
    struct Step {
        uint64_t dueUs;
        uint64_t nowUs;
        bool miss;
        uint64_t lines;  // lines written so far
    };
    const Step steps[] = {
        {10000000, 10000000, false, 0},  // on time
        {10000000, 10001000, false, 0},  // a millisecond late is within the tolerance
        {10000000, 10001001, true, 1},   // beyond it: the first miss is logged at once
        {10500000, 10503000, true, 1},   // within the second: counted, not logged
        {10900000, 10999999, true, 1},
        {11001000, 11001500, false, 1},  // on time again
        {11010000, 11020000, true, 2},   // a second after the last line: logged again
    };
    ZVAPI::CZVLateness late("test waiter");
    for (const Step& st : steps) {
        SCOPED_TRACE(st.nowUs);
        EXPECT_EQ(late.Check(st.dueUs, st.nowUs), st.miss);
        EXPECT_EQ(late.GetLineCount(), st.lines);
    }
    EXPECT_EQ(late.GetMissCount(), 4u);
}

class EventThread : public CBaseThreadEx {
public:
    EventThread(int32_t capacity, int32_t wait) : CBaseThreadEx(capacity, wait) {}
    ~EventThread() override { StopAndJoin(5000); }
    void OnEvent(const TZVEvent& e) override
    {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(e);
        onThread = onThread && IsCurrentThread();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m);
        return seen.size();
    }
    std::mutex m;
    std::vector<TZVEvent> seen;
    bool onThread = true;
};

TEST(BaseThreadExThreaded, EventsFromTwoProducersArriveInEachProducersOrder)
{
    EventThread t(4, 1000);  // small queue: it must grow under load
    ASSERT_TRUE(t.Start(true));
    constexpr int kPerProducer = 2000;
    auto produce = [&](int producer) {
        for (int i = 0; i < kPerProducer; i++) {
            TZVEvent e{};
            e.type = 0x2F01;
            e.channel = producer;
            e.a = i;
            e.object = &t;
            ASSERT_TRUE(t.PostEvent(e));
        }
    };
    std::thread p1(produce, 1), p2(produce, 2);
    p1.join();
    p2.join();
    ASSERT_TRUE(WaitFor([&] { return t.Count() == 2 * kPerProducer; }));
    EXPECT_TRUE(t.Stop(5000));
    int next[3] = {0, 0, 0};
    for (const TZVEvent& e : t.seen) {
        ASSERT_TRUE(e.channel == 1 || e.channel == 2);
        EXPECT_EQ(e.a, next[e.channel]++);
        EXPECT_EQ(e.object, &t);
    }
    EXPECT_TRUE(t.onThread);
}

TEST(BaseThreadExThreaded, StopIsNoticedDuringAnEndlessWait)
{
    EventThread t(8, ZV_INFINITE);
    ASSERT_TRUE(t.Start(true));
    TZVEvent e{};
    e.a = 7;
    ASSERT_TRUE(t.PostEvent(e));
    ASSERT_TRUE(WaitFor([&] { return t.Count() == 1; }));
    EXPECT_TRUE(t.Stop(5000));
    EXPECT_EQ(t.seen[0].a, 7);
}

// --- CZVEventInterface ---

class Recorder : public CZVEventInterface {
public:
    void OnEvent(const TZVEvent& e) override
    {
        seen.push_back(e.a);
        if (repost) {
            TZVEvent again = e;
            again.a += 100;
            PostEvent(again);
        }
    }
    std::vector<int> seen;
    bool repost = false;
};

TEST(EventInterface, ProcessesQueuedEventsInOrder)
{
    Recorder r;
    TZVEvent e{};
    EXPECT_EQ(r.PostEvent(e), 0);  // no queue yet
    EXPECT_EQ(r.ProcessEvents(), 0);
    ASSERT_TRUE(r.CreateQueue(2));
    for (int i = 0; i < 5; i++) {
        e.a = i;
        EXPECT_EQ(r.PostEvent(e), 1);
    }
    EXPECT_EQ(r.ProcessEvents(), 5);
    EXPECT_EQ(r.seen, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(r.ProcessEvents(), 0);
    // The queue of a second CreateQueue is the same queue, events and all.
    e.a = 9;
    r.PostEvent(e);
    ASSERT_TRUE(r.CreateQueue(200));
    EXPECT_EQ(r.GetEventQueue()->GetCount(), 1);
    // and producers may push with their own lock wait
    e.a = 10;
    EXPECT_TRUE(r.GetEventQueue()->PushAndSignal(&e, 100));
    EXPECT_EQ(r.ProcessEvents(), 2);
}

TEST(EventInterface, AHandlerThatPostsAgainDoesNotHoldTheCallerForEver)
{
    Recorder r;
    ASSERT_TRUE(r.CreateQueue(200));
    r.repost = true;
    TZVEvent e{};
    e.a = 1;
    r.PostEvent(e);
    EXPECT_EQ(r.ProcessEvents(), 1);
    EXPECT_EQ(r.ProcessEvents(), 1);
    EXPECT_EQ(r.seen, (std::vector<int>{1, 101}));
}

}  // namespace

namespace {

// The name the system shows for thread tid of this process (top -H, ps -L, gdb).
std::string ShownName(DWORD tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

}  // namespace

TEST(BaseThreadThreaded, ThreadCarriesItsNameFromTheStart)
{
    struct Row {
        const char* given;  // null: none given
        const char* shown;
    } rows[] = {
        {nullptr, "zv-thread"},
        {"zv-span3", "zv-span3"},
        {"zv-udp:65535abcdef", "zv-udp:65535abc"},  // cut to the system's 15 characters
        {"", "zv-thread"},                          // an empty name changes nothing
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.given ? row.given : "(none)");
        CountingThread t;
        if (row.given)
            t.SetThreadName(row.given);
        EXPECT_EQ(t.GetThreadName(), row.shown);
        ASSERT_TRUE(t.Start(true));
        // Named before Create returns: no pass of the thread runs under another name.
        EXPECT_EQ(ShownName(t.GetThreadId()), row.shown);
        EXPECT_TRUE(t.Stop(5000));
    }
}

TEST(BaseThreadThreaded, RenamingReachesTheRunningThreadAndTheNextOne)
{
    CountingThread t;
    t.SetThreadName("zv-first");
    ASSERT_TRUE(t.Start(true));
    const DWORD first = t.GetThreadId();
    t.FormatThreadName("zv-udp:%u", 5060u);
    EXPECT_EQ(ShownName(first), "zv-udp:5060");
    EXPECT_TRUE(t.Stop(5000));
    ASSERT_TRUE(t.Start(true));
    EXPECT_EQ(ShownName(t.GetThreadId()), "zv-udp:5060");
    EXPECT_TRUE(t.Stop(5000));
}
