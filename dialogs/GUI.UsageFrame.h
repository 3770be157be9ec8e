#pragma once

#include "Core.Common.h"
#include "GUI.CommonTree.h"

#include <QFrame>
#include <QIcon>

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class QMenu;
class QSplitter;
class TUsageChart;

// What the usage lists are filtered by: the hours (hsIgnoreHour: every hour not marked
// unmetered), the user and the adapter (empty: all).
struct TUsageFilter {
    THourStatus HourFilter = hsIgnoreHour;
    QString UserName;
    QString AdapterName;
};
using TUsageFilterEvent = std::function<TUsageFilter()>;

class TSQLiteDB;

// Where the drill-down rows of a usage list are read from: a view with DAY, HOUR, DATA_IN,
// DATA_OUT and the filter's columns, and a condition beyond the days and the filter (one
// "AND ..." line with the named parameters that Bind binds).
struct TUsageSource {
    QString View = QStringLiteral("USAGE_WITH_STATUS");
    QString Condition;
    std::function<void(TSQLiteDB& db)> Bind;
};

// The label of a usage row.
class TTableData {
public:
    explicit TTableData(QString text = {}) : Text(std::move(text)) {}
    virtual ~TTableData() = default;
    virtual QString ToString() const { return Text; }

    QString Text;
};

// One usage list (label, "Received", "Sent", "Total") with a totals row at the end, usage bars
// in the received and sent cells, and below it a bar chart with one bar per top-level row.
// The window fills it between BeginUpdate and EndUpdate; rows that can drill down read their
// days or hours from the database each time they are expanded.
class TfmUsageFrame : public QFrame {
    Q_OBJECT
public:
    struct TTreeUsageItem {
        std::unique_ptr<TTableData> Data;
        bool IsTotal = false;
        TUsageTotals Totals;

        QString ToString() const { return Data ? Data->ToString() : QString(); }
    };
    using TUsageItems = std::vector<std::unique_ptr<TTreeUsageItem>>;

    enum TColumn { colLabel = 0, colReceived = 1, colSent = 2, colTotal = 3 };

    explicit TfmUsageFrame(QWidget* parent = nullptr);
    ~TfmUsageFrame() override;

    // Once: the first column's title (English; the list translates its titles) and where the
    // filter comes from.
    void Init(const QString& title, TUsageFilterEvent filter);
    void BeginUpdate();
    // Rows whose received and sent bytes are both 0 are left out; an empty chart label
    // charts the row's text.
    void AddRow(const QString& text, const QString& chartLabel, const TUsageTotals& totals);
    void AddDataRow(std::unique_ptr<TTableData> label, const QString& chartLabel,
                    const TUsageTotals& totals);
    // Appends the totals row and repaints.
    virtual void EndUpdate();
    bool Updating() const { return fUpdating; }
    void ShowChart(bool visible);
    bool ChartShown() const;
    // Recomputes the totals row from the top-level rows that count.
    void UpdateTotalRow();
    TTreeUsageItem* GetItem(PVirtualNode node) const;
    TUsageFilter Filter() const { return fFilter ? fFilter() : TUsageFilter{}; }
    // Appends the filter's hour, user and adapter conditions to a query being built; the
    // names are bound with BindNameFilters after Prepare.
    static void AddFilterConditions(QStringList& sql, const TUsageFilter& filter);
    // The days from..to with traffic and the hours of a day with traffic (the records of all
    // adapters and users of an hour summed), newest first, labelled with the date ("Today"
    // and "Yesterday" allowed) or the hour's time range.
    static TUsageItems QueryDays(const TUsageFilter& filter, TDateTime from, TDateTime to,
                                 const TUsageSource& source = {});
    static TUsageItems QueryHours(const TUsageFilter& filter, TDateTime day,
                                  const TUsageSource& source = {});

    TLazVirtualStringTree* stUsage;
    QSplitter* Splitter;
    QWidget* BottomPanel;
    QMenu* pmUsage;
    TUsageChart* Chart() const { return fChart; }

protected:
    virtual bool IncludeInTotal(const TTableData& label) const;
    // Negative, 0 or positive.
    virtual int CompareRows(const TTreeUsageItem& a, const TTreeUsageItem& b, int column) const;
    virtual bool GetRowColor(const TTreeUsageItem& item, QColor& color) const;
    virtual bool HasUsageBar(const TTableData& label) const;
    virtual bool HasDrillDown() const;
    // The days of a period and the hours of a day, newest first.
    virtual void LoadDays(const TTableData& label, TUsageItems& list, TDateTime from,
                          TDateTime to) = 0;
    virtual void LoadHours(const TTableData& label, TUsageItems& list, TDateTime from,
                           TDateTime to) = 0;
    virtual void DoubleClick(TTreeUsageItem& item);
    // The image in the label column: the totals row's or an ordinary row's.
    virtual QIcon GetRowImage(const TTreeUsageItem& item);
    QIcon RowImage(bool total) const { return fRowImages[total ? 1 : 0]; }

private:
    PVirtualNode AddItem(PVirtualNode parent, std::unique_ptr<TTreeUsageItem> item,
                         bool hasChildren);
    QString GetText(PVirtualNode node, int column, TVSTTextType textType) const;
    void PaintText(PVirtualNode node, int column, QFont& font, QColor& color) const;
    void BeforeCellPaint(QPainter& painter, PVirtualNode node, int column, const QRect& cell);
    void Expanding(const QModelIndex& index);
    void Collapsing(const QModelIndex& index);

    TUsageFilterEvent fFilter;
    uint64_t fTotalIn = 0;
    uint64_t fTotalOut = 0;
    TUsageChart* fChart = nullptr;
    bool fUpdating = false;
    // Found by what it is, wherever sorting put it; null between BeginUpdate and EndUpdate.
    PVirtualNode fTotalRow = nullptr;
    QIcon fRowImages[2];
    // The rows' items by address; a row's OnFreeNode drops its item.
    std::unordered_map<const TTreeUsageItem*, std::unique_ptr<TTreeUsageItem>> fItems;
};

// Sums of byte counts stop at the largest value instead of wrapping.
uint64_t SaturatedSum(uint64_t a, uint64_t b);

// The first bytes of a text's UTF-8, at most maxBytes, cut back to a whole character.
QString Utf8Prefix(const QString& text, qsizetype maxBytes);

// Today's date one year ahead (29 February becomes 28 February): the date of the totals
// row, beyond every real row when sorted by date.
TDateTime TotalRowDate();
