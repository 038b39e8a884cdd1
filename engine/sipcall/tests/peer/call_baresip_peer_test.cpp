// Calls between the engine and baresip on loopback, one codec at a time, each way: we call it
// (it answers by itself) and it calls us (our channel answers by itself). baresip plays its tone
// file and hangs up when the file ends; our tone and its tone arrive at pitch and level.
#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "ZVCodecInfo.h"
#include "ZVSocketUtil.h"
#include "baresip_peer.h"
#include "call_peer_fixture.h"

using namespace callpeer_test;

namespace {

// Runs one parameterised call test for each pairing of codec row and call direction. The fixture
// starts the engine, then the test writes a tone file, config and account into a temporary folder,
// launches baresip on it and waits for the call to connect and go idle. Only after the peer has
// stopped are both recordings measured, since baresip's side is read from a WAV file in that same
// folder.
const char* const kBaresip = "/usr/bin/baresip";
constexpr double kPeerToneSeconds = 5.0;

struct BaresipCodec {
    const char* name;      // in baresip's audio_codecs
    int codec;             // ours
    const char* module;
    const char* skip;      // why the trip is not measured, or null
};

// GoogleTest finds this by argument-dependent lookup and prints the codec name for a parameter
// instead of the raw bytes of the struct.
void PrintTo(const BaresipCodec& row, std::ostream* os) { *os << row.name; }

const char kG726Skip[] =
    "baresip's G726-32 packs its code words AAL2-style (its stream decodes clean as ffmpeg's g726, not as "
    "g726le), while ours uses the RFC 3551 order: the trip would carry noise both ways";

enum class Dir { WeCall, ItCalls };

using BaresipParam = std::tuple<BaresipCodec, Dir>;

class CallBaresip : public CallPeerFixture, public ::testing::WithParamInterface<BaresipParam> {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp before the base fixture is set up, and GoogleTest then
        // leaves out the test body.
        if (!HaveProgram(kBaresip))
            GTEST_SKIP() << "baresip is not installed";
        CallPeerFixture::SetUp();
    }
    std::string Logs()
    {
        return "\nlines:\n" + lines.All() + "\nbaresip:\n" + ReadFile(dir.File("baresip.log")) + "\ncontrol:\n" +
               events.Text() + EngineLog();
    }

    // Members are destroyed in reverse order, so the folder object outlives the process that
    // writes into it.
    CTempDir dir;
    CPeerProcess baresip;
    CControlListener events;
};

