#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>
#include <poll.h>
#include <vector>

class QApplication;

// The program runs Qt's own event loop rather than GLib's. GLib's default context, which only
// the tray indicator's library (GTK, its X connection, its D-Bus traffic) uses, is then run by
// a TGLibLoop when it has work, and a pass of Qt's loop with nothing for GLib costs no more
// than the poll.

// Makes the application object on Qt's own event loop; programs it starts later do not
// inherit the choice.
std::unique_ptr<QApplication> NewApplicationOnQtLoop(int& argc, char** argv);

// True when the calling thread's Qt event loop is GLib's, which runs the default context
// itself.
bool QtLoopRunsGLib();

// GLib's main-context calls, resolved at run time. A GPollFD has the layout of a pollfd.
struct TGLibContextCalls {
    void* (*contextDefault)() = nullptr;
    int (*acquire)(void* context) = nullptr;
    void (*release)(void* context) = nullptr;
    int (*prepare)(void* context, int* priority) = nullptr;
    int (*query)(void* context, int maxPriority, int* timeoutMs, pollfd* fds, int count) = nullptr;
    int (*check)(void* context, int maxPriority, pollfd* fds, int count) = nullptr;
    void (*dispatch)(void* context) = nullptr;
};

// Runs GLib's default context from Qt's loop: its file descriptors are watched by socket
// notifiers and its next timeout by a timer, and one GLib iteration runs when either fires or
// when Wake is called. The loop owns the context while it lives, so sources added by other
// threads wake it.
class TGLibLoop : public QObject {
public:
    TGLibLoop(const TGLibContextCalls& calls, QObject* parent);
    ~TGLibLoop() override;
    TGLibLoop(const TGLibLoop&) = delete;
    TGLibLoop& operator=(const TGLibLoop&) = delete;

    // Runs an iteration soon: after calls into GTK from Qt's side, which may have added
    // sources or queued X events without waking any descriptor.
    void Wake() { fNext.start(0); }

private:
    void Iterate();
    std::vector<pollfd> Query(int maxPriority, int& timeoutMs);
    void Watch(const std::vector<pollfd>& fds);
    void AddNotifier(int fd, QSocketNotifier::Type type);

    TGLibContextCalls fCalls;
    void* fContext;
    QTimer fNext;
    std::vector<pollfd> fWatched;
    std::vector<std::unique_ptr<QSocketNotifier>> fNotifiers;
    bool fIterating = false;
};
