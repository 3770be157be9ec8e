#pragma once

#include "Core.Common.h"

#include <QHash>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QObject;

// The secret store cannot be reached (no session bus, no secret service, refused).
class ESecretStoreError : public EVelquarError {
public:
    using EVelquarError::EVelquarError;
};

// Keeps secrets such as passwords out of the database, one item per key. Its calls may wait
// for the user: the user-interface thread reaches it through a TAsyncSecretStore.
class TSecretStore {
public:
    virtual ~TSecretStore() = default;

    // The secret stored under the key, nothing when there is no item. Raises
    // ESecretStoreError when the store cannot be reached.
    virtual std::optional<QString> Read(const QString& key) = 0;
    // Stores the secret under the key, replacing an older one; an empty secret removes the
    // item. Raises ESecretStoreError when the store cannot be reached or refuses.
    virtual void Write(const QString& key, const QString& secret) = 0;
    // Makes a call that waits (for the user at an unlock prompt) give up; any thread.
    virtual void Cancel() {}
};

// What a call on a secret store came to: the secret it read (nothing when there is no item)
// or, when it failed, the reason.
struct TSecretResult {
    std::optional<QString> Secret;
    std::optional<QString> Error;
};

// Runs calls on a secret store on a worker thread, one after another in the order asked,
// and hands each result back to the thread that made this object, through that thread's
// event loop: a store that waits for the user (an unlock prompt, a keyring locked at
// autostart) never holds up that thread. A call still running after the time-out is
// cancelled and fails. Destroying it lets the calls already asked finish for a short while,
// cancels what is left, drops results not yet handed back, and waits for the worker.
class TAsyncSecretStore {
public:
    using TCall = std::function<std::optional<QString>(TSecretStore&)>;
    using TDone = std::function<void(const TSecretResult&)>;

    // Without a store every call fails as an unreachable store does.
    TAsyncSecretStore(std::shared_ptr<TSecretStore> store, int timeoutMs);
    ~TAsyncSecretStore();
    TAsyncSecretStore(const TAsyncSecretStore&) = delete;
    TAsyncSecretStore& operator=(const TAsyncSecretStore&) = delete;

    // Queues `call`; `done` later runs on this object's thread with its result.
    void Run(TCall call, TDone done);
    // A call is queued or running, or its result not yet handed back.
    bool Busy() const { return fUndelivered > 0; }

private:
    struct TJob {
        TCall Call;
        TDone Done;
    };
    void Work();
    TSecretResult Execute(const TCall& call);
    bool GivenUp();

    // First member: destroyed last, after the worker stopped posting to it.
    std::unique_ptr<QObject> fReceiver;
    std::shared_ptr<TSecretStore> fStore;
    std::chrono::milliseconds fTimeout;
    std::mutex fMutex;
    std::condition_variable fWake;
    std::deque<TJob> fQueue;
    std::optional<std::chrono::steady_clock::time_point> fStopBy;
    // Changed on this object's thread only.
    int fUndelivered = 0;
    std::thread fWorker;
};

// Secrets kept in memory, for tests and as a stand-in; `Available` false makes every call
// fail as an unreachable store does.
class TMemorySecretStore final : public TSecretStore {
public:
    std::optional<QString> Read(const QString& key) override;
    void Write(const QString& key, const QString& secret) override;

    bool Available = true;
    QHash<QString, QString> Items;
};

// The desktop session's secret service (libsecret): items labelled "Velquar <key>" in the
// default collection. Its calls wait for the service (and an unlock prompt).
std::unique_ptr<TSecretStore> NewDesktopSecretStore();
