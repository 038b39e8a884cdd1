// Digits sent by the SIP DTMF control, read off the wire: RFC 2833 packets in place of audio
// frames, in-band tones one frame a tick, INFO requests 500 ms apart outside the channel mutex.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ZVG711.h"
#include "sdp_test_util.h"
#include "sipdtmf_fixture.h"

using namespace sipdtmf_test;

namespace {

// Sends digit strings with SendDTMF and checks the result where it comes out: packets at a far-end
// socket, the channel's output pipe, or the INFO requests noted by the call double. RFC 2833 and
// in-band digits advance with Ticks, and Drain then reads what reached the wire, so older packets
// are drained before a send that is measured. INFO digits after the first wait for the control's
// timer, which RunTimers moves on. Other tests cover refused sends and how the method and the
// negotiated payload type choose between the three paths.
class DTMFSend : public DTMFFixture {};

struct EventPacket {
    int code;
    bool end;
    int duration;
};

// Needs a packet of at least 16 bytes: the event follows the 12-byte RTP header, its duration high
// byte first, so 03 C0 reads as 960.
EventPacket EventOf(const std::vector<uint8_t>& p)
{
    return {p[12], (p[13] & 0x80) != 0, (p[14] << 8) | p[15]};
}

// --- RFC 2833 ---

TEST_F(DTMFSend, OneDigitByRFC2833)
{
    StartWith(ZV_SIP_DTMF_RFC2833);
    RawPeer peer;
    CZVSIPAPIChan* ch = OpenCall(1, peer, 101);
    Ticks(ch, 2);
    const auto before = Drain(peer);
    ASSERT_FALSE(before.empty());
    // The last audio packet before the digit is the base for the checks below: the event follows
    // it in sequence and starts one frame, 160 units, later.
    const uint32_t audioTs = Timestamp(before.back());
    const uint16_t audioSeq = Seq(before.back());

    EXPECT_EQ(DTMF(ch)->SendDTMF("1"), 1);
    // Six event records of 20 ms and two pauses. The queue counts records, not packets: these six
    // events leave as 3 + 4 + 3 = 10 packets.
    EXPECT_EQ(Info(ch)->GetRTPDTMFQueueCount(), 8);
    for (int tick = 0; tick < 6; tick++) {
        SCOPED_TRACE("packet " + std::to_string(tick));
        Ticks(ch, 1);
        const auto sent = Drain(peer);
        // The first and last records go out three times within their tick, so one lost copy costs
        // neither the start nor the end of the key.
        const bool edge = tick == 0 || tick == 5;
        ASSERT_EQ(sent.size(), edge ? 3u : 1u);
        for (const auto& p : sent) {
            ASSERT_EQ(p.size(), 16u);
            EXPECT_EQ(PayloadType(p), 101);
            EXPECT_EQ(Marker(p), tick == 0);
            // The copies of a record share a sequence number: it moves with the tick, not with the
            // packet.
            EXPECT_EQ(Seq(p), (uint16_t)(audioSeq + 1 + tick));
            // The timestamp stays at the start of the event; only the duration grows, up to 960 in
            // the sixth record.
            EXPECT_EQ(Timestamp(p), audioTs + 160);
            const EventPacket e = EventOf(p);
            EXPECT_EQ(e.code, 1);
            EXPECT_EQ(e.end, tick == 5);
            EXPECT_EQ(p[13] & 0x3F, 10);  // volume
            EXPECT_EQ(e.duration, 160 * (tick + 1));
        }
    }
    EXPECT_EQ(Info(ch)->GetRTPDTMFQueueCount(), 2);
    // The two pauses let audio through; it resumes where the six frames it replaced would have
    // left the clock.
    for (int tick = 0; tick < 2; tick++) {
        Ticks(ch, 1);
        const auto sent = Drain(peer);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(PayloadType(sent[0]), 0);
        // With audioTs 0 the event starts at 160 and covers 960 units, so audio resumes at 1120
        // and goes on at 1280.
        EXPECT_EQ(Timestamp(sent[0]), audioTs + 160 + 960 + 160 * tick);
    }
    EXPECT_EQ(Info(ch)->GetRTPDTMFQueueCount(), 0);
}

// What one send queues: the events' codes and durations, read off the wire.
struct RFC2833Row {
    const char* name;
    const char* digits;
    const char* keyDuration;  // null: the default
    int sent;
    std::vector<int> codes;        // one per event
    // The key duration in 20 ms steps, without the two pauses: 100 ms makes 5.
    int packetsPerDigit;
    int skipped;                   // lines for characters that are no digit
};

// The rows share one call, so each has to leave the queue empty for the next. A character that is
// no digit costs one log line, and the send succeeds as long as one digit is left: "a 5" queues
// one event and logs two lines. Key durations are held between 40 and 8000 ms, or 2 to 400
// packets. The longest event ends at 400 x 160 = 64000 units, which still fits the 16-bit duration
// field.
TEST_F(DTMFSend, RFC2833Sends)
{
    const RFC2833Row rows[] = {
        {"a comma between digits is skipped", "1,2", nullptr, 1, {1, 2}, 6, 1},
        {"every event code", "09*#ADX", nullptr, 1, {0, 9, 10, 11, 12, 15, 16}, 6, 0},
        {"lower case and spaces are no digits", "a 5", nullptr, 1, {5}, 6, 2},
        {"key duration 0 is held to 40 ms", "7", "0", 1, {7}, 2, 0},
        {"key duration 10 is held to 40 ms", "7", "10", 1, {7}, 2, 0},
        {"key duration 100 ms", "7", "100", 1, {7}, 5, 0},
        {"key duration 100000 is held to 8 s", "7", "100000", 1, {7}, 400, 0},
        {"nothing but other characters", "?!", nullptr, 0, {}, 0, 2},
        {"empty", "", nullptr, 0, {}, 0, 0},
    };
    StartWith(ZV_SIP_DTMF_RFC2833);
    RawPeer peer;
    CZVSIPAPIChan* ch = OpenCall(1, peer, 96);
    for (const RFC2833Row& row : rows) {
        SCOPED_TRACE(row.name);
        keys.Set("zvsrv.sip.dtmf.key.duration", row.keyDuration ? row.keyDuration : "");
        Ticks(ch, 1);
        Drain(peer);
        sdp_test::LogCapture log;
        EXPECT_EQ(DTMF(ch)->SendDTMF(row.digits), row.sent);
        // Each digit adds its two pauses: the seven codes of the second row make 7 x (6 + 2) = 56
        // records.
        EXPECT_EQ(Info(ch)->GetRTPDTMFQueueCount(), (int)row.codes.size() * (row.packetsPerDigit + 2));
        std::vector<std::vector<uint8_t>> events;
        // A tick uses up one record, so the longest row takes 402 ticks; the guard stops the loop
        // if the queue never empties.
        for (int guard = 0; Info(ch)->GetRTPDTMFQueueCount() > 0 && guard < 1000; guard++) {
            Ticks(ch, 1);
            for (auto& p : Drain(peer))
                if (PayloadType(p) == 96)
                    events.push_back(p);
        }
        std::vector<int> codes;
        std::vector<int> lastDurations;
        for (size_t i = 0; i < events.size(); i++) {
            const EventPacket e = EventOf(events[i]);
            // The end comes in three copies, and only the last of them counts as one key. This
            // works because even the shortest event, of two packets, begins with one that lacks
            // the end bit and so separates two runs of ends.
            if (e.end && (i + 1 == events.size() || !EventOf(events[i + 1]).end)) {
                codes.push_back(e.code);
                lastDurations.push_back(e.duration);
            }
        }
        EXPECT_EQ(codes, row.codes);
        for (int d : lastDurations)
            EXPECT_EQ(d, 160 * row.packetsPerDigit);
        EXPECT_EQ(log.Count("is not a DTMF digit: skipped"), row.skipped);
    }
}

// A refused send returns 0 and queues nothing, whether the string is null, has 300 characters or
// comes after the RTP session was closed.
TEST_F(DTMFSend, RFC2833RefusesWithoutOpenRTPAndBadStrings)
{
    StartWith(ZV_SIP_DTMF_RFC2833);
    RawPeer peer;
    CZVSIPAPIChan* ch = OpenCall(1, peer, 101);
    EXPECT_EQ(DTMF(ch)->SendDTMF(nullptr), 0);
    EXPECT_EQ(DTMF(ch)->SendDTMF(std::string(300, '1').c_str()), 0);
    EXPECT_EQ(Info(ch)->GetRTPDTMFQueueCount(), 0);
    Info(ch)->CloseRTPSession();
    EXPECT_EQ(DTMF(ch)->SendDTMF("1"), 0);
    EXPECT_EQ(Info(ch)->GetRTPDTMFQueueCount(), 0);
}

// Method 3 sends events where a telephone-event type was negotiated and tones where none was,
// while method 2 sends events even without one. A method with no path, here 7, sends nothing and
// returns 0.
TEST_F(DTMFSend, MethodPicksThePath)
{
    struct Row {
        int method;
        int payload;
        int queued;      // RFC 2833 records
        bool tones;      // the control holds the output pipe
        int infos;
    };
    const Row rows[] = {
        {ZV_SIP_DTMF_INBAND, 101, 0, true, 0},   {ZV_SIP_DTMF_INFO, 101, 0, false, 1},
        {ZV_SIP_DTMF_RFC2833, -1, 8, false, 0},  {ZV_SIP_DTMF_AUTO, 101, 8, false, 0},
        {ZV_SIP_DTMF_AUTO, -1, 0, true, 0},      {7, 101, 0, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.method) + " " + std::to_string(row.payload));
        StartWith(row.method);
        RawPeer peer;
        CZVSIPAPIChan* ch = OpenCall(1, peer, row.payload);
        const int sent = DTMF(ch)->SendDTMF("4");
        EXPECT_EQ(sent, row.queued || row.tones || row.infos ? 1 : 0);
        EXPECT_EQ(Info(ch)->GetRTPDTMFQueueCount(), row.queued);
        EXPECT_EQ(ch->GetDSP()->GetOutputPipe()->GetListener() == DTMF(ch), row.tones);
        // The first INFO goes out within SendDTMF, so it is counted without running the timers.
        EXPECT_EQ((int)Info(ch)->Infos().size(), row.infos);
        if (row.queued) {
            Ticks(ch, 1);
            const auto p = Drain(peer);
            ASSERT_FALSE(p.empty());
            EXPECT_EQ(PayloadType(p[0]), 101);  // the default type when none was negotiated
        }
        TearDown();
    }
}

