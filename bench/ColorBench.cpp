#include "OSUtil.Linux.h"

#include <benchmark/benchmark.h>

// Shading colours are derived while lists and charts paint.
static void BM_DeriveGradientColor(benchmark::State& state) {
    TColor color = 0x102030;
    for (auto _ : state) {
        color = DeriveGradientColor(color) ^ 0x010101;
        benchmark::DoNotOptimize(color);
    }
}
BENCHMARK(BM_DeriveGradientColor);
