/*
 * Builds a usage list widget: a virtual tree with received, sent and total byte columns above a
 * chart, split by a splitter, plus static helpers that read per-day and per-hour sums from the
 * database. A window calls Init once, then fills the list between BeginUpdate and EndUpdate with
 * AddRow or AddDataRow. Each top-level row also becomes a chart point, and EndUpdate appends a
 * totals row built from the running sums. Items live in fItems keyed by their address, the tree
 * holds only raw pointers to them, and OnFreeNode erases an item when its node is freed. Expanding
 * a drill-down row calls the subclass's LoadDays or LoadHours, and collapsing deletes the children
 * so the next expansion reads them again.
 */
#include "GUI.UsageFrame.h"

#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.Formatter.h"
#include "Core.Lang.h"
#include "Core.Settings.h"
#include "GUI.SVGRenderer.h"
#include "GUI.UsageChart.h"

#include <QHeaderView>
#include <QMenu>
#include <QPixmap>
#include <QSplitter>
#include <QVBoxLayout>

#include <limits>

namespace {

// Smallest size of the chart panel; since the splitter's children are made non-collapsible in the
// constructor, dragging the splitter cannot shrink the panel below this.
constexpr int kMinBottomHeight = 62;
constexpr int kMinBottomWidth = 125;
// The first split between the list and the chart.
constexpr int kListHeight = 300;
constexpr int kChartHeight = 190;
// Upper limit applied to each of the three byte columns in the constructor, so that widening the
// window gives the extra room to the label column.
constexpr int kMaxValueWidth = 130;

// Three-way comparison giving -1, 0 or 1 for the tree's compare callback; it avoids subtraction,
// so two large unsigned values cannot wrap into the wrong sign.
int CompareValues(uint64_t a, uint64_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// TUsageTotals stores its byte counts in signed fields; these helpers read them as unsigned for
// display, sorting, bars and sums.
uint64_t Received(const TUsageTotals& totals) {
    return static_cast<uint64_t>(totals.DataIn);
}

uint64_t Sent(const TUsageTotals& totals) {
    return static_cast<uint64_t>(totals.DataOut);
}

// Received plus sent, clamped at the largest uint64_t; throughout this file a result of 0 is what
// marks a row as having no traffic.
uint64_t Both(const TUsageTotals& totals) {
    return SaturatedSum(Received(totals), Sent(totals));
}

// Renders the named SVG image at 16 by 16 and wraps it in an icon; the constructor calls this once
// for each kind of row.
QIcon LoadRowImage(const char* name) {
    return QIcon(QPixmap::fromImage(SVGRenderer().RenderToImage(
        QLatin1String(name), QSizeF(16, 16), false, THorzAlign::Center, TVertAlign::Center, 1)));
}

// Wraps a label text and its totals in a new tree item for the query helpers; ownership passes to
// the caller's list.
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
                      const TUsageSource& source, const std::function<void(TSQLiteDB&)>& bind,
                      const std::function<void(TSQLiteDB&, TUsageTotals&)>& row) {
    // The query is built one clause per line: the group column and the two sums, the view, then
    // the caller's WHERE clause, the source's optional AND line and the filter's lines, so all of
    // them extend the same WHERE.
    QStringList sql = {
        QStringLiteral("SELECT %1,").arg(group), QStringLiteral("SUM(DATA_IN) AS DATA_IN,"),
        QStringLiteral("SUM(DATA_OUT) AS DATA_OUT"), QStringLiteral("FROM ") + source.View, where};
    if (!source.Condition.isEmpty())
        sql << source.Condition;
    TfmUsageFrame::AddFilterConditions(sql, filter);
    // GROUP BY and ORDER BY come after every condition, so added lines stay inside the WHERE part;
    // DESC puts the newest day or hour first.
    sql << QStringLiteral("GROUP BY %1").arg(group)
        << QStringLiteral("ORDER BY %1 DESC").arg(group);
    TVelquarDB& db = TVelquarDB::Instance();
    // The lock is held across preparing, binding and stepping the statement.
    TDBLock lock(db);
    db.WithStatement(sql.join(QLatin1Char('\n')), [&] {
        // Parameters are bound in the order the clauses were added: the caller's range, then the
        // source's own parameters, then the user and adapter names the filter lines may name.
        bind(db);
        if (source.Bind)
            source.Bind(db);
        BindNameFilters(db, filter.UserName, filter.AdapterName);
        while (db.Next()) {
            TUsageTotals totals;
            totals.Add(db.FieldAsInt64ByName(QStringLiteral("DATA_IN")),
                       db.FieldAsInt64ByName(QStringLiteral("DATA_OUT")));
            // Example: a group with DATA_IN 0 and DATA_OUT 0 is dropped; a group with 0 and 5 is
            // passed to row.
            if (Both(totals) != 0)
                row(db, totals);
        }
    });
}

} // namespace

