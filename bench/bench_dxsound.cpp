// Cost of one 20 ms tick of the sound cycle on the manual device (render write, capture, echo
// step, send into the pipe), in echo modes 0 and 4, beside the bare speexdsp pair
// (speex_echo_playback + speex_echo_capture) that mode 4's echo step rests on. Frames come from
// the simulated 30 ms echo path, so the canceller adapts as in a call.
#include <benchmark/benchmark.h>

#include <speex/speex_echo.h>

#include <cstring>
#include <string>
#include <vector>

#include "echo_frames.h"
#include "ZVConfig.h"
#include "ZVDxDSP.h"
#include "ZVEventInterface.h"
#include "ZVSIPSoundApp.h"
#include "zvsound.h"

namespace {

using zvbench::CFrames;
using zvbench::Frames;
using zvbench::kFrame;

void SoundTick(benchmark::State& state, int mode)
{
    const std::string name = "bench" + std::to_string(mode);
    CZVCfgInterface::SetString("zvsrv.sip.dxsound.device", ("manual:" + name).c_str());
    CZVDxDSP::SetThreadless(true);
    {
        CZVDxDSP dsp(nullptr);
        CZVDXSoundApp app(nullptr);
        dsp.AddApp(&app);
        ZVSoundSettings s;
        s.echoMode = mode;
        app.SetSettings(s);
        const int format[3] = {7, 3, 112};
        app.SetFormat(nullptr, format, 20);
        dsp.StartTick(20);
        app.AddClient(nullptr);
        TZVEvent tick{};
        tick.type = ZV_EVENT_MEDIA_TICK;
        short played[kFrame * 4];
        CFrames& f = Frames();
        for (auto _ : state) {
            f.Next();
            app.PutRenderData(reinterpret_cast<const BYTE*>(f.far), (int)sizeof(f.far));
            ZVSoundManualFeedCapture(name.c_str(), f.mic, kFrame);
            ZVSoundManualAdvance(name.c_str(), kFrame * 2, kFrame * 2);
            dsp.Process(tick);
            benchmark::DoNotOptimize(ZVSoundManualTakeRendered(name.c_str(), played, kFrame * 4));
            // What the cycle sent; no channel draws it here.
            dsp.GetOutputPipe()->Reset();
        }
        app.RemoveClient(nullptr);
        dsp.RemoveApp(&app);
    }
    CZVDxDSP::SetThreadless(false);
    CZVCfgInterface::SetString("zvsrv.sip.dxsound.device", "");
}

void BM_SoundTickMode0(benchmark::State& state) { SoundTick(state, 0); }
void BM_SoundTickMode4(benchmark::State& state) { SoundTick(state, 4); }

// The reference: mode 4's echo work alone.
void BM_BareSpeexPair(benchmark::State& state)
{
    CFrames& f = Frames();
    SpeexEchoState* st = speex_echo_state_init(kFrame, 2560);
    int rate = 8000;
    speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    short out[kFrame];
    for (auto _ : state) {
        f.Next();
        speex_echo_playback(st, f.far);
        speex_echo_capture(st, f.mic, out);
        benchmark::DoNotOptimize(out);
    }
    speex_echo_state_destroy(st);
}

BENCHMARK(BM_SoundTickMode0);
BENCHMARK(BM_SoundTickMode4);
BENCHMARK(BM_BareSpeexPair);

}  // namespace

BENCHMARK_MAIN();
