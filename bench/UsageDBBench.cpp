#include "Core.AdapterList.h"
#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.Settings.h"
#include "GUI.GeneralUsageFrame.h"
#include "GUI.UsageReport.h"
#include "UsageGenerator.h"

#include <QCoreApplication>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>

// Usage queries and usage report pages over ten years of hourly traffic of five adapters
// (438,000 USAGE rows), generated once into a database file and made the process-wide one.

namespace {

class TenYearDatabase {
public:
    static TVelquarDB& Get() {
        Self();
        return TVelquarDB::Instance();
    }
    // A new database object on the file, as the program has after its start: nothing read.
    static TVelquarDB& Restarted() {
        TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(Self().fDir.path()));
        return TVelquarDB::Instance();
    }

private:
    static TenYearDatabase& Self() {
        static TenYearDatabase instance;
        return instance;
    }
    TenYearDatabase() {
        QElapsedTimer timer;
        timer.start();
        TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(fDir.path()));
        TUsageGenerator generator;
        generator.LastDay = Today();
        generator.Fill(TVelquarDB::Instance());
        std::fprintf(stderr, "generated %d USAGE rows in %lld ms\n",
                     generator.Days * 24 * generator.Adapters * generator.Users,
                     static_cast<long long>(timer.elapsed()));
        TSettings::Instance().Modify([](TSettingsValues& s) {
            s.GeneralLeftPane = gpToday;
            s.GeneralRightPane = gpSince;
            s.CustomDateFrom = Today() - 365;
            s.CustomDateTo = Today();
        });
        // The adapters of the database as the registry knows them, so a refresh's save writes
        // the running hour as the program does.
        for (int a = 0; a < 5; ++a)
            AdapterList()
                .Add(std::make_unique<TAdapterItemEx>(akLocal, QStringLiteral("eth%1").arg(a),
                                                      QStringLiteral("Ethernet %1").arg(a)))
                .SetActive(true);
    }

    QTemporaryDir fDir;
};

void AddPending() {
    for (const auto& item : AdapterList())
        item->SetPending(125'000, 25'000);
}

// The program after its start: a new database object whose daily totals the background
// thread has read.
TVelquarDB& StartedProgram() {
    TVelquarDB& db = TenYearDatabase::Restarted();
    db.WarmUsageCache();
    while (!db.UsageCacheReady())
        QThread::msleep(5);
    return db;
}

void ChangePastDay(TVelquarDB& db) {
    TDBLock lock(db);
    db.ExecSQL(QStringLiteral("UPDATE USAGE SET DATA_IN = DATA_IN + 1 WHERE ID = 1"));
}

