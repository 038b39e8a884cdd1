// sipp calling the engine as it runs: the server's own channels, the real SIP event handler and
// call control. The auto options decide the replies, an INVITE without SDP gets our offer and the
// ACK's answer opens RTP, an unacknowledged 200 ends with BYE and 504, and only a Replaces naming
// a live call whole takes that call over.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZVCallState.h"
#include "ZVConfig.h"
#include "ZVEventLines.h"
#include "ZVObjectFactory.h"
#include "ZVRTPSIPCCSession.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPChannel.h"
#include "ZVSIPObjectFactory.h"
#include "ZVSIPServer.h"
#include "peer_util.h"
#include "zvtick.h"

using namespace ZVPeer;

namespace {

const char* kSipp = "/usr/bin/sipp";
const std::string kData = std::string(ZV_SIPCALL_TEST_DATA_DIR) + "/sipp/";

void SetKey(const char* key, const std::string& value) { CZVCfgInterface::SetString(key, value.c_str()); }

// Lines of the event interface.
struct EventLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void Receive(void* context, int, const char* line)
    {
        auto* self = static_cast<EventLines*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back(line);
    }
    // Waits for line: an event line comes a moment after the status change that caused it.
    bool Has(const std::string& line, int ms = 5000)
    {
        const uint64_t start = ZVMonotonicMs();
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (const std::string& l : lines)
                    if (l == line)
                        return true;
            }
            if (ZVMonotonicMs() - start > (uint64_t)ms)
                return false;
            ZVSleep(5);
        }
    }
};

// How often text occurs in a file's contents.
int Count(const std::string& contents, const std::string& text)
{
    int n = 0;
    for (size_t at = contents.find(text); at != std::string::npos; at = contents.find(text, at + 1))
        n++;
    return n;
}

// One sipp process with its own folder, ports and logs.
struct Sipp {
    CTempDir dir;
    std::unique_ptr<CPeerProcess> process;
    uint16_t mediaPort = 0;

    bool Start(const std::string& scenario, int serverPort, const std::vector<std::string>& keys = {})
    {
        mediaPort = FreeEvenUdpRun(4);
        std::vector<std::string> argv = {kSipp, "-sf", kData + scenario, "127.0.0.1:" + std::to_string(serverPort),
                                         "-i", "127.0.0.1", "-p", std::to_string(FreeUdpPort()), "-mp",
                                         std::to_string(mediaPort), "-cp", std::to_string(FreeUdpPort()), "-m", "1",
                                         "-nostdin", "-timeout", "60s", "-trace_err", "-error_file",
                                         dir.File("errors.log"), "-trace_msg", "-message_file",
                                         dir.File("messages.log")};
        argv.insert(argv.end(), keys.begin(), keys.end());
        process = std::make_unique<CPeerProcess>();
        return process->Start(argv, dir.File("sipp.out"), dir.Path());
    }
    std::string Messages() { return ReadFile(dir.File("messages.log")); }
    std::string Diagnostics()
    {
        return ReadFile(dir.File("sipp.out")) + ReadFile(dir.File("errors.log")) + Messages();
    }
};

