/*
 * Lists the automatic reports in a sortable tree whose nodes carry raw pointers to reports owned
 * by the TAutoReports list. The page acts at once, without waiting for the window's OK. Add and
 * Delete change the list, save it, and rebuild every node with RefreshList; Update edits a report
 * in place and only redraws and resorts. Each command is a QAction mirrored by a push button.
 * Selection changes switch on the commands that need a selected report.
 */
#include "GUI.Settings.Reports.h"

#include "Core.AutoReports.h"
#include "Core.DateFormat.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "GUI.AutoReports.Edit.h"
#include "GUI.WaitCursor.h"

#include <QAction>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>

namespace {

// Column numbers in the order the titles are added in the constructor; GetText switches on them.
enum TReportColumn { colType, colTarget, colFrequency, colFormat, colDue };
constexpr int kColumnWidth = 120;

// Indexed by the stored enum value of a report field; the position in each array must match that
// value.
constexpr std::array<const char*, 3> kOutputNames = {"E-mail", "File", "HTTP POST"};
constexpr std::array<const char*, 3> kPeriodNames = {"Daily", "Weekly", "Monthly"};
constexpr std::array<const char*, 5> kFormatNames = {"HTML", "CSV", "TXT", "XML", "JSON"};

QString Tr(const char* text) {
    return Language().Translate(QString::fromUtf8(text));
}

// Gives an empty string for a value outside the array, e.g. an FFormat of 7 shows a blank cell.
template <std::size_t N> QString NameOf(const std::array<const char*, N>& names, int value) {
    return value >= 0 && value < static_cast<int>(N) ? QString::fromUtf8(names[value]) : QString();
}

} // namespace

