/*
 * Drives the quota reminder window through its choices and checks what each choice writes back:
 * the next notification time, the reminder type and the notify threshold. The fixture sets up live
 * settings with a fixed clock and a usage database in a temporary folder. Use() records today's
 * usage as a share of the allowance. Show() replaces the window's save with a counter, so a test
 * can see that closing saved exactly once. Two table tests call the static RemindAt and
 * RemindSizes directly, without a window.
 */
#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.Quota.h"
#include "Core.Settings.h"
#include "DeferredDelete.h"
#include "GUI.TimedMessagePostpone.h"

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Every test's clock returns this instant, so reminder times can be compared exactly.
const QDateTime kNow(QDate(2026, 3, 5), QTime(10, 0, 0));

// The reminder on the live settings, a monthly flat quota of 1000 MB from the 1st on a real
// usage database with nothing used yet, the clock at kNow, and the settings' save recorded
// instead of written.
class QuotaReminder : public ::testing::Test {
protected:
    // The settings are snapshotted before any change, so the destructor can restore them whole.
    QuotaReminder() : fSaved(TSettings::Instance().Snapshot()) {
        // From here on, the code under test reads kNow as the current time; the destructor passes
        // nullptr to undo this.
        SetClockForTesting([] { return kNow; });
        TSettings::Instance().Modify([](TSettingsValues& v) {
            v.QuotaKind = qkMonthly;
            v.QuotaHours = qhFlatRate;
            v.QuotaTraffic = qtAll;
            v.QuotaUnit = quMB;
            v.QuotaOnPeakAllowance = 1000;
            v.MonthStartsOn = 1;
            v.QuotaNotifyThreshold = 75;
            // Type 0 opens the window on the time choice and type 1 opens it on the size choice,
            // as the first and third tests show.
            v.QuotaReminderType = 0;
            v.QuotaNextNotify = 0;
        });
        // A fresh database in the temporary folder replaces the shared instance for this test
        // only.
        TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(fDir.path()));
        // Use() inserts USAGE rows that refer to adapter 1 and user 1, so both are created here.
        Exec("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (1, 'eth0', 0, 'Wired', "
             "1); INSERT INTO USER (ID, NAME) VALUES (1, 'alice')");
    }
    ~QuotaReminder() override {
        // Reminder windows are closed and deleted before the quota instance and the database are
        // released; the settings and the clock are restored last.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<TfmTimedMessage*>(widget))
                widget->close();
        DeleteClosedWindows();
        TQuota::FreeInstance();
        TVelquarDB::SetInstanceForTesting(nullptr);
        TSettings::Instance().Modify([this](TSettingsValues& v) { v = fSaved; });
        SetClockForTesting(nullptr);
    }

    static void Exec(const QString& sql) {
        // The database lock is held while the statement runs.
        TDBLock lock(TVelquarDB::Instance());
        TVelquarDB::Instance().ExecSQL(sql);
    }
    // Records today's usage as that share of the allowance.
    static void Use(int percent) {
        uint64_t allowance = 0, offPeak = 0;
        // offPeak is read but not used; only the on-peak allowance scales the usage.
        Quota().GetAllowance(allowance, offPeak);
        // allowance / 100 is computed before multiplying, so any remainder of that division is
        // dropped; the row goes in at hour 9 of kNow's day.
        Exec(QString("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                     "VALUES (1, 1, '%1', 9, %2, 0)")
                 .arg(kNow.date().toString(Qt::ISODate))
                 .arg(allowance / 100 * percent));
    }

    TfmTimedMessagePostpone* Show() {
        auto* window = ShowTimedMessage<TfmTimedMessagePostpone>(60, "Your quota has been used");
        // ShowTimedMessage returns nullptr when another notice blocks it, so the hook is set only
        // on a real window; fSaves counts each save the window asks for.
        if (window)
            window->SaveSettings = [this] {
                ++fSaves;
            };
        return window;
    }
    static QStringList Items(const QComboBox& combo) {
        QStringList items;
        for (int i = 0; i < combo.count(); ++i)
            items << combo.itemText(i);
        return items;
    }
    // Its countdown runs out.
    static void LeaveAlone(TfmTimedMessagePostpone& window) {
        // Sixty ticks match the 60-second countdown that Show() starts, so the last tick closes
        // the window; DeleteClosedWindows then frees it, which makes a QPointer turn null.
        for (int i = 0; i < 60; ++i)
            window.CountDown();
        DeleteClosedWindows();
    }
    static void Choose(QComboBox& combo, int index) {
        // setCurrentIndex alone emits no activated signal, and a user's choice is what the window
        // is tested against, so the signal is emitted by hand.
        combo.setCurrentIndex(index);
        Q_EMIT combo.activated(index);
    }

    QTemporaryDir fDir;
    TSettingsValues fSaved;
    int fSaves = 0;
};

