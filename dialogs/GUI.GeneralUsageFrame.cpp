#include "GUI.GeneralUsageFrame.h"

#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.Formatter.h"
#include "Core.Lang.h"
#include "Core.Settings.h"
#include "GUI.UsageChart.h"

#include <QAction>
#include <QMenu>

namespace {

// The tracking mode that monitors applications.
constexpr uint8_t kTrackApplications = 1;

std::unique_ptr<TfmUsageFrame::TTreeUsageItem> NewItem(const QString& text,
                                                       const TUsageTotals& totals) {
    auto item = std::make_unique<TfmUsageFrame::TTreeUsageItem>();
    item->Data = std::make_unique<TTableData>(text);
    item->Totals = totals;
    return item;
}

// Sums of received and sent bytes per group column (DAY or HOUR) of the rows the condition
// selects, with the filter's conditions, newest first, under the database lock. Groups whose
// sums are both 0 are skipped; row gets the others with their totals.
void QueryGroupedSums(const QString& group, const QString& where, const TUsageFilter& filter,
                      const std::function<void(TSQLiteDB&)>& bind,
                      const std::function<void(TSQLiteDB&, TUsageTotals&)>& row) {
    QStringList sql = {QStringLiteral("SELECT %1,").arg(group),
                       QStringLiteral("SUM(DATA_IN) AS DATA_IN,"),
                       QStringLiteral("SUM(DATA_OUT) AS DATA_OUT"),
                       QStringLiteral("FROM USAGE_WITH_STATUS"), where};
    TfmUsageFrame::AddFilterConditions(sql, filter);
    sql << QStringLiteral("GROUP BY %1").arg(group)
        << QStringLiteral("ORDER BY %1 DESC").arg(group);
    TVelquarDB& db = TVelquarDB::Instance();
    TDBLock lock(db);
    db.WithStatement(sql.join(QLatin1Char('\n')), [&] {
        bind(db);
        BindNameFilters(db, filter.UserName, filter.AdapterName);
        while (db.Next()) {
            TUsageTotals totals;
            totals.Add(db.FieldAsInt64ByName(QStringLiteral("DATA_IN")),
                       db.FieldAsInt64ByName(QStringLiteral("DATA_OUT")));
            if (totals.Total() != 0)
                row(db, totals);
        }
    });
}

} // namespace

TfmGeneralUsageFrame::TfmGeneralUsageFrame(QWidget* parent)
    : TfmUsageFrame(parent), acProcessInfo(new QAction(this)) {
    acProcessInfo->setText(Language().Translate(QStringLiteral("Applications")));
    pmUsage->addAction(acProcessInfo);
    connect(pmUsage, &QMenu::aboutToShow, this, &TfmGeneralUsageFrame::UpdateProcessInfo);
    connect(acProcessInfo, &QAction::triggered, this, [this] {
        Guarded([&] {
            const std::vector<PVirtualNode> selected = stUsage->SelectedNodes();
            if (selected.size() == 1 && ShowApplications) {
                const TUsageTotals& totals = GetItem(selected.front())->Totals;
                ShowApplications(totals.DateFrom, totals.DateTo);
            }
        });
    });
    UpdateProcessInfo();
}

void TfmGeneralUsageFrame::UpdateProcessInfo() {
    const std::vector<PVirtualNode> selected = stUsage->SelectedNodes();
    acProcessInfo->setVisible(TSettings::Instance().TrackMode == kTrackApplications);
    acProcessInfo->setEnabled(selected.size() == 1 && ShowApplications &&
                              !GetItem(selected.front())->IsTotal);
}

void TfmGeneralUsageFrame::EndUpdate() {
    stUsage->sortByColumn(colLabel, Qt::DescendingOrder);
    Chart()->ReversePoints();
    TfmUsageFrame::EndUpdate();
}

int TfmGeneralUsageFrame::CompareRows(const TTreeUsageItem& a, const TTreeUsageItem& b,
                                      int column) const {
    if (column != colLabel)
        return TfmUsageFrame::CompareRows(a, b, column);
    return a.Totals.DayLo < b.Totals.DayLo ? -1 : (a.Totals.DayLo > b.Totals.DayLo ? 1 : 0);
}

bool TfmGeneralUsageFrame::HasDrillDown() const {
    return true;
}

void TfmGeneralUsageFrame::LoadDays(const TTableData&, TUsageItems& list, TDateTime from,
                                    TDateTime to) {
    list = QueryDays(Filter(), from, to);
}

void TfmGeneralUsageFrame::LoadHours(const TTableData&, TUsageItems& list, TDateTime from,
                                     TDateTime) {
    list = QueryHours(Filter(), from);
}

TfmUsageFrame::TUsageItems TfmGeneralUsageFrame::QueryDays(const TUsageFilter& filter,
                                                           TDateTime from, TDateTime to) {
    TUsageItems items;
    QueryGroupedSums(
        QStringLiteral("DAY"), QStringLiteral("WHERE DAY BETWEEN :DAY_LO AND :DAY_HI"), filter,
        [&](TSQLiteDB& db) {
            db.BindDateByName(QStringLiteral("DAY_LO"), from);
            db.BindDateByName(QStringLiteral("DAY_HI"), to);
        },
        [&](TSQLiteDB& db, TUsageTotals& totals) {
            const TDateTime day = db.FieldAsDateByName(QStringLiteral("DAY"));
            totals.DayLo = totals.DayHi = totals.DateFrom = totals.DateTo = day;
            items.push_back(NewItem(TFormatter::Instance().FormatDate(day, true), totals));
        });
    return items;
}

TfmUsageFrame::TUsageItems TfmGeneralUsageFrame::QueryHours(const TUsageFilter& filter,
                                                            TDateTime day) {
    TUsageItems items;
    QueryGroupedSums(
        QStringLiteral("HOUR"), QStringLiteral("WHERE DAY = :DAY"), filter,
        [&](TSQLiteDB& db) { db.BindDateByName(QStringLiteral("DAY"), day); },
        [&](TSQLiteDB& db, TUsageTotals& totals) {
            const int hour = db.FieldAsIntegerByName(QStringLiteral("HOUR"));
            totals.DateFrom = totals.DateTo = DateOf(day);
            totals.DayLo = DateOf(day) + EncodeTime(hour, 0, 0);
            totals.DayHi = DateOf(day) + EncodeTime(hour, 59, 0);
            items.push_back(NewItem(totals.RangeText(), totals));
        });
    return items;
}
