/*
 * Wraps one SQLite connection as TSQLiteDB: opening creates a new file readable by its owner only,
 * registers the USER and USERNOCASE collations and the uupper and ulower functions, then runs
 * InitSchema. The connection has one current statement at a time, either prepared afresh and
 * finalized after use, or taken from a cache keyed by SQL text and only reset after use. Each
 * SQLite result goes through CheckOn or CheckMessage, which raise ESQLiteException with the code's
 * fixed text and SQLite's message. Backup and restore use second raw connections and the SQLite
 * backup API, and dates travel as "yyyy-MM-dd HH:mm:ss" texts. TSQLiteDBEx adds the thread lock
 * that most calls check first.
 */
#include "General.SQLiteDB.h"

#include "Core.DateTime.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sqlite3.h>
#include <unistd.h>
#include <utility>

namespace {

// Reads errno when called, so it must run right after the failing system call and before anything
// else that may set errno.
QString ErrnoText() {
    return TSQLiteDB::ErrorString(SQLITE_IOERR) + QStringLiteral(": ") +
           QString::fromLocal8Bit(std::strerror(errno));
}

// SQLITE_ROW and SQLITE_DONE come from stepping and are not errors, so they pass like SQLITE_OK.
bool Passes(int code) {
    return code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE;
}

// Raises with the fixed text of the code and the connection's current message.
void CheckOn(sqlite3* db, int code) {
    // db may be null (a connection that never opened); the message then holds only the code's
    // text.
    if (Passes(code))
        return;
    QString message = TSQLiteDB::ErrorString(code);
    if (db)
        message += QStringLiteral(": ") + QString::fromUtf8(sqlite3_errmsg(db));
    throw ESQLiteException(message, code);
}

// For calls that hand back a message of their own (exec, table query); frees it.
void CheckMessage(int code, char* error) {
    // The message is built before the text is freed, and the text is freed on success as well,
    // since SQLite may hand one back either way.
    QString message = TSQLiteDB::ErrorString(code);
    if (error)
        message += QStringLiteral(": ") + QString::fromUtf8(error);
    sqlite3_free(error);
    if (!Passes(code))
        throw ESQLiteException(message, code);
}

void ExecOn(sqlite3* db, const QString& sql) {
    char* error = nullptr;
    int code = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    CheckMessage(code, error);
}

// Raises without consulting any connection, for conditions this code detects itself rather than
// SQLite.
[[noreturn]] void Refuse(int code, const QString& reason) {
    throw ESQLiteException(TSQLiteDB::ErrorString(code) + QStringLiteral(": ") + reason, code);
}

// Takes an explicit byte count, so the text need not end in a NUL byte.
QString Utf8Arg(const void* data, int size) {
    return QString::fromUtf8(static_cast<const char*>(data), size);
}

int Sign(int value) {
    return (value > 0) - (value < 0);
}

// Compares by the current default locale at each call; Sign keeps the result at -1, 0 or 1.
int CompareUser(void*, int size1, const void* text1, int size2, const void* text2) {
    return Sign(Utf8Arg(text1, size1).localeAwareCompare(Utf8Arg(text2, size2)));
}

// Both texts are upper-cased with the default locale before the locale-aware comparison, so texts
// that differ only in case compare 0.
int CompareUserNoCase(void*, int size1, const void* text1, int size2, const void* text2) {
    QLocale locale;
    return Sign(locale.toUpper(Utf8Arg(text1, size1))
                    .localeAwareCompare(locale.toUpper(Utf8Arg(text2, size2))));
}

// One function body serves both uupper and ulower, chosen by the QLocale member given as the
// template argument.
template <QString (QLocale::*Convert)(const QString&) const>
void ConvertCase(sqlite3_context* context, int, sqlite3_value** args) {
    // A NULL argument gives NULL, not an empty text.
    if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    QString text = Utf8Arg(sqlite3_value_text(args[0]), sqlite3_value_bytes(args[0]));
    // SQLITE_TRANSIENT below makes SQLite copy the bytes, because result is destroyed when this
    // function returns.
    QByteArray result = (QLocale().*Convert)(text).toUtf8();
    sqlite3_result_text(context, result.constData(), static_cast<int>(result.size()),
                        SQLITE_TRANSIENT);
}

// Must run on every connection that reads or writes indexes or tables naming these collations; the
// backup connection registers them too.
void RegisterCollations(sqlite3* db) {
    CheckOn(db, sqlite3_create_collation(db, "USER", SQLITE_UTF8, nullptr, CompareUser));
    CheckOn(db,
            sqlite3_create_collation(db, "USERNOCASE", SQLITE_UTF8, nullptr, CompareUserNoCase));
}

void RegisterFunctions(sqlite3* db) {
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    CheckOn(db, sqlite3_create_function(db, "uupper", 1, flags, nullptr,
                                        ConvertCase<&QLocale::toUpper>, nullptr, nullptr));
    CheckOn(db, sqlite3_create_function(db, "ulower", 1, flags, nullptr,
                                        ConvertCase<&QLocale::toLower>, nullptr, nullptr));
}

// An empty name, ":memory:" and "file:" URIs do not name a plain path on disk, so no file is
// created or replaced for them.
bool IsFileName(const QString& fileName) {
    return !fileName.isEmpty() && fileName != QLatin1String(":memory:") &&
           !fileName.startsWith(QLatin1String("file:"));
}

// The database holds credentials: a new file is readable by its owner only.
void CreatePrivateFile(const QString& fileName) {
    if (!IsFileName(fileName))
        return;
    // O_EXCL leaves any existing file and its mode untouched; if the file exists or cannot be
    // created nothing is reported here, and the later open reports any problem.
    int fd = ::open(QFile::encodeName(fileName).constData(),
                    O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

// False when either file does not exist yet, so a new backup target never counts as the database
// itself.
bool SameFile(const QString& a, const QString& b) {
    QFileInfo first(a), second(b);
    return first.exists() && second.exists() &&
           first.canonicalFilePath() == second.canonicalFilePath();
}

// A second connection, for backup and restore.
class TConnection {
public:
    // With SQLITE_OPEN_CREATE the file is created owner-only first; without it, the file must
    // already exist.
    TConnection(const QString& fileName, int flags) {
        if (flags & SQLITE_OPEN_CREATE)
            CreatePrivateFile(fileName);
        int code = sqlite3_open_v2(fileName.toUtf8().constData(), &fDB, flags, nullptr);
        // SQLite hands back a handle even when opening fails; its message is read before the
        // handle is closed.
        if (code != SQLITE_OK) {
            QString message = TSQLiteDB::ErrorString(code) + QStringLiteral(": ") +
                              QString::fromUtf8(sqlite3_errmsg(fDB));
            sqlite3_close(fDB);
            throw ESQLiteException(message, code);
        }
    }
    // sqlite3_close_v2 on a null handle (after a successful Close) does nothing.
    ~TConnection() { sqlite3_close_v2(fDB); }
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    sqlite3* Handle() const { return fDB; }
    // The handle is cleared before closing, so a successful Close leaves the destructor nothing to
    // do; on failure it is put back so the destructor still releases it.
    void Close() {
        sqlite3* db = std::exchange(fDB, nullptr);
        int code = sqlite3_close(db);
        if (code != SQLITE_OK) {
            fDB = db;
            CheckOn(db, code);
        }
    }

private:
    sqlite3* fDB = nullptr;
};

// The first column of the first row of a query on a raw connection, "" when none.
QString FirstValue(sqlite3* db, const char* sql) {
    // If stepping fails, the error surfaces through the return code of sqlite3_finalize, which
    // CheckOn raises; a NULL value also yields "".
    sqlite3_stmt* stmt = nullptr;
    CheckOn(db, sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr));
    QString value;
    if (sqlite3_step(stmt) == SQLITE_ROW)
        value = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    CheckOn(db, sqlite3_finalize(stmt));
    return value;
}

void CopyDatabase(sqlite3* from, sqlite3* to) {
    // The backup copies the main database of from into the main database of to; a null handle
    // means the error sits on the destination connection.
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (!backup)
        CheckOn(to, sqlite3_errcode(to));
    // A page count of -1 copies every page in one step; finish always runs to release the backup,
    // and a failing step's code is reported ahead of finish's.
    int code = sqlite3_backup_step(backup, -1);
    int finished = sqlite3_backup_finish(backup);
    CheckOn(to, Passes(code) ? finished : code);
}

void CheckIntegrity(sqlite3* db) {
    // quick_check returns the single row "ok" for a sound file; anything else, including "" for no
    // row, is raised as SQLITE_CORRUPT with that text.
    QString result = FirstValue(db, "PRAGMA quick_check");
    if (result != QLatin1String("ok"))
        Refuse(SQLITE_CORRUPT, result);
}

TDatabaseFileInfo ReadFileInfo(sqlite3* db) {
    TDatabaseFileInfo info;
    // Reads only the user version; the other fields keep their defaults.
    info.UserVersion = FirstValue(db, "PRAGMA user_version").toInt();
    return info;
}

void SyncPath(const QString& path, int flags) {
    // The failure message is taken before close, which could change errno.
    int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        QString message = ErrnoText();
        if (fd >= 0)
            ::close(fd);
        throw ESQLiteException(message, SQLITE_IOERR);
    }
    ::close(fd);
}

// Moves the finished copy over the database file, durably.
void ReplaceFile(const QString& copy, const QString& target) {
    // The copy's data is flushed before the rename so the name never points at unwritten pages;
    // the directory is flushed after so the rename itself persists.
    SyncPath(copy, O_RDONLY);
    if (::rename(QFile::encodeName(copy).constData(), QFile::encodeName(target).constData()) != 0)
        throw ESQLiteException(ErrnoText(), SQLITE_IOERR);
    SyncPath(QFileInfo(target).absolutePath(), O_RDONLY | O_DIRECTORY);
}

// A new empty file next to the database, removed again at the end of the scope.
class TTempFile {
public:
    explicit TTempFile(const QString& nextTo) {
        // The copy sits beside the database, in the same directory, which keeps the later rename
        // on one file system.
        QByteArray pattern = QFile::encodeName(nextTo + QStringLiteral(".restore-XXXXXX"));
        // mkstemp replaces the XXXXXX in place and creates the file for its owner only, so the
        // copy is private like the database.
        int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            throw ESQLiteException(ErrnoText(), SQLITE_IOERR);
        ::close(fd);
        fPath = QFile::decodeName(pattern);
    }
    // After a successful restore the file has been renamed away, so this remove finds nothing; on
    // any failure it deletes the leftover copy.
    ~TTempFile() { QFile::remove(fPath); }
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;

