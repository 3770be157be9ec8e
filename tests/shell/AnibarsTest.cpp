/*
 * Tests the animated bar code in three groups. AnimatedBarHeight turns a position, maximum and
 * client height into a bar height in pixels. TProgressBarMover glides to a target in five steps,
 * stepped by hand and by its own thread. TBarPanel lays out, paints and gates steps for two bars,
 * and is freed while steps are still queued. The mover tests record each position reported through
 * OnStep. The panel tests grab the rendered widget and read single pixels back as TColor.
 */
#include "Core.Color.h"
#include "GUI.Anibars.h"
#include "TestNames.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

struct TBarHeightCase {
    uint64_t Position;
    uint64_t Maximum;
    int ClientHeight;
    int Expected;
};

// Lets gtest print a case as "position of maximum in height" in failure messages.
void PrintTo(const TBarHeightCase& c, std::ostream* out) {
    *out << c.Position << " of " << c.Maximum << " in " << c.ClientHeight;
}

class AnimatedBarHeightTest : public ::testing::TestWithParam<TBarHeightCase> {};

TEST_P(AnimatedBarHeightTest, GrowsFromBottomWithinTheClient) {
    const auto& c = GetParam();
    EXPECT_EQ(AnimatedBarHeight(c.Position, c.Maximum, c.ClientHeight), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnimatedBarHeightTest,
    ::testing::Values(TBarHeightCase{500, 0, 100, 0},       // no maximum: empty
                      TBarHeightCase{0, 1000, 100, 0},      // nothing to show
                      TBarHeightCase{500, 1000, 100, 50},   // half
                      TBarHeightCase{5000, 1000, 100, 100}, // above the maximum: full
                      TBarHeightCase{1, 8, 100, 12},        // 12.5 rounds half to even
                      TBarHeightCase{3, 8, 100, 38},        // 37.5 rounds half to even
                      TBarHeightCase{1000, 1000, 0, 0}),
    NamedBy([](const TBarHeightCase& c) {
        // Names such as "500_of_1000" are unique across this table, which gtest requires of
        // parameter names.
        return std::to_string(c.Position) + "_of_" + std::to_string(c.Maximum);
    })); // no client

// Runs the mover's steps by hand and records every position it reports.
class MoverTest : public ::testing::Test {
protected:
    MoverTest() {
        // Records every reported position, so tests compare the whole sequence of steps.
        mover.OnStep = [this](TProgressBarMover&, uint64_t position) {
            positions.push_back(position);
        };
    }
    void Steps(int count) {
        for (int i = 0; i < count; ++i)
            mover.Step();
    }

    TProgressBarMover mover; // not started: nothing else steps it
    std::vector<uint64_t> positions;
};

TEST_F(MoverTest, GlidesToATargetInFiveSteps) {
    mover.SetTarget(1000);
    Steps(5);
    EXPECT_EQ(positions, (std::vector<uint64_t>{200, 400, 600, 800, 1000}));
    // Once the mover arrives, From holds the reached target. A later target glides from there.
    EXPECT_EQ(mover.From(), 1000u);
}

TEST_F(MoverTest, ShrinkingBarStepsDownWithoutWrapping) {
    mover.SetTarget(1000);
    Steps(5);
    positions.clear();
    mover.SetTarget(0);
    Steps(5);
    EXPECT_EQ(positions, (std::vector<uint64_t>{800, 600, 400, 200, 0}));
    positions.clear();
    // After gliding up to UINT64_MAX and back down to 3, no reported position may fall below 3.
    // Such a value would show up as a wrapped subtraction.
    mover.SetTarget(UINT64_MAX); // the full range both ways
    Steps(5);
    mover.SetTarget(3);
    Steps(5);
    EXPECT_EQ(positions.back(), 3u);
    for (uint64_t position : positions)
        EXPECT_GE(position, 3u);
}

TEST_F(MoverTest, ReachedTargetStaysPut) {
    mover.SetTarget(1000);
    Steps(5);
    // Setting the target already reached adds no steps. The counter stays at 5 and no further
    // positions are reported.
    mover.SetTarget(1000);
    Steps(7);
    EXPECT_EQ(positions.size(), 5u);
    EXPECT_EQ(mover.Counter(), 5);
}

TEST_F(MoverTest, CounterRunsOnAcrossTargets) {
    mover.SetTarget(1000);
    Steps(2);              // 200, 400; counter 2
    mover.SetTarget(2000); // from the previous target, 1000
    Steps(3);
    // The counter goes on from 2, so the next three steps are fifths 3 to 5 of the way from 1000
    // to 2000: 1000 + 1000·3/5 = 1600, then 1800 and 2000.
    EXPECT_EQ(positions, (std::vector<uint64_t>{200, 400, 1600, 1800, 2000}));
}

TEST_F(MoverTest, NoEventNoStep) {
    mover.OnStep = nullptr;
    mover.SetTarget(1000);
    mover.Step();
    // Without OnStep a step does not count at all.
    EXPECT_EQ(mover.Counter(), 0);
}

// Processes events until the predicate holds or the time is up.
template <class Pred> bool WaitFor(Pred pred, int timeoutMs) {
    // Same as WaitUntil in SpeedTestFake.h, but timed with QElapsedTimer.
    QElapsedTimer timer;
    timer.start();
    while (!pred() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return pred();
}

TEST(MoverThread, QueuesOneStepEveryFifthOfASecond) {
    TProgressBarMover mover;
    std::vector<std::pair<uint64_t, qint64>> steps;
    QElapsedTimer clock;
    mover.OnStep = [&](TProgressBarMover& self, uint64_t position) {
        // Steps reach OnStep through the event loop of the thread the mover object belongs to,
        // here the test's own, which WaitFor pumps.
        EXPECT_EQ(QThread::currentThread(), self.thread());
        steps.emplace_back(position, clock.elapsed());
    };
    mover.SetTarget(1000);
    clock.start();
    mover.start();
    ASSERT_TRUE(WaitFor([&] { return steps.size() >= 5; }, 5000));
    std::vector<uint64_t> positions;
    for (const auto& step : steps)
        positions.push_back(step.first);
    EXPECT_EQ(positions, (std::vector<uint64_t>{200, 400, 600, 800, 1000}));
    // Five waits of 200 ms: the last step cannot come before a second has passed.
    EXPECT_GE(steps.back().second, 950);
}

// A bar at rest costs no wake-ups: the thread queues steps only while the value moves.
TEST(MoverThread, SleepsAtRest) {
    TProgressBarMover mover;
    std::vector<uint64_t> positions;
    mover.OnStep = [&](TProgressBarMover&, uint64_t position) {
        positions.push_back(position);
    };
    mover.start();
    WaitFor([] { return false; }, 600);
    // After 600 ms at rest nothing is queued.
    EXPECT_EQ(mover.Queued(), 0);
    mover.SetTarget(1000);
    ASSERT_TRUE(WaitFor([&] { return positions.size() >= 5; }, 5000));
    EXPECT_EQ(positions, (std::vector<uint64_t>{200, 400, 600, 800, 1000}));
    const int32_t landed = mover.Queued();
    mover.SetTarget(1000); // the same target again, as each second without traffic
    WaitFor([] { return false; }, 600);
    // One step may still be on its way from the moment the value landed, but no new ones follow.
    EXPECT_LE(mover.Queued(), landed + 1) << "at most the step on its way as the value landed";
    EXPECT_EQ(positions.size(), 5u);
}

class BarPanelTest : public ::testing::Test {
protected:
    BarPanelTest() {
        panel->resize(30, 100);
        panel->SetBackColor(kBack);
        panel->SetRecvColor(kRecv);
        panel->SetSendColor(kSend);
    }
    // Each call grabs a fresh rendering of the whole panel and reads a single pixel from it.
    TColor At(int x, int y) { return FromQColor(panel->grab().toImage().pixelColor(x, y)); }

    static constexpr TColor kBack = 0x202020, kRecv = 0x0000FF, kSend = 0x00FF00;
    std::unique_ptr<TBarPanel> panel = std::make_unique<TBarPanel>();
};

TEST_F(BarPanelTest, BarsAreHalfTheWidthLessTwoAndTheSentBarTwoPixelsRightOfTheOther) {
    panel->show();
    // With a width of 30, each bar is 30/2 − 2 = 13 pixels wide.
    EXPECT_EQ(panel->RecvBar().geometry(), QRect(0, 0, 13, 100));
    EXPECT_EQ(panel->SendBar().geometry(), QRect(15, 0, 13, 100)) << "2 pixels right of it";
}

TEST_F(BarPanelTest, PaintsEachBarFromTheBottom) {
    panel->SetRecvMax(1000);
    panel->SetSendMax(0); // no maximum: nothing drawn whatever the value
    panel->RecvBar().SetPosition(250);
    panel->SendBar().SetPosition(250);
    // 250 of 1000 in 100 pixels is 25 rows from the bottom, rows 75 to 99. So row 76 is bar colour
    // and row 74 is background.
    EXPECT_EQ(At(5, 99), kRecv);
    EXPECT_EQ(At(5, 76), kRecv);
    EXPECT_EQ(At(5, 74), kBack);
    EXPECT_EQ(At(15, 99), kBack); // the gap between the bars
    EXPECT_EQ(At(25, 99), kBack);
    panel->SetSendMax(100);
    EXPECT_EQ(At(25, 0), kSend); // above the maximum: full height
}

TEST_F(BarPanelTest, GradientRunsFromTheGradientColourDown) {
    panel->SetGradientColor(0xFFFFFF);
    panel->SetGradient(true);
    // Row 1 near the top must be brighter than row 98 near the bottom.
    EXPECT_GT(Luminance(At(15, 1)), Luminance(At(15, 98)));
}

TEST_F(BarPanelTest, StepsMoveTheBarsOnlyWhileShown) {
    panel->SetRecvValue(1000);
    panel->RecvMover().Step();
    EXPECT_EQ(panel->RecvBar().Position(), 0u);
    panel->show();
    panel->RecvMover().Step();
    // 400 is two fifths of 1000, so the step taken while hidden still advanced the mover, though
    // the bar did not move.
    EXPECT_EQ(panel->RecvBar().Position(), 400u);
}

TEST_F(BarPanelTest, FreedPanelDropsQueuedSteps) {
    panel->show();
    panel->SetRecvMax(1000);
    panel->SetRecvValue(1000);
    panel->SetSendValue(1000);
    QPointer<TAnimatedBar> bar = &panel->RecvBar();
    // The events are not pumped during the sleep, so the steps posted by the movers pile up
    // unprocessed.
    QThread::msleep(700); // the movers queue steps that nobody runs yet
    panel.reset();
    EXPECT_TRUE(bar.isNull());
    // The test passes if processing the leftover steps after the panel is freed touches nothing
    // and does not crash.
    QCoreApplication::processEvents(); // the queued steps find nothing to move
    QCoreApplication::sendPostedEvents();
}

} // namespace
