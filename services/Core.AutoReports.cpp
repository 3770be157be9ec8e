/*
 * Keeps the scheduled reports in memory, loads and saves them in the AUTOREPORT table, and writes
 * and delivers each one. CheckAll picks reports whose last run is not the current period's start.
 * CheckDue marks each busy and runs a copy on a task thread, which writes the previous period's
 * usage table, plus an applications table when TrackMode is 1, and delivers it by e-mail, file or
 * HTTP POST. The result returns on the main thread. There RunDone clears the busy flag, keeps the
 * error text and, on success, stores the period start as the last run and saves.
 */
#include "Core.AutoReports.h"

#include "Core.DB.h"
#include "Core.DateFormat.h"
#include "Core.DateTime.h"
#include "Core.Email.h"
#include "Core.Formatter.h"
#include "Core.Lang.h"
#include "Core.Settings.h"
#include "Core.TaskThreads.h"
#include "Core.Transfer.h"
#include "OSUtil.h"
#include "Reporting.CSV.h"
#include "Reporting.HTML.h"
#include "Reporting.JSON.h"
#include "Reporting.TXT.h"
#include "Reporting.XML.h"

#include <QBuffer>
#include <QSaveFile>

#include <array>
#include <cstring>

namespace {

// The last member of each stored enumeration, for range checks.
constexpr int kLastOutput = aoHttpPost;
constexpr int kLastPeriod = apMonthly;
constexpr int kLastFormat = rfJSON;

// Content type and file extension of one format. kFormats is indexed by the format number, so
// entry i belongs to format value i; at() throws std::out_of_range for a value past the fifth.
struct TFormatInfo {
    const char* ContentType;
    const char* Extension;
};
constexpr std::array<TFormatInfo, 5> kFormats = {{
    {"text/html", ".htm"},
    {"text/csv", ".csv"},
    {"text/plain", ".txt"},
    {"application/xml", ".xml"},
    {"application/json", ".json"},
}};

// Both tables are indexed by TAutoReportPeriod: the kind selects the settings' period, and the
// name goes into the e-mail body.
constexpr std::array<const char*, 3> kPeriodNames = {"Daily", "Weekly", "Monthly"};
constexpr std::array<TPeriodKind, 3> kPeriodKinds = {pkDay, pkWeek, pkMonth};

// Sums per user and day (GROUP BY 3, 4 are USER_NAME and DAY) and leaves out rows of status 'I';
// BETWEEN includes both dates.
const char* const kSelectUsage =
    "SELECT SUM(DATA_IN) AS DATA_IN, SUM(DATA_OUT) AS DATA_OUT, USER_NAME, DAY FROM "
    "USAGE_WITH_STATUS WHERE DAY BETWEEN :DATE_FROM AND :DATE_TO AND STATUS <> 'I' GROUP BY "
    "3, 4 ORDER BY 3, 4";
// Gives one row per process and drops excluded processes and status 'I'; the largest total comes
// first, and ties sort by description.
const char* const kSelectApplications =
    "SELECT SUM(DATA_IN) AS DATA_IN, SUM(DATA_OUT) AS DATA_OUT, SUM(DATA_IN + DATA_OUT) AS "
    "DATA_BOTH, FILE_DESC FROM PROCESS_USAGE_WITH_STATUS WHERE DAY BETWEEN :DATE_FROM AND "
    ":DATE_TO AND STATUS <> 'I' AND EXCLUDED = 0 GROUP BY PROCESS_ID ORDER BY 3 DESC, 4 ASC";
// Save writes every listed report through this statement; rows of reports no longer in the list
// are left alone, and Delete is what removes them.
const char* const kSaveReport =
    "INSERT OR REPLACE INTO AUTOREPORT (NAME, OUTPUT, PERIOD, FORMAT , TARGET, LAST_RUN) "
    "VALUES (:NAME, :OUTPUT, :PERIOD, :FORMAT , :TARGET, :LAST_RUN)";

QString Tr(const char* text) {
    return Language().Translate(QString::fromUtf8(text));
}

// Upper-case with braces, the form Save writes to NAME and Delete matches.
QString GUIDText(const QUuid& id) {
    return id.toString(QUuid::WithBraces).toUpper();
}

// Returns the start of the period of this kind that the settings give for `day`, passed through
// DateOf; IsDue and CheckDue both compare against it.
TDateTime PeriodStartOf(const TSettingsValues& settings, TAutoReportPeriod period, TDateTime day) {
    TDateTime dateFrom = 0;
    TDateTime dateTo = 0;
    settings.GetPeriod(kPeriodKinds.at(period), dateFrom, dateTo, day);
    return DateOf(dateFrom);
}

// Received, sent and their sum: sizes in a people's format, byte counts in a data format.
void WriteVolumes(TReportWriter& writer, int64_t received, int64_t sent) {
    // Writes three cells in this order. The sum is taken before negatives are clamped to 0, so
    // received -5 and sent 10 write 0, 10 and 5.
    for (int64_t bytes : {received, sent, received + sent}) {
        auto value = static_cast<uint64_t>(std::max<int64_t>(bytes, 0));
        if (writer.HumanReadable())
            writer.WriteValue(TFormatter::Instance().FormatVolume(value));
        else
            writer.WriteQWord(value);
    }
}

// Readable output gets translated column names; other output gets the fixed keys, such as "recv",
// which are the same in every language.
QStringList Header(const TReportWriter& writer, const QStringList& names, const QStringList& keys) {
    if (!writer.HumanReadable())
        return keys;
    QStringList translated;
    for (const QString& name : names)
        translated << Language().Translate(name);
    return translated;
}

// Runs the query over the period under the database lock, one row at a time, and writes the
// summary of the totals.
template <class WriteRow>
void WriteTableRows(TReportWriter& writer, const char* sql, TDateTime dateFrom, TDateTime dateTo,
                    int emptySummaryCells, WriteRow&& writeRow) {
    // The lock covers only the query; the summary after it is written without the lock.
    TVelquarDB& db = TVelquarDB::Instance();
    TUsageTotals totals;
    {
        TDBLock lock(db);
        db.WithStatement(QString::fromUtf8(sql), [&] {
            db.BindDateByName(QStringLiteral("DATE_FROM"), dateFrom);
            db.BindDateByName(QStringLiteral("DATE_TO"), dateTo);
            while (db.Next()) {
                int64_t received = db.FieldAsInt64ByName(QStringLiteral("DATA_IN"));
                int64_t sent = db.FieldAsInt64ByName(QStringLiteral("DATA_OUT"));
                writer.BeginRow();
                // The row callback writes its label cells first and WriteVolumes the three volume
                // cells after them, so labels always come before volumes.
                writeRow(db);
                WriteVolumes(writer, received, sent);
                writer.EndRow();
                totals.Add(received, sent);
            }
        });
    }
    writer.BeginSummary();
    writer.WriteValue(Tr("Total"));
    // Pads the summary so its volumes line up under the volume columns. Usage rows have user and
    // date cells, so "Total" takes the user cell and one empty cell takes the date. Application
    // rows have one label cell and need no padding.
    for (int i = 0; i < emptySummaryCells; ++i)
        writer.WriteValue(QString());
    WriteVolumes(writer, totals.DataIn, totals.DataOut);
    writer.EndSummary();
}

void WriteUsageTable(TReportWriter& writer, TDateTime dateFrom, TDateTime dateTo) {
    writer.WriteHeader(Header(writer, {"User Name", "Date", "Received", "Sent", "Total"},
                              {"user", "date", "recv", "sent", "total"}));
    WriteTableRows(writer, kSelectUsage, dateFrom, dateTo, 1, [&](TSQLiteDBEx& db) {
        writer.WriteValue(db.FieldAsStringByName(QStringLiteral("USER_NAME")));
        writer.WriteDate(db.FieldAsDateByName(QStringLiteral("DAY")));
    });
}

void WriteApplicationsTable(TReportWriter& writer, TDateTime dateFrom, TDateTime dateTo) {
    writer.WriteHeader(Header(writer, {"Application", "Received", "Sent", "Total"},
                              {"app", "recv", "sent", "total"}));
    WriteTableRows(writer, kSelectApplications, dateFrom, dateTo, 0, [&](TSQLiteDBEx& db) {
        writer.WriteValue(db.FieldAsStringByName(QStringLiteral("FILE_DESC")));
    });
}

// A stored enumeration number, refused when it names no member.
template <class TEnum> TEnum EnumField(TSQLiteDBEx& db, const char* column, int last) {
    // A value outside 0..last throws, which aborts ReadReport and so the whole Load.
    int value = db.FieldAsIntegerByName(QString::fromLatin1(column));
    if (value < 0 || value > last)
        throw EVelquarError(QStringLiteral("Automatic report: %1 %2 is unknown")
                                .arg(QLatin1String(column))
                                .arg(value));
    return static_cast<TEnum>(value);
}

std::unique_ptr<TAutoReport> ReadReport(TSQLiteDBEx& db) {
    auto report = std::make_unique<TAutoReport>();
    QString name = db.FieldAsStringByName(QStringLiteral("NAME"));
    // NAME must parse as a GUID; a row that does not throws and stops the load.
    report->FID = QUuid::fromString(name);
    if (report->FID.isNull())
        throw EVelquarError(QStringLiteral("'%1' is not a valid GUID").arg(name));
    report->FOutput = EnumField<TAutoReportOutput>(db, "OUTPUT", kLastOutput);
    report->FPeriod = EnumField<TAutoReportPeriod>(db, "PERIOD", kLastPeriod);
    report->FFormat = EnumField<TAutoReportFormat>(db, "FORMAT", kLastFormat);
    report->FTarget = db.FieldAsStringByName(QStringLiteral("TARGET"));
    report->FLastRun = db.FieldAsDateByName(QStringLiteral("LAST_RUN"));
    return report;
}

struct THttpReply {
    QString Reason;
};

// libcurl calls this for each header line, and only status lines set Reason, so after an interim
// or redirect response the last one wins. "HTTP/1.1 404 Not Found" gives "Not Found", the text
// from its third space-separated field on. Returning the full byte count tells libcurl the data
// was taken; a smaller count aborts the transfer.
size_t ReadStatusLine(char* data, size_t size, size_t count, void* user) {
    QByteArray line(data, static_cast<qsizetype>(size * count));
    if (line.startsWith("HTTP/"))
        static_cast<THttpReply*>(user)->Reason =
            QString::fromLatin1(line.trimmed()).section(u' ', 2);
    return size * count;
}

// Takes the response body and drops it; without a write function, libcurl writes the body to
// standard output.
size_t DiscardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

[[noreturn]] void RaiseHttpError(const QString& url, long number, const QString& text) {
    throw EAutoReportException(
        QStringLiteral("HTTP POST %1: %2 %3").arg(url).arg(number).arg(text));
}

// Holds the single instance that AutoReports makes and FreeAutoReports frees.
std::unique_ptr<TAutoReports>& AutoReportsSlot() {
    static std::unique_ptr<TAutoReports> reports;
    return reports;
}

} // namespace