TEST_P(CallBaresip, ToneBothWaysAndHangUpAtTheEndOfItsFile)
{
    const BaresipCodec& row = std::get<0>(GetParam());
    // The trailing underscore keeps this direction from hiding the fixture's folder, dir, which is
    // used throughout the body.
    const Dir dir_ = std::get<1>(GetParam());
    if (row.skip)
        GTEST_SKIP() << row.skip;
    OnlyCodec(row.codec);
    if (dir_ == Dir::ItCalls)
        Key("zvsrv.sip.callcontrol.auto.answercall", "1", "0");
    ASSERT_NO_FATAL_FAILURE(StartPhone());

    ASSERT_TRUE(WriteWav(dir.File("tone.wav"), MakeTone(kPeerHz, kPeerDbfs, kPeerToneSeconds)));
    ASSERT_EQ(mkdir(dir.File("snd").c_str(), 0755), 0);
    const uint16_t bareSip = FreeBaresipSipPort(), bareRtp = FreeEvenUdpRun(4), control = FreeTcpPort();
    ASSERT_TRUE(bareRtp && control);
    ASSERT_TRUE(WriteFile(dir.File("config"), BaresipConfig(bareSip, bareRtp, control, dir.File("tone.wav"),
                                                             dir.File("snd"), {row.module})));
    // regint=0 means no registration, and the single audio_codecs entry leaves baresip nothing
    // else to negotiate, such as PCMA/8000/1 alone.
    ASSERT_TRUE(WriteFile(dir.File("accounts"), std::string("<sip:peer@127.0.0.1>;regint=0;audio_codecs=") +
                                                    row.name + "/8000/1;answermode=auto\n"));
    std::vector<std::string> argv = {kBaresip, "-f", dir.Path(), "-t", "60"};
    if (dir_ == Dir::ItCalls)
        argv.insert(argv.end(), {"-e", "/dial sip:zv@127.0.0.1:" + std::to_string(server->GetSIPPort())});
    ASSERT_TRUE(baresip.Start(argv, dir.File("baresip.log"), dir.Path()));
    events.Start(control);

    // For an incoming call the channel is unknown until it connects, hence -1, and used is settled
    // further down.
    const int ch = dir_ == Dir::WeCall ? 0 : -1;
    if (dir_ == Dir::WeCall) {
        const uint64_t begin = ZVMonotonicMs();
        // A bound port shows that baresip is listening. After 20 seconds the loop gives up without
        // failing, and the call is tried anyway.
        while (ZVIsUdpPortFree(bareSip, "127.0.0.1") && ZVMonotonicMs() - begin < 20000)
            ZVSleep(20);
        // The lock lasts to the end of this block, so it is released before the wait for the
        // connection.
        ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
        ASSERT_EQ(Call(0)->MakeCall("", ("sip:peer@127.0.0.1:" + std::to_string(bareSip)).c_str()), 1) << Logs();
    }
    ASSERT_FALSE(WaitLine("Connected CH ", 30000).empty()) << Logs();
    const int used = ch >= 0 ? ch : (Call(0)->GetCallStatus() == ZV_CALL_CONNECTED ? 0 : 1);
    EXPECT_EQ(ZVCodec_GetCodecNumber(Call(used)->GetAudioInfo()), row.codec);
    // baresip hangs up when its file has played.
    EXPECT_FALSE(WaitLine(Line("Idle", used), 40000).empty()) << Logs();
    EXPECT_TRUE(WaitStatus(used, ZV_CALL_IDLE, 10000)) << Logs();
    baresip.Wait(3000);  // let it close its files
    baresip.Stop();
    events.Stop();

    const std::string logs = Logs();
    const ToneLimits limits = LimitsFor(row.codec);
    const std::string way = std::string(row.name) + (dir_ == Dir::WeCall ? " we call" : " it calls");
    // The tone can't be heard for longer than the call lasted: 3.2 seconds connected expects 3.2,
    // while 6 seconds connected expects the file's 5.
    const double peerPlayed = std::min(kPeerToneSeconds, ConnectedSeconds(used));
    CheckTone(Heard(used), kPeerHz, kPeerDbfs, limits, peerPlayed, way + ", baresip -> us", logs);
    std::vector<std::string> dec = FindFiles(dir.File("snd"), "-dec.wav");
    ASSERT_EQ(dec.size(), 1u) << logs;
    std::vector<int16_t> decoded;
    int rate = 0;
    ASSERT_TRUE(ReadWav(dec[0], decoded, rate));
    ASSERT_EQ(rate, 8000);
    CheckTone(decoded, kOurHz, kOurDbfs, limits, PlayedSeconds(used), way + ", us -> baresip", logs);
}

const BaresipCodec kCodecs[] = {
    {"PCMU", 0, "g711.so", nullptr},   {"PCMA", 8, "g711.so", nullptr},     {"GSM", 3, "gsm.so", nullptr},
    {"AMR", ZV_CODEC_AMR, "amr.so", nullptr}, {"G726-32", ZV_CODEC_G726_32, "g726.so", kG726Skip},
};

INSTANTIATE_TEST_SUITE_P(Codecs, CallBaresip,
                         ::testing::Combine(::testing::ValuesIn(kCodecs), ::testing::Values(Dir::WeCall, Dir::ItCalls)),
                         [](const ::testing::TestParamInfo<BaresipParam>& info) {
                             std::string name = std::get<0>(info.param).name;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so G726-32 becomes G726_32_WeCall.
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name + (std::get<1>(info.param) == Dir::WeCall ? "_WeCall" : "_ItCalls");
                         });

}  // namespace
