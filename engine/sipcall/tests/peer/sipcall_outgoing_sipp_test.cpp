// Calls our engine places with MakeCall, answered by sipp playing scenarios of ours: digest
// challenges checked by sipp's verifyauth, challenges we must give up on, a busy callee that
// checks our From, Contact and request URI, early media echoed back, a callee that never answers
// and one whose answer has no codec we know.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVSIPAccount.h"
#include "ZVSocketUtil.h"
#include "outgoing_fixture.h"
#include "peer_util.h"
#include "sdp_test_util.h"

using namespace ZVPeer;
using namespace outgoing_test;

namespace {

const char* kSipp = "/usr/bin/sipp";
const std::string kData = std::string(ZV_SIPCALL_TEST_DATA_DIR);

class OutgoingSipp : public OutgoingFixture {
protected:
    void SetUp() override
    {
        if (!HaveProgram(kSipp))
            GTEST_SKIP() << "sipp is not installed";
        OutgoingFixture::SetUp();
    }
    void TearDown() override
    {
        if (sipp)
            sipp->Stop(500);
        OutgoingFixture::TearDown();
    }

    // sipp as the callee at a free port with one of our scenarios; false when it did not start.
    bool StartSipp(const std::string& scenario, const std::vector<std::string>& extra)
    {
        port = FreeUdpPort();
        std::vector<std::string> argv = {kSipp, "-sf", kData + "/sipp/" + scenario, "-i", "127.0.0.1", "-p",
                                         std::to_string(port), "-mp", std::to_string(FreeEvenUdpRun(4)), "-cp",
                                         std::to_string(FreeUdpPort()), "-m", "1", "-nostdin", "-timeout", "60s",
                                         "-trace_err", "-error_file", dir.File("sipp_errors.log"), "-trace_msg",
                                         "-message_file", dir.File("sipp_msg.log")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        sipp = std::make_unique<CPeerProcess>();
        if (!sipp->Start(argv, dir.File("sipp.out"), dir.Path()))
            return false;
        // sipp binds its port before it reads anything; give it that moment.
        const uint64_t begin = ZVMonotonicMs();
        while (ZVIsUdpPortFree(port, "127.0.0.1") && ZVMonotonicMs() - begin < 10000)
            ZVSleep(20);
        return true;
    }
    std::string Callee() const { return "<sip:bob@127.0.0.1:" + std::to_string(port) + ">"; }
    // sipp's exit status once its scenario is over (0 when every check passed).
    int SippResult() { return sipp->Wait(20000); }
    std::string Diagnostics()
    {
        return ReadFile(dir.File("sipp.out")) + ReadFile(dir.File("sipp_errors.log")) +
               ReadFile(dir.File("sipp_msg.log"));
    }
    // An account at the callee's host with credentials that sipp checks.
    void AddAccount()
    {
        const std::string proxy = "127.0.0.1:" + std::to_string(port);
        ASSERT_NE(server->AddAccount("", "alice", "127.0.0.1", proxy.c_str(), "alice", "s3cret", 3600, 0, 0, 10, 1),
                  nullptr);
    }

    CTempDir dir;
    std::unique_ptr<CPeerProcess> sipp;
    uint16_t port = 0;
};

TEST_F(OutgoingSipp, BusyCalleeSeesAnonymousFromAndContact)
{
    ASSERT_TRUE(StartSipp("uas_busy_check.xml", {}));
    ASSERT_EQ(cc->MakeCall("", Callee().c_str()), 1);
    ASSERT_TRUE(WaitStatus(ZV_CALL_IDLE, 10000)) << Diagnostics();
    EXPECT_TRUE(WaitLine("Idle CH 0|CODE 486|DESC Busy Here\n")) << LastLine("Idle CH 0") << Diagnostics();
    EXPECT_EQ(SippResult(), 0) << Diagnostics();
}

// verifyauth recomputes our digest: a 486 after the second INVITE says it was right (a 403 that
// it was wrong).
TEST_F(OutgoingSipp, DigestAnswersCheckedBySipp)
{
    const char* challenges[] = {
        "Digest realm=\"sipp.test\", nonce=\"n1-auth\", algorithm=MD5, qop=\"auth\"",
        "Digest realm=\"sipp.test\", nonce=\"n2-authint\", algorithm=MD5, qop=\"auth-int\"",
        "Digest realm=\"sipp.test\", nonce=\"n3-noqop\", algorithm=MD5",
    };
    for (const char* challenge : challenges) {
        SCOPED_TRACE(challenge);
        ASSERT_TRUE(StartSipp("uas_digest.xml", {"-key", "challenge", challenge, "-key", "user", "alice", "-key",
                                                  "password", "s3cret"}));
        AddAccount();
        ASSERT_EQ(cc->MakeCall("", Callee().c_str()), 1);
        ASSERT_TRUE(WaitStatus(ZV_CALL_IDLE, 10000)) << Diagnostics();
        EXPECT_TRUE(WaitLine("Idle CH 0|CODE 486|DESC Busy Here\n")) << LastLine("Idle CH 0") << Diagnostics();
        EXPECT_EQ(SippResult(), 0) << Diagnostics();
        sipp->Stop(500);
        server->RemoveAccount(server->GetAccount(0));
    }
}

TEST_F(OutgoingSipp, ChallengesThatEndTheCall)
{
    struct Case {
        const char* scenario;
        const char* challenge;
        const char* log;  // a line the engine must have logged, or null
    };
    const Case cases[] = {
        {"uas_digest_refused.xml", "Digest realm=\"sipp.test\", nonce=\"n4\", algorithm=MD5, qop=\"x-token\"",
         "QOP(x-token) is not supported!"},
        {"uas_digest_again.xml", "Digest realm=\"sipp.test\", nonce=\"n5-same\", algorithm=MD5, qop=\"auth\"",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        sdp_test::LogCapture log;
        ASSERT_TRUE(StartSipp(c.scenario, {"-key", "challenge", c.challenge}));
        AddAccount();
        ASSERT_EQ(cc->MakeCall("", Callee().c_str()), 1);
        ASSERT_TRUE(WaitStatus(ZV_CALL_IDLE, 10000)) << Diagnostics();
        EXPECT_TRUE(WaitLine("Idle CH 0|CODE 401|DESC Unauthorized\n")) << LastLine("Idle CH 0") << Diagnostics();
        EXPECT_EQ(SippResult(), 0) << Diagnostics();
        if (c.log) {
            EXPECT_EQ(log.Count(c.log), 1);
        }
        sipp->Stop(500);
        server->RemoveAccount(server->GetAccount(0));
    }
}

// Early media with sipp echoing our RTP: the session the 183 opened stays for a 200 with the same
// codec and is opened again for another.
TEST_F(OutgoingSipp, EarlyMediaThenAnswerWithEcho)
{
    struct Case {
        const char* pt;
        const char* name;
        int codec;
        bool reopened;
    };
    const Case cases[] = {{"0", "PCMU", 0, false}, {"8", "PCMA", 8, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StartSipp("uas_early_media.xml", {"-rtp_echo", "-key", "pt", c.pt, "-key", "name", c.name}));
        ASSERT_EQ(cc->MakeCall("", Callee().c_str()), 1);
        ASSERT_TRUE(WaitSubState(ZV_SIPSUB_PROGRESS_RECEIVED, 10000)) << Diagnostics();
        ASSERT_TRUE(cc->IsRTPSessionOpen());
        const void* early = cc->GetRTPSession();
        ASSERT_TRUE(WaitStatus(ZV_CALL_CONNECTED, 10000)) << Diagnostics();
        EXPECT_TRUE(cc->IsRTPSessionOpen());
        EXPECT_EQ(cc->GetAudioCodec(), c.codec);
        if (!c.reopened) {
            EXPECT_EQ(cc->GetRTPSession(), early);
        }
        // Our media comes back from sipp's echo.
        const uint64_t begin = ZVMonotonicMs();
        while (cc->GetReceivedCount() == 0 && ZVMonotonicMs() - begin < 5000)
            ZVSleep(20);
        EXPECT_GT(cc->GetReceivedCount(), 0);
        ASSERT_EQ(cc->Disconnect(), 1);
        ASSERT_TRUE(WaitStatus(ZV_CALL_IDLE, 10000)) << Diagnostics();
        EXPECT_EQ(SippResult(), 0) << Diagnostics();
        sipp->Stop(500);
    }
}

TEST_F(OutgoingSipp, NoAnswerAfterTryingIsCancelledByTheCallTimer)
{
    ASSERT_TRUE(StartSipp("uas_trying_only.xml", {}));
    ASSERT_EQ(cc->MakeCall("", Callee().c_str()), 1);
    ASSERT_TRUE(WaitSubState(ZV_SIPSUB_TRYING_RECEIVED, 10000)) << Diagnostics();
    Advance(ZV_SIP_TIMER_TRYING_MS + 100);
    ASSERT_TRUE(WaitStatus(ZV_CALL_IDLE, 10000)) << Diagnostics();
    EXPECT_TRUE(WaitLine("Idle CH 0|CODE 504|DESC Trying Time-out\n")) << LastLine("Idle CH 0");
    EXPECT_EQ(SippResult(), 0) << Diagnostics();
}

TEST_F(OutgoingSipp, AnswerWithoutCommonCodecGetsAckAndBye)
{
    ASSERT_TRUE(StartSipp("uas_no_common_codec.xml", {}));
    ASSERT_EQ(cc->MakeCall("", Callee().c_str()), 1);
    ASSERT_TRUE(WaitStatus(ZV_CALL_IDLE, 10000)) << Diagnostics();
    EXPECT_TRUE(WaitLine("Idle CH 0|CODE 488|DESC Not Acceptable Here\n")) << LastLine("Idle CH 0");
    EXPECT_EQ(SippResult(), 0) << Diagnostics();
}

}  // namespace

namespace {

// We hold sipp and take it off hold: sipp checks that each re-INVITE goes to its Contact with the
// right direction; our side reports the hold and returns to the connected sub-state.
TEST_F(OutgoingSipp, HeldCalleeChecksOurReInvites)
{
    ASSERT_TRUE(StartSipp("uas_held.xml", {}));
    ASSERT_EQ(cc->MakeCall("", Callee().c_str()), 1);
    ASSERT_TRUE(WaitStatus(ZV_CALL_CONNECTED, 10000)) << Diagnostics();
    ASSERT_TRUE(WaitSubState(ZV_SIPSUB_CONNECTED, 10000)) << Diagnostics();
    ASSERT_EQ(cc->Hold(), 1);
    ASSERT_TRUE(WaitSubState(ZV_SIPSUB_HELD_BY_US, 10000)) << Diagnostics();
    EXPECT_TRUE(WaitLine("Holding CH 0|Status 1\n")) << Diagnostics();
    ASSERT_EQ(cc->Hold(), 1);
    ASSERT_TRUE(WaitSubState(ZV_SIPSUB_CONNECTED, 10000)) << Diagnostics();
    EXPECT_TRUE(WaitLine("Holding CH 0|Status 0\n")) << Diagnostics();
    EXPECT_TRUE(cc->IsRTPSessionOpen());
    ASSERT_EQ(cc->Disconnect(), 1);
    ASSERT_TRUE(WaitStatus(ZV_CALL_IDLE, 10000)) << Diagnostics();
    EXPECT_EQ(SippResult(), 0) << Diagnostics();
}

}  // namespace

namespace {

// sipp holds us, resumes us and re-INVITEs without an offer: it checks the direction of each of
// our answers and that our 200 offers when it did not; we report the hold and its end, and the
// call carries on until sipp hangs up.
TEST_F(OutgoingSipp, CalleeHoldsAndResumesUs)
{
    ASSERT_TRUE(StartSipp("uas_peer_holds.xml", {}));
    ASSERT_EQ(cc->MakeCall("", Callee().c_str()), 1);
    ASSERT_TRUE(WaitStatus(ZV_CALL_CONNECTED, 10000)) << Diagnostics();
    EXPECT_TRUE(WaitLine("Holding CH 0|Status 1\n", 10000)) << Diagnostics();
    EXPECT_TRUE(WaitLine("Holding CH 0|Status 0\n", 10000)) << Diagnostics();
    ASSERT_TRUE(WaitStatus(ZV_CALL_IDLE, 20000)) << Diagnostics();
    EXPECT_EQ(SippResult(), 0) << Diagnostics();
}

}  // namespace
