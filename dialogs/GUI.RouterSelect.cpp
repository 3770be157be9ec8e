/*
 * Lets the user choose how a router is monitored and turns that choice into a config text, a
 * description and an adapter kind. With SNMP the user gives an address and a WAN interface; with
 * UPnP, a discovered gateway and its WAN service. The constructor seeds the SNMP address, reads
 * the router's interfaces over SNMP, waits for discovery when its tree starts empty, and fills
 * both gateway lists; after that, a one-second timer rereads the interfaces shortly after the
 * address is typed. fCommInfo carries the SNMP settings between the query, the Settings dialog,
 * password storage and GetConfigText. fUdns holds the UDN of each gateway list entry by index.
 */
#include "GUI.RouterSelect.h"

#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.Monitoring.h"
#include "Core.RouterSecrets.h"
#include "Core.UPnP.h"
#include "GUI.Settings.Snmp.h"
#include "General.NaturalSort.h"
#include "NetUtil.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <chrono>

namespace {

QString Tr(const QString& text) {
    return Language().Translate(text);
}

// The tree is read under the lock that its own Services object provides.
bool DiscoveryTreeEmpty() {
    TUPnPDiscovery& discovery = UPnPDiscovery();
    std::lock_guard lock(discovery.Services);
    return discovery.Services.Lists.empty();
}

} // namespace

TfmRouterSelect::TfmRouterSelect(QWidget* parent) : TfmBaseDialog(parent) {
    setWindowTitle(QStringLiteral("Router"));
    CreateControls();
    // Checked before the SNMP query, so the clock below counts the query's time toward the wait.
    const bool discoveryWasEmpty = DiscoveryTreeEmpty();
    QElapsedTimer clock;
    clock.start();
    // When DefaultAddress is set, it supplies the starting address; otherwise the default gateway
    // does.
    leSNMPTarget->setText(DefaultAddress ? DefaultAddress() : DefaultGateway());
    GetSnmpInterfaces();
    // Only when the tree was empty at the start does the dialog wait out whatever remains of
    // FirstDiscoveryWaitMs after the SNMP query, giving discovery that long in total before
    // FillGateways reads the tree. A query that took longer means no wait.
    if (const qint64 rest = FirstDiscoveryWaitMs - clock.elapsed(); discoveryWasEmpty && rest > 0) {
        TWaitCursor wait;
        WaitDrawingOtherWindows(rest);
    }
    FillGateways();
    // FillGateways blocks the selection signal, so the services list is filled here.
    FillGatewayServices();
    btSettings = AddButton(QStringLiteral("Settings"));
    connect(btSettings, &QPushButton::clicked, this,
            [this] { Guarded([this] { acSettingsExecute(); }); });
    for (QRadioButton* radio : {rbSNMP, rbUPnP})
        connect(radio, &QRadioButton::toggled, this, [this] { UpdateEnabled(); });
    // Typing restarts a countdown of two timer ticks, so the interfaces are reread one to two
    // seconds after the last keystroke rather than on each one. textEdited fires only for user
    // edits, not for setText.
    connect(leSNMPTarget, &QLineEdit::textEdited, this, [this] {
        if (isVisible())
            fWanCountdown = 2;
    });
    connect(tmGetSnmpWan, &QTimer::timeout, this,
            [this] { Guarded([this] { tmGetSnmpWanTimer(); }); });
    connect(cmbUPnPTarget, &QComboBox::currentIndexChanged, this,
            [this] { Guarded([this] { FillGatewayServices(); }); });
    UpdateEnabled();
    // The timer runs for the dialog's whole life but does work only while the countdown is set.
    tmGetSnmpWan->start();
}

