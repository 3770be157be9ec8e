#include "GUI.SettingsHooks.h"

TSettingsHooks& SettingsHooks() {
    static TSettingsHooks hooks;
    return hooks;
}

void RunApplySettingsHook() {
    if (SettingsHooks().ApplySettings)
        SettingsHooks().ApplySettings();
}
