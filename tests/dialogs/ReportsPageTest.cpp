/*
 * Tests the automatic reports settings page the way a user drives it: clicking its buttons,
 * filling the editor dialog through OnNextModal, then checking the in-memory TAutoReports list,
 * the AUTOREPORT table and the recorded message boxes. Each test's fixture fixes the clock at
 * 10:30 on 17 January 2024. It creates a database in a temporary directory holding one adapter,
 * one user and one hour of usage on 16 January, and sets weeks and months to start on day 1. SetUp
 * must create the database and settings before the page, because the page is built over fReports.
 * TearDown releases in the reverse order and puts the clock, CA file and mail counter back.
 */
#include "GUI.Settings.Reports.h"

#include "Core.AutoReports.h"
#include "Core.DB.h"
#include "Core.DateFormat.h"
#include "Core.DateTime.h"
#include "Core.Dialogs.h"
#include "Core.Email.h"
#include "Core.Transfer.h"
#include "GUI.AutoReports.Edit.h"
#include "GUI.ModalButtonsFrame.h"
#include "ModalTestUtil.h"
#include "NetTestUtil.h"

#include <QAction>
#include <QComboBox>
#include <QJsonArray>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The page over a list of reports on a fresh database file with a day of usage, the clock on
// Wednesday 17 January 2024 and the message boxes recorded.
class ReportsPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fDir.isValid());
        // With the clock fixed here, a monthly report's next run comes out as 1 February, and the
        // file pattern in the delivery test expands to 20240117.
        SetClockForTesting([] { return QDateTime(QDate(2024, 1, 17), QTime(10, 30)); });
        // Each test gets its own database file inside fDir, so no rows carry over between tests.
        TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(fDir.path()));
        TSettings::Instance().Load();
        TSettings::Instance().Modify([](TSettingsValues& s) {
            // With both set to 1, a monthly report started on 17 January next runs on the first of
            // the following month.
            s.WeekStartsOn = 1;
            s.MonthStartsOn = 1;
        });
        // The usage hour lies on 16 January, the day before the clock's date; the delivery test
        // looks for "2024-01-16" in every output of a daily report.
        Exec("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (1, 'eth0', 0, 'Wired', "
             "1); INSERT INTO USER (ID, NAME) VALUES (1, 'alice');"
             "INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
             "(1, 1, '2024-01-16', 10, 1000, 500)");
        // While fSink lives, message boxes are recorded in fMessages instead of shown, so tests
        // can read their kind and text.
        fSink = std::make_unique<TMessageSinkScope>(fMessages);
        // The page works on fReports, which is declared before fPage and so is still alive
        // whenever the page is.
        fPage = std::make_unique<TAutoReportsPage>(fReports);
        // Resetting here as well as in TearDown keeps each test's mail state apart from earlier
        // tests in the same process.
        ResetMailCounterForTesting();
    }
    void TearDown() override {
        // The page goes first, while the message sink and the database it was built over still
        // exist.
        fPage.reset();
        fSink.reset();
        TVelquarDB::FreeInstance();
        SetClockForTesting(nullptr);
        // Clearing the CA file keeps one set during a test out of the next test.
        SetTransferCAFileForTesting({});
        ResetMailCounterForTesting();
    }
    static void Exec(const QString& sql) {
        // The statement runs under TDBLock on the shared instance for its whole duration.
        TDBLock lock(TVelquarDB::Instance());
        TVelquarDB::Instance().ExecSQL(sql);
    }
    static int StoredRows() {
        TDBLock lock(TVelquarDB::Instance());
        int rows = 0;
        // Counts what reached the table, apart from what the in-memory list holds; with no result
        // row the count stays 0.
        TVelquarDB::Instance().WithStatement("SELECT COUNT(*) FROM AUTOREPORT", [&] {
            if (TVelquarDB::Instance().Next())
                rows = TVelquarDB::Instance().FieldAsInteger(0);
        });
        return rows;
    }
    // Adds a report through "Add", filling the editor as a user would.
    void AddInEditor(TAutoReportOutput output, TAutoReportPeriod period, TAutoReportFormat format,
                     const QString& target) {
        // The editor is modal, so the handler is registered before the click that opens it; the
        // enum values are used directly as combo indexes, so the combo order must match the enums.
        OnNextModal<TfmAutoReportsEdit>([=](TfmAutoReportsEdit& editor) {
            editor.cmbReportType->setCurrentIndex(output);
            editor.cmbReportFrequency->setCurrentIndex(period);
            editor.cmbReportFormat->setCurrentIndex(format);
            editor.leReportTarget->setText(target);
            editor.fmModalControls->btOK->click();
        });
        // The click blocks in the modal editor until the handler above presses OK.
        Button("btAddReport")->click();
    }
    QPushButton* Button(const char* name) const {
        // Buttons are found by object name; a renamed button makes this return null.
        return fPage->findChild<QPushButton*>(QString::fromLatin1(name));
    }
    // As a click does: the row becomes the only selected one.
    void Select(int row) {
        // Clearing first keeps an earlier selection from staying alongside the new row;
        // Child(nullptr, row) is the row-th top-level node.
        fPage->stAutoReports->clearSelection();
        fPage->stAutoReports->SetSelected(fPage->stAutoReports->Child(nullptr, row), true);
    }
    QStringList RowTexts(int row) const {
        QStringList texts;
        // The five columns are output, target, period, format and next run, in the order
        // AddStoresTheEditedReportAtOnceAndListsIt checks them.
        for (int column = 0; column < 5; ++column)
            texts << fPage->GetText(fPage->stAutoReports->Child(nullptr, row), column);
        return texts;
    }

    QTemporaryDir fDir;
    TMemorySecretSettings fSettings;
    TAutoReports fReports;
    TRecordingMessageSink fMessages;
    std::unique_ptr<TMessageSinkScope> fSink;
    std::unique_ptr<TAutoReportsPage> fPage;
};

