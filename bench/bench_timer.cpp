// Lateness of the global timer thread, the one the engine's timers run on: how long after its due
// millisecond began each firing's callback ran (median, 99th percentile, worst).
// - 1000 one-shot timers of random due times over 10 s (ZV_TIMER_SECONDS sets another length) on
//   an idle engine (its SIP server with two channels running in this process, no call), beside a
//   bare thread sleeping to the same absolute deadlines over the same seconds. Target: p99 at most
//   1 ms.
// - A 1 ms periodic timer over 5 s, beside a bare thread sleeping to each millisecond.
// The bare threads show what the system gives before any timer list is involved.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZVConfig.h"
#include "ZVObjectFactory.h"
#include "ZVSIPObjectFactory.h"
#include "ZVSIPServer.h"
#include "ZVTimer.h"
#include "zvtick.h"

namespace {


// --- random one-shot timers on an idle engine ---

constexpr int kTimers = 1000;
constexpr double kMaxP99Us = 1000;

int TimerSeconds()
{
    const char* s = getenv("ZV_TIMER_SECONDS");
    const int n = s ? atoi(s) : 0;
    return n > 0 && n <= 600 ? n : 10;
}

// The engine's SIP server on loopback with two channels and nothing to do, its threads running
// beside the timer thread as in the engine program.
class CIdleEngine {
public:
    bool Start()
    {
        const std::pair<const char*, const char*> settings[] = {
            {"zvsrv.set.process.priority", "0"},   {"zvsrv.sip.ip.address", "127.0.0.1"},
            {"zvsrv.sip.ip.port", "0"},            {"zvsrv.sip.public.ip.in.rtp", "127.0.0.1"},
            {"zvsrv.sip.reg.client.num", "0"},     {"zvsrv.sip.server.model", "1"},
            {"zvsrv.sip.boardnum.per.server", "1"}, {"zvsrv.sip.spannum.per.board", "1"},
            {"zvsrv.sip.channum.per.span", "2"},
        };
        for (const auto& [key, value] : settings)
            CZVCfgInterface::SetString(key, value);
        ZVBindObjectMaker(CreateObjectByType, DestroyObjectByType);
        ZVSetObjectFactory(&m_factory);
        m_server = new ZVSIPAPI::CZVSIPServer();
        return m_server->Init() && m_server->StartAll();
    }
    ~CIdleEngine()
    {
        if (m_server) {
            m_server->StopAll();
            m_server->DestroyAll();
            delete m_server;
        }
        ZVSetObjectFactory(nullptr);
        ZVBindObjectMaker(nullptr, nullptr);
    }

private:
    ZVObjectFactory m_factory{ZVCreateObject, ZVDestroyObject};
    ZVSIPAPI::CZVSIPServer* m_server = nullptr;
};

struct OneShot {
    uint64_t dueUs = 0;  // the due millisecond begins here
    std::atomic<int64_t> lateUs{-1};
};

void OnOneShot(void* context, int32_t, DWORD)
{
    auto* t = static_cast<OneShot*>(context);
    t->lateUs.store((int64_t)(ZVMonotonicUs() - t->dueUs));
}

struct Percentiles {
    double median = 0, p99 = 0, worst = 0;
    size_t count = 0;
};

Percentiles Summarize(std::vector<int64_t> us)
{
    Percentiles p;
    p.count = us.size();
    if (us.empty())
        return p;
    std::sort(us.begin(), us.end());
    p.median = (double)us[us.size() / 2];
    p.p99 = (double)us[std::min(us.size() - 1, us.size() * 99 / 100)];
    p.worst = (double)us.back();
    return p;
}

void BM_GlobalTimer_1000RandomOneShots_IdleEngine(benchmark::State& state)
{
    const int seconds = TimerSeconds();
    for (auto _ : state) {
        CIdleEngine engine;
        if (!engine.Start()) {
            state.SkipWithError("the engine's SIP server did not start");
            return;
        }
        std::vector<OneShot> shots(kTimers);
        std::vector<ZVTimerRecord*> records(kTimers, nullptr);
        std::mt19937 pick(45);
        // From 100 ms on: every timer is started, and the bare sleeper with them, before the first
        // falls due.
        std::uniform_int_distribution<int32_t> delay(100, seconds * 1000);
        for (int i = 0; i < kTimers; i++) {
            records[(size_t)i] = ZVTimerCreate(i, &OnOneShot, &shots[(size_t)i]);
            if (!records[(size_t)i]) {
                state.SkipWithError("no timer record");
                return;
            }
        }
        std::vector<uint64_t> deadlinesUs;
        deadlinesUs.reserve(kTimers);
        for (int i = 0; i < kTimers; i++) {
            const int32_t ms = delay(pick);
            // Started inside one millisecond, so that its due millisecond is known exactly.
            for (;;) {
                const uint64_t before = ZVMonotonicMs();
                shots[(size_t)i].dueUs = (before + (uint64_t)ms) * 1000;
                ZVTimerStart(records[(size_t)i], ms, 1);
                if (ZVMonotonicMs() == before)
                    break;
                ZVTimerStop(records[(size_t)i]);
            }
            deadlinesUs.push_back(shots[(size_t)i].dueUs);
        }
        // The bare sleeper goes through the same deadlines meanwhile.
        std::sort(deadlinesUs.begin(), deadlinesUs.end());
        std::vector<int64_t> bare;
        bare.reserve(deadlinesUs.size());
        std::thread sleeper([&] {
            for (const uint64_t due : deadlinesUs) {
                struct timespec ts;
                ts.tv_sec = (time_t)(due / 1000000);
                ts.tv_nsec = (long)(due % 1000000) * 1000L;
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
                }
                bare.push_back((int64_t)(ZVMonotonicUs() - due));
            }
        });
        sleeper.join();
        // The last timer is due by now; a late one gets two more seconds.
        const uint64_t giveUp = ZVMonotonicMs() + 2000;
        auto allFired = [&] {
            for (const OneShot& s : shots)
                if (s.lateUs.load() < 0)
                    return false;
            return true;
        };
        while (!allFired() && ZVMonotonicMs() < giveUp)
            ZVSleep(10);
        for (ZVTimerRecord* r : records)
            ZVTimerDelete(r);
        std::vector<int64_t> ours;
        int missing = 0;
        for (const OneShot& s : shots) {
            if (s.lateUs.load() >= 0)
                ours.push_back(s.lateUs.load());
            else
                missing++;
        }
        const Percentiles o = Summarize(ours), b = Summarize(bare);
        const bool ok = missing == 0 && o.p99 <= kMaxP99Us;
        printf("%d one-shot timers over %d s, lateness after the due millisecond began (us): "
               "global timer median %.0f p99 %.0f worst %.0f%s; bare sleeper median %.0f p99 %.0f worst %.0f; "
               "p99 ratio %.2fx; target p99 <= %.0f us: %s\n",
               kTimers, seconds, o.median, o.p99, o.worst,
               missing ? (", " + std::to_string(missing) + " never fired").c_str() : "", b.median, b.p99, b.worst,
               b.p99 > 0 ? o.p99 / b.p99 : 0.0, kMaxP99Us, ok ? "ok" : "MISSED");
        state.counters["median_us"] = o.median;
        state.counters["p99_us"] = o.p99;
        state.counters["max_us"] = o.worst;
        state.counters["unfired"] = missing;
        state.counters["bare_median_us"] = b.median;
        state.counters["bare_p99_us"] = b.p99;
        state.counters["bare_max_us"] = b.worst;
    }
}
BENCHMARK(BM_GlobalTimer_1000RandomOneShots_IdleEngine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- a 1 ms periodic timer ---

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
        // Start inside one millisecond, so that the first due tick is known exactly. The start
        // millisecond is set before the timer runs; an arming that crossed a millisecond (this
        // thread kept from running) is deleted, which waits for its callback, and counts nothing.
        ZVTimerRecord* t = nullptr;
        for (;;) {
            t = ZVTimerCreate(1, &OnTick, &l);
            if (!t) {
                state.SkipWithError("no timer record");
                return;
            }
            l.firing = 0;
            l.us.clear();
            const uint64_t before = ZVMonotonicMs();
            l.startMs = before;
            ZVTimerStart(t, 1, -1);
            if (ZVMonotonicMs() == before)
                break;
            ZVTimerDelete(t);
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
