// Voice activity of a call in both directions and the audio hooks: the hang-over and its reports,
// the analysers reading 16-bit samples whatever the line coding, every queued packet analysed in
// its tick, the phone-model keys, and each hook mode's coding, bound and write-back.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "ZVCodecInfo.h"
#include "ZVGsmCodec.h"
#include "ZVSIPAPICCSdpParts.h"
#include "ZVSIPServer.h"
#include "ZVSampleUtil.h"
#include "callmedia_fixture.h"
#include "sdp_test_util.h"

using namespace callmedia_test;

namespace {

struct Activity {
    int channel, direction, activity;
    bool operator==(const Activity& o) const
    {
        return channel == o.channel && direction == o.direction && activity == o.activity;
    }
};

void PrintTo(const Activity& a, std::ostream* os) { *os << "(" << a.channel << "," << a.direction << "," << a.activity << ")"; }

// Voice-activity reports and hooked frames, as the environment would get them.
struct Reports {
    static Reports& Get()
    {
        static Reports r;
        return r;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(lock);
        activity.clear();
        frames[0].clear();
        frames[1].clear();
        modes[0].clear();
        modes[1].clear();
    }
    std::vector<Activity> Activities()
    {
        std::lock_guard<std::mutex> g(lock);
        return activity;
    }
    static void PostVoice(int channel, int direction, int verdict, int, void*)
    {
        std::lock_guard<std::mutex> g(Get().lock);
        Get().activity.push_back({channel, direction, verdict});
    }
    static void Hook(int direction, int mode, unsigned char* buffer, int length)
    {
        Reports& r = Get();
        std::lock_guard<std::mutex> g(r.lock);
        r.frames[direction].emplace_back(buffer, buffer + (length > 0 ? length : 0));
        r.modes[direction].push_back(mode);
        if (direction == 1 && r.silenceSent >= 0)
            memset(buffer, r.silenceSent, (size_t)(length > 0 ? length : 0));
    }
    static void Received(int, int mode, unsigned char* buffer, int length, int, int, const struct timespec* utc)
    {
        EXPECT_NE(utc, nullptr);
        Hook(0, mode, buffer, length);
    }
    static void Sent(int, int mode, unsigned char* buffer, int length, int, int, const struct timespec*)
    {
        Hook(1, mode, buffer, length);
    }

