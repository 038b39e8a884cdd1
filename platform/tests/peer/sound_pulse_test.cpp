// The ALSA backend against a device that paces itself: a PulseAudio null sink at 8000 Hz mono on a
// private socket, played into through ALSA's pulse plugin and captured back from its monitor. The
// buffers are driven as the engine drives them, one frame every 20 ms at absolute deadlines.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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
    // The first read that found audio and the last read, and what had been captured by each:
    // between them the device delivered at its rate, whenever it began after its start.
    std::chrono::steady_clock::time_point firstRead, lastRead;
    size_t capturedAtFirstRead = 0;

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
        const auto now = std::chrono::steady_clock::now();
        const DWORD C = capture->GetSize();
        DWORD n = (cap + C - readPos) % C;
        if (n == 0)
            return;
        lastRead = now;
        ASSERT_EQ(capture->Lock(readPos, n, &lk), ZV_SOUND_OK);
        captured.insert(captured.end(), reinterpret_cast<short*>(lk.part1), reinterpret_cast<short*>(lk.part1 + lk.bytes1));
        if (lk.part2)
            captured.insert(captured.end(), reinterpret_cast<short*>(lk.part2), reinterpret_cast<short*>(lk.part2 + lk.bytes2));
        capture->Unlock(lk);
        readPos = cap;
        if (capturedAtFirstRead == 0) {
            firstRead = now;
            capturedAtFirstRead = captured.size();
        }
    }
};

// The tone's frequency as the median over its 20 ms blocks: a block that holds a writer's
// re-base (a jump of phase) counts as one block, not as a shift of the whole run.
double MedianBlockFrequency(const std::vector<int16_t>& x, int rate = 8000)
{
    const size_t block = (size_t)rate / 50;
    std::vector<double> found;
    for (size_t b = 0; b + block <= x.size(); b += block) {
        double first = -1, last = -1;
        int crossings = 0;
        for (size_t i = b + 1; i < b + block; ++i) {
            if (x[i - 1] < 0 && x[i] >= 0) {
                const double t = (double)(i - 1) + (double)(-x[i - 1]) / (double)(x[i] - x[i - 1]);
                if (first < 0)
                    first = t;
                last = t;
                ++crossings;
            }
        }
        if (crossings >= 4)
            found.push_back((crossings - 1) * (double)rate / (last - first));
    }
    if (found.empty())
        return 0;
    std::nth_element(found.begin(), found.begin() + found.size() / 2, found.end());
    return found[found.size() / 2];
}

TEST_F(SoundPulse, ToneComesBackAtItsLevelAndAStallIsRecovered)
{
    std::unique_ptr<CZVSoundDevice> rd(ZVSoundOpenDevice(ZV_SOUND_RENDER, "zvq"));
    std::unique_ptr<CZVSoundDevice> cd(ZVSoundOpenDevice(ZV_SOUND_CAPTURE, "zvqmon"));
    ASSERT_TRUE(rd && cd);
    ASSERT_STREQ(rd->Backend(), "alsa");
    std::unique_ptr<CZVSoundBuffer> render(rd->CreateBuffer(10240)), capture(cd->CreateBuffer(16000));
    ASSERT_TRUE(render && capture);
    render->SetPosition(0);
    const std::vector<int16_t> tone = MakeTone(1000, -20.0, 4.0);
    CDriver drv;
    drv.render = render.get();
    drv.capture = capture.get();
    ASSERT_EQ(render->Start(), ZV_SOUND_OK);
    ASSERT_EQ(capture->Start(), ZV_SOUND_OK);
    auto next = std::chrono::steady_clock::now();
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
    const int rebasesBeforeStall = drv.rebases;
    // The writer stalls for 300 ms: the device runs dry, and the next pass recovers it.
    next += std::chrono::milliseconds(300);
    std::this_thread::sleep_until(next);
    run(100);
    // Capture kept pace with the device: between the first read that found audio and the last
    // read, what came is the time between them at 8000 Hz within what the queues hold, however
    // late the machine ran this thread or began the device.
    const double between = std::chrono::duration<double>(drv.lastRead - drv.firstRead).count();
    const double delivered = (double)(drv.captured.size() - drv.capturedAtFirstRead);
    render->Stop();
    capture->Stop();

    fprintf(stderr,
            "paced: captured %zu samples, %.0f of them in the %.2f s between the first and the last read, render "
            "recoveries %u, capture recoveries %u, re-bases %d\n",
            drv.captured.size(), delivered, between, render->Recoveries(), capture->Recoveries(), drv.rebases);
    fprintf(stderr, "before the stall: render recoveries %u, re-bases %d\n", recoveriesBeforeStall, rebasesBeforeStall);
    EXPECT_GT(render->Recoveries(), recoveriesBeforeStall);
    EXPECT_LE(delivered, between * 8000 + 0.15 * 8000) << "more than the device delivered";
    if (capture->Recoveries() == 0) {
        EXPECT_GE(delivered, between * 8000 - 0.15 * 8000) << "capture lost audio";
    }
    const std::vector<int16_t> first(drv.captured.begin(), drv.captured.begin() + beforeStall);
    const CToneMeasure m = MeasureTone(first);
    fprintf(stderr, "tone before the stall: %.1f Hz (median of blocks %.1f Hz) at %.2f dBFS over %zu samples\n",
            m.frequency, MedianBlockFrequency(first), m.rmsDbfs, m.samples);
    ASSERT_TRUE(m.ok);
    EXPECT_NEAR(MedianBlockFrequency(first), 1000.0, 5.0);
    EXPECT_NEAR(m.rmsDbfs, -20.0, 0.5);
    // The tone runs unbroken unless the writer missed its pace (a re-base or a recovered xrun,
    // each a break in what the device played).
    if (rebasesBeforeStall == 0 && recoveriesBeforeStall == 0) {
        EXPECT_GE(m.samples, 8000u);
    }
    const std::vector<int16_t> after(drv.captured.begin() + beforeStall, drv.captured.end());
    const CToneMeasure m2 = MeasureTone(after);
    ASSERT_TRUE(m2.ok);
    EXPECT_NEAR(m2.rmsDbfs, -20.0, 0.5);
    // The stall's xrun and the writer's re-base after it are the one break expected; a loaded
    // machine may make ticks late enough for more, each recovered, and the tone then holds for
    // shorter runs between them.
    if (drv.rebases - rebasesBeforeStall <= 1 && render->Recoveries() - recoveriesBeforeStall <= 1) {
        EXPECT_GE(m2.samples, 4000u);
    }
}

}  // namespace
