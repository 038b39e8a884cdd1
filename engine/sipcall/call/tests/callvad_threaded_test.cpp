// The call's voice-activity analysers while the media thread uses them and another thread closes
// and reopens them (as closing RTP on the SIP server's thread does): no analyser is freed in use
// (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ZVRTMB.h"
#include "callmedia_fixture.h"

using namespace callmedia_test;

namespace {

class CallVADThreaded : public MediaFixture {};

TEST_F(CallVADThreaded, AnalysersReopenedWhileTheMediaThreadUsesThem)
{
    Start({{"zvsrv.sip.on.in.vad", "1"}, {"zvsrv.sip.on.out.vad", "1"}});
    CZVSIPAPIChan* ch = MakeChannel(1);
    RecordingCall* cc = Call(ch);
    cc->SetCallStatus(ZV_CALL_CONNECTED);
    cc->OpenVADIn(160);
    cc->OpenVADOut(160);
    const auto tone = Tone(20);
    std::vector<int16_t> frame(tone);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    // The media thread's part, without the channel mutex: the analysers' own lock guards them.
    std::thread media([&] {
        int i = 0;
        while (!stop.load()) {
            const BYTE* data = (const BYTE*)frame.data();
            const int bytes = (int)(frame.size() * 2);
            if (i % 3 != 2) {
                cc->GetReceiveRing()->Write(data, (uint32_t)bytes);
                cc->OnOutgoingVAD(data, bytes);
            } else {
                cc->OnOutgoingVAD(nullptr, 0);
            }
            cc->OnIncomingVAD();
            i++;
            rounds++;
        }
    });
    for (int round = 0; round < 200; round++) {
        cc->CloseVADIn();
        cc->CloseVADOut();
        std::this_thread::yield();
        cc->OpenVADIn(160);
        cc->OpenVADOut(160);
        EXPECT_GE(cc->GetVADHangover(0), 0);
    }
    while (rounds.load() < 100)
        std::this_thread::yield();
    stop = true;
    media.join();
    EXPECT_GE(cc->GetVADHangover(1), 0);
}

}  // namespace
