/*
 * Implements the per-application rate list of the graph window. Each tree row stores only an index
 * into fRates, which is refreshed from the process tracker. Refresh reloads the rates, grows or
 * shrinks the rows to match and moves focus to the row now holding the previously focused process
 * id. Text, colours and icons are produced on demand from the indexed item, and the popup commands
 * act on the focused item. InstallApplicationList registers a factory so the graph window builds
 * this list on the shared tracker.
 */
#include "GUI.GraphProcesses.h"

#include "Core.Color.h"
#include "Core.Formatter.h"
#include "Core.ProcessTrack.h"
#include "Core.Settings.h"
#include "GUI.Histogram.h"
#include "GUI.NetStat.h"
#include "GUI.ProcessLookup.h"

#include <QHeaderView>
#include <QMenu>

#include <algorithm>

namespace {

// Copy commands, several rows selectable, header without sorting.
constexpr TTreeSetupFlags kProcessesFlags = sfCopyCommands | sfMultiSelect | sfHeader;

} // namespace

TProcesses::TProcesses(QWidget& parent, QMenu& menu, TProcessTrack& track)
    : TLazVirtualStringTree(&parent), fTrack(track), fIcons({16, 16}, devicePixelRatioF()) {
    AddColumn(QStringLiteral("Application"), 200);
    AddColumn(QStringLiteral("Download"), 100, Qt::AlignRight | Qt::AlignVCenter);
    AddColumn(QStringLiteral("Upload"), 100, Qt::AlignRight | Qt::AlignVCenter);
    // Half of the width for the name, a quarter for each rate.
    OnResize = [this] {
        const int width = contentsRect().width();
        header()->resizeSection(colApplication, width / 2);
        header()->resizeSection(colDownload, width / 4);
        header()->resizeSection(colUpload, width / 4);
    };
    OnGetText = [this](TVirtualNode* node, int column, TVSTTextType) {
        const TProcessRateItem* item = ItemOf(node);
        return item ? GetCellText(*item, column) : QString();
    };
    // Colours are read from the settings at each paint, so changes show on the next repaint.
    OnPaintText = [](TVirtualNode*, int column, QFont&, QColor& color) {
        if (column == colDownload)
            color = ToQColor(TSettings::Instance().RecvColor);
        else if (column == colUpload)
            color = ToQColor(TSettings::Instance().SendColor);
    };
    OnGetImage = [this](TVirtualNode* node, int column) {
        const TProcessRateItem* item = ItemOf(node);
        return item && column == colApplication ? fIcons.Icon(item->Path) : QIcon();
    };
    SetPopupMenu(&menu);
    Setup(kProcessesFlags);
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this, [this] {
        if (OnFocusChanged)
            Guarded(OnFocusChanged);
    });
}

TProcesses::~TProcesses() = default;

const TProcessRateItem* TProcesses::ItemOf(TVirtualNode* node) const {
    // The node value is the row index. A null node, or an index past the end of fRates, yields
    // null.
    const int row = node ? int(GetNodeValue(node)) : -1;
    return row >= 0 && row < fRates.Count() ? &fRates[row] : nullptr;
}

QString TProcesses::GetCellText(const TProcessRateItem& item, int column) const {
    switch (column) {
    case colApplication:
        return item.Name;
    case colDownload:
        return TFormatter::Instance().FormatSpeed(item.RxRate, QStringLiteral("▼"));
    case colUpload:
        return TFormatter::Instance().FormatSpeed(item.TxRate, QStringLiteral("▲"));
    default:
        return {};
    }
}

void TProcesses::SetRowCount(int count) {
    // Rows are deleted from the end, so the rest keep values 0 to count-1. For example, 5 rows cut
    // to 3 lose rows 4 and 3. Growing from 3 to 5 adds values 3 and 4.
    while (RootNodeCount() > count)
        DeleteNode(Child(nullptr, RootNodeCount() - 1));
    for (int row = RootNodeCount(); row < count; ++row)
        SetNodeValue(AddChild(), uint64_t(row));
}

void TProcesses::FocusRow(int row) {
    // A negative row clears both the selection and the current index.
    if (row < 0) {
        clearSelection();
        setCurrentIndex({});
        return;
    }
    setCurrentIndex(IndexOf(Child(nullptr, row)));
}

void TProcesses::Refresh() {
    const TProcessRateItem* focused = FocusedItem();
    // The process id is remembered before fRates changes under the focused row; -1 means no focus.
    const int64_t focusedPid = focused ? int64_t(focused->Pid) : -1;
    setUpdatesEnabled(false);
    fRates.Refresh(fTrack);
    SetRowCount(fRates.Count());
    // A row stands for a place in the list, which another application may hold now: the
    // focus follows its application, and goes when that one is no longer listed.
    FocusRow(focusedPid < 0 ? -1 : fRates.IndexOf(uint32_t(focusedPid)));
    setUpdatesEnabled(true);
    // Asked while updates were off, a repaint would be lost.
    Invalidate();
}

const TProcessRateItem* TProcesses::FocusedItem() const {
    return ItemOf(FocusedNode());
}

void TProcesses::ApplySettings(const TSettingsValues& settings) {
    QHeaderView* columns = header();
    // Download left of Upload unless the order puts Upload first.
    const bool uploadFirst = settings.DisplayOrder == 1;
    // A DisplayOrder of 1 moves Download to visual position 2, right of Upload. Any other value
    // keeps it at 1.
    columns->moveSection(columns->visualIndex(colDownload), uploadFirst ? 2 : 1);
    QPalette colours = palette();
    colours.setColor(QPalette::Base, ToQColor(settings.BackColor));
    colours.setColor(QPalette::Text, ToQColor(settings.TextColor));
    setPalette(colours);
    // The header takes the same font as the rows.
    const QFont font = FontOfSettings(settings.FontName, settings.FontSize);
    setFont(font);
    columns->setFont(font);
}

void TProcesses::ShowProperties() {
    const TProcessRateItem* item = FocusedItem();
    // Does nothing without a focused row, as do OpenLocation and SearchWeb.
    if (!item)
        return;
    ShowProcessProperties(*window(), {{"Process ID", QString::number(item->Pid)},
                                      {"Application", item->Path},
                                      {"Description", item->Name}});
}

void TProcesses::OpenLocation() {
    if (const TProcessRateItem* item = FocusedItem())
        ProcessLookup().OpenLocation(item->Path);
}

void TProcesses::SearchWeb() {
    if (const TProcessRateItem* item = FocusedItem())
        ProcessLookup().SearchWeb(item->Name);
}

void InstallApplicationList() {
    // Each list the graph window creates uses the shared ProcessTrack() and the menu the window
    // supplies.
    TfmGraph::SetApplicationListFactory(
        [](QWidget& parent, QMenu& menu) { return new TProcesses(parent, menu, ProcessTrack()); });
}
