#pragma once

#include <QDialog>
#include <QList>
#include <QStringList>

class QLineEdit;
class QVBoxLayout;
class TfmModalButtons;

// The base of every dialog with OK and Cancel. Derived dialogs put their controls into
// pnContent; the button row sits below it. OK closes the dialog with Accepted only when
// Validate() agrees; Cancel and Escape reject it.
class TfmBaseDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kBorderWidth = 15;

    explicit TfmBaseDialog(QWidget* parent = nullptr);

    // Adds a button to the row, left of OK (TfmModalButtons::AddButton).
    QPushButton* AddButton(const QString& caption);

    // The required-field check: for each enabled control (its own flag) with a text (the
    // "text" property, or "currentText" of a combo box), in order, the first empty one shows "%s
    // must be specified" with its name, takes the focus and fails the check. Blanks count as text.
    bool CheckRequired(const QList<QWidget*>& controls, const QStringList& names);
    // CheckRequired over line edits, each named by the caption of the label whose buddy it is.
    bool ValidateRequired(const QList<QLineEdit*>& edits);

    QWidget* pnContent;
    TfmModalButtons* fmModalControls;

protected:
    // False keeps the dialog open; overridden by dialogs that check their input.
    virtual bool Validate();
    // Sets the result to Accepted, then back to none when Validate() fails. Dialogs that
    // are not modal override it and run their own OK handling after the base.
    virtual void OKButtonClick();

private:
    QString LabelCaptionOf(const QWidget& buddy) const;
};
