// Key lookups of the configuration store (a linear search in insertion order under a recursive
// mutex, as every subsystem reads its settings) against a std::unordered_map guarded by
// std::mutex, both with 300 keys of the engine's shape, reading the last key set.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ZVConfigFileThread.h"

namespace {

constexpr int kKeys = 300;

std::string KeyName(int i)
{
    char key[64];
    snprintf(key, sizeof key, "zvsrv.sip.reg%d.proxy.port", i);
    return key;
}

void BM_ConfigStore_GetInt(benchmark::State& state)
{
    CConfigFileThread store(5000);
    for (int i = 0; i < kKeys; i++)
        store.SetString(KeyName(i).c_str(), std::to_string(5060 + i).c_str());
    std::string last = KeyName(kKeys - 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(store.GetInt(last.c_str(), 0));
}
BENCHMARK(BM_ConfigStore_GetInt);

void BM_UnorderedMap_GetInt(benchmark::State& state)
{
    std::unordered_map<std::string, std::string> map;
    std::mutex m;
    for (int i = 0; i < kKeys; i++)
        map[KeyName(i)] = std::to_string(5060 + i);
    std::string last = KeyName(kKeys - 1);
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(m);
        auto it = map.find(last.c_str());
        benchmark::DoNotOptimize(it == map.end() ? 0 : atoi(it->second.c_str()));
    }
}
BENCHMARK(BM_UnorderedMap_GetInt);

}  // namespace

BENCHMARK_MAIN();
