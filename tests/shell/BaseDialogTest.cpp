/*
 * Tests TfmBaseDialog through TTestDialog, whose Validate result a test sets and whose calls it
 * counts. OK closes the dialog as accepted only when validation passes, Cancel rejects without
 * validating, and a modal exec ends by either button. The required-field checks report through the
 * recording sink the fixture installs for each test, so each message's text and kind can be
 * compared. The remaining tests measure layout: width against a long title, the buttons' order,
 * spacing and size, and Tab order.
 */
#include "Core.Dialogs.h"
#include "GUI.BaseDialog.h"
#include "GUI.ModalButtonsFrame.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// A dialog with two labelled edits whose check the test decides.
class TTestDialog : public TfmBaseDialog {
public:
    // The edits and labels go on pnContent, the base's content panel; the label buddies give
    // ValidateRequired its field names, as the tests expect: "&Host" is reported as "Host" and
    // "User && group" as "User & group".
    TTestDialog() {
        leHost = new QLineEdit(pnContent);
        leUser = new QLineEdit(pnContent);
        auto* lbHost = new QLabel(QStringLiteral("&Host"), pnContent);
        lbHost->setBuddy(leHost);
        auto* lbUser = new QLabel(QStringLiteral("User && group"), pnContent);
        lbUser->setBuddy(leUser);
        auto* form = new QFormLayout(pnContent);
        form->addRow(lbHost, leHost);
        form->addRow(lbUser, leUser);
    }

    // Valid decides what Validate returns; Validations counts its calls, so a test can tell
    // whether a button ran the check at all.
    bool Valid = true;
    int Validations = 0;
    QLineEdit* leHost;
    QLineEdit* leUser;

protected:
    bool Validate() override {
        ++Validations;
        return Valid;
    }
};

class BaseDialog : public ::testing::Test {
protected:
    // Members start in declaration order, so Scope gets an already built Sink and Dialog is made
    // with the scope in place; they are destroyed in reverse.
    TRecordingMessageSink Sink;
    TMessageSinkScope Scope{Sink};
    TTestDialog Dialog;

    QStringList Messages() const {
        QStringList texts;
        for (const auto& message : Sink.Messages)
            texts.append(message.Text);
        return texts;
    }
};

// A long title does not widen the dialog: it is as wide as its controls.
TEST_F(BaseDialog, IsAsWideAsItsControlsWhateverItsTitle) {
    Dialog.setWindowTitle(QStringLiteral("Passworteingabe für die Einstellungen von Velquar"));
    Dialog.adjustSize();
    // The width after adjustSize comes from the controls alone; showing the dialog must not widen
    // it to fit the title.
    const int byControls = Dialog.width();
    Dialog.show();
    EXPECT_EQ(Dialog.width(), byControls);
}

TEST_F(BaseDialog, OkClosesWithAcceptedOnlyWhenValid) {
    Dialog.Valid = false;
    Dialog.show();
    // With Valid false, OK runs Validate once and the dialog stays shown.
    Dialog.fmModalControls->btOK->click();
    EXPECT_TRUE(Dialog.isVisible());
    EXPECT_EQ(Dialog.result(), 0);

    Dialog.Valid = true;
    Dialog.fmModalControls->btOK->click();
    EXPECT_FALSE(Dialog.isVisible());
    EXPECT_EQ(Dialog.result(), QDialog::Accepted);
    EXPECT_EQ(Dialog.Validations, 2);
}

