/*
 * Builds the SMTP settings dialog in code on a two-column grid. Load fills the controls from a
 * settings snapshot plus the caller's address. DialogSmtp reads the controls back into a
 * TSmtpSettings, which serves both Store and the test send. Store writes those values through
 * Modify and then saves. Ticking the automatic box disables the own-server controls. The Test
 * action needs an @ in the address and either a host or automatic mode. Its button only triggers
 * the action and mirrors its enabled state.
 */
#include "GUI.EmailSettings.h"

#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.Settings.h"
#include "GUI.FormHooks.h"
#include "GUI.WaitCursor.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <array>

namespace {

// The port written into the server text when a connection is chosen.
constexpr std::array<int, 3> kConnectionPorts = {25, 587, 465};
// Minimum width of the content panel.
constexpr int kContentWidth = 475;

QString Tr(const char* text) {
    return Language().Translate(QString::fromUtf8(text));
}

// The label sits on the given row and the edit on the row below, in the same column. As the edit's
// buddy, the label's mnemonic moves focus to the edit.
QLineEdit* AddLabelledEdit(QGridLayout& grid, const char* caption, int row, int column) {
    QWidget* parent = grid.parentWidget();
    auto* edit = new QLineEdit(parent);
    auto* label = new QLabel(QString::fromUtf8(caption), parent);
    label->setBuddy(edit);
    grid.addWidget(label, row, column);
    grid.addWidget(edit, row + 1, column);
    return edit;
}

} // namespace

TfmEmailSettings::TfmEmailSettings(QWidget* parent) : TfmBaseDialog(parent) {
    setObjectName(QStringLiteral("fmEmailSettings"));
    setWindowTitle(QStringLiteral("E-mail Settings"));
    pnContent->setMinimumWidth(kContentWidth);
    auto* grid = new QGridLayout(pnContent);
    grid->setContentsMargins(0, 0, 0, 0);
    cbSmtpAuto = new QCheckBox(QStringLiteral("Use automatic settings"), pnContent);
    // Spans both columns above the edit pairs.
    grid->addWidget(cbSmtpAuto, 0, 0, 1, 2);
    leSmtpHost = AddLabelledEdit(*grid, "SMTP server", 1, 0);
    leSmtpAddr = AddLabelledEdit(*grid, "E-mail address", 1, 1);
    leSmtpUser = AddLabelledEdit(*grid, "User Name", 3, 0);
    leSmtpPass = AddLabelledEdit(*grid, "Password", 3, 1);
    leSmtpPass->setEchoMode(QLineEdit::Password);
    cmbSmtpConn = new QComboBox(pnContent);
    cmbSmtpConn->addItems({QStringLiteral("Regular"),
                           QStringLiteral("Secure to regular port (STARTTLS)"),
                           QStringLiteral("Secure to dedicated port (TLS)")});
    lbConnType = new QLabel(QStringLiteral("Connection"), pnContent);
    lbConnType->setBuddy(cmbSmtpConn);
    grid->addWidget(lbConnType, 5, 0);
    grid->addWidget(cmbSmtpConn, 6, 0, 1, 2);
    // Row 7 takes the spare height, keeping the controls at the top. Both columns share the width
    // equally.
    grid->setRowStretch(7, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);

    // The test runs only through acTest. The button triggers it, and the changed connection copies
    // the action's enabled state to the button.
    acTest = new QAction(QStringLiteral("Test"), this);
    btTest = AddButton(QStringLiteral("Test"));
    btTest->setObjectName(QStringLiteral("btTest"));
    connect(btTest, &QPushButton::clicked, acTest, &QAction::trigger);
    connect(acTest, &QAction::changed, btTest, [this] { btTest->setEnabled(acTest->isEnabled()); });
    connect(acTest, &QAction::triggered, this, [this] { Guarded([this] { acTestExecute(); }); });
    connect(cbSmtpAuto, &QCheckBox::toggled, this,
            [this] { Guarded([this] { EnableDisableItems(); }); });
    connect(cmbSmtpConn, &QComboBox::activated, this,
            [this] { Guarded([this] { cmbSmtpConnChange(); }); });
    // Only these two edits feed acTestUpdate. User and password don't affect whether Test is
    // enabled.
    for (QLineEdit* edit : {leSmtpHost, leSmtpAddr})
        connect(edit, &QLineEdit::textChanged, this, [this] { acTestUpdate(); });
    // Captions are translated now, so that the values loaded later are never taken for them.
    FormFirstShow(*this);
}

