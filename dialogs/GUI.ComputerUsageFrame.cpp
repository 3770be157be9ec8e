#include "GUI.ComputerUsageFrame.h"

#include "Core.DB.h"
#include "Core.Lang.h"
#include "Core.PeerNames.h"
#include "General.NaturalSort.h"

namespace {

constexpr qsizetype kChartLabelBytes = 5;

const char* const kSelectPeerUsage =
    "SELECT (SELECT NAME FROM PEER WHERE ID = PEER_ID) AS NAME, SUM(DATA_IN) AS DATA_IN, "
    "SUM(DATA_OUT) AS DATA_OUT FROM PEER_USAGE WHERE DAY BETWEEN :DATE_LO AND :DATE_HI GROUP BY "
    "PEER_ID";

} // namespace

TfmComputerUsageFrame::TfmComputerUsageFrame(QWidget* parent) : TfmUsageFrame(parent) {
    setObjectName(QStringLiteral("fmComputer"));
}

int TfmComputerUsageFrame::CompareRows(const TTreeUsageItem& a, const TTreeUsageItem& b,
                                       int column) const {
    if (column != colLabel)
        return TfmUsageFrame::CompareRows(a, b, column);
    if (a.IsTotal != b.IsTotal)
        return a.IsTotal ? 1 : -1;
    return CompareTextIgnoringAsciiCase(a.ToString(), b.ToString());
}

void TfmComputerUsageFrame::LoadDays(const TTableData&, TUsageItems&, TDateTime, TDateTime) {}

void TfmComputerUsageFrame::LoadHours(const TTableData&, TUsageItems&, TDateTime, TDateTime) {}

QString PeerChartLabel(const QString& name) {
    return name.contains(u' ') ? name : Utf8Prefix(name, kChartLabelBytes);
}

TUsageRows ComputerRows(TDateTime dateLo, TDateTime dateHi) {
    TVelquarDB& db = TVelquarDB::Instance();
    const QString thisComputer = Language().Translate(QStringLiteral("This Computer"));
    TUsageRows rows{{thisComputer, thisComputer,
                     db.GetUsage(hsIgnoreHour, QString(), QString(), dateLo, dateHi)}};
    TDBLock lock(db);
    db.WithStatement(QString::fromUtf8(kSelectPeerUsage), [&] {
        db.BindDateByName(QStringLiteral("DATE_LO"), dateLo);
        db.BindDateByName(QStringLiteral("DATE_HI"), dateHi);
        while (db.Next()) {
            const QString name = db.FieldAsStringByName(QStringLiteral("NAME"));
            // Stored by an older version: a peer never shows as this computer.
            if (NamesThisComputer(name))
                continue;
            TUsageRow row;
            row.Text = PeerDisplayName(name);
            row.ChartLabel = PeerChartLabel(row.Text);
            row.Totals.DataIn = db.FieldAsInt64ByName(QStringLiteral("DATA_IN"));
            row.Totals.DataOut = db.FieldAsInt64ByName(QStringLiteral("DATA_OUT"));
            rows.push_back(std::move(row));
        }
    });
    return rows;
}
