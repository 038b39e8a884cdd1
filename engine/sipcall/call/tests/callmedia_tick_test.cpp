// The call's media tick: the receive hook's routing, queued telephone events, what is sent in each
// mode of the channel, silence, gains, the no-audio report and the in-call keep-alive.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ZVRTPSIPCCSession.h"
#include "callmedia_fixture.h"
#include "sdp_test_util.h"

using namespace callmedia_test;

namespace {

// Fixture for the tick tests. A test calls Start, then OpenCall, sends packets from a RawPeer to
// the call's local RTP port and runs Ticks on the channel; what the call sends back is read with
// Drain. The tests compare exact packet counts, so they drain older packets before the tick they
// measure.
class CallTick : public MediaFixture {
protected:
    // A connected PCMU call of channel 1 toward the peer, its session open.
    RecordingCall* OpenCall(RawPeer& peer, int payload = 0, const char* text = "")
    {
        // Kept in the fixture because the tests drive Ticks through the channel, not through the
        // returned call.
        ch = MakeChannel(1);
        RecordingCall* cc = Call(ch);
        Prepare(cc, peer.Port(), payload, text);
        // EXPECT rather than ASSERT, since ASSERT macros can only be used in functions that return
        // void. A failed open is recorded and the test goes on.
        EXPECT_EQ(Open(cc), 1);
        return cc;
    }
    // Null until OpenCall has run, so Ticks(ch, ...) must come after it.
    CZVSIPAPIChan* ch = nullptr;
};

// --- the receive hook ---

struct RouteRow {
    const char* name;
    // Passed to SetDTMFPayload; -1 stands for a call that negotiated no telephone event.
    int dtmfPayload;
    int direction;
    uint8_t type;
    // Without the 12-byte RTP header: 4 here makes the 16-byte packet that the row names speak of,
    // and 6 the 18-byte one.
    size_t payloadBytes;
    // Packets expected in the receive count and in the recorded telephone events. Both are 0 for a
    // packet that is dropped.
    int toBuffer, toIntake;
    const char* line;  // expected once, or null
};

TEST_F(CallTick, ReceiveHookRoutesByPayloadTypeAndDirection)
{
    // Without a negotiated event type, a type 101 packet counts as DTMF only at 16 or 18 bytes in
    // all; the row with 8 payload bytes makes 20 and is refused. While we only send, even the
    // codec frame and the negotiated event are dropped, without an expected log line.
    const RouteRow rows[] = {
        {"codec frame", -1, ZV_DIR_SENDRECV, 0, 160, 1, 0, nullptr},
        {"negotiated telephone event", 101, ZV_DIR_SENDRECV, 101, 4, 0, 1, nullptr},
        {"negotiated event of another number", 96, ZV_DIR_SENDRECV, 96, 4, 0, 1, nullptr},
        {"16-byte type 101 without a negotiated one", -1, ZV_DIR_SENDRECV, 101, 4, 0, 1,
         "is regarded as DTMF payload type"},
        {"18-byte type 101 without a negotiated one", -1, ZV_DIR_SENDRECV, 101, 6, 0, 1,
         "is regarded as DTMF payload type"},
        {"type 101 of another length", -1, ZV_DIR_SENDRECV, 101, 8, 0, 0, "expecting 0 payload type!"},
        {"comfort noise", 101, ZV_DIR_SENDRECV, 13, 1, 0, 0, "expecting 0 payload type!"},
        {"codec frame while we only send", 101, ZV_DIR_SENDONLY, 0, 160, 0, 0, nullptr},
        {"event while we only send", 101, ZV_DIR_SENDONLY, 101, 4, 0, 0, nullptr},
        {"codec frame while we only receive", 101, ZV_DIR_RECVONLY, 0, 160, 1, 0, nullptr},
    };
    Start();
    RawPeer peer;
    RecordingCall* cc = OpenCall(peer);
    for (const RouteRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row changes the settings on a closed session and reopens it. The receive count is
        // compared with the row's own number, so it has to start from zero at each open.
        cc->CloseRTPSession();
        cc->SetDTMFPayload(row.dtmfPayload);
        cc->SetNegotiatedDirection(row.direction);
        ASSERT_EQ(Open(cc), 1);
        // Created after the open, so that the lines counted below come from this row's packet
        // alone.
        sdp_test::LogCapture log;
        // Recorded events pile up over the rows, unlike the receive count, so only the growth
        // since this point is checked.
        const size_t events = cc->Events().size();
        std::vector<uint8_t> payload(row.payloadBytes, 0x55);
        payload[0] = 7;  // event 7
        const auto p = Packet(row.type, 500, 8000, 0x1234, payload, true);
        peer.Send(p.data(), p.size(), cc->GetLocalRTPPort());
        Ticks(ch, 1);
        EXPECT_EQ(cc->GetReceivedCount(), row.toBuffer);
        const auto seen = cc->Events();
        // Must stop the test on a mismatch: the block below reads seen.back(), which needs an
        // entry that belongs to this row.
        ASSERT_EQ(seen.size() - events, (size_t)row.toIntake);
        if (row.toIntake) {
            const auto& e = seen.back();
            EXPECT_EQ(e.payloadType, row.type);
            EXPECT_EQ(e.seq, 500);
            EXPECT_EQ(e.timestamp, 8000u);
            EXPECT_TRUE(e.marker);
            EXPECT_TRUE(e.parsed);
            // The first payload byte is the event number, set to 7 above; this shows that the
            // payload was parsed and not only passed on.
            EXPECT_EQ(e.event.event, 7);
        }
        // Rows with a null line make no claim about the log.
        if (row.line) {
            EXPECT_EQ(log.Count(row.line), 1);
        }
    }
}

// Packets the call cannot use, one after another: a handful of lines, not one each.
TEST_F(CallTick, RefusedPacketsAreLoggedAtPowersOfTwo)
{
    Start();
    RawPeer peer;
    RecordingCall* cc = OpenCall(peer);
    sdp_test::LogCapture log;
    for (int i = 0; i < 100; i++) {
        // Payload type 13 on a PCMU call is refused each time. Of 100 refusals the 64th is the
        // last to be logged, as the next power of two is 128.
        const auto p = Packet(13, (uint16_t)i, 160u * i, 0x1234, {0x40});
        peer.Send(p.data(), p.size(), cc->GetLocalRTPPort());
        Ticks(ch, 1);
    }
    // 1, 2, 4, 8, 16, 32, 64.
    EXPECT_EQ(log.Count("cannot be added into RxJB becasue it is expecting 0 payload type!"), 7);
}

// --- sending ---

// A queued telephone event takes the place of one audio frame, with its own header values and
// repeats; a pause record lets that tick's audio go.
TEST_F(CallTick, QueuedTelephoneEventReplacesOneFrame)
{
    Start();
    RawPeer peer;
    RecordingCall* cc = OpenCall(peer);
    // Two ticks of ordinary audio give a last sequence number and timestamp, against which all the
    // later packets are measured.
    Ticks(ch, 2);
    auto before = Drain(peer);
    ASSERT_FALSE(before.empty());
    const uint16_t seq = Seq(before.back());
    const uint32_t ts = Timestamp(before.back());

    auto make = [](std::vector<uint8_t> payload, bool marker, DWORD step, int repeat) {
        auto* p = new RTPDTMFPacket{};
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes. The empty payload is what makes a pause record.
        if (!payload.empty())
            memcpy(p->payload, payload.data(), payload.size());
        p->length = (int)payload.size();
        p->payloadType = 101;
        p->marker = marker;
        p->timestampIncrement = step;
        p->repeat = repeat;
        return p;
    };
    // Three records, one for each coming tick: the start of event 5 sent three times, a pause, and
    // the end packet, whose second byte has the end bit 0x80 set (0x0A becomes 0x8A).
    EXPECT_TRUE(cc->QueueRTPDTMFPacket(make({5, 0x0A, 0x00, 0xA0}, true, 0, 3)));
    EXPECT_TRUE(cc->QueueRTPDTMFPacket(make({}, false, 0, 1)));
    EXPECT_TRUE(cc->QueueRTPDTMFPacket(make({5, 0x8A, 0x03, 0x20}, false, 160, 1)));
    auto* tooLong = make({}, false, 0, 1);
    // A record of length 17 is refused at queueing, so the count below stays at 3.
    tooLong->length = 17;
    EXPECT_FALSE(cc->QueueRTPDTMFPacket(tooLong));
    EXPECT_EQ(cc->GetRTPDTMFQueueCount(), 3);

    Ticks(ch, 1);
    auto start = Drain(peer);
    // One tick sends all three repeats. They are copies with the same sequence number and
    // timestamp, so the event uses up one sequence number, not three.
    ASSERT_EQ(start.size(), 3u);
    for (const auto& p : start) {
        EXPECT_EQ(PayloadType(p), 101);
        EXPECT_TRUE(Marker(p));
        EXPECT_EQ(p.size(), 16u);
        EXPECT_EQ(Seq(p), (uint16_t)(seq + 1));
        // The event starts where the replaced audio frame would have: 160 samples, or 20 ms at 8
        // kHz, after the last one.
        EXPECT_EQ(Timestamp(p), ts + 160);
        EXPECT_EQ(p[12], 5);
    }
    // The empty record uses up its place in the queue but sends no event. The audio frame goes out
    // with seq + 2, directly after the event's seq + 1, so there is no gap.
    Ticks(ch, 1);
    auto pause = Drain(peer);
    ASSERT_EQ(pause.size(), 1u);
    EXPECT_EQ(PayloadType(pause[0]), 0);
    EXPECT_EQ(Seq(pause[0]), (uint16_t)(seq + 2));
    // The first of these ticks takes the end record, the second finds the queue empty and sends
    // audio again, one frame later in time.
    Ticks(ch, 2);
    auto end = Drain(peer);
    ASSERT_EQ(end.size(), 2u);
    EXPECT_EQ(PayloadType(end[0]), 101);
    EXPECT_EQ(end[0][13], 0x8A);
    EXPECT_EQ(Seq(end[0]), (uint16_t)(seq + 3));
    EXPECT_EQ(PayloadType(end[1]), 0);
    EXPECT_EQ(Timestamp(end[1]), Timestamp(end[0]) + 160);
    EXPECT_EQ(cc->GetRTPDTMFQueueCount(), 0);
}

// Nothing to send: the silence of the line coding goes out, never the media clock's zeroed frame
// (0x00 is a loud µ-law sample).
TEST_F(CallTick, NothingToSendSendsTheLineCodingsSilence)
{
    struct Row {
        int coding;
        int payload;
        uint8_t silence;
    };
    // The expected byte follows the payload type of the call: the last row has the µ-law format on
    // the server but payload 8, and expects the A-law silence 0xD5.
    for (const Row& row : {Row{ZV_CODING_LINEAR_ALT, 0, 0xFF}, Row{ZV_CODING_ULAW, 0, 0xFF},
                           Row{ZV_CODING_ALAW, 8, 0xD5}, Row{ZV_CODING_ULAW, 8, 0xD5}}) {
        SCOPED_TRACE(std::to_string(row.coding) + " " + std::to_string(row.payload));
        Start();
        // Set before the call is opened, so that the channel and its session are made with this
        // format.
        server->m_mediaFormat[0] = row.coding;
        RawPeer peer;
        RecordingCall* cc = OpenCall(peer, row.payload);
        uint8_t frame[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_TRUE(cc->FillSilence(frame, sizeof(frame)));
        Ticks(ch, 3);
        auto sent = Drain(peer);
        // Two of the three ticks are enough here; the bytes matter, not the exact count.
        ASSERT_GE(sent.size(), 2u);
        for (const auto& p : sent) {
            // 12 header bytes and 160 coded samples.
            ASSERT_EQ(p.size(), 172u);
            for (size_t i = 12; i < p.size(); i++)
                ASSERT_EQ(p[i], row.silence) << i;
        }
        // Each row ends its own server, as the next one calls Start again. The call and the
        // channel are gone after this, and the Start below the loop leaves one for the regular
        // TearDown.
        TearDown();
    }
    Start();
    RawPeer peer;
    RecordingCall* cc = OpenCall(peer);
    server->m_mediaFormat[0] = ZV_CODING_GSM;
    uint8_t frame[4] = {1, 2, 3, 4};
    // For a coding without a known silence, FillSilence returns false and leaves the buffer as it
    // was.
    EXPECT_FALSE(cc->FillSilence(frame, sizeof(frame)));
    EXPECT_EQ(frame[0], 1);
    server->m_mediaFormat[0] = ZV_CODING_LINEAR_ALT;
}

struct SendRow {
    const char* name;
    int mode;  // 0 alone, 1 on the sound device, 2 linked by media pipes
    int direction;
    // Whole frames written to the send ring before the first tick.
    int queuedFrames;
    int vadResult;  // -1 the default seam
    // The second tick shows whether the first one emptied the ring: alone, 3 queued frames go out
    // one a tick (1, 1), on the sound device all at once (3, 0).
    int packetsFirstTick, packetsSecondTick;
};

TEST_F(CallTick, WhatEachTickSendsByChannelMode)
{
    // Alone, the channel sends one packet every tick and fills up with silence. On the sound
    // device or linked by pipes it sends just what is queued, so the second tick has nothing.
    // Twelve queued frames on the sound device are cut to two, which limits the delay.
    const SendRow rows[] = {
        {"alone, nothing queued: silence", 0, ZV_DIR_SENDRECV, 0, -1, 1, 1},
        {"alone: one frame a tick", 0, ZV_DIR_SENDRECV, 3, -1, 1, 1},
        {"alone, voice activity holds back, detection off: the frame still goes", 0, ZV_DIR_SENDRECV, 1, 0, 1, 1},
        {"alone, only receiving", 0, ZV_DIR_RECVONLY, 3, -1, 0, 0},
        {"alone, inactive", 0, ZV_DIR_INACTIVE, 3, -1, 0, 0},
        {"alone, only sending", 0, ZV_DIR_SENDONLY, 3, -1, 1, 1},
        {"sound device: every whole frame", 1, ZV_DIR_SENDRECV, 3, -1, 3, 0},
        {"sound device: a deep ring is cut to its newest two", 1, ZV_DIR_SENDRECV, 12, -1, 2, 0},
        {"sound device: voice activity holds back", 1, ZV_DIR_SENDRECV, 3, 0, 0, 0},
        {"media pipes: every whole frame, no silence", 2, ZV_DIR_SENDRECV, 3, -1, 3, 0},
        {"media pipes, only receiving", 2, ZV_DIR_RECVONLY, 3, -1, 0, 0},
    };
    Start();
    RawPeer peer;
    RecordingCall* cc = OpenCall(peer);
    const std::vector<int16_t> tone = Tone(20);
    for (const SendRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Reopening has to empty the send ring. The row that is only sending queues three frames
        // and sends two, yet the next row expects exactly its own three and not four.
        cc->CloseRTPSession();
        cc->SetNegotiatedDirection(row.direction);
        cc->vadResult = row.vadResult;
        ch->SetSoundDeviceAttached(row.mode == 1);
        {
            // The link flag is written under the channel mutex, which is held just for this write
            // and released before the open and the ticks.
            ZVAPI::CMutexLock lock(ch->GetChannelMutex());
            ch->m_twoWayLink = row.mode == 2;
        }
        ASSERT_EQ(Open(cc), 1);
        Drain(peer);
        for (int i = 0; i < row.queuedFrames; i++)
            ZV_RTMB_Write(cc->GetSendRing(), tone.data(), (int)tone.size() * 2);
        const int audioBefore = cc->outgoingAudio;
        Ticks(ch, 1);
        const size_t first = Drain(peer).size();
        Ticks(ch, 1);
        const size_t second = Drain(peer).size();
        EXPECT_EQ(first, (size_t)row.packetsFirstTick);
        EXPECT_EQ(second, (size_t)row.packetsSecondTick);
        // Each packet, silence included, passes the outgoing audio service as 160 samples of 2
        // bytes: three packets add 960.
        EXPECT_EQ(cc->outgoingAudio - audioBefore, (int)(first + second) * 320);
    }
    ch->SetSoundDeviceAttached(0);
    // Released at the end of the test body, before TearDown runs.
    ZVAPI::CMutexLock lock(ch->GetChannelMutex());
    ch->m_twoWayLink = 0;
}

// The channel's volume: received audio is scaled before the channel hears it, ours before it is
// encoded.
TEST_F(CallTick, ChannelGainsScaleBothDirections)
{
    Start();
    RawPeer peer;
    RecordingCall* cc = OpenCall(peer);
    FrameTap tap;
    ch->GetDSP()->AddApp(&tap);
    // The first factor is for received audio, the second for ours, as the two checks below show.
    ch->SetVolumeFactors(2.0f, 0.5f);
    const std::vector<uint8_t> payload(160, 0xC0);
    for (int i = 0; i < 6; i++) {
        peer.Send(Packet(0, (uint16_t)(10 + i), 160u * i, 0x77, payload).data(), 172, cc->GetLocalRTPPort());
        Ticks(ch, 1);
    }
    Ticks(ch, 4);
    const std::vector<int16_t> heard = tap.Samples();
    ASSERT_GE(heard.size(), 320u);
    // The first sample of the second frame, which should be exactly twice the decoded value.
    EXPECT_EQ(heard[160], 2 * UlawValue(0xC0));

    // Removes the packets sent during the receive part, so that the next tick's single packet is
    // the scaled one.
    Drain(peer);
    const std::vector<int16_t> level(160, 8000);
    ZV_RTMB_Write(cc->GetSendRing(), level.data(), 320);
    Ticks(ch, 1);
    auto sent = Drain(peer);
    ASSERT_EQ(sent.size(), 1u);
    const int16_t out = UlawValue(sent[0][20]);
    // 8000 times 0.5 is 4000. µ-law is coarse at this level, its nearest value being 4092, hence
    // the tolerance.
    EXPECT_NEAR(out, 4000, 200);
}

// The in-call services see every tick and every frame: incoming voice activity once a tick, the
// decoded audio of each frame, and the frames that go out.
TEST_F(CallTick, ServicesSeeEveryTickAndFrame)
{
    Start();
    RawPeer peer;
    RecordingCall* cc = OpenCall(peer);
    const int ticksBefore = cc->incomingVAD;
    const std::vector<uint8_t> payload(160, 0xB0);
    for (int i = 0; i < 10; i++) {
        peer.Send(Packet(0, (uint16_t)(10 + i), 160u * i, 0x77, payload).data(), 172, cc->GetLocalRTPPort());
        Ticks(ch, 1);
    }
    Ticks(ch, 5);
    // Ten ticks with a packet and five without: the incoming check runs in both cases.
    EXPECT_EQ(cc->incomingVAD - ticksBefore, 15);
    // Leaves room for two of the ten frames, while the outgoing side must match all 15 ticks
    // exactly.
    EXPECT_GE(cc->incomingAudio.load(), 8 * 320);
    EXPECT_EQ(cc->outgoingAudio.load(), 15 * 320);
    EXPECT_EQ(cc->outgoingVAD.load(), 15);
}

// --- the no-audio report ---

struct NoAudioRow {
    const char* name;
    int subState;
    // How long after the test's start the 32-bit millisecond clock passes from 0xFFFFFFFF to 0.
    DWORD wrapAfterStartMs;  // 0: no wrap
    int reports;
};

// Found by gtest through the namespace of the row type; without it a failure would print the raw
// bytes of the struct.
void PrintTo(const NoAudioRow& row, std::ostream* os) { *os << row.name; }


class NoAudio : public MediaFixture, public ::testing::WithParamInterface<NoAudioRow> {};

TEST_P(NoAudio, OnlyAfterAFirstPacketThenEveryDuration)
{
    const NoAudioRow& row = GetParam();
    // Takes the present offset out of the clock, then picks a new one so that the clock reads
    // 0xFFFFFFFF less the wanted time. This is done before Start, so that the server and the call
    // see one steady clock.
    if (row.wrapAfterStartMs)
        ZVSetTickOffset(0xFFFFFFFFu - row.wrapAfterStartMs - (GetTickCount() - ZVGetTickOffset()));
    Start();
    // The counter is static and shared by all rows, so the reports of an earlier one must be
    // cleared.
    NoAudioReports::Count() = 0;
    const ZVSIPMediaHooks hooks{NoAudioReports::Post, nullptr, nullptr, nullptr};
    ZVSIPSetMediaHooks(&hooks);
    CZVSIPAPIChan* ch = MakeChannel(1);
    RecordingCall* cc = Call(ch);
    RawPeer peer;
    Prepare(cc, peer.Port());
    cc->SetSubState(row.subState);
    ASSERT_EQ(Open(cc), 1);
    sdp_test::LogCapture log;
    // Five seconds of nothing since the open: no report.
    Ticks(ch, 250);
    EXPECT_EQ(NoAudioReports::Count().load(), 0);
    // The first packet arms the report: the five seconds before it, longer than two report
    // periods, must not count.
    peer.Send(Packet(0, 1, 160, 0x99, std::vector<uint8_t>(160, 0xFF)).data(), 172, cc->GetLocalRTPPort());
    Ticks(ch, 1);
    // Then 6.1 s of silence: a report at 2, 4 and 6 s.
    Ticks(ch, 305);
    EXPECT_EQ(NoAudioReports::Count().load(), row.reports);
    EXPECT_EQ(log.Count("On_RecvNoAudio(1)"), row.reports);
    if (row.reports) {
        EXPECT_EQ(NoAudioReports::Channel().load(), 1);
    }
}

// The first packet comes about 5000 ms after the start. A wrap at 6000 falls into the silence
// being measured, one at 4900 just before the first packet; both must still give three reports. A
// held call gives none.
INSTANTIATE_TEST_SUITE_P(Rows, NoAudio,
                         ::testing::Values(NoAudioRow{"connected", ZV_SIPSUB_CONNECTED, 0, 3},
                                           NoAudioRow{"held by us", ZV_SIPSUB_HELD_BY_US, 0, 0},
                                           NoAudioRow{"held by the peer", ZV_SIPSUB_HELD_BY_PEER, 0, 0},
                                           NoAudioRow{"across the wrap", ZV_SIPSUB_CONNECTED, 6000, 3},
                                           NoAudioRow{"first packet across the wrap", ZV_SIPSUB_CONNECTED, 4900, 3}),
                         [](const ::testing::TestParamInfo<NoAudioRow>& info) {
                             std::string name = info.param.name;
                             // gtest allows only letters, digits and underscores in test names, so
                             // "held by us" becomes "held_by_us". The cast is needed because
                             // isalnum is undefined for negative values.
                             for (char& c : name)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return name;
                         });

// --- the in-call keep-alive ---

TEST_F(CallTick, KeepAliveEvery500TicksToTheNextHop)
{
    Start({{"zvsrv.sip.keep.alive.msg", "1"}});
    RawPeer peer, remote, proxy;
    RecordingCall* cc = OpenCall(peer);
    cc->SetRemoteSIP("127.0.0.1", remote.Port());
    char host[256];
    WORD port = 0;
    // Without a route the next hop is the remote SIP address.
    ASSERT_TRUE(cc->GetNextHop(host, sizeof(host), &port));
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_EQ(port, remote.Port());
    uint8_t buffer[64];
    ZVRTP::CRTPAddress from;
    // One tick short of the period: nothing may have arrived yet, and the single tick after it
    // must bring the message.
    Ticks(ch, 499);
    Drain(peer);
    EXPECT_EQ(remote.Receive(buffer, sizeof(buffer), from, 50), -1);
    Ticks(ch, 1);
    ASSERT_EQ(remote.Receive(buffer, sizeof(buffer), from, 500), 4);
    EXPECT_EQ(memcmp(buffer, "  \r\n", 4), 0);

    // With a route set the first route is the next hop.
    cc->AddRoute(("<sip:127.0.0.1:" + std::to_string(proxy.Port()) + ";lr>").c_str(), 1);
    ASSERT_TRUE(cc->GetNextHop(host, sizeof(host), &port));
    EXPECT_EQ(port, proxy.Port());
    // Another 500 ticks in batches, drained in between, so that the media packets do not fill the
    // peer's socket buffer.
    for (int i = 0; i < 5; i++) {
        Ticks(ch, 100);
        Drain(peer);
    }
    ASSERT_EQ(proxy.Receive(buffer, sizeof(buffer), from, 500), 4);
    EXPECT_EQ(memcmp(buffer, "  \r\n", 4), 0);
    // The message follows the route alone and no longer goes to the remote address.
    EXPECT_EQ(remote.Receive(buffer, sizeof(buffer), from, 50), -1);
}

TEST_F(CallTick, NoKeepAliveWithoutTheSettingOrAHop)
{
    Start({{"zvsrv.sip.keep.alive.msg", "1"}});
    RawPeer peer;
    RecordingCall* cc = OpenCall(peer);
    char host[256];
    WORD port = 0;
    // Reset: no remote host yet.
    EXPECT_FALSE(cc->GetNextHop(host, sizeof(host), &port));
    // 600 ticks, past the 500th where the message would be due: with no hop the tick has to get by
    // without sending.
    for (int i = 0; i < 6; i++) {
        Ticks(ch, 100);
        Drain(peer);
    }
    TearDown();
    Start({{"zvsrv.sip.keep.alive.msg", "0"}});
    RawPeer peer2, remote;
    // The earlier call went with TearDown, so the pointer must be taken anew before it is used.
    cc = OpenCall(peer2);
    cc->SetRemoteSIP("127.0.0.1", remote.Port());
    for (int i = 0; i < 6; i++) {
        Ticks(ch, 100);
        Drain(peer2);
    }
    uint8_t buffer[64];
    ZVRTP::CRTPAddress from;
    // A hop is known this time and 600 ticks have run, so the setting alone accounts for the
    // silence.
    EXPECT_EQ(remote.Receive(buffer, sizeof(buffer), from, 50), -1);
}

}  // namespace
