// The ALSA backend against a device that paces itself: a PulseAudio null sink at 8000 Hz mono on a
// private socket, played into through ALSA's pulse plugin and captured back from its monitor. The
// buffers are driven as the engine drives them, one frame every 20 ms at absolute deadlines.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer_util.h"
#include "pulse_null_sink.h"
#include "zvplatformlog.h"
#include "zvsound.h"

namespace {

using namespace ZVPeer;

class SoundPulse : public PulseNullSinkSuite {};

// Writes frames as the engine's render write does (re-based at the next frame after the write
// cursor when the position leaves the writable window) and collects what capture delivered.
struct CDriver {
    CZVSoundBuffer* render = nullptr;
    CZVSoundBuffer* capture = nullptr;
    static constexpr DWORD F = 320;
    DWORD pos = 0, readPos = 0;
    bool valid = false;
    int rebases = 0;
    std::vector<short> captured;

    void Tick(const short* frame)
    {
        DWORD play = 0, write = 0;
        const DWORD B = render->GetSize();
        ASSERT_EQ(render->GetCursors(&play, &write), ZV_SOUND_OK);
        const DWORD ahead = (pos + B - write) % B;
        if (getenv("ZV_SOUND_TRACE"))
            fprintf(stderr, "play %u write %u pos %u ahead %u captured %zu\n", play, write, pos, ahead, captured.size());
        if (!valid || ahead >= 5 * F) {
            pos = (write / F + 1) * F % B;
            rebases += valid;
            valid = true;
        }
        ZVSoundLock lk;
        ASSERT_EQ(render->Lock(pos, F, &lk), ZV_SOUND_OK);
        memcpy(lk.part1, frame, lk.bytes1);
        if (lk.part2)
            memcpy(lk.part2, reinterpret_cast<const BYTE*>(frame) + lk.bytes1, lk.bytes2);
        render->Unlock(lk);
        pos = (pos + F) % B;

        DWORD cap = 0;
        ASSERT_EQ(capture->GetCursors(&cap, nullptr), ZV_SOUND_OK);
        const DWORD C = capture->GetSize();
        DWORD n = (cap + C - readPos) % C;
        if (n == 0)
            return;
        ASSERT_EQ(capture->Lock(readPos, n, &lk), ZV_SOUND_OK);
        captured.insert(captured.end(), reinterpret_cast<short*>(lk.part1), reinterpret_cast<short*>(lk.part1 + lk.bytes1));
        if (lk.part2)
            captured.insert(captured.end(), reinterpret_cast<short*>(lk.part2), reinterpret_cast<short*>(lk.part2 + lk.bytes2));
        capture->Unlock(lk);
        readPos = cap;
    }
};

TEST_F(SoundPulse, ToneComesBackAtItsLevelAndAStallIsRecovered)
{
    std::unique_ptr<CZVSoundDevice> rd(ZVSoundOpenDevice(ZV_SOUND_RENDER, "zvq"));
    std::unique_ptr<CZVSoundDevice> cd(ZVSoundOpenDevice(ZV_SOUND_CAPTURE, "zvqmon"));
    ASSERT_TRUE(rd && cd);
    ASSERT_STREQ(rd->Backend(), "alsa");
    std::unique_ptr<CZVSoundBuffer> render(rd->CreateBuffer(10240)), capture(cd->CreateBuffer(16000));
    ASSERT_TRUE(render && capture);
    render->SetPosition(0);
    ASSERT_EQ(render->Start(), ZV_SOUND_OK);
    ASSERT_EQ(capture->Start(), ZV_SOUND_OK);

    const std::vector<int16_t> tone = MakeTone(1000, -20.0, 4.0);
    CDriver drv;
    drv.render = render.get();
    drv.capture = capture.get();
    auto next = std::chrono::steady_clock::now();
    const auto begin = next;
    size_t frame = 0;
    auto run = [&](int ticks) {
        for (int i = 0; i < ticks; i++, frame++) {
            drv.Tick(&tone[(frame % (tone.size() / 160)) * 160]);
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    };
    run(100);
    const size_t beforeStall = drv.captured.size();
    const DWORD recoveriesBeforeStall = render->Recoveries();
    // The writer stalls for 300 ms: the device runs dry, and the next pass recovers it.
    next += std::chrono::milliseconds(300);
    std::this_thread::sleep_until(next);
    run(100);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    render->Stop();
    capture->Stop();

    fprintf(stderr, "paced: %.2f s, captured %zu samples, render recoveries %u, capture recoveries %u, re-bases %d\n",
            seconds, drv.captured.size(), render->Recoveries(), capture->Recoveries(), drv.rebases);
    fprintf(stderr, "render recoveries before the stall: %u\n", recoveriesBeforeStall);
    EXPECT_GT(render->Recoveries(), recoveriesBeforeStall);
    // Capture kept pace with the device: 4.3 s of audio within what the queues hold.
    EXPECT_NEAR((double)drv.captured.size(), seconds * 8000, 0.15 * 8000);
    const std::vector<int16_t> first(drv.captured.begin(), drv.captured.begin() + beforeStall);
    const CToneMeasure m = MeasureTone(first);
    fprintf(stderr, "tone before the stall: %.1f Hz at %.2f dBFS over %zu samples\n", m.frequency, m.rmsDbfs, m.samples);
    ASSERT_TRUE(m.ok);
    EXPECT_NEAR(m.frequency, 1000.0, 5.0);
    EXPECT_NEAR(m.rmsDbfs, -20.0, 0.5);
    EXPECT_GE(m.samples, 8000u);
    const std::vector<int16_t> after(drv.captured.begin() + beforeStall, drv.captured.end());
    const CToneMeasure m2 = MeasureTone(after);
    ASSERT_TRUE(m2.ok);
    EXPECT_NEAR(m2.rmsDbfs, -20.0, 0.5);
    // A loaded machine may make ticks late enough for a further xrun; each is recovered, and the
    // tone holds for long runs between them.
    EXPECT_GE(m2.samples, 4000u);
}

}  // namespace