// Method 2 toward a peer that named telephone events only at another clock rate: the digits go
// in-band, not as events on the default number, which that peer bound to its other rate.
TEST_F(DTMFSend, MethodTwoGoesInBandWhereThePeersEventsAreAtAnotherRate)
{
    StartWith(ZV_SIP_DTMF_RFC2833);
    RawPeer peer;
    CZVSIPAPIChan* ch = OpenCall(1, peer, -1);
    auto offer = sdp_test::ParseMessage(sdp_test::InviteText(sdp_test::SdpFile("offer-te-16000-only.sdp")));
    // Reading the offer makes the difference: with payload -1 and no offer read, the table above
    // expects method 2 to send events. The call therefore has to keep more from the offer than the
    // -1 it returns.
    Info(ch)->SetDTMFPayload(Info(ch)->GetTelephoneEventPayload(offer.get()));
    ASSERT_EQ(Info(ch)->GetDTMFPayload(), -1);
    EXPECT_EQ(DTMF(ch)->SendDTMF("4"), 1);
    EXPECT_EQ(Info(ch)->GetRTPDTMFQueueCount(), 0);
    EXPECT_EQ(ch->GetDSP()->GetOutputPipe()->GetListener(), DTMF(ch));
}

// --- in-band ---

TEST_F(DTMFSend, InbandOneFrameATickUntilTheHoldEnds)
{
    StartWith(ZV_SIP_DTMF_INBAND);
    RawPeer peer;
    CZVSIPAPIChan* ch = OpenCall(1, peer, -1);
    RecordingDTMF* dtmf = DTMF(ch);
    CZVMediaPipeEx* out = ch->GetDSP()->GetOutputPipe();
    Ticks(ch, 1);
    Drain(peer);

    ASSERT_EQ(dtmf->SendDTMF("12"), 1);
    EXPECT_EQ(out->GetListener(), dtmf);
    std::vector<int16_t> heard;
    for (int tick = 1; tick <= 32; tick++) {
        Ticks(ch, 1);
        // 320 bytes are one frame of 160 linear samples, so the control never has more than one
        // tick of tone waiting.
        EXPECT_LE(out->GetQueuedBytes(dtmf), 320) << tick;
        // (1 + 2) x (160 + 40) ms after the send, within the tick the clock moves in while a
        // loaded machine runs it.
        if (tick <= 28 || tick >= 31) {
            // The hold of 600 ms ends around tick 30, so ticks 29 and 30 are left unchecked.
            EXPECT_EQ(out->GetListener() == dtmf, tick <= 28) << tick;
        }
        for (const auto& p : Drain(peer))
            for (size_t i = 12; i < p.size(); i++)
                heard.push_back(UlawValue(p[i]));
    }
    std::vector<int> runs;
    EXPECT_EQ(DecodeDigits(heard, &runs), "12");
    // Whole 160 ms tones, not the last frame a trimmed queue leaves.
    for (int r : runs)
        EXPECT_GE(r, 7);
    EXPECT_EQ(dtmf->GetInbandSamplesLeft(), 0);
}

