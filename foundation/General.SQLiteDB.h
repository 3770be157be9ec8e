#pragma once

#include "Core.Common.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

struct sqlite3;
struct sqlite3_stmt;

// The one exception of the database layer: "<fixed text of the result code>: <SQLite's message>".
class ESQLiteException : public EVelquarError {
public:
    explicit ESQLiteException(const QString& message, int code = 0)
        : EVelquarError(message), fCode(code) {}
    // SQLite's result code, 0 for errors of the layer itself (locking, refused files).
    int Code() const { return fCode; }

private:
    int fCode;
};

// What a file offered to RestoreFrom holds, for the derived class to accept or refuse.
struct TDatabaseFileInfo {
    int UserVersion = 0;
};

// One SQLite connection with exactly one prepared statement at a time. General purpose: it
// knows no table of the program. A derived class opens the connection with Open() from its
// constructor and creates its tables in InitSchema().
class TSQLiteDB {
public:
    virtual ~TSQLiteDB();
    TSQLiteDB(const TSQLiteDB&) = delete;
    TSQLiteDB& operator=(const TSQLiteDB&) = delete;

    // Binding an empty text stores NULL while set.
    bool EmptyStringAsNull = false;

    virtual void CheckLocked() {}
    virtual void InitSchema() = 0;

    const QString& FileName() const { return fFileName; }

    // Statements: Prepare; binds; Next in a loop with getters, or Execute per set of values;
    // CloseStatement. Preparing while a statement is open finalizes that one first.
    void Prepare(const QString& sql);
    bool Next();
    void Execute();
    void Reset();
    void CloseStatement();
    int ParamIndex(const QString& name) const;
    // Result columns of the current statement.
    int ColumnCount() const { return static_cast<int>(fColumns.size()); }
    // Prepare, run the body, close the statement (quietly when the body raised).
    void WithStatement(const QString& sql, const std::function<void()>& body);
    // The same for a statement run again and again (at each save): it is prepared once and
    // kept, reset and unbound, for the next run of the same text until the connection closes.
    void WithKeptStatement(const QString& sql, const std::function<void()>& body);

    // Positions count from 1; names are written without the leading ':'.
    void BindNull(int index);
    void BindInteger(int index, int32_t value);
    void BindInt64(int index, int64_t value);
    void BindDouble(int index, double value);
    void BindBoolean(int index, bool value);
    void BindText(int index, const QString& value);
    void BindDate(int index, TDateTime value);
    void BindTime(int index, TDateTime value);
    void BindDateTime(int index, TDateTime value);
    void BindIntegerByName(const QString& name, int32_t value);
    void BindInt64ByName(const QString& name, int64_t value);
    void BindDoubleByName(const QString& name, double value);
    void BindBooleanByName(const QString& name, bool value);
    void BindTextByName(const QString& name, const QString& value);
    void BindDateByName(const QString& name, TDateTime value);
    void BindTimeByName(const QString& name, TDateTime value);
    void BindDateTimeByName(const QString& name, TDateTime value);

    // Columns of the current row count from 0; names are found without regard to case. An
    // unknown name or position reads as NULL: 0, "", false.
    int32_t FieldAsInteger(int index);
    int64_t FieldAsInt64(int index);
    double FieldAsDouble(int index);
    QString FieldAsString(int index);
    bool FieldAsBoolean(int index);
    TDateTime FieldAsDate(int index);
    TDateTime FieldAsTime(int index);
    TDateTime FieldAsDateTime(int index);
    bool FieldIsNull(int index);
    int32_t FieldAsIntegerByName(const QString& name);
    int64_t FieldAsInt64ByName(const QString& name);
    double FieldAsDoubleByName(const QString& name);
    QString FieldAsStringByName(const QString& name);
    bool FieldAsBooleanByName(const QString& name);
    TDateTime FieldAsDateByName(const QString& name);
    TDateTime FieldAsTimeByName(const QString& name);
    TDateTime FieldAsDateTimeByName(const QString& name);
    bool FieldIsNullByName(const QString& name);

    // Runs every statement of the text, stopping at the first error.
    void ExecSQL(const QString& sql);
    // One-shot query: column names first, then the values row by row.
    void GetTable(const QString& sql);
    QString GetTableCell(int index) const;
    void FreeTable();
    int GetUserVersion();
    void SetUserVersion(int version);
    int Changes();

