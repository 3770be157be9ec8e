/*
 * Tests the usage report's Applications page against a real database seeded with per-application
 * traffic. The fixture also keeps each hour's USAGE total equal to the sum of that hour's
 * applications. A TProcessLookup with recording services captures the commands and addresses the
 * page would open. Each test opens the page through OpenApplications with a period index and reads
 * the list through UsageRows. It then drives the row commands (exclusion, properties, open
 * location, web search) or checks the chart, sorting, bars, icons and translated layout. Exclusion
 * tests compare the stored hours before and after, to show that re-totalling is undone exactly.
 */
#include "GUI.ProcessUsageFrame.h"

#include "ApplicationsDeviceSupport.h"
#include "Core.Color.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "GUI.GeneralUsageFrame.h"
#include "GUI.NetStat.h"
#include "GUI.ProcessLookup.h"
#include "GUI.UsageChart.h"
#include "GUI.UsageReport.h"
#include "TestNames.h"
#include "UsageWindowTest.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QKeyEvent>
#include <QMenu>
#include <QTabWidget>
#include <QTest>

namespace {

// Path is stored as the process's FILE_NAME and Description as FILE_DESC; the list labels a row by
// its description, as in "Zoom".
struct TApp {
    const char* Path;
    const char* Description;
};

const TApp kFirefox{"/usr/lib/firefox-esr/firefox-esr", "firefox-esr"};
const TApp kCurl{"/usr/bin/curl", "curl"};
const TApp kSshd{"/usr/sbin/sshd", "sshd"};
const TApp kZoom{"/opt/zoom/zoom", "Zoom"};

// Per-application usage on the Applications adapter: firefox-esr today and on 2 January,
// curl yesterday, sshd on Monday, Zoom on 2 January and on 30 December 2023; each hour's
// USAGE row holds the sum of its applications' shares, as the minute's save writes it. The
// clock is on Wednesday 17 January 2024 10:30, weeks start on Monday.
class ProcessUsageTest : public UsageWindowTest {
protected:
    void SetUp() override {
        UsageWindowTest::SetUp();
        TSettings::Instance().Modify([](TSettingsValues& s) {
            s.TrackMode = trApplications;
            s.DarkMode = false;
        });
        // AddAppUsage writes every row against this adapter ID 4.
        Exec("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES "
             "(4, 'Applications', 3, 'Applications', 1)");
        // Today's two firefox-esr hours add up to the 4000 received and 400 sent that the Today
        // period lists.
        AddAppUsage(1, QDate(2024, 1, 17), 10, kFirefox, 3000, 300);
        AddAppUsage(1, QDate(2024, 1, 17), 9, kFirefox, 1000, 100);
        AddAppUsage(1, QDate(2024, 1, 16), 20, kCurl, 500, 50);
        AddAppUsage(1, QDate(2024, 1, 15), 8, kSshd, 200, 20);
        AddAppUsage(1, QDate(2024, 1, 2), 12, kFirefox, 1000, 100);
        AddAppUsage(1, QDate(2024, 1, 2), 12, kZoom, 700, 70);
        // This lies in 2023, so This Year leaves it out (Zoom 700). The custom range from 30
        // December to 2 January includes it: 700 + 50 = 750.
        AddAppUsage(1, QDate(2023, 12, 30), 12, kZoom, 50, 5);
        TProcessLookupServices services;
        services.SearchBase = QStringLiteral("https://search.test");
        // Run records the program and its arguments and OpenUrl the encoded address, so tests can
        // check what would have been started.
        services.Run = [this](const QString& program, const QStringList& arguments) {
            fStarted.push_back(program + ' ' + arguments.join(' '));
        };
        services.OpenUrl = [this](const QUrl& url) {
            fStarted.push_back(url.toString(QUrl::FullyEncoded));
        };
        // Replaces the global lookup for this test; TearDown clears it again after the window is
        // closed.
        TProcessLookup::SetInstanceForTesting(std::make_unique<TProcessLookup>(services));
    }
    void TearDown() override {
        CloseWindow();
        TProcessLookup::SetInstanceForTesting(nullptr);
        UsageWindowTest::TearDown();
    }