// The program's windows go on drawing and its timers on running; input waits.
void TfmRouterSelect::WaitDrawingOtherWindows(qint64 ms) {
    // The single-shot timer quits the local loop after ms milliseconds.
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(ms), &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

void TfmRouterSelect::CreateControls() {
    lbRouterInfo = new QLabel(
        QStringLiteral("In order to monitor your router, Velquar needs to know its IP address and "
                       "its interface connected to the Internet. You may need to experiment to "
                       "choose the correct interface."),
        pnContent);
    lbRouterInfo->setWordWrap(true);
    lbRouterInfo->setMinimumWidth(420);
    rbSNMP = new QRadioButton(QStringLiteral("SNMP"), pnContent);
    rbSNMP->setChecked(true);
    leSNMPTarget = new QLineEdit(pnContent);
    auto* lbSNMPTarget = new QLabel(QStringLiteral("IP address"), pnContent);
    lbSNMPTarget->setBuddy(leSNMPTarget);
    const auto newList = [this](const QString& caption, QLabel*& label) {
        auto* combo = new QComboBox(pnContent);
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        // Leaves room for 24 characters whatever the lists hold.
        combo->setMinimumContentsLength(24);
        label = new QLabel(caption, pnContent);
        label->setBuddy(combo);
        return combo;
    };
    cmbSNMPWanIf = newList(QStringLiteral("WAN interface"), lbSNMPWanIf);
    rbUPnP = new QRadioButton(QStringLiteral("UPnP"), pnContent);
    cmbUPnPTarget = newList(QStringLiteral("Gateway name"), lbUPnPTarget);
    cmbUPnPWanIf = newList(QStringLiteral("WAN interface"), lbUPnPWanIf);
    tmGetSnmpWan = new QTimer(this);
    tmGetSnmpWan->setInterval(1000);

    auto* layout = new QGridLayout(pnContent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(lbRouterInfo, 0, 0, 1, 3);
    layout->addWidget(rbSNMP, 1, 0, 1, 3);
    layout->addWidget(lbSNMPTarget, 2, 1);
    layout->addWidget(leSNMPTarget, 2, 2);
    layout->addWidget(lbSNMPWanIf, 3, 1);
    layout->addWidget(cmbSNMPWanIf, 3, 2);
    layout->addWidget(rbUPnP, 4, 0, 1, 3);
    layout->addWidget(lbUPnPTarget, 5, 1);
    layout->addWidget(cmbUPnPTarget, 5, 2);
    layout->addWidget(lbUPnPWanIf, 6, 1);
    layout->addWidget(cmbUPnPWanIf, 6, 2);
    // Column 0 is a narrow indent under each radio button for the fields that belong to it.
    layout->setColumnMinimumWidth(0, 12);
    layout->setColumnStretch(2, 1);
}

// Prefers the first IPv4 gateway across all interfaces, otherwise the first gateway of any family,
// and is empty when there is none. For gateways IPv6 A, IPv4 B and IPv4 C: A is taken first, B
// replaces it, and C is skipped.
QString TfmRouterSelect::DefaultGateway() {
    const auto interfaces = NewIfList();
    std::optional<TIPAddr> found;
    for (const auto& item : *interfaces)
        for (const TIPAddr& gateway : item->Gateways)
            if (!found || (found->Family != atIPv4 && gateway.Family == atIPv4))
                found = gateway;
    return found ? IPAddrToStr(*found) : QString();
}

void TfmRouterSelect::UpdateEnabled() {
    const bool snmp = rbSNMP->isChecked();
    const bool upnp = rbUPnP->isChecked();
    for (QWidget* control :
         {static_cast<QWidget*>(leSNMPTarget), static_cast<QWidget*>(cmbSNMPWanIf),
          static_cast<QWidget*>(lbSNMPWanIf)})
        control->setEnabled(snmp);
    for (QWidget* control :
         {static_cast<QWidget*>(cmbUPnPTarget), static_cast<QWidget*>(lbUPnPTarget),
          static_cast<QWidget*>(cmbUPnPWanIf), static_cast<QWidget*>(lbUPnPWanIf)})
        control->setEnabled(upnp);
    // The Settings button edits the SNMP settings, so it follows the SNMP choice.
    btSettings->setEnabled(snmp);
}

void TfmRouterSelect::GetSnmpInterfaces() {
    // With no address there is nothing to query, and the list stays as it is.
    if (leSNMPTarget->text().isEmpty())
        return;
    fCommInfo.Target = leSNMPTarget->text();
    TWaitCursor wait;
    // The query works on a copy, so a failed query leaves fCommInfo untouched.
    TCommInfo settings = fCommInfo;
    QStringList interfaces;
    bool read = SNMPGetInterfaces(settings, interfaces);
    // A version 1 query that fails is retried once as version 2. On success, the version that
    // answered is kept in fCommInfo.
    if (!read && settings.Version == 1) {
        settings.Version = 2;
        read = SNMPGetInterfaces(settings, interfaces);
    }
    if (!read)
        return;
    fCommInfo = settings;
    // After the refill, the interface that was shown is selected again if the new list still has
    // it; otherwise the first entry is.
    const QString shown = cmbSNMPWanIf->currentText();
    NaturalSortStrings(interfaces, 0);
    cmbSNMPWanIf->clear();
    cmbSNMPWanIf->addItems(interfaces);
    const int index = cmbSNMPWanIf->findText(shown);
    cmbSNMPWanIf->setCurrentIndex(index >= 0 ? index : 0);
}

void TfmRouterSelect::tmGetSnmpWanTimer() {
    // The count goes down only while it is positive, so the read runs once per burst of edits,
    // when the count reaches 0.
    if (fWanCountdown > 0 && --fWanCountdown == 0)
        GetSnmpInterfaces();
}

void TfmRouterSelect::FillGateways() {
    // fUdns and the list are rebuilt together, so entry i of the list names the gateway whose UDN
    // is fUdns[i].
    fUdns.clear();
    // The blocker holds to the end of the function, so clearing, adding and selecting do not
    // trigger FillGatewayServices.
    const QSignalBlocker block(cmbUPnPTarget);
    cmbUPnPTarget->clear();
    TUPnPDiscovery& discovery = UPnPDiscovery();
    {
        std::lock_guard lock(discovery.Services);
        for (const auto& [usn, list] : discovery.Services.Lists) {
            for (auto item = list->Items.constBegin(); item != list->Items.constEnd(); ++item) {
                fUdns << item.key();
                cmbUPnPTarget->addItem(item->FriendlyName);
            }
        }
    }
    if (cmbUPnPTarget->count() > 0)
        cmbUPnPTarget->setCurrentIndex(0);
}

void TfmRouterSelect::FillGatewayServices() {
    // With no gateway selected, the services list is left as it is.
    const int index = cmbUPnPTarget->currentIndex();
    if (index < 0)
        return;
    // value() yields an empty UDN when the index falls outside fUdns.
    const QString udn = fUdns.value(index);
    cmbUPnPWanIf->clear();
    TUPnPDiscovery& discovery = UPnPDiscovery();
    std::lock_guard lock(discovery.Services);
    // Every discovery list is searched for the UDN. Each hit adds the last colon-separated part of
    // its ServiceId, so an id ending in ":WANIPConn1" shows as WANIPConn1.
    for (const auto& [usn, list] : discovery.Services.Lists) {
        const auto found = list->Items.constFind(udn);
        if (found != list->Items.constEnd())
            cmbUPnPWanIf->addItem(found->ServiceId.section(u':', -1));
    }
    if (cmbUPnPWanIf->count() > 0)
        cmbUPnPWanIf->setCurrentIndex(0);
}

void TfmRouterSelect::acSettingsExecute() {
    // The typed address goes into the settings first, so the Settings dialog sees it.
    fCommInfo.Target = leSNMPTarget->text();
    TfmSnmpSettings settings(this);
    settings.SetCommInfo(fCommInfo);
    if (ExecDialog(settings) != QDialog::Accepted)
        return;
    fCommInfo = settings.GetCommInfo();
    // Accepted settings replace fCommInfo, and the interfaces are reread with them.
    GetSnmpInterfaces();
}

bool TfmRouterSelect::Validate() {
    if (!TfmBaseDialog::Validate())
        return false;
    QString problem;
    QString protocol;
    // The checks run in order: SNMP needs an interface, and UPnP needs a gateway and then a WAN
    // service. Only the first gap found is reported.
    if (rbSNMP->isChecked() && cmbSNMPWanIf->count() == 0) {
        problem = QStringLiteral("Router interface cannot be empty");
        protocol = QStringLiteral("SNMP");
    } else if (rbUPnP->isChecked() && cmbUPnPTarget->count() == 0) {
        problem = QStringLiteral("Gateway name cannot be empty");
        protocol = QStringLiteral("UPnP");
    } else if (rbUPnP->isChecked() && cmbUPnPWanIf->count() == 0) {
        problem = QStringLiteral("Gateway WAN interface cannot be empty");
        protocol = QStringLiteral("UPnP");
    }
    if (problem.isEmpty()) {
        // Passwords are stored only once the input passes, just before the dialog is accepted.
        StorePasswords();
        return true;
    }
    // The problem and the protocol sentence are translated separately and joined with a full stop.
    ShowError(Tr(problem) + QStringLiteral(". ") +
              Language().TranslateFormat(
                  QStringLiteral("Probably your router does not support the %s protocol, which is "
                                 "required for this feature."),
                  {protocol}));
    return false;
}

void TfmRouterSelect::StorePasswords() {
    // Only SNMPv3 with at least one password set, and only when SNMP is chosen, goes to the secret
    // store.
    const bool holdsPasswords =
        fCommInfo.Version == 3 && !(fCommInfo.AuthPass.isEmpty() && fCommInfo.PrivPass.isEmpty());
    if (!rbSNMP->isChecked() || !holdsPasswords)
        return;
    TStoredPasswords stored;
    {
        TWaitCursor wait;
        stored = StoreRouterPasswords(fCommInfo);
    }
    // The key is kept even when storing failed; the error is reported, but the dialog can still be
    // accepted.
    fSecretKey = stored.Key;
    if (!stored.Error.isEmpty())
        ShowError(Language().TranslateFormat(
            QStringLiteral("The SNMPv3 passwords could not be put in the desktop's secret store "
                           "(%s). They are kept out of the usage database: until the program "
                           "ends the router is read with them, and they move to the secret "
                           "store as soon as it answers."),
            {stored.Error}));
}

QString TfmRouterSelect::GetConfigText() {
    if (rbSNMP->isChecked()) {
        fCommInfo.Target = leSNMPTarget->text();
        TSNMPConfig config;
        config.WanIfName = cmbSNMPWanIf->currentText();
        config.CommInfo = fCommInfo;
        // The secret key is written only for version 3, the one version whose passwords are
        // stored.
        config.SecretKey = fCommInfo.Version == 3 ? fSecretKey : QString();
        return config.SaveToJSON();
    }
    if (rbUPnP->isChecked()) {
        TUPnPConfig config;
        // The UDN is taken, by the selected index, from the list that runs parallel to the gateway
        // names.
        config.Udn = fUdns.value(cmbUPnPTarget->currentIndex());
        config.Name = cmbUPnPTarget->currentText();
        return config.SaveToJSON();
    }
    // When neither protocol is chosen, the text is empty.
    return {};
}

QString TfmRouterSelect::GetDescription() const {
    if (rbSNMP->isChecked())
        return leSNMPTarget->text() + u' ' + cmbSNMPWanIf->currentText();
    if (rbUPnP->isChecked())
        return cmbUPnPTarget->currentText() + u' ' + cmbUPnPWanIf->currentText();
    return {};
}

TAdapterKind TfmRouterSelect::GetKind() const {
    if (rbSNMP->isChecked())
        return akSNMP;
    // akLocal when neither radio button is checked.
    return rbUPnP->isChecked() ? akUPnP : akLocal;
}