    const QString& Path() const { return fPath; }

private:
    QString fPath;
};

// Digits only; the separators between the pieces are not examined.
std::optional<int> Piece(const QString& text, int position, int length) {
    // position is 1-based; digits outside '0' to '9' that QChar counts as digits are refused by
    // the second test.
    QStringView piece = QStringView(text).mid(position - 1, length);
    for (QChar c : piece)
        if (!c.isDigit() || c.unicode() > '9')
            return std::nullopt;
    return piece.toInt();
}

// For a negative date the time is subtracted, moving the fraction away from zero: date -2 with
// time 0.5 gives -2.5, while date 2 gives 2.5.
TDateTime ComposeDateTime(TDateTime date, TDateTime time) {
    return date < 0 ? date - time : date + time;
}

} // namespace

// Statements go first, since a connection is not fully closed while statements remain; close_v2
// never raises, as a destructor must not.
TSQLiteDB::~TSQLiteDB() {
    FinalizeQuietly();
    FinalizeKept();
    sqlite3_free_table(fTable);
    sqlite3_close_v2(fDB);
}

void TSQLiteDB::Open(const QString& fileName) {
    // The name is kept for backup, restore and reopening; OpenConnection alone, as restore uses it
    // on the copy, leaves it unchanged.
    fFileName = fileName;
    OpenConnection(fileName);
}

