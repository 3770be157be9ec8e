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

namespace {

constexpr int kMinBottomHeight = 62;
constexpr int kMinBottomWidth = 125;
// The first split between the list and the chart.
constexpr int kListHeight = 300;
constexpr int kChartHeight = 190;
constexpr int kMaxValueWidth = 130;

int CompareValues(uint64_t a, uint64_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

QIcon RowImage(const char* name) {
    return QIcon(QPixmap::fromImage(SVGRenderer().RenderToImage(
        QLatin1String(name), QSizeF(16, 16), false, THorzAlign::Center, TVertAlign::Center, 1)));
}

} // namespace

TDateTime TotalRowDate() {
    return ToDateTime(ToQDate(Today()).addYears(1));
}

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

    stUsage->AddColumn(QStringLiteral("%TITLE%"), 230);
    for (const char* title : {"Received", "Sent", "Total"}) {
        const int column =
            stUsage->AddColumn(QLatin1String(title), 90, Qt::AlignRight | Qt::AlignVCenter);
        // Sizes need little room; the labels get what the window adds.
        stUsage->Column(column).MaxWidth = kMaxValueWidth;
    }
    stUsage->SetPopupMenu(pmUsage);
    fRowImages[0] = RowImage("USAGE_ROW");
    fRowImages[1] = RowImage("USAGE_TOTAL");

    stUsage->OnGetText = [this](PVirtualNode node, int column, TVSTTextType textType) {
        return GetText(node, column, textType);
    };
    stUsage->OnCompareNodes = [this](PVirtualNode a, PVirtualNode b, int column) {
        return CompareRows(*GetItem(a), *GetItem(b), column);
    };
    stUsage->OnFreeNode = [this](PVirtualNode node) {
        fItems.erase(GetItem(node));
    };
    stUsage->OnPaintText = [this](PVirtualNode node, int column, QFont& font, QColor& color) {
        PaintText(node, column, font, color);
    };
    stUsage->OnGetImage = [this](PVirtualNode node, int column) {
        return column == colLabel ? fRowImages[GetItem(node)->IsTotal ? 1 : 0] : QIcon();
    };
    stUsage->OnBeforeCellPaint = [this](QPainter& painter, PVirtualNode node, int column,
                                        const QRect& cell) {
        BeforeCellPaint(painter, node, column, cell);
    };
    stUsage->OnNodeDblClick = [this](PVirtualNode node, int) {
        DoubleClick(*GetItem(node));
    };
    connect(stUsage, &QTreeView::expanded, this,
            [this](const QModelIndex& index) { Guarded([&] { Expanding(index); }); });
    connect(stUsage, &QTreeView::collapsed, this,
            [this](const QModelIndex& index) { Guarded([&] { Collapsing(index); }); });
}

TfmUsageFrame::~TfmUsageFrame() {
    stUsage->OnFreeNode = nullptr;
}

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
    stUsage->Setup(HasDrillDown() ? TTreeSetupFlags(103) : TTreeSetupFlags(39));
    if (TSettings::Instance().DisplayOrder == 1)
        stUsage->header()->moveSection(colReceived, colSent);
}

void TfmUsageFrame::BeginUpdate() {
    fTotalIn = 0;
    fTotalOut = 0;
    fChart->Clear();
    stUsage->setUpdatesEnabled(false);
    stUsage->Clear();
    fUpdating = true;
}

void TfmUsageFrame::AddRow(const QString& text, const QString& chartLabel,
                           const TUsageTotals& totals) {
    if (totals.Total() == 0)
        return;
    AddDataRow(std::make_unique<TTableData>(text), chartLabel, totals);
}

void TfmUsageFrame::AddDataRow(std::unique_ptr<TTableData> label, const QString& chartLabel,
                               const TUsageTotals& totals) {
    if (totals.Total() == 0)
        return;
    if (IncludeInTotal(*label)) {
        fTotalIn += static_cast<uint64_t>(totals.DataIn);
        fTotalOut += static_cast<uint64_t>(totals.DataOut);
    }
    const QString caption = chartLabel.isEmpty() ? label->ToString() : chartLabel;
    auto item = std::make_unique<TTreeUsageItem>();
    item->Data = std::move(label);
    item->Totals = totals;
    AddItem(nullptr, std::move(item), HasDrillDown());
    fChart->AddPoint(static_cast<uint64_t>(totals.DataIn), static_cast<uint64_t>(totals.DataOut),
                     caption);
}

