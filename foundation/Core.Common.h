#pragma once

#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>

// Days since 1899-12-30; the fraction is the time of day. Stored day numbers, date 0 and
// the LAN wire format rely on this model (see Core.DateTime.h for conversions).
using TDateTime = double;

// $00BBGGRR; values with the high bit set name system colours (see ColorToRGB).
using TColor = uint32_t;

// Base of every exception the program raises on purpose.
class EVelquarError : public std::runtime_error {
public:
    explicit EVelquarError(const QString& message)
        : std::runtime_error(message.toStdString()), fMessage(message) {}
    const QString& Message() const { return fMessage; }

private:
    QString fMessage;
};

// The text of any exception, for error boxes and logs.
QString ExceptionText(const std::exception& e);

// Where exceptions caught at event-loop entry points (slots, timers, queued calls) go.
// The shell installs a handler that shows one error box at a time; without one they are
// written to the debug log.
void SetExceptionHandler(std::function<void(const QString&)> handler);
void HandleException(std::exception_ptr error);

// Runs an event-loop entry point so that no exception escapes it.
template <class Body> void Guarded(Body&& body) {
    try {
        body();
    } catch (...) {
        HandleException(std::current_exception());
    }
}

// An auto-reset event: one waiter is released per signal, signals before a wait count once.
class TAutoResetEvent {
public:
    void SetEvent();
    // True when signalled within the time-out, false when it expired. A negative time-out
    // waits until signalled.
    bool WaitFor(int timeoutMs);

private:
    std::mutex fMutex;
    std::condition_variable fCondition;
    bool fSignalled = false;
};

// Base of the worker threads that sleep between passes. The owner starts it with start()
// once it is fully built, and stops it with TerminateAndWait() before freeing anything the
// body uses; a subclass whose body reads its own fields calls TerminateAndWait() in its
// destructor. An exception that escapes the body ends the thread silently.
class TWaitableThread : public QThread {
    Q_OBJECT
public:
    static constexpr uint kStackSize = 4 * 1024 * 1024;

    explicit TWaitableThread(QObject* parent = nullptr);
    ~TWaitableThread() override;

    // Requests termination and wakes a waiting body at once.
    void Terminate();
    void TerminateAndWait();
    bool Terminated() const { return fTerminated.load(); }
    // Wakes the body for a pass now.
    void Wake() { FEvent.SetEvent(); }

protected:
    // The subclass's body: loops until Terminated(), waiting on FEvent between passes.
    virtual void DoExecute() = 0;
    // Waits for the interval or a wake-up; false once termination was requested.
    bool WaitForNextPass(int intervalMs);

    TAutoResetEvent FEvent;

private:
    void run() final;

    std::atomic<bool> fTerminated{false};
};

// Usage totals handed from the database queries to the views.
struct TUsageTotals {
    TDateTime DayLo = 0;
    TDateTime DayHi = 0;
    TDateTime DateTo = 0;
    TDateTime DateFrom = 0;
    int64_t DataIn = 0;
    int64_t DataOut = 0;

    int64_t Total() const { return DataIn + DataOut; }
    void Add(int64_t received, int64_t sent) {
        DataIn += received;
        DataOut += sent;
    }
    void Add(const TUsageTotals& other) { Add(other.DataIn, other.DataOut); }
    // DayLo and DayHi as locale short times joined by " - ".
    QString RangeText() const;
};

// Kind of an hour of the week for peak-hour accounting; stored as 'P', 'N', 'I'.
enum THourStatus : uint8_t { hsOnPeakHour = 0, hsOffPeakHour = 1, hsIgnoreHour = 2 };

char HourStatusLetter(THourStatus status);
// Empty for a letter that names no status.
std::optional<THourStatus> HourStatusFromLetter(char letter);

// One application's usage totals read from the database.
struct TProcessUsageItem {
    uint64_t DataIn = 0;
    uint64_t DataOut = 0;
    QString FileName;
    QString FileDesc;
    bool Excluded = false;
};
