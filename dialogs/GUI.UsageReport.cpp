/*
 * Runs the usage report window: a toolbar with display, user, reset, backup, restore and export
 * controls above tabs for two summary panes, the per-day, per-week, per-month, per-year and custom
 * lists, applications and computers. Filter changes, tab changes and timer ticks end in
 * RefreshPage, which saves pending adapter usage, builds a TUsageFilter from the checked hour,
 * user and adapter choices, and reloads only the visible tab. Free functions turn database totals
 * into TUsageRows, which LoadFrame feeds into a frame between BeginUpdate and EndUpdate.
 * ShowReport reuses the open window through a guarded pointer, and optional hooks replace the
 * password check and the reset dialog.
 */
#include "GUI.UsageReport.h"

#include "Core.AdapterList.h"
#include "Core.Color.h"
#include "Core.DB.h"
#include "Core.DateFormat.h"
#include "Core.DateTime.h"
#include "Core.Dialogs.h"
#include "Core.Formatter.h"
#include "Core.Lang.h"
#include "Core.ProcessTrack.h"
#include "GUI.ComputerUsageFrame.h"
#include "GUI.FormHooks.h"
#include "GUI.GeneralUsageFrame.h"
#include "GUI.ProcessUsageFrame.h"
#include "GUI.ResetInit.h"
#include "GUI.UsageChart.h"
#include "OSUtil.Linux.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

namespace {

// Interval of the summary refresh; the timer always runs, but its handler acts only while the
// summary tab is shown.
constexpr int kGeneralRefreshMs = 2000;

// Function-local static, created on first use; every hook stays empty until SetUsageReportHooks
// sets it, and the callers test each hook before using it.
TUsageReportHooks& Hooks() {
    static TUsageReportHooks hooks;
    return hooks;
}

// The QPointer becomes null when the window deletes itself on close, so the next ShowReport builds
// a new one.
QPointer<TfmUsageReport>& OpenWindow() {
    static QPointer<TfmUsageReport> window;
    return window;
}

QString Tr(const char* text) {
    return Language().Translate(QLatin1String(text));
}

// Without a hook, access is allowed only when no user password is set.
bool CheckPassword() {
    if (Hooks().CheckPassword)
        return Hooks().CheckPassword();
    return TSettings::Instance().UserPass.isEmpty();
}

// Without a hook, a plain OK/Cancel warning is shown instead, and confirming it returns
// default-constructed amounts.
std::optional<TUsageReportHooks::TResetAmounts> RunResetDialog(QWidget* parent,
                                                               const QString& userCaption) {
    if (Hooks().RunResetDialog)
        return Hooks().RunResetDialog(parent, userCaption);
    if (!AskOkCancel(ResetWarningText(userCaption)))
        return std::nullopt;
    return TUsageReportHooks::TResetAmounts{};
}

// The Applications adapter books only what its programs carried: start amounts go to the
// program itself, through the synthetic connection of a reset (key 0). They go to the totals
// the next save writes, not to the rate windows: the adapter's poll thread would read them
// back as traffic of the second and count them again as the adapter's.
void CreditToOwnProgram(uint64_t received, uint64_t sent) {
    // The process list is searched and changed under the tracker lock, which stays held until the
    // connection's counters are updated.
    TProcessTrackLock lock;
    // The program's own process is looked up by its pid and created with its path and name when it
    // is not yet tracked.
    const auto pid = uint32_t(QCoreApplication::applicationPid());
    TProcessItem* process = lock.Processes().Find(pid);
    if (!process) {
        auto item = std::make_unique<TProcessItem>();
        item->Pid = pid;
        item->Path = QCoreApplication::applicationFilePath();
        item->Name = QStringLiteral("Velquar");
        process = &lock.Processes().Add(std::move(item));
    }
    // operator[] creates an empty slot for key 0 on first use, and the slot is then filled with a
    // connection over a default tuple; later resets add to the same connection.
    std::unique_ptr<TConnectionItem>& connection = process->Connections[0];
    if (!connection)
        connection = std::make_unique<TConnectionItem>(TConnectionTuple());
    connection->TotalRx += received;
    connection->TotalTx += sent;
    // Expires like a connection that carried nothing since.
    connection->LastTick = MonotonicMs();
    ProcessTrack().NoteChange();
}

// The query requires a caption out-parameter, which is dropped here.
TUsageTotals AllTimeUsage(const TUsageFilter& filter) {
    QString caption;
    return TVelquarDB::Instance().GetAllTimeUsage(caption, filter.HourFilter, filter.UserName,
                                                  filter.AdapterName);
}

std::vector<TUsageTotals> DailyUsage(const TUsageFilter& filter, TDateTime from, TDateTime to) {
    return TVelquarDB::Instance().GetDailyUsage(filter.HourFilter, filter.UserName,
                                                filter.AdapterName, from, to);
}

// Days from first to last, both included, that have traffic; nothing when last is before
// first.
TUsageRows DayRows(const TUsageFilter& filter, TDateTime first, TDateTime last) {
    // Each row gets a relative date text for the list and a short day-month label for the chart;
    // days whose total is 0 are skipped.
    TUsageRows rows;
    const TRelativeDateFormat text;
    const TDateTimeFormat chartLabel(QStringLiteral("dd mmm"));
    for (const TUsageTotals& day : DailyUsage(filter, first, last))
        if (day.Total() != 0)
            rows.push_back({text.Format(day.DayLo), chartLabel.Format(day.DayLo), day});
    return rows;
}

// The totals of the days from `from` to `to` out of a daily list, oldest first; `next` is
// the first day not yet taken and moves past the range.
TUsageTotals SumDays(const std::vector<TUsageTotals>& days,
                     std::vector<TUsageTotals>::const_iterator& next, TDateTime from,
                     TDateTime to) {
    // The shared iterator only moves forward: days before from are skipped, the loop stops at the
    // first day after to, and that day is left for the next period. Example: days 1, 3 and 9 with
    // the range 1 to 7 take 1 and 3, give DayLo 1 and DayHi 3, and leave next on 9. DayLo 0 means
    // no day has been taken yet.
    TUsageTotals totals;
    totals.DateFrom = from;
    totals.DateTo = to;
    for (; next != days.end() && next->DayLo <= DateOf(to); ++next) {
        if (next->DayLo < DateOf(from))
            continue;
        if (totals.DayLo == 0)
            totals.DayLo = next->DayLo;
        totals.DayHi = next->DayLo;
        totals.Add(*next);
    }
    return totals;
}

// Chart captions: the week's first day, the month with its year, or the year alone for any other
// kind.
QString ChartLabelOf(TPeriodKind kind, TDateTime dateFrom) {
    switch (kind) {
    case pkWeek:
        return FormatDateTime(QStringLiteral("dd mmm"), dateFrom);
    case pkMonth:
        return FormatDateTime(QStringLiteral("mmm yyyy"), dateFrom);
    default:
        return QString::number(ToQDate(dateFrom).year());
    }
}

using TPeriodGetter = TUsageTotals (TVelquarDB::*)(QString&, THourStatus, const QString&,
                                                   const QString&);

// The query of a pane that shows the period holding today.
TPeriodGetter PeriodGetter(TGeneralPaneKind kind) {
    // Day is the fallback for every other kind; PaneValues calls this only for the four panes of
    // periods holding today.
    switch (kind) {
    case gpThisWeek:
        return &TVelquarDB::GetWeekUsage;
    case gpThisMonth:
        return &TVelquarDB::GetMonthUsage;
    case gpThisYear:
        return &TVelquarDB::GetYearUsage;
    default:
        return &TVelquarDB::GetDayUsage;
    }
}

QLabel* NewLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The periods holding today, by their TPeriodKind, and "Custom" after them when asked for;
// today chosen.
QComboBox* NewPeriodCombo(QWidget* page, bool withCustom) {
    // Items are added in TPeriodKind order, so an index is used directly as a period kind; the
    // Custom item comes after them, at the index cmbProcessPeriodChange compares with
    // kCustomProcessPeriod.
    auto* combo = new QComboBox(page);
    for (const char* period : {"Today", "Yesterday", "This Week", "This Month", "This Year"})
        combo->addItem(Tr(period));
    if (withCustom)
        combo->addItem(Tr("Custom"));
    combo->setCurrentIndex(pkDay);
    return combo;
}

// A style sheet that sets only the text colour.
QString ColorStyle(TColor color) {
    return QStringLiteral("color: %1;").arg(ToQColor(color).name());
}

} // namespace