void TfmUsageFrame::EndUpdate() {
    auto total = std::make_unique<TTreeUsageItem>();
    total->Data = std::make_unique<TTableData>(Language().Translate(QStringLiteral("Total")));
    total->IsTotal = true;
    total->Totals.DataIn = static_cast<int64_t>(fTotalIn);
    total->Totals.DataOut = static_cast<int64_t>(fTotalOut);
    total->Totals.DayLo = total->Totals.DayHi = TotalRowDate();
    AddItem(nullptr, std::move(total), false);
    stUsage->Resort();
    stUsage->setUpdatesEnabled(true);
    fChart->update();
    fUpdating = false;
}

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

bool TfmUsageFrame::ChartShown() const {
    return !BottomPanel->isHidden();
}

void TfmUsageFrame::UpdateTotalRow() {
    const PVirtualNode totalRow = FindTotalRow();
    if (!totalRow)
        return;
    TUsageTotals& totals = GetItem(totalRow)->Totals;
    totals.DataIn = totals.DataOut = 0;
    for (int i = 0; i < stUsage->RootNodeCount(); ++i) {
        const TTreeUsageItem& item = *GetItem(stUsage->Child(nullptr, i));
        if (!item.IsTotal && IncludeInTotal(*item.Data))
            totals.Add(item.Totals);
    }
    stUsage->InvalidateNode(totalRow);
}

TfmUsageFrame::TTreeUsageItem* TfmUsageFrame::GetItem(PVirtualNode node) const {
    return node ? stUsage->GetNodeObject<TTreeUsageItem>(node) : nullptr;
}

void TfmUsageFrame::AddFilterConditions(QStringList& sql, const TUsageFilter& filter) {
    sql += FilterLines(filter.HourFilter, filter.UserName, filter.AdapterName)
               .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool TfmUsageFrame::IncludeInTotal(const TTableData&) const {
    return true;
}

int TfmUsageFrame::CompareRows(const TTreeUsageItem& a, const TTreeUsageItem& b, int column) const {
    switch (column) {
    case colReceived:
        return CompareValues(a.Totals.DataIn, b.Totals.DataIn);
    case colSent:
        return CompareValues(a.Totals.DataOut, b.Totals.DataOut);
    case colTotal:
        return CompareValues(a.Totals.Total(), b.Totals.Total());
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

// The totals row is the first row after a descending sort and the last one otherwise.
PVirtualNode TfmUsageFrame::FindTotalRow() const {
    const int count = stUsage->RootNodeCount();
    if (count == 0)
        return nullptr;
    for (const PVirtualNode node :
         {stUsage->Child(nullptr, 0), stUsage->Child(nullptr, count - 1)}) {
        if (GetItem(node)->IsTotal)
            return node;
    }
    return nullptr;
}

QString TfmUsageFrame::GetText(PVirtualNode node, int column, TVSTTextType textType) const {
    const TTreeUsageItem& item = *GetItem(node);
    const uint64_t in = static_cast<uint64_t>(item.Totals.DataIn);
    const uint64_t out = static_cast<uint64_t>(item.Totals.DataOut);
    const uint64_t values[] = {0, in, out, in + out};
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

void TfmUsageFrame::PaintText(PVirtualNode node, int, QFont& font, QColor& color) const {
    const TTreeUsageItem& item = *GetItem(node);
    if (item.IsTotal)
        font.setBold(true);
    QColor rowColor;
    if (GetRowColor(item, rowColor))
        color = rowColor;
}

void TfmUsageFrame::BeforeCellPaint(QPainter& painter, PVirtualNode node, int column,
                                    const QRect& cell) {
    if (column != colReceived && column != colSent)
        return;
    const PVirtualNode totalRow = FindTotalRow();
    const TTreeUsageItem& item = *GetItem(node);
    if (!totalRow || node == totalRow || !HasUsageBar(*item.Data))
        return;
    const TUsageTotals& grand = GetItem(totalRow)->Totals;
    const TSettingsValues& settings = TSettings::Instance();
    if (column == colReceived)
        TLazVirtualStringTree::DrawCellBar(painter, cell, uint64_t(item.Totals.DataIn),
                                           uint64_t(grand.DataIn), settings.RecvColor);
    else
        TLazVirtualStringTree::DrawCellBar(painter, cell, uint64_t(item.Totals.DataOut),
                                           uint64_t(grand.DataOut), settings.SendColor);
}

// Reads the days of a period, or the hours of a day, into the expanded row.
void TfmUsageFrame::Expanding(const QModelIndex& index) {
    const PVirtualNode node = stUsage->NodeAt(index);
    if (!node || stUsage->ChildCount(node) > 0)
        return;
    const TTreeUsageItem& item = *GetItem(node);
    const TDateTime from = item.Totals.DateFrom;
    const TDateTime to = item.Totals.DateTo;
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
    while (stUsage->ChildCount(node) > 0)
        stUsage->DeleteNode(stUsage->Child(node, 0));
}
