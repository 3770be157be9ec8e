#include "Core.AdapterList.h"
#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.Settings.h"
#include "GUI.GeneralUsageFrame.h"
#include "GUI.UsageReport.h"
#include "UsageGenerator.h"

#include <QDateEdit>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

// Usage queries and usage report pages over ten years of hourly traffic of five adapters
// (438,000 USAGE rows), generated once into a database file and made the process-wide one.

namespace {

class TenYearDatabase {
public:
    static TVelquarDB& Get() {
        static TenYearDatabase instance;
        return TVelquarDB::Instance();
    }

private:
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
