/*
 * Exercises automatic reports end to end against a real database file, a replaceable clock and
 * local test servers. SetClockForTesting fixes the time that reports read, and the fixture seeds
 * usage rows whose sums the assertions check, so each expected number follows from SetUp. A report
 * built by Report is either rendered in memory by Write or delivered by Run to a file, an HTTP
 * server or an SMTP server, which records what arrived. TAutoReports adds scheduling, storage and
 * the busy flag on top of single reports. Tests that change the clock, settings, database instance
 * or mail counter rely on TearDown to restore them, or restore them themselves when they have no
 * fixture.
 */
#include "Core.AutoReports.h"
#include "Core.DB.h"
#include "Core.DateFormat.h"
#include "Core.DateTime.h"
#include "Core.Email.h"
#include "Core.Formatter.h"
#include "Core.Settings.h"
#include "Core.TaskThreads.h"
#include "Core.Transfer.h"
#include "NetTestUtil.h"
#include "OSUtil.h"
#include "Reporting.CSV.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Every later read of the clock returns this fixed moment until SetClockForTesting(nullptr) gives
// the real clock back.
void SetTime(QDate day, QTime time) {
    SetClockForTesting([day, time] { return QDateTime(day, time); });
}

// Takes from the calling thread the right to pass over file permissions, which root has, so
// that a folder's mode refuses it what it refuses any user; given back when it ends.
class TWithoutPermissionOverride {
public:
    // capget fills fSaved with the thread's current sets, and a copy with the override bit cleared
    // from the effective set is then installed. The bit for capability N sits in word N/32 at
    // position N%32. fTaken is true only when both calls succeed, and the && keeps capset from
    // running when capget failed, so unread data is never installed.
    TWithoutPermissionOverride() {
        fTaken = syscall(SYS_capget, &fHeader, fSaved.data()) == 0;
        auto reduced = fSaved;
        reduced[CAP_DAC_OVERRIDE / 32].effective &= ~(1u << (CAP_DAC_OVERRIDE % 32));
        fTaken = fTaken && syscall(SYS_capset, &fHeader, reduced.data()) == 0;
    }
    // Restores the saved sets only if they were replaced; when capset failed nothing changed, so
    // there is nothing to restore.
    ~TWithoutPermissionOverride() {
        if (fTaken)
            syscall(SYS_capset, &fHeader, fSaved.data());
    }
    // Copying is refused so that two destructors never install the same saved sets.
    TWithoutPermissionOverride(const TWithoutPermissionOverride&) = delete;
    TWithoutPermissionOverride& operator=(const TWithoutPermissionOverride&) = delete;

    // Callers must check this, because when it is false the thread may still pass over folder
    // modes.
    bool Taken() const { return fTaken; }

private:
    // Version 3 header; pid 0 addresses the calling thread, so only this thread loses the
    // capability.
    __user_cap_header_struct fHeader{_LINUX_CAPABILITY_VERSION_3, 0};
    // One entry for each 32-bit word that version 3 uses, zeroed until capget fills it.
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> fSaved{};
    bool fTaken = false;
};

struct TMacroCase {
    const char* Text;
    const char* Expected;
};

// At 14:07:09 on 5 March 2024, "%d%.%m%" gives "5.3" without padding, "%dd%%mm%" gives "0503", and
// "%y%%YY%" gives "2424", since both spellings give the two-digit year. A lone "%" and unknown
// tokens are left exactly as typed.
TEST(DateMacroTest, TokensBetweenPercentSignsTakeTheDateInAnyCase) {
    SetTime(QDate(2024, 3, 5), QTime(14, 7, 9));
    const TMacroCase cases[] = {
        {"r-%yyyy%-%MM%.csv", "r-2024-03.csv"},
        {"%y%%YY%", "2424"},
        {"%d%.%m%", "5.3"},
        {"%dd%%mm%", "0503"},
        {"%h%:%nn%:%ss%", "14:07:09"},
        {"%dddd% %mmmm%", "Tuesday March"},
        {"no macros", "no macros"},
        {"100%", "100%"},
        {"%other% %q%", "%other% %q%"},
    };
    // The C locale fixes the names to "Tuesday March" whatever the machine's locale is; the
    // previous default is put back after the loop.
    QLocale saved;
    QLocale::setDefault(QLocale::c());
    for (const TMacroCase& c : cases)
        EXPECT_EQ(ExpandDateMacros(c.Text), c.Expected) << c.Text;
    QLocale::setDefault(saved);
    // This test has no fixture TearDown, so it gives back the real clock itself.
    SetClockForTesting(nullptr);
}