void TSQLiteDB::OpenConnection(const QString& fileName) {
    CreatePrivateFile(fileName);
    int code = sqlite3_open(fileName.toUtf8().constData(), &fDB);
    // Counted even when opening fails, so each opening gives CommitMark a new connection number.
    ++fConnections;
    try {
        Check(code);
        RegisterCollations(fDB);
        RegisterFunctions(fDB);
        InitSchema();
    } catch (...) {
        // Any failure after the open, including a failing InitSchema, releases the handle, so fDB
        // is null when this throws.
        CloseQuietly();
        throw;
    }
}

void TSQLiteDB::Close() {
    FinalizeQuietly();
    FinalizeKept();
    sqlite3_free_table(std::exchange(fTable, nullptr));
    // Fails with SQLITE_BUSY if a statement is still unfinished; fDB then stays set and the error
    // is raised.
    int code = sqlite3_close(fDB);
    Check(code);
    fDB = nullptr;
}

// For cleanup paths: close_v2 closes once outstanding work ends and reports nothing.
void TSQLiteDB::CloseQuietly() noexcept {
    FinalizeQuietly();
    FinalizeKept();
    sqlite3_close_v2(std::exchange(fDB, nullptr));
}

void TSQLiteDB::Check(int code) const {
    CheckOn(fDB, code);
}