void SetUsageReportHooks(TUsageReportHooks hooks) {
    Hooks() = std::move(hooks);
}

QString PaneKindCaption(TGeneralPaneKind kind) {
    switch (kind) {
    case gpToday:
        return Tr("Today");
    case gpThisWeek:
        return Tr("This Week");
    case gpThisMonth:
        return Tr("This Month");
    case gpThisYear:
        return Tr("This Year");
    case gpLastHours:
        return Language().TranslateFormat(
            QStringLiteral("Last %d hours"),
            {QString::number(TSettings::Instance().SlidingWindowHours)});
    case gpSince:
        return Tr("Since");
    case gpCurrentSession:
        return Tr("Current session");
    }
    return {};
}

TPaneValues PaneValues(TGeneralPaneKind kind, const TUsageFilter& filter) {
    TVelquarDB& db = TVelquarDB::Instance();
    TPaneValues values;
    switch (kind) {
    case gpToday:
    case gpThisWeek:
    case gpThisMonth:
    case gpThisYear:
        // The four period panes share one query signature, picked through a member pointer, and
        // their queries also fill SubCaption.
        values.Totals = (db.*PeriodGetter(kind))(values.SubCaption, filter.HourFilter,
                                                 filter.UserName, filter.AdapterName);
        break;
    case gpLastHours:
        values.Totals =
            db.GetLastHoursUsage(filter.HourFilter, filter.UserName, filter.AdapterName);
        break;
    case gpSince:
        values.Totals = db.GetAllTimeUsage(values.SubCaption, filter.HourFilter, filter.UserName,
                                           filter.AdapterName);
        // Without data there is no first day to name.
        if (values.Totals.DayLo == 0)
            values.SubCaption.clear();
        break;
    case gpCurrentSession:
        values.Totals = AdapterList().GetSessionTotals();
        break;
    }
    return values;
}

// A DayLo of 0 from the all-time query means there is no data, which gives no rows; otherwise rows
// cover every day from the first recorded one to the last.
TUsageRows PerDayRows(const TUsageFilter& filter) {
    const TUsageTotals all = AllTimeUsage(filter);
    if (all.DayLo == 0)
        return {};
    return DayRows(filter, all.DayLo, all.DayHi);
}

TUsageRows CustomRows(const TUsageFilter& filter, TDateTime dateLo, TDateTime dateHi) {
    return DayRows(filter, dateLo, dateHi);
}