QString ReportContentType(TAutoReportFormat format) {
    return QString::fromLatin1(kFormats.at(format).ContentType);
}

QString ReportExtension(TAutoReportFormat format) {
    return QString::fromLatin1(kFormats.at(format).Extension);
}

// Replaces %token% macros such as %yyyy% or %dd%, in any letter case, with one Now() formatted by
// that token, so all macros share one moment. Text without "%" is returned unchanged, and Now() is
// then not read.
QString ExpandDateMacros(const QString& text) {
    static const char* const tokens[] = {"y",    "yy", "yyyy", "m",   "mm",   "mmm",
                                         "mmmm", "d",  "dd",   "ddd", "dddd", "h",
                                         "hh",   "n",  "nn",   "s",   "ss"};
    if (!text.contains(u'%'))
        return text;
    const TDateTime now = Now();
    QString result = text;
    for (const char* token : tokens) {
        QString macro = u'%' + QLatin1String(token) + u'%';
        if (result.contains(macro, Qt::CaseInsensitive))
            result.replace(macro, FormatDateTime(QLatin1String(token), now), Qt::CaseInsensitive);
    }
    return result;
}

// The start of the current period for today, under the live settings.
TDateTime TAutoReport::PeriodStart() const {
    return PeriodStartOf(TSettings::Instance(), FPeriod, Today());
}

