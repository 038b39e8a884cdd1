// Telephone events taken by the session's poll thread while the media clock ticks: the hook only
// queues them (it holds the session mutex, which the tick takes under the channel mutex), the tick
// hands them to the DTMF control; every key comes once, in order, and nothing deadlocks (run under
// ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "sipdtmf_fixture.h"

using namespace sipdtmf_test;

namespace {

class DTMFIntakeThreaded : public DTMFFixture {
protected:
    void TearDown() override
    {
        m_stop = true;
        if (m_span.joinable())
            m_span.join();
        DTMFFixture::TearDown();
    }
    void StartSpan(CZVSIPAPIChan* ch)
    {
        m_span = std::thread([this, ch] {
            while (!m_stop.load()) {
                ch->ProcessDSPTimers();
                ZVSleep(1);
            }
        });
    }
    std::atomic<bool> m_stop{false};
    std::thread m_span;
};

TEST_F(DTMFIntakeThreaded, KeysFromThePollThreadReachTheControlOnceInOrder)
{
    StartWith(ZV_SIP_DTMF_RFC2833, {{"zvsrv.sip.rtp.poll", "1"}}, false);
    RawPeer peer;
    CZVSIPAPIChan* ch = MakeChannel(1);
    InfoCall* cc = Info(ch);
    Prepare(cc, peer.Port());
    cc->SetDTMFPayload(101);
    cc->passEvents = true;
    ASSERT_EQ(cc->OpenRTPSession(), 1);
    ASSERT_EQ(DTMF(ch)->StartCollect(0, "", 0), 1);
    StartSpan(ch);
    const std::string keys = "0123456789*#0123456789*#";
    uint16_t seq = 100;
    uint32_t ts = 16000;
    for (char key : keys) {
        const int code = key == '*' ? 10 : key == '#' ? 11 : key - '0';
        // Three packets of the key and its end sent three times, as phones send them.
        for (int i = 0; i < 6; i++) {
            const bool end = i >= 3;
            const std::vector<uint8_t> payload = {(uint8_t)code, (uint8_t)(end ? 0x8A : 0x0A), 0x01,
                                                  (uint8_t)(0x40 * (i + 1))};
            const auto p = Packet(101, seq++, ts, 0x5151, payload, i == 0);
            peer.Send(p.data(), p.size(), cc->GetLocalRTPPort());
            // The channel's own traffic at the same time: its DTMF payload read and set again.
            if (i == 2)
                cc->SetDTMFPayload(101);
            ZVSleep(1);
        }
        ts += 1600;
    }
    std::string down;
    const uint64_t start = ZVMonotonicMs();
    for (;;) {
        down.clear();
        const std::string all = DTMF(ch)->Keys();
        for (size_t i = 0; i + 1 < all.size(); i++)
            if (all[i] == 'v' && (i == 0 || all[i - 1] == ' '))
                down += all[i + 1];
        if (down.size() >= keys.size() || ZVMonotonicMs() - start > 10000)
            break;
        ZVSleep(5);
    }
    EXPECT_EQ(down, keys);
    EXPECT_EQ(cc->CloseRTPSession(), 1);
}

}  // namespace
