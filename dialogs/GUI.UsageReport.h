#pragma once

#include "Core.Common.h"
#include "Core.Settings.h"
#include "GUI.UsageFrame.h"

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <optional>
#include <vector>

class QAction;
class QActionGroup;
class QComboBox;
class QDateEdit;
class QHBoxLayout;
class QLabel;
class QMenu;
class QTabWidget;
class QTimer;
class QToolBar;
class QToolButton;
class TfmComputerUsageFrame;
class TfmGeneralUsageFrame;
class TfmProcessUsageFrame;

// What a pane of the General page shows; stored in GeneralLeftPane and GeneralRightPane.
enum TGeneralPaneKind : uint8_t {
    gpToday = 0,
    gpThisWeek = 1,
    gpThisMonth = 2,
    gpThisYear = 3,
    gpLastHours = 4,
    gpSince = 5,
    gpCurrentSession = 6,
};

// The translated title of a pane kind ("Last %d hours" with the SlidingWindowHours setting).
QString PaneKindCaption(TGeneralPaneKind kind);

struct TPaneValues {
    TUsageTotals Totals;
    QString SubCaption;
};
// The totals of a pane kind with the filter (the current session takes none).
TPaneValues PaneValues(TGeneralPaneKind kind, const TUsageFilter& filter);

// One row of a usage page before it goes into its frame.
struct TUsageRow {
    QString Text;
    QString ChartLabel;
    TUsageTotals Totals;
};
using TUsageRows = std::vector<TUsageRow>;

// Every day from the first to the last day with data, one row per day.
TUsageRows PerDayRows(const TUsageFilter& filter);
// The weeks, billing months or years from the first to the last day with data.
TUsageRows PeriodRows(TPeriodKind kind, const TUsageFilter& filter);
// The days from dateLo to dateHi that have data.
TUsageRows CustomRows(const TUsageFilter& filter, TDateTime dateLo, TDateTime dateHi);
// The row text of a period: the two dates as "mmm dd, yyyy - mmm dd, yyyy", a whole calendar
// month as "mmm yyyy", a year as its number.
QString PeriodRowText(TPeriodKind kind, TDateTime dateFrom, TDateTime dateTo);

// What the commands that can lose or change the stored usage ask first. Set at start-up by
// the windows that provide the password prompt and the reset dialog.
struct TUsageReportHooks {
    // True when the action may go on. Without a hook only a program without a password
    // (empty UserPass) goes on.
    std::function<bool()> CheckPassword;
    // The received and sent bytes to start from after a reset of the usage of the user shown
    // (userCaption), or nothing when the user declined. Without a hook a question confirms
    // the reset and the statistics start from 0.
    struct TResetAmounts {
        uint64_t Received = 0;
        uint64_t Sent = 0;
    };
    std::function<std::optional<TResetAmounts>(QWidget* parent, const QString& userCaption)>
        RunResetDialog;
};
void SetUsageReportHooks(TUsageReportHooks hooks);

// The window in which the user browses the stored usage: summaries, per day, week, month,
// year and a custom range, filtered by hours, user and adapter; it also backs up, restores
// and resets the database and exports the list shown. One window at a time, freed when
// closed.
// The window's title: the translated "Usage Report for", a blank and the user caption,
// followed by the adapter in brackets when one is chosen.
QString UsageReportTitle(const QString& userCaption, const QString& adapterCaption);

class TfmUsageReport : public QMainWindow {
    Q_OBJECT
public:
    // Brings the open window to the front, or opens a new one.
    static TfmUsageReport* ShowReport();
    // The open window, or null.
    static TfmUsageReport* Current();

    explicit TfmUsageReport(QWidget* parent = nullptr);
    ~TfmUsageReport() override;

    // Saves pending usage and reloads the caption and the page shown.
    void RefreshPage();
    TUsageFilter GetFilter() const;
    THourStatus HourFilter() const;

    QString UserName;
    // The chosen user's name, or all users' in the language of the moment.
    QString UserCaption() const;
    QString AdapterName;
    QString AdapterCaption;