// The channel has no open session, so the send has to fail at once and must not leave the control
// holding the output pipe.
TEST_F(DTMFSend, InbandNeedsARunningMediaClock)
{
    StartWith(ZV_SIP_DTMF_INBAND);
    CZVSIPAPIChan* ch = MakeChannel(1);
    sdp_test::LogCapture log;
    EXPECT_EQ(DTMF(ch)->SendDTMF("1"), 0);
    EXPECT_EQ(log.Count("the channel's media clock is not running"), 1);
    EXPECT_EQ(ch->GetDSP()->GetOutputPipe()->GetListener(), nullptr);
}

// --- INFO ---

TEST_F(DTMFSend, InfoDigitsGo500msApartOutsideTheChannelMutex)
{
    StartWith(ZV_SIP_DTMF_INFO);
    CZVSIPAPIChan* ch = MakeChannel(1);
    InfoCall* cc = Info(ch);
    cc->SetCallStatus(ZV_CALL_CONNECTED);
    const DWORD t0 = HoldClock();
    // The lock is tried from a second thread, since the calling thread might be the holder itself.
    // The timeout turns a mutex still held into a failed check instead of a hang.
    auto otherThreadLocks = [&] {
        bool locked = false;
        std::thread other([&] {
            locked = ch->GetChannelMutex()->Lock(1000);
            if (locked)
                ch->GetChannelMutex()->Unlock();
        });
        other.join();
        return locked;
    };

    // Puts the clock back on the same tick as t0, as only RunTimers moves the held time on.
    HoldClock();
    // The x is skipped and takes up no 500 ms slot: 2 follows 1 directly.
    EXPECT_EQ(DTMF(ch)->SendDTMF("1x23"), 1);
    EXPECT_EQ(cc->InfoDigits(), "1");
    EXPECT_TRUE(otherThreadLocks());
    RunTimers(490);
    EXPECT_EQ(cc->InfoDigits(), "1");
    // A few ms of margin: the clock stood still only until the send began.
    RunTimers(20);
    EXPECT_EQ(cc->InfoDigits(), "12");
    EXPECT_TRUE(otherThreadLocks());
    RunTimers(510);
    ASSERT_EQ(cc->InfoDigits(), "123");
    const auto infos = cc->Infos();
    for (size_t i = 0; i < infos.size(); i++) {
        EXPECT_EQ(infos[i].durationMs, 320);
        // The steps put the sends at about 0, 510 and 1020 ms, so the third is some 20 ms off its
        // ideal 1000 and within the margin of 25.
        EXPECT_NEAR((double)(int32_t)(infos[i].tick - t0), 500.0 * (double)i, 25.0);
    }
    // One more interval shows that the timer sends nothing once the digits have run out.
    RunTimers(500);
    EXPECT_EQ(cc->InfoDigits(), "123");
}

