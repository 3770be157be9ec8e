#pragma once

#include "Core.SecretStore.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

struct TCommInfo;
class TSQLiteDBEx;

// A router's SNMPv3 passwords live in the secret store, one item per router; its
// configuration text (the ADAPTER row's key) names the item ("secret") and never holds them.

// Makes the secret store that router passwords go to: the desktop's secret service unless
// tests set another. An empty factory restores the desktop's.
void SetRouterSecretStoreFactory(std::function<std::shared_ptr<TSecretStore>()> factory);
std::shared_ptr<TSecretStore> NewRouterSecretStore();

// How long a call made for the user waits for the store (an unlock prompt) before it gives up.
inline constexpr int kRouterSecretWaitMs = 60000;

// The item a router configuration text names; empty when it names none.
QString RouterSecretKey(const QString& config);

// Where StoreRouterPasswords put the passwords: the item's key, and why the store could not
// take them (empty when it did).
struct TStoredPasswords {
    QString Key;
    QString Error;
};

// The configuration text without the item it names: the same for a router set up again.
QString RouterWithoutSecret(const QString& config);

// Puts the SNMPv3 passwords of the settings in the secret store under a new key. When the
// store cannot take them, they are kept in memory under that key until the program ends: the
// router's poll thread reads them from there and moves them to the store once it answers.
TStoredPasswords StoreRouterPasswords(const TCommInfo& settings);

// Passwords the store could not take yet, by key; none when there are none for the key.
std::optional<QString> KeptRouterPasswords(const QString& key);
// The store holds them now.
void DropKeptRouterPasswords(const QString& key);

// Removes the item a router configuration text names, also from memory. A store that cannot
// be reached leaves the item where it is.
void ForgetRouterPasswords(const QString& config);

// Moves the SNMPv3 passwords that ADAPTER rows of an older version hold, active or not, into
// the secret store: each row names its item once the store holds it. When the store cannot
// be reached the rows stay as they are (an active router's poll thread moves its own later).
void MoveStoredRouterPasswords(TSQLiteDBEx& db);