QString PeriodRowText(TPeriodKind kind, TDateTime dateFrom, TDateTime dateTo) {
    const QDate from = ToQDate(dateFrom);
    const QDate to = ToQDate(dateTo);
    // Years show only the year, a month covering a whole calendar month shows month and year, and
    // anything else shows a from-to range. Example: 1 to 31 March gives the month form, since 1
    // March plus one month minus one day is 31 March; 5 March to 4 April gives the range.
    if (kind == pkYear)
        return QString::number(from.year());
    const bool calendarMonth = from.day() == 1 && to == from.addMonths(1).addDays(-1);
    if (kind == pkMonth && calendarMonth)
        return FormatDateTime(QStringLiteral("mmm yyyy"), dateFrom);
    const QString format = QStringLiteral("mmm dd, yyyy");
    return FormatDateTime(format, dateFrom) + QStringLiteral(" - ") +
           FormatDateTime(format, dateTo);
}

// Builds every period from the one holding the first recorded day up to the one holding the last,
// each next period asked for from the day after the previous one ends. The loop also stops if
// GetPeriod returns an end before its start.
TUsageRows PeriodRows(TPeriodKind kind, const TUsageFilter& filter) {
    const TUsageTotals all = AllTimeUsage(filter);
    if (all.DayLo == 0)
        return {};
    const TSettingsValues settings = TSettings::Instance().Snapshot();
    std::vector<std::pair<TDateTime, TDateTime>> periods;
    TDateTime from = 0;
    TDateTime to = 0;
    settings.GetPeriod(kind, from, to, all.DayLo);
    while (from <= all.DayHi && to >= from) {
        periods.emplace_back(from, to);
        settings.GetPeriod(kind, from, to, to + 1);
    }
    if (periods.empty())
        return {};
    // One daily query covers all the periods, and SumDays shares one iterator across them, which
    // needs the days oldest first and the periods in order.
    const std::vector<TUsageTotals> days =
        DailyUsage(filter, periods.front().first, periods.back().second);
    auto next = days.begin();
    TUsageRows rows;
    for (const auto& [first, last] : periods)
        rows.push_back({PeriodRowText(kind, first, last), ChartLabelOf(kind, first),
                        SumDays(days, next, first, last)});
    return rows;
}

QString UsageReportTitle(const QString& userCaption, const QString& adapterCaption) {
    // The adapter caption is appended in brackets only when one is given.
    QString title = Tr("Usage Report for") + QLatin1Char(' ') + userCaption;
    if (!adapterCaption.isEmpty())
        title += QStringLiteral(" [") + adapterCaption + QLatin1Char(']');
    return title;
}

// Reuses the open window when there is one; otherwise a new window is built first.
TfmUsageReport* TfmUsageReport::ShowReport() {
    QPointer<TfmUsageReport>& window = OpenWindow();
    if (!window)
        window = new TfmUsageReport();
    BringUp(*window);
    return window;
}

TfmUsageReport* TfmUsageReport::Current() {
    return OpenWindow();
}

// The pages must exist before ApplySettings sets their charts and dates, and the adapter and user
// items are added after the menus and their groups exist. WA_DeleteOnClose frees the window on
// close, which clears the pointer OpenWindow keeps.
TfmUsageReport::TfmUsageReport(QWidget* parent)
    : QMainWindow(parent), tbMain(new QToolBar(this)), pcMain(new QTabWidget(this)),
      tmGeneral(new QTimer(this)), fPaneKinds(new QActionGroup(this)) {
    setObjectName(QStringLiteral("fmUsageReport"));
    setAttribute(Qt::WA_DeleteOnClose);
    resize(720, 520);
    CreateToolBar();
    setCentralWidget(pcMain);
    pcMain->addTab(CreateGeneralPage(), Tr("General"));
    fmPerDay = AddFramePage("Per Day", "Date");
    fmPerWeek = AddFramePage("Per Week", "Week");
    fmPerMonth = AddFramePage("Per Month", "Month");
    fmPerYear = AddFramePage("Per Year", "Year");
    fmCustom = AddFramePage("Custom", "Custom", CreateCustomPage());
    pcMain->addTab(CreateProcessPage(), Tr("Applications"));
    pcMain->addTab(CreateComputerPage(), Tr("Computers"));
    CreatePaneMenu();
    UpdatePaneTitles();
    ApplySettings();
    AddAdapterItems();
    AddUserItems();

    tmGeneral->setInterval(kGeneralRefreshMs);
    connect(tmGeneral, &QTimer::timeout, this, [this] {
        Guarded([&] {
            if (pcMain->currentWidget() != tsGeneral)
                return;
            // Without unsaved traffic a save would commit only the adapters' last-seen time,
            // and its disk syncs every two seconds kept the program waking.
            if (AdapterList().GetPendingTotals().Total() != 0)
                RefreshPage();
            else
                LoadGeneral();
        });
    });
    tmGeneral->start();
    connect(pcMain, &QTabWidget::currentChanged, this, [this] { Guarded([&] { PageChanged(); }); });
    // The tab signal was connected after the tabs were added, so the first page is loaded here
    // directly.
    PageChanged();
}

TfmUsageReport::~TfmUsageReport() = default;

