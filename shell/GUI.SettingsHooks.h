#pragma once

#include <functional>

// The settings window lives in a higher layer than the main window. The main window sets
// ApplySettings when it starts; main() sets ShowSettings, which the tray menu's Settings
// command calls.
struct TSettingsHooks {
    std::function<void()> ApplySettings;
    std::function<void()> ShowSettings;
};

TSettingsHooks& SettingsHooks();
// Runs the main window's ApplySettings when it is set.
void RunApplySettingsHook();
