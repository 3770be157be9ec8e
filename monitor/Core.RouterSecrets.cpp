/*
 * Keeps SNMPv3 router passwords out of the stored adapter configuration by writing them to a
 * secret store under a fresh random key, which the configuration records in their place. Each
 * store call goes through CallStore, which builds a store from the installed factory (or the
 * desktop store) on a thread of its own and gives up after kRouterSecretWaitMs. When a write
 * fails, the secret stays in an in-memory map under its key until it is dropped.
 * ForgetRouterPasswords clears both copies, and MoveStoredRouterPasswords moves passwords still
 * held inside configurations into the store.
 */
#include "Core.RouterSecrets.h"

#include "Core.Monitoring.h"
#include "General.SQLiteDB.h"

#include <QStringList>
#include <QUuid>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace {

// Empty until SetRouterSecretStoreFactory installs a factory; NewRouterSecretStore then calls it
// for each store.
std::function<std::shared_ptr<TSecretStore>()>& StoreFactory() {
    static std::function<std::shared_ptr<TSecretStore>()> factory;
    return factory;
}

// Holds, by key, the secrets whose write to the store failed, so they can still be read; the mutex
// guards the map across threads.
struct TKeptPasswords {
    std::mutex Lock;
    std::map<QString, QString> Items;
};

TKeptPasswords& Kept() {
    static TKeptPasswords kept;
    return kept;
}

QString NewKey() {
    return QStringLiteral("SNMPv3 ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Runs the call on a store of its own on a thread of its own, waiting at most
// kRouterSecretWaitMs; a call still running then is cancelled. Raises what the call raised.
void CallStore(const std::function<void(TSecretStore&)>& call) {
    const std::shared_ptr<TSecretStore> store = NewRouterSecretStore();
    // The task keeps its own reference to the store, and the waiting loop below calls Cancel on it
    // from this thread.
    std::packaged_task<void()> task([store, call] { call(*store); });
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    // Only a call that ends within the wait counts as an answer; a call that ends after being
    // cancelled still raises "did not answer".
    const bool answered =
        done.wait_for(std::chrono::milliseconds(kRouterSecretWaitMs)) == std::future_status::ready;
    // A cancel that comes before the call began is missed: again until it ended.
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        store->Cancel();
    worker.join();
    if (!answered)
        throw ESecretStoreError(QStringLiteral("The secret store did not answer"));
    // Rethrows what the call raised, if it ended in time.
    done.get();
}

} // namespace

void SetRouterSecretStoreFactory(std::function<std::shared_ptr<TSecretStore>()> factory) {
    StoreFactory() = std::move(factory);
}

std::shared_ptr<TSecretStore> NewRouterSecretStore() {
    if (StoreFactory())
        return StoreFactory()();
    return NewDesktopSecretStore();
}

QString RouterSecretKey(const QString& config) {
    TSNMPConfig parsed;
    return parsed.LoadFromJSON(config) ? parsed.SecretKey : QString();
}

QString RouterWithoutSecret(const QString& config) {
    TSNMPConfig parsed;
    // A configuration that does not parse, or that names no key, comes back unchanged; otherwise
    // it is written again from the parsed fields.
    if (!parsed.LoadFromJSON(config) || parsed.SecretKey.isEmpty())
        return config;
    parsed.SecretKey.clear();
    return parsed.SaveToJSON();
}

TStoredPasswords StoreRouterPasswords(const TCommInfo& settings) {
    TSNMPConfig config;
    config.CommInfo = settings;
    const QString key = NewKey();
    const QString secret = config.PasswordsSecret();
    try {
        // On failure the key is still returned, together with the error text, and the secret stays
        // in memory for KeptRouterPasswords.
        CallStore([&](TSecretStore& store) { store.Write(key, secret); });
    } catch (const std::exception& e) {
        std::lock_guard lock(Kept().Lock);
        Kept().Items[key] = secret;
        return {key, ExceptionText(e)};
    }
    return {key, {}};
}

std::optional<QString> KeptRouterPasswords(const QString& key) {
    std::lock_guard lock(Kept().Lock);
    const auto found = Kept().Items.find(key);
    if (found == Kept().Items.end())
        return std::nullopt;
    return found->second;
}

void DropKeptRouterPasswords(const QString& key) {
    std::lock_guard lock(Kept().Lock);
    Kept().Items.erase(key);
}

void ForgetRouterPasswords(const QString& config) {
    const QString key = RouterSecretKey(config);
    if (key.isEmpty())
        return;
    DropKeptRouterPasswords(key);
    try {
        // Writing an empty secret under the key clears the entry in the store.
        CallStore([&](TSecretStore& store) { store.Write(key, QString()); });
    } catch (const std::exception&) {
        // Left in the store: nothing names it any more.
    }
}

void MoveStoredRouterPasswords(TSQLiteDBEx& db) {
    QStringList names;
    {
        // The database lock is released before the store calls, each of which can wait up to
        // kRouterSecretWaitMs.
        TDBLock lock(db);
        db.WithStatement(QStringLiteral("SELECT NAME FROM ADAPTER WHERE KIND = :KIND"), [&] {
            db.BindIntegerByName(QStringLiteral("KIND"), akSNMP);
            while (db.Next())
                names << db.FieldAsString(0);
        });
    }
    for (const QString& name : names) {
        TSNMPConfig config;
        if (!config.LoadFromJSON(name) || !config.HoldsPasswords())
            continue;
        const QString key = NewKey();
        try {
            CallStore([&](TSecretStore& store) { store.Write(key, config.PasswordsSecret()); });
        } catch (const std::exception&) {
            // The first store failure stops the move, and the rows not yet reached keep their
            // configuration unchanged.
            return;
        }
        config.SecretKey = key;
        TDBLock lock(db);
        // The NAME column holds the configuration JSON, so the row is found by its old text and
        // given the new text, which records the key.
        db.WithStatement(QStringLiteral("UPDATE ADAPTER SET NAME = :NEW WHERE NAME = :OLD"), [&] {
            db.BindTextByName(QStringLiteral("OLD"), name);
            db.BindTextByName(QStringLiteral("NEW"), config.SaveToJSON());
            db.Execute();
        });
    }
}