// A clock that moves to the next year while the text is expanded.
TEST(DateMacroTest, EveryTokenNamesTheSameMoment) {
    // The counter sits in a shared_ptr so that it outlives this scope and is shared by every copy
    // of the lambda; only the first call returns 2024.
    auto calls = std::make_shared<std::atomic<int>>(0);
    SetClockForTesting([calls] {
        return ++*calls == 1 ? QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59, 999))
                             : QDateTime(QDate(2025, 1, 1), QTime(0, 0));
    });
    // Had each token read the clock anew, the month and day would come from 1 January 2025, so the
    // expected text shows that one expansion reads the clock once.
    EXPECT_EQ(ExpandDateMacros("%yyyy%-%mm%-%dd%"), "2024-12-31");
    SetClockForTesting(nullptr);
}

// A real database file with usage of two users and of three applications, weeks starting
// on Monday, and the clock on Wednesday 17 January 2024 just after midnight.
class AutoReportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The database file lives in this temporary folder and is removed with the fixture.
        ASSERT_TRUE(dir.isValid());
        // At 00:05 on Wednesday 17 January, Tuesday 16 is the last complete day, and 8 to 14
        // January is the last complete Monday-to-Sunday week.
        SetTime(QDate(2024, 1, 17), QTime(0, 5));
        // The snapshot is written back in TearDown, so neither these changes nor those of
        // individual tests outlast the test.
        saved = TSettings::Instance().Snapshot();
        TSettings::Instance().Modify([](TSettingsValues& s) {
            // Weeks start on Monday and months on their first day, which the period cases and the
            // weekly captions rely on.
            s.WeekStartsOn = 1;
            s.MonthStartsOn = 1;
            s.TrackMode = 0;
            s.Hidden.VolumeMult = 0;
            s.VolumeUnit = 0;
        });
        // After the move below, the singleton owns the database and the fixture keeps only this
        // raw pointer, which stays valid until TearDown clears the instance.
        auto owned = std::make_unique<TVelquarDB>(dir.path());
        db = owned.get();
        // A database that fell back to memory would not be the file under test; the message says
        // why it fell back.
        ASSERT_FALSE(db->InMemory()) << db->FallbackReason().toStdString();
        TVelquarDB::SetInstanceForTesting(std::move(owned));
        // Adapter 1 carries the users' traffic and adapter 4 the per-application rows. The HOUR
        // update gives one hour of the week status 'I'; the hour-3 row on 16 January is the one
        // the daily totals leave out. Process 3 has EXCLUDED set.
        Exec("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (1, 'eth0', 0, 'Wired', "
             "1), (4, 'apps', 3, 'Applications', 1);"
             "INSERT INTO USER (ID, NAME) VALUES (1, 'alice'), (2, 'bob');"
             "UPDATE HOUR SET STATUS = 'I' WHERE WEEK_DAY = 2 AND HOUR_DAY = 3;"
             "INSERT INTO PROCESS (ID, FILE_NAME, FILE_DESC, EXCLUDED) VALUES "
             "(1, '/usr/bin/firefox', 'Firefox', 0), (2, '/usr/bin/curl', 'curl', 0), "
             "(3, '/usr/bin/hidden', 'Hidden', 1)");
        // Daily totals for 16 January without the hour-3 row: alice receives 1000 + 24 = 1024 and
        // sends 500, bob receives 2048 and sends 4096, 7668 bytes in all.
        AddUsage(1, 1, "2024-01-16", 10, 1000, 500);
        AddUsage(1, 1, "2024-01-16", 11, 24, 0);
        AddUsage(1, 2, "2024-01-16", 12, 2048, 4096);
        AddUsage(1, 2, "2024-01-16", 3, 999999, 999999); // an ignored hour
        // 8 and 14 January fall in the last complete week, giving 300 + 700 = 1000 bytes; 15
        // January opens the current week and is left out.
        AddUsage(1, 1, "2024-01-08", 9, 100, 200);
        AddUsage(1, 1, "2024-01-14", 9, 300, 400);
        AddUsage(1, 1, "2024-01-15", 9, 7777, 7777); // this week
        // An applications row on adapter 4 whose own counts stay 0; its per-process split is
        // stored in PROCESS_USAGE against its ID, which is 8 here.
        int usage = AddUsage(4, 1, "2024-01-16", 10, 0, 0);
        // Firefox 150 and curl 320 bytes make the 470 of the applications table; process 3's 18000
        // bytes never appear because it is excluded.
        Exec(QString("INSERT INTO PROCESS_USAGE (USAGE_ID, PROCESS_ID, DATA_IN, DATA_OUT) VALUES "
                     "(%1, 1, 100, 50), (%1, 2, 300, 20), (%1, 3, 9000, 9000)")
                 .arg(usage));
    }
    void TearDown() override {
        // Runs started by CheckAll must finish, and the events they posted must be processed,
        // before the database they use is released.
        TaskThreads().WaitAll();
        QCoreApplication::processEvents();
        TVelquarDB::SetInstanceForTesting(nullptr);
        // Also undoes any SMTP values a test stored.
        TSettings::Instance().Modify([this](TSettingsValues& s) { s = saved; });
        SetClockForTesting(nullptr);
        // Reports sent by e-mail count towards the mail limit; resetting keeps later tests below
        // it.
        ResetMailCounterForTesting();
    }

    // Holds TDBLock for the statement's duration.
    void Exec(const QString& sql) {
        TDBLock lock(*db);
        db->ExecSQL(sql);
    }
    // One hour's usage; returns the row's ID.
    int AddUsage(int adapter, int user, const char* day, int hour, int64_t in, int64_t out) {
        TDBLock lock(*db);
        db->WithStatement("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                          "VALUES (?, ?, ?, ?, ?, ?)",
                          [&] {
                              db->BindInteger(1, adapter);
                              db->BindInteger(2, user);
                              db->BindText(3, day);
                              db->BindInteger(4, hour);
                              db->BindInt64(5, in);
                              db->BindInt64(6, out);
                              db->Execute();
                          });
        // The ID is counted, not read back, so it matches the row only while USAGE starts empty
        // and every insert goes through here.
        return ++fUsageRows;
    }
    static TAutoReport Report(TAutoReportOutput output, TAutoReportPeriod period,
                              TAutoReportFormat format, const QString& target = {}) {
        TAutoReport report;
        report.FOutput = output;
        report.FPeriod = period;
        report.FFormat = format;
        report.FTarget = target;
        return report;
    }
    // The report of the previous complete period of today.
    static QByteArray Write(const TAutoReport& report,
                            const TSettingsValues& settings = TSettings::Instance()) {
        // Renders in memory for the period that PeriodStart gives, so a test can compare what Run
        // delivered with the bytes it should have held.
        return report.WriteReport(settings, report.PeriodStart());
    }
    static QJsonArray Tables(const QByteArray& json) {
        // Yields an empty array when the text is not a JSON object with a "tables" member.
        return QJsonDocument::fromJson(json)["tables"].toArray();
    }
    // Waits until no report of the list is busy.
    static bool WaitIdle(const TAutoReports& reports) {
        // qWaitFor keeps processing events while it polls, for at most 30 seconds; false means a
        // report was still busy.
        return QTest::qWaitFor(
            [&] {
                return std::none_of(reports.Items().begin(), reports.Items().end(),
                                    [](const auto& r) { return r->FBusy; });
            },
            30000);
    }
    // Returns an empty string on success, otherwise the reason. For HTTPS it first makes test
    // certificates and points transfers at their CA, so the client accepts the server's
    // certificate.
    QString StartHttpServer(TTestServer& server, int status, bool https) {
        QStringList arguments{"--status", QString::number(status)};
        if (https) {
            QString failed = certificates.Make();
            if (!failed.isEmpty())
                return failed;
            SetTransferCAFileForTesting(certificates.CAFile());
            arguments << "--cert" << certificates.CertFile() << "--key" << certificates.KeyFile();
        }
        return server.Start("http_server.py", arguments);
    }

    QTemporaryDir dir;
    TSettingsValues saved;
    TVelquarDB* db = nullptr;
    TTestCertificates certificates;
    // Number of USAGE rows inserted so far; AddUsage turns it into the next row's ID.
    int fUsageRows = 0;
};

