#pragma once

#include "GUI.UsageFrame.h"

class QAction;

// The usage list of the Per Day, Per Week, Per Month, Per Year and Custom pages: rows sorted
// newest first, periods that expand to their days and days that expand to their hours.
class TfmGeneralUsageFrame : public TfmUsageFrame {
    Q_OBJECT
public:
    explicit TfmGeneralUsageFrame(QWidget* parent = nullptr);

    // Sorts newest first before the totals row is added.
    void EndUpdate() override;

    // The applications of a row's period; without it the "Applications" command stays
    // disabled.
    std::function<void(TDateTime dateFrom, TDateTime dateTo)> ShowApplications;

    QAction* acProcessInfo;

protected:
    int CompareRows(const TTreeUsageItem& a, const TTreeUsageItem& b, int column) const override;
    bool HasDrillDown() const override;
    void LoadDays(const TTableData& label, TUsageItems& list, TDateTime from,
                  TDateTime to) override;
    void LoadHours(const TTableData& label, TUsageItems& list, TDateTime from,
                   TDateTime to) override;

private:
    void UpdateProcessInfo();
};
