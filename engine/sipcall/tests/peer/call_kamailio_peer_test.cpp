// Calls through kamailio as registrar and proxy (REGISTER challenged with 401, new INVITEs with
// 407, calls record-routed): our account alice and bob, a baresip registered there. We register
// and call bob, bob calls us under each of the automatic answer options, either side cancels
// while the other rings, and a wrong password ends our call after the second challenge.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "ZVSocketUtil.h"
#include "baresip_peer.h"
#include "call_peer_fixture.h"
#include "sip_peer_procs.h"

using namespace callpeer_test;

namespace {

const char* const kBaresip = "/usr/bin/baresip";
const std::string kSipData = std::string(ZV_SIP_TEST_DATA_DIR);

class CallKamailio : public CallPeerFixture {
protected:
    // The index (0 or 1) of the channel an "Offered CH n" line names, -1 for none: read from the
    // line, as a refused call may be idle again before its status could be read.
    int OfferedIndex(const std::string& line)
    {
        const size_t prefix = strlen("Offered CH ");
        if (line.size() <= prefix)
            return -1;
        const int number = atoi(line.c_str() + prefix);
        for (int i = 0; i < 2; i++)
            if (Call(i) && Call(i)->GetChannelIndex() == number)
                return i;
        return -1;
    }
    void SetUp() override
    {
        if (!CKamailio::Installed() || !HaveProgram(kBaresip))
            GTEST_SKIP() << "kamailio or baresip is not installed";
        CallPeerFixture::SetUp();
    }
    void TearDown() override
    {
        bob.Stop();
        events.Stop();
        CallPeerFixture::TearDown();
        kamailio.Stop();
    }
    std::string Logs()
    {
        return "\nlines:\n" + lines.All() + "\nkamailio:\n" + kamailio.Log() + "\nbob:\n" +
               ReadFile(dir.File("baresip.log")) + "\nbob's control:\n" + events.Text() + EngineLog();
    }
    std::string Proxy() const { return "127.0.0.1:" + std::to_string(kamailio.Port()); }