TAutoReportsPage::TAutoReportsPage(TAutoReports& reports, QWidget* parent)
    : QWidget(parent), fReports(reports) {
    setObjectName(QStringLiteral("tsReports"));
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(
        QStringLiteral(
            "Automatic reports allow you to export usage reports to a file or send by e-mail"),
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    stAutoReports = new TLazVirtualStringTree(this);
    stAutoReports->setObjectName(QStringLiteral("stAutoReports"));
    for (const char* title : {"Type", "Target", "Frequency", "Format", "Due"})
        stAutoReports->AddColumn(QString::fromUtf8(title), kColumnWidth);
    stAutoReports->SetPopupMenu(new QMenu(stAutoReports));
    stAutoReports->Setup(TTreeSetupFlags(sfSortableHeader | sfCopyCommands | sfHeader));
    // The tree asks for each cell's text when it draws, so cells always show the report's current
    // fields.
    stAutoReports->OnGetText = [this](PVirtualNode node, int column, TVSTTextType) {
        return GetText(node, column);
    };
    stAutoReports->OnNodeDblClick = [this](PVirtualNode node, int) {
        // A double click edits the report under the node; a node with no report does nothing.
        Guarded([&] { UpdateReport(ReportOfNode(node)); });
    };
    layout->addWidget(stAutoReports, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(AddCommand(acAddReport, "Add", &TAutoReportsPage::acAddReportExecute));
    buttons->addWidget(
        AddCommand(acUpdateReport, "Update", &TAutoReportsPage::acUpdateReportExecute));
    buttons->addWidget(
        AddCommand(acDeleteReport, "Delete", &TAutoReportsPage::acDeleteReportExecute));
    buttons->addWidget(AddCommand(acTestReport, "Test", &TAutoReportsPage::acTestReportExecute));
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(stAutoReports->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { AutoReportSelected(); });
    // Comes after the four AddCommand calls: AutoReportSelected uses the actions they create.
    RefreshList();
}

TAutoReportsPage::~TAutoReportsPage() = default;

QPushButton* TAutoReportsPage::AddCommand(QAction*& action, const char* caption,
                                          void (TAutoReportsPage::*run)()) {
    action = new QAction(QString::fromUtf8(caption), this);
    auto* button = new QPushButton(QString::fromUtf8(caption), this);
    // Gives names such as "btAddReport", built from the caption.
    button->setObjectName(QStringLiteral("bt") + QString::fromUtf8(caption) +
                          QStringLiteral("Report"));
    connect(button, &QPushButton::clicked, action, &QAction::trigger);
    // The button's enabled state follows the action, so AutoReportSelected only has to switch the
    // actions.
    connect(action, &QAction::changed, button,
            [button, action] { button->setEnabled(action->isEnabled()); });
    connect(action, &QAction::triggered, this, [this, run] { Guarded([&] { (this->*run)(); }); });
    return button;
}

void TAutoReportsPage::RefreshList() {
    stAutoReports->Clear();
    for (const auto& report : fReports.Items())
        stAutoReports->SetNodeObject(stAutoReports->AddChild(nullptr), report.get());
    stAutoReports->Resort();
    // Clearing the tree drops the selection, so the commands are switched again here.
    AutoReportSelected();
}

TAutoReport* TAutoReportsPage::ReportOfNode(PVirtualNode node) const {
    return node ? stAutoReports->GetNodeObject<TAutoReport>(node) : nullptr;
}

TAutoReport* TAutoReportsPage::SelectedReport() const {
    const std::vector<PVirtualNode> selected = stAutoReports->SelectedNodes();
    // With several nodes selected, the first one counts.
    return selected.empty() ? nullptr : ReportOfNode(selected.front());
}

QString TAutoReportsPage::GetText(PVirtualNode node, int column) const {
    const TAutoReport* report = ReportOfNode(node);
    if (!report)
        return {};
    switch (column) {
    case colType:
        return Language().Translate(NameOf(kOutputNames, report->FOutput));
    case colTarget:
        return report->FTarget;
    case colFrequency:
        return Language().Translate(NameOf(kPeriodNames, report->FPeriod));
    case colFormat:
        // Format names stay untranslated, unlike the type and frequency names.
        return NameOf(kFormatNames, report->FFormat);
    case colDue:
        return FormatDateTime(QStringLiteral("ddddd"), report->NextRunDate());
    default:
        return {};
    }
}

void TAutoReportsPage::AutoReportSelected() {
    const bool selected = SelectedReport() != nullptr;
    for (QAction* action : {acUpdateReport, acDeleteReport, acTestReport})
        action->setEnabled(selected);
    // Add needs no selection, so it stays on in every case.
    acAddReport->setEnabled(true);
}

bool TAutoReportsPage::EditReport(TAutoReport& report) {
    TfmAutoReportsEdit editor(window());
    editor.LoadReport(report);
    if (ExecDialog(editor) != QDialog::Accepted)
        return false;
    editor.StoreReport(report);
    return true;
}

void TAutoReportsPage::acAddReportExecute() {
    auto report = std::make_unique<TAutoReport>();
    // A fresh id; a report dropped by Cancel is freed by the unique_ptr and never reaches the
    // list.
    report->FID = QUuid::createUuid();
    if (!EditReport(*report))
        return;
    fReports.Add(std::move(report));
    fReports.Save();
    RefreshList();
}

void TAutoReportsPage::acUpdateReportExecute() {
    UpdateReport(SelectedReport());
}

void TAutoReportsPage::UpdateReport(TAutoReport* report) {
    if (!report || !EditReport(*report))
        return;
    fReports.Save();
    // The report was changed in place, so its row is repainted and the list resorted in case the
    // sorted column changed.
    stAutoReports->Invalidate();
    stAutoReports->Resort();
}

void TAutoReportsPage::acDeleteReportExecute() {
    const TAutoReport* report = SelectedReport();
    if (!report)
        return;
    if (fReports.Delete(report->FID))
        RefreshList();
}

void TAutoReportsPage::acTestReportExecute() {
    const TAutoReport* report = SelectedReport();
    if (!report)
        return;
    TAutoReport copy = *report;
    bool success = false;
    {
        TWaitCursor wait;
        success = copy.Run();
    }
    if (success)
        ShowInfo(Tr("The report has been run"));
    else
        ShowError(Tr("Error running this report") + QStringLiteral("\n\n") + copy.FErrorText);
}