bool TAutoReport::IsDue() const {
    // Limits a report to one successful run per period. A success stores the period start in
    // FLastRun, which makes this false until the next period starts. A failure leaves FLastRun
    // unchanged, so the next CheckAll tries again. FBusy keeps a running report from starting
    // twice.
    return !FBusy && DateOf(FLastRun) != PeriodStart();
}

TDateTime TAutoReport::NextRunDate() const {
    TDateTime dateFrom = 0;
    TDateTime dateTo = 0;
    TSettings::Instance().GetPeriod(kPeriodKinds.at(FPeriod), dateFrom, dateTo, Today());
    // The day after the current period's last day.
    return DateOf(dateTo) + 1;
}

void TAutoReport::GetReportPeriod(TDateTime& dateFrom, TDateTime& dateTo) const {
    GetReportPeriod(TSettings::Instance(), PeriodStart(), dateFrom, dateTo);
}

void TAutoReport::GetReportPeriod(const TSettingsValues& settings, TDateTime periodStart,
                                  TDateTime& dateFrom, TDateTime& dateTo) const {
    // Asks for the period the settings give for the day before periodStart, so the report covers
    // the period before the one in which it runs.
    settings.GetPeriod(kPeriodKinds.at(FPeriod), dateFrom, dateTo, DateOf(periodStart) - 1);
    dateFrom = DateOf(dateFrom);
    dateTo = DateOf(dateTo);
}

