#pragma once

#include "General.SQLiteDB.h"

#include <functional>
#include <memory>

struct TDBOpenOptions {
    int BusyTimeoutMs = 10000;
    // Opens of a busy (locked) file before falling back to memory.
    int Attempts = 3;
};

// The program's usage database: "Velquar.DB" in the configuration directory, upgraded to the
// current schema when opened. When the file cannot be used the program runs on an in-memory
// database for the session, and says so once.
class TVelquarDB : public TSQLiteDBEx {
public:
    static constexpr int kSchemaVersion = 8;
    static constexpr const char* kFileName = "Velquar.DB";

    // Opens kFileName in the directory, creating the directory when missing.
    explicit TVelquarDB(const QString& dir = DefaultDir(), const TDBOpenOptions& options = {});

    // $HOME/.config/Harrowgleam/Velquar.
    static QString DefaultDir();
    // The process-wide database, created on the first call (on the user-interface thread,
    // before any thread that uses it runs); FreeInstance() closes it at shutdown.
    static TVelquarDB& Instance();
    static void FreeInstance();
    static void SetInstanceForTesting(std::unique_ptr<TVelquarDB> db);
    // Receives the notice that the file could not be opened; without one it goes to
    // HandleException, the program's error box.
    static void SetFallbackHandler(std::function<void(const QString&)> handler);

    // True when running on the in-memory fallback.
    bool InMemory() const;
    // Why the file could not be used; empty when it is in use.
    const QString& FallbackReason() const { return fFallbackReason; }

    // Forgets the cached status of the present hour.
    void InvalidateHourStatus();

    // Prepares the connection and brings the schema to kSchemaVersion in one transaction.
    void InitSchema() override;

protected:
    // Accepts files of version 1 to kSchemaVersion that hold the tables of their version.
    void CheckRestoreSource(const TDatabaseFileInfo& info) const override;

    int fCachedHour = -1;
    THourStatus fCachedHourStatus = hsIgnoreHour;

private:
    void OpenWithFallback(const QString& fileName, int attempts);

    int fBusyTimeoutMs;
    QString fFallbackReason;
};

// Runs the upgrade steps from the database's version up to the target version. The caller
// holds the lock and a transaction; a database at or above the target is left alone.
void UpgradeSchema(TSQLiteDB& db, int targetVersion = TVelquarDB::kSchemaVersion);
