/*
 * Shows the machine's listening and established sockets in a window refreshed every second. A
 * table object from the services, or NewNetStat, supplies the items; tree rows hold raw pointers
 * into it, so UpdateList detaches every row before the table refreshes and reattaches afterwards,
 * and the destructor clears the rows. Cell text, icons and per-connection rates are computed on
 * demand, with icons, flag indexes and rates cached; the rate cache lasts one refresh. Menu
 * actions act on the first selected row, one of them opening a TfmProcessProperties window.
 */
#include "GUI.NetStat.h"

#include "Core.Color.h"
#include "Core.Dialogs.h"
#include "Core.Formatter.h"
#include "Core.Lang.h"
#include "Core.ProcessTrack.h"
#include "Core.Settings.h"
#include "GUI.CommonTree.h"
#include "GUI.CountryFlags.h"
#include "GUI.FormHooks.h"
#include "GUI.ProcessIcon.h"
#include "GUI.ProcessLookup.h"
#include "General.FastHash.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kBorderWidth = 15;
constexpr int kFindSpacing = 10;
constexpr int kUpdateInterval = 1000;
// Rates below one KB per second show no text.
constexpr uint64_t kMinimumRate = 1024;
// The upload and download columns are shown only when TrackMode equals this value.
constexpr uint8_t kTrackApplications = 1;
// Listening and established TCP sockets.
constexpr uint16_t kListenAndEstablished = 1u << tsListen | 1u << tsEstab;
// Handed to the table as its sort mode; the tree sorts again after each refresh.
constexpr uint8_t kSortByName = 1;

// The main list sorts by header click, offers copy and save, and allows several selected rows.
constexpr TTreeSetupFlags kNetStatFlags =
    sfSortableHeader | sfCopyCommands | sfSaveCommand | sfMultiSelect | sfHeader;
constexpr TTreeSetupFlags kPropertiesFlags = sfCopyCommands | sfSaveCommand | sfMultiSelect;

QVBoxLayout* BorderedLayout(QWidget& form) {
    auto* layout = new QVBoxLayout(&form);
    layout->setContentsMargins(kBorderWidth, kBorderWidth, kBorderWidth, kBorderWidth);
    layout->setSpacing(kFindSpacing);
    return layout;
}

// Falls back to "System" for pid 0 and otherwise to "Unknown" with the pid in hex, e.g. pid 6699
// as 1a2b.
QString ApplicationText(const TNetStatItem& item) {
    if (!item.ProcessName.isEmpty())
        return item.ProcessName;
    if (item.Pid == 0)
        return Language().Translate(QStringLiteral("System"));
    return FormatText(QStringLiteral("%s (0x%x)"), {Language().Translate(QStringLiteral("Unknown")),
                                                    QString::number(item.Pid, 16)});
}

bool SameEndpoints(const TConnectionTuple& ends, const TNetStatItem& item) {
    // Any protocol other than TCP is compared as UDP.
    const uint8_t protocol = item.Protocol == npTCP ? kIpProtocolTcp : kIpProtocolUdp;
    return ends.Protocol == protocol && ends.LocalPort == item.LocalPort &&
           ends.RemotePort == item.RemotePort && SameIPAddr(ends.LocalAddr, item.LocalAddr) &&
           SameIPAddr(ends.RemoteAddr, item.RemoteAddr);
}

} // namespace

TRatePair ConnectionRates(TProcessTrack& track, const TNetStatItem& item) {
    // Holds the track's lock while its processes and connections are searched.
    TProcessTrackLock lock(track);
    const TProcessItem* process = lock.Processes().Find(item.Pid);
    if (!process)
        return {};
    // The first connection of the process with the same protocol, ports and addresses supplies the
    // rates; a missing process or connection gives a default pair.
    for (const auto& [key, connection] : process->Connections)
        if (SameEndpoints(connection->Endpoints, item))
            return {connection->GetRxSpeed(), connection->GetTxSpeed()};
    return {};
}

// A top-level window that deletes itself when closed and owns the property rows shown in its tree.
TfmProcessProperties::TfmProcessProperties(QWidget* owner)
    : QWidget(owner, Qt::Window), stProperties(new TLazVirtualStringTree(this)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Properties"));
    CloseOnEscape(*this);
    resize(540, 240);
    BorderedLayout(*this)->addWidget(stProperties);
    // Headerless name and value columns.
    stProperties->AddColumn({}, 150);
    stProperties->AddColumn({}, 320);
    stProperties->OnGetText = [this](TVirtualNode* node, int column, TVSTTextType) {
        const auto* property = stProperties->GetNodeObject<TProcessProperty>(node);
        return column == 0 ? property->Name : column == 1 ? property->Value : QString();
    };
    stProperties->Setup(kPropertiesFlags);
    // Centred over the owner when there is one.
    if (owner)
        move(owner->geometry().center() - rect().center());
}

