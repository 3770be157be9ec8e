/*
 * Lets the user choose between monitoring every network and only checked known networks. The
 * constructor builds a radio group over a three-column tree whose rows point at the items of
 * NetSelection(), and hooks NetConfigMonitor so a change of gateways re-reads the current gateways
 * and relists. Refresh rebuilds the rows while keeping check marks the user set; bold rows are
 * networks whose gateway address is one of the current gateways. Check marks reach the items only
 * when done sees an accepted result, and ManageNetworks then stores the mode and saves the known
 * networks.
 */
#include "GUI.NetSelection.h"

#include "Core.Dialogs.h"
#include "Core.Formatter.h"
#include "Core.Lang.h"
#include "Core.Settings.h"
#include "GUI.Settings.h"

#include <QGroupBox>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kColumnWidth = 150;
constexpr int kListHeight = 200;
// Rows carry check boxes, which stand for each network's Enabled flag, under a header.
constexpr TTreeSetupFlags kNetworksFlags = sfCheckBoxes | sfHeader;

QString Tr(const char* text) {
    return Language().Translate(QString::fromUtf8(text));
}

} // namespace

TfmNetSelection::TfmNetSelection(QWidget* parent) : TfmBaseDialog(parent) {
    setWindowTitle(QStringLiteral("Networks"));
    rgNetSelection = NewRadioGroup(QStringLiteral("Monitor usage in"),
                                   {QStringLiteral("All networks that I connect to"),
                                    QStringLiteral("Only networks selected below")},
                                   1, pnContent);
    stNetworks = new TLazVirtualStringTree(pnContent);
    auto* layout = new QVBoxLayout(pnContent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(rgNetSelection);
    layout->addWidget(stNetworks, 1);

    // Read before the first Refresh so that current networks are bold from the first paint.
    fCurrentGateways = NetConfigMonitor().GetGateways();
    stNetworks->AddColumn(QStringLiteral("Name"), kColumnWidth);
    stNetworks->AddColumn(QStringLiteral("Gateway MAC Address"), kColumnWidth);
    stNetworks->AddColumn(QStringLiteral("Last Connect"), kColumnWidth);
    stNetworks->OnGetText = [this](PVirtualNode node, int column, TVSTTextType) {
        return CellText(node, column);
    };
    stNetworks->OnPaintText = [this](PVirtualNode node, int, QFont& font, QColor&) {
        const auto* item = stNetworks->GetNodeObject<TNetSelectionItem>(node);
        font.setBold(item && IsCurrent(*item));
    };
    stNetworks->OnNodeDblClick = [this](PVirtualNode node, int) {
        // A double click renames the network under the cursor at once, independent of OK or
        // Cancel.
        Guarded([&] { RenameNetwork(node); });
    };
    stNetworks->Setup(kNetworksFlags);
    // The monitor holds this callback only while the dialog exists; the destructor clears it.
    NetConfigMonitor().OnChange = [this] {
        ConfigChange();
    };
    // The dialog takes its layout's size: room for every column beside a scroll bar.
    const int columns = stNetworks->ColumnCount() * kColumnWidth;
    const int scrollBar = stNetworks->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    stNetworks->setMinimumSize(columns + 2 * stNetworks->frameWidth() + scrollBar, kListHeight);
    Refresh();
}

TfmNetSelection::~TfmNetSelection() {
    NetConfigMonitor().OnChange = nullptr;
}

void TfmNetSelection::Refresh() {
    // Rows of networks listed before keep the check marks the user set.
    std::vector<std::pair<const TNetSelectionItem*, Qt::CheckState>> checks;
    for (int row = 0; row < stNetworks->RootNodeCount(); ++row) {
        const PVirtualNode node = stNetworks->Child(nullptr, row);
        checks.emplace_back(stNetworks->GetNodeObject<TNetSelectionItem>(node),
                            stNetworks->CheckState(node));
    }
    stNetworks->Clear();
    for (const auto& item : NetSelection()) {
        const PVirtualNode node = stNetworks->AddChild();
        stNetworks->SetNodeObject(node, item.get());
        const auto listed = std::find_if(checks.begin(), checks.end(), [&](const auto& check) {
            return check.first == item.get();
        });
        // A network already listed keeps the user's check; one listed for the first time starts
        // from its stored Enabled flag.
        const bool checked = listed == checks.end() ? item->Enabled : listed->second == Qt::Checked;
        stNetworks->SetCheckState(node, checked ? Qt::Checked : Qt::Unchecked);
    }
    // Repaints all rows, as bold state may have changed with the current gateways.
    stNetworks->Invalidate();
}

void TfmNetSelection::ConfigChange() {
    fCurrentGateways = NetConfigMonitor().GetGateways();
    // Its return value is not used; it runs before Refresh so whatever it changes in the known
    // networks is in the new listing.
    NetSelection().IsCurrentEnabled();
    Refresh();
}

void TfmNetSelection::done(int result) {
    // Cancel leaves every Enabled flag as it was; only renames made by double click survive it.
    if (result == QDialog::Accepted)
        for (int row = 0; row < stNetworks->RootNodeCount(); ++row) {
            const PVirtualNode node = stNetworks->Child(nullptr, row);
            if (auto* item = stNetworks->GetNodeObject<TNetSelectionItem>(node))
                item->Enabled = stNetworks->CheckState(node) == Qt::Checked;
        }
    TfmBaseDialog::done(result);
}

QString TfmNetSelection::CellText(PVirtualNode node, int column) const {
    const auto* item = stNetworks->GetNodeObject<TNetSelectionItem>(node);
    if (!item)
        return {};
    switch (column) {
    case colName:
        // An empty name shows a translated placeholder instead of a blank cell.
        return item->Name.isEmpty() ? Tr("Unnamed") : item->Name;
    case colGateway:
        return HWAddrToStr(item->HWAddr, QLatin1Char(':'));
    case colLastConnect:
        return TFormatter::Instance().FormatDate(item->LastSeen, true);
    default:
        return {};
    }
}

bool TfmNetSelection::IsCurrent(const TNetSelectionItem& item) const {
    // Matches by gateway hardware address against every gateway the machine has now.
    return std::any_of(fCurrentGateways.begin(), fCurrentGateways.end(),
                       [&](const THWAddr& address) { return SameHWAddr(address, item.HWAddr); });
}

void TfmNetSelection::RenameNetwork(PVirtualNode node) {
    auto* item = node ? stNetworks->GetNodeObject<TNetSelectionItem>(node) : nullptr;
    if (!item)
        return;
    QString name = item->Name;
    // Cancel keeps the old name; an accepted empty name is stored and then shows as "Unnamed".
    if (InputQuery(Tr("Name"), Tr("Name"), name)) {
        item->Name = name;
        stNetworks->InvalidateNode(node);
    }
}

void ManageNetworks(QWidget* parent) {
    TfmNetSelection dialog(parent);
    SetRadioIndex(*dialog.rgNetSelection, TSettings::Instance().NetSelection);
    if (ExecDialog(dialog) != QDialog::Accepted)
        return;
    // A negative radio index is stored as 0, the all-networks mode.
    const int mode = std::max(RadioIndex(*dialog.rgNetSelection), 0);
    TSettings::Instance().Modify(
        [&](TSettingsValues& values) { values.NetSelection = uint8_t(mode); });
    // Saves the known networks, including the Enabled flags set by done and any renames.
    NetSelection().Save();
}
