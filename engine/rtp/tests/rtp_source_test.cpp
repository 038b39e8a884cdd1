#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ZVRTCPScheduler.h"
#include "ZVRTPSource.h"

using namespace ZVRTP;

namespace {

// A source as the session starts one: probation first, then counted.
CRTPSequenceState Started(uint16_t first)
{
    CRTPSequenceState s;
    s.Init(first);
    s.maxSeq = (uint16_t)(first - 1);
    s.probation = CRTPSequenceState::kMinSequential;
    return s;
}

// The first packet only opens probation; counting starts with the second (RFC 3550 A.1).
TEST(RTPSequence, WrapLossAndDuplicatesAsRfc3550)
{
    struct Case {
        const char* name;
        std::vector<uint16_t> seqs;
        uint32_t extendedMax;
        int32_t cumulativeLost;
        uint8_t fraction;
    } cases[] = {
        {"in order", {100, 101, 102, 103}, 103, 0, 0},
        {"across the wrap", {65533, 65534, 65535, 0, 1, 2}, 65536 + 2, 0, 0},
        {"one lost across the wrap", {65534, 65535, 1, 2}, 65536 + 2, 1, 256 / 4},
        {"reordered", {10, 11, 13, 12, 14}, 14, 0, 0},
        {"duplicate counts negative loss", {10, 11, 12, 12}, 12, -1, 0},
        {"half lost", {0, 1, 3, 5, 7}, 7, 3, (3 * 256) / 7},
        {"jump restarts after two in a row", {1, 2, 3, 20000, 20001, 20002}, 20002, 0, 0},
    };
    for (const Case& c : cases) {
        CRTPSequenceState s = Started(c.seqs[0]);
        for (uint16_t q : c.seqs)
            s.Update(q);
        EXPECT_EQ(s.ExtendedMax(), c.extendedMax) << c.name;
        int32_t lost;
        uint8_t fraction;
        s.MakeReport(lost, fraction);
        EXPECT_EQ(lost, c.cumulativeLost) << c.name;
        EXPECT_EQ(fraction, c.fraction) << c.name;
    }
}

TEST(RTPSequence, FractionCoversOnlyTheInterval)
{
    CRTPSequenceState s = Started(0);
    for (uint16_t q : {0, 1, 2, 4})  // 3 lost
        s.Update(q);
    int32_t lost;
    uint8_t fraction;
    s.MakeReport(lost, fraction);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(fraction, 256 / 4);
    for (uint16_t q = 5; q < 15; ++q)
        s.Update(q);
    s.MakeReport(lost, fraction);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(fraction, 0);
}

// A.8: jitter moves 1/16 of the way to each |D|; steady arrival keeps it at 0.
TEST(RTPJitter, FollowsRfc3550)
{
    CRTPJitterState j;
    for (uint32_t i = 0; i < 50; ++i)
        j.Update(1000 + i * 160, 5000 + i * 160);
    EXPECT_EQ(j.Jitter(), 0u);

    // Every other packet 80 units late: |D| alternates 80, 80 ...
    CRTPJitterState k;
    double ref = 0;
    uint32_t prevTransit = 0;
    for (uint32_t i = 0; i < 400; ++i) {
        uint32_t arrival = i * 160 + ((i & 1) ? 80 : 0);
        uint32_t ts = i * 160;
        k.Update(arrival, ts);
        uint32_t transit = arrival - ts;
        if (i > 0)
            ref += (std::fabs((double)(int32_t)(transit - prevTransit)) - ref) / 16.0;
        prevTransit = transit;
    }
    EXPECT_NEAR((double)k.Jitter(), ref, 1.0);
    EXPECT_NEAR((double)k.Jitter(), 80.0, 1.0);
    // Timestamps that wrap do not disturb it.
    CRTPJitterState w;
    for (uint32_t i = 0; i < 20; ++i)
        w.Update(7 + i * 160, 0xFFFFFF00u + i * 160);
    EXPECT_EQ(w.Jitter(), 0u);
}

TEST(RTPSourceTable, FloodOfNewSsrcsNeverPushesOutAValidatedSource)
{
    CRTPSourceTable t(4);
    CRTPSourceInfo* real = t.FindOrAdd(42, 0);
    ASSERT_TRUE(real);
    real->sequence = Started(10);
    for (uint16_t q = 10; q < 14; ++q)
        real->sequence.Update(q);
    for (uint32_t ssrc = 1000; ssrc < 3000; ++ssrc) {
        CRTPSourceInfo* s = t.FindOrAdd(ssrc, ssrc);
        ASSERT_TRUE(s);  // newcomers churn among the unvalidated places
        s->sequence = Started(1);
    }
    EXPECT_EQ(t.Count(), 4u);
    EXPECT_TRUE(t.Find(42));
    // With every place validated the table refuses newcomers.
    for (size_t i = 0; i < t.Count(); ++i)
        t.At(i).sequence.probation = 0;
    EXPECT_FALSE(t.FindOrAdd(5000, 5000));
    // Silent sources time out; a BYE is kept for a short while only.
    t.Find(42)->lastHeardUs = 10000000;
    t.Find(42)->byeReceived = true;
    t.Expire(10000000 + 1000001, 30000000, 1000000);
    EXPECT_FALSE(t.Find(42));
    EXPECT_EQ(t.Count(), 3u);
    t.Expire(60000000, 30000000, 1000000);
    EXPECT_EQ(t.Count(), 0u);
}

TEST(RTCPInterval, FollowsRfc3550AppendixA7)
{
    // Two members: the 5 s minimum (2.5 s at first).
    EXPECT_DOUBLE_EQ(ZVRTCPBaseInterval(2, 1, 500, true, 100, false), 5.0);
    EXPECT_DOUBLE_EQ(ZVRTCPBaseInterval(2, 1, 500, true, 100, true), 2.5);
    // 400 receivers and 1 sender: receivers share 3/4 of the RTCP bandwidth.
    EXPECT_DOUBLE_EQ(ZVRTCPBaseInterval(401, 1, 500, false, 100, false), 100.0 * 400 / 375.0);
    // The sender shares 1/4 with the other senders only.
    EXPECT_DOUBLE_EQ(ZVRTCPBaseInterval(401, 1, 500, true, 100, false), 5.0);
    EXPECT_DOUBLE_EQ(ZVRTCPBaseInterval(401, 100, 50, true, 100, false), 100.0 * 100 / 12.5);
    // Senders beyond a quarter: everyone shares the whole bandwidth.
    EXPECT_DOUBLE_EQ(ZVRTCPBaseInterval(100, 50, 500, true, 100, false), 100.0 * 100 / 500);
    EXPECT_NEAR(ZVRTCPRandomisedInterval(5.0, 0.0), 2.5 / 1.21828, 1e-9);
    EXPECT_NEAR(ZVRTCPRandomisedInterval(5.0, 1.0), 7.5 / 1.21828, 1e-9);
}

TEST(RTCPInterval, SchedulerOnAnInjectedClock)
{
    CRTCPScheduler s;
    const uint64_t t0 = 1000000;
    s.Start(t0, 500, 100, 12345);
    // First report between 1.25 and 3.75 s, compensated.
    EXPECT_GE(s.DueUs(), t0 + (uint64_t)(1.25 / 1.21828 * 1e6) - 1);
    EXPECT_LE(s.DueUs(), t0 + (uint64_t)(3.75 / 1.21828 * 1e6) + 1);
    EXPECT_FALSE(s.Check(s.DueUs() - 1, 2, 1, true));
    uint64_t now = s.DueUs();
    std::vector<double> gaps;
    uint64_t last = 0;
    for (int i = 0; i < 200; ++i) {
        while (!s.Check(now, 2, 1, true))
            now = s.DueUs();
        s.OnSent(now, 100, 2, 1, true);
        if (last)
            gaps.push_back((now - last) / 1e6);
        last = now;
        now = s.DueUs();
    }
    double sum = 0, lo = 1e9, hi = 0;
    for (double g : gaps) {
        sum += g;
        lo = std::min(lo, g);
        hi = std::max(hi, g);
    }
    EXPECT_GE(lo, 2.5 / 1.21828 - 1e-3);
    EXPECT_LE(hi, 7.5 / 1.21828 + 1e-3);
    // Reconsideration waits for a draw that has already passed, which lifts the mean above the
    // plain 5 s / (e - 3/2), never to the upper bound.
    EXPECT_GT(sum / gaps.size(), 5.0 / 1.21828 - 0.3);
    EXPECT_LT(sum / gaps.size(), 6.0);
    EXPECT_FALSE(s.Initial());
}

}  // namespace
