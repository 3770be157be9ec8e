/*
 * Checks the speed test window and its helpers: the star rating, the gauge bar length, the
 * schedule interval check and the state switch control. The fixture points the window at a
 * temporary database holding two stored results, with fixed colours and message boxes that are
 * recorded and answered by the test. Tests that touch the process-wide speed test change its
 * config, and TearDown frees that test and restores the build config and earlier settings, so no
 * case leaks into the next.
 */
#include "../services/SpeedTestFake.h"
#include "Core.DB.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.Settings.h"
#include "GUI.CommonTree.h"
#include "GUI.SchedSpeedTest.h"
#include "GUI.SpeedTest.h"
#include "Graphics.StateSwitch.h"

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// One megabit per second is 1,000,000 / 8 bytes, so 40 * kMbit is 5,000,000 bytes per second.
constexpr uint64_t kMbit = 125000; // bytes per second

// Each row isolates one measure by keeping the others high. With 200 Mbit down and 50 up, a ping
// of 150 ms expects 2 stars and 151 expects 1. A negative ping or zero upload expects 1 star.
TEST(SpeedTestRating, IsTheSmallestGrade) {
    const struct {
        int32_t ping;
        uint64_t download, upload;
        int stars;
    } cases[] = {
        {25, 40 * kMbit, 8 * kMbit, 3},
        {0, 200 * kMbit, 50 * kMbit, 5},
        {-1, 200 * kMbit, 50 * kMbit, 1},
        {150, 200 * kMbit, 50 * kMbit, 2},
        {151, 200 * kMbit, 50 * kMbit, 1},
        {5, 4 * kMbit + kMbit / 2, 50 * kMbit, 1},
        {5, 5 * kMbit + kMbit / 2, 50 * kMbit, 2},
        {5, 200 * kMbit, 0, 1},
        {5, 200 * kMbit, 19 * kMbit, 4},
        {19, 100 * kMbit, 20 * kMbit, 5},
    };
    // Streaming the inputs names the failing row, since the loop gives no other clue.
    for (const auto& c : cases)
        EXPECT_EQ(TfmSpeedTest::Rating(c.ping, c.download, c.upload), c.stars)
            << c.ping << " " << c.download << " " << c.upload;
}

// The bar fills over 30 seconds: 10 s of a 600 px width gives 600 * 10 / 30 = 200. At 31 s the
// result stays at the full 600 instead of growing past it.
TEST(SpeedTestGauge, BarGrowsOneThirtiethPerSecond) {
    EXPECT_EQ(TfmSpeedTest::GaugeBarLength(10, 600), 200);
    EXPECT_EQ(TfmSpeedTest::GaugeBarLength(0, 600), 0);
    EXPECT_EQ(TfmSpeedTest::GaugeBarLength(31, 600), 600);
}

// Accepted intervals run from 5 to 1440 inclusive, and empty, non-numeric or negative text is
// refused.
TEST(SpeedTestSchedule, IntervalMustBeWithinBounds) {
    for (const char* text : {"4", "1441", "abc", "", "-5"})
        EXPECT_FALSE(TfmSchedSpeedTest::IntervalTextValid(QString::fromLatin1(text))) << text;
    for (const char* text : {"5", "7", "1440"})
        EXPECT_TRUE(TfmSchedSpeedTest::IntervalTextValid(QString::fromLatin1(text))) << text;
}

// Only indexes 0 to count - 1 are accepted, and a refused index throws EVelquarError.
TEST(StateSwitch, IndexOutsideItemsIsRefused) {
    TStateSwitch control;
    control.SetItems({QStringLiteral("a"), QStringLiteral("b")});
    EXPECT_THROW(control.SetItemIndex(2), EVelquarError);
    EXPECT_THROW(control.SetItemIndex(-1), EVelquarError);
    control.SetItemIndex(1);
    EXPECT_EQ(control.ItemIndex(), 1);
    // A 101 px wide rect split into two parts starts the first at x = 3 and ends the last at 98. A
    // rect only 6 px wide yields no parts at all.
    const auto rects = TStateSwitch::ItemRects(QRect(0, 0, 101, 30), 2, 2);
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0].left(), 3);
    EXPECT_EQ(rects[1].right(), 98) << "the last part reaches the right edge";
    EXPECT_TRUE(TStateSwitch::ItemRects(QRect(0, 0, 6, 30), 2, 2).empty());
}

