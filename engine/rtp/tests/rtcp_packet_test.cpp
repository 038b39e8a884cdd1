#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZVRTCPPacket.h"
#include "ZVRTPHeader.h"

using namespace ZVRTP;

namespace {

TEST(RTCPPacket, CompoundRoundTrip)
{
    uint8_t buf[512];
    CRTCPWriter w(buf, sizeof(buf));
    CRTCPSenderInfo si{0xE5001122AABBCCDDull, 123456, 1000, 160000};
    ASSERT_TRUE(w.BeginSR(0x11111111u, si));
    CRTCPReportBlock a{0x22222222u, 25, 7, 0x0001FFFFu, 42, 0x1122AABBu, 65536};
    CRTCPReportBlock b{0x33333333u, 0, -3, 99, 0, 0, 0};
    ASSERT_TRUE(w.AddReportBlock(a));
    ASSERT_TRUE(w.AddReportBlock(b));
    ASSERT_TRUE(w.AddSDESCname(0x11111111u, "alice@127.0.0.1"));
    ASSERT_TRUE(w.AddBYE(0x11111111u, "hang up"));
    ASSERT_EQ(w.Length() % 4, 0u);
    EXPECT_EQ(buf[0], 0x82);  // SR with two blocks
    EXPECT_EQ(ZVRTPGet16(buf + 2), (28 + 48) / 4 - 1);

    CRTCPCompound c;
    ASSERT_EQ(ZVRTCPParseCompound(buf, w.Length(), c), ZV_RTCP_CHECK_OK);
    EXPECT_EQ(c.packetCount, 3);
    ASSERT_EQ(c.senderInfoCount, 1);
    EXPECT_EQ(c.senderInfos[0].ssrc, 0x11111111u);
    EXPECT_EQ(c.senderInfos[0].info.ntpTimestamp, si.ntpTimestamp);
    EXPECT_EQ(c.senderInfos[0].info.rtpTimestamp, 123456u);
    EXPECT_EQ(c.senderInfos[0].info.packetCount, 1000u);
    EXPECT_EQ(c.senderInfos[0].info.octetCount, 160000u);
    ASSERT_EQ(c.reportCount, 2);
    EXPECT_EQ(c.reports[0].reporter, 0x11111111u);
    EXPECT_EQ(c.reports[0].block.ssrc, a.ssrc);
    EXPECT_EQ(c.reports[0].block.fractionLost, 25);
    EXPECT_EQ(c.reports[0].block.cumulativeLost, 7);
    EXPECT_EQ(c.reports[0].block.extendedHighestSeq, a.extendedHighestSeq);
    EXPECT_EQ(c.reports[0].block.jitter, 42u);
    EXPECT_EQ(c.reports[0].block.lastSR, a.lastSR);
    EXPECT_EQ(c.reports[0].block.delaySinceLastSR, 65536u);
    EXPECT_EQ(c.reports[1].block.cumulativeLost, -3);
    ASSERT_EQ(c.cnameCount, 1);
    EXPECT_STREQ(c.cnames[0].text, "alice@127.0.0.1");
    ASSERT_EQ(c.byeCount, 1);
    EXPECT_EQ(c.byes[0], 0x11111111u);
}

TEST(RTCPPacket, WriterStopsAtCapacityAndAtThirtyOneBlocks)
{
    uint8_t buf[2048];
    CRTCPWriter w(buf, sizeof(buf));
    ASSERT_TRUE(w.BeginRR(1));
    CRTCPReportBlock blk{};
    for (int i = 0; i < 31; ++i)
        ASSERT_TRUE(w.AddReportBlock(blk));
    EXPECT_FALSE(w.AddReportBlock(blk));
    EXPECT_EQ(buf[0] & 0x1F, 31);
    // Cumulative loss is clamped to 24 bits, not wrapped.
    uint8_t small[40];
    CRTCPWriter s(small, sizeof(small));
    ASSERT_TRUE(s.BeginRR(1));
    blk.cumulativeLost = 0x1000000;
    ASSERT_TRUE(s.AddReportBlock(blk));
    EXPECT_EQ(ZVRTPGet32(small + 12) & 0xFFFFFF, 0x7FFFFFu);
    EXPECT_FALSE(s.AddSDESCname(1, "x"));  // 8 more octets would not fit
    EXPECT_EQ(s.Length(), 32u);
    // A 255-character CNAME is the longest; longer text is cut there.
    std::string longName(300, 'n');
    CRTCPWriter l(buf, sizeof(buf));
    ASSERT_TRUE(l.AddSDESCname(9, longName.c_str()));
    CRTCPCompound c;
    ASSERT_EQ(ZVRTCPParseCompound(buf, l.Length(), c), ZV_RTCP_CHECK_OK);
    EXPECT_EQ(strlen(c.cnames[0].text), 255u);
}

std::vector<uint8_t> FromHex(const char* hex)
{
    std::vector<uint8_t> out;
    for (const char* p = hex; p[0] && p[1]; p += 2)
        out.push_back((uint8_t)std::stoi(std::string(p, 2), nullptr, 16));
    return out;
}

// Datagrams as baresip sent them in a call here: a lone APP "PING", SR with SDES, and at hang-up
// a BYE (reason "Adjo") ahead of its SDES. None may be refused for not starting with SR or RR.
TEST(RTCPPacket, BaresipDatagramsAreRead)
{
    CRTCPCompound c;
    std::vector<uint8_t> app = FromHex("80cc0003e8b3ffdd50494e47504f4e47");
    ASSERT_EQ(ZVRTCPParseCompound(app.data(), app.size(), c), ZV_RTCP_CHECK_OK);
    EXPECT_EQ(c.appCount, 1);
    EXPECT_EQ(c.packetCount, 1);

    std::vector<uint8_t> sr = FromHex(
        "80c80006e8b3ffddeec7bbf405a22f6a0001450c000000fa00009c40"
        "81ca0007e8b3ffdd01127369703a70656572403132372e302e302e3100000000");
    ASSERT_EQ(ZVRTCPParseCompound(sr.data(), sr.size(), c), ZV_RTCP_CHECK_OK);
    ASSERT_EQ(c.senderInfoCount, 1);
    EXPECT_EQ(c.senderInfos[0].ssrc, 0xe8b3ffddu);
    EXPECT_EQ(c.senderInfos[0].info.ntpTimestamp, 0xeec7bbf405a22f6aull);
    EXPECT_EQ(c.senderInfos[0].info.rtpTimestamp, 0x0001450cu);
    EXPECT_EQ(c.senderInfos[0].info.packetCount, 250u);
    EXPECT_EQ(c.senderInfos[0].info.octetCount, 40000u);
    ASSERT_EQ(c.cnameCount, 1);
    EXPECT_STREQ(c.cnames[0].text, "sip:peer@127.0.0.1");

    std::vector<uint8_t> bye = FromHex(
        "81cb0003e8b3ffdd0441646a6f000000"
        "81ca0007e8b3ffdd01127369703a70656572403132372e302e302e3100000000");
    ASSERT_EQ(ZVRTCPParseCompound(bye.data(), bye.size(), c), ZV_RTCP_CHECK_OK);
    ASSERT_EQ(c.byeCount, 1);
    EXPECT_EQ(c.byes[0], 0xe8b3ffddu);
    EXPECT_EQ(c.cnameCount, 1);
}

// A receiver report with a block about us, and SDES with more items than the CNAME.
TEST(RTCPPacket, ReportBlockAndSdesItemsAreRead)
{
    const std::vector<uint8_t> rr = {
        0x81, 0xC9, 0x00, 0x07, 0x0A, 0x0B, 0x0C, 0x0D,  // RR, one block
        0x12, 0x34, 0x56, 0x78, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05,
        0xE5, 0x00, 0x11, 0x22, 0x00, 0x00, 0x80, 0x00,
    };
    CRTCPCompound c;
    ASSERT_EQ(ZVRTCPParseCompound(rr.data(), rr.size(), c), ZV_RTCP_CHECK_OK);
    EXPECT_EQ(c.receiverReportCount, 1);
    EXPECT_EQ(c.receiverReportSsrc, 0x0A0B0C0Du);
    ASSERT_EQ(c.reportCount, 1);
    EXPECT_EQ(c.reports[0].block.ssrc, 0x12345678u);
    EXPECT_EQ(c.reports[0].block.fractionLost, 255);
    EXPECT_EQ(c.reports[0].block.cumulativeLost, -2);
    EXPECT_EQ(c.reports[0].block.lastSR, 0xE5001122u);
    EXPECT_EQ(c.reports[0].block.delaySinceLastSR, 0x8000u);

    const std::vector<uint8_t> srSdes = {
        0x80, 0xC8, 0x00, 0x06, 0x00, 0x00, 0x00, 0x07, 0xE5, 0, 0, 1, 0x80, 0, 0, 0,
        0, 0, 0x03, 0x20, 0, 0, 0, 50, 0, 0, 0x1F, 0x40,
        // SDES: CNAME "x", TOOL "ff", then the end octet
        0x81, 0xCA, 0x00, 0x03, 0x00, 0x00, 0x00, 0x07, 0x01, 0x01, 'x', 0x06, 0x02, 'f', 'f', 0x00,
    };
    ASSERT_EQ(ZVRTCPParseCompound(srSdes.data(), srSdes.size(), c), ZV_RTCP_CHECK_OK);
    ASSERT_EQ(c.senderInfoCount, 1);
    EXPECT_EQ(c.senderInfos[0].info.octetCount, 8000u);
    EXPECT_EQ(c.reportCount, 0);
    ASSERT_EQ(c.cnameCount, 1);
    EXPECT_STREQ(c.cnames[0].text, "x");
}

TEST(RTCPPacket, HostileCompoundsAreRefused)
{
    const std::vector<uint8_t> rr = {0x80, 0xC9, 0x00, 0x01, 0, 0, 0, 1};
    auto with = [&](std::initializer_list<uint8_t> tail) {
        std::vector<uint8_t> v = rr;
        v.insert(v.end(), tail);
        return v;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        int check;
    } cases[] = {
        {"empty", {}, ZV_RTCP_CHECK_SHORT},
        {"three octets", {0x80, 0xC9, 0}, ZV_RTCP_CHECK_SHORT},
        {"version 1", {0x40, 0xC9, 0x00, 0x01, 0, 0, 0, 1}, ZV_RTCP_CHECK_VERSION},
        {"second packet version 0", with({0x00, 0xCC, 0x00, 0x00}), ZV_RTCP_CHECK_VERSION},
        {"length past the end", {0x80, 0xC9, 0x00, 0x05, 0, 0, 0, 1}, ZV_RTCP_CHECK_LENGTH},
        {"trailing octets", with({0x80, 0xCC}), ZV_RTCP_CHECK_LENGTH},
        {"padding 0", {0xA0, 0xC9, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 0}, ZV_RTCP_CHECK_PADDING},
        {"padding past the packet", {0xA0, 0xC9, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 12}, ZV_RTCP_CHECK_PADDING},
        {"padding not on the last", {0xA0, 0xC9, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 4, 0x80, 0xCC, 0, 0},
         ZV_RTCP_CHECK_PADDING},
        {"RR counts 2 blocks, holds none", {0x82, 0xC9, 0x00, 0x01, 0, 0, 0, 1}, ZV_RTCP_CHECK_COUNT_FIELD},
        {"SR shorter than sender info", {0x80, 0xC8, 0x00, 0x01, 0, 0, 0, 1}, ZV_RTCP_CHECK_COUNT_FIELD},
        {"BYE counts 3 SSRCs, holds 1", {0x83, 0xCB, 0x00, 0x01, 0, 0, 0, 1}, ZV_RTCP_CHECK_COUNT_FIELD},
        {"SDES item past the packet", {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 0x01, 0x20, 'a', 'b'},
         ZV_RTCP_CHECK_LENGTH},
        {"SDES without end octet", {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 0x01, 0x02, 'a', 'b'}, ZV_RTCP_CHECK_LENGTH},
        {"SDES counts 2 chunks, holds 1", {0x82, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 0},
         ZV_RTCP_CHECK_COUNT_FIELD},
    };
    for (const Case& c : cases) {
        CRTCPCompound out;
        EXPECT_EQ(ZVRTCPParseCompound(c.data.data(), c.data.size(), out), c.check) << c.name;
    }
    // Padding on the last packet, counted right, is fine.
    const std::vector<uint8_t> padded = {0xA0, 0xC9, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 4};
    CRTCPCompound out;
    EXPECT_EQ(ZVRTCPParseCompound(padded.data(), padded.size(), out), ZV_RTCP_CHECK_OK);
}

}  // namespace
