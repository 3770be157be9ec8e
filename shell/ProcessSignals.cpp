/*
 * Turns SIGTERM, SIGINT and SIGHUP into calls on the event-loop thread through a self-pipe. The
 * signal handler only writes the signal number as one byte into a non-blocking pipe. A
 * QSocketNotifier on the read end drains the pipe and calls the owner's callback for each byte.
 * Because the pipe lives in file-scope state, only one TQuitSignals may exist at a time.
 */
#include "ProcessSignals.h"

#include "Core.Common.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The self-pipe: the handler writes the signal number, the event loop reads it.
int gPipe[2] = {-1, -1};

void WriteSignal(int signal) {
    // write can change errno, which the interrupted code may be about to read, so its value is
    // restored.
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe already holds a pending signal; dropping this one loses nothing.
    [[maybe_unused]] ssize_t written = write(gPipe[1], &number, 1);
    errno = savedErrno;
}

void SetDisposition(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls interrupted by these signals instead of failing them with
    // EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

} // namespace

void IgnoreBrokenPipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

TQuitSignals::TQuitSignals(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), fOnSignal(std::move(onSignal)) {
    if (gPipe[0] >= 0)
        throw EVelquarError(QStringLiteral("Quit signals are already handled"));
    // Non-blocking, so neither the handler's write nor the draining reads can ever block.
    if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw EVelquarError(QString::fromLocal8Bit(strerror(errno)));
    fNotifier = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
    connect(fNotifier.get(), &QSocketNotifier::activated, this, [this] { Receive(); });
    // The handlers are installed last, only once the pipe and its notifier exist.
    for (int signal : kQuitSignals)
        SetDisposition(signal, WriteSignal);
}

TQuitSignals::~TQuitSignals() {
    // Default dispositions come back before the pipe is closed, so a late signal never writes to a
    // closed or reused descriptor.
    for (int signal : kQuitSignals)
        SetDisposition(signal, SIG_DFL);
    fNotifier.reset();
    close(gPipe[0]);
    close(gPipe[1]);
    gPipe[0] = gPipe[1] = -1;
}

void TQuitSignals::Receive() {
    unsigned char number = 0;
    // Reads until the pipe is empty and read fails, so several signals arriving together each give
    // their own call.
    while (read(gPipe[0], &number, 1) == 1)
        Guarded([&] { fOnSignal(number); });
}
