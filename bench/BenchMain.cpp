#include <QApplication>
#include <benchmark/benchmark.h>

// Benchmarks run inside one offscreen QApplication, so painting can be measured too.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