class IncomingSipp : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveProgram(kSipp))
            GTEST_SKIP() << "sipp is not installed";
        const uint16_t rtp = FreeEvenUdpRun(8);
        ASSERT_NE(rtp, 0);
        for (auto [key, value] : std::vector<std::pair<const char*, std::string>>{
                 {"zvsrv.set.process.priority", "0"},
                 {"zvsrv.sip.ip.address", "127.0.0.1"},
                 {"zvsrv.sip.ip.port", "0"},
                 {"zvsrv.sip.public.ip.in.rtp", "127.0.0.1"},
                 {"zvsrv.sip.keep.alive.msg", "0"},
                 {"zvsrv.sip.reg.client.num", "0"},
                 {"zvsrv.sip.udp.switch.group", "0"},
                 {"zvsrv.sip.server.model", "1"},
                 {"zvsrv.sip.rtpstartrange", std::to_string(rtp)},
                 {"zvsrv.sip.rtpendrange", std::to_string(rtp + 7)}})
            SetKey(key, value);
        SetAuto(1, 1, 1, 0);
        ZVBindObjectMaker(CreateObjectByType, DestroyObjectByType);
        ZVSetObjectFactory(&m_record);
        ZVSetNetCmdServer("127.0.0.1", 0, 0);
        ZV_EVT_SetReceiver(&EventLines::Receive, &lines);
        server = new ZVSIPAPI::CZVSIPServer();
        ASSERT_TRUE(server->Init());
        ASSERT_TRUE(server->StartAll());
        ASSERT_EQ(server->GetChannelCount(), 2);
    }
    void TearDown() override
    {
        for (Sipp* s : {&first, &second})
            if (s->process)
                s->process->Stop(500);
        if (server) {
            server->StopAll();
            server->DestroyAll();
            delete server;
        }
        ZV_EVT_ClearReceiver(&EventLines::Receive, &lines);
        ZVClearNetCmdServer();
        CZVSIPAPICC::ClearAbandoned();
        ZVSetObjectFactory(nullptr);
        ZVBindObjectMaker(nullptr, nullptr);
        ZVSetTickOffset(0);
        SetAuto(1, 1, 0, 0);
        SetKey("zvsrv.sip.rtpstartrange", "28400");
        SetKey("zvsrv.sip.rtpendrange", "30000");
        SetKey("zvsrv.sip.public.ip.in.rtp", "");
        SetKey("zvsrv.sip.keep.alive.msg", "1");
    }

    static void SetAuto(int accept, int ring, int answer, int dnd)
    {
        SetKey("zvsrv.sip.callcontrol.auto.acceptcall", std::to_string(accept));
        SetKey("zvsrv.sip.callcontrol.auto.ringcall", std::to_string(ring));
        SetKey("zvsrv.sip.callcontrol.auto.answercall", std::to_string(answer));
        SetKey("zvsrv.sip.callcontrol.dnd", std::to_string(dnd));
    }

    CZVSIPAPICC* Call(int channel) const
    {
        return dynamic_cast<CZVSIPAPICC*>(server->GetChannelByIndex(channel)->GetCallControl());
    }

    // Waits until the call of channel is in the sub-state (and status, when not -1).
    bool WaitFor(int channel, int subState, int status = -1, int ms = 10000)
    {
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < (uint64_t)ms) {
            CZVSIPAPICC* cc = Call(channel);
            if (cc->GetSubState() == subState && (status < 0 || cc->GetCallStatus() == status))
                return true;
            ZVSleep(5);
        }
        return false;
    }

    // Waits until the call of channel runs its call timer for the sub-state.
    bool WaitForTimer(int channel, int subState, int ms = 10000)
    {
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < (uint64_t)ms) {
            CZVSIPAPICC* cc = Call(channel);
            {
                ZVAPI::CMutexLock lock(cc->GetChannelMutex());
                if (cc->GetTimerSubState() == subState)
                    return true;
            }
            ZVSleep(5);
        }
        return false;
    }

    ZVSIPAPI::CZVSIPServer* server = nullptr;
    EventLines lines;
    Sipp first, second;

private:
    ZVObjectFactory m_record{ZVCreateObject, ZVDestroyObject};
};