// A database with two stored results and the process-wide test aimed at a fake service.
class SpeedTestWindow : public testing::Test {
protected:
    // The first row (ping 25, 5,000,000 and 1,000,000, then 6,000,000 and 2,000,000) is older than
    // the second, whose ping is 0 and whose address, city and provider are NULL.
    void SetUp() override {
        // The snapshot is taken before any change so TearDown can put every setting back.
        fSettings = TSettings::Instance().Snapshot();
        TSettings::Instance().Modify([](TSettingsValues& s) {
            // Black text on a white background lets the header test find text by pixel darkness.
            s.BackColor = 0xFFFFFF;
            s.TextColor = 0x000000;
            s.RecvColor = 0x00A000;
            s.SendColor = 0x0000C0;
        });
        TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(fDir.path()));
        TVelquarDB& db = TVelquarDB::Instance();
        // The lock is held across the insert below.
        TDBLock lock(db);
        db.ExecSQL(QStringLiteral(
            "INSERT INTO SPEEDTEST VALUES ('2024-01-16 10:00:00', 25, 5000000, 1000000, 6000000, "
            "2000000, '198.51.100.7', 'Amsterdam', 'Example Net'), ('2024-01-17 09:00:00', 0, "
            "1000000, 500000, 12000000, 3000000, NULL, NULL, NULL)"));
    }

    // Freeing the process-wide test and restoring the build config keeps the fake or empty config
    // from reaching later tests.
    void TearDown() override {
        FreeAutoSpeedTest();
        SetAutoSpeedTestConfig(TSpeedTestConfig::FromBuild());
        TVelquarDB::SetInstanceForTesting(nullptr);
        TSettings::Instance().Modify([this](TSettingsValues& s) { s = fSettings; });
    }

    // ttExportRaw gives the stored values as plain numbers, while ttExport gives the formatted
    // text shown to users.
    QString Cell(TfmSpeedTest& window, int row, int column, TVSTTextType type = ttExportRaw) {
        return window.stSpeedTest->CellText(window.stSpeedTest->Child(nullptr, row), column, type);
    }

    // WaitUntil is given a condition that never holds, so the whole timeout passes before it
    // returns.
    static void Pump(int ms) {
        WaitUntil([] { return false; }, ms);
    }

    QTemporaryDir fDir;
    TSettingsValues fSettings;
    // Records each message box and hands out queued Answers. It is declared before fScope, so it
    // is built first and destroyed last.
    TRecordingMessageSink fSink;
    TMessageSinkScope fScope{fSink};
};

TEST_F(SpeedTestWindow, SwitchPicksTheRatesWithoutReloading) {
    TfmSpeedTest window;
    ASSERT_EQ(window.stSpeedTest->RootNodeCount(), 2);
    // Row 0 is the newer result, and by default the switch shows the second pair of rates.
    EXPECT_EQ(Cell(window, 0, TfmSpeedTest::colDownload), "12000000") << "newest first, maxima";
    EXPECT_EQ(Cell(window, 0, TfmSpeedTest::colPing), "0");
    // A ping of 0 is kept as raw "0" but shows as empty text.
    EXPECT_EQ(Cell(window, 0, TfmSpeedTest::colPing, ttExport), "");
    EXPECT_EQ(Cell(window, 1, TfmSpeedTest::colTime), "2024-01-16 10:00");
    // Ping 25, 40 Mbit down and 8 up: the same inputs as the first rating case, giving 3 stars
    // shown as three U+2605 characters.
    EXPECT_EQ(Cell(window, 1, TfmSpeedTest::colRating), "3");
    EXPECT_EQ(Cell(window, 1, TfmSpeedTest::colRating, ttExport), QString(3, QChar(0x2605)));
    // Switching to index 0 shows the first pair of rates. The largest download shown then drops to
    // 5,000,000 (the older row).
    window.FSpeedSwitch->SetItemIndex(0);
    EXPECT_EQ(Cell(window, 0, TfmSpeedTest::colDownload), "1000000");
    EXPECT_EQ(Cell(window, 1, TfmSpeedTest::colUpload), "1000000");
    EXPECT_EQ(window.DownloadMaximum(), 5000000u);
}

