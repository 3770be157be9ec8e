#pragma once

#include "Core.Common.h"

#include <QDialog>

#include <memory>
#include <vector>

class TLazVirtualStringTree;
class TSQLiteDBEx;
class TUsageChart;
struct TVirtualNode;

// The start of an hour in the locale's short time, e.g. "14:00".
QString HourCaption(int hour);

// One outage of a day.
struct TDowntimeItem {
    // Time of day only.
    TDateTime Started = 0;
    int32_t Duration = 0;
};

// The day's average ping per hour and its outages; shown modally by the connection monitor.
class TfmDowntime : public QDialog {
    Q_OBJECT
public:
    TfmDowntime(QWidget* owner, TDateTime day, TSQLiteDBEx& db);
    ~TfmDowntime() override;

    TDateTime Day() const { return fDay; }
    const std::vector<std::unique_ptr<TDowntimeItem>>& Items() const { return fItems; }
    QString CellText(TVirtualNode* node, int column, int textType) const;

    TUsageChart* Chart;
    TLazVirtualStringTree* stDowntime;

private:
    void ReadChart(TSQLiteDBEx& db);
    void ReadOutages(TSQLiteDBEx& db);

    TDateTime fDay;
    std::vector<std::unique_ptr<TDowntimeItem>> fItems;
};

// Opens the day's window on the program's database and waits until it is closed.
void ShowDowntime(QWidget* owner, TDateTime day);
