// Calls between the engine and linphone's console phone on loopback, each way: its tone reaches us
// and ours reaches it at pitch and level, and RFC 4733 digits go both ways, each reported once and
// in order. linphone offers telephone events at 48000, 16000 and 8000 Hz: the call takes the
// number of its 8000 Hz line, the clock of the audio.
#include <algorithm>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "ZVCodecInfo.h"
#include "ZVSIPDTMFControl.h"
#include "ZVSocketUtil.h"
#include "call_peer_fixture.h"
#include "linphone_peer.h"

using namespace callpeer_test;

namespace {

constexpr double kToneSeconds = 12.0;

enum class Dir { WeCall, ItCalls };

void PrintTo(Dir d, std::ostream* os) { *os << (d == Dir::WeCall ? "WeCall" : "ItCalls"); }

// The keys of channel ch's key-up lines, as characters, in order.
std::string KeysUp(const std::string& lines, int ch)
{
    const std::string prefix = "DTMFKeyUp CH " + std::to_string(ch) + "|Key ";
    std::string keys;
    for (size_t at = lines.find(prefix); at != std::string::npos; at = lines.find(prefix, at + 1))
        keys += (char)atoi(lines.c_str() + at + prefix.size());
    return keys;
}

// The digits linphone reported receiving, in order.
std::string TonesReceived(const std::string& output)
{
    const std::string prefix = "Receiving tone ";
    std::string keys;
    for (size_t at = output.find(prefix); at != std::string::npos; at = output.find(prefix, at + 1))
        keys += output[at + prefix.size()];
    return keys;
}

// The telephone-event number of linphone's 8000 Hz line in the SDP of its INVITE or 200 in our
// log, -1 when none is there.
int LinphoneTelephoneEvent8000(const std::string& log)
{
    const std::string line = "telephone-event/8000";
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        const size_t start = log.rfind("a=rtpmap:", at);
        if (start != std::string::npos && at - start < 16)
            return atoi(log.c_str() + start + 9);
    }
    return -1;
}

class CallLinphone : public CallPeerFixture, public ::testing::WithParamInterface<Dir> {
protected:
    void SetUp() override
    {
        if (!HaveProgram(kLinphonec))
            GTEST_SKIP() << "linphonec is not installed";
        CallPeerFixture::SetUp();
    }
    void TearDown() override
    {
        linphone.Stop();
        CallPeerFixture::TearDown();
    }
    std::string Logs() { return "\nlines:\n" + lines.All() + "\nlinphonec:\n" + linphone.Output() + EngineLog(400); }

    CTempDir dir;
    CLinphonePeer linphone;
};

