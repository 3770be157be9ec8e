#pragma once

#include "Core.Email.h"
#include "GUI.BaseDialog.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// Edits how the program sends e-mail (the SMTP account in the settings) and to whom (an
// address the caller passes in and gets back). "Test" sends a message with the values as
// they stand in the dialog, without changing the stored settings.
class TfmEmailSettings : public TfmBaseDialog {
    Q_OBJECT
public:
    explicit TfmEmailSettings(QWidget* parent = nullptr);

    // Loads the dialog with the address and the stored SMTP settings and shows it modally.
    // On OK stores and saves the SMTP settings (the password only in the secret store) and
    // returns true with the edited address; otherwise changes nothing. Without a parent the
    // active window owns the dialog.
    static bool Execute(QString& address, QWidget* parent = nullptr);

    void Load(const QString& address);
    // Writes the SMTP controls into the live settings and saves them; returns the address.
    QString Store() const;
    // The selected connection, 0 when none is selected.
    int ConnectionIndex() const;
    // The SMTP settings as the dialog holds them; the sender address stays the stored one.
    TSmtpSettings DialogSmtp() const;

    void EnableDisableItems();
    void cmbSmtpConnChange();
    void acTestUpdate();
    void acTestExecute();

    QCheckBox* cbSmtpAuto;
    QLineEdit* leSmtpHost;
    QLineEdit* leSmtpAddr;
    QLineEdit* leSmtpUser;
    QLineEdit* leSmtpPass;
    QLabel* lbConnType;
    QComboBox* cmbSmtpConn;
    QAction* acTest;
    QPushButton* btTest;

protected:
    bool Validate() override;
};