    // The USAGE row of the hour is created at zero once and then raised by each application's
    // bytes. On 2 January 12:00 it ends at 1700 received and 170 sent, from firefox-esr 1000/100
    // plus Zoom 700/70.
    static void AddAppUsage(int user, const QDate& day, int hour, const TApp& app, int64_t in,
                            int64_t out) {
        // Condition that picks the hour's USAGE row; it is used both to link the PROCESS_USAGE row
        // and in the UPDATE.
        const QString usage = QString("ADAPTER_ID = 4 AND USER_ID = %1 AND DAY = '%2' AND HOUR "
                                      "= %3")
                                  .arg(user)
                                  .arg(day.toString(Qt::ISODate))
                                  .arg(hour);
        Exec(QString("INSERT OR IGNORE INTO PROCESS (FILE_NAME, FILE_DESC) VALUES ('%1', '%2');"
                     "INSERT OR IGNORE INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, "
                     "DATA_OUT) VALUES (4, %3, '%4', %5, 0, 0);"
                     "INSERT INTO PROCESS_USAGE (USAGE_ID, PROCESS_ID, DATA_IN, DATA_OUT) VALUES "
                     "((SELECT ID FROM USAGE WHERE %6), (SELECT ID FROM PROCESS WHERE FILE_NAME "
                     "= '%1'), %7, %8);"
                     "UPDATE USAGE SET DATA_IN = DATA_IN + %7, DATA_OUT = DATA_OUT + %8 WHERE %6")
                 .arg(app.Path, app.Description)
                 .arg(user)
                 .arg(day.toString(Qt::ISODate))
                 .arg(hour)
                 .arg(usage)
                 .arg(in)
                 .arg(out));
    }

    // The report on its Applications page with a period of cmbProcessPeriod.
    TfmProcessUsageFrame& OpenApplications(int period) {
        TfmUsageReport& window = Window();
        window.pcMain->setCurrentWidget(window.tsProcess);
        window.cmbProcessPeriod->setCurrentIndex(period);
        return *window.fmProcess;
    }
    // Searches only the direct children of parent (the top level when parent is null) by their
    // column 0 text, and gives nullptr when no row matches.
    static PVirtualNode RowLabelled(TfmUsageFrame& frame, const QString& label,
                                    PVirtualNode parent = nullptr) {
        TLazVirtualStringTree& list = *frame.stUsage;
        for (int i = 0; i < list.ChildCount(parent); ++i)
            if (list.CellText(list.Child(parent, i), 0, ttNormal) == label)
                return list.Child(parent, i);
        return nullptr;
    }
    // The selection is cleared first, so exactly one row is selected.
    static void Select(TfmUsageFrame& frame, PVirtualNode node) {
        frame.stUsage->clearSelection();
        frame.stUsage->SetSelected(node, true);
    }
    // Calls the paint handler with black, so a returned black means the handler left the row's
    // colour alone.
    static QColor TextColor(TfmUsageFrame& frame, PVirtualNode node) {
        QFont font;
        QColor color(Qt::black);
        frame.stUsage->OnPaintText(node, 0, font, color);
        return color;
    }
    static bool Excluded(const char* path) {
        return QueryInt(QString("SELECT EXCLUDED FROM PROCESS WHERE FILE_NAME = '%1'").arg(path));
    }
    // Every stored hour's received and sent bytes, one text per hour.
    static QStringList StoredHours() {
        QStringList hours;
        TDBLock lock(DB());
        DB().WithStatement("SELECT DAY, HOUR, DATA_IN, DATA_OUT FROM USAGE ORDER BY ID", [&] {
            while (DB().Next())
                hours << DB().FieldAsString(0) + ' ' + DB().FieldAsString(1) + ' ' +
                             DB().FieldAsString(2) + ' ' + DB().FieldAsString(3);
        });
        return hours;
    }

