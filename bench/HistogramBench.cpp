#include "GUI.Histogram.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

TSpeedHistory WaveHistory(double period, uint64_t level) {
    TSpeedHistory history;
    for (int i = 0; i < TSpeedHistory::kCapacity; ++i)
        history.Push(uint64_t(level * (1.2 + std::sin(i / period))));
    return history;
}

// One full repaint of a graph window: a full hour of both directions at 800 x 400.
void BM_HistogramRepaint(benchmark::State& state) {
    THistogram graph;
    graph.resize(800, 400);
    THistogramSettings settings;
    settings.LineType = TGraphLineType(state.range(0));
    settings.MinuteTicks = true;
    settings.EnableGradient = true;
    settings.SmoothGraph = true;
    settings.MeanSamples = 5;
    settings.RateText = [](uint64_t rate) {
        return QString::number(rate / 1000) + " kbit";
    };
    graph.ApplySettings(settings);
    graph.SetData(WaveHistory(40, 400000), WaveHistory(25, 90000));
    for (auto _ : state)
        benchmark::DoNotOptimize(graph.grab());
}
BENCHMARK(BM_HistogramRepaint)
    ->Arg(ltHistogram)
    ->Arg(ltPolyline)
    ->Arg(ltColumns)
    ->Arg(ltNumeric)
    ->Unit(benchmark::kMillisecond);

} // namespace
