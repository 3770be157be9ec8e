#pragma once

#include "Core.SNMP.h"
#include "GUI.BaseDialog.h"

#include <QGuiApplication>

class QComboBox;
class QLineEdit;
class QPushButton;
class QTabWidget;

// Shows the hour-glass cursor while it lives.
class TWaitCursor {
public:
    TWaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TWaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;
};

// "Settings": the SNMP version and credentials of a router, with a connection test.
class TfmSnmpSettings : public TfmBaseDialog {
    Q_OBJECT
public:
    explicit TfmSnmpSettings(QWidget* parent = nullptr);

    // Shows the record's version page, communities, user and passwords and the version 3
    // lists (values out of range leave a list as it was); keeps its target.
    void SetCommInfo(const TCommInfo& settings);
    // A fresh record (so the poll state starts afresh) with the kept target, the version of
    // the page shown and the fields of that version.
    TCommInfo GetCommInfo() const;

    QTabWidget* pcDeviceInfo;
    QLineEdit* leCommunityV1;
    QLineEdit* leCommunityV2;
    QComboBox* cmbAuthPriv;
    QLineEdit* leUserName;
    QLineEdit* leAuthPass;
    QLineEdit* lePrivPass;
    QComboBox* cmbAuthType;
    QComboBox* cmbPrivType;
    QPushButton* btTest;

    // Asks the router for its system group and shows the answer or "Connection error".
    void acTestExecute();

private:
    QWidget* CreateCommunityPage(QLineEdit*& community);
    QWidget* CreateVersion3Page();
    // Passwords by security level; Test while the fields the version needs are filled in.
    void UpdateEnabled();

    QString fTarget;
};