TEST_F(QuotaReminder, LeftAloneItClosesAfterItsCountdownAndRemindsInAnHour) {
    QPointer window = Show();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), "Notification") << "the window system adds the name";
    EXPECT_TRUE(window->rbRemindTime->isChecked());
    EXPECT_EQ(window->cmbRemindTime->currentText(), "One hour");
    LeaveAlone(*window);
    EXPECT_FALSE(window);
    // Leaving the window alone keeps the one-hour default: next notify is kNow plus 3600 s, the
    // type stays 0, the threshold stays 75, and the settings are saved once.
    EXPECT_DOUBLE_EQ(TSettings::Instance().QuotaNextNotify, ToDateTime(kNow.addSecs(3600)));
    EXPECT_EQ(TSettings::Instance().QuotaReminderType, 0);
    EXPECT_EQ(TSettings::Instance().QuotaNotifyThreshold, 75);
    EXPECT_EQ(fSaves, 1);
}

TEST_F(QuotaReminder, ChoosingAPercentageMovesTheThreshold) {
    TfmTimedMessagePostpone* window = Show();
    ASSERT_NE(window, nullptr);
    // With threshold 75 and nothing used, the offers are the 5% steps above 75.
    EXPECT_EQ(Items(*window->cmbRemindSize), (QStringList{"80%", "85%", "90%", "95%", "100%"}));
    // Index 3 is "95%"; choosing it also checks the size button.
    Choose(*window->cmbRemindSize, 3);
    EXPECT_TRUE(window->rbRemindSize->isChecked());
    window->close();
    // A size choice sets next notify to kNow itself, type 1 and threshold 95.
    EXPECT_DOUBLE_EQ(TSettings::Instance().QuotaNextNotify, ToDateTime(kNow));
    EXPECT_EQ(TSettings::Instance().QuotaReminderType, 1);
    EXPECT_EQ(TSettings::Instance().QuotaNotifyThreshold, 95);
    EXPECT_EQ(fSaves, 1);
}

TEST_F(QuotaReminder, ChoosingATimeChecksItsButtonAndNeverWaitsForTheNextBillingMonth) {
    TSettings::Instance().Modify([](TSettingsValues& v) { v.QuotaReminderType = 1; });
    TfmTimedMessagePostpone* window = Show();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->rbRemindSize->isChecked());
    // The never-in-this-period choice checks the time button even though the window opened on the
    // size choice.
    Choose(*window->cmbRemindTime, TfmTimedMessagePostpone::rtNeverInThisPeriod);
    EXPECT_TRUE(window->rbRemindTime->isChecked());
    window->close();
    // With MonthStartsOn 1, the reminder waits until the last millisecond of the current month,
    // and the type goes back to 0.
    EXPECT_EQ(ToQDateTime(TSettings::Instance().QuotaNextNotify),
              QDateTime(QDate(2026, 3, 31), QTime(23, 59, 59, 999)));
    EXPECT_EQ(TSettings::Instance().QuotaReminderType, 0);
}

// A level already passed would bring the notice back with the next minute's check.
TEST_F(QuotaReminder, OffersOnlyLevelsAboveWhatIsAlreadyUsed) {
    TSettings::Instance().Modify([](TSettingsValues& v) { v.QuotaNotifyThreshold = 50; });
    // With threshold 50 and 59% used, 55% is already passed, so the first offer is 60%.
    Use(59);
    TfmTimedMessagePostpone* window = Show();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(Items(*window->cmbRemindSize).first(), "60%");
}

