// TCQueue against a std::deque guarded by std::mutex (and a condition variable where a consumer
// sleeps), both moving 200-byte records.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "TCQueue.h"

namespace {

// Plain bytes without a constructor of their own, so both queues pay for the same 200-byte copy.
struct Rec200 {
    char bytes[200];
};

void BM_TCQueue_PushPop(benchmark::State& state)
{
    TCQueue<Rec200> q(128, false, true);
    Rec200 in{}, out{};
    for (auto _ : state) {
        // One thread pushes and then pops, so at most one record is queued and nothing competes
        // for the lock.
        q.Push(&in);
        q.Pop(&out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_TCQueue_PushPop);

void BM_Deque_PushPop(benchmark::State& state)
{
    std::deque<Rec200> q;
    std::mutex m;
    Rec200 in{}, out{};
    for (auto _ : state) {
        {
            // Push and pop lock separately, as two callers would, instead of sharing one lock.
            std::lock_guard<std::mutex> lock(m);
            q.push_back(in);
        }
        {
            std::lock_guard<std::mutex> lock(m);
            out = q.front();
            q.pop_front();
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Deque_PushPop);

constexpr int kBatch = 100000;

void BM_TCQueue_ProducerConsumer(benchmark::State& state)
{
    for (auto _ : state) {
        // The argument is 128 or 131072, below and above the 100000 records of a batch.
        TCQueue<Rec200> q(state.range(0), true, true);
        std::thread consumer([&] {
            Rec200 out{};
            // The consumer stops by count, without an end marker, so each record pushed has to
            // arrive or the join below would not return.
            for (int i = 0; i < kBatch; i++)
                q.WaitAndPop(&out);
        });
        Rec200 in{};
        for (int i = 0; i < kBatch; i++)
            q.PushAndSignal(&in);
        consumer.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TCQueue_ProducerConsumer)->Arg(128)->Arg(131072)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Deque_ProducerConsumer(benchmark::State& state)
{
    for (auto _ : state) {
        std::deque<Rec200> q;
        std::mutex m;
        std::condition_variable cv;
        std::thread consumer([&] {
            Rec200 out{};
            for (int i = 0; i < kBatch; i++) {
                std::unique_lock<std::mutex> lock(m);
                // The predicate covers both a wake-up without cause and a notify sent before the
                // wait began.
                cv.wait(lock, [&] { return !q.empty(); });
                out = q.front();
                q.pop_front();
            }
        });
        Rec200 in{};
        for (int i = 0; i < kBatch; i++) {
            {
                std::lock_guard<std::mutex> lock(m);
                q.push_back(in);
            }
            // Sent after the lock is released, so the woken consumer does not run straight into a
            // held mutex.
            cv.notify_one();
        }
        // The thread uses q, m and cv by reference and must end before they do.
        consumer.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Deque_ProducerConsumer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