TEST_F(SpeedTestWindow, UploadBeforeDownloadWithDisplayOrderOne) {
    TSettings::Instance().Modify([](TSettingsValues& s) { s.DisplayOrder = 1; });
    TfmSpeedTest window;
    QHeaderView* header = window.stSpeedTest->header();
    EXPECT_LT(header->visualIndex(TfmSpeedTest::colUpload),
              header->visualIndex(TfmSpeedTest::colDownload));
}

// "DownloadBewertung": the right-aligned rate title ran into the rating's title.
TEST_F(SpeedTestWindow, TheRatingTitleKeepsClearOfTheRateTitleBesideIt) {
    // The header is checked in both column orders, since either rate column can sit beside the
    // rating.
    for (const uint8_t order : {0, 1}) {
        TSettings::Instance().Modify([order](TSettingsValues& s) { s.DisplayOrder = order; });
        // German is set before the window is built, so its header titles are German; English is
        // restored right after the grab.
        Language().SetLanguage(QStringLiteral("German"));
        TfmSpeedTest window;
        window.show();
        QApplication::processEvents();
        QHeaderView* header = window.stSpeedTest->header();
        const QImage image = header->grab().toImage();
        Language().SetLanguage(QStringLiteral("English"));
        const int boundary = header->sectionViewportPosition(TfmSpeedTest::colRating);
        // A pixel column counts as text if any pixel in it is darker than gray 100.
        const auto textIn = [&](int x) {
            for (int y = 0; y < image.height(); ++y)
                if (qGray(image.pixel(x, y)) < 100)
                    return true;
            return false;
        };
        // Starting 3 px on each side of the rating section's left edge, the scan moves outward to
        // the nearest text. It stops at the image borders if none is found, and the gap between
        // the two must be at least one font height.
        int left = boundary - 3, right = boundary + 3;
        while (left > 0 && !textIn(left))
            --left;
        while (right < image.width() - 1 && !textIn(right))
            ++right;
        EXPECT_GE(right - left, header->fontMetrics().height()) << "display order " << int(order);
    }
}

TEST_F(SpeedTestWindow, ClearingNeedsOk) {
    TfmSpeedTest window;
    // A false answer cancels, so both rows stay. A true answer then clears them and disables
    // acClear, as there is nothing left to clear.
    fSink.Answers = {false};
    window.acClear->trigger();
    EXPECT_EQ(window.stSpeedTest->RootNodeCount(), 2);
    ASSERT_EQ(fSink.Messages.size(), 1);
    EXPECT_EQ(fSink.Messages[0].Kind, TMessageBoxKind::mbOkCancel);
    EXPECT_EQ(fSink.Messages[0].Caption, "Speed Meter") << "the window's caption";
    fSink.Answers = {true};
    window.acClear->trigger();
    EXPECT_EQ(window.stSpeedTest->RootNodeCount(), 0);
    EXPECT_FALSE(window.acClear->isEnabled());
}