// Testing a against max minus b detects the overflow without performing it. Example: a = max - 3
// and b = 5 gives a > max - 5, so max is returned instead of the wrapped value 1.
uint64_t SaturatedSum(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

TDateTime TotalRowDate() {
    return ToDateTime(ToQDate(Today()).addYears(1));
}

// stUsage is created in the body because its parent is the splitter, which must exist first. The
// stretch factors 3 and 2 share extra height between the list and the chart, while setSizes sets
// the first split.
TfmUsageFrame::TfmUsageFrame(QWidget* parent)
    : QFrame(parent), stUsage(nullptr), Splitter(new QSplitter(Qt::Vertical, this)),
      BottomPanel(new QWidget(Splitter)), pmUsage(new QMenu(this)) {
    stUsage = new TLazVirtualStringTree(Splitter);
    stUsage->setObjectName(QStringLiteral("stUsage"));
    Splitter->addWidget(stUsage);
    Splitter->addWidget(BottomPanel);
    Splitter->setStretchFactor(0, 3);
    Splitter->setStretchFactor(1, 2);
    Splitter->setSizes({kListHeight, kChartHeight});
    Splitter->setChildrenCollapsible(false);
    BottomPanel->setMinimumSize(kMinBottomWidth, kMinBottomHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Splitter);

    // The label column's title is only a placeholder; Init replaces it with the caller's title.
    stUsage->AddColumn(QStringLiteral("%TITLE%"), 230);
    // These are added right after the label column, in the order of colReceived, colSent and
    // colTotal, which GetText, CompareRows and BeforeCellPaint index by.
    for (const char* title : {"Received", "Sent", "Total"}) {
        const int column =
            stUsage->AddColumn(QLatin1String(title), 90, Qt::AlignRight | Qt::AlignVCenter);
        // Sizes need little room; the labels get what the window adds.
        stUsage->Column(column).MaxWidth = kMaxValueWidth;
    }
    stUsage->SetPopupMenu(pmUsage);
    // Index 0 holds the image of an ordinary row and index 1 the totals row's, matching how
    // RowImage picks them.
    fRowImages[0] = LoadRowImage("USAGE_ROW");
    fRowImages[1] = LoadRowImage("USAGE_TOTAL");

    // The tree asks for text, sort order, images, fonts and cell backgrounds through these
    // callbacks; each one maps the node to its item with GetItem.
    stUsage->OnGetText = [this](PVirtualNode node, int column, TVSTTextType textType) {
        return GetText(node, column, textType);
    };
    stUsage->OnCompareNodes = [this](PVirtualNode a, PVirtualNode b, int column) {
        return CompareRows(*GetItem(a), *GetItem(b), column);
    };
    // Erasing the map entry destroys the item and its label, so this is the only place an item's
    // lifetime ends apart from the frame's own destruction.
    stUsage->OnFreeNode = [this](PVirtualNode node) {
        fItems.erase(GetItem(node));
    };
    stUsage->OnPaintText = [this](PVirtualNode node, int column, QFont& font, QColor& color) {
        PaintText(node, column, font, color);
    };
    stUsage->OnGetImage = [this](PVirtualNode node, int column) {
        return column == colLabel ? GetRowImage(*GetItem(node)) : QIcon();
    };
    stUsage->OnBeforeCellPaint = [this](QPainter& painter, PVirtualNode node, int column,
                                        const QRect& cell) {
        BeforeCellPaint(painter, node, column, cell);
    };
    stUsage->OnNodeDblClick = [this](PVirtualNode node, int) {
        DoubleClick(*GetItem(node));
    };
    // Expansion and collapse arrive as Qt signals and run through Guarded; Expanding can rethrow a
    // database error.
    connect(stUsage, &QTreeView::expanded, this,
            [this](const QModelIndex& index) { Guarded([&] { Expanding(index); }); });
    connect(stUsage, &QTreeView::collapsed, this,
            [this](const QModelIndex& index) { Guarded([&] { Collapsing(index); }); });
}

// Members such as fItems are destroyed before the QWidget base deletes the tree, so clearing the
// callback keeps the tree's teardown from erasing items in a map that is already gone.
TfmUsageFrame::~TfmUsageFrame() {
    stUsage->OnFreeNode = nullptr;
}

// The chart is created here, so Init must run before BeginUpdate, which clears the chart, and
// before any row is added.
void TfmUsageFrame::Init(const QString& title, TUsageFilterEvent filter) {
    fFilter = std::move(filter);
    fChart = new TUsageChart(BottomPanel);
    auto* layout = new QVBoxLayout(BottomPanel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(fChart);
    fChart->OnValueText = [](uint64_t value) {
        return TFormatter::Instance().FormatVolume(value);
    };
    stUsage->Column(colLabel).Text = title;
    // The two setup flag sets differ only by whether the subclass offers drill-down.
    stUsage->Setup(HasDrillDown() ? TTreeSetupFlags(103) : TTreeSetupFlags(39));
    // moveSection moves the Received section to the Sent position, so Sent shows first; only the
    // visual order changes, and the column indices used by the code stay the same.
    if (TSettings::Instance().DisplayOrder == 1)
        stUsage->header()->moveSection(colReceived, colSent);
}

// Resets the running sums and the chart, and clears the tree, whose OnFreeNode frees every old
// item. fTotalRow is nulled first, so BeforeCellPaint draws no bars against a freed row until
// EndUpdate adds a new one.
void TfmUsageFrame::BeginUpdate() {
    fTotalIn = 0;
    fTotalOut = 0;
    fChart->Clear();
    fTotalRow = nullptr;
    stUsage->setUpdatesEnabled(false);
    stUsage->Clear();
    stUsage->BeginUpdate();
    fUpdating = true;
}

void TfmUsageFrame::AddRow(const QString& text, const QString& chartLabel,
                           const TUsageTotals& totals) {
    // AddDataRow repeats this check; returning here only saves building a label that would be
    // dropped.
    if (Both(totals) == 0)
        return;
    AddDataRow(std::make_unique<TTableData>(text), chartLabel, totals);
}

void TfmUsageFrame::AddDataRow(std::unique_ptr<TTableData> label, const QString& chartLabel,
                               const TUsageTotals& totals) {
    if (Both(totals) == 0)
        return;
    // Only rows the subclass counts go into the running sums that EndUpdate writes into the totals
    // row; every row still gets its own chart point.
    if (IncludeInTotal(*label)) {
        fTotalIn = SaturatedSum(fTotalIn, Received(totals));
        fTotalOut = SaturatedSum(fTotalOut, Sent(totals));
    }
    // The chart caption falls back to the row's label text when the caller gives none.
    const QString caption = chartLabel.isEmpty() ? label->ToString() : chartLabel;
    auto item = std::make_unique<TTreeUsageItem>();
    item->Data = std::move(label);
    item->Totals = totals;
    // Top-level rows show an expand arrow only when the subclass supports drill-down; their
    // children are read on first expansion.
    AddItem(nullptr, std::move(item), HasDrillDown());
    fChart->AddPoint(Received(totals), Sent(totals), caption);
}

// The totals row is added after all the data rows and dated a year ahead, so it sorts beyond every
// real row by date. Resort then applies the current sort order to the whole list.
void TfmUsageFrame::EndUpdate() {
    auto total = std::make_unique<TTreeUsageItem>();
    total->Data = std::make_unique<TTableData>(Language().Translate(QStringLiteral("Total")));
    total->IsTotal = true;
    // The clamped unsigned sums are stored back into the signed fields that the item's totals use.
    total->Totals.DataIn = static_cast<int64_t>(fTotalIn);
    total->Totals.DataOut = static_cast<int64_t>(fTotalOut);
    total->Totals.DayLo = total->Totals.DayHi = TotalRowDate();
    fTotalRow = AddItem(nullptr, std::move(total), false);
    stUsage->Resort();
    stUsage->EndUpdate();
    stUsage->setUpdatesEnabled(true);
    fChart->update();
    fUpdating = false;
}

// The tree keeps only a raw pointer as the node's object, and ownership moves into fItems under
// that same address, which is how GetItem and OnFreeNode find the item again.
PVirtualNode TfmUsageFrame::AddItem(PVirtualNode parent, std::unique_ptr<TTreeUsageItem> item,
                                    bool hasChildren) {
    const PVirtualNode node = stUsage->AddChild(parent);
    stUsage->SetNodeObject(node, item.get());
    stUsage->SetHasChildren(node, hasChildren);
    fItems.emplace(item.get(), std::move(item));
    return node;
}

void TfmUsageFrame::ShowChart(bool visible) {
    BottomPanel->setVisible(visible);
}

// isHidden reads the panel's own flag, so the result does not depend on whether the frame itself
// is on screen.
bool TfmUsageFrame::ChartShown() const {
    return !BottomPanel->isHidden();
}

void TfmUsageFrame::UpdateTotalRow() {
    if (!fTotalRow)
        return;
    // Sums the root rows only, skipping the totals row itself and the rows the subclass excludes,
    // with the same clamping as AddDataRow. Before EndUpdate there is no totals row, and the
    // method returns early.
    uint64_t in = 0, out = 0;
    for (int i = 0; i < stUsage->RootNodeCount(); ++i) {
        const TTreeUsageItem& item = *GetItem(stUsage->Child(nullptr, i));
        if (!item.IsTotal && IncludeInTotal(*item.Data)) {
            in = SaturatedSum(in, Received(item.Totals));
            out = SaturatedSum(out, Sent(item.Totals));
        }
    }
    TUsageTotals& totals = GetItem(fTotalRow)->Totals;
    totals.DataIn = static_cast<int64_t>(in);
    totals.DataOut = static_cast<int64_t>(out);
    // Only the totals row is invalidated; the other rows' usage bars are scaled by its values but
    // are not repainted here.
    stUsage->InvalidateNode(fTotalRow);
}

// Returns null for a null node, so callers that dereference the result must already hold a real
// node.
TfmUsageFrame::TTreeUsageItem* TfmUsageFrame::GetItem(PVirtualNode node) const {
    return node ? stUsage->GetNodeObject<TTreeUsageItem>(node) : nullptr;
}

// FilterLines yields newline-separated clauses; empty parts are dropped, so a filter that sets
// nothing adds no lines.
void TfmUsageFrame::AddFilterConditions(QStringList& sql, const TUsageFilter& filter) {
    sql += FilterLines(filter.HourFilter, filter.UserName, filter.AdapterName)
               .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool TfmUsageFrame::IncludeInTotal(const TTableData&) const {
    return true;
}

// The label column and any other column compare as equal here, so only the three byte columns
// order rows by value.
int TfmUsageFrame::CompareRows(const TTreeUsageItem& a, const TTreeUsageItem& b, int column) const {
    switch (column) {
    case colReceived:
        return CompareValues(Received(a.Totals), Received(b.Totals));
    case colSent:
        return CompareValues(Sent(a.Totals), Sent(b.Totals));
    case colTotal:
        return CompareValues(Both(a.Totals), Both(b.Totals));
    default:
        return 0;
    }
}

bool TfmUsageFrame::GetRowColor(const TTreeUsageItem&, QColor&) const {
    return false;
}

bool TfmUsageFrame::HasUsageBar(const TTableData&) const {
    return true;
}

bool TfmUsageFrame::HasDrillDown() const {
    return false;
}

void TfmUsageFrame::DoubleClick(TTreeUsageItem&) {}

QIcon TfmUsageFrame::GetRowImage(const TTreeUsageItem& item) {
    return RowImage(item.IsTotal);
}

// values is indexed by column number, and slot 0 is only filler because the label column returns
// before the array is used. Normal and export text format the size; raw export gives the plain
// byte count, for example "1536" for 1536 received bytes.
QString TfmUsageFrame::GetText(PVirtualNode node, int column, TVSTTextType textType) const {
    const TTreeUsageItem& item = *GetItem(node);
    const uint64_t values[] = {0, Received(item.Totals), Sent(item.Totals), Both(item.Totals)};
    if (column == colLabel)
        return item.ToString();
    if (column < colReceived || column > colTotal)
        return {};
    switch (textType) {
    case ttNormal:
    case ttExport:
        return TFormatter::Instance().FormatVolume(values[column]);
    case ttExportRaw:
        return QString::number(values[column]);
    default:
        return {};
    }
}

// Bold marks the totals row; when the subclass supplies a row colour, it replaces the pen colour
// for every column.
void TfmUsageFrame::PaintText(PVirtualNode node, int, QFont& font, QColor& color) const {
    const TTreeUsageItem& item = *GetItem(node);
    if (item.IsTotal)
        font.setBold(true);
    QColor rowColor;
    if (GetRowColor(item, rowColor))
        color = rowColor;
}

// Paints a bar behind the received and sent cells, scaled by the totals row's value of the same
// kind; for example, 250 received bytes under a total of 1000 draws a bar for 250 out of 1000.
// Nothing is drawn while there is no totals row, on the totals row itself, or for labels the
// subclass excludes.
void TfmUsageFrame::BeforeCellPaint(QPainter& painter, PVirtualNode node, int column,
                                    const QRect& cell) {
    if (column != colReceived && column != colSent)
        return;
    const TTreeUsageItem& item = *GetItem(node);
    if (!fTotalRow || node == fTotalRow || !HasUsageBar(*item.Data))
        return;
    const TUsageTotals& grand = GetItem(fTotalRow)->Totals;
    const TSettingsValues& settings = TSettings::Instance();
    if (column == colReceived)
        TLazVirtualStringTree::DrawCellBar(painter, cell, Received(item.Totals), Received(grand),
                                           settings.RecvColor);
    else
        TLazVirtualStringTree::DrawCellBar(painter, cell, Sent(item.Totals), Sent(grand),
                                           settings.SendColor);
}

// Reads the days of a period, or the hours of a day, into the expanded row.
void TfmUsageFrame::Expanding(const QModelIndex& index) {
    const PVirtualNode node = stUsage->NodeAt(index);
    // A node that already has children was loaded earlier, so it is not read again until a
    // collapse removes them.
    if (!node || stUsage->ChildCount(node) > 0)
        return;
    const TTreeUsageItem& item = *GetItem(node);
    const TDateTime from = item.Totals.DateFrom;
    const TDateTime to = item.Totals.DateTo;
    // A range of one day drills into hours and any longer range into days; hour rows are added
    // without children, while day rows can expand again.
    const bool oneDay = DateOf(from) == DateOf(to);
    TUsageItems list;
    try {
        if (oneDay)
            LoadHours(*item.Data, list, from, to);
        else
            LoadDays(*item.Data, list, from, to);
    } catch (...) {
        stUsage->SetExpanded(node, false);
        throw;
    }
    stUsage->setUpdatesEnabled(false);
    for (std::unique_ptr<TTreeUsageItem>& child : list)
        AddItem(node, std::move(child), !oneDay);
    stUsage->setUpdatesEnabled(true);
}

// Every expansion reads the database again.
void TfmUsageFrame::Collapsing(const QModelIndex& index) {
    const PVirtualNode node = stUsage->NodeAt(index);
    if (!node)
        return;
    // Children are deleted one at a time from the front; each deletion frees its item through
    // OnFreeNode.
    while (stUsage->ChildCount(node) > 0)
        stUsage->DeleteNode(stUsage->Child(node, 0));
}

// Each day row carries its day in all four date fields, so DateFrom equals DateTo, and expanding
// the row in a frame reads hours.
TfmUsageFrame::TUsageItems TfmUsageFrame::QueryDays(const TUsageFilter& filter, TDateTime from,
                                                    TDateTime to, const TUsageSource& source) {
    TUsageItems items;
    const TRelativeDateFormat label;
    QueryGroupedSums(
        QStringLiteral("DAY"), QStringLiteral("WHERE DAY BETWEEN :DAY_LO AND :DAY_HI"), filter,
        source,
        [&](TSQLiteDB& db) {
            db.BindDateByName(QStringLiteral("DAY_LO"), from);
            db.BindDateByName(QStringLiteral("DAY_HI"), to);
        },
        [&](TSQLiteDB& db, TUsageTotals& totals) {
            const TDateTime day = db.FieldAsDateByName(QStringLiteral("DAY"));
            totals.DayLo = totals.DayHi = totals.DateFrom = totals.DateTo = day;
            items.push_back(NewItem(label.Format(day), totals));
        });
    return items;
}

// Hour rows keep the day in DateFrom and DateTo and the hour's span in DayLo and DayHi; for
// example, HOUR 14 gives 14:00 to 14:59 of that day.
TfmUsageFrame::TUsageItems TfmUsageFrame::QueryHours(const TUsageFilter& filter, TDateTime day,
                                                     const TUsageSource& source) {
    TUsageItems items;
    QueryGroupedSums(
        QStringLiteral("HOUR"), QStringLiteral("WHERE DAY = :DAY"), filter, source,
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

// UTF-8 continuation bytes have the top bits 10, which the 0xC0 mask tests; stepping back over
// them puts the cut at a character's first byte, and that character is left out. Example: "aé"
// encodes as 61 C3 A9, and maxBytes 2 lands on A9, so the cut moves to 1 and the result is "a".
// When maxBytes covers the whole text, nothing is cut.
QString Utf8Prefix(const QString& text, qsizetype maxBytes) {
    const QByteArray utf8 = text.toUtf8();
    qsizetype cut = std::min(utf8.size(), maxBytes);
    while (cut > 0 && cut < utf8.size() && (static_cast<uint8_t>(utf8.at(cut)) & 0xC0) == 0x80)
        --cut;
    return QString::fromUtf8(utf8.left(cut));
}
