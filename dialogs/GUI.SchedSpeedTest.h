#pragma once

#include "GUI.BaseDialog.h"

#include <QSpinBox>

class QCheckBox;
class QLineEdit;

// Asks whether and how often speed tests run by themselves.
class TfmSchedSpeedTest : public TfmBaseDialog {
    Q_OBJECT
public:
    static constexpr int kMinMinutes = 5;
    static constexpr int kMaxMinutes = 1440;

    explicit TfmSchedSpeedTest(QWidget* parent = nullptr);

    // True when the text is a whole number of minutes within the bounds.
    static bool IntervalTextValid(const QString& text);

    QCheckBox* cbEnabled;
    QLineEdit* edInterval;
    QSpinBox* udInterval;

    void edIntervalChange();
};

// Shows the dialog with the settings; OK takes them back and saves all settings.
void ScheduleSpeedTests(QWidget* parent);