TEST_F(BaseDialog, ModalRunEndsByButtons) {
    // A zero-delay timer fires only once exec's event loop runs, so Cancel is clicked from inside
    // the modal run; Validations stays 0 because Cancel does not validate.
    QTimer::singleShot(0, Dialog.fmModalControls->btCancel, &QPushButton::click);
    EXPECT_EQ(Dialog.exec(), QDialog::Rejected);
    EXPECT_EQ(Dialog.Validations, 0);

    Dialog.Valid = false;
    QTimer::singleShot(0, Dialog.fmModalControls->btOK, &QPushButton::click);
    // This fires after the first OK has failed the check: it sets Valid and clicks OK again, so
    // exec returns Accepted after two validations.
    QTimer::singleShot(10, [this] {
        EXPECT_TRUE(Dialog.isVisible()) << "a failed check keeps the dialog open";
        Dialog.Valid = true;
        Dialog.fmModalControls->btOK->click();
    });
    EXPECT_EQ(Dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(Dialog.Validations, 2);
}

TEST_F(BaseDialog, RequiredCheckReportsOnlyTheFirstEmptyFieldAndFocusesIt) {
    EXPECT_FALSE(Dialog.ValidateRequired({Dialog.leHost, Dialog.leUser}));
    EXPECT_EQ(Messages(), QStringList{QStringLiteral("Host must be specified")});
    EXPECT_EQ(Sink.Messages.front().Kind, TMessageBoxKind::mbInfo);
    EXPECT_EQ(Dialog.focusWidget(), Dialog.leHost);

    // Three spaces are not empty text, so Host passes and User becomes the first empty field.
    Dialog.leHost->setText(QStringLiteral("   "));
    EXPECT_FALSE(Dialog.ValidateRequired({Dialog.leHost, Dialog.leUser})) << "blanks count as text";
    EXPECT_EQ(Messages().last(), QStringLiteral("User & group must be specified"));
    EXPECT_EQ(Dialog.focusWidget(), Dialog.leUser);
}

TEST_F(BaseDialog, RequiredCheckSkipsDisabledFieldsAndControlsWithoutText) {
    // The plain widget has no text to check, and leHost is disabled, so neither is reported.
    auto* plain = new QWidget(Dialog.pnContent);
    Dialog.leHost->setEnabled(false);
    EXPECT_TRUE(Dialog.CheckRequired({Dialog.leHost, plain},
                                     {QStringLiteral("Host"), QStringLiteral("Plain")}));
    EXPECT_TRUE(Sink.Messages.isEmpty());
}

TEST_F(BaseDialog, RequiredCheckReadsTheTextOfAComboBox) {
    auto* list = new QComboBox(Dialog.pnContent);
    const QList<QWidget*> controls{list};
    const QStringList names{QStringLiteral("Server")};
    EXPECT_FALSE(Dialog.CheckRequired(controls, names));
    EXPECT_EQ(Messages(), QStringList{QStringLiteral("Server must be specified")});
    // A combo box with one item shows it as its current text, so the check now passes.
    list->addItem(QStringLiteral("smtp"));
    EXPECT_TRUE(Dialog.CheckRequired(controls, names));
}

TEST_F(BaseDialog, RequiredCheckLooksAtTheFieldsOwnFlag) {
    // Disabling the parent makes leHost report itself disabled, but its own flag stays clear, so
    // it is still checked and fails as empty.
    Dialog.pnContent->setEnabled(false);
    EXPECT_FALSE(Dialog.CheckRequired({Dialog.leHost}, {QStringLiteral("Host")}))
        << "a field disabled only through its parent is still checked";
}

TEST_F(BaseDialog, ButtonsRunRightToLeftAndAddedButtonsMatchOk) {
    Dialog.fmModalControls->btOK->setText(QStringLiteral("A much longer OK caption"));
    Dialog.adjustSize();
    QPushButton* added = Dialog.AddButton(QStringLiteral("Test"));
    Dialog.show();
    // Flushes pending layout events so the geometries read below are final.
    QCoreApplication::sendPostedEvents();
    const auto* buttons = Dialog.fmModalControls;
    const int cancelLeft = buttons->btCancel->geometry().left();
    const int okLeft = buttons->btOK->geometry().left();
    EXPECT_LT(buttons->btOK->geometry().right(), cancelLeft);
    EXPECT_LT(added->geometry().right(), okLeft);
    // The -1 is there because QRect::right is left plus width minus one.
    EXPECT_EQ(cancelLeft - buttons->btOK->geometry().right() - 1, TfmModalButtons::kButtonSpacing);
    EXPECT_EQ(buttons->btCancel->geometry().right(), buttons->fpFlowPanel->width() - 1)
        << "Cancel sits at the right edge";
    EXPECT_GE(added->width(), buttons->btOK->width());
    EXPECT_GE(added->height(), buttons->btOK->height());
    EXPECT_TRUE(buttons->btOK->isDefault());
}

// Password, Apply, OK, Cancel on screen: Tab takes them in that order.
TEST_F(BaseDialog, TabGoesThroughTheButtonsAsTheyRead) {
    QPushButton* apply = Dialog.AddButton(QStringLiteral("Apply"));
    QPushButton* password = Dialog.AddButton(QStringLiteral("Password..."));
    Dialog.show();
    Dialog.activateWindow();
    // Tab is only sent once the dialog is the active window.
    ASSERT_TRUE(QTest::qWaitFor([this] { return QApplication::activeWindow() == &Dialog; }));
    password->setFocus();
    QList<QWidget*> order{QApplication::focusWidget()};
    // Three Tabs from Password should reach Apply, OK and Cancel in turn.
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget();
    }
    const auto* buttons = Dialog.fmModalControls;
    EXPECT_EQ(order, (QList<QWidget*>{password, apply, buttons->btOK, buttons->btCancel}));
}

} // namespace
