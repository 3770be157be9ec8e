/*
 * Adapts the usage frame to the date-based pages. The label column compares DayLo. EndUpdate sorts
 * that column descending and reverses the chart points, so both show newest first. Drill-down rows
 * come from QueryDays and QueryHours under the frame's Filter. An "Applications" entry in the
 * popup calls ShowApplications with the selected row's date range. Its visibility and enabled
 * state are rechecked each time the menu is about to show.
 */
#include "GUI.GeneralUsageFrame.h"

#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.Formatter.h"
#include "Core.Lang.h"
#include "Core.Settings.h"
#include "GUI.UsageChart.h"

#include <QAction>
#include <QMenu>

TfmGeneralUsageFrame::TfmGeneralUsageFrame(QWidget* parent)
    : TfmUsageFrame(parent), acProcessInfo(new QAction(this)) {
    acProcessInfo->setText(Language().Translate(QStringLiteral("Applications")));
    pmUsage->addAction(acProcessInfo);
    connect(pmUsage, &QMenu::aboutToShow, this, &TfmGeneralUsageFrame::UpdateProcessInfo);
    connect(acProcessInfo, &QAction::triggered, this, [this] {
        Guarded([&] {
            const std::vector<PVirtualNode> selected = stUsage->SelectedNodes();
            // The selection is checked again at trigger time; it may differ from when the menu
            // opened.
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
    acProcessInfo->setVisible(TSettings::Instance().TrackMode == trApplications);
    // Enabled only for a single non-totals row and only when a ShowApplications handler is set.
    acProcessInfo->setEnabled(selected.size() == 1 && ShowApplications &&
                              !GetItem(selected.front())->IsTotal);
}

void TfmGeneralUsageFrame::EndUpdate() {
    // Sorting happens before the base EndUpdate, and the chart is reversed to match the list's
    // order.
    stUsage->sortByColumn(colLabel, Qt::DescendingOrder);
    Chart()->ReversePoints();
    TfmUsageFrame::EndUpdate();
}

int TfmGeneralUsageFrame::CompareRows(const TTreeUsageItem& a, const TTreeUsageItem& b,
                                      int column) const {
    if (column != colLabel)
        return TfmUsageFrame::CompareRows(a, b, column);
    // Only DayLo counts, so rows starting on the same day compare equal.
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
    // Hours are read for the day at from; to is ignored.
    list = QueryHours(Filter(), from);
}