void TfmUsageReport::CreateToolBar() {
    tbMain->setObjectName(QStringLiteral("tbMain"));
    tbMain->setMovable(false);
    tbMain->setToolButtonStyle(Qt::ToolButtonTextOnly);
    addToolBar(tbMain);
    pmDisplay = new QMenu(this);
    pmUsers = new QMenu(this);
    // Each menu button opens its menu on any click.
    auto addMenuButton = [this](QMenu* menu, const char* caption) {
        auto* button = new QToolButton(tbMain);
        button->setText(Tr(caption));
        button->setMenu(menu);
        button->setPopupMode(QToolButton::InstantPopup);
        tbMain->addWidget(button);
        return button;
    };
    tbDisplay = addMenuButton(pmDisplay, "Display");
    tbUsers = addMenuButton(pmUsers, "Users");
    // Each toolbar action runs the given member through Guarded.
    auto addAction = [this](const char* caption, void (TfmUsageReport::*run)()) {
        QAction* action = tbMain->addAction(Tr(caption));
        connect(action, &QAction::triggered, this,
                [this, run] { Guarded([&] { (this->*run)(); }); });
        return action;
    };
    acReset = addAction("Reset", &TfmUsageReport::acResetExecute);
    acReset->setToolTip(Tr("Reset usage data"));
    acBackup = addAction("Backup", &TfmUsageReport::acBackupExecute);
    acRestore = addAction("Restore", &TfmUsageReport::acRestoreExecute);
    acExport = tbMain->addAction(Tr("Export"));
    // Export triggers the current frame's own save action, when the tab has a frame and the frame
    // has that action.
    connect(acExport, &QAction::triggered, this, [this] {
        Guarded([&] {
            if (TfmUsageFrame* frame = CurrentFrame(); frame && frame->stUsage->acSaveToFile)
                frame->stUsage->acSaveToFile->trigger();
        });
    });
    CreateDisplayMenu();
    acAllUsers = pmUsers->addAction(Tr("All Users Combined"));
    acAllUsers->setCheckable(true);
    auto* users = new QActionGroup(this);
    users->addAction(acAllUsers);
    connect(users, &QActionGroup::triggered, this,
            [this](QAction* item) { Guarded([&] { UserClick(item); }); });
}

void TfmUsageReport::CreateDisplayMenu() {
    acShowChart = pmDisplay->addAction(Tr("Show Chart"));
    acShowChart->setCheckable(true);
    // Chart visibility applies to every frame at once, including frames on tabs not shown.
    connect(acShowChart, &QAction::toggled, this, [this](bool shown) {
        for (TfmUsageFrame* frame : Frames())
            frame->ShowChart(shown);
    });
    pmDisplay->addSeparator();
    auto* hours = new QActionGroup(this);
    // The three hour choices form one exclusive group; choosing any of them reloads the page, and
    // HourFilter reads which one is checked.
    for (QAction** action : {&acAllHours, &acOnPeak, &acOffPeak}) {
        *action = pmDisplay->addAction(QString());
        (*action)->setCheckable(true);
        hours->addAction(*action);
    }
    acAllHours->setText(Tr("All Hours"));
    acOnPeak->setText(Tr("Peak Hours"));
    acOffPeak->setText(Tr("Off-peak Hours"));
    acAllHours->setChecked(true);
    connect(hours, &QActionGroup::triggered, this, [this] { Guarded([&] { RefreshPage(); }); });
    pmDisplay->addSeparator();
    acAllConnections = pmDisplay->addAction(Tr("All Connections"));
    acAllConnections->setCheckable(true);
    // The adapter group starts with All Connections only; AddAdapterItems adds one action per
    // adapter later.
    auto* adapters = new QActionGroup(this);
    adapters->addAction(acAllConnections);
    connect(adapters, &QActionGroup::triggered, this,
            [this](QAction* item) { Guarded([&] { AdapterClick(item); }); });
}

QWidget* TfmUsageReport::CreateGeneralPage() {
    tsGeneral = new QWidget(pcMain);
    // Both panes are built the same way; the named label fields below then point at the panes'
    // labels.
    auto* layout = new QHBoxLayout(tsGeneral);
    layout->addWidget(CreatePane(fLeft));
    layout->addWidget(CreatePane(fRight));
    lbLeftPane = fLeft.Title;
    lbLeftPaneSub = fLeft.Sub;
    lbLeftRecvValue = fLeft.Recv;
    lbLeftSentValue = fLeft.Sent;
    lbLeftTotalValue = fLeft.Total;
    lbRightPane = fRight.Title;
    lbRightPaneSub = fRight.Sub;
    lbRightRecvValue = fRight.Recv;
    lbRightSentValue = fRight.Sent;
    lbRightTotalValue = fRight.Total;
    return tsGeneral;
}

QWidget* TfmUsageReport::CreatePane(TPane& pane) {
    // The title's text is set by UpdatePaneTitles; clicks on it reach eventFilter, which opens the
    // pane kind menu.
    auto* box = new QFrame(tsGeneral);
    box->setFrameShape(QFrame::StyledPanel);
    auto* grid = new QGridLayout(box);
    pane.Title = NewLabel(QString(), box);
    QFont titleFont = pane.Title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    pane.Title->setFont(titleFont);
    pane.Title->setCursor(Qt::PointingHandCursor);
    pane.Title->installEventFilter(this);
    pane.Sub = NewLabel(QString(), box);
    grid->addWidget(pane.Title, 0, 0, 1, 2);
    grid->addWidget(pane.Sub, 1, 0, 1, 2);
    // The value labels reuse the title's font, which is already bold and enlarged at this point.
    QFont valueFont = pane.Title->font();
    int row = 2;
    for (auto [caption, value] : {std::pair{"Received", &pane.Recv}, std::pair{"Sent", &pane.Sent},
                                  std::pair{"Total", &pane.Total}}) {
        *value = NewLabel(QString(), box);
        (*value)->setFont(valueFont);
        (*value)->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(NewLabel(Tr(caption), box), row, 0);
        grid->addWidget(*value, row++, 1);
    }
    grid->setRowStretch(row, 1);
    grid->setColumnStretch(1, 1);
    return box;
}

