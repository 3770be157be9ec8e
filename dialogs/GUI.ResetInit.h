#pragma once

#include "GUI.BaseDialog.h"
#include "GUI.UsageReport.h"

#include <QString>

#include <cstdint>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;

// The bytes an amount stands for: text, a whole decimal number of the unit (0 KB, 1 MB,
// 2 GB) in kilos of 1024 (volumeMult 0) or 1000 (volumeMult 1). Anything that is not a
// number, a negative number, a result beyond 64 bits and any other volumeMult give 0.
uint64_t ResetAmountBytes(const QString& text, int unitIndex, uint8_t volumeMult);
// The translated "Are you sure you want to reset all statistics for", then the caption in
// single quotes (its quotes doubled) and "?": ... for 'O''Brien'?
QString ResetWarningText(const QString& userCaption);

// Confirms a reset of the usage statistics of one user (or all) and takes the traffic they
// start from again. The amounts can be entered only while an adapter is active.
class TfmResetInit : public TfmBaseDialog {
    Q_OBJECT
public:
    TfmResetInit(const QString& userCaption, bool anyAdapterActive, QWidget* parent = nullptr);

    uint64_t ReceivedBytes() const;
    uint64_t SentBytes() const;

    QLabel* lbWarning;
    QGroupBox* gbResetTo;
    QLineEdit* leBytesIn;
    QComboBox* cmbBytesUnitIn;
    QLineEdit* leBytesOut;
    QComboBox* cmbBytesUnitOut;

private:
    uint64_t AmountOf(const QLineEdit& edit, const QComboBox& unit) const;
};

// Runs the dialog modally over parent, the amounts enabled while the process-wide registry
// has an active adapter: the amounts to start from, or nothing when declined.
std::optional<TUsageReportHooks::TResetAmounts> RunResetInit(QWidget* parent,
                                                             const QString& userCaption);
