/*
 * A dialog that lists every adapter except the applications adapter as a checkable row. Each row
 * stores a raw pointer to its adapter in its UserRole data, and ItemOf reads it back. Renames and
 * router deletions change the registry and the database at once. Check marks are copied into the
 * adapters only in Validate. The router button either reuses an adapter whose configuration
 * matches once the secret is stripped, or adds a new active adapter. Passing null for the registry
 * or the database selects the process-wide instance. The router dialog and the text prompt go
 * through replaceable function members.
 */
#include "GUI.Adapters.h"

#include "Core.AdapterList.h"
#include "Core.DB.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.RouterSecrets.h"
#include "GUI.RouterSelect.h"
#include "GUI.SettingsHooks.h"

#include <QAction>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Lines kept for the selected connection's details (a long list of addresses wraps).
constexpr int kDetailLines = 2;

QString Tr(const char* text) {
    return Language().Translate(QLatin1String(text));
}

bool IsRouter(const TAdapterItemEx& item) {
    // Only SNMP and UPnP adapters count as routers, and only routers can be deleted from this
    // dialog.
    return item.Kind() == akSNMP || item.Kind() == akUPnP;
}

std::optional<QString> PlatformInputQuery(const QString& caption, const QString& prompt,
                                          const QString& value) {
    const auto dialog = NewInputDialog(caption, prompt, value);
    // Any result other than Accepted, closing the window included, gives nullopt and so leaves
    // everything unchanged.
    if (dialog->exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog->textValue();
}

} // namespace

TfmAdapters::TfmAdapters(TAdapterListEx* adapters, TSQLiteDBEx* database, QWidget* parent)
    : TfmBaseDialog(parent), fAdapters(adapters), fDatabase(database) {
    setWindowTitle(QStringLiteral("All Connections"));
    // Default implementations of the two replaceable members. A caller can overwrite them after
    // construction, before any handler runs.
    ExecRouterSelect = [](TfmRouterSelect& dialog) {
        return ExecDialog(dialog) == QDialog::Accepted;
    };
    InputQuery = PlatformInputQuery;

    clAdapters = new QListWidget(pnContent);
    clAdapters->setMinimumSize(420, 200);
    clAdapters->setContextMenuPolicy(Qt::CustomContextMenu);
    pnDetails = new QWidget(pnContent);
    lbDetails = new QLabel(pnDetails);
    lbDetails->setTextFormat(Qt::PlainText);
    lbDetails->setWordWrap(true);
    lbDetails->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* detailsLayout = new QVBoxLayout(pnDetails);
    detailsLayout->setContentsMargins(0, 0, 0, 0);
    detailsLayout->addWidget(lbDetails);
    // Reserves kDetailLines text lines, so the layout keeps its height when the details label
    // switches between empty and filled.
    pnDetails->setMinimumHeight(lbDetails->fontMetrics().lineSpacing() * kDetailLines);
    auto* layout = new QVBoxLayout(pnContent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(clAdapters, 1);
    layout->addWidget(pnDetails);

    pmAdapterActions = new QMenu(this);
    acRename = pmAdapterActions->addAction(QStringLiteral("Rename..."));
    acDeleteAdapter = pmAdapterActions->addAction(QStringLiteral("Delete"));
    connect(acRename, &QAction::triggered, this,
            [this] { Guarded([this] { acRenameExecute(); }); });
    connect(acDeleteAdapter, &QAction::triggered, this,
            [this] { Guarded([this] { acDeleteAdapterExecute(); }); });
    connect(clAdapters, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // The actions are refreshed just before the menu pops up, so their enabled state matches
        // the current row.
        UpdateActions();
        pmAdapterActions->popup(clAdapters->viewport()->mapToGlobal(at));
    });
    connect(clAdapters, &QListWidget::currentRowChanged, this, [this] {
        Guarded([this] {
            ShowDetails();
            UpdateActions();
        });
    });
    // The list is filled before the button is added and before UpdateActions runs, so the first
    // enabled state already takes the rows into account.
    FillList();

    btRouterMonitoring = AddButton(Tr("Router Monitoring"));
    connect(btRouterMonitoring, &QPushButton::clicked, this,
            [this] { Guarded([this] { btRouterMonitoringClick(); }); });
    UpdateActions();
}

TAdapterListEx& TfmAdapters::Adapters() const {
    // A null registry pointer falls back to the process-wide adapter list; Database below does the
    // same for the database.
    return fAdapters ? *fAdapters : AdapterList();
}

TSQLiteDBEx& TfmAdapters::Database() const {
    return fDatabase ? *fDatabase : TVelquarDB::Instance();
}

TAdapterItemEx* TfmAdapters::ItemOf(const QListWidgetItem& row) const {
    // Reads back the pointer that AddRow stored. It stays usable only while the adapter is still
    // in the registry, which is why a deletion also deletes its row.
    return static_cast<TAdapterItemEx*>(row.data(Qt::UserRole).value<void*>());
}

void TfmAdapters::FillList() {
    clAdapters->clear();
    // The applications adapter is never listed; every other row starts checked when its adapter is
    // active.
    for (const auto& item : Adapters())
        if (item->Kind() != akApplications)
            AddRow(*item, item->Active());
}

QListWidgetItem* TfmAdapters::AddRow(TAdapterItemEx& item, bool checked) {
    auto* row = new QListWidgetItem(item.GetDisplayName(), clAdapters);
    row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
    row->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    row->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(&item)));
    return row;
}