TEST_F(ReportsPageTest, AnEmptyListOffersOnlyAdd) {
    // A fresh fixture starts with no reports at all.
    EXPECT_EQ(fPage->stAutoReports->RootNodeCount(), 0);
    EXPECT_TRUE(Button("btAddReport")->isEnabled());
    // Each of these three acts on a selected report, and nothing can be selected yet.
    for (const char* name : {"btUpdateReport", "btDeleteReport", "btTestReport"})
        EXPECT_FALSE(Button(name)->isEnabled()) << name;
}

TEST_F(ReportsPageTest, AddStoresTheEditedReportAtOnceAndListsIt) {
    AddInEditor(aoHttpPost, apMonthly, rfJSON, "https://example.test/in");
    ASSERT_EQ(fReports.Items().size(), 1u);
    // A non-null FID shows the report was given an identity when it was stored.
    EXPECT_FALSE(fReports.Items()[0]->FID.isNull());
    EXPECT_EQ(StoredRows(), 1);
    ASSERT_EQ(fPage->stAutoReports->RootNodeCount(), 1);
    // Next run: from 17 January with months starting on day 1, a monthly report falls on 1
    // February 2024, shown in the short date format.
    EXPECT_EQ(RowTexts(0), (QStringList{"HTTP POST", "https://example.test/in", "Monthly", "JSON",
                                        FormatDateTime("ddddd", EncodeDate(2024, 2, 1))}));
    // Update and Test become enabled only once a row is selected.
    Select(0);
    EXPECT_TRUE(Button("btUpdateReport")->isEnabled());
    EXPECT_TRUE(Button("btTestReport")->isEnabled());
}

TEST_F(ReportsPageTest, AddClosedWithoutOKLeavesNothing) {
    OnNextModal<TfmAutoReportsEdit>([](TfmAutoReportsEdit& editor) {
        editor.leReportTarget->setText("/tmp/x.csv");
        // Cancel discards the typed target, so nothing reaches either the list or the table.
        editor.fmModalControls->btCancel->click();
    });
    Button("btAddReport")->click();
    EXPECT_TRUE(fReports.Items().empty());
    EXPECT_EQ(StoredRows(), 0);
}

TEST_F(ReportsPageTest, DoubleClickEditsTheReportInPlace) {
    AddInEditor(aoFile, apDaily, rfCSV, "/tmp/a.csv");
    QString loaded;
    OnNextModal<TfmAutoReportsEdit>([&loaded](TfmAutoReportsEdit& editor) {
        loaded = editor.leReportTarget->text();
        editor.cmbReportFrequency->setCurrentIndex(apWeekly);
        editor.fmModalControls->btOK->click();
    });
    // A double-click on row 0 opens the editor loaded with that report; loaded records what the
    // editor showed.
    fPage->stAutoReports->OnNodeDblClick(fPage->stAutoReports->Child(nullptr, 0), 0);
    EXPECT_EQ(loaded, "/tmp/a.csv");
    EXPECT_EQ(fReports.Items()[0]->FPeriod, apWeekly);
    // A fresh list loaded from the database proves the change was stored and not only kept in
    // memory.
    TAutoReports stored;
    stored.Load();
    ASSERT_EQ(stored.Items().size(), 1u);
    EXPECT_EQ(stored.Items()[0]->FPeriod, apWeekly);
}

