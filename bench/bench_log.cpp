// Cost of a log call on the caller's thread: a line the level filters out, and a line formatted
// and queued for the writer; beside snprintf of the same text into a buffer, the least any log
// line costs.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "ZVGlobals.h"
#include "ZVLog.h"

namespace {

// The module log stays closed: lines up to level 4 are queued, and nothing drains the queue, so
// the benchmark empties it itself now and then (the cost of that is spread over many calls).
constexpr int kClearEvery = 1024;

void BM_Log_FilteredOut(benchmark::State& state)
{
    ZVModuleGlobalsInit();
    int i = 0;
    for (auto _ : state)
        CZVLogInterface::Log(5, "channel %d: call from %s answered after %d ms", i++, "sip:alice@192.0.2.10", 1234);
}
BENCHMARK(BM_Log_FilteredOut);

void BM_Log_Queued(benchmark::State& state)
{
    ZVModuleGlobalsInit();
    TCQueue<zv_log_str>* queue = ZVGetLogQueue();
    int i = 0;
    for (auto _ : state) {
        CZVLogInterface::Log(3, "channel %d: call from %s answered after %d ms", i++, "sip:alice@192.0.2.10", 1234);
        if (i % kClearEvery == 0)
            queue->Clear();
    }
    queue->Clear();
}
BENCHMARK(BM_Log_Queued);
BENCHMARK(BM_Log_Queued)->Threads(4)->UseRealTime();

// Reference: formatting the same text into a stack buffer, nothing else.
void BM_Ref_Snprintf(benchmark::State& state)
{
    char text[1024];
    int i = 0;
    for (auto _ : state) {
        snprintf(text, sizeof(text), "channel %d: call from %s answered after %d ms", i++, "sip:alice@192.0.2.10", 1234);
        benchmark::DoNotOptimize(text);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Ref_Snprintf);

}  // namespace

BENCHMARK_MAIN();