bool TAutoReport::Run(TDateTime periodStart) {
    // The error is cleared first, so a success leaves none; any std::exception from writing or
    // delivering becomes false, with its text in FErrorText.
    FErrorText.clear();
    try {
        Deliver(WriteReport(TSettings::Instance().Snapshot(), periodStart));
        return true;
    } catch (const std::exception& e) {
        FErrorText = ExceptionText(e);
        return false;
    }
}

bool TAutoReport::Run() {
    return Run(PeriodStart());
}

QByteArray TAutoReport::WriteReport(const TSettingsValues& settings, TDateTime periodStart) const {
    QBuffer stream;
    stream.open(QIODevice::ReadWrite);
    {
        std::unique_ptr<TReportWriter> writer = NewWriter(stream);
        WriteContent(*writer, settings, periodStart);
        writer->Finish();
    }
    return stream.data();
}

std::unique_ptr<TReportWriter> TAutoReport::NewWriter(QIODevice& stream) const {
    switch (FFormat) {
    case rfHTM:
        // The HTML writer's page title is a global, set here before the writer is made.
        HTMLPageTitle = QStringLiteral("Velquar");
        return std::make_unique<THTMLReportWriter>(stream);
    case rfCSV:
        return std::make_unique<TCSVReportWriter>(stream);
    case rfTXT:
        return std::make_unique<TTextReportWriter>(stream);
    case rfXML:
        return std::make_unique<TXMLReportWriter>(stream);
    case rfJSON:
        return std::make_unique<TJSONReportWriter>(stream);
    }
    // Reached only when FFormat holds a value that no case names.
    throw EVelquarError(QStringLiteral("Unknown report format %1").arg(int(FFormat)));
}

void TAutoReport::WriteContent(TReportWriter& writer, const TSettingsValues& settings,
                               TDateTime periodStart) const {
    TDateTime dateFrom = 0;
    TDateTime dateTo = 0;
    GetReportPeriod(settings, periodStart, dateFrom, dateTo);
    // The caption is one date for a single-day period, otherwise "from - to", both in the "ddddd"
    // format.
    QString shortDate = QStringLiteral("ddddd");
    QString caption = FormatDateTime(shortDate, dateFrom);
    if (dateTo != dateFrom)
        caption += QStringLiteral(" - ") + FormatDateTime(shortDate, dateTo);
    writer.BeginTable(QStringLiteral("usage"), caption);
    WriteUsageTable(writer, dateFrom, dateTo);
    writer.EndTable();
    // Adds the applications table only when TrackMode is 1.
    if (settings.TrackMode == 1) {
        writer.BeginTable(QStringLiteral("apps"), Tr("Applications"));
        WriteApplicationsTable(writer, dateFrom, dateTo);
        writer.EndTable();
    }
}

void TAutoReport::Deliver(const QByteArray& report) const {
    // An output value outside the three cases delivers nothing, and Run still returns true.
    switch (FOutput) {
    case aoEmail:
        return SendByEmail(report);
    case aoFile:
        return SaveToFile(report);
    case aoHttpPost:
        return PostToURL(report);
    }
}