    // kamailio with qop asked for or not, then the phone with alice registered through it.
    void StartAll(bool qop, double toneSeconds = 3.0)
    {
        ASSERT_TRUE(kamailio.Start(kSipData + "/kamailio/proxy_auth.cfg", {{"@QOP@", qop ? "1" : "0"}}))
            << kamailio.Log();
        ASSERT_NO_FATAL_FAILURE(StartPhone(toneSeconds));
        ASSERT_NE(server->AddAccount("", "alice", "127.0.0.1", Proxy().c_str(), "", "alice-pw", 60, 1, 0, 10, 1),
                  nullptr);
        server->AdvanceClock(10);
        ASSERT_FALSE(lines.WaitForPrefix("RegStatus CH 0|Status 1|", 30000).empty()) << Logs();
        EXPECT_GE(Occurrences(kamailio.Log(), "CHALLENGE 401 alice"), 1) << Logs();
    }
    // bob registered at kamailio, answering by itself or ringing, playing toneSeconds of the peer
    // tone; dialing alice at once when call is set.
    void StartBob(bool autoAnswer, double toneSeconds, bool call = false)
    {
        ASSERT_TRUE(WriteWav(dir.File("tone.wav"), MakeTone(kPeerHz, kPeerDbfs, toneSeconds)));
        ASSERT_EQ(mkdir(dir.File("snd").c_str(), 0755), 0);
        const uint16_t sip = FreeBaresipSipPort(), rtp = FreeEvenUdpRun(4), control = FreeTcpPort();
        ASSERT_TRUE(rtp && control);
        // Registered through the proxy, bob would name the machine's own address in its SDP and
        // send from loopback: the interface keeps both on loopback.
        ASSERT_TRUE(WriteFile(dir.File("config"),
                              BaresipConfig(sip, rtp, control, dir.File("tone.wav"), dir.File("snd")) +
                                  "net_interface\t\t127.0.0.1\n"));
        ASSERT_TRUE(WriteFile(dir.File("accounts"), "<sip:bob@" + Proxy() + ">;auth_pass=bob-pw;regint=60;"
                                                    "audio_codecs=PCMU/8000/1;answermode=" +
                                                    (autoAnswer ? "auto" : "manual") + "\n"));
        ASSERT_TRUE(bob.Start({kBaresip, "-f", dir.Path(), "-t", "90"}, dir.File("baresip.log"), dir.Path()));
        events.Start(control);
        ASSERT_TRUE(kamailio.WaitForContact("AoR: bob", 30000)) << Logs();
        if (call) {
            ASSERT_TRUE(events.Send("dial", "sip:alice@" + Proxy())) << Logs();
        }
    }
    // Our call to bob through kamailio from the account.
    void CallBob()
    {
        ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
        ASSERT_EQ(Call(0)->MakeCall("sip:alice@127.0.0.1", ("sip:bob@" + Proxy()).c_str()), 1) << Logs();
    }
    // The tone both ways of the call on channel ch; bob played for peerSeconds at most.
    void CheckAudio(int ch, double peerSeconds, const std::string& what)
    {
        const std::string logs = Logs();
        const double peerPlayed = std::min(peerSeconds, ConnectedSeconds(ch));
        CheckTone(Heard(ch), kPeerHz, kPeerDbfs, LimitsFor(0), peerPlayed, what + ", bob -> us", logs);
        std::vector<std::string> dec = FindFiles(dir.File("snd"), "-dec.wav");
        ASSERT_EQ(dec.size(), 1u) << logs;
        std::vector<int16_t> decoded;
        int rate = 0;
        ASSERT_TRUE(ReadWav(dec[0], decoded, rate));
        CheckTone(decoded, kOurHz, kOurDbfs, LimitsFor(0), PlayedSeconds(ch), what + ", us -> bob", logs);
    }
    // Replies kamailio had from our SIP port.
    int RepliesFromUs(const std::string& codeAndMethod)
    {
        return Occurrences(kamailio.Log(),
                           "REPLY " + codeAndMethod + " from 127.0.0.1:" + std::to_string(server->GetSIPPort()));
    }
    // Whether kamailio logs text within ms: a message our side or bob has sent reaches its log
    // some time after the sender's own line or event.
    bool WaitKamailioLog(const std::string& text, int ms = 10000)
    {
        const uint64_t begin = ZVMonotonicMs();
        while (Occurrences(kamailio.Log(), text) == 0) {
            if (ZVMonotonicMs() - begin > (uint64_t)ms)
                return false;
            ZVSleep(20);
        }
        return true;
    }
    // Requests of method kamailio had from user (its From).
    int RequestsFrom(const std::string& method, const std::string& user)
    {
        const std::string log = kamailio.Log();
        int n = 0;
        for (size_t at = log.find("REQUEST " + method + " "); at != std::string::npos;
             at = log.find("REQUEST " + method + " ", at + 1)) {
            const size_t end = log.find('\n', at);
            const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
            n += line.find(" user " + user + " ") != std::string::npos ? 1 : 0;
        }
        return n;
    }

    CTempDir dir;
    CKamailio kamailio{dir};
    CPeerProcess bob;
    CControlListener events;
};

// --- we call bob: 407, the INVITE again with credentials, bob answers, audio, BYE ---

struct HangUpRow {
    const char* name;
    bool qop;
    bool weHangUp;
};

void PrintTo(const HangUpRow& row, std::ostream* os) { *os << row.name; }

class CallKamailioToBob : public CallKamailio, public ::testing::WithParamInterface<HangUpRow> {};

TEST_P(CallKamailioToBob, ChallengedTwiceAnsweredWithAudioAndEnded)
{
    const HangUpRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartAll(row.qop));
    // bob hangs up when his file ends: a long one when we are the ones to hang up.
    const double bobSeconds = row.weHangUp ? 60.0 : 5.0;
    ASSERT_NO_FATAL_FAILURE(StartBob(true, bobSeconds));
    ASSERT_NO_FATAL_FAILURE(CallBob());
    ASSERT_FALSE(WaitLine(Line("Connected", 0)).empty()) << Logs();
    EXPECT_EQ(Occurrences(kamailio.Log(), "CHALLENGE 407 alice"), 1) << Logs();
    EXPECT_EQ(RequestsFrom("INVITE", "alice"), 2) << Logs();
    if (row.weHangUp) {
        ASSERT_TRUE(WaitTonePlayed(0)) << Logs();
        EXPECT_TRUE(HearMore(0, 25)) << Logs();
        ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
        Call(0)->Disconnect();
    }
    ASSERT_FALSE(WaitLine(Line("Idle", 0), 60000).empty()) << Logs();
    ASSERT_TRUE(events.WaitFor("CALL_CLOSED", 20000)) << Logs();
    bob.Wait(2000);
    bob.Stop();
    EXPECT_EQ(RequestsFrom("BYE", "alice") >= 1, row.weHangUp) << Logs();
    EXPECT_EQ(RequestsFrom("BYE", "bob") >= 1, !row.weHangUp) << Logs();
    CheckAudio(0, bobSeconds, row.name);
}