    QToolBar* tbMain;
    QToolButton* tbDisplay;
    QToolButton* tbUsers;
    QMenu* pmDisplay;
    QMenu* pmUsers;
    QMenu* pmPaneType;
    QAction* acShowChart;
    QAction* acAllHours;
    QAction* acOnPeak;
    QAction* acOffPeak;
    QAction* acAllConnections;
    QAction* acAllUsers;
    QAction* acReset;
    QAction* acBackup;
    QAction* acRestore;
    QAction* acExport;
    QTabWidget* pcMain;
    QWidget* tsGeneral;
    TfmGeneralUsageFrame* fmPerDay;
    TfmGeneralUsageFrame* fmPerWeek;
    TfmGeneralUsageFrame* fmPerMonth;
    TfmGeneralUsageFrame* fmPerYear;
    TfmGeneralUsageFrame* fmCustom;
    QDateEdit* deCustomDateLo;
    QDateEdit* deCustomDateHi;
    QWidget* tsProcess;
    QComboBox* cmbProcessPeriod;
    QDateEdit* deProcessDateLo;
    QDateEdit* deProcessDateHi;
    TfmProcessUsageFrame* fmProcess;
    QWidget* tsComputer;
    QComboBox* cmbComputerPeriod;
    TfmComputerUsageFrame* fmComputer;
    QLabel* lbLeftPane;
    QLabel* lbRightPane;
    QLabel* lbLeftPaneSub;
    QLabel* lbRightPaneSub;
    QLabel* lbLeftRecvValue;
    QLabel* lbLeftSentValue;
    QLabel* lbLeftTotalValue;
    QLabel* lbRightRecvValue;
    QLabel* lbRightSentValue;
    QLabel* lbRightTotalValue;
    QTimer* tmGeneral;

    void acBackupExecute();
    void acRestoreExecute();
    void acResetExecute();
    // Shows the pane kind menu for a pane title, as a click on it does.
    void PaneModeLabelClick(QLabel* label);
    void PaneTypeMenuItemClick(TGeneralPaneKind kind);
    // The applications of the days dateFrom to dateTo: the Applications page with those
    // dates as a custom period.
    void ShowApplications(TDateTime dateFrom, TDateTime dateTo);

protected:
    void closeEvent(QCloseEvent* event) override;
    // At a switch of the language the composed texts (title, panes, rows) are made anew.
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct TPane {
        QLabel* Title;
        QLabel* Sub;
        QLabel* Recv;
        QLabel* Sent;
        QLabel* Total;
    };

    QWidget* CreateGeneralPage();
    QWidget* CreatePane(TPane& pane);
    void AddDateEdits(QHBoxLayout& row, QDateEdit*& dateLo, QDateEdit*& dateHi,
                      void (TfmUsageReport::*load)());
    QWidget* CreateCustomPage();
    QWidget* CreateProcessPage();
    QWidget* CreateComputerPage();
    TfmGeneralUsageFrame* AddFramePage(const char* caption, const char* title,
                                       QWidget* page = nullptr);
    void CreateToolBar();
    void CreateDisplayMenu();
    void CreatePaneMenu();
    void AddAdapterItems();
    void AddUserItems();
    void UpdatePaneTitles();
    void ApplySettings();
    void ShowPage(QWidget* page, bool shown);
    void LoadGeneral();
    void LoadPane(const TPane& pane, TGeneralPaneKind kind);
    void LoadFrame(TfmUsageFrame& frame, const std::function<TUsageRows()>& rows);
    void LoadCustom();
    // The applications of the dates in deProcessDateLo and deProcessDateHi.
    void LoadProcesses();
    // Index cmbProcessPeriod offers for a custom range.
    static constexpr int kCustomProcessPeriod = 5;
    void cmbProcessPeriodChange();
    void SetProcessDates(TDateTime dateLo, TDateTime dateHi, bool editable);
    // This computer and the peers over the period chosen in cmbComputerPeriod.
    void LoadComputers();
    void PageChanged();
    void UpdateActions();
    TfmUsageFrame* CurrentFrame() const;
    QList<TfmUsageFrame*> Frames() const;
    void UserClick(QAction* item);
    void AdapterClick(QAction* item);

    TPane fLeft{};
    TPane fRight{};
    QActionGroup* fPaneKinds;
    QLabel* fPaneLabel = nullptr;
    QMetaObject::Connection fExportEnabled;
};