// Adds the "Date From" and "Date To" edits to a row; a changed date reloads the page with
// load while the window is shown.
void TfmUsageReport::AddDateEdits(QHBoxLayout& row, QDateEdit*& dateLo, QDateEdit*& dateHi,
                                  void (TfmUsageReport::*load)()) {
    // A changed date reloads only while the window is visible, so dates set before the window is
    // shown run no query.
    QWidget* page = row.parentWidget();
    for (auto [caption, edit] : {std::pair{"Date From", &dateLo}, std::pair{"Date To", &dateHi}}) {
        *edit = new QDateEdit(page);
        (*edit)->setCalendarPopup(true);
        (*edit)->setDisplayFormat(ShortDateFormat(QLocale()));
        QLabel* label = NewLabel(Tr(caption), page);
        label->setBuddy(*edit);
        row.addWidget(label);
        row.addWidget(*edit);
        connect(*edit, &QDateEdit::dateChanged, this, [this, load] {
            Guarded([&] {
                if (isVisible())
                    (this->*load)();
            });
        });
    }
    row.addStretch(1);
}

QWidget* TfmUsageReport::CreateCustomPage() {
    auto* page = new QWidget(pcMain);
    auto* layout = new QVBoxLayout(page);
    auto* dates = new QHBoxLayout();
    layout->addLayout(dates);
    AddDateEdits(*dates, deCustomDateLo, deCustomDateHi, &TfmUsageReport::LoadCustom);
    return page;
}

QWidget* TfmUsageReport::CreateProcessPage() {
    tsProcess = new QWidget(pcMain);
    auto* layout = new QVBoxLayout(tsProcess);
    auto* dates = new QHBoxLayout();
    layout->addLayout(dates);
    // The process combo includes the Custom item; the date edits beside it are enabled only while
    // Custom is chosen.
    cmbProcessPeriod = NewPeriodCombo(tsProcess, true);
    dates->addWidget(cmbProcessPeriod);
    AddDateEdits(*dates, deProcessDateLo, deProcessDateHi, &TfmUsageReport::LoadProcesses);
    fmProcess = new TfmProcessUsageFrame(tsProcess);
    fmProcess->Init(QStringLiteral("Application"), [this] { return GetFilter(); });
    layout->addWidget(fmProcess, 1);
    connect(cmbProcessPeriod, &QComboBox::currentIndexChanged, this,
            [this] { Guarded([&] { cmbProcessPeriodChange(); }); });
    return tsProcess;
}

QWidget* TfmUsageReport::CreateComputerPage() {
    tsComputer = new QWidget(pcMain);
    auto* layout = new QVBoxLayout(tsComputer);
    cmbComputerPeriod = NewPeriodCombo(tsComputer, false);
    auto* period = new QHBoxLayout();
    period->addWidget(cmbComputerPeriod);
    period->addStretch(1);
    layout->addLayout(period);
    fmComputer = new TfmComputerUsageFrame(tsComputer);
    fmComputer->Init(QStringLiteral("Computer"), [this] { return GetFilter(); });
    layout->addWidget(fmComputer, 1);
    connect(cmbComputerPeriod, &QComboBox::currentIndexChanged, this,
            [this] { Guarded([&] { LoadComputers(); }); });
    return tsComputer;
}

TfmGeneralUsageFrame* TfmUsageReport::AddFramePage(const char* caption, const char* title,
                                                   QWidget* page) {
    // Without a page, the frame itself becomes the tab; with one, the frame goes below the page's
    // content, which requires the page's layout to be a QVBoxLayout. ShowApplications lets the
    // frame open the applications tab for a date range.
    auto* frame = new TfmGeneralUsageFrame(page ? page : pcMain);
    if (page)
        static_cast<QVBoxLayout*>(page->layout())->addWidget(frame, 1);
    frame->Init(QLatin1String(title), [this] { return GetFilter(); });
    frame->ShowApplications = [this](TDateTime dateFrom, TDateTime dateTo) {
        ShowApplications(dateFrom, dateTo);
    };
    pcMain->addTab(page ? page : frame, Tr(caption));
    return frame;
}

void TfmUsageReport::CreatePaneMenu() {
    pmPaneType = new QMenu(this);
    // Each action's data holds its pane kind, which the menu handler reads back; a separator
    // follows This Year.
    const std::pair<TGeneralPaneKind, bool> items[] = {
        {gpToday, false},     {gpThisWeek, false},       {gpThisMonth, false}, {gpThisYear, true},
        {gpLastHours, false}, {gpCurrentSession, false}, {gpSince, false}};
    for (const auto& [kind, separatorAfter] : items) {
        QAction* action = pmPaneType->addAction(PaneKindCaption(kind));
        action->setCheckable(true);
        action->setData(int(kind));
        fPaneKinds->addAction(action);
        if (separatorAfter)
            pmPaneType->addSeparator();
    }
    connect(fPaneKinds, &QActionGroup::triggered, this, [this](QAction* action) {
        Guarded([&] { PaneTypeMenuItemClick(TGeneralPaneKind(action->data().toInt())); });
    });
}

