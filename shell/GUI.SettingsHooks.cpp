/*
 * Holds the single process-wide hook set, plus helpers that call a hook only when it is set;
 * password checking falls back to the stored password being empty.
 */
#include "GUI.SettingsHooks.h"

#include "Core.Settings.h"

TSettingsHooks& SettingsHooks() {
    static TSettingsHooks hooks;
    return hooks;
}

void RunApplySettingsHook() {
    if (SettingsHooks().ApplySettings)
        SettingsHooks().ApplySettings();
}

bool PasswordAllowsAction() {
    if (SettingsHooks().CheckPassword)
        return SettingsHooks().CheckPassword();
    return TSettings::Instance().UserPass.isEmpty();
}
