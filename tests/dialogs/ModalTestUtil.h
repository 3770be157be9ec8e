#pragma once

#include "Core.Settings.h"
#include "FixedSettingsSources.h"

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

// Runs act on the next modal dialog of class D once it is shown (polling, so it also finds
// dialogs opened from inside another one), as a user working in it would.
template <class D> void OnNextModal(std::function<void(D&)> act) {
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act] {
        auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        act(*dialog);
    });
    timer->start(5);
}

// Settings whose secret store is kept in memory, made the process-wide ones while the
// object lives; Notices collects what the user would be told.
class TMemorySecretSettings {
public:
    TMemorySecretSettings() : Secrets(std::make_shared<TMemorySecretStore>()) {
        TSettingsSources sources = FixedSettingsSources(Secrets);
        sources.Notice = [this](const QString& text) {
            Notices << text;
        };
        TSettings::SetInstanceForTesting(std::make_unique<TSettings>(sources));
    }
    ~TMemorySecretSettings() { TSettings::FreeInstance(); }
    TMemorySecretSettings(const TMemorySecretSettings&) = delete;
    TMemorySecretSettings& operator=(const TMemorySecretSettings&) = delete;

    // Lets the settings take in what the secret store answered.
    static void Settle() {
        EXPECT_TRUE(QTest::qWaitFor([] { return !TSettings::Instance().SecretStoreBusy(); }, 5000));
    }

    std::shared_ptr<TMemorySecretStore> Secrets;
    QStringList Notices;
};
