/*
 * Tests the threading helpers, the usage totals, the hour status letters, the stored day model and
 * the exception routing. A test thread loops counting passes and waits between them, so tests can
 * time how fast termination or a wake ends that wait. Tests that replace the process-wide clock or
 * exception handler put back the default before they end, so later tests see the real ones. The
 * date checks pin the day numbering that stored values use: whole days since 1899-12-30, with the
 * time of day as the fraction.
 */
#include "Core.Common.h"
#include "Core.DateTime.h"

#include <QLocale>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

// Counts each pass and loops while WaitForNextPass returns true; with failFirstPass it throws on
// the first pass. The destructor terminates and joins, so the thread never outlives the object.
class SleepyThread : public TWaitableThread {
public:
    explicit SleepyThread(int intervalMs, bool failFirstPass = false)
        : fInterval(intervalMs), fFail(failFirstPass) {}
    ~SleepyThread() override { TerminateAndWait(); }

    std::atomic<int> passes{0};

protected:
    void DoExecute() override {
        do {
            ++passes;
            if (fFail)
                throw EVelquarError(QStringLiteral("pass failed"));
        } while (WaitForNextPass(fInterval));
    }

private:
    int fInterval;
    bool fFail;
};

using Clock = std::chrono::steady_clock;

TEST(WaitableThread, TerminatingWakesALongWaitAtOnce) {
    auto thread = std::make_unique<SleepyThread>(60'000);
    thread->start();
    // Spin until the first pass has run, so the thread is already inside its 60 s wait when timing
    // starts.
    while (thread->passes == 0)
        QThread::msleep(1);
    auto started = Clock::now();
    // Resetting runs the destructor's TerminateAndWait; finishing well under the 60 s interval
    // shows that termination cuts the wait short.
    thread.reset();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
}

TEST(WaitableThread, WakeStartsTheNextPassAtOnce) {
    SleepyThread thread(60'000);
    thread.start();
    while (thread.passes == 0)
        QThread::msleep(1);
    thread.Wake();
    // Poll for up to about 2 s; without the wake the second pass would come only after 60 s.
    for (int i = 0; i < 2000 && thread.passes < 2; ++i)
        QThread::msleep(1);
    EXPECT_EQ(thread.passes, 2);
}

TEST(AutoResetEvent, SignalsBeforeAWaitCountOnce) {
    TAutoResetEvent event;
    // Two signals before any wait leave a single pending signal: the first zero wait takes it and
    // the next waits time out.
    event.SetEvent();
    event.SetEvent();
    EXPECT_TRUE(event.WaitFor(0));
    EXPECT_FALSE(event.WaitFor(0));
    EXPECT_FALSE(event.WaitFor(20));
}

TEST(AutoResetEvent, ANegativeTimeOutWaitsUntilSignalled) {
    TAutoResetEvent event;
    auto waiter = std::async(std::launch::async, [&] { return event.WaitFor(-1); });
    // After 100 ms the waiter must still be blocked, since a negative time-out has no limit.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    event.SetEvent();
    EXPECT_TRUE(waiter.get());
}

TEST(WaitableThread, ExceptionEndsTheThreadSilently) {
    SleepyThread thread(10, true);
    thread.start();
    // The exception ends DoExecute after one pass; the thread still finishes in time and passes
    // stays at 1.
    ASSERT_TRUE(thread.wait(5000));
    EXPECT_EQ(thread.passes, 1);
    EXPECT_TRUE(thread.isFinished());
}

TEST(WaitableThread, RunsWithAFourMebibyteStack) {
    SleepyThread thread(10);
    EXPECT_EQ(thread.stackSize(), 4u * 1024 * 1024);
}

TEST(UsageTotals, TotalAndAddLeaveDatesAlone) {
    // The aggregate order is DayLo, DayHi, DateTo, DateFrom, DataIn, DataOut; Total is 1000 + 24 =
    // 1024. Add sums only the byte counts: 1000 + 10 and 24 + 20.
    TUsageTotals totals{1, 2, 3, 4, 1000, 24};
    EXPECT_EQ(totals.Total(), 1024);
    totals.Add(TUsageTotals{9, 9, 9, 9, 10, 20});
    EXPECT_EQ(totals.DataIn, 1010);
    EXPECT_EQ(totals.DataOut, 44);
    EXPECT_EQ(totals.DayLo, 1);
    EXPECT_EQ(totals.DayHi, 2);
    EXPECT_EQ(totals.DateTo, 3);
    EXPECT_EQ(totals.DateFrom, 4);
}

TEST(UsageTotals, RangeTextJoinsShortTimes) {
    TUsageTotals totals;
    // Both ends fall on the same day, so the text is the two short times joined by " - ".
    totals.DayLo = EncodeDate(2024, 5, 1) + EncodeTime(10, 0, 0);
    totals.DayHi = EncodeDate(2024, 5, 1) + EncodeTime(11, 0, 0);
    QLocale locale;
    EXPECT_EQ(totals.RangeText(), locale.toString(QTime(10, 0), QLocale::ShortFormat) + " - " +
                                      locale.toString(QTime(11, 0), QLocale::ShortFormat));
}

TEST(HourStatus, LettersRoundTrip) {
    for (THourStatus status : {hsOnPeakHour, hsOffPeakHour, hsIgnoreHour})
        EXPECT_EQ(HourStatusFromLetter(HourStatusLetter(status)), status);
    EXPECT_EQ(HourStatusLetter(hsOnPeakHour), 'P');
    EXPECT_EQ(HourStatusLetter(hsOffPeakHour), 'N');
    EXPECT_EQ(HourStatusLetter(hsIgnoreHour), 'I');
    EXPECT_FALSE(HourStatusFromLetter('X').has_value());
}

TEST(DateTime, MatchesTheStoredDayModel) {
    // Days count from 1899-12-30 as day 0, so 2024-01-01 is day 45292 and noon adds half a day.
    EXPECT_EQ(EncodeDate(2024, 1, 1), 45292.0);
    EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
    TDateTime noon = EncodeDate(2024, 1, 1) + EncodeTime(12, 0, 0);
    EXPECT_EQ(noon, 45292.5);
    EXPECT_EQ(ToQDateTime(noon), QDateTime(QDate(2024, 1, 1), QTime(12, 0)));
    EXPECT_EQ(DateOf(noon), 45292.0);
    EXPECT_EQ(HourOf(noon), 12);
}

TEST(DateTime, ClockCanBeReplaced) {
    SetClockForTesting([] { return QDateTime(QDate(2024, 1, 1), QTime(6, 0)); });
    // 6:00 is a quarter of a day, hence .25; Today drops the fraction.
    EXPECT_EQ(Now(), 45292.25);
    EXPECT_EQ(Today(), 45292.0);
    SetClockForTesting(nullptr);
}

TEST(Guarded, RoutesExceptionsToTheHandler) {
    QString seen;
    SetExceptionHandler([&seen](const QString& text) { seen = text; });
    Guarded([] { throw EVelquarError(QStringLiteral("Broken")); });
    EXPECT_EQ(seen, "Broken");
    Guarded([] { throw 42; });
    // Anything thrown that is not an EVelquarError reaches the handler as this fixed generic text.
    EXPECT_EQ(seen, "Unexpected exception occured");
    // Restore the default handler so later tests are not routed here.
    SetExceptionHandler(nullptr);
}

} // namespace
