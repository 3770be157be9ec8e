/*
 * Tests the connection log's pure helpers first: the star ratings for ping and downtime, a day's
 * combined rating, the status text lines and the status image. The rest run the uptime window over
 * a usage database seeded with three days of samples and outages, and with the uptime singleton
 * set to a ping that never answers. Confirmations and file choices go through a recording message
 * sink, so clearing and exporting run without dialogs. The last test switches the log on inside a
 * private network and pings loopback for real, checking the live status, today's row and the bar
 * of today's details chart.
 */
#include "../monitor/PrivateNetwork.h"
#include "ColumnTitles.h"
#include "Core.Color.h"
#include "Core.Dialogs.h"
#include "Core.Formatter.h"
#include "Core.Uptime.h"
#include "GUI.CommonTree.h"
#include "GUI.Downtime.h"
#include "GUI.Uptime.h"
#include "GUI.UsageChart.h"
#include "ModalTestUtil.h"
#include "Reporting.CSV.h"
#include "UsageTestDB.h"

#include <QAction>
#include <QBuffer>
#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

namespace {

// One table row: the rating function to call, the value to rate and the expected stars; Name
// becomes the test's name.
struct RatingCase {
    const char* Name;
    int (*Rate)(int32_t);
    int32_t Value;
    int Rating;
};

class RatingTest : public testing::TestWithParam<RatingCase> {};
TEST_P(RatingTest, StarsByStep) {
    EXPECT_EQ(GetParam().Rate(GetParam().Value), GetParam().Rating);
}
// Pings step at 20, 50, 100 and 151 ms; downtime at 30, 120, 300 and 600 seconds.
INSTANTIATE_TEST_SUITE_P(
    Table, RatingTest,
    testing::Values(
        RatingCase{"PingBelow0", PingRating, -1, 1}, RatingCase{"Ping0", PingRating, 0, 5},
        RatingCase{"Ping19", PingRating, 19, 5}, RatingCase{"Ping20", PingRating, 20, 4},
        RatingCase{"Ping49", PingRating, 49, 4}, RatingCase{"Ping50", PingRating, 50, 3},
        RatingCase{"Ping99", PingRating, 99, 3}, RatingCase{"Ping100", PingRating, 100, 2},
        RatingCase{"Ping150", PingRating, 150, 2}, RatingCase{"Ping151", PingRating, 151, 1},
        RatingCase{"DowntimeBelow0", DowntimeRating, -1, 1},
        RatingCase{"Downtime0", DowntimeRating, 0, 5},
        RatingCase{"Downtime29", DowntimeRating, 29, 5},
        RatingCase{"Downtime30", DowntimeRating, 30, 4},
        RatingCase{"Downtime119", DowntimeRating, 119, 4},
        RatingCase{"Downtime120", DowntimeRating, 120, 3},
        RatingCase{"Downtime299", DowntimeRating, 299, 3},
        RatingCase{"Downtime300", DowntimeRating, 300, 2},
        RatingCase{"Downtime599", DowntimeRating, 599, 2},
        RatingCase{"Downtime600", DowntimeRating, 600, 1}),
    [](const testing::TestParamInfo<RatingCase>& test) { return std::string(test.param.Name); });

// Read by the steps above, 20 and 35 fall in the four-star ping band and 45 in the four-star
// downtime band; 151 alone pulls the second day to one star, and 400 seconds sits in the two-star
// downtime band.
TEST(DayRatingTest, TheWorseOfPingAndDowntime) {
    EXPECT_EQ(DayRating({0, 20, 35, 45}), 4);
    EXPECT_EQ(DayRating({0, 150, 151, 0}), 1);
    EXPECT_EQ(DayRating({0, 5, 10, 400}), 2);
}

// The counter reads whole hours, minutes and seconds, two digits at least each.
TEST(UptimeStatusLinesTest, OnlineOfflineAndNothingBeforeTheFirstPass) {
    // 3725 seconds is 3600 + 120 + 5, hence 01:02:05; the first argument picks online (1), offline
    // (2) or cannot ping (3), and 0 yields no lines at all.
    EXPECT_EQ(UptimeStatusLines(1, 23, 3725),
              QStringList({"Online: Ping 23ms", "Uptime: 01:02:05"}));
    EXPECT_EQ(UptimeStatusLines(2, TUptimeMonitor::kNoAnswer, 59),
              QStringList({"Offline", "Downtime: 00:00:59"}));
    // A negative count is shown as zero rather than with a sign.
    EXPECT_EQ(UptimeStatusLines(1, 5, -20), QStringList({"Online: Ping 5ms", "Uptime: 00:00:00"}));
    EXPECT_EQ(UptimeStatusLines(1, 5, 100 * 3600),
              QStringList({"Online: Ping 5ms", "Uptime: 100:00:00"}));
    EXPECT_TRUE(UptimeStatusLines(0, 0, 0).isEmpty());
    // When pinging is impossible, the reason passed in takes the place of the counter line.
    EXPECT_EQ(
        UptimeStatusLines(3, TUptimeMonitor::kNoAnswer, 59,
                          "No permission to send pings, and no ping program was found"),
        QStringList({"Cannot ping", "No permission to send pings, and no ping program was found"}));
}

// "No permission" stood beside a check mark.
TEST(UptimeStatusImageTest, ACheckMarkOnlyWhileNothingSaysTheConnectionIsDown) {
    EXPECT_EQ(UptimeStatusImage(TUptimeMonitor::usUnknown), "ONLINE");
    EXPECT_EQ(UptimeStatusImage(TUptimeMonitor::usUp), "ONLINE");
    EXPECT_EQ(UptimeStatusImage(TUptimeMonitor::usDown), "OFFLINE");
    EXPECT_EQ(UptimeStatusImage(TUptimeMonitor::usCannotPing), "OFFLINE");
}

// A ping that never answers, so no test leaves the machine or touches the network.
class SilentPing final : public TPing {
public:
    // Both calls report failure, so the monitor never gets an answer or a hardware address.
    bool Ping(const TIPAddr&, uint32_t, uint32_t&, int32_t&) override { return false; }
    bool GetHWAddr(const TIPAddr&, THWAddr&, uint32_t) override { return false; }
};

// The usage database with a connection log: 17 January (today) with two hours and one
// outage, 16 January without outages, and an outage on 15 January without ping samples.
class UptimeWindowTest : public UsageDBTest {
protected:
    // The 17 January hours have means of 60 / 2 = 30 and 5 / 2 = 2.5 ms, the 16 January hour 46 /
    // 2 = 23 ms; the tests below check these figures.
    void SetUp() override {
        UsageDBTest::SetUp();
        Exec("INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT) VALUES "
             "('2024-01-17', 9, 20, 60, 2), ('2024-01-17', 10, 15, 5, 2), "
             "('2024-01-16', 22, 12, 46, 2);"
             "INSERT INTO DOWNTIME (DAY, STARTED, DURATION) VALUES "
             "('2024-01-17', '10:00:00', 45), ('2024-01-15', '08:00:00', 700)");
        // The uptime object is process-wide, so its options are reset before the window is made,
        // and TearDown frees it, so no test inherits another's targets or ping factory.
        TUptime& uptime = TUptime::Instance();
        uptime.Options = {};
        uptime.Options.Targets = {};
        // The live test at the end answers true here before switching the log on.
        uptime.Options.IsActiveInstance = [] {
            return false;
        };
        uptime.Options.MakePing = [] {
            return std::make_unique<SilentPing>();
        };
        fWindow = new TfmUptime();
    }
    // Torn down in reverse order: the window first, while the uptime object and the database it
    // reads still exist.
    void TearDown() override {
        delete fWindow;
        TUptime::FreeInstance();
        UsageDBTest::TearDown();
    }
    // Text of a root row's cell; the type picks the on-screen form or the two export forms.
    QString Cell(int row, int column, TVSTTextType type = ttNormal) {
        return fWindow->stUptime->CellText(fWindow->stUptime->Child(nullptr, row), column, type);
    }
    // Queues the file name as the answer to the next save dialog, runs the export command, then
    // reads the written file back; the name's extension decides the format.
    QString Export(void (TfmUptime::*command)(), const QString& name) {
        const QString fileName = fDir.filePath(name);
        fSink.FileAnswers.append(fileName);
        (fWindow->*command)();
        QFile file(fileName);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        return QString::fromUtf8(file.readAll());
    }