void TAutoReport::SendByEmail(const QByteArray& report) const {
    QBuffer stream;
    stream.setData(report);
    stream.open(QIODevice::ReadOnly);
    QString title = QStringLiteral("Velquar ") + Tr("Reports");
    QStringList body{title, Tr(kPeriodNames.at(FPeriod))};
    // The report goes as one attachment named "Velquar" plus the format's extension; the body
    // lines are the title and the translated period name.
    std::vector<TMailFile> files{TMailFile::Init(
        stream, QStringLiteral("Velquar") + ReportExtension(FFormat), ReportContentType(FFormat))};
    QString errorText;
    // SendMail's fifth argument is true only for the HTML and text formats. A false result throws
    // SendMail's error text, which Run then stores.
    if (!SendMail(body, FTarget, title, files, FFormat == rfHTM || FFormat == rfTXT, errorText))
        throw EAutoReportException(errorText);
}

void TAutoReport::SaveToFile(const QByteArray& report) const {
    // Date macros are expanded before environment variables, so "%yyyy%" has become the year
    // before environment expansion reads the text.
    QString path = TOSUtil::Instance().ExpandEnvVars(ExpandDateMacros(FTarget));
    // Through a temporary file, so a failed write leaves the old report whole; written in place
    // where the folder refuses new files.
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    // A short write counts as failure; commit() puts the finished file in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(report) != report.size() || !file.commit())
        throw EAutoReportException(
            QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}

void TAutoReport::PostToURL(const QByteArray& report) const {
    TCurl curl;
    QByteArray url = FTarget.toUtf8();
    curl.Set(CURLOPT_URL, url.constData());
    // Only http and https are allowed, whatever scheme FTarget names.
    curl.Set(CURLOPT_PROTOCOLS_STR, "http,https");
    curl.Set(CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so the body is read from `report` during Perform. The size
    // is given so the data is not measured as a C string up to its first NUL byte.
    curl.Set(CURLOPT_POSTFIELDS, report.constData());
    curl.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(report.size()));
    curl.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Together with "Connection: close", each post uses a new connection that is closed
    // afterwards.
    curl.Set(CURLOPT_FORBID_REUSE, 1L);
    TCurlList headers;
    curl.Append(headers,
                "Content-Type: " + ReportContentType(FFormat).toLatin1() + "; charset=utf-8");
    curl.Append(headers, "Connection: close");
    // An empty "Expect:" header stops libcurl from sending "Expect: 100-continue" and waiting
    // before the body.
    curl.Append(headers, "Expect:");
    curl.Set(CURLOPT_HTTPHEADER, headers.get());
    THttpReply reply;
    curl.Set(CURLOPT_HEADERFUNCTION, &ReadStatusLine);
    curl.Set(CURLOPT_HEADERDATA, &reply);
    curl.Set(CURLOPT_WRITEFUNCTION, &DiscardBody);
    try {
        curl.Perform();
    } catch (const ETransferError& e) {
        // When the transfer error carries an OS error number, that number and its system text are
        // reported; otherwise the transfer code and message are.
        if (e.OSErrno() != 0)
            RaiseHttpError(FTarget, e.OSErrno(), QString::fromLocal8Bit(strerror(e.OSErrno())));
        RaiseHttpError(FTarget, e.Code(), e.Message());
    }
    long status = curl.ResponseCode();
    // Only statuses 200 to 204 count as delivered; any other, redirects included, throws with the
    // reason phrase that ReadStatusLine kept.
    if (status < 200 || status > 204)
        RaiseHttpError(FTarget, status, reply.Reason);
}

TAutoReport& TAutoReports::Add(std::unique_ptr<TAutoReport> report) {
    // Takes ownership; the returned reference stays valid until the report is removed or the list
    // is reloaded.
    fItems.push_back(std::move(report));
    return *fItems.back();
}

void TAutoReports::Remove(const QUuid& id) {
    // Removes every report with this ID, in memory only.
    std::erase_if(fItems, [&](const std::unique_ptr<TAutoReport>& r) { return r->FID == id; });
}

bool TAutoReports::Delete(TSQLiteDBEx& db, const QUuid& id) {
    bool deleted = false;
    {
        // Deletes the row under the lock; the report leaves memory only when a row was actually
        // deleted, so an ID the table does not know leaves the list unchanged.
        TDBLock lock(db);
        db.WithStatement(QStringLiteral("DELETE FROM AUTOREPORT WHERE NAME = :NAME"), [&] {
            db.BindTextByName(QStringLiteral("NAME"), GUIDText(id));
            db.Execute();
            deleted = db.Changes() > 0;
        });
    }
    if (deleted)
        Remove(id);
    return deleted;
}

bool TAutoReports::Delete(const QUuid& id) {
    return Delete(TVelquarDB::Instance(), id);
}

TAutoReport* TAutoReports::Find(const QUuid& id) const {
    for (const auto& report : fItems)
        if (report->FID == id)
            return report.get();
    return nullptr;
}

void TAutoReports::Load(TSQLiteDBEx& db) {
    // Rows go into a separate vector, so a row that ReadReport refuses throws before the swap and
    // the current list stays as it was.
    std::vector<std::unique_ptr<TAutoReport>> loaded;
    {
        TDBLock lock(db);
        db.WithStatement(QStringLiteral("SELECT * FROM AUTOREPORT ORDER BY PERIOD"), [&] {
            while (db.Next())
                loaded.push_back(ReadReport(db));
        });
    }
    // A run under way stays known, so the report is not started twice.
    for (auto& report : loaded)
        if (const TAutoReport* old = Find(report->FID))
            report->FBusy = old->FBusy;
    // The old reports are destroyed when `loaded` goes out of scope, so pointers from Find taken
    // before Load no longer point at list members.
    fItems.swap(loaded);
}

void TAutoReports::Save(TSQLiteDBEx& db) {
    TDBLock lock(db);
    // Uses one transaction and one statement for the whole list, rebound and executed once per
    // report.
    db.InTransaction([&] {
        db.WithStatement(QString::fromUtf8(kSaveReport), [&] {
            for (const auto& report : fItems) {
                db.BindTextByName(QStringLiteral("NAME"), GUIDText(report->FID));
                db.BindIntegerByName(QStringLiteral("OUTPUT"), report->FOutput);
                db.BindIntegerByName(QStringLiteral("PERIOD"), report->FPeriod);
                db.BindIntegerByName(QStringLiteral("FORMAT"), report->FFormat);
                db.BindTextByName(QStringLiteral("TARGET"), report->FTarget);
                db.BindDateByName(QStringLiteral("LAST_RUN"), report->FLastRun);
                db.Execute();
            }
        });
    });
}

void TAutoReports::Load() {
    Load(TVelquarDB::Instance());
}

void TAutoReports::Save() {
    Save(TVelquarDB::Instance());
}

// Starts every due report; IsDue already skips busy ones.
void TAutoReports::CheckAll() {
    for (const auto& report : fItems)
        if (report->IsDue())
            CheckDue(*report);
}

void TAutoReports::CheckDue(TAutoReport& report) {
    // Marked busy in the list before the thread starts, so a CheckAll in between does not start it
    // again.
    report.FBusy = true;
    TDateTime periodStart = report.PeriodStart();
    std::weak_ptr<char> alive = fAlive;
    // The thread works on a copy, so the list may be reloaded or changed during the run.
    // periodStart is fixed now, so a run that crosses into the next period still records the
    // period it was started for.
    TaskThreads().Start([this, copy = report, periodStart, alive]() mutable {
        bool success = copy.Run(periodStart);
        QueueToMainThread(
            [this, id = copy.FID, periodStart, alive, success, errorText = copy.FErrorText] {
                // The result is queued to the main thread. lock() fails once fAlive's object is
                // gone, and then `this` is not used.
                if (alive.lock())
                    RunDone(id, periodStart, success, errorText);
            });
    });
}

void TAutoReports::RunDone(const QUuid& id, TDateTime periodStart, bool success,
                           const QString& errorText) {
    TAutoReport* report = Find(id);
    // The report may have been deleted, or the list reloaded without it, during the run; the
    // result is then dropped.
    if (!report)
        return;
    report->FBusy = false;
    report->FErrorText = errorText;
    if (success) {
        // On success the period start becomes the last run and the whole list is saved; on failure
        // FLastRun stays, so IsDue is true again at the next CheckAll.
        report->FLastRun = periodStart;
        Save();
    }
}

TAutoReports& AutoReports() {
    auto& reports = AutoReportsSlot();
    // The list is made on first use; the CSV encoding global is set to 1 only at that time,
    // including when a new list is made after FreeAutoReports.
    if (!reports) {
        reports = std::make_unique<TAutoReports>();
        CSVEncoding = 1;
    }
    return *reports;
}

void FreeAutoReports() {
    // Destroys the list; the next AutoReports() call makes a new, empty one.
    AutoReportsSlot().reset();
}
