#pragma once

#include <functional>

// The settings window and the password prompt live in a higher layer than the main window.
// The main window sets ApplySettings when it starts; main() sets the others, which the tray
// menu's commands call.
struct TSettingsHooks {
    std::function<void()> ApplySettings;
    // Rebuilds the tray menu's graph items after adapters were removed; set with ApplySettings.
    std::function<void()> RebuildGraphMenu;
    // Asks the application password first when the window is not open yet.
    std::function<void()> ShowSettings;
    // True when a guarded action (Exit) may go on: no password set, or the right one typed.
    std::function<bool()> CheckPassword;
};

TSettingsHooks& SettingsHooks();
// Runs the main window's ApplySettings when it is set.
void RunApplySettingsHook();
// The CheckPassword hook; without it only a program without a password goes on.
bool PasswordAllowsAction();
