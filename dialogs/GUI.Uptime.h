#pragma once

#include "Core.Common.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QAction;
class QCheckBox;
class QMenu;
class QTimer;
class TLazVirtualStringTree;
class TReportWriter;
class TSQLiteDBEx;
class TUptimeMonitor;
struct TVirtualNode;

// One day of the connection log.
struct TUptimeItem {
    TDateTime Day = 0;
    int32_t BestPing = 0;
    int32_t MeanPing = 0;
    // Seconds.
    int32_t Downtime = 0;
};

// Stars, 1 to 5, for a day's average ping, its downtime, and the day (the smaller).
int PingRating(int32_t meanPingMs);
int DowntimeRating(int32_t downtimeSeconds);
int DayRating(const TUptimeItem& item);

// The days with ping samples, newest first, under the database lock.
std::vector<TUptimeItem> ReadUptimeDays(TSQLiteDBEx& db);
// "DELETE FROM UPTIME" and "DELETE FROM DOWNTIME" under the database lock.
void ClearUptimeLog(TSQLiteDBEx& db);
// The log's tables as one report table "export" each.
void WritePingData(TReportWriter& writer, TSQLiteDBEx& db, const QString& caption);
void WriteDowntimeData(TReportWriter& writer, TSQLiteDBEx& db, const QString& caption);

// The two lines of the status panel for a monitor's state (1 up, 2 down, 3 cannot ping),
// its last best ping, the seconds since the state changed and why it cannot ping; empty for
// any other state.
QStringList UptimeStatusLines(int state, int32_t lastPing, int64_t secondsSinceChange,
                              const QString& cannotPingReason = {});
// The picture beside them: "ONLINE" (a check mark) before the first pass and while up,
// "OFFLINE" while down and, greyed, while no ping can be sent.
QString UptimeStatusImage(int state);

// The status panel: a rounded box in the graph colours with the connection state.
class TUptimeStatusBox : public QWidget {
    Q_OBJECT
public:
    explicit TUptimeStatusBox(QWidget* parent = nullptr);
    // The monitor shown; none while the log is off.
    std::function<const TUptimeMonitor*()> Monitor;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void PaintStatus(QPainter& painter, const TUptimeMonitor& monitor, int margin, double scale);
};

// The connection monitor window: switches the log, shows the live status, lists the days
// with their downtime, pings and rating, and clears or exports the log. Opened once by
// ShowUptime; frees itself when closed.
class TfmUptime : public QWidget {
    Q_OBJECT
public:
    explicit TfmUptime(QWidget* parent = nullptr);
    ~TfmUptime() override;

    // Reads the day list again; rows keep selection and scroll when their number is the same.
    void Refresh();
    const std::vector<std::unique_ptr<TUptimeItem>>& Items() const { return fItems; }
    QString CellText(TVirtualNode* node, int column, int textType) const;

    // Opens the day's details; modal TfmDowntime unless a test replaces it.
    std::function<void(TDateTime day)> ShowDetails;

    QCheckBox* cbEnableUptime;
    TUptimeStatusBox* pbStatus;
    TLazVirtualStringTree* stUptime;
    QTimer* tmTimer;
    QMenu* pmUptime;
    QAction* acDetails;
    QAction* acClearLog;
    QAction* acExportPingData;
    QAction* acExportDowntimeData;

    void EnableUptimeClick();
    void DetailsExecute();
    void ClearLogExecute();
    void ExportPingDataExecute();
    void ExportDowntimeDataExecute();

private:
    enum TColumn { colDate, colDowntime, colBestPing, colMeanPing, colRating };

    void BuildTree();
    void BuildActions();
    void UpdateActions();
    int CompareNodes(TVirtualNode* a, TVirtualNode* b, int column) const;
    void PaintRating(QPainter& painter, TVirtualNode* node, int column, const QRect& cell) const;
    QAction* AddAction(const char* caption, void (TfmUptime::*run)());

    std::vector<std::unique_ptr<TUptimeItem>> fItems;
};

// The one connection monitor window, made when missing, shown and raised.
TfmUptime& ShowUptime();
