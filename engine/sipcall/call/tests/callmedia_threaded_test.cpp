// The call's RTP session with its poll thread while packets keep arriving: closing, reopening and
// ending the channel never let a hook run on what is gone (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ZVRTPSIPCCSession.h"
#include "callmedia_fixture.h"

using namespace callmedia_test;

namespace {

class CallMediaThreaded : public MediaFixture {
protected:
    // Two far ends, the announced one and another, sending until stopped.
    void StartSenders(WORD port)
    {
        m_senders = std::thread([this, port] {
            RawPeer a, b;
            const std::vector<uint8_t> payload(160, 0xD0);
            uint16_t seq = 0;
            while (!m_stop.load()) {
                for (int i = 0; i < 4; i++, seq++) {
                    auto p = Packet(0, seq, 160u * seq, 0xABCD, payload);
                    (i == 3 ? b : a).Send(p.data(), p.size(), port);
                }
                m_sent += 4;
                ZVSleep(1);
            }
        });
    }
    // The span thread's work: the channel DSP's timers about every millisecond.
    void StartSpan(CZVSIPAPIChan* ch)
    {
        m_span = std::thread([this, ch] {
            while (!m_stop.load()) {
                ch->ProcessDSPTimers();
                ZVSleep(1);
            }
        });
    }
    void StopThreads()
    {
        m_stop = true;
        if (m_senders.joinable())
            m_senders.join();
        if (m_span.joinable())
            m_span.join();
    }
    void TearDown() override
    {
        StopThreads();
        MediaFixture::TearDown();
    }

    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sent{0};
    std::thread m_senders, m_span;
};

TEST_F(CallMediaThreaded, CloseAndReopenWhileThePollThreadDelivers)
{
    Start({{"zvsrv.sip.rtp.poll", "1"}});
    CZVSIPAPIChan* ch = MakeChannel(1);
    RecordingCall* cc = Call(ch);
    RawPeer far;
    Prepare(cc, far.Port());
    ASSERT_EQ(cc->OpenRTPSession(), 1);
    StartSenders(cc->GetLocalRTPPort());
    StartSpan(ch);
    for (int round = 0; round < 40; round++) {
        ZVSleep(round % 4);
        EXPECT_EQ(cc->CloseRTPSession(), 1);
        EXPECT_FALSE(cc->IsRTPSessionOpen());
        // The peer moves now and then: the symmetric-RTP state is reset under the session mutex.
        cc->SetRemoteRTP("127.0.0.1", (WORD)(far.Port() + (round & 1)));
        ASSERT_EQ(cc->OpenRTPSession(), 1);
        ZVSleep(2);
    }
    // Packets arrived all along and were taken in.
    auto received = [&] {
        ZVAPI::CMutexLock lock(ch->GetChannelMutex());
        return cc->GetReceivedCount();
    };
    const int before = received();
    ZVSleep(100);
    EXPECT_GT(m_sent.load(), 0);
    EXPECT_GT(received(), before);
    // The call reset while its session runs, then the channel goes with the session still open.
    cc->ResetCallInfo();
    m_stop = true;
    if (m_span.joinable())
        m_span.join();
    ch->Stop();
    StopThreads();
}

}  // namespace