void TfmUsageReport::ApplySettings() {
    const TSettingsValues settings = TSettings::Instance().Snapshot();
    acShowChart->setChecked(settings.ShowUsageChart);
    for (TfmUsageFrame* frame : Frames())
        frame->ShowChart(settings.ShowUsageChart);
    // Date edits are set with their signals blocked so no load runs; a stored custom date of 0
    // falls back to today, and the process dates start at today and cannot be edited.
    const QSignalBlocker blockLo(deCustomDateLo);
    const QSignalBlocker blockHi(deCustomDateHi);
    const TDateTime today = Today();
    deCustomDateLo->setDate(
        ToQDate(settings.CustomDateFrom != 0 ? settings.CustomDateFrom : today));
    deCustomDateHi->setDate(ToQDate(settings.CustomDateTo != 0 ? settings.CustomDateTo : today));
    SetProcessDates(today, today, false);
    const QString recv = ColorStyle(settings.RecvColor);
    const QString sent = ColorStyle(settings.SendColor);
    // The received and sent labels use their colours, and the total label uses a blend of the two.
    const QString total = ColorStyle(BlendColors(settings.RecvColor, settings.SendColor, 50));
    for (const TPane* pane : {&fLeft, &fRight}) {
        pane->Recv->setStyleSheet(recv);
        pane->Sent->setStyleSheet(sent);
        pane->Total->setStyleSheet(total);
    }
    // The applications tab shows only in applications tracking mode, and the computers tab only
    // when peer sync is enabled.
    ShowPage(tsProcess, settings.TrackMode == trApplications);
    ShowPage(tsComputer, settings.EnablePeerSync);
}

// A hidden page is disabled too, so that Ctrl+Tab passes over it.
void TfmUsageReport::ShowPage(QWidget* page, bool shown) {
    const int index = pcMain->indexOf(page);
    pcMain->setTabVisible(index, shown);
    pcMain->setTabEnabled(index, shown);
}

void TfmUsageReport::AddAdapterItems() {
    AdapterName.clear();
    AdapterCaption = acAllConnections->text();
    acAllConnections->setChecked(true);
    QActionGroup* group = acAllConnections->actionGroup();
    for (const auto& item : AdapterList()) {
        // Inactive adapters and the applications adapter get no item; an action's data holds the
        // adapter's name, used for filtering, while its text is only the caption.
        if (!item->Active() || item->Kind() == akApplications)
            continue;
        QAction* action = pmDisplay->addAction(item->GetDisplayName());
        action->setCheckable(true);
        action->setData(item->Name());
        group->addAction(action);
    }
}

void TfmUsageReport::AddUserItems() {
    UserName.clear();
    acAllUsers->setChecked(true);
    QStringList names;
    TVelquarDB& db = TVelquarDB::Instance();
    {
        // The names are read under the lock first and the menu is built afterwards, so the lock is
        // not held while widgets are created.
        TDBLock lock(db);
        db.WithStatement(QStringLiteral("SELECT NAME FROM USER ORDER BY NAME"), [&] {
            while (db.Next())
                names.append(db.FieldAsString(0));
        });
    }
    for (const QString& name : names) {
        QAction* action = pmUsers->addAction(name);
        action->setCheckable(true);
        acAllUsers->actionGroup()->addAction(action);
    }
}

void TfmUsageReport::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        Guarded([this] {
            // On a language change, the pane titles and the pane kind menu texts are rebuilt and
            // the visible page is reloaded.
            UpdatePaneTitles();
            for (QAction* kind : fPaneKinds->actions())
                kind->setText(PaneKindCaption(TGeneralPaneKind(kind->data().toInt())));
            RefreshPage();
        });
}

void TfmUsageReport::UpdatePaneTitles() {
    const TSettingsValues settings = TSettings::Instance().Snapshot();
    // The trailing arrow marks the pane title as opening a menu.
    const QString arrow = QStringLiteral(" \u25BC");
    fLeft.Title->setText(PaneKindCaption(TGeneralPaneKind(settings.GeneralLeftPane)) + arrow);
    fRight.Title->setText(PaneKindCaption(TGeneralPaneKind(settings.GeneralRightPane)) + arrow);
}

THourStatus TfmUsageReport::HourFilter() const {
    if (acOnPeak->isChecked())
        return hsOnPeakHour;
    if (acOffPeak->isChecked())
        return hsOffPeakHour;
    // All hours apply when neither peak choice is checked.
    return hsIgnoreHour;
}

TUsageFilter TfmUsageReport::GetFilter() const {
    return {HourFilter(), UserName, AdapterName};
}

void TfmUsageReport::RefreshPage() {
    // Pending adapter usage is saved first so that the queries below include it. Tabs are
    // recognised by their widget, and the fallback is the custom page, the only one left.
    AdapterList().SaveUsage();
    setWindowTitle(
        UsageReportTitle(UserCaption(), AdapterName.isEmpty() ? QString() : AdapterCaption));
    const TUsageFilter filter = GetFilter();
    QWidget* page = pcMain->currentWidget();
    if (page == tsGeneral)
        LoadGeneral();
    else if (page == fmPerDay)
        LoadFrame(*fmPerDay, [&] { return PerDayRows(filter); });
    else if (page == fmPerWeek)
        LoadFrame(*fmPerWeek, [&] { return PeriodRows(pkWeek, filter); });
    else if (page == fmPerMonth)
        LoadFrame(*fmPerMonth, [&] { return PeriodRows(pkMonth, filter); });
    else if (page == fmPerYear)
        LoadFrame(*fmPerYear, [&] { return PeriodRows(pkYear, filter); });
    else if (page == tsProcess)
        LoadProcesses();
    else if (page == tsComputer)
        LoadComputers();
    else
        LoadCustom();
}

void TfmUsageReport::LoadGeneral() {
    const TSettingsValues settings = TSettings::Instance().Snapshot();
    LoadPane(fLeft, TGeneralPaneKind(settings.GeneralLeftPane));
    LoadPane(fRight, TGeneralPaneKind(settings.GeneralRightPane));
}