    TRecordingMessageSink fSink;
    // Declared after the sink, so it is built after it and routes the window's messages there for
    // the test's whole life.
    TMessageSinkScope fSinkScope{fSink};
    TfmUptime* fWindow = nullptr;
};

// 15 January has an outage but no ping samples, so only two days get a row.
TEST_F(UptimeWindowTest, ListsDaysWithSamplesNewestFirst) {
    ASSERT_EQ(fWindow->stUptime->RootNodeCount(), 2);
    const QStringList today = {Cell(0, 0), Cell(0, 1), Cell(0, 2), Cell(0, 3), Cell(0, 4)};
    // Average of the hours' means: (30 + 2) / 2.
    EXPECT_EQ(today, QStringList({"Today", "00:45", "15 ms", "16 ms", ""}));
    EXPECT_EQ(Cell(1, 0), "Yesterday");
    EXPECT_EQ(Cell(1, 0, ttExport), "16/01/2024");
    EXPECT_EQ(Cell(1, 0, ttExportRaw), "2024-01-16");
    EXPECT_EQ(Cell(1, 1), "");
    EXPECT_EQ(Cell(1, 1, ttExportRaw), "0");
    // Yesterday's average of 23 ms falls in the four-star ping band and exports as four star
    // characters.
    EXPECT_EQ(Cell(1, 4, ttExport), QString(4, QChar(0x2605)));
    // Today's 16 ms average alone would earn five stars, but its 45 seconds of downtime lower it
    // to four.
    EXPECT_EQ(Cell(0, 4, ttExportRaw), "4");
}

// A refresh that finds the same days keeps the tree's nodes, so the node pointer and its selection
// survive while its cells take the new values.
TEST_F(UptimeWindowTest, RefreshWithTheSameDaysKeepsTheSelectedRow) {
    TLazVirtualStringTree& tree = *fWindow->stUptime;
    PVirtualNode second = tree.Child(nullptr, 1);
    tree.SetSelected(second, true);
    Exec("UPDATE UPTIME SET BEST_PING = 3 WHERE DAY = '2024-01-16'");
    fWindow->Refresh();
    ASSERT_EQ(tree.Child(nullptr, 1), second);
    EXPECT_TRUE(tree.Selected(second));
    EXPECT_EQ(Cell(1, 2), "3 ms");
    // A new, older day adds a third node, placed last in newest-first order.
    Exec("INSERT INTO UPTIME VALUES ('2024-01-10', 1, 1, 1, 1)");
    fWindow->Refresh();
    EXPECT_EQ(tree.RootNodeCount(), 3);
    EXPECT_EQ(Cell(2, 0, ttExportRaw), "2024-01-10");
}

TEST_F(UptimeWindowTest, ClearLogEmptiesBothTablesOnlyWhenConfirmed) {
    // The first confirmation is refused and must leave all three UPTIME rows; the second is
    // accepted.
    fSink.Answers = {false, true};
    fWindow->ClearLogExecute();
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM UPTIME"), 3);
    fWindow->ClearLogExecute();
    ASSERT_EQ(fSink.Messages.size(), 2);
    EXPECT_EQ(fSink.Messages[0].Text, "Clear the connection uptime log?");
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM UPTIME") + QueryInt("SELECT COUNT(*) FROM DOWNTIME"),
              0);
    // Once the log is empty, the list has no rows and the clear and export actions are disabled.
    EXPECT_EQ(fWindow->stUptime->RootNodeCount(), 0);
    EXPECT_FALSE(fWindow->acClearLog->isEnabled());
    EXPECT_FALSE(fWindow->acExportPingData->isEnabled());
}

