#pragma once

#include "Core.Common.h"
#include "GUI.TimedMessage.h"

#include <cstdint>
#include <functional>

class QComboBox;
class QGroupBox;
class QRadioButton;

// The quota warning: a timed message that also asks when to remind again, by time or by the
// percentage used, and stores the choice in the settings when it closes (by the user or by
// its countdown).
class TfmTimedMessagePostpone : public TfmTimedMessage {
    Q_OBJECT
public:
    // The entries of cmbRemindTime, in list order.
    enum TRemindTime { rtOneHour, rtOneDay, rtThreeDays, rtAWeek, rtNeverInThisPeriod };

    explicit TfmTimedMessagePostpone(QWidget* parent = nullptr);

    // The percentages that cmbRemindSize offers: the multiples of 5 from 0 to 100 above both
    // the threshold and the percentage already used; none once 100 is passed.
    static QList<int> RemindSizes(int threshold, int64_t usedPercent);
    // When the next quota notice may come for a choice of time, the quota period ending on
    // periodLastDay.
    static TDateTime RemindAt(TRemindTime choice, TDateTime now, TDateTime periodLastDay);

    // Stores the settings after the choice was written; by default TSettings::Save().
    std::function<void()> SaveSettings;

    QGroupBox* RemindMeGroupBox;
    QRadioButton* rbRemindTime;
    QComboBox* cmbRemindTime;
    QRadioButton* rbRemindSize;
    QComboBox* cmbRemindSize;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();
    void StoreChoice();
};
