#pragma once

#include "Core.Common.h"

#include <QHash>
#include <QString>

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
// default collection.
std::unique_ptr<TSecretStore> NewDesktopSecretStore();
