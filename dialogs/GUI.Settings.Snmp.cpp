/*
 * Edits one router's SNMP access in three tabs, one per protocol version, where the tab index plus
 * one is the version. SetCommInfo spreads a record over the tabs and GetCommInfo reads back only
 * the shown tab's fields. Every edit, tab change or security level change runs UpdateEnabled.
 * UpdateEnabled greys the version 3 password fields by level and enables Test only while
 * SNMPValidate accepts the record GetCommInfo builds.
 */
#include "GUI.Settings.Snmp.h"

#include "Core.Dialogs.h"
#include "Core.Lang.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// An index outside the list, such as -1 or 5 on a three-item list, leaves the current choice.
void SelectInRange(QComboBox& combo, int index) {
    if (index >= 0 && index < combo.count())
        combo.setCurrentIndex(index);
}

} // namespace

TfmSnmpSettings::TfmSnmpSettings(QWidget* parent) : TfmBaseDialog(parent) {
    setWindowTitle(QStringLiteral("Settings"));
    pcDeviceInfo = new QTabWidget(pnContent);
    // The tab order gives indexes 0, 1 and 2 for versions 1, 2 and 3; SetCommInfo and GetCommInfo
    // rely on it.
    pcDeviceInfo->addTab(CreateCommunityPage(leCommunityV1), QStringLiteral("SNMPv1"));
    pcDeviceInfo->addTab(CreateCommunityPage(leCommunityV2), QStringLiteral("SNMPv2"));
    pcDeviceInfo->addTab(CreateVersion3Page(), QStringLiteral("SNMPv3"));
    auto* layout = new QVBoxLayout(pnContent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pcDeviceInfo);

    // Made before the first SetCommInfo, because UpdateEnabled sets this button's state.
    btTest = AddButton(QStringLiteral("Test"));
    connect(btTest, &QPushButton::clicked, this, [this] { Guarded([this] { acTestExecute(); }); });
    connect(pcDeviceInfo, &QTabWidget::currentChanged, this, [this] { UpdateEnabled(); });
    connect(cmbAuthPriv, &QComboBox::currentIndexChanged, this, [this] { UpdateEnabled(); });
    for (QLineEdit* edit : {leCommunityV1, leCommunityV2, leUserName, leAuthPass, lePrivPass})
        connect(edit, &QLineEdit::textChanged, this, [this] { UpdateEnabled(); });
    // Runs after the connections, so the field changes it makes also run UpdateEnabled once btTest
    // exists.
    SetCommInfo(TCommInfo());
}

QWidget* TfmSnmpSettings::CreateCommunityPage(QLineEdit*& community) {
    auto* page = new QWidget(pcDeviceInfo);
    community = new QLineEdit(page);
    auto* layout = new QFormLayout(page);
    layout->addRow(QStringLiteral("Community"), community);
    return page;
}

QWidget* TfmSnmpSettings::CreateVersion3Page() {
    auto* page = new QWidget(pcDeviceInfo);
    const auto newCombo = [page](const QStringList& items) {
        auto* combo = new QComboBox(page);
        combo->addItems(items);
        // Each combo starts with its first item, so the version 3 lists always have a choice, with
        // noAuthNoPriv as the starting level.
        combo->setCurrentIndex(0);
        return combo;
    };
    const auto newPassword = [page] {
        auto* edit = new QLineEdit(page);
        edit->setEchoMode(QLineEdit::Password);
        return edit;
    };
    cmbAuthPriv = newCombo(
        {QStringLiteral("noAuthNoPriv"), QStringLiteral("authNoPriv"), QStringLiteral("authPriv")});
    leUserName = new QLineEdit(page);
    leAuthPass = newPassword();
    lePrivPass = newPassword();
    cmbAuthType = newCombo({QStringLiteral("MD5"), QStringLiteral("SHA1")});
    cmbPrivType = newCombo({QStringLiteral("DES"), QStringLiteral("3DES"), QStringLiteral("AES"),
                            QStringLiteral("AES-192"), QStringLiteral("AES-256")});
    auto* layout = new QFormLayout(page);
    layout->addRow(cmbAuthPriv);
    layout->addRow(QStringLiteral("User Name"), leUserName);
    layout->addRow(QStringLiteral("Auth password"), leAuthPass);
    // A row with no label puts each algorithm list under its password.
    layout->addRow(QString(), cmbAuthType);
    layout->addRow(QStringLiteral("Priv password"), lePrivPass);
    layout->addRow(QString(), cmbPrivType);
    return page;
}

void TfmSnmpSettings::SetCommInfo(const TCommInfo& settings) {
    fTarget = settings.Target;
    // Version 3 gives tab 2 and 2 gives tab 1; any other value, 0 included, opens the version 1
    // tab.
    pcDeviceInfo->setCurrentIndex(settings.Version == 3 ? 2 : settings.Version == 2 ? 1 : 0);
    leCommunityV1->setText(settings.Community);
    // Both community fields get the same value, so switching between versions 1 and 2 keeps the
    // community.
    leCommunityV2->setText(settings.Community);
    leUserName->setText(settings.Username);
    leAuthPass->setText(settings.AuthPass);
    lePrivPass->setText(settings.PrivPass);
    SelectInRange(*cmbAuthPriv, settings.AuthPriv);
    SelectInRange(*cmbAuthType, settings.AuthType);
    SelectInRange(*cmbPrivType, settings.PrivType);
    UpdateEnabled();
}

TCommInfo TfmSnmpSettings::GetCommInfo() const {
    TCommInfo settings;
    settings.Target = fTarget;
    settings.Version = pcDeviceInfo->currentIndex() + 1;
    if (settings.Version == 1) {
        settings.Community = leCommunityV1->text();
    } else if (settings.Version == 2) {
        settings.Community = leCommunityV2->text();
    } else {
        settings.Username = leUserName->text();
        settings.AuthPass = leAuthPass->text();
        settings.PrivPass = lePrivPass->text();
        // max with 0 turns an empty list's -1 into 0 before the narrowing cast.
        settings.AuthPriv = static_cast<uint8_t>(std::max(cmbAuthPriv->currentIndex(), 0));
        settings.PrivType = static_cast<uint8_t>(std::max(cmbPrivType->currentIndex(), 0));
        settings.AuthType = static_cast<uint8_t>(std::max(cmbAuthType->currentIndex(), 0));
    }
    return settings;
}

void TfmSnmpSettings::UpdateEnabled() {
    // Level 0 (noAuthNoPriv) greys both password pairs, 1 allows the auth pair, 2 allows both.
    const int level = cmbAuthPriv->currentIndex();
    leAuthPass->setEnabled(level > 0);
    cmbAuthType->setEnabled(level > 0);
    lePrivPass->setEnabled(level > 1);
    cmbPrivType->setEnabled(level > 1);
    // Runs on every keystroke, so Test follows the record exactly as GetCommInfo would return it.
    btTest->setEnabled(SNMPValidate(GetCommInfo()));
}

void TfmSnmpSettings::acTestExecute() {
    TCommInfo settings = GetCommInfo();
    QStringList values;
    bool answered = false;
    {
        TWaitCursor wait;
        answered = SNMPGetSystemInfo(settings, values);
    }
    if (answered)
        ShowInfo(values.join(u'\n'));
    else
        ShowError(Language().Translate(QStringLiteral("Connection error")));
}