TEST_F(IncomingSipp, AutoOptionsDecideTheReplies)
{
    struct Row {
        const char* name;
        int accept, ring, answer, dnd;
        int trying, ringing, ok, busy;  // how many of each sipp received
    };
    const Row rows[] = {
        {"accept, ring, answer", 1, 1, 1, 0, 1, 1, 1, 0},
        {"ring and answer", 0, 1, 1, 0, 0, 1, 1, 0},
        {"accept and answer", 1, 0, 1, 0, 1, 0, 1, 0},
        {"do not disturb", 1, 1, 1, 1, 1, 0, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetAuto(row.accept, row.ring, row.answer, row.dnd);
        Sipp sipp;
        ASSERT_TRUE(sipp.Start("uac_call.xml", server->GetSIPPort(), {"-key", "extra", "X-Row: auto"}));
        ASSERT_EQ(sipp.process->Wait(30000), 0) << sipp.Diagnostics();
        const std::string messages = sipp.Messages();
        EXPECT_EQ(Count(messages, "SIP/2.0 100 Trying"), row.trying) << messages;
        EXPECT_EQ(Count(messages, "SIP/2.0 180 Ringing"), row.ringing) << messages;
        EXPECT_EQ(Count(messages, "SIP/2.0 486 Busy Here") > 0, row.busy > 0) << messages;
        EXPECT_EQ(Count(messages, "SIP/2.0 200 OK") > 0, row.ok > 0) << messages;
        ASSERT_TRUE(WaitFor(0, ZV_SIPSUB_IDLE, ZV_CALL_IDLE));
    }
}

TEST_F(IncomingSipp, InviteWithoutSdpGetsOurOfferAndTheAckAnswerOpensRtp)
{
    ASSERT_TRUE(first.Start("uac_late_offer.xml", server->GetSIPPort()));
    ASSERT_TRUE(WaitFor(0, ZV_SIPSUB_CONNECTED, ZV_CALL_CONNECTED)) << first.Diagnostics();
    CZVSIPAPICC* cc = Call(0);
    bool open = false;
    {
        ZVAPI::CMutexLock lock(cc->GetChannelMutex());
        open = cc->GetRTPSession() != nullptr;
        EXPECT_EQ(cc->GetRemoteRTPPort(), first.mediaPort);
        if (open) {
            EXPECT_EQ(cc->GetRTPSession()->GetPayloadType(), 0);
        }
    }
    EXPECT_TRUE(open);
    EXPECT_EQ(first.process->Wait(30000), 0) << first.Diagnostics();
}

TEST_F(IncomingSipp, UnacknowledgedOkEndsWithByeAnd504)
{
    ASSERT_TRUE(first.Start("uac_no_ack.xml", server->GetSIPPort()));
    ASSERT_TRUE(WaitFor(0, ZV_SIPSUB_OK_SENT)) << first.Diagnostics();
    // The sub-state changes a moment before the ACK timer starts, both under the channel's mutex:
    // the clock moves once the timer runs on it, else the timer would start past the move and
    // wait its time out in real time.
    ASSERT_TRUE(WaitForTimer(0, ZV_SIPSUB_OK_SENT)) << first.Diagnostics();
    ZVAdvanceTicks(ZV_SIP_TIMER_ACK_MS + 10);
    EXPECT_EQ(first.process->Wait(30000), 0) << first.Diagnostics();
    ASSERT_TRUE(WaitFor(0, ZV_SIPSUB_IDLE, ZV_CALL_IDLE));
    EXPECT_TRUE(lines.Has("Idle CH 0|CODE 504|DESC No ACK response, Time-out\n"));
    EXPECT_EQ(Count(first.Messages(), "BYE sip:alice@"), 1) << first.Messages();
}

TEST_F(IncomingSipp, OnlyAReplacesNamingTheLiveCallWholeTakesItOver)
{
    struct Row {
        const char* name;
        bool takesOver;
    };
    const Row rows[] = {{"exact", true}, {"wrong to-tag", false}, {"Call-ID prefix", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Sipp old, replacing;
        SetAuto(1, 1, 1, 0);
        ASSERT_TRUE(old.Start("uac_replaced.xml", server->GetSIPPort()));
        ASSERT_TRUE(WaitFor(0, ZV_SIPSUB_CONNECTED, ZV_CALL_CONNECTED)) << old.Diagnostics();
        std::string callId, ourTag, peerTag;
        {
            CZVSIPAPICC* cc = Call(0);
            ZVAPI::CMutexLock lock(cc->GetChannelMutex());
            callId = cc->GetSIPCallID();
            ourTag = cc->GetToTag();
            peerTag = cc->GetFromTag();
        }
        ASSERT_FALSE(callId.empty() || ourTag.empty() || peerTag.empty());
        std::string replaces = callId + ";to-tag=" + ourTag + ";from-tag=" + peerTag;
        if (std::string(row.name) == "wrong to-tag")
            replaces = callId + ";to-tag=" + ourTag + "x;from-tag=" + peerTag;
        else if (std::string(row.name) == "Call-ID prefix")
            replaces = callId.substr(0, 4) + ";to-tag=" + ourTag + ";from-tag=" + peerTag;
        // Only a Replaces may answer the new call by itself.
        SetAuto(1, 1, 0, 0);
        ASSERT_TRUE(replacing.Start("uac_call.xml", server->GetSIPPort(), {"-key", "extra", "Replaces: " + replaces}));
        if (row.takesOver) {
            EXPECT_EQ(replacing.process->Wait(30000), 0) << replacing.Diagnostics();
            EXPECT_EQ(old.process->Wait(30000), 0) << old.Diagnostics();
            // The old call got our BYE; it never had to hang up itself.
            EXPECT_EQ(Count(old.Messages(), "BYE sip:alice@"), 1) << old.Messages();
            EXPECT_EQ(Count(old.Messages(), "BYE sip:bob@"), 0) << old.Messages();
        } else {
            ASSERT_TRUE(WaitFor(1, ZV_SIPSUB_INVITE_RINGING_SENT, ZV_CALL_OFFERED)) << replacing.Diagnostics();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(Call(1)->GetCallStatus(), ZV_CALL_OFFERED);
            EXPECT_EQ(Call(0)->GetSubState(), ZV_SIPSUB_CONNECTED);
            EXPECT_EQ(Call(1)->Disconnect(), 1);
            EXPECT_EQ(replacing.process->Wait(30000), 0) << replacing.Diagnostics();
            EXPECT_EQ(Count(replacing.Messages(), "SIP/2.0 200 OK"), 0);
            // The old call is still up: we end it ourselves.
            EXPECT_EQ(Call(0)->GetSubState(), ZV_SIPSUB_CONNECTED);
            EXPECT_EQ(Call(0)->Disconnect(), 1);
            EXPECT_EQ(old.process->Wait(30000), 0) << old.Diagnostics();
        }
        ASSERT_TRUE(WaitFor(0, ZV_SIPSUB_IDLE, ZV_CALL_IDLE));
        ASSERT_TRUE(WaitFor(1, ZV_SIPSUB_IDLE, ZV_CALL_IDLE));
    }
}

}  // namespace