TEST_F(UptimeWindowTest, ExportsPingAndDowntimeDataAsTheFileNameSays) {
    // Rows come oldest first by date and hour, and the average column is the total over the count:
    // 60 / 2 = 30 and 46 / 2 = 23.
    EXPECT_EQ(Export(&TfmUptime::ExportPingDataExecute, "ping.csv"),
              "Connection Monitor\n"
              "\"date\",\"time\",\"ping-best\",\"ping-average\"\n"
              "2024-01-16,22:00,12,23\n"
              "2024-01-17,09:00,20,30\n"
              // 5 / 2 rounds half to even.
              "2024-01-17,10:00,15,2\n\n");
    EXPECT_EQ(Export(&TfmUptime::ExportDowntimeDataExecute, "down.csv"),
              "Connection Monitor\n\"date\",\"time\",\"duration\"\n"
              "2024-01-15,08:00:00,700\n2024-01-17,10:00:00,45\n\n");
    // An upper-case .HTM extension still selects the HTML report instead of CSV.
    const QString html = Export(&TfmUptime::ExportPingDataExecute, "log.HTM");
    EXPECT_TRUE(html.contains("<title>Connection Monitor</title>")) << html.left(300).toStdString();
    EXPECT_TRUE(html.contains("Average ping"));
}

TEST_F(UptimeWindowTest, DetailsOpenTheFocusedDay) {
    std::vector<TDateTime> opened;
    // ShowDetails is replaced by a recorder, so the day it is given can be checked without opening
    // a window.
    fWindow->ShowDetails = [&](TDateTime day) {
        opened.push_back(day);
    };
    TLazVirtualStringTree& tree = *fWindow->stUptime;
    tree.setCurrentIndex(tree.IndexOf(tree.Child(nullptr, 1)));
    fWindow->acDetails->trigger();
    EXPECT_EQ(opened, std::vector<TDateTime>({EncodeDate(2024, 1, 16)}));
}