// Runs of one iteration each, reported as their minimum, median and maximum.
void FirstUseRuns(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(9)
        ->ComputeStatistics(
            "min",
            [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics(
            "max",
            [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
        ->ReportAggregatesOnly(true);
}

// How long the background thread takes to read the daily totals after the start.
void BM_UsageCacheFill(benchmark::State& state) {
    TenYearDatabase::Get();
    for (auto _ : state)
        StartedProgram();
}
BENCHMARK(BM_UsageCacheFill)->Apply(FirstUseRuns);

// The usage report opened, shown and painted: the first time after the start, and after a
// change of a past day.
std::unique_ptr<TfmUsageReport> OpenReport() {
    auto window = std::make_unique<TfmUsageReport>();
    window->show();
    window->repaint();
    QCoreApplication::processEvents();
    return window;
}

void BM_UsageReportFirstOpen(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        TVelquarDB& db = StartedProgram();
        AddPending();
        if (state.range(0))
            ChangePastDay(db);
        state.ResumeTiming();
        std::unique_ptr<TfmUsageReport> window = OpenReport();
        state.PauseTiming();
        window.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_UsageReportFirstOpen)->ArgName("afterPastChange")->Arg(0)->Arg(1)->Apply(FirstUseRuns);

// The all-time total and the first peak-hours query of a started program, and the all-time
// total after a change of a past day.
void BM_FirstQuery(benchmark::State& state) {
    QString caption;
    for (auto _ : state) {
        state.PauseTiming();
        TVelquarDB& db = StartedProgram();
        if (state.range(0) == 2) {
            db.GetAllTimeUsage(caption, hsIgnoreHour);
            ChangePastDay(db);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            db.GetAllTimeUsage(caption, state.range(0) == 1 ? hsOnPeakHour : hsIgnoreHour));
    }
}
BENCHMARK(BM_FirstQuery)
    ->ArgName("allTime0_peakHours1_afterPastChange2")
    ->DenseRange(0, 2)
    ->Apply(FirstUseRuns);

void BM_AllTimeTotal(benchmark::State& state) {
    TVelquarDB& db = TenYearDatabase::Get();
    QString caption;
    for (auto _ : state)
        benchmark::DoNotOptimize(db.GetAllTimeUsage(caption, hsIgnoreHour));
}
BENCHMARK(BM_AllTimeTotal)->Unit(benchmark::kMillisecond);

// The same right after the minute's save wrote the running hour.
void BM_AllTimeTotalAfterSave(benchmark::State& state) {
    TVelquarDB& db = TenYearDatabase::Get();
    QString caption;
    for (auto _ : state) {
        state.PauseTiming();
        AddPending();
        AdapterList().SaveUsage();
        state.ResumeTiming();
        benchmark::DoNotOptimize(db.GetAllTimeUsage(caption, hsIgnoreHour));
    }
}
BENCHMARK(BM_AllTimeTotalAfterSave)->Unit(benchmark::kMillisecond);

// The same after a change to a past day, which makes the daily totals be read again.
void BM_AllTimeTotalAfterPastChange(benchmark::State& state) {
    TVelquarDB& db = TenYearDatabase::Get();
    QString caption;
    for (auto _ : state) {
        state.PauseTiming();
        {
            TDBLock lock(db);
            db.ExecSQL(QStringLiteral("UPDATE USAGE SET DATA_IN = DATA_IN WHERE ID = 1"));
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(db.GetAllTimeUsage(caption, hsIgnoreHour));
    }
}
BENCHMARK(BM_AllTimeTotalAfterPastChange)->Unit(benchmark::kMillisecond);

void BM_PeakHoursAllTime(benchmark::State& state) {
    TVelquarDB& db = TenYearDatabase::Get();
    QString caption;
    for (auto _ : state)
        benchmark::DoNotOptimize(db.GetAllTimeUsage(caption, hsOnPeakHour));
}
BENCHMARK(BM_PeakHoursAllTime)->Unit(benchmark::kMillisecond);

void BM_LastHoursTotal(benchmark::State& state) {
    TVelquarDB& db = TenYearDatabase::Get();
    for (auto _ : state)
        benchmark::DoNotOptimize(db.GetLastHoursUsage(hsIgnoreHour));
}
BENCHMARK(BM_LastHoursTotal)->Unit(benchmark::kMillisecond);

void BM_SaveUsageTenYears(benchmark::State& state) {
    TenYearDatabase::Get();
    for (auto _ : state) {
        AddPending();
        AdapterList().SaveUsage();
    }
}
BENCHMARK(BM_SaveUsageTenYears)->Unit(benchmark::kMillisecond);

// Opening the usage report window: it shows the General page with "Today" and "Since".
void BM_UsageReportOpen(benchmark::State& state) {
    TenYearDatabase::Get();
    for (auto _ : state) {
        AddPending();
        auto window = std::make_unique<TfmUsageReport>();
        benchmark::DoNotOptimize(window.get());
    }
}
BENCHMARK(BM_UsageReportOpen)->Unit(benchmark::kMillisecond);

enum TPage { pgGeneral, pgPerDay, pgPerWeek, pgPerMonth, pgPerYear, pgCustom };

QWidget* PageWidget(TfmUsageReport& window, TPage page) {
    switch (page) {
    case pgGeneral:
        return window.tsGeneral;
    case pgPerDay:
        return window.fmPerDay;
    case pgPerWeek:
        return window.fmPerWeek;
    case pgPerMonth:
        return window.fmPerMonth;
    case pgPerYear:
        return window.fmPerYear;
    case pgCustom:
        return window.fmCustom->parentWidget();
    }
    return nullptr;
}

// One refresh of a page as a filter change or the 2-second timer runs it: the save of the
// pending traffic, then the page's queries and rows. The General page shows "Today" and
// "Since".
void BM_UsageReportPage(benchmark::State& state) {
    TenYearDatabase::Get();
    TfmUsageReport window;
    window.tmGeneral->stop();
    window.pcMain->setCurrentWidget(PageWidget(window, TPage(state.range(0))));
    for (auto _ : state) {
        AddPending();
        window.RefreshPage();
    }
}
BENCHMARK(BM_UsageReportPage)
    ->ArgName("page")
    ->DenseRange(pgGeneral, pgCustom)
    ->Unit(benchmark::kMillisecond);

// The Per Day page of a shown window, refreshed and painted, every time.
void BM_PerDayPageShown(benchmark::State& state) {
    TenYearDatabase::Get();
    TfmUsageReport window;
    window.tmGeneral->stop();
    window.show();
    window.pcMain->setCurrentWidget(PageWidget(window, pgPerDay));
    QCoreApplication::processEvents();
    for (auto _ : state) {
        AddPending();
        window.RefreshPage();
        window.repaint();
    }
}
BENCHMARK(BM_PerDayPageShown)->Apply(FirstUseRuns)->Repetitions(21);

// The frame-independent part of the pages: the rows alone.
void BM_PerDayRows(benchmark::State& state) {
    TenYearDatabase::Get();
    for (auto _ : state)
        benchmark::DoNotOptimize(PerDayRows({hsIgnoreHour, {}, {}}));
}
BENCHMARK(BM_PerDayRows)->Unit(benchmark::kMillisecond);

void BM_PeriodRows(benchmark::State& state) {
    TenYearDatabase::Get();
    for (auto _ : state)
        benchmark::DoNotOptimize(PeriodRows(TPeriodKind(state.range(0)), {hsIgnoreHour, {}, {}}));
}
BENCHMARK(BM_PeriodRows)
    ->ArgName("kind")
    ->Arg(pkWeek)
    ->Arg(pkMonth)
    ->Arg(pkYear)
    ->Unit(benchmark::kMillisecond);

} // namespace