    QStringList fStarted;
};

// Period is the index in cmbProcessPeriod; Rows lists the expected rows, with the totals row last.
struct PeriodCase {
    const char* Name;
    int Period;
    QStringList Rows;
};

class ProcessUsagePeriods : public ProcessUsageTest,
                            public testing::WithParamInterface<PeriodCase> {};

// A chart label of the first bytes of a name ends at a whole character: a character cut in
// two would be shown as a replacement mark.
TEST(ChartLabelBytes, EndAtAWholeCharacter) {
    // "ö" takes two bytes in UTF-8, so six bytes end after "Löwen". Each of the three CJK
    // characters takes three bytes: six bytes keep two of them and five keep one. "abcde" plus a
    // three-byte character would need eight bytes, so it stops at "abcde", and a name shorter than
    // the limit is kept whole.
    const struct {
        const char* Name;
        qsizetype Bytes;
        const char* Label;
    } cases[] = {{"firefox-esr", 6, "firefo"},        {"L\u00f6wenzahn", 6, "L\u00f6wen"},
                 {"abcde\u65e5\u672c", 6, "abcde"},   {"\u65e5\u672c\u8a9e", 6, "\u65e5\u672c"},
                 {"\u65e5\u672c\u8a9e", 5, "\u65e5"}, {"ab", 6, "ab"}};
    for (const auto& c : cases)
        EXPECT_EQ(Utf8Prefix(QString::fromUtf8(c.Name), c.Bytes), QString::fromUtf8(c.Label))
            << c.Name << " " << c.Bytes;
}

// The preset periods leave the date edits disabled. The chart has one point per application,
// excluding the totals row. The first point's caption is the first row's label cut to six
// characters, which equals six bytes for these ASCII names.
TEST_P(ProcessUsagePeriods, ListsTheApplicationsOfThePeriodBusiestFirst) {
    const PeriodCase& c = GetParam();
    TfmProcessUsageFrame& frame = OpenApplications(c.Period);
    EXPECT_EQ(UsageRows(frame), c.Rows);
    EXPECT_FALSE(Window().deProcessDateLo->isEnabled());
    EXPECT_FALSE(Window().deProcessDateHi->isEnabled());
    // One chart bar per application, labelled with the first 6 bytes of its name.
    const auto& points = frame.Chart()->Series().Points;
    ASSERT_EQ(points.size(), size_t(c.Rows.size() - 1));
    EXPECT_EQ(points.front().Caption, c.Rows.front().section(' ', 0, 0).left(6));
}

// Relative to Wednesday 17 January 2024: Yesterday has only curl, and This Week from Monday the
// 15th adds curl and sshd, 4000 + 500 + 200 = 4700. This Month adds firefox-esr's 1000 on 2
// January (5000) and Zoom's 700 for 6400. This Year equals This Month because Zoom's 30 December
// falls in 2023.
INSTANTIATE_TEST_SUITE_P(
    Periods, ProcessUsagePeriods,
    testing::Values(PeriodCase{"Today", 0, {"firefox-esr 4000 400", "Total 4000 400"}},
                    PeriodCase{"Yesterday", 1, {"curl 500 50", "Total 500 50"}},
                    PeriodCase{
                        "ThisWeek",
                        2,
                        {"firefox-esr 4000 400", "curl 500 50", "sshd 200 20", "Total 4700 470"}},
                    PeriodCase{"ThisMonth",
                               3,
                               {"firefox-esr 5000 500", "Zoom 700 70", "curl 500 50", "sshd 200 20",
                                "Total 6400 640"}},
                    PeriodCase{"ThisYear",
                               4,
                               {"firefox-esr 5000 500", "Zoom 700 70", "curl 500 50", "sshd 200 20",
                                "Total 6400 640"}}),
    ParamName());

// A hidden page is not reached with Ctrl+Tab either: from Custom it goes on to Applications
// when applications are tracked, else round to General (Computers is hidden too).
TEST_F(ProcessUsageTest, ThePageShowsOnlyWhenApplicationsAreTracked) {
    for (const TTrackMode mode : {trApplications, trAdapters}) {
        TSettings::Instance().Modify([mode](TSettingsValues& s) { s.TrackMode = mode; });
        TfmUsageReport& window = Window();
        const bool tracked = mode == trApplications;
        EXPECT_EQ(window.pcMain->isTabVisible(window.pcMain->indexOf(window.tsProcess)), tracked);
        // Starts on the Custom page, so the Ctrl+Tab below shows which page follows it when the
        // Applications page is hidden.
        window.pcMain->setCurrentWidget(window.fmCustom->parentWidget());
        QKeyEvent next(QEvent::KeyPress, Qt::Key_Tab, Qt::ControlModifier);
        QApplication::sendEvent(window.pcMain, &next);
        EXPECT_EQ(window.pcMain->currentWidget(), tracked ? window.tsProcess : window.tsGeneral);
        CloseWindow();
    }
}

// Period 5 is the custom range, the only one with editable dates. 30 December to 2 January holds
// firefox-esr's 1000 and Zoom's 700 + 50.
TEST_F(ProcessUsageTest, CustomDatesAreEditableAndReloadThePage) {
    TfmUsageReport& window = Window();
    window.show();
    TfmProcessUsageFrame& frame = OpenApplications(5);
    EXPECT_TRUE(window.deProcessDateLo->isEnabled());
    window.deProcessDateLo->setDate(QDate(2023, 12, 30));
    window.deProcessDateHi->setDate(QDate(2024, 1, 2));
    EXPECT_EQ(UsageRows(frame),
              (QStringList{"firefox-esr 1000 100", "Zoom 750 75", "Total 1750 175"}));
}

// The general lists' "Applications" command opens the page on the row's period.
TEST_F(ProcessUsageTest, TheApplicationsOfAWeekRow) {
    TfmUsageReport& window = Window();
    window.pcMain->setCurrentWidget(window.fmPerWeek);
    TfmGeneralUsageFrame& weeks = *window.fmPerWeek;
    // Row 0 is the totals row (checked at the end), so row 1 is a week, here Monday 15 to Sunday
    // 21 January.
    const PVirtualNode week = weeks.stUsage->Child(nullptr, 1);
    ASSERT_FALSE(weeks.GetItem(week)->IsTotal);
    Select(weeks, week);
    // Emitting the menu's signal updates the actions' state without opening the menu.
    weeks.pmUsage->aboutToShow();
    ASSERT_TRUE(weeks.acProcessInfo->isVisible());
    ASSERT_TRUE(weeks.acProcessInfo->isEnabled());
    weeks.acProcessInfo->trigger();
    EXPECT_EQ(window.pcMain->currentWidget(), window.tsProcess);
    // The page switches to the custom period with the week's Monday to Sunday as its dates, so it
    // lists the same rows as This Week.
    EXPECT_EQ(window.cmbProcessPeriod->currentIndex(), 5);
    EXPECT_TRUE(window.deProcessDateLo->isEnabled());
    EXPECT_EQ(window.deProcessDateLo->date(), QDate(2024, 1, 15));
    EXPECT_EQ(window.deProcessDateHi->date(), QDate(2024, 1, 21));
    EXPECT_EQ(UsageRows(*window.fmProcess), (QStringList{"firefox-esr 4000 400", "curl 500 50",
                                                         "sshd 200 20", "Total 4700 470"}));

    // The totals row has no applications.
    Select(weeks, weeks.stUsage->Child(nullptr, 0));
    weeks.pmUsage->aboutToShow();
    EXPECT_FALSE(weeks.acProcessInfo->isEnabled());
}

TEST_F(ProcessUsageTest, AnApplicationDrillsDownToItsOwnDaysAndHours) {
    TfmProcessUsageFrame& frame = OpenApplications(3);
    const PVirtualNode firefox = RowLabelled(frame, "firefox-esr");
    ASSERT_TRUE(firefox);
    frame.stUsage->SetExpanded(firefox, true);
    // Under the application come its days with their own share: today 3000 + 1000 and 2 January
    // 1000. Below today come its two hours.
    EXPECT_EQ(UsageRows(frame, firefox), (QStringList{"Today 4000 400", "02/01/2024 1000 100"}));
    const PVirtualNode today = frame.stUsage->Child(firefox, 0);
    frame.stUsage->SetExpanded(today, true);
    EXPECT_EQ(UsageRows(frame, today),
              (QStringList{"10:00 - 10:59 3000 300", "09:00 - 09:59 1000 100"}));
    // Day and hour rows are no application: no commands.
    for (const PVirtualNode row : {today, frame.stUsage->Child(today, 0)}) {
        Select(frame, row);
        EXPECT_FALSE(frame.SelectedApplication());
        for (const QAction* action :
             {frame.acProperties, frame.acOpenLocation, frame.acSearchWeb, frame.acExcluded})
            EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
    }
}

// Excluding firefox-esr takes its 5000/500 out of the month's 6400/640, leaving 1400/140. Its own
// row keeps its numbers. Including it again restores both the totals and every stored hour
// exactly.
TEST_F(ProcessUsageTest, ExcludingAnApplicationLowersEveryTotalAndIncludingRestoresThem) {
    const QStringList storedBefore = StoredHours();
    TfmProcessUsageFrame& frame = OpenApplications(3);
    const PVirtualNode firefox = RowLabelled(frame, "firefox-esr");
    frame.stUsage->SetExpanded(firefox, true);
    const PVirtualNode day = frame.stUsage->Child(firefox, 0);
    Select(frame, firefox);
    ASSERT_TRUE(frame.acExcluded->isEnabled());
    EXPECT_FALSE(frame.acExcluded->isChecked());

    frame.acExcluded->trigger();
    EXPECT_TRUE(Excluded(kFirefox.Path));
    EXPECT_TRUE(frame.acExcluded->isChecked());
    // The row keeps its numbers, turns silver with its days and leaves the totals.
    EXPECT_EQ(UsageRows(frame).last(), "Total 1400 140");
    EXPECT_EQ(UsageRows(frame).first(), "firefox-esr 5000 500");
    // Silver marks the excluded application and its day rows, while other applications keep the
    // default black.
    EXPECT_EQ(TextColor(frame, firefox), QColor(192, 192, 192));
    EXPECT_EQ(TextColor(frame, day), QColor(192, 192, 192));
    EXPECT_EQ(TextColor(frame, RowLabelled(frame, "curl")), QColor(Qt::black));
    // Every stored hour is re-totalled: today had only firefox-esr.
    EXPECT_EQ(DB().GetUsage(hsIgnoreHour, {}, {}, ToDateTime(QDate(2024, 1, 17)),
                            ToDateTime(QDate(2024, 1, 17)))
                  .Total(),
              0);
    EXPECT_EQ(DB().GetUsage(hsIgnoreHour, {}, {}, ToDateTime(QDate(2024, 1, 2)),
                            ToDateTime(QDate(2024, 1, 2)))
                  .Total(),
              770);
    // The Per Day page reads the lower totals.
    TfmUsageReport& window = Window();
    window.pcMain->setCurrentWidget(window.fmPerDay);
    // The Per Day totals come from the re-totalled hours, including 30 December: 1400 + 50 and 140
    // + 5.
    EXPECT_EQ(UsageRows(*window.fmPerDay).first(), "Total 1450 145");

    window.pcMain->setCurrentWidget(window.tsProcess);
    Select(frame, RowLabelled(frame, "firefox-esr"));
    EXPECT_TRUE(frame.acExcluded->isChecked());
    frame.acExcluded->trigger();
    EXPECT_FALSE(Excluded(kFirefox.Path));
    EXPECT_EQ(UsageRows(frame).last(), "Total 6400 640");
    EXPECT_EQ(StoredHours(), storedBefore);
}

// The running Applications adapter leaves an application out from its next second once the
// user excludes it, and counts it again once included.
TEST_F(ProcessUsageTest, TheRunningAdapterFollowsTheExclusion) {
    TProcessTrack track;
    TCaptureScript script;
    SteppedProcessDevice device(ScriptedDeviceOptions(track, script, DB()));
    // Scripts the bytes the capture sees in the next step, runs one step of the device and returns
    // how much its received count rose.
    const auto second = [&](uint32_t received) {
        const uint32_t before = device.BytesIn();
        script.Received = received;
        device.Pass();
        return device.BytesIn() - before;
    };
    // The scripted capture reports its traffic as coming from curl's path, so excluding the curl
    // row applies to it.
    ASSERT_EQ(kScriptedProgram, kCurl.Path);
    EXPECT_EQ(second(100), 100u);
    TfmProcessUsageFrame& frame = OpenApplications(3);
    Select(frame, RowLabelled(frame, "curl"));
    frame.acExcluded->trigger();
    ASSERT_TRUE(Excluded(kCurl.Path));
    EXPECT_EQ(second(100), 0u);
    frame.acExcluded->trigger();
    EXPECT_EQ(second(100), 100u);
}

// A trigger makes every UPDATE of USAGE abort, so re-totalling fails. Exactly one error reaches
// the handler, and the exclusion flag is not left set. The stored hours, the checked state, the
// totals and the row colour all stay as before.
TEST_F(ProcessUsageTest, AFailedExclusionChangesNothing) {
    TfmProcessUsageFrame& frame = OpenApplications(3);
    Exec("CREATE TRIGGER REFUSE_RETOTAL BEFORE UPDATE ON USAGE BEGIN SELECT RAISE(ABORT, "
         "'refused'); END");
    const QStringList storedBefore = StoredHours();
    const PVirtualNode firefox = RowLabelled(frame, "firefox-esr");
    Select(frame, firefox);
    QStringList errors;
    SetExceptionHandler([&](const QString& text) { errors << text; });
    frame.acExcluded->trigger();
    SetExceptionHandler(nullptr);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("refused"));
    EXPECT_FALSE(Excluded(kFirefox.Path));
    EXPECT_EQ(StoredHours(), storedBefore);
    EXPECT_FALSE(frame.acExcluded->isChecked());
    EXPECT_EQ(UsageRows(frame).last(), "Total 6400 640");
    EXPECT_EQ(TextColor(frame, firefox), QColor(Qt::black));
}

