/*
 * Shows data usage per application, with a context menu for an application's properties, folder,
 * web search and exclusion. ProcessRows turns the database's per-application totals into rows, and
 * AddProcessRow labels each one with TProcessData. Drilling into a row loads that application's
 * days and hours, labelled so they inherit its path and exclusion flag. Excluding writes the flag
 * and recomputes the stored hourly totals in one transaction; the frame then marks the row and its
 * children, recomputes the totals row and repaints. Excluded rows are drawn grey, get no usage bar
 * and are left out of the total.
 */
#include "GUI.ProcessUsageFrame.h"

#include "Core.DB.h"
#include "Core.Lang.h"
#include "Core.Monitoring.h"
#include "Core.Settings.h"
#include "GUI.NetStat.h"
#include "GUI.ProcessIcons.h"
#include "GUI.ProcessLookup.h"
#include "General.NaturalSort.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>

namespace {

// The byte limit handed to Utf8Prefix for each application's short chart label.
constexpr qsizetype kChartLabelBytes = 6;

const QString kSetExcluded =
    QStringLiteral("UPDATE PROCESS SET EXCLUDED = :EXCLUDED WHERE FILE_NAME = :FILE_NAME");
// Every stored hour with per-application shares becomes the sum of the shares of the
// applications that count.
const QString kRetotalUsage = QStringLiteral(
    "UPDATE USAGE SET DATA_IN = (SELECT IFNULL(SUM(DATA_IN), 0) FROM PROCESS_USAGE JOIN "
    "PROCESS ON PROCESS_USAGE.PROCESS_ID = PROCESS.ID WHERE USAGE_ID = USAGE.ID AND EXCLUDED = "
    "0), DATA_OUT = (SELECT IFNULL(SUM(DATA_OUT), 0) FROM PROCESS_USAGE JOIN PROCESS ON "
    "PROCESS_USAGE.PROCESS_ID = PROCESS.ID WHERE USAGE_ID = USAGE.ID AND EXCLUDED = 0) WHERE "
    "EXISTS (SELECT * FROM PROCESS_USAGE WHERE USAGE_ID = USAGE.ID)");

// Grey in the dark theme, silver otherwise.
const QColor kExcludedDark(128, 128, 128);
const QColor kExcludedLight(192, 192, 192);

QString Tr(const char* text) {
    return Language().Translate(QLatin1String(text));
}

// Null for labels that are not application data, such as the totals row's; IncludeInTotal counts
// those as included.
const TProcessData* ProcessDataOf(const TTableData& label) {
    return dynamic_cast<const TProcessData*>(&label);
}

// The application's own rows: the source of its days and hours.
TUsageSource ApplicationSource(const QString& path) {
    // Restricts the status view to this application's path; the lambda keeps its own copy of the
    // path and binds it when the query runs.
    return {QStringLiteral("PROCESS_USAGE_WITH_STATUS"),
            QStringLiteral("AND FILE_NAME = :FILE_NAME"), [path](TSQLiteDB& db) {
                db.BindTextByName(QStringLiteral("FILE_NAME"), path);
            }};
}

// Day and hour rows carry the application's path and flag, without its commands.
void LabelAsChildren(TfmUsageFrame::TUsageItems& list, const TProcessData& parent) {
    // ActionsEnabled false keeps SelectedApplication and GetRowImage from treating day and hour
    // rows as applications. The copied Excluded flag greys them like their parent.
    for (auto& item : list)
        item->Data =
            std::make_unique<TProcessData>(item->Data->Text, parent.Path, parent.Excluded, false);
}

} // namespace

// One row per item from GetProcessUsage; each row's totals span the whole queried range, dateLo to
// dateHi.
TProcessRows ProcessRows(const TUsageFilter& filter, TDateTime dateLo, TDateTime dateHi) {
    TProcessRows rows;
    for (const TProcessUsageItem& item : TVelquarDB::Instance().GetProcessUsage(
             filter.HourFilter, filter.UserName, filter.AdapterName, dateLo, dateHi)) {
        TProcessRow& row = rows.emplace_back();
        row.Description = item.FileDesc;
        row.Path = item.FileName;
        row.Excluded = item.Excluded;
        row.Totals.Add(static_cast<int64_t>(item.DataIn), static_cast<int64_t>(item.DataOut));
        row.Totals.DateFrom = row.Totals.DayLo = dateLo;
        row.Totals.DateTo = row.Totals.DayHi = dateHi;
    }
    return rows;
}