bool TfmEmailSettings::Execute(QString& address, QWidget* parent) {
    // A stack dialog with the active window as fallback owner.
    TfmEmailSettings dialog(parent ? parent : QApplication::activeWindow());
    dialog.Load(address);
    if (ExecDialog(dialog) != QDialog::Accepted)
        return false;
    // Settings are stored only after OK.
    address = dialog.Store();
    return true;
}

void TfmEmailSettings::Load(const QString& address) {
    const TSettingsValues settings = TSettings::Instance().Snapshot();
    leSmtpAddr->setText(address);
    leSmtpHost->setText(settings.SmtpHost);
    leSmtpUser->setText(settings.SmtpUser);
    leSmtpPass->setText(settings.SmtpPass);
    cbSmtpAuto->setChecked(settings.SmtpAuto);
    // A stored value above 2 selects nothing, and ConnectionIndex reads that as 0. So a stored 5
    // would be saved back as 0 (Regular).
    cmbSmtpConn->setCurrentIndex(settings.SmtpConn <= 2 ? settings.SmtpConn : -1);
    // Called directly because setChecked emits toggled only when the state changes. An unchecked
    // box that stays unchecked would otherwise leave the controls as created.
    EnableDisableItems();
}

QString TfmEmailSettings::Store() const {
    const TSmtpSettings smtp = DialogSmtp();
    TSettings& settings = TSettings::Instance();
    settings.Modify([&](TSettingsValues& s) {
        s.SmtpHost = smtp.SmtpHost;
        s.SmtpUser = smtp.SmtpUser;
        s.SmtpPass = smtp.SmtpPass;
        s.SmtpConn = smtp.SmtpConn;
        s.SmtpAuto = smtp.SmtpAuto;
    });
    settings.Save();
    return leSmtpAddr->text();
}

int TfmEmailSettings::ConnectionIndex() const {
    return std::max(cmbSmtpConn->currentIndex(), 0);
}

TSmtpSettings TfmEmailSettings::DialogSmtp() const {
    // Starts from the current settings, so fields without a control here keep their stored values.
    TSmtpSettings smtp = TSmtpSettings::Current();
    smtp.SmtpAuto = cbSmtpAuto->isChecked();
    smtp.SmtpHost = leSmtpHost->text();
    smtp.SmtpUser = leSmtpUser->text();
    smtp.SmtpPass = leSmtpPass->text();
    smtp.SmtpConn = static_cast<uint8_t>(ConnectionIndex());
    return smtp;
}

void TfmEmailSettings::EnableDisableItems() {
    const bool own = !cbSmtpAuto->isChecked();
    for (QWidget* control :
         QList<QWidget*>{leSmtpHost, leSmtpUser, leSmtpPass, lbConnType, cmbSmtpConn})
        control->setEnabled(own);
    // Labels are found through their buddies because AddLabelledEdit keeps no reference to them.
    // The address label stays enabled.
    for (QLabel* label : pnContent->findChildren<QLabel*>())
        if (label->buddy() == leSmtpHost || label->buddy() == leSmtpUser ||
            label->buddy() == leSmtpPass)
            label->setEnabled(own);
    acTestUpdate();
}

void TfmEmailSettings::cmbSmtpConnChange() {
    const int index = cmbSmtpConn->currentIndex();
    // With nothing selected (index -1), the host text is left alone. Choosing the STARTTLS entry
    // writes port 587 into it.
    if (index < 0 || index >= static_cast<int>(kConnectionPorts.size()))
        return;
    leSmtpHost->setText(WithSmtpPort(leSmtpHost->text(), kConnectionPorts[index]));
}

void TfmEmailSettings::acTestUpdate() {
    // For example, with the automatic box ticked and address "a@b", Test is enabled even with an
    // empty host.
    acTest->setEnabled((cbSmtpAuto->isChecked() || !leSmtpHost->text().isEmpty()) &&
                       leSmtpAddr->text().contains(u'@'));
}

void TfmEmailSettings::acTestExecute() {
    QString errorText;
    bool sent = false;
    {
        // Scoped so the wait cursor is restored before the result message appears.
        TWaitCursor wait;
        // Sends to the address in the dialog, using the controls' current values rather than the
        // stored settings.
        sent = SendMail(DialogSmtp(), {Tr("Test message from Velquar")}, leSmtpAddr->text(),
                        QStringLiteral("Velquar"), {}, false, errorText);
    }
    if (sent)
        ShowInfo(Tr("E-mail sent successfully"));
    else
        ShowError(Tr("E-mail sending failed") + QStringLiteral("\n\n") + errorText);
}

bool TfmEmailSettings::Validate() {
    // Only host and address are required; user and password may stay empty.
    return ValidateRequired({leSmtpHost, leSmtpAddr});
}