// One row of the period table: the last run (an invalid date for never), whether the report is due
// at 00:05 on 17 January, the first and last day it covers and the next run date.
struct TPeriodCase {
    const char* Name;
    TAutoReportPeriod Period;
    QDate LastRun;
    bool Due;
    QDate From;
    QDate To;
    QDate Next;
};

class AutoReportPeriodTest : public AutoReportsTest,
                             public ::testing::WithParamInterface<TPeriodCase> {};

TEST_P(AutoReportPeriodTest, ReportsTheLastCompletePeriodOncePerPeriod) {
    const TPeriodCase& c = GetParam();
    TAutoReport report = Report(aoFile, c.Period, rfCSV);
    // An invalid date stands for a report that never ran, stored as 0.
    report.FLastRun = c.LastRun.isValid() ? ToDateTime(c.LastRun) : 0;
    EXPECT_EQ(report.IsDue(), c.Due);
    TDateTime from = 0;
    TDateTime to = 0;
    // Both values are filled in by the call.
    report.GetReportPeriod(from, to);
    EXPECT_EQ(ToQDate(from), c.From);
    EXPECT_EQ(ToQDate(to), c.To);
    EXPECT_EQ(ToQDate(report.NextRunDate()), c.Next);
}

// A daily report that ran on the 16th is due again and covers the 16th, and its next run is the
// 18th whether or not it ran today. The weekly cases cover 8 to 14 January with the next run on
// Monday 22; the monthly report that never ran covers December 2023 and runs next on 1 February.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutoReportPeriodTest,
    ::testing::Values(TPeriodCase{"DailyRanYesterday", apDaily, QDate(2024, 1, 16), true,
                                  QDate(2024, 1, 16), QDate(2024, 1, 16), QDate(2024, 1, 18)},
                      TPeriodCase{"DailyRanToday", apDaily, QDate(2024, 1, 17), false,
                                  QDate(2024, 1, 16), QDate(2024, 1, 16), QDate(2024, 1, 18)},
                      TPeriodCase{"WeeklyRanTheMondayBeforeLast", apWeekly, QDate(2024, 1, 8), true,
                                  QDate(2024, 1, 8), QDate(2024, 1, 14), QDate(2024, 1, 22)},
                      TPeriodCase{"WeeklyRanThisMonday", apWeekly, QDate(2024, 1, 15), false,
                                  QDate(2024, 1, 8), QDate(2024, 1, 14), QDate(2024, 1, 22)},
                      TPeriodCase{"MonthlyNeverRan", apMonthly, QDate(), true, QDate(2023, 12, 1),
                                  QDate(2023, 12, 31), QDate(2024, 2, 1)}),
    [](const auto& param) { return std::string(param.param.Name); });