    // Tells commits to the main database apart: equal marks mean that nothing was committed
    // to it in between, through this connection or another one. Commits of other
    // connections show once this connection read the database after them.
    struct TCommitMark {
        uint64_t Connection = 0;
        unsigned DataVersion = 0;
        bool operator==(const TCommitMark&) const = default;
    };
    TCommitMark CommitMark();

    void BeginTransaction();
    void Commit();
    void Rollback();
    // Begin, run the body, commit; on an exception roll back and raise it again.
    void InTransaction(const std::function<void()>& body);

    void SetBusyTimeout(int milliseconds);

    // Copies the open database into the file (never onto the database's own file).
    void BackupTo(const QString& fileName, bool vacuum);
    // Replaces the database file by a checked copy of the named file and reopens it fully;
    // on any failure the current file stays in use.
    void RestoreFrom(const QString& fileName);

    static QString ErrorString(int code);
    // "yyyy-mm-dd" (with the time: "yyyy-mm-dd hh:nn:ss") and "hh:nn:ss".
    static QString DateToSQL(TDateTime value, bool withTime);
    static QString TimeToSQL(TDateTime value);
    // Fixed-position parsers; anything that does not parse gives 0.
    static TDateTime SQLToDateTime(const QString& text);
    static TDateTime SQLToTime(const QString& text);

protected:
    TSQLiteDB() = default;
    // Opens the file (created with mode 0600 when missing; ":memory:" for an in-memory
    // database), registers the collations and functions and runs InitSchema. On failure the
    // connection is closed again and the error raised.
    void Open(const QString& fileName);
    // Finalizes what is open and closes the connection; raises when SQLite refuses.
    void Close();
    // Raises when the file must not replace this database (the default accepts any file).
    virtual void CheckRestoreSource(const TDatabaseFileInfo& info) const;
    void Check(int code) const;
    // The open connection, for hooks a derived class installs in InitSchema.
    sqlite3* Connection() const { return fDB; }

private:
    void OpenConnection(const QString& fileName);
    void CloseQuietly() noexcept;
    void CopyCheckedSource(const QString& fileName, const QString& copy) const;
    void CheckStatement() const;
    void CheckParam();
    bool CheckColumn(int index);
    int ColumnIndex(const QString& name) const;
    void TakeStatement(sqlite3_stmt* statement, bool kept);
    // Puts the current statement away: a kept one back, reset and unbound; others finalized.
    // Gives SQLite's result of its last step.
    int ReleaseStatement() noexcept;
    void FinalizeQuietly() noexcept;
    void FinalizeKept() noexcept;
    void RunStatement(const std::function<void()>& body);

    sqlite3* fDB = nullptr;
    sqlite3_stmt* fStmt = nullptr;
    bool fStmtKept = false;
    QHash<QString, sqlite3_stmt*> fKept;
    QStringList fColumns;
    char** fTable = nullptr;
    int fTableRows = 0;
    int fTableColumns = 0;
    QString fFileName;
    // Connections opened so far: a reopened database never repeats a commit mark.
    uint64_t fConnections = 0;
};

// Adds the re-entrant database lock: every user, on any thread, holds it around each use.
class TSQLiteDBEx : public TSQLiteDB {
public:
    void Lock();
    void Unlock();
    // Raises "Database locking is not balanced" once after an Unlock without a Lock (which
    // releases nothing), and "Database access requires locking" when the calling thread does
    // not hold the lock.
    void CheckLocked() override;

protected:
    TSQLiteDBEx() = default;

private:
    std::recursive_mutex fLock;
    std::atomic<std::thread::id> fOwner{};
    int fDepth = 0;
    // An Unlock came from a thread that held nothing; reported by the next check.
    std::atomic<bool> fStrayUnlock{false};
};

// Holds the database lock for a scope.
class TDBLock {
public:
    explicit TDBLock(TSQLiteDBEx& db) : fDB(db) { fDB.Lock(); }
    ~TDBLock() { fDB.Unlock(); }
    TDBLock(const TDBLock&) = delete;
    TDBLock& operator=(const TDBLock&) = delete;

private:
    TSQLiteDBEx& fDB;
};
