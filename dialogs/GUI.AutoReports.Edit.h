#pragma once

#include "GUI.BaseDialog.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class TAutoReport;

// Edits one automatic report: how it is delivered, to which target, in which format and how
// often. The caller loads a report, shows the dialog and, on OK, stores it back.
class TfmAutoReportsEdit : public TfmBaseDialog {
    Q_OBJECT
public:
    explicit TfmAutoReportsEdit(QWidget* parent = nullptr);

    // Selects the report's output, period and format (values out of range keep the item)
    // and shows its target.
    void LoadReport(const TAutoReport& report);
    // Sets the output, target, period and format; a combo box without selection leaves its
    // field. Identity, last run and state stay as they are.
    void StoreReport(TAutoReport& report) const;
    // The state of the target row for the selected type.
    void UpdateTargetControls();
    void sbBrowseClick();
    void btEmailSettingsClick();

    QComboBox* cmbReportType;
    QLabel* lbReportTarget;
    QLineEdit* leReportTarget;
    QToolButton* sbBrowse;
    QComboBox* cmbReportFormat;
    QComboBox* cmbReportFrequency;
    QPushButton* btEmailSettings;

protected:
    bool Validate() override;
};
