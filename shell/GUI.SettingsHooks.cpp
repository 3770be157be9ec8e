#include "GUI.SettingsHooks.h"

#include "Core.Settings.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

TSettingsHooks& SettingsHooks() {
    static TSettingsHooks hooks;
    return hooks;
}

void RunApplySettingsHook() {
    if (SettingsHooks().ApplySettings)
        SettingsHooks().ApplySettings();
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (const QPointer<QWidget> window : windows)
        if (window) {
            QEvent applied(SettingsAppliedEvent());
            QCoreApplication::sendEvent(window, &applied);
        }
}

QEvent::Type SettingsAppliedEvent() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

bool PasswordAllowsAction() {
    if (SettingsHooks().CheckPassword)
        return SettingsHooks().CheckPassword();
    return TSettings::Instance().UserPass.isEmpty();
}
