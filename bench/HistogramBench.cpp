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

// One second of a graph window with the default settings: the newest samples arrive and the
// picture is made, by scrolling the last one or (full) drawn whole.
void BM_HistogramTick(benchmark::State& state) {
    THistogram graph;
    graph.resize(800, 400);
    THistogramSettings settings;
    settings.RateText = [](uint64_t rate) {
        return QString::number(rate / 1000) + " kB/s";
    };
    settings.FixedScaleMaximum = 1000000;
    graph.ApplySettings(settings);
    TSpeedHistory received = WaveHistory(40, 400000), sent = WaveHistory(25, 90000);
    uint64_t second = 0;
    int64_t scrolled = 0;
    for (auto _ : state) {
        ++second;
        received.Push(uint64_t(400000 * (1.2 + std::sin(second / 40.0))));
        sent.Push(uint64_t(90000 * (1.2 + std::sin(second / 25.0))));
        if (state.range(0))
            graph.SetShowBorder(false);
        graph.SetData(received, sent);
        benchmark::DoNotOptimize(graph.Render());
        scrolled += graph.LastRenderScrolled();
    }
    state.counters["scrolled"] =
        benchmark::Counter(double(scrolled), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HistogramTick)->ArgName("full")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