TEST_F(ReportsPageTest, DeleteRemovesTheRowAndTheReport) {
    AddInEditor(aoFile, apDaily, rfCSV, "/tmp/a.csv");
    Select(0);
    Button("btDeleteReport")->click();
    EXPECT_TRUE(fReports.Items().empty());
    EXPECT_EQ(StoredRows(), 0);
    EXPECT_EQ(fPage->stAutoReports->RootNodeCount(), 0);
    // The delete showed no message box.
    EXPECT_TRUE(fMessages.Messages.isEmpty());
}

TEST_F(ReportsPageTest, AReportWithoutItsRowIsNotDeleted) {
    AddInEditor(aoFile, apDaily, rfCSV, "/tmp/a.csv");
    // The stored row is removed behind the page's back: the delete then finds nothing in the
    // database and leaves the report in the list and on the page.
    Exec("DELETE FROM AUTOREPORT");
    Select(0);
    Button("btDeleteReport")->click();
    EXPECT_EQ(fReports.Items().size(), 1u);
    EXPECT_EQ(fPage->stAutoReports->RootNodeCount(), 1);
    EXPECT_TRUE(fMessages.Messages.isEmpty());
}

TEST_F(ReportsPageTest, AFailedTestShowsTheErrorAndKeepsTheReportAsItWas) {
    // The target lies in a directory that does not exist, so writing the file fails.
    AddInEditor(aoFile, apDaily, rfCSV, fDir.filePath("missing/daily.csv"));
    Select(0);
    Button("btTestReport")->click();
    ASSERT_EQ(fMessages.Messages.size(), 1);
    EXPECT_EQ(fMessages.Messages[0].Kind, TMessageBoxKind::mbError);
    // The error box starts with the page's heading, followed by the writer's "Cannot write" text.
    EXPECT_TRUE(fMessages.Messages[0].Text.startsWith("Error running this report\n\nCannot write"))
        << fMessages.Messages[0].Text.toStdString();
    // A test run leaves the report's stored error text untouched.
    EXPECT_TRUE(fReports.Items()[0]->FErrorText.isEmpty());
    // The wait cursor is taken down even when the run fails.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// A report made in the editor and run with "Test" reaches its target; its record of the last
// run stays as it was, so the scheduler still runs it.
TEST_F(ReportsPageTest, TestedReportsAreDeliveredByEveryOutput) {
    // Skips, naming the missing helpers, when the peers the servers need are absent.
    if (QString missing = MissingTestPeers(); !missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    TTestServer smtp;
    // Start returns an error text, which is empty on success.
    ASSERT_TRUE(smtp.Start("smtp_server.py", {}).isEmpty());
    TTestServer http;
    ASSERT_TRUE(http.Start("http_server.py", {}).isEmpty());
    TSettings::Instance().Modify([&](TSettingsValues& s) {
        s.SmtpAuto = false;
        // SmtpAuto is turned off and the host points at the local test server's port.
        s.SmtpHost = "127.0.0.1:" + QString::number(smtp.Port());
        s.SmtpConn = 0;
    });
    // The %yyyy%%mm%%dd% pattern is expanded with the clock's date, giving usage-20240117.csv.
    const QString file = fDir.filePath("usage-%yyyy%%mm%%dd%.csv");
    AddInEditor(aoEmail, apDaily, rfCSV, "boss@example.test");
    AddInEditor(aoFile, apDaily, rfCSV, file);
    AddInEditor(aoHttpPost, apDaily, rfJSON, QString("http://127.0.0.1:%1/usage").arg(http.Port()));
    // The rows are in the order added: email, file, HTTP POST.
    for (int row = 0; row < 3; ++row) {
        Select(row);
        Button("btTestReport")->click();
    }
    ASSERT_EQ(fMessages.Messages.size(), 3);
    for (const auto& message : fMessages.Messages)
        EXPECT_EQ(message.Text, "The report has been run");
    // Single is the one mail the server received; part 1 is the CSV attachment.
    const QJsonObject mail = smtp.Single();
    EXPECT_EQ(mail["rcpt_tos"].toArray(), QJsonArray{"boss@example.test"});
    const QJsonArray parts = mail["message"].toObject()["parts"].toArray();
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[1].toObject()["filename"].toString(), "Velquar.csv");
    EXPECT_TRUE(parts[1].toObject()["content"].toString().contains("2024-01-16"));
    QFile written(fDir.filePath("usage-20240117.csv"));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // The quoted "user" heading shows the file was written as CSV.
    EXPECT_TRUE(written.readAll().contains("\"user\""));
    const QJsonObject post = http.Single();
    EXPECT_EQ(post["path"].toString(), "/usage");
    EXPECT_TRUE(post["body"].toString().contains("\"2024-01-16\""));
    // FLastRun at 0 shows that Test does not mark a report as run.
    for (const auto& report : fReports.Items())
        EXPECT_EQ(report->FLastRun, 0);
}

} // namespace