QString TSQLiteDB::ErrorString(int code) {
    // Indexed by the primary result code 0 to 23; extended codes and any other code fall through
    // to the checks below.
    static const char* const texts[] = {
        "Successful result",
        "SQL error or missing database",
        "An internal logic error in SQLite",
        "Access permission denied",
        "Callback routine requested an abort",
        "The database file is locked",
        "A table in the database is locked",
        "A malloc() failed",
        "Attempt to write a readonly database",
        "Operation terminated by sqlite_interrupt()",
        "Disk I/O error occurred",
        "The database disk image is malformed",
        "(Internal Only) Table or record not found",
        "Insertion failed because database is full",
        "Unable to open the database file",
        "Database lock protocol error",
        "(Internal Only) Database table is empty",
        "The database schema changed",
        "Too much data for one row of a table",
        "Abort due to constraint violation",
        "Data type mismatch",
        "Library used incorrectly",
        "Used OS features not supported on host",
        "Authorization denied",
    };
    if (code >= 0 && code < static_cast<int>(std::size(texts)))
        return QString::fromLatin1(texts[code]);
    if (code == SQLITE_ROW)
        return QStringLiteral("sqlite_step() has another row ready");
    if (code == SQLITE_DONE)
        return QStringLiteral("sqlite_step() has finished executing");
    return QStringLiteral("Unknown DB error (%1)").arg(code);
}

// --- statements -------------------------------------------------------------------------

int TSQLiteDB::ReleaseStatement() noexcept {
    // fColumns is cleared for both kinds, so column lookups after release find nothing.
    sqlite3_stmt* statement = std::exchange(fStmt, nullptr);
    fColumns.clear();
    // A kept statement stays in fKept for reuse: it is reset, its bindings cleared, and the
    // reset's code returned, which reports the last step's error.
    if (!std::exchange(fStmtKept, false))
        return sqlite3_finalize(statement);
    const int code = sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return code;
}

void TSQLiteDB::FinalizeQuietly() noexcept {
    ReleaseStatement();
}

void TSQLiteDB::FinalizeKept() noexcept {
    for (sqlite3_stmt* statement : std::as_const(fKept))
        sqlite3_finalize(statement);
    fKept.clear();
}

void TSQLiteDB::CheckStatement() const {
    if (!fStmt)
        Refuse(SQLITE_MISUSE, QStringLiteral("no statement is prepared"));
}

void TSQLiteDB::Prepare(const QString& sql) {
    CheckLocked();
    // Any current statement is dropped first; if preparing fails, no statement is current and
    // Check raises.
    FinalizeQuietly();
    sqlite3_stmt* statement = nullptr;
    Check(sqlite3_prepare_v2(fDB, sql.toUtf8().constData(), -1, &statement, nullptr));
    TakeStatement(statement, false);
}

void TSQLiteDB::TakeStatement(sqlite3_stmt* statement, bool kept) {
    fStmt = statement;
    fStmtKept = kept;
    // Column names are cached once per statement; ColumnIndex searches them ignoring case and
    // takes the first match.
    for (int i = 0, count = sqlite3_column_count(fStmt); i < count; ++i)
        fColumns.append(QString::fromUtf8(sqlite3_column_name(fStmt, i)));
}

bool TSQLiteDB::Next() {
    CheckLocked();
    CheckStatement();
    // False both at the end of the rows and on an error; an error is raised later by Reset or
    // CloseStatement, whose reset or finalize returns it.
    return sqlite3_step(fStmt) == SQLITE_ROW;
}

void TSQLiteDB::Execute() {
    CheckLocked();
    CheckStatement();
    // Steps once, for statements without rows to read; a statement that returns rows yields only
    // its first row here.
    int code = sqlite3_step(fStmt);
    if (!Passes(code)) {
        // Reset so the statement takes new values after a caught error (a unique key, say).
        sqlite3_reset(fStmt);
        Check(code);
    }
    // The final reset makes the statement ready to run again with new bindings.
    Check(sqlite3_reset(fStmt));
}

