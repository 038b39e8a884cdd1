/*
 * Checks the jitter buffer by feeding it frames at made-up ticks, so that waiting, lateness and
 * wrap-around are tested without sleeping. A table of arrival patterns is played through one
 * driver, which puts frames, takes them on a 20 ms beat and records what comes out; two
 * parameterised tests compare that record and the statistics with the table, or one way of reading
 * with the other. Separate tests then pin single rules at their exact limits, such as the tick
 * before a frame is due. The last one puts and gets from two threads at once and checks order and
 * totals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZVJitterBuffer.h"
#include "zvtick.h"

namespace {

// Two bytes for each of the 160 timestamp units by which consecutive frames differ. The tests also
// configure it as the largest frame, apart from the one that reconfigures to 160.
constexpr int kBytes = 320;

// Arrivals must be listed by rising arrival time: the driver stops at the first one that is still
// in the future, so an earlier one behind it would be put late.
struct Arrival {
    WORD seq;
    DWORD timestamp;
    DWORD at;  // ms after the start of the pattern
};

struct Delivered {
    WORD seq;
    DWORD timestamp;
    // Lets whole runs be compared as vectors, in content and in order.
    bool operator==(const Delivered& o) const { return seq == o.seq && timestamp == o.timestamp; }
};

struct Pattern {
    const char* name;
    int minFrames, maxFrames;
    bool wait, force;
    std::vector<Arrival> arrivals;
    std::vector<WORD> want;  // sequence numbers delivered, in order
    // Statistics expected after the run. Refused duplicates are not in received, and as the queue
    // must end empty, received equals delivered plus discarded in each pattern.
    DWORD received, delivered, discarded, missing;
    // Arrivals are still put while gets are held back, which imitates a stalled reader.
    DWORD firstGet = 0;  // no get before this tick
};

// The payload carries its sequence number and timestamp, so that a delivered frame shows it is the
// frame that was put.
std::vector<BYTE> Payload(WORD seq, DWORD ts)
{
    // Bytes 0 and 1 hold the sequence number, 2 to 5 the timestamp, and the rest stay zero. memcpy
    // is used because a DWORD at offset 2 is not aligned.
    std::vector<BYTE> p(kBytes, 0);
    memcpy(p.data(), &seq, sizeof(seq));
    memcpy(p.data() + 2, &ts, sizeof(ts));
    return p;
}

// Puts each arrival at its tick and, every 20 ms from 0 to 600, takes frames until none is due:
// until a get finds none, or (askMore) until the buffer says after a frame that none is left.
std::vector<Delivered> Drive(CZVJitterBuffer& jb, const Pattern& p, DWORD base, bool* payloadsOk,
                             bool askMore = false)
{
    std::vector<Delivered> out;
    size_t next = 0;
    *payloadsOk = true;
    // Arrivals go in before the gets of the same pass, so a frame that comes at t can already
    // influence the get at t. What is not due by 600 stays queued and fails the check for an empty
    // queue.
    for (DWORD t = 0; t <= 600; t += 20) {
        for (; next < p.arrivals.size() && p.arrivals[next].at <= t; next++) {
            const Arrival& a = p.arrivals[next];
            std::vector<BYTE> data = Payload(a.seq, a.timestamp);
            // The frame is stamped with its own arrival tick, not that of the pass: the arrival at
            // 30 in "sequence jump" is put during the pass at 40 but stamped base + 30. The sum
            // may wrap past 32 bits, which is intended.
            jb.Put(a.seq, a.timestamp, data.data(), kBytes, base + a.at);
        }
        BYTE buffer[2048];
        WORD seq;
        DWORD ts;
        // Without askMore this stays true and a get that finds nothing ends the pass. With askMore
        // the buffer clears it along with the last frame, which saves that empty get.
        bool more = true;
        while (t >= p.firstGet && more &&
               (askMore ? jb.GetFrame(&seq, &ts, buffer, sizeof(buffer), p.force, base + t, &more)
                        : jb.GetFrame(&seq, &ts, buffer, sizeof(buffer), p.force, base + t)) > 0) {
            out.push_back({seq, ts});
            // Rebuilding the payload from the reported numbers shows up a frame handed out with
            // another frame's data, sequence number or timestamp.
            if (Payload(seq, ts) != std::vector<BYTE>(buffer, buffer + kBytes))
                *payloadsOk = false;
        }
    }
    return out;
}

// Both counters wrap by unsigned arithmetic: from a first timestamp of 0xFFFFFF60, adding 160
// gives 0 for the second frame.
std::vector<Arrival> InOrder(WORD first, int n, DWORD firstTs = 1000)
{
    std::vector<Arrival> v;
    for (int i = 0; i < n; i++)
        v.push_back({(WORD)(first + i), firstTs + 160u * (DWORD)i, 20u * (DWORD)i});
    return v;
}

const std::vector<Pattern>& Patterns()
{
    // The four numbers after the wanted sequence are received, delivered, discarded and missing; a
    // fifth, where present, is the tick of the first get. Tests refer to entries by index.
    static const std::vector<Pattern> patterns = {
        {"in order", 2, 10, false, false, InOrder(1, 10), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10, 10, 0, 0},
        {"swapped pairs", 2, 10, false, false,
         {{2, 160, 0}, {1, 0, 0}, {4, 480, 40}, {3, 320, 40}, {6, 800, 80}, {5, 640, 80}},
         {1, 2, 3, 4, 5, 6}, 6, 6, 0, 0},
        {"duplicates", 2, 10, false, false,
         {{1, 0, 0}, {2, 160, 20}, {2, 160, 20}, {3, 320, 40}, {1, 0, 60}, {3, 320, 80}},
         {1, 2, 3}, 3, 3, 0, 0},
        // 3 comes after 4 and 5 were handed out: it can no longer be played in order.
        {"older than delivered", 2, 10, false, false,
         {{1, 0, 0}, {2, 160, 20}, {4, 480, 60}, {5, 640, 80}, {3, 320, 140}},
         {1, 2, 4, 5}, 5, 4, 1, 0},
        // Frames left waiting past max frames x frame time (due 0, 20, 40; the reader stalls until
        // 260) are dropped at the next get; 4, due 60, is still played.
        {"too late", 2, 10, false, false, {{1, 0, 0}, {2, 160, 0}, {3, 320, 0}, {4, 480, 0}},
         {4}, 4, 1, 3, 0, 260},
        {"burst loss", 2, 10, false, false,
         {{1, 0, 0}, {2, 160, 20}, {3, 320, 40}, {9, 1280, 160}, {10, 1440, 180}},
         {1, 2, 3, 9, 10}, 5, 5, 0, 0},
        // Waiting for 6, 7 and 8 until holding back 9 longer makes no sense; the gap counts.
        {"burst loss, waiting", 5, 10, true, false,
         {{1, 0, 0}, {2, 160, 20}, {3, 320, 40}, {4, 480, 60}, {5, 640, 80}, {9, 1280, 160}, {10, 1440, 180}},
         {1, 2, 3, 4, 5, 9, 10}, 7, 7, 0, 3},
        {"sequence wrap", 2, 10, false, false,
         {{65534, 0, 0}, {0, 320, 20}, {65535, 160, 20}, {1, 480, 40}, {2, 640, 60}},
         {65534, 65535, 0, 1, 2}, 5, 5, 0, 0},
        {"timestamp wrap", 2, 10, false, false, InOrder(10, 4, 0xFFFFFF60u), {10, 11, 12, 13}, 4, 4, 0, 0},
        // A jump beyond 100 restarts the buffer: what was queued counts as delivered.
        {"sequence jump", 2, 10, false, false, {{1, 0, 0}, {2, 160, 20}, {500, 9999, 30}},
         {500}, 3, 3, 0, 0},
    };
    return patterns;
}

// Each pattern runs at an ordinary tick and across the wrap of the 32-bit tick count.
class JitterPatterns : public ::testing::TestWithParam<std::tuple<size_t, DWORD>> {};

TEST_P(JitterPatterns, DeliverTheFramesAndStatisticsTheyMust)
{
    const Pattern& p = Patterns()[std::get<0>(GetParam())];
    const DWORD base = std::get<1>(GetParam());
    CZVJitterBuffer jb;
    // The buffer must be configured before the first put, since reconfiguring starts a new period
    // and clears the counts.
    jb.Reconfigure(p.minFrames, p.maxFrames, kBytes, 20, p.wait);
    bool payloadsOk = false;
    std::vector<Delivered> got = Drive(jb, p, base, &payloadsOk);
    std::vector<WORD> seqs;
    for (const Delivered& d : got)
        seqs.push_back(d.seq);
    EXPECT_EQ(seqs, p.want) << p.name;
    EXPECT_TRUE(payloadsOk) << p.name;
    // Repeated arrivals of one sequence number in the table share a timestamp, so comparing with
    // each match is valid.
    for (const Delivered& d : got) {
        for (const Arrival& a : p.arrivals) {
            if (a.seq == d.seq) {
                EXPECT_EQ(d.timestamp, a.timestamp) << p.name << " seq " << d.seq;
            }
        }
    }
    ZV_JB_Statistics s = jb.GetStatistics();
    EXPECT_EQ(s.received, p.received) << p.name;
    EXPECT_EQ(s.delivered, p.delivered) << p.name;
    EXPECT_EQ(s.discarded, p.discarded) << p.name;
    EXPECT_EQ(s.missing, p.missing) << p.name;
    EXPECT_EQ(s.queued, 0u) << p.name;
}

// A reader told after each frame whether another is due stops a get earlier, under the same lock:
// it gets the same frames, and the statistics (the gets and the delay sum too) are the same.
TEST_P(JitterPatterns, AReaderToldWhetherMoreIsDueSeesTheSameFramesAndStatistics)
{
    const Pattern& p = Patterns()[std::get<0>(GetParam())];
    const DWORD base = std::get<1>(GetParam());
    // Two separate buffers get identical input, so a difference can come only from the way they
    // are read.
    CZVJitterBuffer plain, told;
    plain.Reconfigure(p.minFrames, p.maxFrames, kBytes, 20, p.wait);
    told.Reconfigure(p.minFrames, p.maxFrames, kBytes, 20, p.wait);
    bool plainOk = false, toldOk = false;
    const std::vector<Delivered> want = Drive(plain, p, base, &plainOk);
    const std::vector<Delivered> got = Drive(told, p, base, &toldOk, true);
    EXPECT_TRUE(toldOk) << p.name;
    EXPECT_EQ(got, want) << p.name;
    const ZV_JB_Statistics a = plain.GetStatistics(), b = told.GetStatistics();
    EXPECT_EQ(b.received, a.received) << p.name;
    EXPECT_EQ(b.delivered, a.delivered) << p.name;
    EXPECT_EQ(b.discarded, a.discarded) << p.name;
    EXPECT_EQ(b.missing, a.missing) << p.name;
    EXPECT_EQ(b.queued, a.queued) << p.name;
    EXPECT_EQ(b.queueSum, a.queueSum) << p.name;
    // The told reader makes fewer calls, so equality here demands that the buffer itself counts
    // the get it spared the reader.
    EXPECT_EQ(b.gets, a.gets) << p.name;
}

// Each pattern is combined with both base ticks. From 0xFFFFFF00 the tick wraps 256 ms into the
// run: the pass at 240 sees 0xFFFFFFF0, the one at 260 sees 4.
INSTANTIATE_TEST_SUITE_P(Table, JitterPatterns,
                         ::testing::Combine(::testing::Range<size_t>(0, Patterns().size()), ::testing::Values(1000u, 0xFFFFFF00u)),
                         [](const ::testing::TestParamInfo<JitterPatterns::ParamType>& info) {
                             std::string name = Patterns()[std::get<0>(info.param)].name;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique; "burst loss, waiting" becomes
                             // "burst_loss__waiting". The cast keeps isalnum defined for negative
                             // chars.
                             std::replace_if(name.begin(), name.end(), [](char c) { return !isalnum((unsigned char)c); }, '_');
                             return name + (std::get<1>(info.param) == 1000u ? "" : "_across_tick_wrap");
                         });

TEST(JitterBuffer, DuplicateNeedsTheSameTimestampAndSeqZeroIsNeverOne)
{
    CZVJitterBuffer jb;
    jb.Reconfigure(5, 25, kBytes, 20, false);
    std::vector<BYTE> d(kBytes, 1);
    EXPECT_EQ(jb.Put(10, 100, d.data(), kBytes, 0), kBytes);
    EXPECT_EQ(jb.Put(10, 100, d.data(), kBytes, 0), 0);
    EXPECT_EQ(jb.GetStatistics().received, 1u);
    EXPECT_EQ(jb.Put(10, 260, d.data(), kBytes, 0), kBytes);
    EXPECT_EQ(jb.Put(0, 0, d.data(), kBytes, 0), kBytes);
    EXPECT_EQ(jb.Put(0, 0, d.data(), kBytes, 0), kBytes);
    // The four are 10 with timestamp 100, 10 with timestamp 260, and both puts of 0.
    EXPECT_EQ(jb.GetStatistics().received, 4u);
}

TEST(JitterBuffer, DueAfterMinFramesOrOnceHalfFull)
{
    CZVJitterBuffer jb;
    jb.Reconfigure(5, 25, kBytes, 20, false);
    std::vector<BYTE> d(kBytes, 1), out(kBytes);
    jb.Put(1, 0, d.data(), kBytes, 1000);
    // Five frames of 20 ms make a wait of 100 ms, so a frame put at 1000 is held at 1099 and
    // released at 1100.
    EXPECT_EQ(jb.GetFrame(nullptr, nullptr, out.data(), kBytes, false, 1099), 0);
    EXPECT_EQ(jb.GetFrame(nullptr, nullptr, out.data(), kBytes, false, 1100), kBytes);
    // (25 + 5) / 2 = 15 queued frames are delivered before they are due.
    for (WORD s = 2; s < 16; s++)
        jb.Put(s, 0, d.data(), kBytes, 2000);
    // Frames 2 to 15 are 14, one short of the threshold, and none has waited yet. Frame 16 makes
    // it 15 and releases one at the same tick.
    EXPECT_EQ(jb.GetFrame(nullptr, nullptr, out.data(), kBytes, false, 2000), 0);
    jb.Put(16, 0, d.data(), kBytes, 2000);
    EXPECT_EQ(jb.GetFrame(nullptr, nullptr, out.data(), kBytes, false, 2000), kBytes);
}

TEST(JitterBuffer, WaitModeOverflowKeepsOneFrameDueAtOnce)
{
    CZVJitterBuffer jb;
    jb.Reconfigure(5, 25, kBytes, 20, true);
    std::vector<BYTE> d(kBytes, 1), out(kBytes);
    for (WORD s = 1; s <= 26; s++)
        jb.Put(s, s * 160u, d.data(), kBytes, 5000);
    ZV_JB_Statistics st = jb.GetStatistics();
    // The 26th put exceeds the maximum of 25: the 25 older frames go and the newest stays,
    // deliverable at 5000 without the usual 100 ms wait.
    EXPECT_EQ(st.discarded, 25u);
    EXPECT_EQ(st.queued, 1u);
    WORD seq = 0;
    EXPECT_EQ(jb.GetFrame(&seq, nullptr, out.data(), kBytes, false, 5000), kBytes);
    EXPECT_EQ(seq, 26);
}

TEST(JitterBuffer, WaitModeCountsTheGapAcrossTheWrap)
{
    CZVJitterBuffer jb;
    jb.Reconfigure(2, 10, kBytes, 20, true);
    std::vector<BYTE> d(kBytes, 1), out(kBytes);
    jb.Put(65534, 0, d.data(), kBytes, 0);
    jb.Put(1, 480, d.data(), kBytes, 20);  // 65535 and 0 are missing; 1 is due at 60
    // Forced, so 65534 comes out before its wait is over and becomes the number from which the gap
    // is measured.
    ASSERT_EQ(jb.GetFrame(nullptr, nullptr, out.data(), kBytes, true, 20), kBytes);
    WORD seq = 0;
    // Held back while waiting still makes sense: 20 + waited < 10 x 20 - 10.
    EXPECT_EQ(jb.GetFrame(&seq, nullptr, out.data(), kBytes, false, 60 + 169), 0);
    // At 169 ms past due the sum is 189, below 190, and the frame is held; at 170 it reaches 190
    // and the frame is let go.
    EXPECT_EQ(jb.GetFrame(&seq, nullptr, out.data(), kBytes, false, 60 + 170), kBytes);
    EXPECT_EQ(seq, 1);
    // In 16 bits 1 - 65534 is 3, which leaves two numbers between them.
    EXPECT_EQ(jb.GetStatistics().missing, 2u);
}

TEST(JitterBuffer, AtMostFiveFramesAPassAndTheRestOnLaterTicks)
{
    CZVJitterBuffer jb;
    jb.Reconfigure(2, 25, kBytes, 20, false);
    std::vector<BYTE> d(kBytes, 1), out(kBytes);
    for (WORD s = 1; s <= 12; s++)
        jb.Put(s, 0, d.data(), kBytes, 100);
    int got = 0;
    // The tick identifies the pass: repeated gets at 100 stop after five frames with seven still
    // queued, and a new tick renews the allowance.
    while (jb.GetFrame(nullptr, nullptr, out.data(), kBytes, true, 100) > 0)
        got++;
    EXPECT_EQ(got, CZVJitterBuffer::kMaxFramesPerPass);
    got = 0;
    while (jb.GetFrame(nullptr, nullptr, out.data(), kBytes, true, 120) > 0)
        got++;
    EXPECT_EQ(got, 5);
    while (jb.GetFrame(nullptr, nullptr, out.data(), kBytes, true, 140) > 0)
        got++;
    // The count was not reset after the second pass, so this is 5 plus the last 2.
    EXPECT_EQ(got, 7);
    EXPECT_EQ(jb.GetStatistics().delivered, 12u);
}

TEST(JitterBuffer, AReaderToldWhetherMoreIsDueStopsAtTheFifthFrameOfAPass)
{
    CZVJitterBuffer jb;
    jb.Reconfigure(2, 25, kBytes, 20, false);
    std::vector<BYTE> d(kBytes, 1), out(kBytes);
    for (WORD s = 1; s <= 7; s++)
        jb.Put(s, 0, d.data(), kBytes, 100);
    std::vector<bool> told;
    bool more = true;
    while (more && jb.GetFrame(nullptr, nullptr, out.data(), kBytes, true, 100, &more) > 0)
        told.push_back(more);
    // The fifth frame reports no more although two are still queued, because the allowance of this
    // tick is used up.
    EXPECT_EQ(told, std::vector<bool>({true, true, true, true, false}));
    // Five frames and the get that would have found none.
    EXPECT_EQ(jb.GetStatistics().gets, 6u);
    told.clear();
    more = true;
    while (more && jb.GetFrame(nullptr, nullptr, out.data(), kBytes, true, 120, &more) > 0)
        told.push_back(more);
    EXPECT_EQ(told, std::vector<bool>({true, false}));
    // Six so far, two frames, and again one for the get that was spared.
    EXPECT_EQ(jb.GetStatistics().gets, 9u);
    // Nothing due: the get counts once and says no more.
    more = true;
    EXPECT_EQ(jb.GetFrame(nullptr, nullptr, out.data(), kBytes, true, 140, &more), 0);
    // It was true before the call, so the buffer clears it even when it returns no frame.
    EXPECT_FALSE(more);
    EXPECT_EQ(jb.GetStatistics().gets, 10u);
}

TEST(JitterBuffer, HardCapBoundsABufferNobodyReads)
{
    CZVJitterBuffer jb;
    jb.Reconfigure(2, 25, kBytes, 20, false);
    std::vector<BYTE> d(kBytes, 1);
    for (int i = 1; i <= 300; i++)
        jb.Put((WORD)i, 0, d.data(), kBytes, 100);
    ZV_JB_Statistics st = jb.GetStatistics();
    // Without wait mode the queue may grow beyond the 25 configured frames, up to the hard cap;
    // each further put costs one frame. The cap is asked of the buffer, so the test holds if it
    // changes.
    EXPECT_EQ((int)st.queued, jb.GetHardCap());
    EXPECT_EQ(st.discarded, (DWORD)(300 - jb.GetHardCap()));
}

TEST(JitterBuffer, RefusalsChangeNothing)
{
    CZVJitterBuffer jb;
    std::vector<BYTE> d(400, 1), out(kBytes);
    // The buffer is used here with its default settings, which take 320 bytes but not 321.
    EXPECT_EQ(jb.Put(1, 0, d.data(), 321, 0), 0);
    EXPECT_EQ(jb.Put(1, 0, d.data(), 0, 0), 0);
    EXPECT_EQ(jb.Put(2, 0, nullptr, 10, 0), 0);
    jb.Put(3, 0, d.data(), kBytes, 0);
    // A target too small for the frame gives -1, distinct from the 0 for no frame, and is not
    // counted as a get.
    EXPECT_EQ(jb.GetFrame(nullptr, nullptr, out.data(), 200, true, 0), -1);
    ZV_JB_Statistics st = jb.GetStatistics();
    EXPECT_EQ(st.gets, 0u);
    EXPECT_EQ(st.received, 1u);
    EXPECT_EQ(ZV_JB_Put(nullptr, 1, 0, d.data(), 10), 0);
    EXPECT_EQ(ZV_JB_GetFrame(nullptr, nullptr, nullptr, out.data(), kBytes, 1), 0);
    EXPECT_EQ(ZV_JB_Reconfigure(nullptr, 1, 2, 3, 4, 0), 0);
    // Settings that would divide by nothing or never deliver are raised to the least that works.
    jb.Reconfigure(-3, 0, kBytes, 0, true);
    EXPECT_EQ(jb.GetMinFrames(), 0);
    EXPECT_EQ(jb.GetMaxFrames(), 1);
    EXPECT_EQ(jb.GetFrameTime(), 1u);
}

TEST(JitterBuffer, ReconfigureStartsANewPeriod)
{
    CZVJitterBuffer* jb = ZV_JB_Create();
    ASSERT_NE(jb, nullptr);
    std::vector<BYTE> d(kBytes, 1), out(kBytes);
    EXPECT_EQ(ZV_JB_Put(jb, 1, 0, d.data(), kBytes), kBytes);
    // The last argument forces delivery, as these functions take no tick with which the test could
    // let the wait pass.
    EXPECT_EQ(ZV_JB_GetFrame(jb, nullptr, nullptr, out.data(), kBytes, 1), kBytes);
    EXPECT_EQ(ZV_JB_Reconfigure(jb, 2, 10, 160, 20, 0), 1);
    ZV_JB_Statistics st = jb->GetStatistics();
    EXPECT_EQ(st.received, 0u);
    EXPECT_EQ(st.delivered, 0u);
    EXPECT_EQ(jb->GetMaxFrameBytes(), 160u);
    // The new period knows nothing of the old sequence numbers.
    EXPECT_EQ(ZV_JB_Put(jb, 1, 0, d.data(), 160), 160);
    ZV_JB_Destroy(jb);
}

TEST(JitterBufferThreaded, PutsAndGetsFromTwoThreadsKeepTheCountsWhole)
{
    CZVJitterBuffer jb;
    jb.Reconfigure(2, 25, kBytes, 20, false);
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        std::vector<BYTE> d(kBytes, 1);
        for (int i = 1; i <= 3000; i++)
            jb.Put((WORD)i, (DWORD)i * 160u, d.data(), kBytes, (DWORD)i);
        // Set after the last put, so a reader that sees it knows that the queue can only shrink.
        done = true;
    });
    std::vector<BYTE> out(kBytes);
    DWORD now = 0;
    WORD last = 0;
    bool ordered = true;
    // The flag must be read before the queue: in the other order a frame put between the two reads
    // could be left behind.
    while (!done.load() || jb.GetStatistics().queued > 0) {
        WORD seq;
        // Advancing the tick gives each pass a fresh allowance of five frames; otherwise the queue
        // would never drain.
        now += 1;
        while (jb.GetFrame(&seq, nullptr, out.data(), kBytes, true, now) > 0) {
            // The signed 16-bit difference must be positive: 3 after 5 gives -2 and a repeat gives
            // 0, while gaps left by discarded frames are allowed. Zero in last means nothing has
            // been read yet.
            if (last && (int16_t)(WORD)(seq - last) <= 0)
                ordered = false;
            last = seq;
        }
        (void)jb.GetStatistics();
    }
    receiver.join();
    ZV_JB_Statistics st = jb.GetStatistics();
    EXPECT_TRUE(ordered);
    // Holds however the threads interleave; how many frames are discarded depends on timing and is
    // therefore not checked.
    EXPECT_EQ(st.received, st.delivered + st.discarded + st.queued);
}

}  // namespace