TEST_F(DTMFSend, InfoDigitsOfAnEndedCallAreDropped)
{
    StartWith(ZV_SIP_DTMF_INFO);
    CZVSIPAPIChan* ch = MakeChannel(1);
    InfoCall* cc = Info(ch);
    cc->SetCallStatus(ZV_CALL_CONNECTED);
    HoldClock();
    EXPECT_EQ(DTMF(ch)->SendDTMF("45"), 1);
    // Sent while the first digits wait: they follow them.
    EXPECT_EQ(DTMF(ch)->SendDTMF("6"), 1);
    // 4 went out at once, so 5 waits and the 6 of the second send is put behind it.
    EXPECT_EQ(DTMF(ch)->GetPendingInfo(), "56");
    RunTimers(510);
    EXPECT_EQ(cc->InfoDigits(), "45");
    cc->SetCallStatus(ZV_CALL_IDLE);
    sdp_test::LogCapture log;
    // The timer finds the call no longer connected, so it drops the waiting 6 with one log line
    // and does not keep it for a later call.
    RunTimers(510);
    EXPECT_EQ(cc->InfoDigits(), "45");
    EXPECT_EQ(DTMF(ch)->GetPendingInfo(), "");
    EXPECT_EQ(log.Count("not sent by INFO: the call ended"), 1);

    // A first INFO that is not sent fails the send and keeps nothing.
    cc->SetCallStatus(ZV_CALL_CONNECTED);
    // The double notes a request even when it returns 0, so what counts here is the result of the
    // send and the empty queue: 8 must not stay behind to go out without its 7.
    cc->infoResult = 0;
    EXPECT_EQ(DTMF(ch)->SendDTMF("78"), 0);
    EXPECT_EQ(DTMF(ch)->GetPendingInfo(), "");
}

}  // namespace