void TSQLiteDB::Reset() {
    CheckLocked();
    CheckStatement();
    Check(sqlite3_reset(fStmt));
}

void TSQLiteDB::CloseStatement() {
    CheckLocked();
    Check(ReleaseStatement());
}

int TSQLiteDB::ParamIndex(const QString& name) const {
    // 0 when no statement is current or the name is unknown; binding at index 0 is then rejected
    // by SQLite or by CheckParam.
    if (!fStmt)
        return 0;
    return sqlite3_bind_parameter_index(fStmt, (QLatin1Char(':') + name).toUtf8().constData());
}

void TSQLiteDB::WithStatement(const QString& sql, const std::function<void()>& body) {
    Prepare(sql);
    RunStatement(body);
}

void TSQLiteDB::WithKeptStatement(const QString& sql, const std::function<void()>& body) {
    CheckLocked();
    FinalizeQuietly();
    // The reference points into the map, so a successful prepare stores the statement under its
    // SQL text; a failed one removes the empty entry so the next call prepares again.
    sqlite3_stmt*& kept = fKept[sql];
    if (!kept) {
        const int code = sqlite3_prepare_v2(fDB, sql.toUtf8().constData(), -1, &kept, nullptr);
        if (code != SQLITE_OK) {
            fKept.remove(sql);
            Check(code);
        }
    }
    TakeStatement(kept, true);
    RunStatement(body);
}

void TSQLiteDB::RunStatement(const std::function<void()>& body) {
    // On an exception the statement is released without checking, so the body's error is the one
    // raised; on success CloseStatement raises any error the statement ended with.
    try {
        body();
    } catch (...) {
        FinalizeQuietly();
        throw;
    }
    CloseStatement();
}

// --- binding ----------------------------------------------------------------------------

void TSQLiteDB::CheckParam() {
    CheckLocked();
    CheckStatement();
}

void TSQLiteDB::BindNull(int index) {
    CheckParam();
    Check(sqlite3_bind_null(fStmt, index));
}

void TSQLiteDB::BindInteger(int index, int32_t value) {
    CheckParam();
    Check(sqlite3_bind_int(fStmt, index, value));
}

void TSQLiteDB::BindInt64(int index, int64_t value) {
    CheckParam();
    Check(sqlite3_bind_int64(fStmt, index, value));
}

void TSQLiteDB::BindDouble(int index, double value) {
    CheckParam();
    Check(sqlite3_bind_double(fStmt, index, value));
}

void TSQLiteDB::BindBoolean(int index, bool value) {
    BindInteger(index, value ? 1 : 0);
}

void TSQLiteDB::BindText(int index, const QString& value) {
    // With EmptyStringAsNull set, an empty text is stored as NULL rather than "".
    if (value.isEmpty() && EmptyStringAsNull) {
        BindNull(index);
        return;
    }
    CheckParam();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since utf8 dies at return.
    QByteArray utf8 = value.toUtf8();
    Check(sqlite3_bind_text(fStmt, index, utf8.constData(), static_cast<int>(utf8.size()),
                            SQLITE_TRANSIENT));
}

void TSQLiteDB::BindDate(int index, TDateTime value) {
    BindText(index, DateToSQL(value, false));
}

void TSQLiteDB::BindTime(int index, TDateTime value) {
    BindText(index, TimeToSQL(value));
}

void TSQLiteDB::BindDateTime(int index, TDateTime value) {
    BindText(index, DateToSQL(value, true));
}

void TSQLiteDB::BindIntegerByName(const QString& name, int32_t value) {
    BindInteger(ParamIndex(name), value);
}

void TSQLiteDB::BindInt64ByName(const QString& name, int64_t value) {
    BindInt64(ParamIndex(name), value);
}

void TSQLiteDB::BindDoubleByName(const QString& name, double value) {
    BindDouble(ParamIndex(name), value);
}

void TSQLiteDB::BindBooleanByName(const QString& name, bool value) {
    BindBoolean(ParamIndex(name), value);
}

void TSQLiteDB::BindTextByName(const QString& name, const QString& value) {
    BindText(ParamIndex(name), value);
}

void TSQLiteDB::BindDateByName(const QString& name, TDateTime value) {
    BindDate(ParamIndex(name), value);
}

