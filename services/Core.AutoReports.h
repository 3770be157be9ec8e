#pragma once

#include "Core.Common.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <vector>

class TReportWriter;
class TSQLiteDBEx;
struct TSettingsValues;

// Stored as their numbers.
enum TAutoReportOutput : uint8_t { aoEmail = 0, aoFile = 1, aoHttpPost = 2 };
enum TAutoReportPeriod : uint8_t { apDaily = 0, apWeekly = 1, apMonthly = 2 };
enum TAutoReportFormat : uint8_t { rfHTM = 0, rfCSV = 1, rfTXT = 2, rfXML = 3, rfJSON = 4 };

// A run could not deliver its report.
class EAutoReportException : public EVelquarError {
public:
    using EVelquarError::EVelquarError;
};

// "text/html", "text/csv", "text/plain", "application/xml", "application/json".
QString ReportContentType(TAutoReportFormat format);
// ".htm", ".csv", ".txt", ".xml", ".json".
QString ReportExtension(TAutoReportFormat format);
// Replaces each date token between two "%" signs (y yy yyyy m mm mmm mmmm d dd ddd dddd
// h hh n nn s ss, in any case) by the current local date and time in that format; the clock
// is read once, so all tokens name the same moment.
QString ExpandDateMacros(const QString& text);

// One automatic report: a usage report of the previous day, week or billing month, made
// once per period and delivered by e-mail, into a file or by an HTTP POST.
class TAutoReport {
public:
    TAutoReport() = default;
    TAutoReport(const TAutoReport&) = default;
    TAutoReport& operator=(const TAutoReport&) = default;

    QUuid FID = QUuid::createUuid();
    TAutoReportOutput FOutput = aoEmail;
    TAutoReportPeriod FPeriod = apDaily;
    TAutoReportFormat FFormat = rfHTM;
    // A run of this report is under way; not stored.
    bool FBusy = false;
    // The first day of the period in which the report last ran successfully; 0: never.
    TDateTime FLastRun = 0;
    // The e-mail recipients, a file path or a URL, by the output.
    QString FTarget;
    // The message of the last failed run; not stored.
    QString FErrorText;

    // First day of the report's period that holds today.
    TDateTime PeriodStart() const;
    // Not busy and not yet run in the current period.
    bool IsDue() const;
    // The first day of the next period.
    TDateTime NextRunDate() const;
    // The previous complete period, first and last day.
    void GetReportPeriod(TDateTime& dateFrom, TDateTime& dateTo) const;
    // Produces and delivers the report of the period before the one starting on periodStart
    // on the calling thread: true on success, else false with FErrorText set. Any thread;
    // reads the settings once, as a snapshot, and never the clock for the period.
    bool Run(TDateTime periodStart);
    // The same for the previous complete period of today.
    bool Run();
    // The document alone (the usage table, and the applications table when only
    // applications are monitored) of the period before periodStart, in the report's format.
    QByteArray WriteReport(const TSettingsValues& settings, TDateTime periodStart) const;

private:
    void GetReportPeriod(const TSettingsValues& settings, TDateTime periodStart,
                         TDateTime& dateFrom, TDateTime& dateTo) const;
    std::unique_ptr<TReportWriter> NewWriter(QIODevice& stream) const;
    void WriteContent(TReportWriter& writer, const TSettingsValues& settings,
                      TDateTime periodStart) const;
    void Deliver(const QByteArray& report) const;
    void SendByEmail(const QByteArray& report) const;
    void SaveToFile(const QByteArray& report) const;
    void PostToURL(const QByteArray& report) const;
};

// The automatic reports in the order loaded or added; user-interface thread only. Each due
// report runs on a task thread (Core.TaskThreads.h) on a copy of its definition, and its
// outcome comes back to the report of the same identity, if it is still listed.
class TAutoReports {
public:
    TAutoReports() = default;
    TAutoReports(const TAutoReports&) = delete;
    TAutoReports& operator=(const TAutoReports&) = delete;

    const std::vector<std::unique_ptr<TAutoReport>>& Items() const { return fItems; }
    TAutoReport& Add(std::unique_ptr<TAutoReport> report);
    // Takes the report off the list; its row stays.
    void Remove(const QUuid& id);
    // Deletes the report's row and, when there was one, takes the report off the list.
    // False (the report stays listed) when the table holds no row of it.
    bool Delete(TSQLiteDBEx& db, const QUuid& id);
    bool Delete(const QUuid& id);
    TAutoReport* Find(const QUuid& id) const;

    // Replaces the list by the AUTOREPORT rows, daily first; on a failure (an unreadable
    // identity or a number outside its enumeration) raises and keeps the list as it was.
    void Load(TSQLiteDBEx& db);
    // Writes every listed report (insert or replace).
    void Save(TSQLiteDBEx& db);
    // The same on the usage database.
    void Load();
    void Save();
    // Starts a run of every due report.
    void CheckAll();

private:
    void CheckDue(TAutoReport& report);
    void RunDone(const QUuid& id, TDateTime periodStart, bool success, const QString& errorText);

    std::vector<std::unique_ptr<TAutoReport>> fItems;
    // Expires with the list, so the outcome of a run that ends later is dropped.
    std::shared_ptr<char> fAlive = std::make_shared<char>();
};

// The process-wide list, created on first use (which also makes CSV writers use UTF-8);
// FreeAutoReports() frees it at shutdown.
TAutoReports& AutoReports();
void FreeAutoReports();