void StoreApplicationExcluded(TSQLiteDBEx& db, const QString& path, bool excluded) {
    // Under the lock, the flag change and the retotal run in one transaction.
    TDBLock lock(db);
    db.InTransaction([&] {
        db.WithStatement(kSetExcluded, [&] {
            db.BindBooleanByName(QStringLiteral("EXCLUDED"), excluded);
            db.BindTextByName(QStringLiteral("FILE_NAME"), path);
            db.Execute();
        });
        // Example: an hour with shares of 100 and 50 bytes in becomes 100 after the second
        // application is excluded. IFNULL gives 0 when every share is excluded, and hours with no
        // per-application shares keep their values.
        db.ExecSQL(kRetotalUsage);
    });
    // Reached only when the transaction returns without throwing.
    NotifyExcludedApplicationsChanged();
}

TfmProcessUsageFrame::TfmProcessUsageFrame(QWidget* parent)
    : TfmUsageFrame(parent), acProperties(new QAction(this)), acOpenLocation(new QAction(this)),
      acSearchWeb(new QAction(this)), acExcluded(new QAction(this)),
      fIcons(std::make_unique<TProcessIcons>()) {
    setObjectName(QStringLiteral("fmProcess"));
    CreateActions();
}

TfmProcessUsageFrame::~TfmProcessUsageFrame() = default;

void TfmProcessUsageFrame::CreateActions() {
    const std::pair<QAction*, const char*> actions[] = {{acProperties, "Properties"},
                                                        {acOpenLocation, "Open File Location"},
                                                        {acSearchWeb, "Search Web"},
                                                        {acExcluded, "Exclude Application"}};
    // The separator parts these entries from the items already in the menu.
    pmUsage->addSeparator();
    for (const auto& [action, caption] : actions) {
        action->setText(Tr(caption));
        pmUsage->addAction(action);
    }
    // Checkable, so its tick can show the selected application's stored flag.
    acExcluded->setCheckable(true);
    const std::pair<QAction*, void (TfmProcessUsageFrame::*)()> handlers[] = {
        {acProperties, &TfmProcessUsageFrame::acPropertiesExecute},
        {acOpenLocation, &TfmProcessUsageFrame::acOpenLocationExecute},
        {acSearchWeb, &TfmProcessUsageFrame::acSearchWebExecute},
        {acExcluded, &TfmProcessUsageFrame::acExcludedExecute}};
    // Each trigger runs its handler through Guarded; run is copied into the lambda as a
    // member-function pointer.
    for (const auto& [action, run] : handlers)
        connect(action, &QAction::triggered, this,
                [this, run = run] { Guarded([&] { (this->*run)(); }); });
    // Action states are refreshed both when the menu opens and when the selection changes.
    connect(pmUsage, &QMenu::aboutToShow, this, &TfmProcessUsageFrame::UpdateActions);
    connect(stUsage->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TfmProcessUsageFrame::UpdateActions);
    // Sets the states for the start, when nothing is selected.
    UpdateActions();
}

void TfmProcessUsageFrame::AddProcessRow(const TProcessRow& row) {
    // Top-level rows get ActionsEnabled true, which marks them as applications for the menu and
    // the icons.
    AddDataRow(std::make_unique<TProcessData>(row.Description, row.Path, row.Excluded, true),
               Utf8Prefix(row.Description, kChartLabelBytes), row.Totals);
}

TProcessData* TfmProcessUsageFrame::SelectedApplication() const {
    const std::vector<PVirtualNode> selected = stUsage->SelectedNodes();
    if (selected.empty())
        return nullptr;
    // Only the first selected node counts; totals rows and day or hour rows give null.
    auto* label = dynamic_cast<TProcessData*>(GetItem(selected.front())->Data.get());
    return label && label->ActionsEnabled ? label : nullptr;
}

void TfmProcessUsageFrame::UpdateActions() {
    EnabledWhenSelected();
    acExcludedUpdate();
}

void TfmProcessUsageFrame::EnabledWhenSelected() {
    const bool application = SelectedApplication();
    acProperties->setEnabled(application);
    acOpenLocation->setEnabled(application);
    acSearchWeb->setEnabled(application);
}

void TfmProcessUsageFrame::acExcludedUpdate() {
    const TProcessData* application = SelectedApplication();
    acExcluded->setEnabled(application);
    // Ticked only for an excluded application; with no application selected it is unticked and
    // disabled.
    acExcluded->setChecked(application && application->Excluded);
}

