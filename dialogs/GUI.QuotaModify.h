#pragma once

#include "GUI.BaseDialog.h"

#include <QString>

#include <cstdint>

class QComboBox;
class QLabel;
class QLineEdit;
class TQuota;

// An allowance as typed: a whole decimal number up to 2147483647; anything else (a fraction,
// a word, a negative number) gives 0.
uint32_t QuotaAllowanceOf(const QString& text);

// "Setup Quota": edits the quota's kind, hours, traffic, unit and allowances. The lists'
// indexes are the stored values of the quota's enumerations.
class TfmQuotaModify : public TfmBaseDialog {
    Q_OBJECT
public:
    explicit TfmQuotaModify(QWidget* parent = nullptr);

    // Shows the quota's definition.
    void LoadFrom(const TQuota& quota);
    // Writes the definition shown into the quota.
    void StoreTo(TQuota& quota) const;

    QComboBox* cmbQuotaKind;
    QComboBox* cmbQuotaHours;
    QComboBox* cmbQuotaTraffic;
    QComboBox* cmbAllowanceUnit;
    QLabel* lbOnPeakAllowance;
    QLineEdit* leOnPeakAllowance;
    QLabel* lbOffPeakAllowance;
    QLineEdit* leOffPeakAllowance;

private:
    // A flat rate has one allowance; on/off-peak shows the second.
    void cmbQuotaHoursChange();
};
