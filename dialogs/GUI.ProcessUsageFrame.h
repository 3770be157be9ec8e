#pragma once

#include "GUI.UsageFrame.h"

#include <memory>

class QAction;
class TProcessIcons;
class TSQLiteDBEx;

// The label of a row of the applications list: an application, or a day or hour of it.
class TProcessData : public TTableData {
public:
    TProcessData(QString text, QString path, bool excluded, bool actionsEnabled)
        : TTableData(std::move(text)), Path(std::move(path)), Excluded(excluded),
          ActionsEnabled(actionsEnabled) {}

    // The executable's path as stored (PROCESS.FILE_NAME).
    QString Path;
    // The application is left out of every usage total.
    bool Excluded;
    // An application row (its commands apply); false for its day and hour rows.
    bool ActionsEnabled;
};

// One application's usage over the page's dates, as the report reads it; the totals span
// the dates.
struct TProcessRow {
    QString Description;
    QString Path;
    bool Excluded = false;
    TUsageTotals Totals;
};
using TProcessRows = std::vector<TProcessRow>;

// The applications with traffic from dateLo to dateHi under the filter, the busiest first.
TProcessRows ProcessRows(const TUsageFilter& filter, TDateTime dateLo, TDateTime dateHi);

// Marks the application excluded (or counted again) and sets every stored hour that has
// per-application shares to the sum of the shares of the applications still counted, over
// the whole history; both in one transaction, so a failure leaves the flag and the sums as
// they were. The Applications adapter counts by the new flag from its next second.
void StoreApplicationExcluded(TSQLiteDBEx& db, const QString& path, bool excluded);

// The usage list of the Applications page: one row per application with its icon, drilling
// down to its days and hours, with "Properties", "Open File Location", "Search Web" and
// "Exclude Application". An excluded application stays listed in grey without bars and
// leaves the totals row, which stays the last row however the list is sorted.
class TfmProcessUsageFrame : public TfmUsageFrame {
    Q_OBJECT
public:
    explicit TfmProcessUsageFrame(QWidget* parent = nullptr);
    ~TfmProcessUsageFrame() override;

    // An application row; its chart label is the description, as the list shows it.
    void AddProcessRow(const TProcessRow& row);
    // The label of the first selected row when it is an application row, else null.
    TProcessData* SelectedApplication() const;
    // Excludes the first selected application (or counts it again) on screen and in the
    // database.
    void SetSelectedExcluded(bool excluded);

    void acPropertiesExecute();
    void acOpenLocationExecute();
    void acSearchWebExecute();
    void acExcludedExecute();
    // Properties, Open File Location and Search Web for the selection.
    void EnabledWhenSelected();
    // Exclude Application: enabled for an application row, checked when it is excluded.
    void acExcludedUpdate();

    QAction* acProperties;
    QAction* acOpenLocation;
    QAction* acSearchWeb;
    QAction* acExcluded;

protected:
    bool IncludeInTotal(const TTableData& label) const override;
    int CompareRows(const TTreeUsageItem& a, const TTreeUsageItem& b, int column) const override;
    bool GetRowColor(const TTreeUsageItem& item, QColor& color) const override;
    bool HasUsageBar(const TTableData& label) const override;
    bool HasDrillDown() const override;
    QIcon GetRowImage(const TTreeUsageItem& item) override;
    void LoadDays(const TTableData& label, TUsageItems& list, TDateTime from,
                  TDateTime to) override;
    void LoadHours(const TTableData& label, TUsageItems& list, TDateTime from,
                   TDateTime to) override;

private:
    void CreateActions();
    void UpdateActions();
    void SetExcluded(PVirtualNode node, bool excluded);

    std::unique_ptr<TProcessIcons> fIcons;
};