INSTANTIATE_TEST_SUITE_P(Rows, CallKamailioToBob,
                         ::testing::Values(HangUpRow{"qop_bob_hangs_up", true, false},
                                           HangUpRow{"qop_we_hang_up", true, true},
                                           HangUpRow{"no_qop_bob_hangs_up", false, false},
                                           HangUpRow{"no_qop_we_hang_up", false, true}),
                         [](const ::testing::TestParamInfo<HangUpRow>& info) { return std::string(info.param.name); });

// --- bob calls us under the automatic options ---
// Do-not-disturb answers 100 and, without ringing, refuses the call (486).

struct AutoRow {
    const char* name;
    int accept, ring, answer, dnd;
    bool want100, want180;  // from us, before our final reply
    bool busy;              // refused with 486 instead of answered
};

void PrintTo(const AutoRow& row, std::ostream* os) { *os << row.name; }

class CallKamailioFromBob : public CallKamailio, public ::testing::WithParamInterface<AutoRow> {};

TEST_P(CallKamailioFromBob, ProvisionalRepliesThenAnsweredWithAudio)
{
    const AutoRow& row = GetParam();
    Key("zvsrv.sip.callcontrol.auto.acceptcall", std::to_string(row.accept), "1");
    Key("zvsrv.sip.callcontrol.auto.ringcall", std::to_string(row.ring), "1");
    Key("zvsrv.sip.callcontrol.auto.answercall", std::to_string(row.answer), "0");
    Key("zvsrv.sip.callcontrol.dnd", std::to_string(row.dnd), "0");
    ASSERT_NO_FATAL_FAILURE(StartAll(true));
    ASSERT_NO_FATAL_FAILURE(StartBob(false, 5.0, true));
    const int ch = OfferedIndex(WaitLine("Offered CH "));
    ASSERT_GE(ch, 0) << Logs();
    if (row.busy) {
        const std::string idle = WaitLine(Line("Idle", ch));
        EXPECT_FALSE(idle.empty()) << Logs();
        printf("%s", idle.c_str());
        EXPECT_TRUE(events.WaitFor("CALL_CLOSED", 20000)) << Logs();
        EXPECT_EQ(RepliesFromUs("486 INVITE"), 1) << Logs();
        EXPECT_EQ(RepliesFromUs("100 INVITE"), 1) << Logs();
        EXPECT_EQ(RepliesFromUs("180 INVITE"), 0) << Logs();
        EXPECT_EQ(WaitLine(Line("Connected", ch), 0), "") << Logs();
        return;
    }
    if (!row.answer) {
        ZVAPI::CMutexLock lock(Call(ch)->GetChannelMutex());
        EXPECT_EQ(Call(ch)->AcceptCall(), 1) << Logs();
    }
    ASSERT_FALSE(WaitLine(Line("Connected", ch)).empty()) << Logs();
    // Our 200 has reached kamailio: any provisional reply of ours came before it.
    const uint64_t begin = ZVMonotonicMs();
    while (RepliesFromUs("200 INVITE") == 0 && ZVMonotonicMs() - begin < 10000)
        ZVSleep(20);
    EXPECT_EQ(RepliesFromUs("100 INVITE") > 0, row.want100) << Logs();
    EXPECT_EQ(RepliesFromUs("180 INVITE") > 0, row.want180) << Logs();
    ASSERT_FALSE(WaitLine(Line("Idle", ch), 60000).empty()) << Logs();
    events.WaitFor("CALL_CLOSED", 20000);
    bob.Wait(2000);
    bob.Stop();
    CheckAudio(ch, 5.0, row.name);
}

