#pragma once

#include <memory>

class QApplication;

// The program runs Qt's own event loop rather than GLib's. GLib's default context, used only
// by GLib-based libraries (the tray indicator's GTK with its X connection and D-Bus traffic, a
// GTK platform theme), is then run from Qt's loop when one of its descriptors or timeouts is
// due, so a pass of Qt's loop with nothing for GLib costs no more than its poll.

// Makes the application object on Qt's own event loop and runs GLib's default context from it;
// programs started later do not inherit the choice.
std::unique_ptr<QApplication> NewApplicationOnQtLoop(int& argc, char** argv);

// Runs an iteration of GLib's default context soon. Called after calls into GTK from Qt's
// side, which may add sources or queue X events without making any descriptor ready. Does
// nothing where Qt's loop is GLib's own.
void WakeGLibLoop();
