// Keys released on one of two linked channels go on to the other: by its own sending method, not
// over the UDP switch for RFC 2833 (the far ends exchange their events themselves), and never
// while the receiving channel's mutex is held, so two channels relaying to each other at once
// cannot deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sipdtmf_fixture.h"

using namespace sipdtmf_test;

namespace {

class DTMFRelayThreaded : public DTMFFixture {
protected:
    // Two channels linked by their media pipes; switched: as if bridged through the UDP switch.
    void Link(CZVSIPAPIChan* a, CZVSIPAPIChan* b, bool switched)
    {
        if (!switched) {
            ASSERT_EQ(a->JoinChannel(b), 0);
            return;
        }
        for (auto [side, other] : {std::pair{a, b}, std::pair{b, a}}) {
            ZVAPI::CMutexLock lock(side->GetChannelMutex());
            side->m_twoWayLink = 1;
            side->m_peerChannel = other;
            side->m_switchGroup = &m_fakeGroup;
        }
    }
    void Unlink(CZVSIPAPIChan* a, CZVSIPAPIChan* b, bool switched)
    {
        if (!switched) {
            a->LeaveJoin();
            return;
        }
        for (CZVSIPAPIChan* side : {a, b}) {
            ZVAPI::CMutexLock lock(side->GetChannelMutex());
            side->m_twoWayLink = 0;
            side->m_peerChannel = nullptr;
            side->m_switchGroup = nullptr;
        }
    }
    // A key as the call hands it over: an RFC 2833 end packet, under the channel mutex.
    static void Press(CZVSIPAPIChan* ch, char key, DWORD timestamp)
    {
        const int code = key == '*' ? 10 : key == '#' ? 11 : key - '0';
        const BYTE end[4] = {(BYTE)code, 0x8A, 0x03, 0xC0};
        ZVAPI::CMutexLock lock(ch->GetChannelMutex());
        DTMF(ch)->OnRTPEvent(end, 4, (WORD)timestamp, timestamp, false);
    }

private:
    int m_fakeGroup = 0;
};

TEST_F(DTMFRelayThreaded, RelayByMethodAndLink)
{
    struct Row {
        const char* name;
        int method;
        bool switched;
        bool relayed;
    };
    const Row rows[] = {
        {"RFC 2833 over media pipes", ZV_SIP_DTMF_RFC2833, false, true},
        {"method 3 over media pipes", ZV_SIP_DTMF_AUTO, false, true},
        {"INFO over media pipes", ZV_SIP_DTMF_INFO, false, true},
        {"RFC 2833 over the UDP switch", ZV_SIP_DTMF_RFC2833, true, false},
        {"method 3 over the UDP switch", ZV_SIP_DTMF_AUTO, true, false},
        {"INFO over the UDP switch", ZV_SIP_DTMF_INFO, true, true},
        {"in-band", ZV_SIP_DTMF_INBAND, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartWith(row.method);
        CZVSIPAPIChan* a = MakeChannel(1);
        CZVSIPAPIChan* b = MakeChannel(2);
        DTMF(a)->StartCollect(0, "", 0);
        Link(a, b, row.switched);
        HoldClock();
        // In-band keys come from the detector: a linked channel takes events only to relay them.
        Press(a, '5', 1000);
        // Nothing goes on under the mutex the press held: the timer sends it.
        EXPECT_EQ(DTMF(b)->Sent(), "");
        RunTimers(20);
        EXPECT_EQ(DTMF(b)->Sent(), row.relayed ? "5" : "");
        EXPECT_EQ(DTMF(a)->Sent(), "");
        // A link that ended before the timer ran relays nothing.
        Press(a, '6', 2000);
        Unlink(a, b, row.switched);
        RunTimers(20);
        EXPECT_EQ(DTMF(b)->Sent(), row.relayed ? "5" : "");
        TearDown();
    }
}

// Both channels take keys at once on their own threads, each under its own mutex, and relay them
// to each other on the global timer thread: every key arrives, nothing waits for ever.
TEST_F(DTMFRelayThreaded, TwoChannelsRelayToEachOtherAtOnce)
{
    constexpr int kKeys = 200;
    StartWith(ZV_SIP_DTMF_RFC2833, {}, false);
    RawPeer peerA, peerB;
    CZVSIPAPIChan* a = OpenCall(1, peerA, 101);
    CZVSIPAPIChan* b = OpenCall(2, peerB, 101);
    ASSERT_EQ(a->JoinChannel(b), 0);
    auto keys = [&](CZVSIPAPIChan* ch, char key) {
        for (int i = 0; i < kKeys; i++)
            Press(ch, key, 1000u + 960u * (DWORD)i);
    };
    std::thread ta(keys, a, '1'), tb(keys, b, '2');
    ta.join();
    tb.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A send is noted as it begins: the queues tell when the last one has ended.
    while ((Info(a)->GetRTPDTMFQueueCount() < 8 * kKeys || Info(b)->GetRTPDTMFQueueCount() < 8 * kKeys) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(DTMF(b)->Sent(), std::string(kKeys, '1'));
    EXPECT_EQ(DTMF(a)->Sent(), std::string(kKeys, '2'));
    // Each relayed key went out as 6 events and 2 pauses on the other call.
    EXPECT_EQ(Info(b)->GetRTPDTMFQueueCount(), 8 * kKeys);
    EXPECT_EQ(Info(a)->GetRTPDTMFQueueCount(), 8 * kKeys);
    a->LeaveJoin();
}

}  // namespace
