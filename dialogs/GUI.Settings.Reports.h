#pragma once

#include "GUI.CommonTree.h"

#include <QWidget>

class QAction;
class QPushButton;
class TAutoReport;
class TAutoReports;

// The "Reports" page of the settings window: the automatic reports with commands to add,
// edit, delete and test-run them. Unlike the rest of the window it does not wait for OK:
// every command changes the reports and their table at once.
class TAutoReportsPage : public QWidget {
    Q_OBJECT
public:
    explicit TAutoReportsPage(TAutoReports& reports, QWidget* parent = nullptr);
    ~TAutoReportsPage() override;

    // Lists the reports again (after the list changed).
    void RefreshList();
    TAutoReport* ReportOfNode(PVirtualNode node) const;
    TAutoReport* SelectedReport() const;
    QString GetText(PVirtualNode node, int column) const;

    void acAddReportExecute();
    void acUpdateReportExecute();
    void acDeleteReportExecute();
    // Runs a copy of the selected report: its stored last run and any run under way stay
    // untouched.
    void acTestReportExecute();
    void AutoReportSelected();

    TLazVirtualStringTree* stAutoReports;
    QAction* acAddReport;
    QAction* acUpdateReport;
    QAction* acDeleteReport;
    QAction* acTestReport;

private:
    QPushButton* AddCommand(QAction*& action, const char* caption, void (TAutoReportsPage::*run)());
    // Shows the editor on the report; true when it was closed with OK and stored.
    bool EditReport(TAutoReport& report);
    // Edits the report and saves the list after OK.
    void UpdateReport(TAutoReport* report);

    TAutoReports& fReports;
};
