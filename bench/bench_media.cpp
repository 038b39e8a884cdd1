// The 20 ms media path, each figure in ns per 20 ms frame beside a plain memcpy of the same
// 320-byte frame measured in the same run: one tick of a channel DSP with a call's pipes, the tick
// of a 3-member and a 10-member conference room (members' frames in, mix-minus out, members' draws),
// and a jitter-buffer put + get.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "ZVConfMediaPipe.h"
#include "ZVConferDSP.h"
#include "ZVDSP.h"
#include "ZVEventInterface.h"
#include "ZVJitterBuffer.h"

namespace {

constexpr int kFrame = 320;

struct Speech {
    int16_t pcm[160];
    explicit Speech(double phase = 0)
    {
        for (int i = 0; i < 160; i++)
            pcm[i] = (int16_t)(6000 * std::sin(i * 0.19 + phase) + 2500 * std::sin(i * 0.71 + 1 + phase));
    }
};

void BM_Memcpy(benchmark::State& state)
{
    Speech in;
    alignas(8) BYTE out[kFrame];
    for (auto _ : state) {
        memcpy(out, in.pcm, kFrame);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy);

// What a call's tick moves: the decoded frame into the input pipe, the frame to send (file play or
// sound device) into the output pipe, and the applications that see both.
class CallApp : public CZVDSPApp {
public:
    void OnInputFrame(WORD, DWORD, const BYTE* data, int) override { sum += data[0]; }
    void OnOutputFrame(WORD, DWORD, const BYTE* data, int) override { sum += data[1]; }
    void OnTick(DWORD, const BYTE*, int length) override { sum += (unsigned)length; }
    unsigned sum = 0;
};

void BM_ChannelDSPTick(benchmark::State& state)
{
    CZVDSP dsp(nullptr, 0);
    CallApp call, audio;
    dsp.AddApp(&call);
    dsp.AddApp(&audio);
    dsp.StartTick(20);
    Speech decoded(0.3), played(1.1);
    TZVEvent tick{};
    tick.type = ZV_EVENT_MEDIA_TICK;
    for (auto _ : state) {
        call.PutInputFrame(0, 0, decoded.pcm, kFrame);
        audio.PutOutputFrame(0, 0, played.pcm, kFrame);
        dsp.Process(tick);
    }
    benchmark::DoNotOptimize(call.sum);
    dsp.RemoveApp(&call);
    dsp.RemoveApp(&audio);
}
BENCHMARK(BM_ChannelDSPTick);

void BM_ConferenceMix(benchmark::State& state)
{
    const int members = (int)state.range(0);
    CZVConferDSP room(nullptr);
    std::vector<std::unique_ptr<CZVDSP>> dsps;
    std::vector<Speech> voices;
    for (int i = 0; i < members; i++) {
        dsps.emplace_back(new CZVDSP(nullptr, 0));
        dsps.back()->JoinPipesBoth(&room);
        voices.emplace_back(0.4 * i);
    }
    CZVConfMediaPipe* pipe = room.GetConferencePipe();
    alignas(8) BYTE mix[kFrame], heard[kFrame];
    for (auto _ : state) {
        for (int i = 0; i < members; i++)
            pipe->Put(dsps[i]->GetInputPipe(), 0, 0, voices[i].pcm, kFrame);
        pipe->GetFrame(nullptr, nullptr, mix, kFrame);
        for (int i = 0; i < members; i++)
            dsps[i]->GetOutputPipe()->GetFrame(nullptr, nullptr, heard, kFrame);
        benchmark::DoNotOptimize(heard);
    }
    for (auto& d : dsps)
        d->LeavePipesBoth(&room);
}
BENCHMARK(BM_ConferenceMix)->Arg(3)->Arg(10);

void BM_JitterBufferPutGet(benchmark::State& state)
{
    CZVJitterBuffer jb;
    jb.Reconfigure(2, 25, kFrame, 20, false);
    Speech payload;
    alignas(8) BYTE out[kFrame];
    WORD seq = 1;
    DWORD now = 1000, ts = 0;
    // Two frames ahead, as a buffer at its minimum delay runs.
    jb.Put(seq++, ts += 160, payload.pcm, kFrame, now);
    jb.Put(seq++, ts += 160, payload.pcm, kFrame, now += 20);
    for (auto _ : state) {
        now += 20;
        jb.Put(seq++, ts += 160, payload.pcm, kFrame, now);
        WORD s;
        DWORD t;
        int n = jb.GetFrame(&s, &t, out, kFrame, false, now);
        benchmark::DoNotOptimize(n);
    }
    state.counters["delivered"] = (double)jb.GetStatistics().delivered / (double)state.iterations();
}
BENCHMARK(BM_JitterBufferPutGet);

}  // namespace

BENCHMARK_MAIN();
