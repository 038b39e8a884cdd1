// The sound cycle ticking on one thread while commands join and leave channels, mute the
// microphone and restart the device on another, as the command server does under the channel's
// mutex.
#include <chrono>
#include <thread>

#include "dxsound_fixture.h"

using namespace dxsound_test;

namespace {

class DxSoundThreaded : public DxFixture {};

TEST_F(DxSoundThreaded, CycleRunsWhileClientsComeAndGo)
{
    ASSERT_NE(Device(), nullptr);
    constexpr int kRounds = 300;
    std::atomic<int> finished{0};
    std::thread ticker([&] {
        for (int i = 0; i < kRounds * 4; ++i) {
            FeedMic(SequenceFrame(i));
            Tick();
        }
        finished++;
    });
    std::thread commands([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Rounds take channels 0, 1, 2 in turn but only even rounds stop theirs, so channel 0
            // joined in round 3 is started again in round 6 while still joined.
            const int ch = i % 3;
            {
                // Scoped so that the mute and the restart below run without the channel's mutex.
                ZVAPI::CMutexLock lock(Channel(ch)->GetChannelMutex());
                server->StartDXAudio(ch);
            }
            server->SetDxCaptureMute(i & 1);
            if (i % 50 == 0)
                server->RestartDxSound();
            ZVAPI::CMutexLock lock(Channel(ch)->GetChannelMutex());
            if (i % 2 == 0)
                server->StopDXAudio(ch);
        }
        finished++;
    });
    // A deadlock would make join() hang for good, so the wait polls a counter and aborts the
    // process after 120 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (finished.load() < 2) {
        if (std::chrono::steady_clock::now() > deadline) {
            fprintf(stderr, "the sound cycle and the sound-device commands wait on each other\n");
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ticker.join();
    commands.join();
    // Odd rounds 297 and 299 leave channels 0 and 2 joined; stopping all three must bring the
    // client count to zero and end the device.
    for (int ch = 0; ch < 3; ch++)
        server->StopDXAudio(ch);
    EXPECT_EQ(App()->GetClientCount(), 0);
    EXPECT_FALSE(App()->IsStarted());
}

}  // namespace
