#include "Core.History.h"

#include <benchmark/benchmark.h>

#include <vector>

// One heartbeat's history work for 32 full adapters: push a received and a sent sample into
// each, then rebuild the summed pair the graphs of all adapters read.
static void BM_HistoryTickFor32Adapters(benchmark::State& state) {
    struct Adapter {
        TSpeedHistory received;
        TSpeedHistory sent;
    };
    std::vector<Adapter> adapters(32);
    uint64_t tick = 0;
    for (int i = 0; i < TSpeedHistory::kCapacity; ++i, ++tick)
        for (Adapter& adapter : adapters) {
            adapter.received.Push(tick);
            adapter.sent.Push(tick / 2);
        }
    for (auto _ : state) {
        ++tick;
        TSpeedHistory totalReceived;
        TSpeedHistory totalSent;
        for (Adapter& adapter : adapters) {
            adapter.received.Push(tick);
            adapter.sent.Push(tick / 2);
            totalReceived = TSpeedHistory::Combine(totalReceived, adapter.received);
            totalSent = TSpeedHistory::Combine(totalSent, adapter.sent);
        }
        benchmark::DoNotOptimize(totalReceived);
        benchmark::DoNotOptimize(totalSent);
    }
}
BENCHMARK(BM_HistoryTickFor32Adapters)->Unit(benchmark::kMicrosecond);