TEST_P(CallLinphone, TonesAndTelephoneEventsBothWays)
{
    const Dir way = GetParam();
    OnlyCodec(0);
    Key("zvsrv.sip.dtmf.method", "3", "3");
    if (way == Dir::ItCalls)
        Key("zvsrv.sip.callcontrol.auto.answercall", "1", "0");
    ASSERT_NO_FATAL_FAILURE(StartPhone(kToneSeconds));

    ASSERT_TRUE(WriteWav(dir.File("tone.wav"), MakeTone(kPeerHz, kPeerDbfs, kToneSeconds)));
    const uint16_t sip = FreeUdpPort(), rtp = FreeEvenUdpRun(4);
    ASSERT_TRUE(sip && rtp);
    ASSERT_TRUE(linphone.Start(dir, sip, rtp, dir.File("tone.wav"), dir.File("heard.wav"), way == Dir::WeCall))
        << Logs();
    if (way == Dir::WeCall) {
        const uint64_t begin = ZVMonotonicMs();
        while (ZVIsUdpPortFree(sip, "127.0.0.1") && ZVMonotonicMs() - begin < 20000)
            ZVSleep(20);
        ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
        ASSERT_EQ(Call(0)->MakeCall("", ("sip:peer@127.0.0.1:" + std::to_string(sip)).c_str()), 1) << Logs();
    } else {
        ASSERT_TRUE(linphone.Command("call sip:zv@127.0.0.1:" + std::to_string(server->GetSIPPort()))) << Logs();
    }
    ASSERT_FALSE(WaitLine("Connected CH ", 30000).empty()) << Logs();
    const int used = way == Dir::WeCall ? 0 : (Call(0)->GetCallStatus() == ZV_CALL_CONNECTED ? 0 : 1);
    const int ch = Call(used)->GetChannelIndex();
    EXPECT_EQ(ZVCodec_GetCodecNumber(Call(used)->GetAudioInfo()), 0);
    ASSERT_TRUE(linphone.WaitFor("Media streams established", 10000)) << Logs();

    // Tones first, for a few seconds of the call.
    ASSERT_TRUE(HearMore(used, 200)) << Logs();
    const double peerPlayed = (double)Heard(used).size() / 8000.0, ourPlayed = PlayedSeconds(used);

    // Telephone events under the number of linphone's 8000 Hz line.
    const int payload = Call(used)->GetDTMFPayload();
    EXPECT_GE(payload, 96) << Logs();
    if (way == Dir::ItCalls) {
        EXPECT_EQ(payload, LinphoneTelephoneEvent8000(EngineLog(100000))) << Logs();
    }
    auto* dtmf = dynamic_cast<CZVSIPDTMFControl*>(Channel(used)->GetDTMFControl());
    ASSERT_NE(dtmf, nullptr);
    EXPECT_EQ(dtmf->StartCollect(0, "", 0), 1);
    // Our digits: it reports each.
    EXPECT_EQ(dtmf->SendDTMF("147#"), 1) << Logs();
    const uint64_t begin = ZVMonotonicMs();
    while (TonesReceived(linphone.Output()).size() < 4 && ZVMonotonicMs() - begin < 10000)
        ZVSleep(20);
    // Its digits, one at a time: each is reported before the next goes.
    const std::string theirs = "258*";
    for (size_t i = 0; i < theirs.size(); i++) {
        ASSERT_TRUE(linphone.Command(std::string(1, theirs[i]))) << Logs();
        const uint64_t sent = ZVMonotonicMs();
        while (KeysUp(lines.All(), ch).size() <= i && ZVMonotonicMs() - sent < 5000)
            ZVSleep(20);
    }
    ZVSleep(300);  // a repeated end packet would show as a second report

    {
        ZVAPI::CMutexLock lock(Call(used)->GetChannelMutex());
        Call(used)->Disconnect();
    }
    EXPECT_TRUE(WaitStatus(used, ZV_CALL_IDLE, 10000)) << Logs();
    EXPECT_TRUE(linphone.WaitFor("ended", 10000)) << Logs();
    const std::string output = linphone.Output();
    linphone.Stop();

    const std::string logs = Logs();
    EXPECT_EQ(TonesReceived(output), "147#") << logs;
    EXPECT_EQ(KeysUp(lines.All(), ch), theirs) << logs;
    const std::string name = way == Dir::WeCall ? "we call" : "it calls";
    CheckTone(Heard(used), kPeerHz, kPeerDbfs, LimitsFor(0), peerPlayed, name + ", linphone -> us", logs);
    std::vector<int16_t> recorded;
    int rate = 0;
    ASSERT_TRUE(ReadWav(dir.File("heard.wav"), recorded, rate)) << logs;
    ASSERT_EQ(rate, 8000) << logs;
    CheckTone(recorded, kOurHz, kOurDbfs, LimitsFor(0), ourPlayed, name + ", us -> linphone", logs);
}

INSTANTIATE_TEST_SUITE_P(Ways, CallLinphone, ::testing::Values(Dir::WeCall, Dir::ItCalls),
                         [](const ::testing::TestParamInfo<Dir>& info) {
                             return std::string(info.param == Dir::WeCall ? "WeCall" : "ItCalls");
                         });

}  // namespace