INSTANTIATE_TEST_SUITE_P(Options, CallKamailioFromBob,
                         ::testing::Values(AutoRow{"answer", 1, 1, 1, 0, true, true, false},
                                           AutoRow{"accept_and_ring", 1, 1, 0, 0, true, true, false},
                                           AutoRow{"accept_only", 1, 0, 0, 0, true, false, false},
                                           AutoRow{"ring_only", 0, 1, 0, 0, false, true, false},
                                           AutoRow{"do_not_disturb", 1, 1, 0, 1, true, false, true}),
                         [](const ::testing::TestParamInfo<AutoRow>& info) { return std::string(info.param.name); });

// --- CANCEL while the other side rings ---

TEST_F(CallKamailio, WeCancelWhileBobRings)
{
    ASSERT_NO_FATAL_FAILURE(StartAll(true));
    ASSERT_NO_FATAL_FAILURE(StartBob(false, 5.0));
    ASSERT_NO_FATAL_FAILURE(CallBob());
    ASSERT_FALSE(WaitLine(Line("Ringing", 0)).empty()) << Logs();
    {
        ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
        Call(0)->Disconnect();
    }
    const std::string idle = WaitLine(Line("Idle", 0));
    ASSERT_FALSE(idle.empty()) << Logs();
    printf("%s", idle.c_str());
    EXPECT_TRUE(events.WaitFor("CALL_CLOSED", 20000)) << Logs();
    EXPECT_GE(Occurrences(kamailio.Log(), "REQUEST CANCEL sip:bob@"), 1) << Logs();
    EXPECT_TRUE(WaitKamailioLog("REPLY 487 INVITE")) << Logs();
    EXPECT_EQ(WaitLine(Line("Connected", 0), 0), "") << Logs();
    EXPECT_TRUE(WaitStatus(0, ZV_CALL_IDLE, 10000)) << Logs();
}

TEST_F(CallKamailio, BobCancelsWhileWeRing)
{
    ASSERT_NO_FATAL_FAILURE(StartAll(true));
    ASSERT_NO_FATAL_FAILURE(StartBob(false, 5.0, true));
    const int ch = OfferedIndex(WaitLine("Offered CH "));
    ASSERT_GE(ch, 0) << Logs();
    // Our 180 has reached kamailio: bob hears ringing.
    const uint64_t begin = ZVMonotonicMs();
    while (RepliesFromUs("180 INVITE") == 0 && ZVMonotonicMs() - begin < 20000)
        ZVSleep(20);
    ASSERT_EQ(RepliesFromUs("180 INVITE"), 1) << Logs();
    ASSERT_TRUE(events.Send("hangup")) << Logs();
    const std::string idle = WaitLine(Line("Idle", ch));
    ASSERT_FALSE(idle.empty()) << Logs();
    printf("%s", idle.c_str());
    EXPECT_GE(Occurrences(kamailio.Log(), "REQUEST CANCEL sip:alice@"), 1) << Logs();
    EXPECT_TRUE(WaitKamailioLog("REPLY 487 INVITE from 127.0.0.1:" + std::to_string(server->GetSIPPort()))) << Logs();
    EXPECT_EQ(WaitLine(Line("Connected", ch), 0), "") << Logs();
    EXPECT_TRUE(WaitStatus(ch, ZV_CALL_IDLE, 10000)) << Logs();
}

// --- a wrong password: challenged again, and the call ends ---

TEST_F(CallKamailio, WrongPasswordEndsTheCallAfterTheSecondInvite)
{
    ASSERT_NO_FATAL_FAILURE(StartAll(true));
    ASSERT_NO_FATAL_FAILURE(StartBob(true, 5.0));
    {
        ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
        ASSERT_EQ(Call(0)->MakeCallEx("<sip:alice@127.0.0.1>", ("<sip:bob@" + Proxy() + ">").c_str(), nullptr,
                                      nullptr, "alice", "not-the-password", "127.0.0.1", kamailio.Port()),
                  1)
            << Logs();
    }
    const std::string idle = WaitLine(Line("Idle", 0));
    ASSERT_FALSE(idle.empty()) << Logs();
    EXPECT_EQ(idle.rfind(Line("Idle", 0) + "|CODE 407|", 0), 0u) << idle << Logs();
    EXPECT_EQ(RequestsFrom("INVITE", "alice"), 2) << Logs();
    EXPECT_EQ(Occurrences(kamailio.Log(), "CHALLENGE 407 alice"), 2) << Logs();
    EXPECT_EQ(events.Text().find("CALL_INCOMING"), std::string::npos) << Logs();
}

}  // namespace
