/*
 * Implements exception reporting, the auto-reset event, the waitable thread base, and small
 * helpers for usage totals and hour-status letters. HandleException turns any exception into text
 * and passes it to the handler set by SetExceptionHandler, or to qWarning when none is set.
 * TWaitableThread pairs an atomic termination flag with its event, so Terminate both marks the
 * thread and wakes a waiting body.
 */
#include "Core.Common.h"

#include "Core.DateTime.h"

#include <QDebug>
#include <QLocale>

namespace {

std::function<void(const QString&)>& ExceptionHandler() {
    // A function-local static is built on first use, so a handler can be installed before or after
    // other static objects are created.
    static std::function<void(const QString&)> handler;
    return handler;
}

} // namespace

QString ExceptionText(const std::exception& e) {
    // The program's own errors keep their QString message; other exceptions are decoded from
    // what() as UTF-8.
    if (auto* own = dynamic_cast<const EVelquarError*>(&e))
        return own->Message();
    return QString::fromUtf8(e.what());
}

void SetExceptionHandler(std::function<void(const QString&)> handler) {
    ExceptionHandler() = std::move(handler);
}

void HandleException(std::exception_ptr error) {
    QString text;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = ExceptionText(e);
    } catch (...) {
        text = QStringLiteral("Unexpected exception occured");
    }
    // A handler that throws falls back to the debug log, so no exception escapes HandleException.
    try {
        if (ExceptionHandler())
            ExceptionHandler()(text);
        else
            qWarning().noquote() << text;
    } catch (...) {
        qWarning().noquote() << text;
    }
}

void TAutoResetEvent::SetEvent() {
    {
        std::lock_guard lock(fMutex);
        fSignalled = true;
    }
    // The flag is set under the mutex and the notification sent after releasing it, so the woken
    // waiter can take the lock at once.
    fCondition.notify_one();
}

bool TAutoResetEvent::WaitFor(int timeoutMs) {
    std::unique_lock lock(fMutex);
    // The predicate covers spurious wake-ups and a signal given before the wait began.
    const auto signalledNow = [this] {
        return fSignalled;
    };
    bool signalled = true;
    if (timeoutMs < 0)
        fCondition.wait(lock, signalledNow);
    else
        signalled = fCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs), signalledNow);
    // The flag is cleared whether or not the wait succeeded, so each signal is used up once. Two
    // SetEvent calls before a wait release one WaitFor; the next one waits again.
    fSignalled = false;
    return signalled;
}

TWaitableThread::TWaitableThread(QObject* parent) : QThread(parent) {
    // The stack size must be set before start() to take effect.
    setStackSize(kStackSize);
}

TWaitableThread::~TWaitableThread() {
    TerminateAndWait();
}

void TWaitableThread::Terminate() {
    fTerminated = true;
    FEvent.SetEvent();
}

void TWaitableThread::TerminateAndWait() {
    Terminate();
    wait();
}

bool TWaitableThread::WaitForNextPass(int intervalMs) {
    // A body already told to stop does not wait at all; the second check also reports a
    // termination requested during the wait.
    if (!Terminated())
        FEvent.WaitFor(intervalMs);
    return !Terminated();
}

void TWaitableThread::run() {
    try {
        DoExecute();
    } catch (...) {
        // A failing body ends the thread; its owner sees that through the thread's own state.
    }
}

QString TUsageTotals::RangeText() const {
    QLocale locale;
    return locale.toString(ToQDateTime(DayLo).time(), QLocale::ShortFormat) +
           QStringLiteral(" - ") + locale.toString(ToQDateTime(DayHi).time(), QLocale::ShortFormat);
}

char HourStatusLetter(THourStatus status) {
    switch (status) {
    case hsOnPeakHour:
        return 'P';
    case hsOffPeakHour:
        return 'N';
    case hsIgnoreHour:
        return 'I';
    }
    // A value outside the listed statuses maps to 'N'.
    return 'N';
}

std::optional<THourStatus> HourStatusFromLetter(char letter) {
    switch (letter) {
    case 'P':
        return hsOnPeakHour;
    case 'N':
        return hsOffPeakHour;
    case 'I':
        return hsIgnoreHour;
    default:
        return std::nullopt;
    }
}
