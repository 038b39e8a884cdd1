// Lateness of the global 1 ms timer over 5 s: how long after its due millisecond began each
// firing's callback ran (median, 99th percentile, worst). Beside it, in the same run, the lateness
// of a bare thread sleeping to the same absolute millisecond deadlines: what the system gives
// before any timer list is involved.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <thread>
#include <vector>

#include "ZVTimer.h"
#include "zvtick.h"

namespace {

constexpr uint64_t kRunMs = 5000;

struct Lateness {
    uint64_t startMs = 0;  // the millisecond the timer was started in
    uint64_t firing = 0;
    std::vector<uint32_t> us;
};

void OnTick(void* context, int32_t, DWORD)
{
    auto* l = static_cast<Lateness*>(context);
    const uint64_t now = ZVMonotonicUs();
    const uint64_t due = (l->startMs + ++l->firing) * 1000;  // the due tick begins here
    if (l->us.size() < l->us.capacity())
        l->us.push_back((uint32_t)(now - due));
}

void Report(benchmark::State& state, std::vector<uint32_t>& us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["max_us"] = us.back();
    state.counters["firings"] = (double)us.size();
}

void BM_GlobalTimer_1ms_Lateness(benchmark::State& state)
{
    for (auto _ : state) {
        Lateness l;
        l.us.reserve(kRunMs * 2);
        ZVTimerRecord* t = ZVTimerCreate(1, &OnTick, &l);
        // Start inside one millisecond, so that the first due tick is known exactly.
        for (;;) {
            const uint64_t before = ZVMonotonicMs();
            ZVTimerStart(t, 1, -1);
            if (ZVMonotonicMs() == before) {
                l.startMs = before;
                break;
            }
            ZVTimerStop(t);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRunMs));
        ZVTimerDelete(t);  // waits for a callback that runs now
        Report(state, l.us);
    }
}
BENCHMARK(BM_GlobalTimer_1ms_Lateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: a thread that sleeps to each millisecond boundary itself.
void BM_Ref_AbsoluteSleep_1ms_Lateness(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<uint32_t> us;
        us.reserve(kRunMs * 2);
        std::thread th([&] {
            uint64_t due = (ZVMonotonicUs() / 1000 + 1) * 1000;
            const uint64_t end = due + kRunMs * 1000;
            while (due < end) {
                struct timespec ts;
                ts.tv_sec = (time_t)(due / 1000000);
                ts.tv_nsec = (long)(due % 1000000) * 1000L;
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
                us.push_back((uint32_t)(ZVMonotonicUs() - due));
                due += 1000;
            }
        });
        th.join();
        Report(state, us);
    }
}
BENCHMARK(BM_Ref_AbsoluteSleep_1ms_Lateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
