#pragma once

#include "GUI.UsageReport.h"

// The usage list of the Computers page: this computer and every peer that synchronised its
// usage, ordered by name; the rows do not drill down.
class TfmComputerUsageFrame : public TfmUsageFrame {
    Q_OBJECT
public:
    explicit TfmComputerUsageFrame(QWidget* parent = nullptr);

protected:
    // Column 0: the totals row after every other row, the others by name without regard to
    // ASCII case.
    int CompareRows(const TTreeUsageItem& a, const TTreeUsageItem& b, int column) const override;
    void LoadDays(const TTableData& label, TUsageItems& list, TDateTime from,
                  TDateTime to) override;
    void LoadHours(const TTableData& label, TUsageItems& list, TDateTime from,
                   TDateTime to) override;
};

// "This Computer" over the days dateLo to dateHi (every hour not marked unmetered, all users
// and adapters), then one row per peer from the synchronised usage, save peers whose names
// would pass for this computer; names show without bidirectional controls.
TUsageRows ComputerRows(TDateTime dateLo, TDateTime dateHi);
// A peer's chart label: the whole name when it holds a blank, else its first 5 bytes of
// UTF-8, cut back to a whole character.
QString PeerChartLabel(const QString& name);
