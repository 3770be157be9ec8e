/*
 * Builds the common dialog frame: a content widget stacked above the modal button row in a column
 * whose size is fixed by its contents. OK runs OKButtonClick, which consults Validate, and the
 * dialog closes as Accepted only when the result is still Accepted afterwards; Cancel rejects at
 * once. CheckRequired walks the given controls in order and stops at the first enabled one whose
 * text is empty, reporting it by name and focusing it. ValidateRequired builds those names from
 * the captions of the labels that have the edits as buddies.
 */
#include "GUI.BaseDialog.h"

#include "Core.Common.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "GUI.ModalButtonsFrame.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace {

// Result 0 is not Accepted, so the OK handler leaves the dialog open.
constexpr int kNoResult = 0;

bool OwnFlagEnabled(const QWidget& control) {
    // Qt sets WA_ForceDisabled only on a widget that was disabled itself, so a control that is
    // greyed out only because its parent is disabled still counts as enabled here.
    return !control.testAttribute(Qt::WA_ForceDisabled);
}

// The control's text, or an invalid value when it has none (combo boxes name it apart).
QVariant TextOf(const QWidget& control) {
    const QVariant text = control.property("text");
    return text.isValid() ? text : control.property("currentText");
}

} // namespace

TfmBaseDialog::TfmBaseDialog(QWidget* parent) : QDialog(parent) {
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setSizeGripEnabled(false);

    pnContent = new QWidget(this);
    fmModalControls = new TfmModalButtons(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kBorderWidth, kBorderWidth, kBorderWidth, kBorderWidth);
    layout->addWidget(pnContent, 1);
    layout->addWidget(fmModalControls);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(fmModalControls->btOK, &QPushButton::clicked, this, [this] {
        // The result is read after OKButtonClick, so an override that leaves it at anything other
        // than Accepted keeps the dialog open.
        Guarded([this] {
            OKButtonClick();
            if (result() == QDialog::Accepted)
                accept();
        });
    });
    connect(fmModalControls->btCancel, &QPushButton::clicked, this, &QDialog::reject);
}

QPushButton* TfmBaseDialog::AddButton(const QString& caption) {
    return fmModalControls->AddButton(caption);
}

bool TfmBaseDialog::Validate() {
    return true;
}

void TfmBaseDialog::OKButtonClick() {
    setResult(QDialog::Accepted);
    if (!Validate())
        setResult(kNoResult);
}

bool TfmBaseDialog::CheckRequired(const QList<QWidget*>& controls, const QStringList& names) {
    for (qsizetype i = 0; i < controls.size(); ++i) {
        QWidget* control = controls[i];
        const QVariant text = TextOf(*control);
        // Controls with no text property are skipped, and so are texts of blanks only, since they
        // are not empty.
        if (!OwnFlagEnabled(*control) || !text.isValid() || !text.toString().isEmpty())
            continue;
        ShowInfo(
            Language().TranslateFormat(QStringLiteral("%s must be specified"), {names.value(i)}));
        control->setFocus(Qt::OtherFocusReason);
        return false;
    }
    return true;
}

bool TfmBaseDialog::ValidateRequired(const QList<QLineEdit*>& edits) {
    QList<QWidget*> controls;
    QStringList names;
    for (QLineEdit* edit : edits) {
        controls.append(edit);
        names.append(LabelCaptionOf(*edit));
    }
    return CheckRequired(controls, names);
}

QString TfmBaseDialog::LabelCaptionOf(const QWidget& buddy) const {
    // The first label whose buddy is this control wins; with no such label the name is empty.
    for (const QLabel* label : findChildren<QLabel*>()) {
        if (label->buddy() == &buddy)
            return QString(label->text()).remove(QRegularExpression(QStringLiteral("&(?!&)")));
    }
    return {};
}
