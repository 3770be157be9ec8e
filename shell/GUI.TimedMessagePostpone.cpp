/*
 * The quota warning window, which adds a choice of when to remind again. The constructor puts
 * radio buttons and combo boxes into the base class's content layout. FormCreate then fills the
 * percentage list from the settings and the quota used so far, and it checks the stored kind of
 * reminder. Every close, by the user or by the countdown, runs StoreChoice. StoreChoice writes the
 * next notice time, the reminder kind and the threshold into the settings, then calls
 * SaveSettings. RemindSizes and RemindAt are static, so they compute without a window.
 */
#include "GUI.TimedMessagePostpone.h"

#include "Core.DateTime.h"
#include "Core.Quota.h"
#include "Core.Settings.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kSizeStep = 5;
constexpr int kFullQuota = 100;

} // namespace

TfmTimedMessagePostpone::TfmTimedMessagePostpone(QWidget* parent) : TfmTimedMessage(parent) {
    // SaveSettings is a public function object, so callers can replace what happens after the
    // choice is written.
    SaveSettings = [] {
        TSettings::Instance().Save();
    };

    RemindMeGroupBox = new QGroupBox(this);
    rbRemindTime = new QRadioButton(QStringLiteral("Remind me again in"), RemindMeGroupBox);
    cmbRemindTime = new QComboBox(RemindMeGroupBox);
    cmbRemindTime->addItems({QStringLiteral("One hour"), QStringLiteral("One day"),
                             QStringLiteral("Three days"), QStringLiteral("A week"),
                             QStringLiteral("Never in this period")});
    // The item order matches TRemindTime, which lets StoreChoice cast the index straight to it.
    cmbRemindTime->setCurrentIndex(rtOneHour);
    rbRemindSize =
        new QRadioButton(QStringLiteral("Remind me again when I have used"), RemindMeGroupBox);
    cmbRemindSize = new QComboBox(RemindMeGroupBox);

    auto* grid = new QGridLayout(RemindMeGroupBox);
    grid->addWidget(rbRemindTime, 0, 0);
    grid->addWidget(cmbRemindTime, 0, 1);
    grid->addWidget(rbRemindSize, 1, 0);
    grid->addWidget(cmbRemindSize, 1, 1);
    grid->setColumnStretch(1, 1);
    ContentLayout()->addWidget(RemindMeGroupBox);

    // Picking a value in either list also checks its radio button, so the choice and its kind stay
    // together.
    connect(cmbRemindTime, &QComboBox::activated, rbRemindTime,
            [this] { rbRemindTime->setChecked(true); });
    connect(cmbRemindSize, &QComboBox::activated, rbRemindSize,
            [this] { rbRemindSize->setChecked(true); });
    FormCreate();
}

QList<int> TfmTimedMessagePostpone::RemindSizes(int threshold, int64_t usedPercent) {
    // Only levels above both values are offered. For example, threshold 80 and 87% used give 100,
    // 95, 90; prepending turns these into 90, 95, 100. At 100% or more used, the list is empty.
    const int64_t passed = std::max<int64_t>(threshold, usedPercent);
    QList<int> sizes;
    for (int percent = kFullQuota; percent > passed && percent >= 0; percent -= kSizeStep)
        sizes.prepend(percent);
    return sizes;
}

TDateTime TfmTimedMessagePostpone::RemindAt(TRemindTime choice, TDateTime now,
                                            TDateTime periodLastDay) {
    switch (choice) {
    case rtOneHour:
        // TDateTime counts days in whole numbers, so the day choices add 1, 3 and 7, and the hour
        // adds a one-hour time fraction.
        return now + EncodeTime(1, 0, 0);
    case rtOneDay:
        return now + 1;
    case rtThreeDays:
        return now + 3;
    case rtAWeek:
        return now + 7;
    default:
        // rtNeverInThisPeriod, and any other value, give the last millisecond of the period's last
        // day.
        return DateOf(periodLastDay) + EncodeTime(23, 59, 59, 999);
    }
}

void TfmTimedMessagePostpone::FormCreate() {
    const TSettings& settings = TSettings::Instance();
    for (int percent : RemindSizes(settings.QuotaNotifyThreshold, Quota().UsedPercent()))
        cmbRemindSize->addItem(QString::number(percent) + QLatin1Char('%'), percent);
    // This selects the lowest level offered. On an empty list, the index stays at -1.
    cmbRemindSize->setCurrentIndex(0);
    // With every level passed only a time can be chosen: by default an hour from now.
    const bool levelsLeft = cmbRemindSize->count() > 0;
    rbRemindSize->setEnabled(levelsLeft);
    cmbRemindSize->setEnabled(levelsLeft);
    // Reminder type 0 means by time, the same value StoreChoice writes for a time choice.
    if (settings.QuotaReminderType == 0 || !levelsLeft)
        rbRemindTime->setChecked(true);
    else
        rbRemindSize->setChecked(true);
}

void TfmTimedMessagePostpone::StoreChoice() {
    TDateTime periodFrom = 0;
    TDateTime periodTo = 0;
    // Only the end of the period is used, as the last day for rtNeverInThisPeriod.
    Quota().GetPeriod(periodFrom, periodTo);
    const int timeChoice = cmbRemindTime->currentIndex();
    // Each item holds its percentage as data, so the threshold does not depend on the item's text.
    const int sizeChoice = cmbRemindSize->currentData().toInt();
    const bool byTime = rbRemindTime->isChecked();
    const bool bySize = rbRemindSize->isChecked();
    // The widgets are all read before Modify, so the lambda only writes values. If neither button
    // is checked, nothing changes, but the settings are still saved.
    TSettings::Instance().Modify([&](TSettingsValues& values) {
        if (byTime) {
            // With no time entry selected, the index is -1. The old notice time is then kept, but
            // the kind still becomes by time.
            if (timeChoice >= 0)
                values.QuotaNextNotify =
                    RemindAt(static_cast<TRemindTime>(timeChoice), Now(), periodTo);
            values.QuotaReminderType = 0;
        } else if (bySize) {
            // By percentage, the notice time becomes now and the chosen percentage becomes the new
            // threshold.
            values.QuotaNextNotify = Now();
            values.QuotaReminderType = 1;
            values.QuotaNotifyThreshold = sizeChoice;
        }
    });
    SaveSettings();
}

void TfmTimedMessagePostpone::closeEvent(QCloseEvent* event) {
    // The choice is stored before the base class stops the timer. This covers a close by the user
    // as well as one by the countdown.
    Guarded([this] { StoreChoice(); });
    TfmTimedMessage::closeEvent(event);
}
