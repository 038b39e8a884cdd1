// The SIP audio control's commands hold the channel mutex, then the control's own; its tick path
// holds only the control's own. A play that ends on the tick thread, while commands keep starting
// and stopping plays on another, must not wait for the channel mutex inside the control's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ZVAudioFileRecorder.h"
#include "ZVDSP.h"
#include "ZVSIPAudioControl.h"
#include "audio_test_files.h"
#include "sipcall_fixture.h"

using namespace sipcall_test;

namespace {

class SIPAudioThreaded : public CallFixture {};

TEST_F(SIPAudioThreaded, PlaysEndingOnTheTickWhileCommandsRun)
{
    zvaudiotest::TempDir dir("zvsipaudiothr");
    // One frame: each play ends on the tick after it starts.
    const std::string name = dir.File("short.wav");
    {
        CZVAudioFileRecorder r;
        ASSERT_TRUE(r.Open(name.c_str(), 0, ZV_CODING_LINEAR));
        const std::vector<BYTE> frame(320, 0x11);
        r.Write(frame.data(), (int)frame.size());
    }
    CZVSIPAPIChan* ch = MakeChannel(70);
    auto* audio = dynamic_cast<CZVSIPAudioControl*>(ch->GetAudioControl());
    ASSERT_NE(audio, nullptr);
    ASSERT_TRUE(ch->GetDSP()->StartTick(20));
    audio->AddAudioFile(name.c_str(), 0);

    constexpr int kRounds = 2000;
    std::atomic<int> finished{0};
    std::atomic<int> started{0};
    std::thread ticker([&] {
        TZVEvent tick{};
        tick.type = ZV_EVENT_MEDIA_TICK;
        for (int i = 0; i < kRounds * 2; ++i)
            ch->GetDSP()->Process(tick);
        finished++;
    });
    std::thread commands([&] {
        for (int i = 0; i < kRounds; ++i) {
            // As the command server runs a command: under the channel mutex.
            ZVAPI::CMutexLock lock(ch->GetChannelMutex());
            started += audio->PlayFile(0, 0);
            if (i % 3 == 0 && audio->GetPlayState() == ZV_AUDIO_PLAYING)
                audio->StopPlay(nullptr);
        }
        finished++;
    });
    // A deadlock never ends: report it rather than hang the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (finished.load() < 2) {
        if (std::chrono::steady_clock::now() > deadline) {
            fprintf(stderr, "the audio control's commands and its tick wait on each other\n");
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ticker.join();
    commands.join();
    EXPECT_GT(started.load(), 0);
    for (int i = 0; i < 10; ++i) {
        TZVEvent tick{};
        tick.type = ZV_EVENT_MEDIA_TICK;
        ch->GetDSP()->Process(tick);
    }
    EXPECT_EQ(audio->GetPlayState(), ZV_AUDIO_IDLE);
}

}  // namespace