TEST_F(SpeedTestWindow, AFailedLookupShowsItsErrorAndKeepsStartDisabled) {
    // An empty config makes the address lookup fail. Start stays disabled while Schedule and
    // Refresh stay usable.
    SetAutoSpeedTestConfig(TSpeedTestConfig{});
    TfmSpeedTest window;
    ASSERT_TRUE(WaitUntil([&] { return !window.FConnInfo->FAddressText.isEmpty(); }));
    EXPECT_EQ(window.FConnInfo->FAddressText, "The speed test service is not configured");
    EXPECT_FALSE(window.acStart->isEnabled());
    EXPECT_EQ(window.acStart->toolTip(), "Start");
    EXPECT_TRUE(window.acSchedule->isEnabled());
    EXPECT_EQ(window.acSchedule->toolTip(), "Run speed tests automatically");
    EXPECT_TRUE(window.acRefresh->isEnabled());
}

// The lookup had failed before: nothing comes to tell the window again.
TEST_F(SpeedTestWindow, OpenedAgainShowsTheFailedLookupAtOnce) {
    // The failed lookup outlives the first window, so a second window shows the error at once
    // without waiting.
    SetAutoSpeedTestConfig(TSpeedTestConfig{});
    {
        TfmSpeedTest first;
        ASSERT_TRUE(WaitUntil([&] { return !first.FConnInfo->FAddressText.isEmpty(); }));
    }
    TfmSpeedTest second;
    EXPECT_EQ(second.FConnInfo->FAddressText, "The speed test service is not configured");
    EXPECT_FALSE(second.acStart->isEnabled());
}

// Runs a test against the fake service and saves pictures of the window while it runs and
// after it when VQ_SCREENSHOT_DIR is set.
TEST_F(SpeedTestWindow, RunShowsProgressAndAddsTheResult) {
    TSpeedTestFake fake({{"meta", MetaJson()},
                         {"locations", LocationsJson()},
                         {"rate", TSpeedTestFake::kQuickRate}});
    // A non-empty Reason means the fake service could not be set up, so the test is skipped.
    if (!fake.Reason.isEmpty())
        GTEST_SKIP() << fake.Reason.toStdString();
    SetAutoSpeedTestConfig(fake.QuickRunConfig());
    TfmSpeedTest window;
    window.show();
    // The tooltip reads Start both before and after the lookup enables the action.
    EXPECT_EQ(window.acStart->toolTip(), "Start");
    ASSERT_TRUE(WaitUntil([&] { return window.acStart->isEnabled(); }));
    EXPECT_EQ(window.acStart->toolTip(), "Start");
    EXPECT_EQ(window.FConnInfo->FAddressText, "Your IP address: 198.51.100.7 Example Net");
    EXPECT_EQ(window.FConnInfo->FServerText, "Nearest testing server: Amsterdam NL");
    window.acStart->trigger();
    EXPECT_EQ(window.acStart->text(), "Stop");
    EXPECT_EQ(window.acStart->toolTip(), "Stop");
    // After 600 ms inside the download phase, Refresh must be disabled.
    ASSERT_TRUE(WaitUntil([] { return AutoSpeedTest().Phase() == spDownload; }));
    Pump(600);
    EXPECT_FALSE(window.acRefresh->isEnabled()) << "not while a phase runs";
    Pump(5000);
    const QString shots = qEnvironmentVariable("VQ_SCREENSHOT_DIR");
    if (!shots.isEmpty())
        window.grab().save(shots + QStringLiteral("/speedtest-running.png"));
    // Start's text returning to "Start" marks the end of the run. The new result becomes row 0
    // with the fake's 12 ms ping.
    ASSERT_TRUE(WaitUntil([&] { return window.acStart->text() == "Start"; }));
    EXPECT_TRUE(fSink.Messages.isEmpty()) << "a good run asks nothing";
    ASSERT_EQ(window.stSpeedTest->RootNodeCount(), 3);
    EXPECT_EQ(Cell(window, 0, TfmSpeedTest::colPing), "12");
    Pump(600);
    if (!shots.isEmpty())
        window.grab().save(shots + QStringLiteral("/speedtest-done.png"));
}

} // namespace