TEST_F(QuotaReminder, OverTheQuotaItRemindsAnHourLater) {
    TSettings::Instance().Modify([](TSettingsValues& v) {
        v.QuotaNotifyThreshold = 100;
        v.QuotaReminderType = 1;
    });
    Use(120);
    QPointer window = Show();
    ASSERT_TRUE(window);
    // At 120% used, no step lies above the usage: the list is empty, the size button is disabled,
    // and the time button is checked despite type 1.
    EXPECT_EQ(window->cmbRemindSize->count(), 0);
    EXPECT_FALSE(window->rbRemindSize->isEnabled());
    EXPECT_TRUE(window->rbRemindTime->isChecked());
    LeaveAlone(*window);
    EXPECT_FALSE(window);
    // Left alone, it reminds one hour later and switches the type to 0.
    EXPECT_DOUBLE_EQ(TSettings::Instance().QuotaNextNotify, ToDateTime(kNow.addSecs(3600)));
    EXPECT_EQ(TSettings::Instance().QuotaReminderType, 0);
}

TEST_F(QuotaReminder, AQuotaWindowDropsPlainNoticesButNotTheOtherWayRound) {
    QPointer plain = ShowTimedMessage<TfmTimedMessage>(60, "log error");
    ASSERT_TRUE(plain);
    QPointer quota = Show();
    ASSERT_TRUE(quota);
    // A quota window may open over a plain notice, but a second quota window is refused.
    EXPECT_EQ(Show(), nullptr);
    plain->close();
    DeleteClosedWindows();
    // Even with the plain notice gone, the open quota window still refuses a new plain notice.
    EXPECT_EQ(ShowTimedMessage<TfmTimedMessage>(60, "second log error"), nullptr);
}

TEST(QuotaReminderTimes, CountFromNowOrToTheEndOfThePeriod) {
    // TDateTime counts days, so a date plus a time of day gives one instant. lastDay is the
    // period's final date at midnight.
    const TDateTime now = EncodeDate(2026, 3, 5) + EncodeTime(10, 0, 0);
    const TDateTime lastDay = EncodeDate(2026, 3, 31);
    const std::pair<TfmTimedMessagePostpone::TRemindTime, QDateTime> cases[] = {
        {TfmTimedMessagePostpone::rtOneHour, QDateTime(QDate(2026, 3, 5), QTime(11, 0))},
        {TfmTimedMessagePostpone::rtOneDay, QDateTime(QDate(2026, 3, 6), QTime(10, 0))},
        {TfmTimedMessagePostpone::rtThreeDays, QDateTime(QDate(2026, 3, 8), QTime(10, 0))},
        {TfmTimedMessagePostpone::rtAWeek, QDateTime(QDate(2026, 3, 12), QTime(10, 0))},
        {TfmTimedMessagePostpone::rtNeverInThisPeriod,
         QDateTime(QDate(2026, 3, 31), QTime(23, 59, 59, 999))},
    };
    // Time choices count from now: one hour, one day, three days or seven days later at the same
    // time of day. Never-in-this-period runs to 23:59:59.999 of lastDay.
    for (const auto& [choice, expected] : cases)
        EXPECT_EQ(ToQDateTime(TfmTimedMessagePostpone::RemindAt(choice, now, lastDay)), expected)
            << choice;
}

TEST(QuotaReminderSizes, OfferTheStepsAboveTheThresholdAndTheUsage) {
    // Every 5% step from 0 to 100, the expected offer when both the threshold and the usage are
    // below zero.
    const QList<int> all = {0,  5,  10, 15, 20, 25, 30, 35, 40, 45, 50,
                            55, 60, 65, 70, 75, 80, 85, 90, 95, 100};
    const struct {
        int Threshold;
        int64_t Used;
        QList<int> Sizes;
    } cases[] = {
        {75, 0, {80, 85, 90, 95, 100}},
        {77, 75, {80, 85, 90, 95, 100}},
        {50, 59, {60, 65, 70, 75, 80, 85, 90, 95, 100}},
        {75, 95, {100}},
        {95, 0, {100}},
        {99, 99, {100}},
        {75, 100, {}},
        {100, 100, {}},
        {150, 0, {}},
        {-3, -10, all},
        {INT_MIN, 0, all.mid(1)},
        {0, INT64_MIN, all.mid(1)},
    };
    // Each expected list holds the steps strictly above both the threshold and the usage, up to
    // 100. So 77 and 75 start at 80, 99 leaves only 100, and a usage of 100 or a threshold of 100
    // or 150 leaves none. INT_MIN with 0 used, and 0 with INT64_MIN, lose only the 0 step.
    for (const auto& c : cases)
        EXPECT_EQ(TfmTimedMessagePostpone::RemindSizes(c.Threshold, c.Used), c.Sizes)
            << c.Threshold << " " << c.Used;
}

} // namespace
