/*
 * Checks the usage report window, and the row builders behind its pages, against a test database.
 * UsageRowsTest calls PeriodRows, PerDayRows, CustomRows and PaneValues directly and checks the
 * rows' texts, labels and totals. UsageReportTest opens the whole window, with its password and
 * reset prompts answered by hooks set in SetUp and its file dialogs answered by a recording sink.
 * It then drives menus, actions and pages and checks the database, the settings and the recorded
 * requests. Tests that switch the language, the settings or the adapter list put them back,
 * because later tests share them.
 */
#include "GUI.UsageReport.h"

#include "ApplicationsDeviceSupport.h"
#include "Core.AdapterList.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.ProcessTrack.h"
#include "Core.QtTranslations.h"
#include "GUI.FormHooks.h"
#include "GUI.GeneralUsageFrame.h"
#include "GUI.ResetInit.h"
#include "GUI.SettingsHooks.h"
#include "GUI.UsageChart.h"
#include "ModalTestUtil.h"
#include "UsageWindowTest.h"

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

namespace {

// Keeps each row's Text in row order, so comparisons check order as well as content.
QStringList Texts(const TUsageRows& rows) {
    QStringList texts;
    for (const TUsageRow& row : rows)
        texts << row.Text;
    return texts;
}

class UsageRowsTest : public UsageDBTest {};

TEST_F(UsageRowsTest, WithoutDataNoPeriodIsWalked) {
    // With no records, every period kind and the per-day list give no rows at all.
    for (TPeriodKind kind : {pkWeek, pkMonth, pkYear})
        EXPECT_TRUE(PeriodRows(kind, {}).empty()) << kind;
    EXPECT_TRUE(PerDayRows({}).empty());
}

TEST_F(UsageRowsTest, OnlyDaysAndWeeksWithDataAreListed) {
    AddUsage(1, 1, QDate(2024, 1, 3), 10, 100, 1);
    AddUsage(1, 1, QDate(2024, 1, 16), 10, 200, 2);
    // Days are listed oldest first; 16 January reads Yesterday under the fixture's clock.
    EXPECT_EQ(Texts(PerDayRows({})), (QStringList{"03/01/2024", "Yesterday"}));
    // Week rows may include weeks without traffic, so only weeks with a non-zero total are
    // compared.
    const TUsageRows weeks = PeriodRows(pkWeek, {});
    QStringList withData;
    for (const TUsageRow& row : weeks)
        if (row.Totals.Total() != 0)
            withData << row.Text;
    EXPECT_EQ(withData,
              (QStringList{"Jan 01, 2024 - Jan 07, 2024", "Jan 15, 2024 - Jan 21, 2024"}));
    // The first row is the oldest week, labelled for the chart with its Monday.
    EXPECT_EQ(weeks.front().ChartLabel, "01 Jan");
    EXPECT_EQ(Texts(PeriodRows(pkYear, {})), QStringList{"2024"});
}

// One case: the first day of the month from the settings, the date of the single record, and the
// expected row text.
struct TMonthCase {
    int StartsOn;
    QDate First;
    const char* Text;
};

class MonthRowTest : public UsageDBTest, public testing::WithParamInterface<TMonthCase> {};

TEST_P(MonthRowTest, BillingMonthsShowTheirDatesAndCalendarMonthsTheirName) {
    // When months start on the 15th, a record on 16 January falls in the billing month from 15
    // January to 14 February, shown as a date range. When they start on the 1st, calendar months
    // are shown by name, and 31 December 2023 stays in December. The chart label is the start date
    // as "MMM yyyy" in every case.
    TSettings::Instance().Modify([](TSettingsValues& s) { s.MonthStartsOn = GetParam().StartsOn; });
    AddUsage(1, 1, GetParam().First, 10, 100, 1);
    const TUsageRows rows = PeriodRows(pkMonth, {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Text, GetParam().Text);
    EXPECT_EQ(rows[0].ChartLabel, ToQDate(rows[0].Totals.DateFrom).toString("MMM yyyy"));
}

INSTANTIATE_TEST_SUITE_P(Cases, MonthRowTest,
                         testing::Values(TMonthCase{15, QDate(2024, 1, 16),
                                                    "Jan 15, 2024 - Feb 14, 2024"},
                                         TMonthCase{1, QDate(2024, 1, 16), "Jan 2024"},
                                         TMonthCase{1, QDate(2023, 12, 31), "Dec 2023"}),
                         [](const testing::TestParamInfo<TMonthCase>& test) {
                             // Names each instance from its parameters, for example
                             // StartsOn15Data20240116.
                             return "StartsOn" + std::to_string(test.param.StartsOn) + "Data" +
                                    test.param.First.toString("yyyyMMdd").toStdString();
                         });

TEST_F(UsageRowsTest, HourFiltersLeaveOutUnmeteredHours) {
    // Status 'I' on hour 3 keeps that hour out under every filter, so the 1000 bytes at 03:00
    // never count. Ignoring hours gives 100 + 10 = 110, on-peak gives the 10 at 12:00, and
    // off-peak gives the 100 at 05:00.
    Exec("UPDATE HOUR SET STATUS = 'I' WHERE HOUR_DAY = 3");
    AddUsage(1, 1, QDate(2024, 1, 15), 3, 1000, 0); // unmetered
    AddUsage(1, 1, QDate(2024, 1, 15), 5, 100, 0);  // off-peak
    AddUsage(1, 1, QDate(2024, 1, 15), 12, 10, 0);  // peak
    auto received = [](THourStatus hours) {
        // A one-day range yields a single row; at(0) throws if none came back.
        return CustomRows({hours, {}, {}}, EncodeDate(2024, 1, 15), EncodeDate(2024, 1, 15))
            .at(0)
            .Totals.DataIn;
    };
    EXPECT_EQ(received(hsIgnoreHour), 110);
    EXPECT_EQ(received(hsOnPeakHour), 10);
    EXPECT_EQ(received(hsOffPeakHour), 100);
}

TEST_F(UsageRowsTest, AUserWithoutRowsForTheAdapterGivesEmptyPages) {
    AddUsage(1, 1, QDate(2024, 1, 15), 12, 10, 0);
    EXPECT_TRUE(PerDayRows({hsIgnoreHour, "bob", "eth0"}).empty());
    EXPECT_TRUE(
        CustomRows({hsIgnoreHour, "bob", "eth0"}, EncodeDate(2024, 1, 1), EncodeDate(2024, 1, 31))
            .empty());
    // A range whose end lies before its start yields no rows.
    EXPECT_TRUE(CustomRows({}, EncodeDate(2024, 1, 31), EncodeDate(2024, 1, 1)).empty());
}

TEST_F(UsageRowsTest, PanesReadTheirPeriods) {
    AddUsage(1, 1, QDate(2024, 1, 17), 9, 100, 10);
    AddUsage(1, 1, QDate(2024, 1, 15), 9, 1000, 100);
    AddUsage(2, 2, QDate(2023, 6, 1), 9, 5, 5);
    // Today, 17 January, holds 100. The week from 15 January adds the 1000, and the since pane
    // adds bob's 5 from June 2023. The last 24 hours reach only the 17 January record.
    EXPECT_EQ(PaneValues(gpToday, {}).Totals.DataIn, 100);
    EXPECT_EQ(PaneValues(gpThisWeek, {}).Totals.DataIn, 1100);
    EXPECT_EQ(PaneValues(gpSince, {}).Totals.DataIn, 1105);
    EXPECT_EQ(PaneValues(gpSince, {hsIgnoreHour, "bob", {}}).Totals.DataIn, 5);
    EXPECT_EQ(PaneValues(gpLastHours, {}).Totals.DataIn, 100);
    EXPECT_FALSE(PaneValues(gpThisMonth, {}).SubCaption.isEmpty());
    EXPECT_EQ(PaneKindCaption(gpLastHours), "Last 24 hours");
    // The since pane's sub-caption is the date of the first matching record, and it is empty when
    // the filter matches nothing.
    EXPECT_EQ(PaneValues(gpSince, {}).SubCaption, "01/06/2023");
    EXPECT_TRUE(PaneValues(gpSince, {hsOnPeakHour, "nobody", {}}).SubCaption.isEmpty());
}

// The window over a real database, with the password and reset questions answered by the
// test and the file dialogs by a recording sink.
class UsageReportTest : public UsageWindowTest {
protected:
    void SetUp() override {
        UsageWindowTest::SetUp();
        // The password hook answers with fPasswordOk; the reset hook records which user the prompt
        // names and returns fResetAmounts.
        SetUsageReportHooks({[this] { return fPasswordOk; },
                             [this](QWidget*, const QString& user)
                                 -> std::optional<TUsageReportHooks::TResetAmounts> {
                                 fResetUser = user;
                                 return fResetAmounts;
                             }});
        // Loads the adapters from the test database, so the adapter menu and AdapterList()[0] have
        // entries.
        AdapterList().Load();
    }
    void TearDown() override {
        // The window closes while the test hooks are still set; the hooks are cleared before the
        // base fixture tears down.
        CloseWindow();
        SetUsageReportHooks({});
        UsageWindowTest::TearDown();
    }
    void ShowPage(QWidget* page) { Window().pcMain->setCurrentWidget(page); }
    // Walks up from the frame to the widget that is a tab page of pcMain, or to the topmost parent
    // if none is.
    QWidget* PageOf(TfmUsageFrame* frame) {
        QWidget* page = frame;
        while (page->parentWidget() && Window().pcMain->indexOf(page) < 0)
            page = page->parentWidget();
        return page;
    }

    bool fPasswordOk = true;
    QString fResetUser;
    std::optional<TUsageReportHooks::TResetAmounts> fResetAmounts =
        TUsageReportHooks::TResetAmounts{};
};

TEST_F(UsageReportTest, MenusListActiveAdaptersAndStoredUsers) {
    TfmUsageReport& window = Window();
    QStringList adapters;
    for (QAction* action : window.acAllConnections->actionGroup()->actions())
        adapters << action->text();
    // Adapter entries follow the all-adapters entry, and users follow the combined entry.
    EXPECT_EQ(adapters, (QStringList{"All Connections", "Wired", "Wireless"}));
    QStringList users;
    for (QAction* action : window.acAllUsers->actionGroup()->actions())
        users << action->text();
    EXPECT_EQ(users, (QStringList{"All Users Combined", "alice", "bob"}));
    EXPECT_EQ(window.windowTitle(), "Usage Report for All Users Combined");
}

// The title is the translated beginning, the user caption and the adapter, in every language.
TEST(UsageReportTitle, JoinsTheTranslatedBeginningAndTheCaptions) {
    // The title is built while Russian is set and compared only after English is back, so a
    // failing check cannot leave the shared language switched.
    Language().SetLanguage(QStringLiteral("Russian"));
    const QString bob = UsageReportTitle(QStringLiteral("bob"), QStringLiteral("Wired"));
    Language().SetLanguage(QStringLiteral("English"));
    EXPECT_EQ(bob, QStringLiteral("Отчёт о расходе для bob [Wired]"));
    // An empty adapter leaves out the bracketed part.
    EXPECT_EQ(UsageReportTitle(QStringLiteral("bob"), {}), QStringLiteral("Usage Report for bob"));
}

// A user's language file keyed by the windows' own texts applies to the texts built of them.
TEST(UsageReportTitle, LanguageFileKeyedByTheWindowsTextsApplies) {
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("klingon.ini")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Keys are the untranslated beginnings; the built texts append the quoted user and question
    // mark, the user, or the adapter in brackets.
    file.write("[Klingon]\n"
               "Are you sure you want to reset all statistics for=Hoch De' Qaw'\n"
               "Usage Report for=lo'laHghach ghItlh\n"
               "All Users Combined=Hoch ghot\n");
    file.close();
    Language().LoadFromFile(file.fileName());
    const struct {
        QString Text;
        const char* Expected;
    } cases[] = {
        {ResetWarningText(QStringLiteral("bob")), "Hoch De' Qaw' 'bob'?"},
        {UsageReportTitle(QStringLiteral("bob"), QStringLiteral("Wired")),
         "lo'laHghach ghItlh bob [Wired]"},
        {UsageReportTitle(Language().Translate(QStringLiteral("All Users Combined")), {}),
         "lo'laHghach ghItlh Hoch ghot"},
    };
    // Every text is built while the file is loaded; the built-in language is restored before
    // anything is compared.
    Language().LoadBuiltIn();
    Language().SetLanguage(QStringLiteral("English"));
    for (const auto& c : cases)
        EXPECT_EQ(c.Text, QString::fromUtf8(c.Expected));
}

TEST_F(UsageReportTest, FiltersNarrowThePageAndTheCaption) {
    AddSampleWeeks(21);
    TfmUsageReport& window = Window();
    ShowPage(window.fmPerDay);
    const int days = window.fmPerDay->stUsage->RootNodeCount();
    EXPECT_EQ(days, 22); // 21 days and the totals row
    const QList<QAction*> users = window.acAllUsers->actionGroup()->actions();
    users[2]->trigger(); // bob
    const QList<QAction*> adapters = window.acAllConnections->actionGroup()->actions();
    adapters[1]->trigger(); // eth0: bob has no traffic there
    EXPECT_EQ(window.windowTitle(), "Usage Report for bob [Wired]");
    // Only the totals row remains, since bob has no traffic on the chosen adapter.
    EXPECT_EQ(window.fmPerDay->stUsage->RootNodeCount(), 1);
    adapters[0]->trigger();
    window.acOnPeak->trigger();
    EXPECT_EQ(window.HourFilter(), hsOnPeakHour);
    // Back on all adapters with the on-peak filter, every sample day still has traffic, so all 21
    // days return.
    EXPECT_EQ(window.fmPerDay->stUsage->RootNodeCount(), 22);
}

TEST_F(UsageReportTest, ExportFollowsThePageList) {
    AddSampleWeeks(3);
    TfmUsageReport& window = Window();
    ShowPage(window.tsGeneral);
    // The General page has no list, so export and the chart toggle are disabled there and enabled
    // on a list page.
    EXPECT_FALSE(window.acExport->isEnabled());
    EXPECT_FALSE(window.acShowChart->isEnabled());
    ShowPage(window.fmPerWeek);
    EXPECT_TRUE(window.acExport->isEnabled());
    EXPECT_TRUE(window.acShowChart->isEnabled());
}

TEST_F(UsageReportTest, ExportWritesTheListOfThePageShown) {
    AddUsage(1, 1, QDate(2024, 1, 15), 12, 1000, 10);
    AddUsage(1, 1, QDate(2024, 1, 3), 12, 500, 5);
    const QString file = QDir(fDir.path()).filePath("weeks.csv");
    // The recording sink answers the save dialog with this path.
    fMessages.FileAnswers = {file};
    TfmUsageReport& window = Window();
    ShowPage(window.fmPerWeek);
    window.acExport->trigger();
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(written.readAll());
    // The week row and the totals row's 1000 + 500 = 1500 received are written; the day rows of
    // the collapsed week are not.
    EXPECT_TRUE(text.contains("Jan 15, 2024 - Jan 21, 2024")) << text.toStdString();
    EXPECT_TRUE(text.contains("1500")) << text.toStdString();
    EXPECT_FALSE(text.contains("03/01/2024")) << text.toStdString();
}

TEST_F(UsageReportTest, TheGeneralPaneShowsTotalsWithArrows) {
    AddUsage(1, 1, QDate(2024, 1, 17), 9, 2048, 1024);
    TSettings::Instance().Modify([](TSettingsValues& s) {
        s.GeneralLeftPane = gpToday;
        s.GeneralRightPane = gpSince;
    });
    TfmUsageReport& window = Window();
    ShowPage(window.tsGeneral);
    window.RefreshPage();
    // Pane captions end in a down arrow, and clicking the label opens the pane kind menu, as
    // ChoosingAPaneKindStoresIt uses. Received values start with a down arrow and sent values with
    // an up arrow.
    EXPECT_EQ(window.lbLeftPane->text(), "Today \u25BC");
    EXPECT_TRUE(window.lbLeftRecvValue->text().startsWith("\u25BC "));
    EXPECT_TRUE(window.lbLeftSentValue->text().startsWith("\u25B2 "));
    // The since pane's sub-caption is the date of the first record.
    EXPECT_EQ(window.lbRightPaneSub->text(), "17/01/2024");
}

// The General page's timer saves the unsaved traffic before it reloads the page; with none
// it writes nothing (a commit every two seconds woke the program several times a second).
TEST_F(UsageReportTest, TheGeneralPagesTimerWritesOnlyUnsavedTraffic) {
    TfmUsageReport& window = Window();
    ShowPage(window.tsGeneral);
    window.RefreshPage();
    // A 20 ms interval lets about fifteen ticks pass in the 300 ms wait.
    window.tmGeneral->setInterval(20);
    // SQLite's total_changes() counts the rows changed on this connection, so an unchanged count
    // shows the ticks wrote nothing.
    const int64_t changes = QueryInt("SELECT total_changes()");
    QTest::qWait(300);
    EXPECT_EQ(QueryInt("SELECT total_changes()"), changes) << "nothing to save";
    AdapterList()[0].SetPending(4096, 0);
    ASSERT_TRUE(AdapterList()[0].Active());
    // The pending traffic drains once a tick saves it; the wait allows five seconds for that.
    ASSERT_TRUE(
        QTest::qWaitFor([] { return AdapterList().GetPendingTotals().Total() == 0; }, 5000));
    EXPECT_GT(QueryInt("SELECT total_changes()"), changes);
}

// The General page's panes list received, sent and total in that order, whatever order the
// lists show their columns in.
TEST_F(UsageReportTest, TheGeneralPanesListReceivedSentAndTotal) {
    for (const uint8_t order : {0, 1}) {
        TSettings::Instance().Modify([order](TSettingsValues& s) { s.DisplayOrder = order; });
        // Closing makes Window() build a new window under the new display order; the grid row of
        // each value label gives its place.
        CloseWindow();
        auto* grid = qobject_cast<QGridLayout*>(Window().lbLeftRecvValue->parentWidget()->layout());
        ASSERT_NE(grid, nullptr);
        auto rowOf = [grid](QWidget* value) {
            int row = 0, column = 0, rows = 0, columnsSpanned = 0;
            grid->getItemPosition(grid->indexOf(value), &row, &column, &rows, &columnsSpanned);
            return row;
        };
        EXPECT_LT(rowOf(Window().lbLeftRecvValue), rowOf(Window().lbLeftSentValue))
            << "display order " << int(order);
        EXPECT_LT(rowOf(Window().lbLeftSentValue), rowOf(Window().lbLeftTotalValue));
    }
}

// Applied settings leave an open report as it was made: its pages, the rows of the page
// shown and the unsaved traffic stay.
TEST_F(UsageReportTest, AppliedSettingsLeaveTheReportAsItWasMade) {
    ShowPage(Window().fmPerDay);
    const int tab = Window().pcMain->indexOf(Window().tsProcess);
    // The process tab starts hidden under adapter tracking.
    ASSERT_FALSE(Window().pcMain->isTabVisible(tab));
    const int rows = Window().fmPerDay->stUsage->RootNodeCount();
    AddSampleWeeks(1);
    ASSERT_TRUE(AdapterList()[0].Active());
    AdapterList()[0].SetPending(4096, 0);
    TSettings::Instance().Modify([](TSettingsValues& s) { s.TrackMode = trApplications; });
    // Applying the switch to application tracking leaves the open window alone. The process tab
    // stays hidden, the page keeps its row count despite the new sample data, and the pending 4096
    // bytes stay unsaved.
    RunApplySettingsHook();
    EXPECT_FALSE(Window().pcMain->isTabVisible(tab));
    EXPECT_EQ(Window().fmPerDay->stUsage->RootNodeCount(), rows);
    EXPECT_EQ(AdapterList().GetPendingTotals().Total(), 4096u);
    // Pending traffic and the track mode are put back so later tests start from adapter tracking.
    AdapterList()[0].SetPending(0, 0);
    TSettings::Instance().Modify([](TSettingsValues& s) { s.TrackMode = trAdapters; });
}

TEST_F(UsageReportTest, ChoosingAPaneKindStoresIt) {
    TfmUsageReport& window = Window();
    window.PaneModeLabelClick(window.lbRightPane);
    // The menu opened by the label click is hidden again, and the item is chosen by a direct call.
    window.pmPaneType->hide();
    window.PaneTypeMenuItemClick(gpThisYear);
    EXPECT_EQ(TSettings::Instance().GeneralRightPane, gpThisYear);
    EXPECT_EQ(window.lbRightPane->text(), "This Year \u25BC");
    // The choice reaches the settings, the label and the CONFIG table.
    EXPECT_EQ(QueryInt("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'GeneralRightPane'"),
              gpThisYear);
}

TEST_F(UsageReportTest, BackupWritesACopyWithoutAMessage) {
    AddSampleWeeks(2);
    const QString copy = QDir(fDir.path()).filePath("copy.DB");
    // The sink answers the single save request with this path; the backup ends without any message
    // box.
    fMessages.FileAnswers = {copy};
    Window().acBackupExecute();
    ASSERT_EQ(fMessages.FileRequests.size(), 1);
    EXPECT_TRUE(fMessages.FileRequests[0].Save);
    EXPECT_EQ(fMessages.FileRequests[0].Filter, "DB|*.DB");
    EXPECT_EQ(fMessages.FileRequests[0].DefaultExt, ".DB");
    EXPECT_TRUE(fMessages.FileRequests[0].FileName.isEmpty()) << "no name is offered";
    EXPECT_TRUE(QFile::exists(copy));
    EXPECT_TRUE(fMessages.Messages.isEmpty());
}

// The save dialog of a backup comes up over the report, which stays on top of other windows,
// blocks the report alone, and speaks the program's language in Qt's own texts too.
TEST_F(UsageReportTest, BackupAsksForTheFileOverTheReportInTheProgramsLanguage) {
    TQtTranslations qtTexts;
    if (!qtTexts.HasCatalogue(QStringLiteral("Russian")))
        GTEST_SKIP() << "Qt's Russian texts are not installed (qt6-translations-l10n)";
    QCoreApplication::installTranslator(&qtTexts);
    Language().SetLanguage(QStringLiteral("Russian"));
    // Releasing the recording sink lets a real QFileDialog come up.
    fSink.reset();
    Window().setWindowFlag(Qt::WindowStaysOnTopHint);
    Window().show();
    Window().activateWindow();
    // The report is made topmost and active first, so the dialog can be checked for its parent,
    // window modality and inherited stay-on-top flag.
    ASSERT_TRUE(QTest::qWaitFor([this] { return QApplication::activeWindow() == &Window(); }));
    QStringList texts;
    // Runs when the dialog opens: it strips the mnemonic ampersands from labels and buttons, then
    // rejects the dialog so acBackupExecute returns.
    OnNextModal<QFileDialog>([&](QFileDialog& dialog) {
        EXPECT_EQ(dialog.parentWidget(), &Window());
        EXPECT_EQ(dialog.windowModality(), Qt::WindowModal);
        EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        for (const QLabel* label : dialog.findChildren<QLabel*>())
            texts << label->text().remove(QLatin1Char('&'));
        for (const QAbstractButton* button : dialog.findChildren<QAbstractButton*>())
            texts << button->text().remove(QLatin1Char('&'));
        dialog.reject();
    });
    Window().acBackupExecute();
    // The language and the translator are restored before the checks.
    Language().SetLanguage(QStringLiteral("English"));
    QCoreApplication::removeTranslator(&qtTexts);
    ASSERT_FALSE(texts.isEmpty());
    // None of Qt's English default texts may remain.
    for (const char* english : {"Look in:", "File name:", "Files of type:", "Save", "Cancel"})
        EXPECT_FALSE(texts.contains(QLatin1String(english))) << english;
}

TEST_F(UsageReportTest, RestoreAsksForARestart) {
    const QString copy = QDir(fDir.path()).filePath("copy.DB");
    // The backup uses the first answer to write the copy, and the restore uses the second to read
    // it back; only the restart notice is shown.
    fMessages.FileAnswers = {copy, copy};
    Window().acBackupExecute();
    Window().acRestoreExecute();
    ASSERT_EQ(fMessages.Messages.size(), 1);
    EXPECT_EQ(fMessages.Messages[0].Kind, TMessageBoxKind::mbInfo);
    EXPECT_EQ(fMessages.Messages[0].Text, "Please restart the app for changes to take effect");
}

TEST_F(UsageReportTest, AWrongPasswordEndsTheCommandsSilently) {
    fPasswordOk = false;
    Window().acBackupExecute();
    Window().acRestoreExecute();
    // A refused password stops backup, restore and reset before any file dialog or reset prompt,
    // and both users stay.
    Window().acResetExecute();
    EXPECT_TRUE(fMessages.FileRequests.isEmpty());
    EXPECT_TRUE(fResetUser.isEmpty());
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM USER WHERE NAME IN ('alice', 'bob')"), 2);
}

TEST_F(UsageReportTest, WithoutAPasswordPromptASetPasswordRefuses) {
    // With the hooks cleared there is no password prompt, so a stored password makes backup refuse
    // before it asks for a file.
    SetUsageReportHooks({});
    TSettings::Instance().Modify([](TSettingsValues& s) { s.UserPass = "salted$hash"; });
    Window().acBackupExecute();
    EXPECT_TRUE(fMessages.FileRequests.isEmpty());
}

TEST_F(UsageReportTest, ResetOfAllUsersEmptiesTheUsersAndBooksTheStartAmounts) {
    AddSampleWeeks(2);
    fResetAmounts = TUsageReportHooks::TResetAmounts{5 * 1048576, 1048576};
    // The prompt names the combined users. The reset removes every user row and books the answered
    // 5 MiB received and 1 MiB sent as new usage.
    Window().acResetExecute();
    EXPECT_EQ(fResetUser, "All Users Combined");
    // Only the row of the user who runs the program, made again by the save.
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM USER"), 1);
    // The received amount lands on adapter 1.
    EXPECT_EQ(QueryInt("SELECT SUM(DATA_IN) FROM USAGE WHERE ADAPTER_ID = 1"), 5 * 1048576);
    EXPECT_EQ(QueryInt("SELECT SUM(DATA_OUT) FROM USAGE"), 1048576);
    EXPECT_EQ(QueryInt("SELECT HOUR FROM USAGE"), 10);
}

// The reset names all users in the language chosen since the window opened.
TEST_F(UsageReportTest, ResetNamesAllUsersInTheLanguageOfTheMoment) {
    // The window is created under English before German is set.
    Window();
    Language().SetLanguage(QStringLiteral("German"));
    Window().acResetExecute();
    const QString german = Language().Translate(QStringLiteral("All Users Combined"));
    Language().SetLanguage(QStringLiteral("English"));
    // Guards against the German text being missing, which would let the next check pass trivially.
    ASSERT_NE(german, QStringLiteral("All Users Combined"));
    EXPECT_EQ(fResetUser, german);
}

// With the Applications adapter first, the start amounts go to the program itself, so the
// adapter's usage after the reset holds them as it holds every application's traffic.
TEST_F(UsageReportTest, ResetBooksTheStartAmountsWhenTheApplicationsAdapterComesFirst) {
    // All existing adapters are deactivated and adapter 4, named ApplicationsAdapterName with kind
    // 3, is added; reloading the list makes it the one in use.
    Exec(QStringLiteral("UPDATE ADAPTER SET ACTIVE = 0; INSERT INTO ADAPTER (ID, NAME, KIND, "
                        "DESC, ACTIVE) VALUES (4, '%1', 3, 'Applications', 1)")
             .arg(ApplicationsAdapterName));
    AdapterList().Clear();
    AdapterList().Load();
    AddSampleWeeks(2);
    fResetAmounts = TUsageReportHooks::TResetAmounts{5 * 1048576, 1048576};
    Window().acResetExecute();
    EXPECT_EQ(QueryInt("SELECT SUM(DATA_IN) FROM USAGE WHERE ADAPTER_ID = 4"), 5 * 1048576);
    EXPECT_EQ(QueryInt("SELECT SUM(DATA_OUT) FROM USAGE"), 1048576);
    // The per-process view credits the received amount to the test executable itself.
    EXPECT_EQ(QueryInt("SELECT SUM(DATA_IN) FROM PROCESS_USAGE_WITH_STATUS WHERE FILE_NAME = '" +
                       QCoreApplication::applicationFilePath() + "'"),
              5 * 1048576);
    // Process records are cleared so they do not carry into later tests.
    ProcessTrack().Clear();
}

// The same with the Applications adapter's poll thread running and sampled once a second, as
// the program runs them, a tick coming right after the reset: the amounts are booked once.
// Nothing comes back through the thread's counters as traffic of the adapter (which the
// tray's figures would add to the stored usage, and its graph would show).
TEST_F(UsageReportTest, StartAmountsAreBookedOnceWhileTheApplicationsDeviceRuns) {
    TCaptureScript capture;
    // Only the Applications adapter gets a counter source, a process device fed by the scripted
    // capture; other kinds get none.
    SetCounterSourceFactory([&capture](TAdapterKind kind) -> std::unique_ptr<TCounterSource> {
        if (kind != akApplications)
            return nullptr;
        return std::make_unique<TProcessDevice>(
            ScriptedDeviceOptions(ProcessTrack(), capture, TVelquarDB::Instance()));
    });
    Exec(QStringLiteral("UPDATE ADAPTER SET ACTIVE = 0; INSERT INTO ADAPTER (ID, NAME, KIND, "
                        "DESC, ACTIVE) VALUES (4, '%1', 3, 'Applications', 1)")
             .arg(ApplicationsAdapterName));
    AdapterList().Clear();
    AdapterList().Load();
    // Refreshes the adapter list once per tick, a second apart, with no wait before the first
    // tick: 2 ticks take about one second, 4 about three.
    const auto heartbeat = [](int ticks) {
        for (int tick = 0; tick < ticks; ++tick) {
            if (tick > 0)
                QThread::msleep(1000);
            AdapterList().Refresh();
        }
    };
    heartbeat(2);
    fResetAmounts = TUsageReportHooks::TResetAmounts{5 * 1048576, 1048576};
    Window().acResetExecute();
    heartbeat(4);
    const TAdapterItemEx& applications =
        *AdapterList().Find(akApplications, ApplicationsAdapterName);
    // SessionIn is what the device read back as the adapter's own traffic, so it must stay 0.
    const uint64_t readBack = applications.SessionIn();
    const uint64_t unsaved = uint64_t(AdapterList().GetPendingTotals().DataIn);
    // Saving books any unsaved traffic before the sums are queried.
    AdapterList().SaveUsage();
    const QString ownProgram = QCoreApplication::applicationFilePath();
    const int64_t booked = QueryInt("SELECT SUM(DATA_IN) FROM USAGE WHERE ADAPTER_ID = 4");
    const int64_t perProgram =
        QueryInt("SELECT SUM(DATA_IN) FROM PROCESS_USAGE_WITH_STATUS WHERE FILE_NAME = '" +
                 ownProgram + "'");
    // Cleanup runs before the expectations, so a failing check still stops the device and clears
    // the factory and process records.
    AdapterList().Clear();
    SetCounterSourceFactory(nullptr);
    ProcessTrack().Clear();
    EXPECT_EQ(booked, 5 * 1048576);
    EXPECT_EQ(perProgram, 5 * 1048576);
    EXPECT_EQ(readBack, 0u) << "the amounts came back as the adapter's traffic";
    EXPECT_EQ(unsaved, 0u);
}

TEST_F(UsageReportTest, ResetOfOneUserKeepsTheOthers) {
    AddSampleWeeks(2);
    // Reset with bob chosen names him in the prompt; afterwards his user row and his usage under
    // user 2 are gone, while user 1's usage stays.
    Window().acAllUsers->actionGroup()->actions()[2]->trigger(); // bob
    Window().acResetExecute();
    EXPECT_EQ(fResetUser, "bob");
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM USER WHERE NAME = 'bob'"), 0);
    EXPECT_GT(QueryInt("SELECT COUNT(*) FROM USAGE WHERE USER_ID = 1"), 0);
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM USAGE WHERE USER_ID = 2"), 0);
}

TEST_F(UsageReportTest, ClosingStoresTheChartFlagAndCustomDates) {
    TfmUsageReport& window = Window();
    window.acShowChart->setChecked(true);
    window.deCustomDateLo->setDate(QDate(2024, 1, 2));
    window.deCustomDateHi->setDate(QDate(2024, 1, 9));
    // Closing writes the chart toggle and both custom dates into the settings.
    window.close();
    EXPECT_TRUE(TSettings::Instance().ShowUsageChart);
    EXPECT_EQ(TSettings::Instance().CustomDateFrom, EncodeDate(2024, 1, 2));
    EXPECT_EQ(TSettings::Instance().CustomDateTo, EncodeDate(2024, 1, 9));
}

TEST_F(UsageReportTest, OneWindowAtATime) {
    TfmUsageReport* first = TfmUsageReport::ShowReport();
    // A second ShowReport returns the open window instead of making another.
    EXPECT_EQ(TfmUsageReport::ShowReport(), first);
    EXPECT_EQ(TfmUsageReport::Current(), first);
    // The window is handed to the fixture, whose TearDown closes it.
    fWindow = first;
}

// Renders every page of the window over three weeks of sample traffic, in English and
// German; with VQ_SCREENSHOT_DIR set the pictures are kept there for a look.
TEST_F(UsageReportTest, EveryPageRendersItsRows) {
    AddSampleWeeks(24);
    // Fixed colors, panes and a custom week make the pictures of both languages comparable.
    TSettings::Instance().Modify([](TSettingsValues& s) {
        s.ShowUsageChart = true;
        s.RecvColor = 0x00D08F3A; // RGB(58, 143, 208)
        s.SendColor = 0x003A77E0;
        s.BackColor = 0x00FFFFFF;
        s.TextColor = 0x00404040;
        s.GeneralLeftPane = gpThisWeek;
        s.GeneralRightPane = gpThisMonth;
        s.CustomDateFrom = EncodeDate(2024, 1, 8);
        s.CustomDateTo = EncodeDate(2024, 1, 14);
    });
    const QString dir = qEnvironmentVariable("VQ_SCREENSHOT_DIR");
    for (const QString language : {"English", "German"}) {
        Language().SetLanguage(language);
        // The window is rebuilt for each language so every caption is made in that language.
        CloseWindow();
        TfmUsageReport& window = Window();
        FormFirstShow(window);
        window.resize(760, 560);
        window.show();
        for (int i = 0; i < window.pcMain->count(); ++i) {
            window.pcMain->setCurrentIndex(i);
            // A page either is a general usage frame or contains one. Either way it must show rows
            // beyond the totals row and bars in the chart.
            if (auto* frame = window.pcMain->currentWidget()->findChild<TfmGeneralUsageFrame*>();
                frame || window.pcMain->currentWidget()->inherits("TfmGeneralUsageFrame")) {
                auto* shown =
                    frame ? frame
                          : static_cast<TfmGeneralUsageFrame*>(window.pcMain->currentWidget());
                EXPECT_GT(shown->stUsage->RootNodeCount(), 1) << i;
                EXPECT_FALSE(shown->Chart()->Series().Points.empty()) << i;
                // On page 2 the first row after the totals row is expanded, so the picture shows
                // the drill-down.
                if (i == 2)
                    shown->stUsage->SetExpanded(shown->stUsage->Child(nullptr, 1), true);
            }
            const QImage image = window.grab().toImage();
            EXPECT_FALSE(image.isNull());
            // Pictures are kept only when VQ_SCREENSHOT_DIR is set, one per language and page
            // index.
            if (!dir.isEmpty())
                image.save(QDir(dir).filePath(QString("usage-%1-%2.png").arg(language).arg(i)));
        }
    }
    // English is restored for later tests.
    Language().SetLanguage(QStringLiteral("English"));
}

} // namespace