// The list opens in the order the database gives, busiest first, with the totals row last;
// names order without regard to ASCII case, "Total" among them.
TEST_F(ProcessUsageTest, SortingByNamePlacesTheTotalsRowByItsLabel) {
    TfmProcessUsageFrame& frame = OpenApplications(3);
    TLazVirtualStringTree& list = *frame.stUsage;
    const auto labels = [&] {
        QStringList texts;
        for (const QString& row : UsageRows(frame))
            texts << row.section(' ', 0, 0);
        return texts;
    };
    EXPECT_EQ(labels().last(), "Total");
    list.sortByColumn(0, Qt::AscendingOrder);
    EXPECT_EQ(labels(), (QStringList{"curl", "firefox-esr", "sshd", "Total", "Zoom"}));
    list.sortByColumn(0, Qt::DescendingOrder);
    EXPECT_EQ(labels(), (QStringList{"Zoom", "Total", "sshd", "firefox-esr", "curl"}));
    list.sortByColumn(1, Qt::AscendingOrder);
    EXPECT_EQ(labels(), (QStringList{"sshd", "curl", "Zoom", "firefox-esr", "Total"}));
}

// An excluded application may be larger than the totals: the other rows keep their bars
// whatever the order.
TEST_F(ProcessUsageTest, BarsFollowTheTotalsRowAfterSorting) {
    TSettings::Instance().Modify([](TSettingsValues& s) { s.RecvColor = 0x000000FF; });
    TfmUsageReport& window = Window();
    window.resize(760, 560);
    window.show();
    TfmProcessUsageFrame& frame = OpenApplications(3);
    Select(frame, RowLabelled(frame, "firefox-esr"));
    frame.acExcluded->trigger();
    // The selection is cleared so that selection highlighting does not cover the cells being
    // sampled.
    frame.stUsage->clearSelection();
    TLazVirtualStringTree& list = *frame.stUsage;
    list.sortByColumn(1, Qt::AscendingOrder);
    const QImage image = list.viewport()->grab().toImage();
    // A cell in the received column has a bar when, three pixels in from its left edge, red
    // exceeds blue by more than 40.
    const auto hasBar = [&](const char* label) {
        const QRect cell = list.visualRect(list.IndexOf(RowLabelled(frame, label), 1));
        const QColor left = image.pixelColor(cell.left() + 3, cell.center().y());
        return left.red() > left.blue() + 40;
    };
    EXPECT_TRUE(hasBar("Zoom"));
    EXPECT_TRUE(hasBar("curl"));
    EXPECT_FALSE(hasBar("firefox-esr"));
    EXPECT_FALSE(hasBar("Total"));
}