void TfmUsageReport::LoadPane(const TPane& pane, TGeneralPaneKind kind) {
    const TPaneValues values = PaneValues(kind, GetFilter());
    const TFormatter& formatter = TFormatter::Instance();
    // Each pane runs its own query with the current filter; the arrows mark received and sent.
    const auto in = static_cast<uint64_t>(values.Totals.DataIn);
    const auto out = static_cast<uint64_t>(values.Totals.DataOut);
    pane.Recv->setText(formatter.FormatVolume(in, QStringLiteral("\u25BC")));
    pane.Sent->setText(formatter.FormatVolume(out, QStringLiteral("\u25B2")));
    pane.Total->setText(formatter.FormatVolume(in + out));
    pane.Sub->setText(values.SubCaption);
}

// The frame is closed with EndUpdate also when reading the rows fails.
void TfmUsageReport::LoadFrame(TfmUsageFrame& frame, const std::function<TUsageRows()>& rows) {
    // BeginUpdate clears the frame first, and AddRow drops rows with no traffic.
    frame.BeginUpdate();
    try {
        for (const TUsageRow& row : rows())
            frame.AddRow(row.Text, row.ChartLabel, row.Totals);
    } catch (...) {
        frame.EndUpdate();
        throw;
    }
    frame.EndUpdate();
}

void TfmUsageReport::LoadCustom() {
    const TUsageFilter filter = GetFilter();
    const TDateTime lo = ToDateTime(deCustomDateLo->date());
    const TDateTime hi = ToDateTime(deCustomDateHi->date());
    LoadFrame(*fmCustom, [&] { return CustomRows(filter, lo, hi); });
}

void TfmUsageReport::LoadProcesses() {
    const TUsageFilter filter = GetFilter();
    const TDateTime lo = ToDateTime(deProcessDateLo->date());
    const TDateTime hi = ToDateTime(deProcessDateHi->date());
    // The rows are read before BeginUpdate clears the list; the process frame takes its own row
    // type through AddProcessRow instead of going through LoadFrame.
    const TProcessRows rows = ProcessRows(filter, lo, hi);
    fmProcess->BeginUpdate();
    for (const TProcessRow& row : rows)
        fmProcess->AddProcessRow(row);
    fmProcess->EndUpdate();
}

void TfmUsageReport::SetProcessDates(TDateTime dateLo, TDateTime dateHi, bool editable) {
    // Signals are blocked so that setting the dates does not reload once per edit; callers load
    // afterwards when needed.
    const QSignalBlocker blockLo(deProcessDateLo);
    const QSignalBlocker blockHi(deProcessDateHi);
    deProcessDateLo->setDate(ToQDate(dateLo));
    deProcessDateHi->setDate(ToQDate(dateHi));
    deProcessDateLo->setEnabled(editable);
    deProcessDateHi->setEnabled(editable);
}

void TfmUsageReport::cmbProcessPeriodChange() {
    const int period = cmbProcessPeriod->currentIndex();
    // Choosing Custom keeps the current dates and makes them editable; any other item computes the
    // period holding today and shows it read-only. Index -1 (no item) changes no dates.
    if (period == kCustomProcessPeriod) {
        SetProcessDates(ToDateTime(deProcessDateLo->date()), ToDateTime(deProcessDateHi->date()),
                        true);
    } else if (period >= 0) {
        TDateTime lo = 0;
        TDateTime hi = 0;
        TSettings::Instance().Snapshot().GetPeriod(TPeriodKind(period), lo, hi);
        SetProcessDates(DateOf(lo), DateOf(hi), false);
    }
    LoadProcesses();
}

void TfmUsageReport::ShowApplications(TDateTime dateFrom, TDateTime dateTo) {
    {
        // The combo's signal is blocked so that switching it to Custom does not reload with the
        // old dates.
        const QSignalBlocker block(cmbProcessPeriod);
        cmbProcessPeriod->setCurrentIndex(kCustomProcessPeriod);
    }
    SetProcessDates(DateOf(dateFrom), DateOf(dateTo), true);
    // If the applications tab is already shown, it is reloaded directly; otherwise switching tabs
    // reloads it through PageChanged.
    if (pcMain->currentWidget() == tsProcess)
        RefreshPage();
    else
        pcMain->setCurrentWidget(tsProcess);
}

void TfmUsageReport::LoadComputers() {
    TDateTime lo = 0;
    // With no combo item, the range stays 0 to 0.
    TDateTime hi = 0;
    const int period = cmbComputerPeriod->currentIndex();
    if (period >= 0)
        TSettings::Instance().Snapshot().GetPeriod(TPeriodKind(period), lo, hi);
    LoadFrame(*fmComputer, [&] { return ComputerRows(DateOf(lo), DateOf(hi)); });
}

TfmUsageFrame* TfmUsageReport::CurrentFrame() const {
    for (TfmUsageFrame* frame : Frames()) {
        // A frame belongs to the current tab when it is the tab's widget or lies inside it; the
        // summary tab has no frame.
        if (pcMain->currentWidget()->isAncestorOf(frame) || pcMain->currentWidget() == frame)
            return frame;
    }
    return nullptr;
}

QList<TfmUsageFrame*> TfmUsageReport::Frames() const {
    return {fmPerDay, fmPerWeek, fmPerMonth, fmPerYear, fmCustom, fmProcess, fmComputer};
}

void TfmUsageReport::PageChanged() {
    RefreshPage();
    // The export action follows the enabled state of the current frame's save action; the previous
    // connection is dropped first, so only the current frame drives it.
    disconnect(fExportEnabled);
    TfmUsageFrame* frame = CurrentFrame();
    QAction* save = frame ? frame->stUsage->acSaveToFile : nullptr;
    acExport->setEnabled(save && save->isEnabled());
    if (save)
        fExportEnabled = connect(save, &QAction::changed, acExport,
                                 [this, save] { acExport->setEnabled(save->isEnabled()); });
    UpdateActions();
}