// Two records for 16 January; the summary's recv 3072 = 1024 + 2048 and sent 4596 = 500 + 4096, as
// raw counts with an ISO date, and the 999999 row leaves no trace.
TEST_F(AutoReportsTest, ADataFormatHoldsRawCountsAndIsoDatesWithoutIgnoredHours) {
    QByteArray json = Write(Report(aoFile, apDaily, rfJSON));
    QJsonArray tables = Tables(json);
    ASSERT_EQ(tables.size(), 1) << json.toStdString();
    QJsonObject usage = tables[0].toObject();
    EXPECT_EQ(usage["id"].toString(), "usage");
    EXPECT_EQ(usage["caption"].toString(), FormatDateTime("ddddd", EncodeDate(2024, 1, 16)));
    QJsonArray records = usage["records"].toArray();
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].toObject().toVariantMap(), (QVariantMap{{"user", "alice"},
                                                                 {"date", "2024-01-16"},
                                                                 {"recv", 1024},
                                                                 {"sent", 500},
                                                                 {"total", 1524}}));
    EXPECT_EQ(records[1].toObject()["user"].toString(), "bob");
    EXPECT_EQ(
        usage["summary"].toObject().toVariantMap(),
        (QVariantMap{
            {"user", "Total"}, {"date", ""}, {"recv", 3072}, {"sent", 4596}, {"total", 7668}}));
}

// The caption of a week holds blanks but no separator: it stays bare, as the dates read.
TEST_F(AutoReportsTest, ACSVReportStartsWithItsBareCaptionLine) {
    // exchange selects encoding 1 for this one write and returns the old value, which is put back
    // straight after it.
    const uint8_t encoding = CSVEncoding.exchange(1);
    const QByteArray csv = Write(Report(aoFile, apWeekly, rfCSV));
    CSVEncoding = encoding;
    const QString caption = FormatDateTime("ddddd", EncodeDate(2024, 1, 8)) + " - " +
                            FormatDateTime("ddddd", EncodeDate(2024, 1, 14));
    // With encoding 1 the file starts with these three bytes; mid(3) skips them before the first
    // line is compared.
    ASSERT_TRUE(csv.startsWith("\xEF\xBB\xBF"));
    EXPECT_EQ(QString::fromUtf8(csv.mid(3)).section('\n', 0, 0), caption);
}

TEST_F(AutoReportsTest, APeoplesFormatHoldsSizesAndLocaleDates) {
    // Volumes appear formatted: alice's 1524, bob's 2048 + 4096 = 6144 and the 7668 total; the raw
    // "1524" must not occur.
    QString text = QString::fromUtf8(Write(Report(aoFile, apDaily, rfTXT)));
    TFormatter& formatter = TFormatter::Instance();
    EXPECT_TRUE(text.contains(FormatDateTime("ddddd", EncodeDate(2024, 1, 16))))
        << text.toStdString();
    for (uint64_t bytes : {1524, 6144, 7668})
        EXPECT_TRUE(text.contains(formatter.FormatVolume(bytes))) << bytes;
    EXPECT_TRUE(text.contains("User Name"));
    EXPECT_FALSE(text.contains("1524"));
}

TEST_F(AutoReportsTest, AWeeklyReportIsCaptionedWithBothDays) {
    // The week of 8 to 14 January gives two rows for alice and a total of 300 + 700 = 1000.
    QByteArray json = Write(Report(aoFile, apWeekly, rfJSON));
    QJsonObject usage = Tables(json)[0].toObject();
    EXPECT_EQ(usage["caption"].toString(), FormatDateTime("ddddd", EncodeDate(2024, 1, 8)) + " - " +
                                               FormatDateTime("ddddd", EncodeDate(2024, 1, 14)));
    EXPECT_EQ(usage["records"].toArray().size(), 2);
    EXPECT_EQ(usage["summary"].toObject()["total"].toInt(), 1000);
}

