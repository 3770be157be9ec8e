/*
 * Shows a checkbox and a minutes up-down for automatic speed tests. Each keystroke in the
 * up-down's own edit is checked again, so OK is off while the text is not a whole number from 5 to
 * 1440. ScheduleSpeedTests fills the dialog from a settings snapshot and writes both values back
 * only after OK.
 */
#include "GUI.SchedSpeedTest.h"

#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.Settings.h"
#include "GUI.ModalButtonsFrame.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// An up-down whose edit the dialog checks itself.
class TIntervalSpinBox : public QSpinBox {
public:
    using QSpinBox::QSpinBox;
    // Exposes the protected line edit so the dialog can watch the raw typed text rather than the
    // spin box's committed value.
    QLineEdit* Edit() const { return lineEdit(); }
};

} // namespace

TfmSchedSpeedTest::TfmSchedSpeedTest(QWidget* parent) : TfmBaseDialog(parent) {
    setWindowTitle(Language().Translate(QStringLiteral("Scheduled Speed Tests")));
    resize(562, 220);
    auto* layout = new QVBoxLayout(pnContent);
    auto* note = new QLabel(Language().Translate(QStringLiteral(
                                "Here you can schedule speed tests to run automatically. Please "
                                "note this will use a share of your usage allowance.")),
                            pnContent);
    note->setWordWrap(true);
    layout->addWidget(note);
    auto* group = new QGroupBox(Language().Translate(QStringLiteral("Settings")), pnContent);
    auto* row = new QHBoxLayout(group);
    cbEnabled = new QCheckBox(
        Language().Translate(QStringLiteral("Perform a speed test every (minutes)")), group);
    udInterval = new TIntervalSpinBox(group);
    // The cast reaches Edit() on the subclass made just above; edInterval is the spin box's own
    // edit, not a separate control.
    edInterval = static_cast<TIntervalSpinBox*>(udInterval)->Edit();
    udInterval->setRange(kMinMinutes, kMaxMinutes);
    udInterval->setSingleStep(5);
    row->addWidget(cbEnabled);
    row->addWidget(udInterval);
    row->addStretch();
    layout->addWidget(group);
    layout->addStretch();
    // OK follows every keystroke: typing "3" turns OK off until a second digit makes "30".
    connect(edInterval, &QLineEdit::textChanged, this,
            [this] { Guarded([this] { edIntervalChange(); }); });
}

bool TfmSchedSpeedTest::IntervalTextValid(const QString& text) {
    bool ok = false;
    // Blanks around the number are allowed; "" or "abc" fail toInt and give false.
    const int minutes = text.trimmed().toInt(&ok);
    return ok && minutes >= kMinMinutes && minutes <= kMaxMinutes;
}

void TfmSchedSpeedTest::edIntervalChange() {
    fmModalControls->btOK->setEnabled(IntervalTextValid(edInterval->text()));
}

void ScheduleSpeedTests(QWidget* parent) {
    TfmSchedSpeedTest dialog(parent);
    const TSettingsValues settings = TSettings::Instance().Snapshot();
    dialog.cbEnabled->setChecked(settings.EnableAutoSpeedTest);
    // setValue clamps into 5..1440, so a stored 2 is shown as 5, and saved as 5 after OK.
    dialog.udInterval->setValue(settings.AutoSpeedTestMinutes);
    if (ExecDialog(dialog) != QDialog::Accepted)
        return;
    TSettings::Instance().Modify([&dialog](TSettingsValues& s) {
        s.EnableAutoSpeedTest = dialog.cbEnabled->isChecked();
        s.AutoSpeedTestMinutes = dialog.udInterval->value();
    });
    TSettings::Instance().Save();
}
