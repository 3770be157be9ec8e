#pragma once

#include "Core.Common.h"

#include <QHash>
#include <QString>

#include <functional>
#include <future>

#include <memory>
#include <optional>

// The secret store cannot be reached (no session bus, no secret service, refused).
class ESecretStoreError : public EVelquarError {
public:
    using EVelquarError::EVelquarError;
};

// Keeps secrets such as passwords out of the database, one item per key. Used from the
// user-interface thread.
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

// Runs the calls of another store on a worker thread and waits for each at most the
// time-out, so a store that waits for the user (an unlock prompt, a keyring locked at
// autostart) never holds up its caller: the call then raises ESecretStoreError. While a call
// that ran out of time is still running, further calls raise at once. Destroying it cancels
// a running call and waits for it.
class TTimedSecretStore final : public TSecretStore {
public:
    TTimedSecretStore(std::shared_ptr<TSecretStore> store, int timeoutMs);
    ~TTimedSecretStore() override;

    std::optional<QString> Read(const QString& key) override;
    void Write(const QString& key, const QString& secret) override;
    void Cancel() override { fStore->Cancel(); }

private:
    template <class Result> Result Call(std::function<Result()> body);

    std::shared_ptr<TSecretStore> fStore;
    int fTimeoutMs;
    // The call that ran out of time, while it runs.
    std::future<void> fLate;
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
// default collection. Its calls wait for the service (and an unlock prompt): wrap it in a
// TTimedSecretStore on the user-interface thread.
std::unique_ptr<TSecretStore> NewDesktopSecretStore();
