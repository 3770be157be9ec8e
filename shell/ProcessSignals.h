#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

// Writes to a closed socket or pipe fail with EPIPE instead of ending the process.
void IgnoreBrokenPipe();

// While it lives, SIGTERM, SIGINT and SIGHUP (end of the desktop session, system shutdown,
// Ctrl+C) do not end the process: each arrives as a call on the user-interface thread.
// One object at a time; the default dispositions come back when it is freed.
class TQuitSignals : public QObject {
    Q_OBJECT
public:
    explicit TQuitSignals(std::function<void(int signal)> onSignal, QObject* parent = nullptr);
    ~TQuitSignals() override;
    TQuitSignals(const TQuitSignals&) = delete;
    TQuitSignals& operator=(const TQuitSignals&) = delete;

private:
    void Receive();

    std::function<void(int)> fOnSignal;
    std::unique_ptr<QSocketNotifier> fNotifier;
};
