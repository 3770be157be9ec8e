#pragma once

// A secret store kept in memory that poll threads and the test share, reachable or not at
// the test's word.

#include "Core.SecretStore.h"

#include <mutex>

class SharedSecretStore final : public TSecretStore {
public:
    std::optional<QString> Read(const QString& key) override {
        std::lock_guard lock(fLock);
        return fStore.Read(key);
    }
    void Write(const QString& key, const QString& secret) override {
        std::lock_guard lock(fLock);
        fStore.Write(key, secret);
    }
    void SetAvailable(bool available) {
        std::lock_guard lock(fLock);
        fStore.Available = available;
    }
    QHash<QString, QString> Items() {
        std::lock_guard lock(fLock);
        return fStore.Items;
    }

private:
    std::mutex fLock;
    TMemorySecretStore fStore;
};