// The day's window blocks the connection monitor alone: the program's other windows, opened
// from the tray meanwhile, take input.
TEST_F(UptimeWindowTest, DetailsComeUpOverTheMonitorAndBlockOnlyIt) {
    fWindow->show();
    bool shown = false;
    // The handler runs once the next downtime window becomes modal, checks its parent and
    // modality, then closes it so trigger() can return.
    OnNextModal<TfmDowntime>([&](TfmDowntime& details) {
        shown = true;
        EXPECT_EQ(details.parentWidget(), fWindow);
        EXPECT_EQ(details.windowModality(), Qt::WindowModal);
        details.close();
    });
    TLazVirtualStringTree& tree = *fWindow->stUptime;
    tree.setCurrentIndex(tree.IndexOf(tree.Child(nullptr, 0)));
    fWindow->acDetails->trigger();
    EXPECT_TRUE(shown);
}

TEST_F(UptimeWindowTest, CheckBoxSwitchesTheLogAndStoresTheSetting) {
    // The log starts off, since SetUp reset the options; the first click must start the monitor
    // and store EnableUptime = 1 in CONFIG, and the second click undo both.
    ASSERT_FALSE(fWindow->cbEnableUptime->isChecked());
    fWindow->cbEnableUptime->click();
    EXPECT_TRUE(TUptime::Instance().Active());
    EXPECT_TRUE(TSettings::Instance().EnableUptime);
    EXPECT_EQ(
        QueryInt(
            "SELECT COUNT(*) FROM CONFIG WHERE PARAM_NAME = 'EnableUptime' AND PARAM_VALUE = 1"),
        1);
    fWindow->cbEnableUptime->click();
    EXPECT_FALSE(TUptime::Instance().Active());
    EXPECT_FALSE(TSettings::Instance().EnableUptime);
}

TEST_F(UptimeWindowTest, StatusPanelIsAnEmptyBoxWhileTheLogIsOff) {
    fWindow->resize(600, 400);
    const QImage image = fWindow->pbStatus->grab().toImage();
    const QColor back = ToQColor(TSettings::Instance().BackColor);
    // Every 7th column and 5th row is sampled, keeping 20 and 15 pixels clear of the edges; each
    // sample must be the background colour.
    for (int x = 20; x < image.width() - 20; x += 7)
        for (int y = 15; y < image.height() - 15; y += 5)
            ASSERT_EQ(image.pixelColor(x, y), back) << x << "," << y;
}

TEST_F(UptimeWindowTest, DowntimeWindowShowsHourlyMeansAndTheDaysOutages) {
    // Built directly for 17 January, bypassing the uptime window.
    TfmDowntime window(nullptr, EncodeDate(2024, 1, 17), DB());
    const std::vector<TUsageChartPoint>& points = window.Chart->Series().Points;
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].Caption, "09:00");
    // The hour means 30 and 2.5 appear as 30 and 2, and the list holds only that day's outage,
    // started 10:00 and lasting 45 seconds.
    EXPECT_EQ(points[0].ValueIn, 30u);
    EXPECT_EQ(points[1].ValueIn, 2u);
    EXPECT_TRUE(window.Chart->PlainValues);
    EXPECT_EQ(window.Chart->Mode(), chReceivedOnly);
    EXPECT_EQ(window.Chart->OnValueText(25), "25 ms");
    TLazVirtualStringTree& list = *window.stDowntime;
    ASSERT_EQ(list.RootNodeCount(), 1);
    PVirtualNode row = list.Child(nullptr, 0);
    EXPECT_EQ(list.CellText(row, 0, ttNormal), "10:00");
    EXPECT_EQ(list.CellText(row, 0, ttExportRaw), "2024-01-17 10:00:00");
    EXPECT_EQ(list.CellText(row, 1, ttNormal), "00:45");
    EXPECT_EQ(list.CellText(row, 1, ttExportRaw), "45");
}

// The columns fill the list in every language, whatever their titles.
TEST_F(UptimeWindowTest, ColumnsFillTheWidthInEveryLanguage) {
    // A fixed width gives the helper a known list width to fill.
    fWindow->resize(500, 400);
    ExpectColumnsFillTheWidthInEveryLanguage(*fWindow, *fWindow->stUptime);
}