void TfmAdapters::ShowDetails() {
    lbDetails->clear();
    const QListWidgetItem* row = clAdapters->currentItem();
    if (!row)
        return;
    const TAdapterItemEx* item = ItemOf(*row);
    QString details;
    // An adapter that returns no details leaves the label empty, since it was cleared above.
    if (!item->GetDetails(details))
        return;
    // Local adapters label their details as an IP address; all other kinds label them as a name.
    const char* label = item->Kind() == akLocal ? "IP address" : "Name";
    lbDetails->setText(Language().TranslateFormat(QStringLiteral("%s: %s"), {Tr(label), details}));
}

void TfmAdapters::UpdateActions() {
    const QListWidgetItem* row = clAdapters->currentItem();
    acRename->setEnabled(row != nullptr);
    // Delete needs a current row that is also selected and that belongs to a router.
    acDeleteAdapter->setEnabled(row && !clAdapters->selectedItems().isEmpty() &&
                                IsRouter(*ItemOf(*row)));
}

void TfmAdapters::acRenameExecute() {
    QListWidgetItem* row = clAdapters->currentItem();
    if (!row)
        return;
    TAdapterItemEx* item = ItemOf(*row);
    const auto text = InputQuery(Tr("Connection"), Tr("Rename"), item->GetDisplayName());
    if (!text)
        return;
    // The description changes at once, before OK or Cancel, and the row then shows the adapter's
    // resulting display name.
    item->Description = *text;
    row->setText(item->GetDisplayName());
}

void TfmAdapters::acDeleteAdapterExecute() {
    QListWidgetItem* row = clAdapters->currentItem();
    if (!row || !IsRouter(*ItemOf(*row)))
        return;
    if (!AskYesNoWarning(Tr("This will delete all usage data associated with this network "
                            "interface. Do you want to continue?"),
                         windowTitle()))
        return;
    TAdapterItemEx* item = ItemOf(*row);
    // The name is copied before Remove because the adapter is gone afterwards. The copy keys both
    // the database delete and the password cleanup.
    const QString config = item->Name();
    Adapters().Remove(*item);
    // The row goes with its adapter, so that none is left naming a freed one.
    delete row;
    TSQLiteDBEx& db = Database();
    {
        // The lock is held only for the DELETE statement and released before the passwords are
        // forgotten and the menu is rebuilt.
        TDBLock lock(db);
        db.WithStatement(QStringLiteral("DELETE FROM ADAPTER WHERE NAME = :NAME"), [&] {
            db.BindTextByName(QStringLiteral("NAME"), config);
            db.Execute();
        });
    }
    ForgetRouterPasswords(config);
    // The hook is optional; when set, the graph menu is rebuilt so it drops the deleted adapter.
    if (SettingsHooks().RebuildGraphMenu)
        SettingsHooks().RebuildGraphMenu();
    // Deleting the row moved the current row, so the details and the actions are refreshed.
    ShowDetails();
    UpdateActions();
}

void TfmAdapters::btRouterMonitoringClick() {
    TfmRouterSelect dialog(this);
    if (!ExecRouterSelect(dialog))
        return;
    const QString config = dialog.GetConfigText();
    // A router set up again keeps its adapter and usage.
    const QString router = RouterWithoutSecret(config);
    for (const auto& existing : Adapters()) {
        // Compares names with their secrets stripped. On a match the new passwords are taken, that
        // adapter's row becomes current, and no adapter is added.
        if (RouterWithoutSecret(existing->Name()) != router)
            continue;
        TakePasswords(*existing, config);
        for (int i = 0; i < clAdapters->count(); ++i)
            if (ItemOf(*clAdapters->item(i)) == existing.get())
                clAdapters->setCurrentRow(i);
        return;
    }
    // A new router is added as its own adapter, and its row starts checked and becomes current.
    auto& item = Adapters().Add(
        std::make_unique<TAdapterItemEx>(dialog.GetKind(), config, dialog.GetDescription()));
    clAdapters->setCurrentItem(AddRow(item, true));
}

// Passwords given anew replace the item the router named: the router takes the new text,
// and the old item leaves the store.
void TfmAdapters::TakePasswords(TAdapterItemEx& router, const QString& config) {
    // A configuration without a secret key leaves the existing router and its stored passwords
    // untouched.
    if (RouterSecretKey(config).isEmpty())
        return;
    const QString old = router.Name();
    try {
        // If reconfiguring throws, the passwords stored for the new text are forgotten and the
        // error propagates, so the old item keeps its passwords.
        router.Reconfigure(Database(), config);
    } catch (const std::exception&) {
        ForgetRouterPasswords(config);
        throw;
    }
    // Only after a successful reconfigure are the passwords of the old name dropped.
    ForgetRouterPasswords(old);
}

bool TfmAdapters::Validate() {
    // The base checks run first; if they fail, no check mark reaches the adapters.
    if (!TfmBaseDialog::Validate())
        return false;
    for (int i = 0; i < clAdapters->count(); ++i) {
        const QListWidgetItem* row = clAdapters->item(i);
        // This is the only place check marks reach the adapters, so Cancel leaves every active
        // flag as it was.
        ItemOf(*row)->SetActive(row->checkState() == Qt::Checked);
    }
    return true;
}
