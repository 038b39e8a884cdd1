/*
 * Drives the queue, the arrays, the string class, the bounded copy helpers and the lock types
 * through growth, limits and bad arguments, with exact capacities, indexes and return values as
 * the expected results. The container tests start from tiny capacities and lower m_byteLimit so
 * that doubling and refusal happen within a few calls. Most queue tests number their records by
 * seq, so a lost, repeated or reordered record shows up as a wrong number. The threaded tests use
 * short waits and count what each consumer receives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "TCArray.h"
#include "TCQueue.h"
#include "ZVMutex.h"
#include "ZVPtArray.h"
#include "ZVString.h"

using ZVAPI::CString;

namespace {

// Producer and seq together identify a record; the padding brings it to 200 bytes, the unit in
// which the byte limits below are set.
struct Rec {
    int32_t producer;
    int32_t seq;
    char pad[192];
};

Rec MakeRec(int p, int s)
{
    Rec r{};
    r.producer = p;
    r.seq = s;
    return r;
}

TEST(TCQueue, DoublesWhenFullAndKeepsOrder)
{
    TCQueue<Rec> q(4, false, true);
    for (int i = 0; i < 5; i++) {
        Rec r = MakeRec(0, i);
        ASSERT_TRUE(q.Push(&r));
    }
    EXPECT_EQ(q.GetCount(), 5);
    EXPECT_EQ(q.GetCapacity(), 8);
    EXPECT_EQ(q.GetReadIndex(), 0);
    for (int i = 0; i < 5; i++) {
        Rec r{};
        ASSERT_TRUE(q.Pop(&r));
        EXPECT_EQ(r.seq, i);
    }
    Rec r{};
    EXPECT_FALSE(q.Pop(&r));
}

TEST(TCQueue, ResizeWithTheReadIndexInTheMiddleOfTheRing)
{
    // Three pushes and two pops leave one record at index 2. Three of the next four pushes wrap
    // round and fill the ring of 4, and the fourth has to grow it while the oldest record lies
    // behind newer ones in memory. A resize that copied the block straight across would break the
    // order.
    TCQueue<Rec> q(4, false, true);
    int next = 0, expect = 0;
    for (int i = 0; i < 3; i++) {
        Rec r = MakeRec(0, next++);
        q.Push(&r);
    }
    for (int i = 0; i < 2; i++) {
        Rec r{};
        q.Pop(&r);
        EXPECT_EQ(r.seq, expect++);
    }
    // read index 2, then fill so that the ring wraps and is full, then one more.
    for (int i = 0; i < 4; i++) {
        Rec r = MakeRec(0, next++);
        ASSERT_TRUE(q.Push(&r));
    }
    EXPECT_EQ(q.GetCapacity(), 8);
    // Holds wherever the resize put the read index: with 5 records in 8 slots, a read index of 0
    // means a write index of 5.
    EXPECT_EQ(q.GetWriteIndex(), (q.GetReadIndex() + q.GetCount()) % q.GetCapacity());
    while (q.GetCount() > 0) {
        Rec r{};
        ASSERT_TRUE(q.Pop(&r));
        EXPECT_EQ(r.seq, expect++);
    }
    EXPECT_EQ(expect, next);
}

TEST(TCQueue, ResizeOfAnEmptyQueueKeepsItValid)
{
    TCQueue<Rec> q(4, false, true);
    Rec r = MakeRec(0, 1);
    q.Push(&r);
    q.Pop(nullptr);  // read and write index now 1, count 0
    // Nothing needs copying, but both indexes must still return to 0 together, or the next push
    // and pop would use different slots.
    ASSERT_TRUE(q.Resize(16));
    EXPECT_EQ(q.GetCapacity(), 16);
    EXPECT_EQ(q.GetReadIndex(), 0);
    EXPECT_EQ(q.GetWriteIndex(), 0);
    r = MakeRec(0, 7);
    ASSERT_TRUE(q.Push(&r));
    Rec out{};
    ASSERT_TRUE(q.Pop(&out));
    EXPECT_EQ(out.seq, 7);
}

TEST(TCQueue, GrowthStopsAtTheByteLimitAndThePushReportsIt)
{
    TCQueue<Rec> q(2, true, true);
    // The limit is 1600 bytes. Growing from 2 to 4 records takes 800 and is allowed; growing to 8
    // takes exactly 1600 and is refused, so reaching the limit already counts as too much.
    q.m_byteLimit = 8 * (int64_t)sizeof(Rec);  // rings of 8 records would reach it
    int pushed = 0;
    for (int i = 0; i < 10; i++) {
        Rec r = MakeRec(0, i);
        if (q.PushAndSignal(&r))
            pushed++;
    }
    // Pushes 0 to 3 fit and the other six return false, leaving the stored records and the
    // capacity as they were.
    EXPECT_EQ(pushed, 4);
    EXPECT_EQ(q.GetCapacity(), 4);
    for (int i = 0; i < 4; i++) {
        Rec r{};
        ASSERT_TRUE(q.WaitAndPop(&r, 0));
        EXPECT_EQ(r.seq, i);
    }
    EXPECT_FALSE(q.WaitAndPop(nullptr, 0));
}

TEST(TCQueue, PopWithNullDestinationDropsAndWaitWithoutSemaphoreDoesNotWait)
{
    TCQueue<Rec> q(4, false, false);
    Rec a = MakeRec(0, 1), b = MakeRec(0, 2);
    q.Push(&a);
    q.Push(&b);
    EXPECT_TRUE(q.Pop(nullptr));
    Rec out{};
    EXPECT_TRUE(q.Pop(&out));
    EXPECT_EQ(out.seq, 2);
    EXPECT_FALSE(q.Push(nullptr));
    // The call asks for a wait of 1000 ms, so returning within 100 ms shows that it did not wait.
    uint64_t t0 = ZVMonotonicMs();
    EXPECT_FALSE(q.WaitAndPop(&out, 1000));
    EXPECT_LT(ZVMonotonicMs() - t0, 100u);
    EXPECT_FALSE(q.Signal());
}

TEST(TCQueueThreaded, WaitingPopWaitsAgainWhenAnotherConsumerTookTheRecord)
{
    TCQueue<Rec> q(4, true, true);
    Rec r = MakeRec(0, 1);
    q.PushAndSignal(&r);
    // The semaphore now has one release and the queue no record. The waiting pop below therefore
    // wakes at once, finds nothing, and must go back to waiting until the other thread pushes
    // after about 30 ms.
    ASSERT_TRUE(q.Pop(nullptr));  // a plain pop leaves the release behind
    std::thread late([&] {
        ZVSleep(30);
        Rec s = MakeRec(0, 2);
        q.PushAndSignal(&s);
    });
    Rec out{};
    ASSERT_TRUE(q.WaitAndPop(&out, 3000));
    EXPECT_EQ(out.seq, 2);  // never the stale record
    late.join();
    EXPECT_FALSE(q.WaitAndPop(&out, 20));
}

TEST(TCQueueThreaded, ProducersAndConsumersLoseAndDuplicateNothing)
{
    constexpr int kProducers = 3, kConsumers = 3, kEach = 20000;
    // Starting with 8 slots for 60000 records lets the ring grow while other threads push and pop.
    TCQueue<Rec> q(8, true, true);
    std::vector<std::vector<int>> seen(kProducers, std::vector<int>(kEach, 0));
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    std::mutex seenMutex;
    for (int c = 0; c < kConsumers; c++)
        threads.emplace_back([&] {
            Rec r{};
            // The short wait matters at the end: a consumer left without a record wakes after 50
            // ms and looks at the total again, instead of sleeping on after another consumer took
            // the last one.
            while (total.load() < kProducers * kEach) {
                if (!q.WaitAndPop(&r, 50))
                    continue;
                {
                    std::lock_guard<std::mutex> lock(seenMutex);
                    seen[r.producer][r.seq]++;
                }
                // Counted only after the record is entered in seen, so a full total means that all
                // entries are made.
                total++;
            }
        });
    for (int p = 0; p < kProducers; p++)
        threads.emplace_back([&, p] {
            for (int s = 0; s < kEach; s++) {
                Rec r = MakeRec(p, s);
                ASSERT_TRUE(q.PushAndSignal(&r));
            }
        });
    // After the joins no thread writes to seen, so the checks below read it without the mutex.
    for (auto& t : threads)
        t.join();
    for (int p = 0; p < kProducers; p++)
        for (int s = 0; s < kEach; s++)
            ASSERT_EQ(seen[p][s], 1) << p << " " << s;
    EXPECT_EQ(q.GetCount(), 0);
}

TEST(TCArray, AddGetAndTheByteLimit)
{
    TCArray<Rec> a(2);
    a.m_byteLimit = 4 * (int64_t)sizeof(Rec);
    for (int i = 0; i < 2; i++) {
        Rec r = MakeRec(0, i);
        EXPECT_EQ(a.Add(&r), i);
    }
    Rec r = MakeRec(0, 2);
    EXPECT_EQ(a.Add(&r), -1);  // growing to 4 records would reach the limit
    EXPECT_EQ(a.GetCount(), 2);
    ASSERT_NE(a.GetAt(1), nullptr);
    EXPECT_EQ(a.GetAt(1)->seq, 1);
    EXPECT_EQ(a.GetAt(2), nullptr);
    EXPECT_EQ(a.GetAt(-1), nullptr);
    // The later records move down: the one with seq 1 goes from index 1 to 0.
    EXPECT_TRUE(a.RemoveAt(0));
    EXPECT_EQ(a.GetAt(0)->seq, 1);
    EXPECT_FALSE(a.RemoveAt(5));
}

TEST(CPtArray, EdgeCases)
{
    CPtArray a(2, true);
    // Only the addresses are used, as distinct pointers to store; the integers are never read.
    int x[5];
    EXPECT_EQ(a.Add(&x[0]), 0);
    EXPECT_EQ(a.Add(&x[1]), 1);
    EXPECT_EQ(a.InsertAt(&x[2], -5), 0);   // clamped to the front
    EXPECT_EQ(a.InsertAt(&x[3], 100), 3);  // beyond count: appended
    EXPECT_EQ(a.GetCapacity(), 4);
    EXPECT_EQ(a.GetAt(0), &x[2]);
    EXPECT_EQ(a.GetAt(3), &x[3]);
    EXPECT_EQ(a.GetAt(4), nullptr);
    EXPECT_EQ(a.GetAt(-1), nullptr);
    int32_t idx = -1;
    // The two inserts left the order x[2], x[0], x[1], x[3], which puts x[1] at index 2.
    EXPECT_TRUE(a.Find(&x[1], &idx));
    EXPECT_EQ(idx, 2);
    EXPECT_FALSE(a.Find(&x[4], &idx));
    EXPECT_EQ(a.RemoveAt(9), nullptr);
    EXPECT_EQ(a.RemoveAt(0), &x[2]);
    EXPECT_TRUE(a.Remove(&x[3]));
    EXPECT_FALSE(a.Remove(&x[3]));
    EXPECT_EQ(a.GetCount(), 2);

    // At the byte limit growth fails and both adds report it.
    a.m_byteLimit = 4 * (int64_t)sizeof(void*);
    // The capacity is already 4, so these two adds need no growth and pass despite the limit. The
    // same pointer may be stored twice.
    a.Add(&x[0]);
    a.Add(&x[0]);
    EXPECT_EQ(a.GetCount(), 4);
    EXPECT_EQ(a.Add(&x[4]), -1);
    EXPECT_EQ(a.InsertAt(&x[4], 0), -1);
    EXPECT_EQ(a.GetCount(), 4);
}

TEST(CString, GrowthAssignAppendReserve)
{
    struct {
        const char* text;
        int capacity;
    } cases[] = {{"", 8}, {"abcdefg", 8}, {"abcdefgh", 16}, {"abcdefghijklmnop", 32}};
    // Capacities are powers of two from 8 up and include the terminator: 7 characters fit in 8
    // bytes, 8 characters need 9 and get 16, and 16 need 17 and get 32.
    for (auto& c : cases) {
        CString s;
        s.Assign(c.text);
        EXPECT_EQ(s.GetCapacity(), c.capacity) << c.text;
        EXPECT_STREQ(s.c_str(), c.text);
    }
    CString s("abcd");
    s.Append("efgh");  // 8 characters need 9 bytes
    EXPECT_EQ(s.GetCapacity(), 16);
    EXPECT_STREQ(s.c_str(), "abcdefgh");
    // The result needs 13 bytes and fits in the block of 16, so source and destination share it.
    // The first copied character overwrites the terminator that ends the source, so the copy
    // cannot rely on finding it.
    s.Append(s.c_str() + 4);  // appending a piece of itself
    EXPECT_STREQ(s.c_str(), "abcdefghefgh");
    s.Reserve(100);
    EXPECT_EQ(s.GetCapacity(), 128);
    EXPECT_STREQ(s.c_str(), "abcdefghefgh");
    CString e;
    e.Reserve(5);
    EXPECT_EQ(e.GetCapacity(), 8);
    EXPECT_STREQ(e.GetBuffer(), "");
    s = (const char*)nullptr;  // empties but keeps the block
    EXPECT_EQ(s.GetCapacity(), 128);
    EXPECT_TRUE(s.IsEmpty());
}

TEST(CString, CompareAndFind)
{
    // A string that was never assigned has no block: GetBuffer gives null, c_str still gives an
    // empty text, and Equals is false even for an empty text.
    CString never;
    EXPECT_FALSE(never.Equals(""));
    EXPECT_EQ(never.GetBuffer(), nullptr);
    EXPECT_STREQ(never.c_str(), "");
    CString s("Hello World");
    EXPECT_TRUE(s.Equals("Hello World"));
    EXPECT_FALSE(s.Equals(nullptr));
    EXPECT_TRUE(s.EqualsNoCase("hello world"));
    EXPECT_EQ(s.Find("o"), 4);
    EXPECT_EQ(s.Find("o", 5), 7);
    EXPECT_EQ(s.Find("o", -3), 4);  // negative start starts at 0
    EXPECT_EQ(s.Find("o", 11), -1);
    EXPECT_EQ(s.Find((const char*)nullptr), -1);
    EXPECT_EQ(s.ReverseFind('o'), 7);
    // The H at index 0 is not found, so the second argument is not a place to search backwards
    // from.
    EXPECT_EQ(s.ReverseFind('H', 1), -1);
    EXPECT_EQ(s.FindNoCase("WORLD"), 6);
    // Index 11 is the terminator's place, which already counts as outside the text.
    EXPECT_EQ(s.GetPtrAt(11), nullptr);
    EXPECT_EQ(s.GetPtrAt(-1), nullptr);
    EXPECT_EQ(*s.GetPtrAt(1), 'e');
}

TEST(CString, PiecesAndTrims)
{
    CString s("  a   b  c  ");
    s.SqueezeSpaces();
    EXPECT_STREQ(s.c_str(), "a b c");
    CString t("0123456789");
    EXPECT_STREQ(t.Left(3).c_str(), "012");
    // A length past the end is cut to what is left, here 2 characters. A negative start gives an
    // empty result, whereas Find treats it as 0.
    EXPECT_STREQ(t.Mid(8, 5).c_str(), "89");
    EXPECT_STREQ(t.Mid(10, 1).c_str(), "");
    EXPECT_STREQ(t.Mid(-1, 3).c_str(), "");
    EXPECT_STREQ(t.Left(0).c_str(), "");
    // KeepRight and DropLeft change the string itself; Left and Mid above returned new ones and
    // left t whole.
    t.KeepRight(3);
    EXPECT_STREQ(t.c_str(), "789");
    t.DropLeft(1);
    EXPECT_STREQ(t.c_str(), "89");
    CString x("xxx");
    x.Trim('x');
    EXPECT_STREQ(x.c_str(), "");
    CString y("--a--");
    y.TrimLeft('-');
    EXPECT_STREQ(y.c_str(), "a--");
    CString line;
    EXPECT_EQ(line.AssignLine("first\nsecond"), 6);
    EXPECT_STREQ(line.c_str(), "first\n");
    EXPECT_EQ(line.AssignUntil("k=v", '=', false), 1);
    EXPECT_STREQ(line.c_str(), "k");
    // An empty source returns 0 and leaves the earlier text in place, so callers must check the
    // result before using the string.
    EXPECT_EQ(line.AssignUntil("", '=', false), 0);
    EXPECT_STREQ(line.c_str(), "k");
    CString f;
    f.Format("%s-%d", "n", 5);
    EXPECT_STREQ(f.c_str(), "n-5");
    f.AppendFormat(3, "%s", "abcdef");
    EXPECT_STREQ(f.c_str(), "n-5abc");
    std::string big(3000, 'z');
    f.Format("%s", big.c_str());
    // Formatted text is cut at 1023 characters, without an error.
    EXPECT_EQ(f.GetLength(), 1023);
}

TEST(CString, Split)
{
    struct {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b,", {"a", "", "b"}},
        {",a", {"", "a"}},
        {"a", {"a"}},
        {"", {}},
        {" x ,  y ", {"x ", " y"}},
    };
    // An empty piece is kept at the start and in the middle, but a final delimiter adds none. In
    // the last case the space before the comma stays, while one of the two after it goes.
    for (auto& c : cases) {
        CPtArray arr(false);
        CString(c.text).Split(',', arr);
        ASSERT_EQ(arr.GetCount(), (int)c.pieces.size()) << c.text;
        for (int i = 0; i < arr.GetCount(); i++)
            EXPECT_STREQ(static_cast<CString*>(arr.GetAt(i))->c_str(), c.pieces[i].c_str()) << c.text;
        // The pieces outlive the temporary string they were split from, so the caller has to
        // delete them.
        ZVPtArrayDeleteAll(arr);
        EXPECT_EQ(arr.GetCount(), 0);
    }
}

TEST(BoundedCopy, AndCharacterHelpers)
{
    char buf[4];
    EXPECT_EQ(ZVStrCopyN(buf, 4, "abcd"), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(ZVStrCopyN(buf, 4, "abc"), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(ZVStrCopyN(buf, 1, "abc"), 0u);
    EXPECT_EQ(buf[0], '\0');
    buf[0] = 'q';
    EXPECT_EQ(ZVStrCopyN(buf, 0, "abc"), 0u);  // size 0: nothing written
    EXPECT_EQ(buf[0], 'q');
    EXPECT_EQ(ZVStrCopyN(nullptr, 4, "abc"), 0u);
    EXPECT_EQ(ZVStrCopyN(buf, 4, nullptr), 0u);

    char a[] = "xxx", b[] = "xxx", c[] = "abxx";
    // ZVStrTrimRightChar always leaves the first character, so "xxx" becomes "x";
    // ZVStrStripTrailingChar can empty the text.
    EXPECT_STREQ(ZVStrTrimRightChar(a, 'x'), "x");
    EXPECT_STREQ(ZVStrStripTrailingChar(b, 'x'), "");
    EXPECT_STREQ(ZVStrTrimRightChar(c, 'x'), "ab");
    EXPECT_EQ(ZVStrTrimRightChar(nullptr, 'x'), nullptr);
    EXPECT_STREQ(ZVStrSkipChar("  ab", ' '), "ab");
    EXPECT_EQ(ZVStrSkipChar((const char*)nullptr, ' '), nullptr);
}

TEST(Mutex, ScopedLockIsReentrant)
{
    ZVAPI::CMutex m;
    {
        ZVAPI::CMutexLock outer(m);
        ZVAPI::CMutexLock inner(m);
        // The attempt needs a second thread, because the owner's own Lock would succeed again.
        std::thread t([&] { EXPECT_FALSE(m.Lock(0)); });
        t.join();
    }
    // Succeeds only if both scoped locks gave back their level.
    std::thread t([&] {
        EXPECT_TRUE(m.Lock(0));
        m.Unlock();
    });
    t.join();
    ZVAPI::CEvent ev;
    EXPECT_FALSE(ev.Wait(0));
    ev.SetEvent();
    // A successful wait uses up the signal, so the next one fails.
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_FALSE(ev.Wait(0));
    ZVAPI::ZVRange r;
    EXPECT_TRUE(r.IsEmpty());
}

}  // namespace