void TSQLiteDB::BindTimeByName(const QString& name, TDateTime value) {
    BindTime(ParamIndex(name), value);
}

void TSQLiteDB::BindDateTimeByName(const QString& name, TDateTime value) {
    BindDateTime(ParamIndex(name), value);
}

// --- columns ----------------------------------------------------------------------------

bool TSQLiteDB::CheckColumn(int index) {
    CheckLocked();
    CheckStatement();
    // An index outside the columns, such as -1 from ColumnIndex for an unknown name, is not an
    // error: the field readers then give 0, "", false or null.
    return index >= 0 && index < fColumns.size();
}

int TSQLiteDB::ColumnIndex(const QString& name) const {
    for (int i = 0; i < fColumns.size(); ++i)
        if (fColumns[i].compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

int32_t TSQLiteDB::FieldAsInteger(int index) {
    return CheckColumn(index) ? sqlite3_column_int(fStmt, index) : 0;
}

int64_t TSQLiteDB::FieldAsInt64(int index) {
    return CheckColumn(index) ? sqlite3_column_int64(fStmt, index) : 0;
}

double TSQLiteDB::FieldAsDouble(int index) {
    return CheckColumn(index) ? sqlite3_column_double(fStmt, index) : 0;
}

QString TSQLiteDB::FieldAsString(int index) {
    if (!CheckColumn(index))
        return {};
    const unsigned char* text = sqlite3_column_text(fStmt, index);
    return Utf8Arg(text, sqlite3_column_bytes(fStmt, index));
}

bool TSQLiteDB::FieldAsBoolean(int index) {
    return FieldAsInteger(index) != 0;
}

bool TSQLiteDB::FieldIsNull(int index) {
    return !CheckColumn(index) || sqlite3_column_type(fStmt, index) == SQLITE_NULL;
}

TDateTime TSQLiteDB::FieldAsDate(int index) {
    return FieldIsNull(index) ? 0 : DateOf(SQLToDateTime(FieldAsString(index)));
}

// A time of day, also of a column that holds a moment.
TDateTime TSQLiteDB::FieldAsTime(int index) {
    if (FieldIsNull(index))
        return 0;
    QString text = FieldAsString(index);
    // 8 characters is "HH:mm:ss" and 12 is "HH:mm:ss.zzz"; any other length is read as a date with
    // a time, and its time of day is taken.
    bool timeOnly = text.size() == 8 || text.size() == 12;
    return TimeOf(timeOnly ? SQLToTime(text) : SQLToDateTime(text));
}

TDateTime TSQLiteDB::FieldAsDateTime(int index) {
    return FieldIsNull(index) ? 0 : SQLToDateTime(FieldAsString(index));
}

int32_t TSQLiteDB::FieldAsIntegerByName(const QString& name) {
    return FieldAsInteger(ColumnIndex(name));
}

int64_t TSQLiteDB::FieldAsInt64ByName(const QString& name) {
    return FieldAsInt64(ColumnIndex(name));
}

double TSQLiteDB::FieldAsDoubleByName(const QString& name) {
    return FieldAsDouble(ColumnIndex(name));
}

QString TSQLiteDB::FieldAsStringByName(const QString& name) {
    return FieldAsString(ColumnIndex(name));
}

bool TSQLiteDB::FieldAsBooleanByName(const QString& name) {
    return FieldAsBoolean(ColumnIndex(name));
}

TDateTime TSQLiteDB::FieldAsDateByName(const QString& name) {
    return FieldAsDate(ColumnIndex(name));
}

TDateTime TSQLiteDB::FieldAsTimeByName(const QString& name) {
    return FieldAsTime(ColumnIndex(name));
}

TDateTime TSQLiteDB::FieldAsDateTimeByName(const QString& name) {
    return FieldAsDateTime(ColumnIndex(name));
}

bool TSQLiteDB::FieldIsNullByName(const QString& name) {
    return FieldIsNull(ColumnIndex(name));
}

// --- other operations -------------------------------------------------------------------

void TSQLiteDB::ExecSQL(const QString& sql) {
    CheckLocked();
    ExecOn(fDB, sql);
}

void TSQLiteDB::GetTable(const QString& sql) {
    CheckLocked();
    sqlite3_free_table(std::exchange(fTable, nullptr));
    fTableRows = fTableColumns = 0;
    char* error = nullptr;
    // The table's first fTableColumns cells are the column names, followed by fTableRows rows of
    // values; a NULL value is a null pointer.
    int code = sqlite3_get_table(fDB, sql.toUtf8().constData(), &fTable, &fTableRows,
                                 &fTableColumns, &error);
    CheckMessage(code, error);
}

QString TSQLiteDB::GetTableCell(int index) const {
    // Counts the header row, so the cells run from 0 to (rows + 1) * columns - 1.
    if (!fTable || index < 0 || index >= (fTableRows + 1) * fTableColumns)
        return {};
    return QString::fromUtf8(fTable[index]);
}

void TSQLiteDB::FreeTable() {
    CheckLocked();
    sqlite3_free_table(std::exchange(fTable, nullptr));
    fTableRows = fTableColumns = 0;
}

int TSQLiteDB::GetUserVersion() {
    GetTable(QStringLiteral("PRAGMA user_version"));
    // Cell 0 is the column name, so cell 1 is the single value.
    int version = GetTableCell(1).toInt();
    FreeTable();
    return version;
}

void TSQLiteDB::SetUserVersion(int version) {
    ExecSQL(QStringLiteral("PRAGMA user_version = %1").arg(version));
}

int TSQLiteDB::Changes() {
    CheckLocked();
    return sqlite3_changes(fDB);
}

TSQLiteDB::TCommitMark TSQLiteDB::CommitMark() {
    CheckLocked();
    // The connection number changes on each reopening, so a mark taken before a restore or reopen
    // never equals one taken after, even if SQLite's data version repeats.
    TCommitMark mark{fConnections, 0};
    Check(sqlite3_file_control(fDB, "main", SQLITE_FCNTL_DATA_VERSION, &mark.DataVersion));
    return mark;
}

void TSQLiteDB::BeginTransaction() {
    ExecSQL(QStringLiteral("BEGIN"));
}

void TSQLiteDB::Commit() {
    ExecSQL(QStringLiteral("COMMIT"));
}

void TSQLiteDB::Rollback() {
    ExecSQL(QStringLiteral("ROLLBACK"));
}

void TSQLiteDB::InTransaction(const std::function<void()>& body) {
    // A failing Commit also lands in the catch below and is followed by a rollback.
    BeginTransaction();
    try {
        body();
        Commit();
    } catch (...) {
        try {
            Rollback();
        } catch (const ESQLiteException&) {
            // The first error is the one to report; SQLite may have rolled back already.
        }
        throw;
    }
}

void TSQLiteDB::SetBusyTimeout(int milliseconds) {
    Check(sqlite3_busy_timeout(fDB, milliseconds));
}

// --- backup and restore -----------------------------------------------------------------

void TSQLiteDB::BackupTo(const QString& fileName, bool vacuum) {
    // The target is opened (and created if new) only after this check, so refusing never touches
    // the database file.
    if (SameFile(fileName, fFileName))
        Refuse(SQLITE_MISUSE, QStringLiteral("the backup file is the database file itself"));
    TConnection target(fileName, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The collations are registered on the copy in case the schema names them, which VACUUM needs
    // when it rebuilds the tables and indexes.
    RegisterCollations(target.Handle());
    CopyDatabase(fDB, target.Handle());
    if (vacuum)
        ExecOn(target.Handle(), QStringLiteral("VACUUM"));
    // An explicit Close raises close errors; the destructor would release the handle quietly.
    target.Close();
}

// Accepts every source; the user version read from it is not examined here.
void TSQLiteDB::CheckRestoreSource(const TDatabaseFileInfo&) const {}

void TSQLiteDB::CopyCheckedSource(const QString& fileName, const QString& copy) const {
    // The source is checked before anything is copied, and opened read-only so the check cannot
    // alter it.
    TConnection source(fileName, SQLITE_OPEN_READONLY);
    CheckIntegrity(source.Handle());
    CheckRestoreSource(ReadFileInfo(source.Handle()));
    // Opened without SQLITE_OPEN_CREATE because mkstemp already made the file, owner-only.
    TConnection target(copy, SQLITE_OPEN_READWRITE);
    CopyDatabase(source.Handle(), target.Handle());
    target.Close();
}

void TSQLiteDB::RestoreFrom(const QString& fileName) {
    // Refused before any file is made, for in-memory and URI databases.
    if (!IsFileName(fFileName))
        Refuse(SQLITE_MISUSE, QStringLiteral("the database has no file to restore into"));
    TTempFile copy(fFileName);
    CopyCheckedSource(fileName, copy.Path());
    // Closing may fail while statements are still unfinished; it then raises before the working
    // file has been touched.
    Close();
    try {
        // Upgrading the copy before it replaces anything keeps a file that fails to open
        // from taking the place of the working one.
        OpenConnection(copy.Path());
        // Closes the copy again so that no connection has it open while it is renamed.
        Close();
        ReplaceFile(copy.Path(), fFileName);
    } catch (...) {
        // The working file is reopened so the object stays usable after any failure; if even that
        // reopen fails, its error replaces the original one.
        CloseQuietly();
        OpenConnection(fFileName);
        throw;
    }
    // Opening by the old name now reaches the restored file.
    OpenConnection(fFileName);
}

// --- date and time texts ----------------------------------------------------------------

QString TSQLiteDB::DateToSQL(TDateTime value, bool withTime) {
    QDateTime moment = ToQDateTime(value);
    // Produces 10 characters, or 19 with the time, the two lengths SQLToDateTime accepts.
    QString text = moment.date().toString(QStringLiteral("yyyy-MM-dd"));
    if (withTime)
        text += QLatin1Char(' ') + moment.time().toString(QStringLiteral("HH:mm:ss"));
    return text;
}

QString TSQLiteDB::TimeToSQL(TDateTime value) {
    return ToQDateTime(value).time().toString(QStringLiteral("HH:mm:ss"));
}

TDateTime TSQLiteDB::SQLToDateTime(const QString& text) {
    // Any other length, a non-digit piece or an invalid date or time gives 0 instead of an error.
    if (text.size() != 19 && text.size() != 10)
        return 0;
    // Pieces are 1-based: year at 1 to 4, month at 6 to 7, day at 9 to 10, then hour at 12, minute
    // at 15, second at 18, each two digits.
    auto year = Piece(text, 1, 4), month = Piece(text, 6, 2), day = Piece(text, 9, 2);
    if (!year || !month || !day || !QDate::isValid(*year, *month, *day))
        return 0;
    TDateTime date = EncodeDate(*year, *month, *day);
    if (text.size() == 10)
        return date;
    auto hour = Piece(text, 12, 2), minute = Piece(text, 15, 2), second = Piece(text, 18, 2);
    if (!hour || !minute || !second || !QTime::isValid(*hour, *minute, *second))
        return 0;
    return ComposeDateTime(date, EncodeTime(*hour, *minute, *second));
}

TDateTime TSQLiteDB::SQLToTime(const QString& text) {
    if (text.size() != 12 && text.size() != 8)
        return 0;
    auto hour = Piece(text, 1, 2), minute = Piece(text, 4, 2), second = Piece(text, 7, 2);
    // An 8-character text has no milliseconds and counts as 0; a 12-character one reads three
    // digits from position 10.
    std::optional<int> msec = text.size() == 12 ? Piece(text, 10, 3) : 0;
    if (!hour || !minute || !second || !msec || !QTime::isValid(*hour, *minute, *second, *msec))
        return 0;
    return EncodeTime(*hour, *minute, *second, *msec);
}

// --- the lock ---------------------------------------------------------------------------

void TSQLiteDBEx::Lock() {
    fLock.lock();
    // fDepth counts nested Lock calls of the holder; the owner is recorded only on the outermost.
    if (fDepth++ == 0)
        fOwner.store(std::this_thread::get_id());
}

void TSQLiteDBEx::Unlock() {
    // An Unlock by a thread that holds nothing is reported, never released on its behalf,
    // and leaves the count of the holder untouched.
    if (fOwner.load() != std::this_thread::get_id()) {
        fStrayUnlock.store(true);
        return;
    }
    // The owner is cleared before unlocking, since once unlocked another thread may take the lock
    // and store its own id, which a later clear would erase.
    if (--fDepth == 0)
        fOwner.store(std::thread::id());
    fLock.unlock();
}

void TSQLiteDBEx::CheckLocked() {
    // A stray Unlock is reported once, to whichever thread checks next, because exchange clears
    // the flag.
    if (fStrayUnlock.exchange(false))
        throw ESQLiteException(QStringLiteral("Database locking is not balanced"));
    if (fOwner.load() != std::this_thread::get_id())
        throw ESQLiteException(QStringLiteral("Database access requires locking"));
}