// Opening the location runs xdg-open on the directory of the path. The web search opens the search
// base with the description as its query. Properties shows a window with two rows, the path and
// then the description.
TEST_F(ProcessUsageTest, CommandsOfAnApplicationRow) {
    TfmProcessUsageFrame& frame = OpenApplications(3);
    Select(frame, RowLabelled(frame, "curl"));
    frame.pmUsage->aboutToShow();
    for (const QAction* action :
         {frame.acProperties, frame.acOpenLocation, frame.acSearchWeb, frame.acExcluded})
        EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
    frame.acOpenLocation->trigger();
    frame.acSearchWeb->trigger();
    EXPECT_EQ(fStarted, (QStringList{"xdg-open /usr/bin", "https://search.test/search?q=curl"}));
    frame.acProperties->trigger();
    const auto properties = Window().findChildren<TfmProcessProperties*>();
    ASSERT_EQ(properties.size(), 1);
    TLazVirtualStringTree& rows = *properties[0]->stProperties;
    ASSERT_EQ(rows.RootNodeCount(), 2);
    EXPECT_EQ(rows.CellText(rows.Child(nullptr, 0), 1, ttNormal), kCurl.Path);
    EXPECT_EQ(rows.CellText(rows.Child(nullptr, 1), 1, ttNormal), "curl");

    // Without a search address the web search is offered and says it is not configured.
    TProcessLookup::SetInstanceForTesting(
        std::make_unique<TProcessLookup>(TProcessLookupServices{}));
    // Recomputes the actions' state against the new lookup.
    frame.EnabledWhenSelected();
    ASSERT_TRUE(frame.acSearchWeb->isEnabled());
    TRecordingMessageSink sink;
    TMessageSinkScope scope(sink);
    frame.acSearchWeb->trigger();
    ASSERT_EQ(sink.Messages.size(), 1);
    EXPECT_EQ(sink.Messages[0].Text, QStringLiteral("Web search is not configured in this build"));
}