void TfmProcessProperties::AddProperty(const QString& name, const QString& value) {
    // fProperties owns each property; the row holds only a raw pointer into it.
    auto& property = fProperties.emplace_back(new TProcessProperty{name, value});
    stProperties->SetNodeObject(stProperties->AddChild(), property.get());
}

TfmProcessProperties&
ShowProcessProperties(QWidget& owner, const std::vector<std::pair<const char*, QString>>& rows) {
    // Not deleted here; the window deletes itself on close.
    auto* properties = new TfmProcessProperties(&owner);
    for (const auto& [name, value] : rows)
        properties->AddProperty(Language().Translate(QString::fromLatin1(name)), value);
    // Stays on top only when the owner's window does, so it is not hidden behind it.
    properties->setWindowFlag(Qt::WindowStaysOnTopHint,
                              owner.window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    properties->show();
    return *properties;
}

TfmNetStat::TfmNetStat(TNetStatServices services, QWidget* parent)
    : QWidget(parent, Qt::Window), fServices(std::move(services)),
      Icons(std::make_unique<TProcessIconCache>()),
      Flags(std::make_unique<TGeoLocationCache>(QSize(16, 16), devicePixelRatioF(),
                                                fServices.GeoDatabaseFolder)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Netstat"));
    resize(956, 576);
    // A table factory from the services takes precedence; the default rate source reads the
    // process track.
    NetStat = fServices.NewTable ? fServices.NewTable() : NewNetStat();
    if (!fServices.GetRates)
        fServices.GetRates = [](const TNetStatItem& item) {
            return ConnectionRates(ProcessTrack(), item);
        };
    NetStat->HideUnknownProcess = true;
    NetStat->SortMode = kSortByName;
    // Only listening and established TCP sockets are requested from the table.
    NetStat->StateMask = kListenAndEstablished;
    CreateControls();
    CreateActions();
    CreateColumns();
    CentreOnScreen(*this);
    // The first listing is filled at once rather than after one timer interval.
    UpdateList();
    tmUpdate->start();
}

TfmNetStat::~TfmNetStat() {
    // Stopped first so no update can run while the window is being torn down.
    tmUpdate->stop();
    // The rows refer to the table's items: no row may outlive them.
    stNetStat->Clear();
}

void TfmNetStat::CreateControls() {
    QVBoxLayout* layout = BorderedLayout(*this);
    edFind = new QLineEdit(this);
    // The form hooks translate texts, not hints.
    edFind->setPlaceholderText(Language().Translate(QStringLiteral("Find...")));
    edFind->setClearButtonEnabled(true);
    layout->addWidget(edFind);
    stNetStat = new TLazVirtualStringTree(this);
    layout->addWidget(stNetStat);
    tmUpdate = new QTimer(this);
    tmUpdate->setInterval(kUpdateInterval);
    // Each tick re-reads the table; Guarded wraps the update.
    connect(tmUpdate, &QTimer::timeout, this, [this] { Guarded([this] { UpdateList(); }); });
    connect(edFind, &QLineEdit::textChanged, this,
            [this](const QString& text) { Guarded([&] { stNetStat->ApplyFilter(text); }); });
}

void TfmNetStat::CreateActions() {
    // Builds an action whose trigger calls the given member through Guarded.
    const auto action = [this](const char* caption, void (TfmNetStat::*run)()) {
        auto* created = new QAction(QString::fromUtf8(caption), this);
        connect(created, &QAction::triggered, this,
                [this, run] { Guarded([&] { (this->*run)(); }); });
        return created;
    };
    acOpenLocation = action("Open File Location", &TfmNetStat::acOpenLocationExecute);
    acSearchWeb = action("Search Web", &TfmNetStat::acSearchWebExecute);
    acProperties = action("Properties", &TfmNetStat::acPropertiesExecute);
    pmNetstat = new QMenu(this);
    pmNetstat->addActions({acProperties, acOpenLocation, acSearchWeb});
    stNetStat->SetPopupMenu(pmNetstat);
    // Enabled states are re-checked just before the menu opens.
    connect(pmNetstat, &QMenu::aboutToShow, this, [this] { EnabledWhenSelected(); });
}

void TfmNetStat::CreateColumns() {
    stNetStat->AddColumn(QStringLiteral("Application"), 220);
    stNetStat->AddColumn(QStringLiteral("Protocol"), 100);
    stNetStat->AddColumn(QStringLiteral("Local Address"), 150);
    stNetStat->AddColumn(QStringLiteral("Remote Address"), 150);
    stNetStat->AddColumn(QStringLiteral("State"), 120);
    stNetStat->AddColumn(QStringLiteral("Upload"), 100, Qt::AlignRight | Qt::AlignVCenter);
    stNetStat->AddColumn(QStringLiteral("Download"), 100, Qt::AlignRight | Qt::AlignVCenter);
    stNetStat->OnGetText = [this](TVirtualNode* node, int column, TVSTTextType) {
        const TNetStatItem* item = ItemOf(node);
        return item ? GetCellText(*item, column) : QString();
    };
    stNetStat->OnPaintText = [](TVirtualNode*, int column, QFont&, QColor& color) {
        if (column == colUpload)
            color = ToQColor(TSettings::Instance().SendColor);
        else if (column == colDownload)
            color = ToQColor(TSettings::Instance().RecvColor);
    };
    stNetStat->OnGetImage = [this](TVirtualNode* node, int column) {
        const TNetStatItem* item = ItemOf(node);
        if (item && column == colApplication)
            return ProcessIcon(item->ProcessPath);
        if (item && column == colRemote)
            return FlagIcon(item->RemoteAddr);
        return QIcon();
    };
    stNetStat->Setup(kNetStatFlags);
    // Rates are shown only in application-tracking mode; otherwise both rate columns are hidden.
    const bool showRates = TSettings::Instance().TrackMode == kTrackApplications;
    stNetStat->SetColumnVisible(colUpload, showRates);
    stNetStat->SetColumnVisible(colDownload, showRates);
    // Upload is added before Download; display order 0 swaps them on screen, leaving the column
    // indexes unchanged.
    if (TSettings::Instance().DisplayOrder == 0) {
        QHeaderView* header = stNetStat->header();
        header->swapSections(header->visualIndex(colUpload), header->visualIndex(colDownload));
    }
    connect(stNetStat->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { EnabledWhenSelected(); });
    // Sets the actions' state before any row exists, so they start disabled.
    EnabledWhenSelected();
}

const TNetStatItem* TfmNetStat::ItemOf(TVirtualNode* node) const {
    return stNetStat->GetNodeObject<const TNetStatItem>(node);
}

// A negative index means no image and gives an empty icon; otherwise each image index is converted
// to a QIcon once and served from the cache afterwards.
QIcon TfmNetStat::IconOf(const TDynamicImageList& images, QHash<int, QIcon>& icons, int index) {
    if (index < 0)
        return {};
    auto icon = icons.constFind(index);
    if (icon == icons.constEnd())
        icon = icons.insert(index, QIcon(QPixmap::fromImage(images.Image(index))));
    return *icon;
}

QIcon TfmNetStat::ProcessIcon(const QString& path) {
    return IconOf(*Icons, fIconsByIndex, Icons->GetImageIndex(path));
}

QIcon TfmNetStat::FlagIcon(const TIPAddr& address) {
    return IconOf(*Flags, fFlagsByIndex, FlagIndex(address));
}

int TfmNetStat::FlagIndex(const TIPAddr& address) {
    // Non-public addresses show no flag.
    if (!IsPublicIPAddr(address))
        return -1;
    const uint64_t key =
        TFastHash64::Hash(address.V6.data(), address.Family == atIPv4 ? 4 : address.V6.size());
    auto stored = FlagIndexes.constFind(key);
    if (stored == FlagIndexes.constEnd())
        stored = FlagIndexes.insert(key, Flags->GetImageIndex(IPAddrToStr(address)));
    return *stored;
}

QString TfmNetStat::GetCellText(const TNetStatItem& item, int column) const {
    switch (column) {
    case colApplication:
        return ApplicationText(item);
    case colProtocol:
        return item.Protocol == npTCP ? QStringLiteral("TCP") : QStringLiteral("UDP");
    case colLocal:
        return item.LocalEndpointToStr();
    case colRemote:
        return item.RemoteEndpointToStr();
    case colState:
        return item.StateToStr();
    case colUpload:
        return TFormatter::Instance().FormatSpeed(GetRates(item).Tx, QStringLiteral("▲"),
                                                  kMinimumRate);
    case colDownload:
        return TFormatter::Instance().FormatSpeed(GetRates(item).Rx, QStringLiteral("▼"),
                                                  kMinimumRate);
    default:
        return {};
    }
}

TRatePair TfmNetStat::GetRates(const TNetStatItem& item) const {
    // Cached per item pointer for one refresh, so the two rate columns and repeated repaints query
    // the rate source once per connection.
    auto stored = Rates.constFind(&item);
    if (stored == Rates.constEnd())
        stored = Rates.insert(&item, fServices.GetRates(item));
    return *stored;
}

void TfmNetStat::SetRowCount(int count) {
    // Rows are removed from the end and added at the end; rows kept are reused and relinked by
    // UpdateList.
    while (stNetStat->RootNodeCount() > count)
        stNetStat->DeleteNode(stNetStat->Child(nullptr, stNetStat->RootNodeCount() - 1));
    while (stNetStat->RootNodeCount() < count)
        stNetStat->AddChild();
}

void TfmNetStat::UpdateList() {
    // Rates are dropped each refresh, as the item pointers they are keyed by may change.
    Rates.clear();
    QSet<uint32_t> selected;
    // The selection is remembered by item hash code, since the items themselves are replaced by
    // the refresh.
    for (TVirtualNode* node : stNetStat->SelectedNodes())
        if (const TNetStatItem* item = ItemOf(node))
            selected.insert(item->GetHashCode());
    // Painting is suspended so rows are not drawn while they are relinked.
    stNetStat->setUpdatesEnabled(false);
    // No row may point at an item while the table replaces them.
    for (int i = 0; i < stNetStat->RootNodeCount(); ++i)
        stNetStat->SetNodeObject(stNetStat->Child(nullptr, i), nullptr);
    NetStat->Refresh();
    SetRowCount(NetStat->Count());
    for (int i = 0; i < NetStat->Count(); ++i)
        stNetStat->SetNodeObject(stNetStat->Child(nullptr, i), &(*NetStat)[i]);
    stNetStat->Resort();
    // The find text is reapplied because relinked rows would otherwise all show.
    if (!edFind->text().isEmpty())
        stNetStat->ApplyFilter(edFind->text());
    stNetStat->setUpdatesEnabled(true);
    // Asked while updates were off, a repaint would be lost.
    stNetStat->Invalidate();
    stNetStat->clearSelection();
    // Only rows left visible by the filter are reselected, e.g. a selected socket that no longer
    // matches stays unselected.
    for (TVirtualNode* node : stNetStat->ShownNodes())
        if (selected.contains(ItemOf(node)->GetHashCode()))
            stNetStat->SetSelected(node, true);
    EnabledWhenSelected();
}

const TNetStatItem* TfmNetStat::SelectedItem() const {
    const auto nodes = stNetStat->SelectedNodes();
    // With several rows selected, the first one in the selection is used.
    return nodes.empty() ? nullptr : ItemOf(nodes.front());
}

void TfmNetStat::EnabledWhenSelected() {
    const bool selected = SelectedItem() != nullptr;
    acProperties->setEnabled(selected);
    acOpenLocation->setEnabled(selected);
    acSearchWeb->setEnabled(selected);
}

void TfmNetStat::acPropertiesExecute() {
    const TNetStatItem* item = SelectedItem();
    if (!item)
        return;
    // The row captions are translated by ShowProcessProperties.
    ShowProcessProperties(
        *this, {{"Process ID", QString::number(item->Pid)}, {"Application", item->ProcessPath}});
}

void TfmNetStat::acOpenLocationExecute() {
    if (const TNetStatItem* item = SelectedItem())
        ProcessLookup().OpenLocation(item->ProcessPath);
}

void TfmNetStat::acSearchWebExecute() {
    if (const TNetStatItem* item = SelectedItem())
        ProcessLookup().SearchWeb(item->ProcessName);
}

TfmNetStat& ShowNetStat() {
    // Reuses an open Netstat window if one exists, the last found among the top-level widgets,
    // instead of opening a second one.
    TfmNetStat* window = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* open = qobject_cast<TfmNetStat*>(widget))
            window = open;
    if (!window)
        window = new TfmNetStat();
    BringUp(*window);
    return *window;
}
