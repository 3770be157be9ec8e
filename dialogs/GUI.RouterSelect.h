#pragma once

#include "Core.Adapters.h"
#include "Core.SNMP.h"
#include "GUI.BaseDialog.h"

#include <QStringList>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QTimer;

// "Router": sets up a router as a counter source, over SNMP (address and WAN interface) or
// UPnP (a discovered gateway and its WAN counter service).
class TfmRouterSelect : public TfmBaseDialog {
    Q_OBJECT
public:
    // How long the first opening waits for discovery's first answers, counted from the start
    // of the dialog's making.
    static inline int FirstDiscoveryWaitMs = 3000;
    // The address the dialog starts with; empty: the machine's first default gateway.
    // Tests point it at their own agent.
    static inline std::function<QString()> DefaultAddress;

    // Reads the interfaces at the default address and, once discovery had its first answers,
    // lists the gateways; then the dialog can be shown.
    explicit TfmRouterSelect(QWidget* parent = nullptr);

    // The router's configuration text (the adapter's key); empty when neither is chosen.
    // SNMPv3 passwords that OK handed to the secret store are named, never held.
    QString GetConfigText();
    // The address or gateway, a blank, the WAN interface.
    QString GetDescription() const;
    // akSNMP or akUPnP by the choice.
    TAdapterKind GetKind() const;

    // Reads the interfaces that are up from the address typed; a version 1 read that fails
    // is tried once more with version 2c. A failed read leaves the list as it was.
    void GetSnmpInterfaces();
    void FillGateways();
    void FillGatewayServices();
    // Opens the SNMP settings for the address; on OK takes them and reads the interfaces.
    void acSettingsExecute();
    // One tick of tmGetSnmpWan: reads the interfaces on the second tick after typing.
    void tmGetSnmpWanTimer();
    const TCommInfo& CommInfo() const { return fCommInfo; }

    QLabel* lbRouterInfo;
    QRadioButton* rbSNMP;
    QLineEdit* leSNMPTarget;
    QLabel* lbSNMPWanIf;
    QComboBox* cmbSNMPWanIf;
    QRadioButton* rbUPnP;
    QLabel* lbUPnPTarget;
    QComboBox* cmbUPnPTarget;
    QLabel* lbUPnPWanIf;
    QComboBox* cmbUPnPWanIf;
    QTimer* tmGetSnmpWan;
    QPushButton* btSettings;

protected:
    // On OK also hands the SNMPv3 passwords to the secret store.
    bool Validate() override;

private:
    void CreateControls();
    void UpdateEnabled();
    // The program's first default gateway, or empty.
    static QString DefaultGateway();
    static void WaitDrawingOtherWindows(qint64 ms);
    // Puts the SNMPv3 passwords in the secret store; a store that cannot take them is
    // reported, and the passwords stay out of the configuration all the same.
    void StorePasswords();

    TCommInfo fCommInfo;
    // The secret store item that holds the passwords, once OK put them there.
    QString fSecretKey;
    // The UDN of each gateway listed.
    QStringList fUdns;
    int fWanCountdown = 0;
};