// Switched on in the window, the log pings (loopback, inside the test's own network
// namespace): the status panel says the connection is up and today's row lists its pings.
// With VQ_SCREENSHOT_DIR set the windows are kept there for a look.
TEST_F(UptimeWindowTest, SwitchedOnItShowsTheLiveConnectionAndTodaysPings) {
    // An empty text means the test now runs in its own network; otherwise the reason is reported
    // and the test is skipped.
    const QString failure = EnterPrivateNetwork();
    if (!failure.isEmpty())
        GTEST_SKIP() << failure.toStdString();
    SetClockForTesting(nullptr);
    // VQ_SCHEME picks a colour scheme by name, Ocean by default; an unknown name falls back to the
    // first scheme in the list.
    TSettings::Instance().Modify([](TSettingsValues& s) {
        const TColorScheme& scheme =
            FindColorScheme(qEnvironmentVariable("VQ_SCHEME", "Ocean"))
                ? *FindColorScheme(qEnvironmentVariable("VQ_SCHEME", "Ocean"))
                : ColorSchemes()[0].Scheme;
        s.RecvColor = scheme.RecvColor;
        s.SendColor = scheme.SendColor;
        s.BackColor = scheme.BackColor;
        s.TextColor = scheme.TextColor;
    });
    TUptime::Instance().Options = {};
    // VQ_SCREENSHOT_TARGETS can override the targets; by default the IPv4 and IPv6 loopback
    // addresses are pinged.
    TUptime::Instance().Options.Targets =
        ParseUptimeTargets(qEnvironmentVariable("VQ_SCREENSHOT_TARGETS", "127.0.0.1 ::1"));
    TUptime::Instance().Options.IsActiveInstance = [] {
        return true;
    };
    fWindow->cbEnableUptime->click();
    fWindow->show();
    QElapsedTimer timer;
    timer.start();
    // The event loop is pumped for 2.5 seconds, with 20 ms sleeps, so the monitor can ping and the
    // window can refresh.
    while (timer.elapsed() < 2500) {
        QCoreApplication::processEvents();
        QThread::msleep(20);
    }
    const TUptimeMonitor* monitor = fWindow->pbStatus->Monitor();
    ASSERT_NE(monitor, nullptr) << "the status panel shows the running monitor";
    EXPECT_EQ(monitor->State(), TUptimeMonitor::usUp);
    EXPECT_GE(monitor->LastPing(), 0);
    EXPECT_LT(monitor->LastPing(), 1000);
    ASSERT_GE(fWindow->stUptime->RootNodeCount(), 1u);
    EXPECT_EQ(Cell(0, 0, ttExportRaw), QDate::currentDate().toString(Qt::ISODate))
        << "today's row comes first";
    EXPECT_TRUE(Cell(0, 2).endsWith(QLatin1String("ms"))) << Cell(0, 2).toStdString();

    // Today's details chart the logged hour. Loopback mostly answers in under a millisecond,
    // logged as 0 ms: such an hour has no bar and the axis no lines; a slower one has both.
    TfmDowntime today(fWindow, Now(), DB());
    today.show();
    TUsageChart& chart = *today.Chart;
    ASSERT_FALSE(chart.Series().Points.empty());
    const uint64_t firstHour = chart.Series().Points.front().ValueIn;
    const QImage image = chart.grab().toImage();
    EXPECT_EQ(chart.Scale().Lines > 0, firstHour > 0) << firstHour << " ms";
    // The sample lies just inside the first bar, 2 pixels above the base line.
    const int baseY = chart.height() - TUsageChart::kCaptionBand;
    const QColor bar = image.pixelColor(chart.LegendWidth() + 31, baseY - 2);
    const QColor received = ToQColor(TSettings::Instance().RecvColor);
    // The summed channel difference from the received colour decides whether a bar was drawn: for
    // example, a pixel off by 10 in each channel gives 30 and fails.
    const int distance = std::abs(bar.red() - received.red()) +
                         std::abs(bar.green() - received.green()) +
                         std::abs(bar.blue() - received.blue());
    const bool barShown = distance < 30;
    EXPECT_EQ(barShown, firstHour > 0) << firstHour << " ms";
    const QString dir = qEnvironmentVariable("VQ_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    today.grab().save(dir + "/downtime-today.png");
    // The second row is focused and selected so the window's picture shows a selection.
    fWindow->stUptime->setCurrentIndex(
        fWindow->stUptime->IndexOf(fWindow->stUptime->Child(nullptr, 1)));
    fWindow->stUptime->SetSelected(fWindow->stUptime->Child(nullptr, 1), true);
    QCoreApplication::processEvents();
    fWindow->grab().save(dir + "/uptime.png");
    TfmDowntime details(fWindow, EncodeDate(2024, 1, 17), DB());
    details.show();
    QCoreApplication::processEvents();
    details.grab().save(dir + "/downtime.png");
}

} // namespace