    std::mutex lock;
    std::vector<Activity> activity;
    std::vector<std::vector<uint8_t>> frames[2];
    std::vector<int> modes[2];
    // The byte the sent hook writes over its frame; -1 leaves it.
    int silenceSent = -1;
};

// A frame of the line coding from linear samples.
std::vector<uint8_t> InCoding(int coding, const std::vector<int16_t>& samples)
{
    std::vector<uint8_t> out(samples.size() * 2);
    const int n = ZVConvertAudio(ZV_CODING_LINEAR, (const BYTE*)samples.data(), (int)out.size(), coding, out.data(),
                                 (int)out.size());
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

class CallVAD : public MediaFixture {
protected:
    void SetUp() override
    {
        Reports::Get().Clear();
        Reports::Get().silenceSent = -1;
        const ZVSIPMediaHooks hooks{nullptr, Reports::PostVoice, Reports::Received, Reports::Sent};
        ZVSIPSetMediaHooks(&hooks);
    }
    // A connected call of channel 1 with both analysers open for 20 ms packets; the line coding.
    RecordingCall* StartCall(const std::vector<std::pair<const char*, std::string>>& keys, int coding = 7)
    {
        Start(keys, coding);
        ch = MakeChannel(1);
        RecordingCall* cc = Call(ch);
        cc->SetCallStatus(ZV_CALL_CONNECTED);
        cc->SetSubState(ZV_SIPSUB_CONNECTED);
        cc->OpenVADIn(160);
        cc->OpenVADOut(160);
        return cc;
    }
    CZVSIPAPIChan* ch = nullptr;
};

const std::vector<int16_t> kLoud = Tone(20);
const std::vector<int16_t> kQuiet(160, 0);

// --- outgoing ---

TEST_F(CallVAD, OutgoingHangOverSuppressesAndReports)
{
    sdp_test::LogCapture log;
    RecordingCall* cc = StartCall({{"zvsrv.sip.on.out.vad", "1"}});
    const int chan = cc->GetChannelIndex();
    auto loud = InCoding(7, kLoud), quiet = InCoding(7, kQuiet);
    std::vector<int> results;
    // The analyser answers for the frame two behind: two loud frames pass unjudged and are held
    // back, the third reports the start.
    for (int i = 0; i < 5; i++)
        results.push_back(cc->OnOutgoingVAD(loud.data(), (int)loud.size()));
    EXPECT_EQ(results, (std::vector<int>{0, 0, 320, 320, 320}));
    EXPECT_EQ(Reports::Get().Activities(), (std::vector<Activity>{{chan, 0, 1}}));
    EXPECT_EQ(cc->GetVADHangover(0), 5);
    // The loud frames still in the analyser keep the verdict; the first frame judged quiet ends
    // the hang-over at once, is held back and reported off.
    results.clear();
    for (int i = 0; i < 4; i++)
        results.push_back(cc->OnOutgoingVAD(quiet.data(), (int)quiet.size()));
    EXPECT_EQ(results, (std::vector<int>{320, 320, 0, 0}));
    EXPECT_EQ(Reports::Get().Activities(), (std::vector<Activity>{{chan, 0, 1}, {chan, 0, 0}}));
    // Without data the hang-over wears off one call at a time: the report comes with the fifth.
    for (int i = 0; i < 5; i++)
        cc->OnOutgoingVAD(loud.data(), (int)loud.size());
    ASSERT_EQ(cc->GetVADHangover(0), 5);
    Reports::Get().Clear();
    for (int i = 0; i < 4; i++)
        cc->OnOutgoingVAD(nullptr, 0);
    EXPECT_TRUE(Reports::Get().Activities().empty());
    EXPECT_EQ(cc->GetVADHangover(0), 1);
    cc->OnOutgoingVAD(nullptr, 0);
    EXPECT_EQ(Reports::Get().Activities(), (std::vector<Activity>{{chan, 0, 0}}));
    const std::string on = "Chan(" + std::to_string(chan) + ") detected outgoing voice activity on!";
    const std::string off = "Chan(" + std::to_string(chan) + ") detected outgoing voice activity off!";
    EXPECT_EQ(log.Count(on), 2);
    EXPECT_EQ(log.Count(off), 2);
}

struct KeysRow {
    const char* name;
    const char* onOutVad;
    const char* vadEnabled;
    const char* model;
    bool works;
};

void PrintTo(const KeysRow& row, std::ostream* os) { *os << row.name; }

class CallVADKeys : public CallVAD, public ::testing::WithParamInterface<KeysRow> {};

TEST_P(CallVADKeys, OutgoingWorksByTheKeysAndTheModel)
{
    const KeysRow& row = GetParam();
    RecordingCall* cc = StartCall({{"zvsrv.sip.on.out.vad", row.onOutVad},
                                   {"zvsrv.sip.vad.enabled", row.vadEnabled},
                                   {"zvsrv.sip.server.model", row.model}});
    auto quiet = InCoding(7, kQuiet);
    // Quiet frames are held back only where voice activity works; elsewhere every frame goes.
    int sent = 0;
    for (int i = 0; i < 6; i++)
        sent += cc->OnOutgoingVAD(quiet.data(), (int)quiet.size()) > 0 ? 1 : 0;
    EXPECT_EQ(sent, row.works ? 0 : 6);
}

INSTANTIATE_TEST_SUITE_P(Table, CallVADKeys,
                         ::testing::Values(KeysRow{"Off", "0", "0", "1", false},
                                           KeysRow{"OnOutVad", "1", "0", "1", true},
                                           KeysRow{"VadEnabledInThePhoneModel", "0", "1", "0", true},
                                           KeysRow{"VadEnabledOutsideThePhoneModel", "0", "1", "1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Through the media tick: with outgoing voice activity on, RTP stops in the gaps between bursts
// (after the two frames still judged loud) and starts again two frames into each burst.
TEST_F(CallVAD, SentRTPStopsInTheGaps)
{
    Start({{"zvsrv.sip.on.out.vad", "1"}});
    RawPeer peer;
    ch = MakeChannel(1);
    RecordingCall* cc = Call(ch);
    Prepare(cc, peer.Port());
    ASSERT_EQ(Open(cc), 1);
    const int chan = cc->GetChannelIndex();
    auto loud = InCoding(7, kLoud), quiet = InCoding(7, kQuiet);
    Drain(peer, 20);
    for (int cycle = 0; cycle < 3; cycle++) {
        Reports::Get().Clear();
        for (int i = 0; i < 25; i++) {
            cc->GetSendRing()->Write(loud.data(), (uint32_t)loud.size());
            Ticks(ch, 1);
        }
        const size_t burst = Drain(peer, 30).size();
        for (int i = 0; i < 25; i++) {
            cc->GetSendRing()->Write(quiet.data(), (uint32_t)quiet.size());
            Ticks(ch, 1);
        }
        const size_t gap = Drain(peer, 30).size();
        EXPECT_EQ(burst, 23u) << cycle;
        EXPECT_EQ(gap, 2u) << cycle;
        EXPECT_EQ(Reports::Get().Activities(), (std::vector<Activity>{{chan, 0, 1}, {chan, 0, 0}})) << cycle;
    }
}

// --- incoming ---

struct CodingRow {
    const char* name;
    int coding;
    int bytesPerMs;
};

void PrintTo(const CodingRow& row, std::ostream* os) { *os << row.name; }

class CallVADCoding : public CallVAD, public ::testing::WithParamInterface<CodingRow> {};

// The same audio gives the same reports in every line coding (the laws converted before the
// analyser reads them: A-law silence read raw is loud), and milliseconds count by the coding's
// bytes. A burst queued at once is analysed in its tick.
// A direction the channel's last call closed serves the next call as if new: no hang-over, and an
// analyser that again holds back its first two frames unjudged.
TEST_F(CallVAD, ADirectionKeptFromTheLastCallStartsTheNextOneFresh)
{
    RecordingCall* cc = StartCall({{"zvsrv.sip.on.out.vad", "1"}});
    auto loud = InCoding(7, kLoud);
    for (int i = 0; i < 5; i++)
        cc->OnOutgoingVAD(loud.data(), (int)loud.size());
    ASSERT_EQ(cc->GetVADHangover(0), 5);
    for (int frameSamples : {160, 320, 160}) {
        cc->CloseVADOut();
        EXPECT_EQ(cc->GetVADHangover(0), -1);
        cc->OpenVADOut(frameSamples);
        EXPECT_EQ(cc->GetVADHangover(0), 0) << frameSamples;
        std::vector<int> results;
        for (int i = 0; i < 3; i++)
            results.push_back(cc->OnOutgoingVAD(loud.data(), (int)loud.size()));
        EXPECT_EQ(results, (std::vector<int>{0, 0, 320})) << frameSamples;
    }
}

TEST_P(CallVADCoding, IncomingReportsAreTheCodingsAudiosAndAllQueuedPacketsAreRead)
{
    const CodingRow& row = GetParam();
    sdp_test::LogCapture log;
    RecordingCall* cc = StartCall({{"zvsrv.sip.on.in.vad", "1"}}, row.coding);
    const int chan = cc->GetChannelIndex();
    ASSERT_EQ(cc->IncomingVADPacketBytes(), 20 * row.bytesPerMs);
    ZV_RTMB_Manager* ring = cc->GetReceiveRing();
    ASSERT_NE(ring, nullptr);
    auto loud = InCoding(row.coding, kLoud), quiet = InCoding(row.coding, kQuiet);
    auto put = [&](const std::vector<uint8_t>& f, int n) {
        for (int i = 0; i < n; i++)
            ring->Write(f.data(), (uint32_t)f.size());
    };
    put(quiet, 10);
    cc->OnIncomingVAD();
    EXPECT_EQ(ring->GetDataLen(), 0u);
    EXPECT_EQ(cc->GetIncomingVADMs(), 200u);
    EXPECT_TRUE(Reports::Get().Activities().empty());
    // Ten tone packets in one burst: on, then the beep once the five frames are alike.
    put(loud, 10);
    cc->OnIncomingVAD();
    EXPECT_EQ(cc->GetIncomingVADMs(), 400u);
    EXPECT_EQ(Reports::Get().Activities(), (std::vector<Activity>{{chan, 1, 1}, {chan, 1, 2}}));
    // Ticks without audio wear the hang-over down: off with the fifth.
    for (int i = 0; i < 4; i++)
        cc->OnIncomingVAD();
    EXPECT_EQ(Reports::Get().Activities().size(), 2u);
    cc->OnIncomingVAD();
    EXPECT_EQ(Reports::Get().Activities().back(), (Activity{chan, 1, 0}));
    // Quiet packets after tone: off at once with the first judged quiet.
    put(loud, 6);
    cc->OnIncomingVAD();
    Reports::Get().Clear();
    put(quiet, 1);
    cc->OnIncomingVAD();
    put(quiet, 1);
    cc->OnIncomingVAD();
    EXPECT_TRUE(Reports::Get().Activities().empty());
    put(quiet, 1);
    cc->OnIncomingVAD();
    EXPECT_EQ(Reports::Get().Activities(), (std::vector<Activity>{{chan, 1, 0}}));
    const std::string prefix = "Chan(" + std::to_string(chan) + ") detected incoming ";
    EXPECT_EQ(log.Count(prefix + "voice activity on! 260 ms 1"), 1);
    EXPECT_EQ(log.Count(prefix + "beep on! "), 2);
    EXPECT_EQ(log.Count(prefix + "voice activity off! 400 ms"), 1);
    EXPECT_EQ(log.Count(prefix + "voice activity off! 580 ms"), 1);
}

// A session of 60 ms packets (G.729, whose packet time sets the frame): the analysers' buffers follow the session's frame, so each queued
// packet is read whole (60 ms counted a packet) and its audio judged, in every line coding; the
// analyser of the sent side takes frames of that length too.
TEST_P(CallVADCoding, PacketsOfALongPacketTimeAreReadWhole)
{
    const CodingRow& row = GetParam();
    Start({{"zvsrv.sip.on.in.vad", "1"}, {"zvsrv.sip.on.out.vad", "1"}}, row.coding);
    ch = MakeChannel(1);
    RecordingCall* cc = Call(ch);
    Prepare(cc, 9, 18);
    cc->SetPacketTime(60);
    ASSERT_EQ(Open(cc), 1);
    ASSERT_EQ(cc->GetMediaFrameMs(), 60);
    const int chan = cc->GetChannelIndex();
    ASSERT_EQ(cc->IncomingVADPacketBytes(), 60 * row.bytesPerMs);
    ZV_RTMB_Manager* ring = cc->GetReceiveRing();
    ASSERT_NE(ring, nullptr);
    ring->Reset();
    auto loud = InCoding(row.coding, Tone(60)), quiet = InCoding(row.coding, std::vector<int16_t>(480, 0));
    for (int i = 0; i < 4; i++)
        ring->Write(quiet.data(), (uint32_t)quiet.size());
    for (int i = 0; i < 6; i++)
        ring->Write(loud.data(), (uint32_t)loud.size());
    cc->OnIncomingVAD();
    EXPECT_EQ(ring->GetDataLen(), 0u);
    EXPECT_EQ(cc->GetIncomingVADMs(), 600u);
    const std::vector<Activity> in = Reports::Get().Activities();
    ASSERT_FALSE(in.empty());
    EXPECT_EQ(in.front(), (Activity{chan, 1, 1}));
    // The sent side: tone frames of 60 ms turn its analyser on.
    Reports::Get().Clear();
    int kept = 0;
    for (int i = 0; i < 6; i++)
        kept = cc->OnOutgoingVAD(loud.data(), (int)loud.size());
    EXPECT_EQ(kept, (int)loud.size());
    ASSERT_FALSE(Reports::Get().Activities().empty());
    EXPECT_EQ(Reports::Get().Activities().front(), (Activity{chan, 0, 1}));
    cc->CloseRTPSession();
}

INSTANTIATE_TEST_SUITE_P(Table, CallVADCoding,
                         ::testing::Values(CodingRow{"Linear", ZV_CODING_LINEAR_ALT, 16},
                                           CodingRow{"ULaw", ZV_CODING_ULAW, 8},
                                           CodingRow{"ALaw", ZV_CODING_ALAW, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallVAD, IncomingOnlyWithItsKeyWhileConnected)
{
    RecordingCall* cc = StartCall({{"zvsrv.sip.on.in.vad", "1"}});
    auto loud = InCoding(7, kLoud);
    cc->SetCallStatus(ZV_CALL_IDLE);
    for (int i = 0; i < 10; i++)
        cc->GetReceiveRing()->Write(loud.data(), (uint32_t)loud.size());
    cc->OnIncomingVAD();
    EXPECT_EQ(cc->GetIncomingVADMs(), 0u);
    cc->SetCallStatus(ZV_CALL_CONNECTED);
    cc->OnIncomingVAD();
    EXPECT_EQ(cc->GetIncomingVADMs(), 200u);
    // Closed, the analyser is gone and nothing is read or reported.
    cc->CloseVADIn();
    Reports::Get().Clear();
    cc->GetReceiveRing()->Write(loud.data(), (uint32_t)loud.size());
    cc->OnIncomingVAD();
    EXPECT_EQ(cc->GetVADHangover(1), -1);
    EXPECT_TRUE(Reports::Get().Activities().empty());
}

// --- the audio hooks ---

struct HookRow {
    const char* name;
    int mode;
    int lineCoding;
    int frameMs;
    int expectLength;  // of a frame handed over
};

void PrintTo(const HookRow& row, std::ostream* os) { *os << row.name; }

class CallAudioHooks : public CallVAD, public ::testing::WithParamInterface<HookRow> {};

// Each mode hands over the frame in its coding, whatever the line coding; the sent frame takes
// back what the hook left (the mode's silence: the line coding's silence); frames that cannot be converted (a
// GSM frame of no whole 160 samples, more than 2048 bytes) go over with length 0 and are sent as
// they were.
TEST_P(CallAudioHooks, ModeCodingAndWriteBack)
{
    const HookRow& row = GetParam();
    sdp_test::LogCapture log;
    RecordingCall* cc = StartCall({{"zvsrv.sip.on.rtp.packet", std::to_string(row.mode)}}, row.lineCoding);
    EXPECT_EQ(ZVSdp_Settings(server).onRtpPacket, row.mode);
    const auto tone = Tone(row.frameMs);
    auto frame = InCoding(row.lineCoding, tone);
    cc->OnIncomingAudioData(frame.data(), (int)frame.size());
    const int silence[] = {-1, 0xFF, 0xD5, 0x00, -1};
    Reports::Get().silenceSent = row.mode >= 1 && row.mode <= 3 ? silence[row.mode] : -1;
    auto sent = frame;
    cc->OnOutgoingAudioData(sent.data(), (int)sent.size());
    cc->OnOutgoingAudioData(sent.data(), (int)sent.size());
    Reports& r = Reports::Get();
    ASSERT_EQ(r.frames[0].size(), 1u);
    ASSERT_EQ(r.frames[1].size(), 2u);
    EXPECT_EQ(r.modes[0][0], row.mode);
    EXPECT_EQ((int)r.frames[0][0].size(), row.expectLength);
    EXPECT_EQ(r.frames[1][0], r.frames[0][0]);
    if (row.mode >= 1 && row.mode <= 3 && row.expectLength > 0) {
        const int coding = row.mode == 1 ? ZV_CODING_ULAW : row.mode == 2 ? ZV_CODING_ALAW : ZV_CODING_LINEAR;
        EXPECT_EQ(r.frames[0][0], InCoding(coding, row.lineCoding == 7 ? tone : [&] {
                      std::vector<int16_t> s(frame.size());
                      ZVConvertAudio(row.lineCoding, frame.data(), (int)frame.size(), ZV_CODING_LINEAR,
                                     (BYTE*)s.data(), (int)s.size() * 2);
                      return s;
                  }()));
    }
    const bool converted = row.expectLength > 0;
    if (converted && row.mode == 4) {
        // Through GSM and back: still a loud frame of the same length.
        ASSERT_EQ(sent.size(), frame.size());
        EXPECT_NE(sent, frame);
    } else if (converted) {
        // A-law has no zero: its silence comes back as the line coding's nearest to +8.
        const int modeCoding = row.mode == 1 ? ZV_CODING_ULAW : row.mode == 2 ? ZV_CODING_ALAW : ZV_CODING_LINEAR;
        const std::vector<uint8_t> written((size_t)row.expectLength, (uint8_t)silence[row.mode]);
        std::vector<uint8_t> expected(frame.size());
        ASSERT_EQ(ZVConvertAudio(modeCoding, written.data(), (int)written.size(), row.lineCoding, expected.data(),
                                 (int)expected.size()),
                  (int)frame.size());
        EXPECT_EQ(sent, expected);
    } else {
        EXPECT_EQ(sent, frame);
    }
    const bool refused = !converted && row.mode >= 1 && row.mode <= 4;
    EXPECT_EQ(log.Count("could not be converted for mode"), refused ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CallAudioHooks,
    ::testing::Values(HookRow{"ULawFromLinear", 1, 7, 20, 160}, HookRow{"ALawFromLinear", 2, 7, 20, 160},
                      HookRow{"LinearFromLinear", 3, 7, 20, 320}, HookRow{"GSMFromLinear", 4, 7, 20, 33},
                      HookRow{"ULawFromULaw", 1, 3, 20, 160}, HookRow{"ALawFromULaw", 2, 3, 20, 160},
                      HookRow{"LinearFromALaw", 3, 4, 20, 320}, HookRow{"GSMFromULaw", 4, 3, 40, 66},
                      HookRow{"GSMOfNoWholeFrames", 4, 7, 30, 0}, HookRow{"LinearBeyond2048Bytes", 3, 3, 130, 0},
                      HookRow{"ModeFiveHandsEmptyFrames", 5, 7, 20, 0}, HookRow{"NegativeMode", -2, 3, 20, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallVAD, HookModeZeroHandsNothing)
{
    RecordingCall* cc = StartCall({{"zvsrv.sip.on.rtp.packet", "0"}});
    auto frame = InCoding(7, kLoud);
    cc->OnIncomingAudioData(frame.data(), (int)frame.size());
    cc->OnOutgoingAudioData(frame.data(), (int)frame.size());
    EXPECT_TRUE(Reports::Get().frames[0].empty());
    EXPECT_TRUE(Reports::Get().frames[1].empty());
}

// Mode 4's frames decode back to the tone: its 1 kHz content carries nearly all their energy.
TEST_F(CallVAD, GSMHookFramesDecodeToTheTone)
{
    RecordingCall* cc = StartCall({{"zvsrv.sip.on.rtp.packet", "4"}});
    const auto tone = Tone(400);
    for (size_t i = 0; i < tone.size(); i += 160) {
        std::vector<int16_t> part(tone.begin() + (long)i, tone.begin() + (long)i + 160);
        auto frame = InCoding(7, part);
        cc->OnIncomingAudioData(frame.data(), (int)frame.size());
    }
    ASSERT_EQ(Reports::Get().frames[0].size(), 20u);
    ZVAUDIO::CZVGsmCodec* decoder = ZVCodec_GSMCreate();
    ASSERT_NE(decoder, nullptr);
    std::vector<int16_t> decoded;
    for (const auto& f : Reports::Get().frames[0]) {
        ASSERT_EQ(f.size(), 33u);
        int16_t pcm[160];
        ASSERT_EQ(ZVCodec_GSMDecode(decoder, f.data(), pcm), 160);
        decoded.insert(decoded.end(), pcm, pcm + 160);
    }
    ZVCodec_GSMDestroy(decoder);
    // The settled second half: correlation with 1 kHz against the whole energy.
    double re = 0, im = 0, energy = 0;
    const size_t from = decoded.size() / 2;
    for (size_t i = from; i < decoded.size(); i++) {
        const double phase = 2.0 * M_PI * 1000.0 * (double)i / 8000.0;
        re += decoded[i] * std::cos(phase);
        im += decoded[i] * std::sin(phase);
        energy += (double)decoded[i] * decoded[i];
    }
    const double n = (double)(decoded.size() - from);
    const double toneEnergy = 2.0 * (re * re + im * im) / n;
    EXPECT_GT(toneEnergy / energy, 0.8);
    EXPECT_GT(energy / n, 1000.0 * 1000.0);
}

}  // namespace