void TfmUsageReport::UpdateActions() {
    // The chart toggle has nothing to show on the summary tab.
    acShowChart->setEnabled(pcMain->currentWidget() != tsGeneral);
    // The hour, user and adapter filters and the reset do not apply to other computers.
    const bool computers = pcMain->currentWidget() == tsComputer;
    tbUsers->setEnabled(!computers);
    tbDisplay->setEnabled(!computers);
    acReset->setEnabled(!computers);
}

QString TfmUsageReport::UserCaption() const {
    return UserName.isEmpty() ? Tr("All Users Combined") : UserName;
}

void TfmUsageReport::UserClick(QAction* item) {
    // A user action's text is the user name used for filtering.
    UserName = item == acAllUsers ? QString() : item->text();
    RefreshPage();
}

void TfmUsageReport::AdapterClick(QAction* item) {
    // Both branches keep the clicked text as the caption; only a real adapter sets a name to
    // filter on.
    if (item == acAllConnections) {
        AdapterName.clear();
        AdapterCaption = item->text();
    } else {
        AdapterName = item->data().toString();
        AdapterCaption = item->text();
    }
    RefreshPage();
}

void TfmUsageReport::PaneModeLabelClick(QLabel* label) {
    const TSettingsValues settings = TSettings::Instance().Snapshot();
    // The pane's current kind is checked in the menu, and the clicked title is remembered because
    // the menu's handler needs it to know which pane to change.
    const int kind = label == fLeft.Title ? settings.GeneralLeftPane : settings.GeneralRightPane;
    for (QAction* action : fPaneKinds->actions())
        action->setChecked(action->data().toInt() == kind);
    fPaneLabel = label;
    pmPaneType->popup(label->mapToGlobal(label->rect().bottomLeft()));
}

void TfmUsageReport::PaneTypeMenuItemClick(TGeneralPaneKind kind) {
    // Any label other than the right title counts as the left one; the choice is saved before the
    // titles and the page are refreshed.
    const bool left = fPaneLabel != fRight.Title;
    TSettings::Instance().Modify([&](TSettingsValues& values) {
        (left ? values.GeneralLeftPane : values.GeneralRightPane) = kind;
    });
    TSettings::Instance().Save();
    UpdatePaneTitles();
    RefreshPage();
}

bool TfmUsageReport::eventFilter(QObject* watched, QEvent* event) {
    // A release on either pane title opens the menu and consumes the event; everything else goes
    // to the normal handler.
    if (event->type() == QEvent::MouseButtonRelease &&
        (watched == fLeft.Title || watched == fRight.Title)) {
        Guarded([&] { PaneModeLabelClick(static_cast<QLabel*>(watched)); });
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void TfmUsageReport::acBackupExecute() {
    if (!CheckPassword())
        return;
    QString fileName;
    if (!SelectFile(fileName, QStringLiteral("DB|*.DB"), QStringLiteral(".DB"), {}, {}, true))
        return;
    // The database is copied to the chosen file while its lock is held.
    TVelquarDB& db = TVelquarDB::Instance();
    TDBLock lock(db);
    db.BackupTo(fileName, true);
}

void TfmUsageReport::acRestoreExecute() {
    if (!CheckPassword())
        return;
    QString fileName;
    if (!SelectFile(fileName, QStringLiteral("DB|*.DB"), {}, {}, {}, false))
        return;
    {
        TVelquarDB& db = TVelquarDB::Instance();
        TDBLock lock(db);
        // The restore runs under the database lock, then the user is asked to restart.
        db.RestoreFrom(fileName);
    }
    ShowInfo(Tr("Please restart the app for changes to take effect"));
}

void TfmUsageReport::acResetExecute() {
    if (!CheckPassword())
        return;
    const std::optional<TUsageReportHooks::TResetAmounts> amounts =
        RunResetDialog(this, UserCaption());
    if (!amounts)
        return;
    TAdapterListEx& adapters = AdapterList();
    // Adapters are reset and user rows deleted: all of them when All Users Combined is chosen,
    // otherwise only the named user's.
    adapters.Reset();
    {
        TVelquarDB& db = TVelquarDB::Instance();
        TDBLock lock(db);
        if (UserName.isEmpty()) {
            db.ExecSQL(QStringLiteral("DELETE FROM USER"));
        } else {
            db.WithStatement(QStringLiteral("DELETE FROM USER WHERE NAME = :NAME"), [&] {
                db.BindTextByName(QStringLiteral("NAME"), UserName);
                db.Execute();
            });
        }
    }
    // Nonzero start amounts go as pending usage to the first active adapter only, and also to the
    // program's own process when that adapter is the applications one; SaveUsage then writes them
    // before the reload.
    if (amounts->Received != 0 || amounts->Sent != 0) {
        for (const auto& item : adapters) {
            if (item->Active()) {
                item->SetPending(amounts->Received, amounts->Sent);
                if (item->Kind() == akApplications)
                    CreditToOwnProgram(amounts->Received, amounts->Sent);
                break;
            }
        }
    }
    adapters.SaveUsage();
    RefreshPage();
}

void TfmUsageReport::closeEvent(QCloseEvent* event) {
    Guarded([&] {
        // Chart visibility and the custom dates are stored on every close before the base handler
        // runs.
        TSettings::Instance().Modify([&](TSettingsValues& values) {
            values.ShowUsageChart = acShowChart->isChecked();
            values.CustomDateFrom = ToDateTime(deCustomDateLo->date());
            values.CustomDateTo = ToDateTime(deCustomDateHi->date());
        });
        TSettings::Instance().Save();
    });
    QMainWindow::closeEvent(event);
}