// Application rows share one icon, day rows use a different one and the totals row another; column
// 1 has no image.
TEST_F(ProcessUsageTest, ApplicationsShowTheirIconDaysTheRowImage) {
    TfmProcessUsageFrame& frame = OpenApplications(3);
    TLazVirtualStringTree& list = *frame.stUsage;
    const PVirtualNode firefox = RowLabelled(frame, "firefox-esr");
    list.SetExpanded(firefox, true);
    const auto image = [&](PVirtualNode node) {
        return list.OnGetImage(node, 0).pixmap(16, 16).toImage();
    };
    const QImage application = image(firefox);
    const QImage day = image(list.Child(firefox, 0));
    const QImage total = image(RowLabelled(frame, "Total"));
    EXPECT_EQ(application, image(RowLabelled(frame, "curl")));
    EXPECT_NE(application, day);
    EXPECT_NE(day, total);
    EXPECT_TRUE(list.OnGetImage(firefox, 1).isNull());
}

// Shown in English and German, the page lays the list and the chart side by side, titles
// its columns in the language and draws a bar in the received colour for every application.
// With VQ_SCREENSHOT_DIR set it is kept there for a look.
TEST_F(ProcessUsageTest, ThePageShowsTheListAndTheChartInTheLanguage) {
    // Each pass changes the language, then shows and closes its own window. English is set again
    // at the end so the tests that follow see it.
    TSettings::Instance().Modify([](TSettingsValues& s) { s.ShowUsageChart = true; });
    const QColor received = ToQColor(TSettings::Instance().Snapshot().RecvColor);
    for (const char* language : {"English", "German"}) {
        SCOPED_TRACE(language);
        Language().SetLanguage(language);
        TfmUsageReport& window = Window();
        window.resize(760, 560);
        window.show();
        TfmProcessUsageFrame& frame = OpenApplications(3);
        // Gives the window time to lay out and paint before sizes and pixels are read.
        QTest::qWait(50);
        TLazVirtualStringTree& list = *frame.stUsage;
        TUsageChart& chart = *frame.Chart();
        ASSERT_TRUE(list.isVisible());
        ASSERT_TRUE(chart.isVisible());
        const QRect listArea(list.mapTo(&window, QPoint()), list.size());
        const QRect chartArea(chart.mapTo(&window, QPoint()), chart.size());
        EXPECT_FALSE(listArea.intersects(chartArea));
        EXPECT_GT(chart.width(), 100);
        EXPECT_GT(chart.height(), 100);
        EXPECT_EQ(list.model()->headerData(0, Qt::Horizontal).toString(),
                  Language().Translate(QStringLiteral("Application")));
        EXPECT_EQ(chart.Series().Points.size(), 4u);
        // Converted to RGB32 so each pixel can be compared exactly with the received colour. More
        // than 80 matching pixels allows about 20 for each of the four bars.
        const QImage drawn = chart.grab().toImage().convertToFormat(QImage::Format_RGB32);
        int barPixels = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                barPixels += drawn.pixelColor(x, y) == received;
        EXPECT_GT(barPixels, 4 * 20) << "every application's bar is drawn";
        if (const QString dir = qEnvironmentVariable("VQ_SCREENSHOT_DIR"); !dir.isEmpty())
            window.grab().save(
                QDir(dir).filePath(QStringLiteral("applications-%1.png").arg(language)));
        CloseWindow();
    }
    Language().SetLanguage("English");
}

} // namespace