TEST_F(AutoReportsTest, WithOnlyApplicationsMonitoredAnApplicationsTableFollows) {
    // The changed settings go straight to Write, so the stored settings stay as SetUp left them.
    TSettingsValues settings = TSettings::Instance().Snapshot();
    // TrackMode 1 adds the applications table after the usage table.
    settings.TrackMode = 1;
    QJsonArray tables = Tables(Write(Report(aoFile, apDaily, rfJSON), settings));
    ASSERT_EQ(tables.size(), 2);
    QJsonObject apps = tables[1].toObject();
    EXPECT_EQ(apps["id"].toString(), "apps");
    EXPECT_EQ(apps["caption"].toString(), "Applications");
    QJsonArray records = apps["records"].toArray();
    ASSERT_EQ(records.size(), 2);
    // curl comes first with 300 + 20 = 320 bytes.
    EXPECT_EQ(records[0].toObject().toVariantMap(),
              (QVariantMap{{"app", "curl"}, {"recv", 300}, {"sent", 20}, {"total", 320}}));
    EXPECT_EQ(records[1].toObject()["app"].toString(), "Firefox");
    EXPECT_EQ(apps["summary"].toObject()["total"].toInt(), 470);
    // The usage table still has its summary when a second table follows it.
    EXPECT_TRUE(tables[0].toObject().contains("summary"));
}

TEST_F(AutoReportsTest, AFileTargetIsExpandedAndWrittenWhole) {
    // The target below names this variable; setting it here makes Run write into the temporary
    // folder.
    qputenv("VQ_REPORT_TEST_DIR", dir.path().toUtf8());
    TAutoReport report =
        Report(aoFile, apDaily, rfCSV, "$VQ_REPORT_TEST_DIR/usage-%yyyy%-%MM%.csv");
    // At the fixture's clock, %yyyy% and %MM% give 2024 and 01, hence usage-2024-01.csv.
    ASSERT_TRUE(report.Run()) << report.FErrorText.toStdString();
    QFile file(dir.filePath("usage-2024-01.csv"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), Write(report));
    // A folder that does not exist is not created: Run fails, and its error names the path.
    report.FTarget = dir.filePath("missing/usage.csv");
    EXPECT_FALSE(report.Run());
    EXPECT_TRUE(report.FErrorText.startsWith("Cannot write " + dir.filePath("missing/usage.csv")))
        << report.FErrorText.toStdString();
}

// A report file that may be written, in a folder that refuses new files, is written in place.
TEST_F(AutoReportsTest, AWritableFileInAFolderThatRefusesNewFilesIsWrittenInPlace) {
    ASSERT_TRUE(QDir(dir.path()).mkdir("locked"));
    const QString folder = dir.filePath("locked");
    const QString target = folder + "/usage.csv";
    {
        QFile old(target);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        // 100000 bytes is far longer than the report, so a write that did not truncate would leave
        // stray bytes and fail the comparison below.
        old.write(QByteArray(100000, 'x'));
    }
    // Mode 0555 takes write permission from the folder: no file can be added, yet the existing
    // file stays writable.
    ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), 0555), 0);
    TAutoReport report = Report(aoFile, apDaily, rfCSV, target);
    bool ran = false;
    {
        // Root passes over folder modes; this drops that right until the closing brace.
        TWithoutPermissionOverride bound;
        QFile probe(folder + "/probe");
        // When the capability could not be dropped or a new file can still be created, the mode is
        // restored so the temporary folder can be removed, and the test is skipped.
        if (!bound.Taken() || probe.open(QIODevice::WriteOnly)) {
            chmod(QFile::encodeName(folder).constData(), 0755);
            GTEST_SKIP() << "a read-only folder does not refuse new files to this process";
        }
        // Runs inside the scope so that the write happens without the override.
        ran = report.Run();
    }
    // The mode is restored before any assertion, so QTemporaryDir can delete the folder even when
    // one fails.
    ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), 0755), 0);
    ASSERT_TRUE(ran) << report.FErrorText.toStdString();
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), Write(report));
    // Only usage.csv remains, so the run left no other file in the folder.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{"usage.csv"});
}

