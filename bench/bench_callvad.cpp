// One outgoing frame of a connected call through outgoing voice activity and the sent-audio hook
// in mode 3 (an environment that returns at once), beside the bare analyser's put and get and the
// two conversions the hook makes, on the same frame in the same run; and the heap allocations of
// the call's path per frame (none).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "ZVMediaCoding.h"
#include "ZVPcmAnalyzer.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPMediaHooks.h"
#include "ZVSampleUtil.h"
#include "alloc_count.h"
#include "call_pair.h"

namespace {

constexpr int kFrameSamples = 160;
constexpr int kFrameBytes = 2 * kFrameSamples;

void ReturnAtOnce(int, int, unsigned char*, int, int, int, const struct timespec*) {}

void BM_CallVAD_OutgoingFrameVADAndHookMode3(benchmark::State& state)
{
    const uint16_t first = zvbench::FreeEvenRun(8);
    if (!first) {
        state.SkipWithError("no free run of RTP ports");
        return;
    }
    zvbench::CCallPair pair;
    if (!pair.Start({{"zvsrv.sip.rtp.poll", "0"},
                     {"zvsrv.sip.on.out.vad", "1"},
                     {"zvsrv.sip.on.rtp.packet", "3"},
                     {"zvsrv.sip.rtpstartrange", std::to_string(first)},
                     {"zvsrv.sip.rtpendrange", std::to_string(first + 7)}})) {
        state.SkipWithError(pair.error().c_str());
        return;
    }
    // The ticks stand aside: this thread is the call's media path.
    pair.Hold();
    CZVSIPAPICC* call = zvbench::CCallPair::Call(pair.caller);
    const ZVSIPMediaHooks hooks{nullptr, nullptr, nullptr, ReturnAtOnce};
    ZVSIPSetMediaHooks(&hooks);

    int16_t tone[kFrameSamples];
    for (int i = 0; i < kFrameSamples; i++)
        tone[i] = (int16_t)(8000 * std::sin(2.0 * M_PI * 1000.0 * i / 8000.0));
    BYTE frame[kFrameBytes], scratch[2 * kFrameBytes];
    auto callFrame = [&] {
        memcpy(frame, tone, sizeof(frame));
        const int n = call->OnOutgoingVAD(frame, kFrameBytes);
        call->OnOutgoingAudioData(frame, kFrameBytes);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    };
    pcm_analyzer* bare = pcm_analyzer_new(20, 100);
    auto bareFrame = [&] {
        memcpy(frame, tone, sizeof(frame));
        pcm_analyzer_put(bare, frame, kFrameBytes);
        int room = 0;
        const int verdict = pcm_analyzer_get(bare, nullptr, &room);
        const int n = ZVConvertAudio(ZV_CODING_LINEAR_ALT, frame, kFrameBytes, ZV_CODING_LINEAR, scratch,
                                     (int)sizeof(scratch));
        ZVConvertAudio(ZV_CODING_LINEAR, scratch, n, ZV_CODING_LINEAR_ALT, frame, kFrameBytes);
        benchmark::DoNotOptimize(verdict);
        benchmark::ClobberMemory();
    };
    for (int i = 0; i < 200; i++) {
        callFrame();
        bareFrame();
    }
    ZVBenchStartCountingAllocations();
    for (int i = 0; i < 1000; i++)
        callFrame();
    const long allocations = ZVBenchStopCountingAllocations();

    // Blocks of each side in turn, so that both meet the same load of the machine; thread CPU
    // time, which other processes taking the core do not inflate.
    constexpr int kBlock = 256;
    double callNs = 0, bareNs = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        const double t0 = zvbench::ThreadCpuNs();
        for (int i = 0; i < kBlock; i++)
            callFrame();
        const double t1 = zvbench::ThreadCpuNs();
        for (int i = 0; i < kBlock; i++)
            bareFrame();
        const double t2 = zvbench::ThreadCpuNs();
        callNs += t1 - t0;
        bareNs += t2 - t1;
        state.SetIterationTime((t1 - t0) / 1e9 / kBlock);
        frames += kBlock;
    }
    ZVSIPSetMediaHooks(nullptr);
    pcm_analyzer_delete(bare);
    state.counters["call_ns_per_frame"] = callNs / (double)frames;
    state.counters["bare_ns_per_frame"] = bareNs / (double)frames;
    state.counters["ratio"] = bareNs > 0 ? callNs / bareNs : 0;
    state.counters["allocs_per_frame"] = (double)allocations / 1000.0;
}
BENCHMARK(BM_CallVAD_OutgoingFrameVADAndHookMode3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
