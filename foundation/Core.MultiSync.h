#pragma once

#include "Core.Common.h"

#include <QString>

#include <atomic>
#include <memory>

// Decides which of the program's running copies on this machine monitors traffic: the one
// holding an exclusive lock on a shared lock file. The thread tries for the lock once a
// second until it holds it; the lock is kept until the object is freed, and the system
// releases it however the process ends, so a waiting copy takes over within a second.
class TMultiSync : public TWaitableThread {
    Q_OBJECT
public:
    static constexpr const char* kDefaultLockPath = "/tmp/velquar";
    static constexpr int kRetryMs = 1000;

    // Opens the lock file, creating it world-accessible when missing, and raises the system's
    // error when it cannot; a symbolic link at the path is refused, never followed. Does not
    // start the thread; start() does.
    explicit TMultiSync(QString lockPath = QString::fromLatin1(kDefaultLockPath));
    ~TMultiSync() override;

    // True once this process holds the lock; it stays true for the process's life.
    bool Active() const { return fActive.load(); }
    const QString& LockPath() const { return fLockPath; }

    // The process-wide object on the default lock file, created and started on first call
    // (from the user-interface thread); raises while the lock file cannot be opened.
    static TMultiSync& Instance();
    // Installs another object (tests use one on a private lock file).
    static void SetInstance(std::unique_ptr<TMultiSync> sync);
    // Stops the thread and releases the lock; main() calls it at shutdown.
    static void FreeInstance();

protected:
    void DoExecute() override;

private:
    bool TryLock();
    // -1 with errno set on failure.
    int OpenLockFile() const;
    void ReportFailure(int error);

    QString fLockPath;
    int fDescriptor = -1;
    int fLastError = 0;
    std::atomic<bool> fActive{false};
};