// Each format reaches the receiving server labelled with its own content type.
TEST_F(AutoReportsTest, AnHttpPostCarriesTheReportWithItsContentType) {
    // A non-empty text names what the local test servers need and lack.
    QString missing = MissingTestPeers();
    if (!missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    const std::pair<TAutoReportFormat, const char*> formats[] = {
        {rfHTM, "text/html"},       {rfCSV, "text/csv"},          {rfTXT, "text/plain"},
        {rfXML, "application/xml"}, {rfJSON, "application/json"},
    };
    for (bool https : {false, true}) {
        TTestServer server;
        QString failed = StartHttpServer(server, 200, https);
        ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
        QString url = QString(https ? "https://localhost:%1/in?x=1" : "http://127.0.0.1:%1/in?x=1")
                          .arg(server.Port());
        QList<QByteArray> bodies;
        // One report per format, posted in turn; the bodies rendered by Write follow the same
        // order as the server's records.
        for (const auto& [format, contentType] : formats) {
            TAutoReport report = Report(aoHttpPost, apDaily, format, url);
            ASSERT_TRUE(report.Run()) << report.FErrorText.toStdString();
            bodies << Write(report);
        }
        const QList<QJsonObject> requests = server.Received();
        // Exactly one request per format arrived.
        ASSERT_EQ(requests.size(), qsizetype(std::size(formats)));
        for (qsizetype i = 0; i < requests.size(); ++i) {
            SCOPED_TRACE(formats[i].second);
            // The path keeps its query string unchanged.
            EXPECT_EQ(requests[i]["path"].toString(), "/in?x=1");
            EXPECT_EQ(requests[i]["version"].toString(), "HTTP/1.1");
            QJsonObject headers = requests[i]["headers"].toObject();
            EXPECT_EQ(headers["content-type"].toString(),
                      QString::fromLatin1(formats[i].second) + "; charset=utf-8");
            EXPECT_EQ(headers["connection"].toString(), "close");
            // The body arrives byte for byte as Write renders it.
            EXPECT_EQ(requests[i]["body"].toString().toUtf8(), bodies[i]);
        }
    }
}

TEST_F(AutoReportsTest, FailedHttpPostsNameTheUrlAndTheReason) {
    QString missing = MissingTestPeers();
    if (!missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    TTestServer failing;
    ASSERT_TRUE(StartHttpServer(failing, 500, false).isEmpty());
    QString url = QString("http://127.0.0.1:%1/").arg(failing.Port());
    TAutoReport report = Report(aoHttpPost, apDaily, rfCSV, url);
    // The server answers 500; the error names the URL, the status code and its reason phrase.
    EXPECT_FALSE(report.Run());
    EXPECT_EQ(report.FErrorText, "HTTP POST " + url + ": 500 Internal Server Error");

    // Port 1 on loopback has no listener, so the connection is refused.
    report.FTarget = "http://127.0.0.1:1/";
    EXPECT_FALSE(report.Run());
    EXPECT_EQ(report.FErrorText, "HTTP POST http://127.0.0.1:1/: 111 Connection refused");

    // The server's certificate comes from the fixture's CA while the client is pointed at another
    // CA, so verification fails before any request.
    TTestServer untrusted;
    ASSERT_TRUE(StartHttpServer(untrusted, 200, true).isEmpty());
    TTestCertificates other;
    ASSERT_TRUE(other.Make().isEmpty());
    SetTransferCAFileForTesting(other.CAFile());
    report.FTarget = QString("https://localhost:%1/").arg(untrusted.Port());
    EXPECT_FALSE(report.Run());
    EXPECT_TRUE(report.FErrorText.startsWith("HTTP POST " + report.FTarget + ": 60 "));
    EXPECT_TRUE(report.FErrorText.contains("certificate")) << report.FErrorText.toStdString();
    // Nothing reached the server.
    EXPECT_TRUE(untrusted.Received().isEmpty());
}

TEST_F(AutoReportsTest, AnEmailedReportTravelsAsAFileOfItsFormat) {
    QString missing = MissingTestPeers();
    if (!missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    TTestServer server;
    ASSERT_TRUE(server.Start("smtp_server.py", {}).isEmpty());
    // These SMTP settings stay in place until TearDown restores the snapshot.
    TSettings::Instance().Modify([&](TSettingsValues& s) {
        s.SmtpAuto = false;
        s.SmtpHost = "127.0.0.1:" + QString::number(server.Port());
        s.SmtpConn = 0;
        s.SmtpAddr = "me@example.test";
    });
    for (TAutoReportFormat format : {rfCSV, rfHTM}) {
        TAutoReport report = Report(aoEmail, apWeekly, format, "boss@example.test");
        ASSERT_TRUE(report.Run()) << report.FErrorText.toStdString();
    }
    // Records come in send order, so the first is the CSV report and the second the HTM one.
    QList<QJsonObject> mails = server.Received();
    ASSERT_EQ(mails.size(), 2);
    QString computer = TOSUtil::Instance().ComputerName();
    for (int i = 0; i < 2; ++i) {
        QJsonObject message = mails[i]["message"].toObject();
        EXPECT_EQ(mails[i]["rcpt_tos"].toArray(), QJsonArray{"boss@example.test"});
        EXPECT_EQ(message["subject"].toString(), "[" + computer + "] Velquar Reports");
        QJsonArray parts = message["parts"].toArray();
        ASSERT_EQ(parts.size(), 2);
        // The text part names the reports and their period, then the computer.
        EXPECT_EQ(parts[0].toObject()["content"].toString(),
                  "Velquar Reports\nWeekly\n\n" + computer);
    }
    QJsonObject csv = mails[0]["message"].toObject()["parts"].toArray()[1].toObject();
    EXPECT_EQ(mails[0]["message"].toObject()["content_type"].toString(), "multipart/mixed");
    EXPECT_EQ(csv["filename"].toString(), "Velquar.csv");
    EXPECT_EQ(csv["content_type"].toString(), "text/csv");
    EXPECT_EQ(mails[1]["message"].toObject()["content_type"].toString(), "multipart/alternative");
    QJsonObject html = mails[1]["message"].toObject()["parts"].toArray()[1].toObject();
    EXPECT_EQ(html["content_type"].toString(), "text/html");
    EXPECT_TRUE(html["content"].toString().contains("<title>Velquar</title>"));
}

TEST_F(AutoReportsTest, ADueReportRunsOnceAndStoresItsPeriod) {
    TAutoReports reports;
    TAutoReport& report = reports.Add(std::make_unique<TAutoReport>(
        Report(aoFile, apDaily, rfCSV, dir.filePath("daily-%nn%%ss%.csv"))));
    // A last run on 16 January makes the daily report due at 00:05 on the 17th.
    report.FLastRun = EncodeDate(2024, 1, 16);
    // CheckAll starts the run on another thread and marks the report busy at once.
    reports.CheckAll();
    EXPECT_TRUE(report.FBusy);
    // A second check while the report is busy must not start another run.
    reports.CheckAll();
    ASSERT_TRUE(WaitIdle(reports));
    EXPECT_TRUE(report.FErrorText.isEmpty()) << report.FErrorText.toStdString();
    // After a successful run the last run moves to today.
    EXPECT_EQ(report.FLastRun, EncodeDate(2024, 1, 17));
    EXPECT_FALSE(report.IsDue());
    // The file name carries the minutes and seconds of the clock.
    EXPECT_EQ(QDir(dir.path()).entryList({"daily-*.csv"}, QDir::Files).size(), 1);
    // A fresh list loaded from the database sees the new last run, so a finished run stores it.
    TAutoReports stored;
    stored.Load();
    ASSERT_EQ(stored.Items().size(), 1u);
    EXPECT_EQ(stored.Items()[0]->FLastRun, EncodeDate(2024, 1, 17));
}

// The check sees 16 January just before midnight; the report thread runs after it.
TEST_F(AutoReportsTest, ARunAroundMidnightReportsThePeriodItsCheckFound) {
    // The clock depends on the reading thread: this thread sees 23:59:59 on 16 January, every
    // other thread 00:00:01 on the 17th.
    QThread* ui = QThread::currentThread();
    SetClockForTesting([ui] {
        return QThread::currentThread() == ui ? QDateTime(QDate(2024, 1, 16), QTime(23, 59, 59))
                                              : QDateTime(QDate(2024, 1, 17), QTime(0, 0, 1));
    });
    TAutoReports reports;
    TAutoReport& report = reports.Add(
        std::make_unique<TAutoReport>(Report(aoFile, apDaily, rfJSON, dir.filePath("daily.json"))));
    // With a last run on the 15th, the check at 16 January finds the report due for the 15th.
    report.FLastRun = EncodeDate(2024, 1, 15);
    reports.CheckAll();
    ASSERT_TRUE(WaitIdle(reports));
    ASSERT_TRUE(report.FErrorText.isEmpty()) << report.FErrorText.toStdString();
    // The last run is the day the check saw, not the report thread's day.
    EXPECT_EQ(report.FLastRun, EncodeDate(2024, 1, 16));
    QFile file(dir.filePath("daily.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonArray records = Tables(file.readAll())[0].toObject()["records"].toArray();
    ASSERT_EQ(records.size(), 1);
    // Only alice's 7777-byte row of 15 January: the period came from the check, whereas the report
    // thread's clock would have given the 16th, with two users.
    EXPECT_EQ(records[0].toObject()["date"].toString(), "2024-01-15");
}

TEST_F(AutoReportsTest, AFailedRunKeepsTheReportDueWithItsError) {
    TAutoReports reports;
    TAutoReport& report = reports.Add(std::make_unique<TAutoReport>(
        Report(aoFile, apDaily, rfCSV, dir.filePath("missing/daily.csv"))));
    // A report that never ran is due; its folder is missing, so the run fails.
    reports.CheckAll();
    ASSERT_TRUE(WaitIdle(reports));
    EXPECT_TRUE(report.FErrorText.startsWith("Cannot write")) << report.FErrorText.toStdString();
    // A failed run stores no last run, so the report stays due.
    EXPECT_EQ(report.FLastRun, 0);
    EXPECT_TRUE(report.IsDue());
    ASSERT_TRUE(QDir(dir.path()).mkdir("missing"));
    // The clock moves on a minute before the second check.
    SetTime(QDate(2024, 1, 17), QTime(0, 6));
    reports.CheckAll();
    ASSERT_TRUE(WaitIdle(reports));
    // A successful run clears the earlier error text.
    EXPECT_TRUE(report.FErrorText.isEmpty());
    EXPECT_EQ(report.FLastRun, EncodeDate(2024, 1, 17));
}

TEST_F(AutoReportsTest, AReportDeletedWhileItRunsIsNotSavedAgain) {
    TAutoReports reports;
    TAutoReport& report = reports.Add(
        std::make_unique<TAutoReport>(Report(aoFile, apDaily, rfCSV, dir.filePath("daily.csv"))));
    // The ID is copied here because the report is looked up by it after Delete.
    QUuid id = report.FID;
    // Saving first gives Delete a stored row to remove.
    reports.Save();
    reports.CheckAll();
    // Deleted while the run started by CheckAll may still be going.
    reports.Delete(id);
    // Lets the run finish and processes its events; its completion must not write the report back.
    TaskThreads().WaitAll();
    QCoreApplication::processEvents();
    EXPECT_EQ(reports.Find(id), nullptr);
    TAutoReports stored;
    stored.Load();
    EXPECT_TRUE(stored.Items().empty());
}

TEST_F(AutoReportsTest, AReportWithoutItsRowStaysListedWhenDeleted) {
    TAutoReports reports;
    QUuid stored =
        reports.Add(std::make_unique<TAutoReport>(Report(aoFile, apDaily, rfCSV, "a"))).FID;
    reports.Save();
    QUuid unsaved =
        reports.Add(std::make_unique<TAutoReport>(Report(aoFile, apDaily, rfCSV, "b"))).FID;
    // A report that was never saved cannot be deleted: Delete returns false and the report stays
    // listed.
    EXPECT_FALSE(reports.Delete(unsaved));
    EXPECT_NE(reports.Find(unsaved), nullptr);
    // The stored report is removed from storage and from the list.
    EXPECT_TRUE(reports.Delete(stored));
    EXPECT_EQ(reports.Find(stored), nullptr);
    ASSERT_EQ(reports.Items().size(), 1u);
}

TEST_F(AutoReportsTest, SavedReportsLoadBackDailyFirst) {
    TAutoReports reports;
    reports.Add(std::make_unique<TAutoReport>(
        Report(aoHttpPost, apMonthly, rfXML, "https://example.test/in")));
    TAutoReport& daily = reports.Add(
        std::make_unique<TAutoReport>(Report(aoEmail, apDaily, rfTXT, "a@b.test, c@d.test")));
    daily.FLastRun = EncodeDate(2024, 1, 16);
    reports.Save();
    TAutoReports loaded;
    loaded.Load();
    ASSERT_EQ(loaded.Items().size(), 2u);
    const TAutoReport& first = *loaded.Items()[0];
    // The daily report loads first although it was added second.
    EXPECT_EQ(first.FID, daily.FID);
    EXPECT_EQ(first.FOutput, aoEmail);
    EXPECT_EQ(first.FPeriod, apDaily);
    EXPECT_EQ(first.FFormat, rfTXT);
    EXPECT_EQ(first.FTarget, "a@b.test, c@d.test");
    EXPECT_EQ(first.FLastRun, EncodeDate(2024, 1, 16));
    // The monthly report never ran, so its last run reads back as 0.
    EXPECT_EQ(loaded.Items()[1]->FLastRun, 0);
    EXPECT_EQ(loaded.Items()[1]->FFormat, rfXML);
    TDBLock lock(*db);
    // The NAME column holds the ID in uppercase with braces; PERIOD 0 selects the daily row.
    db->GetTable("SELECT NAME FROM AUTOREPORT WHERE PERIOD = 0");
    EXPECT_EQ(db->GetTableCell(1), daily.FID.toString(QUuid::WithBraces).toUpper());
    db->FreeTable();
}

TEST_F(AutoReportsTest, UnreadableRowsFailTheLoadAndKeepTheList) {
    TAutoReports reports;
    reports.Add(std::make_unique<TAutoReport>(Report(aoFile, apDaily, rfCSV, "/tmp/x.csv")));
    reports.Save();
    // Two unreadable rows: an ID that is no GUID, and a valid GUID with 7 in the second column.
    for (const char* row : {"('not a guid', 1, 0, 1, 'x', '2024-01-01')",
                            "('{6F9619FF-8B86-D011-B42D-00C04FC964FF}', 7, 0, 1, 'x', "
                            "'2024-01-01')"}) {
        Exec(QString("INSERT INTO AUTOREPORT VALUES %1").arg(row));
        // Load throws, and the list it had before stays as it was.
        EXPECT_THROW(reports.Load(), EVelquarError) << row;
        ASSERT_EQ(reports.Items().size(), 1u);
        EXPECT_EQ(reports.Items()[0]->FTarget, "/tmp/x.csv");
        // Each bad row is removed so the next one is tried alone.
        Exec("DELETE FROM AUTOREPORT WHERE TARGET = 'x'");
    }
}

} // namespace