void TfmProcessUsageFrame::acPropertiesExecute() {
    const TProcessData* application = SelectedApplication();
    if (!application)
        return;
    // Parented to the top-level window rather than to this frame.
    auto* properties = new TfmProcessProperties(window());
    properties->AddProperty(Tr("Application"), application->Path);
    properties->AddProperty(Tr("Description"), application->Text);
    properties->show();
}

void TfmProcessUsageFrame::acOpenLocationExecute() {
    if (const TProcessData* application = SelectedApplication())
        ProcessLookup().OpenLocation(application->Path);
}

void TfmProcessUsageFrame::acSearchWebExecute() {
    if (const TProcessData* application = SelectedApplication())
        ProcessLookup().SearchWeb(application->Text);
}

void TfmProcessUsageFrame::acExcludedExecute() {
    // When triggered fires, isChecked already holds the toggled state.
    SetSelectedExcluded(acExcluded->isChecked());
}

// The database changes first: a failure leaves the rows as they are.
void TfmProcessUsageFrame::SetSelectedExcluded(bool excluded) {
    // Captured before storing so that the same node is updated afterwards.
    const std::vector<PVirtualNode> selected = stUsage->SelectedNodes();
    const TProcessData* application = SelectedApplication();
    if (!application)
        return;
    try {
        StoreApplicationExcluded(TVelquarDB::Instance(), application->Path, excluded);
    } catch (...) {
        // On failure the tick goes back to the stored flag, which is still unchanged, before the
        // error propagates.
        acExcludedUpdate();
        throw;
    }
    // Marks the node and its loaded children, recomputes the totals row without excluded rows,
    // then repaints the tree.
    SetExcluded(selected.front(), excluded);
    UpdateTotalRow();
    stUsage->Invalidate();
}

void TfmProcessUsageFrame::SetExcluded(PVirtualNode node, bool excluded) {
    // The static_cast relies on each descendant holding TProcessData, which LabelAsChildren sets
    // up for loaded days and hours.
    static_cast<TProcessData&>(*GetItem(node)->Data).Excluded = excluded;
    for (int i = 0; i < stUsage->ChildCount(node); ++i)
        SetExcluded(stUsage->Child(node, i), excluded);
}

bool TfmProcessUsageFrame::IncludeInTotal(const TTableData& label) const {
    const TProcessData* application = ProcessDataOf(label);
    return !application || !application->Excluded;
}

// Column 0 orders by name without regard to ASCII case, the totals row by its label too.
int TfmProcessUsageFrame::CompareRows(const TTreeUsageItem& a, const TTreeUsageItem& b,
                                      int column) const {
    if (column != colLabel)
        return TfmUsageFrame::CompareRows(a, b, column);
    return CompareTextIgnoringAsciiCase(a.ToString(), b.ToString());
}

// Returns false to keep the default colour for rows that count toward the total.
bool TfmProcessUsageFrame::GetRowColor(const TTreeUsageItem& item, QColor& color) const {
    if (IncludeInTotal(*item.Data))
        return false;
    color = TSettings::Instance().DarkMode ? kExcludedDark : kExcludedLight;
    return true;
}

// Excluded applications and their day and hour rows get no bar.
bool TfmProcessUsageFrame::HasUsageBar(const TTableData& label) const {
    return IncludeInTotal(label);
}

bool TfmProcessUsageFrame::HasDrillDown() const {
    return true;
}

// Totals rows and day or hour rows fall through to the base image, as does an application whose
// icon is null.
QIcon TfmProcessUsageFrame::GetRowImage(const TTreeUsageItem& item) {
    const TProcessData* application = item.IsTotal ? nullptr : ProcessDataOf(*item.Data);
    if (application && application->ActionsEnabled) {
        const QIcon icon = fIcons->Icon(application->Path);
        if (!icon.isNull())
            return icon;
    }
    return TfmUsageFrame::GetRowImage(item);
}

void TfmProcessUsageFrame::LoadDays(const TTableData& label, TUsageItems& list, TDateTime from,
                                    TDateTime to) {
    // The label belongs to an application row here, so the cast holds.
    const auto& application = static_cast<const TProcessData&>(label);
    list = QueryDays(Filter(), from, to, ApplicationSource(application.Path));
    LabelAsChildren(list, application);
}

void TfmProcessUsageFrame::LoadHours(const TTableData& label, TUsageItems& list, TDateTime from,
                                     TDateTime) {
    // The upper bound is unnamed and ignored; QueryHours gets only from.
    const auto& application = static_cast<const TProcessData&>(label);
    list = QueryHours(Filter(), from, ApplicationSource(application.Path));
    LabelAsChildren(list, application);
}
