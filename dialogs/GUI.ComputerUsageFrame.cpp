/*
 * Builds the rows of the Computers usage page and sorts its label column. The first row is this
 * computer's own usage. After it comes one row per peer, folded from PEER_USAGE rows that the
 * query returns grouped by peer id. PeerSums merges each run of equal ids into one total.
 * ComputerRows then drops names that pass for this computer and fills in each row's text, chart
 * label and totals. The frame's day and hour loaders are empty, so only the label-column sort
 * differs from the base frame.
 */
#include "GUI.ComputerUsageFrame.h"

#include "Core.DB.h"
#include "Core.Lang.h"
#include "Core.PeerNames.h"
#include "General.NaturalSort.h"

#include <vector>

namespace {

// UTF-8 byte budget that PeerChartLabel uses for names without a blank.
constexpr qsizetype kChartLabelBytes = 5;

// Every row, by computer: summed here as the usage lists sum, since SQLite's SUM fails on
// rows near the largest amount that older versions stored.
const char* const kSelectPeerUsage =
    "SELECT U.PEER_ID, P.NAME, U.DATA_IN, U.DATA_OUT FROM PEER_USAGE U LEFT JOIN PEER P ON P.ID "
    "= U.PEER_ID WHERE U.DAY BETWEEN :DATE_LO AND :DATE_HI ORDER BY U.PEER_ID";

// One peer's totals. Name comes from the first row of its run, through the LEFT JOIN on PEER.
struct TPeerSum {
    QString Name;
    uint64_t In = 0;
    uint64_t Out = 0;
};

// Depends on the query's ORDER BY U.PEER_ID: a new entry starts whenever the id changes. For
// example, ids 3, 3, 7 give two entries, the first summing two rows. Unordered rows would split
// one peer into several entries.
std::vector<TPeerSum> PeerSums(TSQLiteDB& db) {
    std::vector<TPeerSum> sums;
    int64_t peer = 0;
    while (db.Next()) {
        // The empty check makes the first row open an entry even when its id equals the initial 0.
        if (sums.empty() || db.FieldAsInt64(0) != peer) {
            peer = db.FieldAsInt64(0);
            sums.push_back({db.FieldAsString(1)});
        }
        TPeerSum& sum = sums.back();
        // Each counter is read as unsigned and added with SaturatedSum, not with plain +.
        sum.In = SaturatedSum(sum.In, static_cast<uint64_t>(db.FieldAsInt64(2)));
        sum.Out = SaturatedSum(sum.Out, static_cast<uint64_t>(db.FieldAsInt64(3)));
    }
    return sums;
}

} // namespace

TfmComputerUsageFrame::TfmComputerUsageFrame(QWidget* parent) : TfmUsageFrame(parent) {
    setObjectName(QStringLiteral("fmComputer"));
}

int TfmComputerUsageFrame::CompareRows(const TTreeUsageItem& a, const TTreeUsageItem& b,
                                       int column) const {
    if (column != colLabel)
        return TfmUsageFrame::CompareRows(a, b, column);
    // When exactly one row is the totals row, it compares greater, so an ascending sort puts it
    // last. Two totals rows fall through to the text comparison.
    if (a.IsTotal != b.IsTotal)
        return a.IsTotal ? 1 : -1;
    return CompareTextIgnoringAsciiCase(a.ToString(), b.ToString());
}

// Leaves the list untouched; LoadHours does the same.
void TfmComputerUsageFrame::LoadDays(const TTableData&, TUsageItems&, TDateTime, TDateTime) {}

void TfmComputerUsageFrame::LoadHours(const TTableData&, TUsageItems&, TDateTime, TDateTime) {}

// For example, "Office PC" stays whole, while "Workstation" becomes its first five bytes, "Works".
QString PeerChartLabel(const QString& name) {
    return name.contains(u' ') ? name : Utf8Prefix(name, kChartLabelBytes);
}

TUsageRows ComputerRows(TDateTime dateLo, TDateTime dateHi) {
    TVelquarDB& db = TVelquarDB::Instance();
    const QString thisComputer = Language().Translate(QStringLiteral("This Computer"));
    // The caption serves as both text and chart label. This row is read before the lock is taken.
    TUsageRows rows{{thisComputer, thisComputer,
                     db.GetUsage(hsIgnoreHour, QString(), QString(), dateLo, dateHi)}};
    // Held until return, covering the statement and the loop below.
    TDBLock lock(db);
    std::vector<TPeerSum> sums;
    // Sums are only collected inside the statement. Name checks and formatting run after it has
    // finished.
    db.WithStatement(QString::fromUtf8(kSelectPeerUsage), [&] {
        db.BindDateByName(QStringLiteral("DATE_LO"), dateLo);
        db.BindDateByName(QStringLiteral("DATE_HI"), dateHi);
        sums = PeerSums(db);
    });
    for (const TPeerSum& sum : sums) {
        // Stored by an older version: a peer never shows as this computer.
        if (NamesThisComputer(sum.Name))
            continue;
        TUsageRow row;
        row.Text = PeerDisplayName(sum.Name);
        row.ChartLabel = PeerChartLabel(row.Text);
        row.Totals.DataIn = static_cast<int64_t>(sum.In);
        row.Totals.DataOut = static_cast<int64_t>(sum.Out);
        rows.push_back(std::move(row));
    }
    return rows;
}
