#pragma once

#include "Core.Common.h"
#include "Core.Quota.h"

#include <QImage>
#include <QList>
#include <QRect>
#include <QString>
#include <QWidget>

#include <cstdint>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSpinBox;
class TAdapterListEx;

// The days of a quota period as the quota picture counts them.
struct TQuotaPeriodDays {
    int Total = 0;    // whole days from the first to the last day, at least 1
    int DaysLeft = 0; // today and the last day included; 1 from the last day on
    int Passed = 0;   // Total - DaysLeft, at least 2 (else 1)
};
TQuotaPeriodDays QuotaPeriodDays(TDateTime from, TDateTime to, TDateTime now);

// One row of the quota picture: its bar and its caption/value text area.
struct TQuotaInfoRow {
    QRect Bar;
    QRect Text;
};
// The rows in area: bars in the left 60 %, texts in the right 40 %; two rows (used, period)
// or, split, three (used peak, used off-peak, period). Each region shrinks by margin at the
// sides and by the smaller of margin and a quarter of its height at top and bottom.
QList<TQuotaInfoRow> QuotaInfoRows(const QRect& area, bool split, int margin);
// Pixels of a bar of width for value out of maximum (at most the whole bar; 0 of 0).
int QuotaBarFill(uint64_t value, uint64_t maximum, int width);
// The period row's value: the quota's period text, for a week or month followed by
// " (N days left)", translated.
QString QuotaPeriodValueText(const TQuota& quota, int daysLeft);
// "2.5 GB of 10 GB (25%)", translated; the used amount alone for an allowance of 0.
QString QuotaUsedText(uint64_t used, uint64_t allowance);

// The picture of the quota's use and of the elapsed period. Every paint reads the quota
// and the database afresh.
class TQuotaInfo : public QWidget {
    Q_OBJECT
public:
    explicit TQuotaInfo(QWidget* parent = nullptr);

    // The picture at size x scale device pixels in font (its size times scale). Raises
    // ESQLiteException.
    static QImage Render(QSize size, double scale, const QFont& font);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// "My Quota": the quota's description and picture and the settings of the quota notice.
// The notice settings are stored when the window goes. Frees itself when closed.
class TfmQuota : public QWidget {
    Q_OBJECT
public:
    // adapters: whose pending usage is saved first, so that the running hour counts
    // (null: the process-wide registry).
    explicit TfmQuota(TAdapterListEx* adapters = nullptr, QWidget* parent = nullptr);
    ~TfmQuota() override;

    void UpdateSummary();
    // "Settings...": after the password, the set-up dialog; OK changes the quota.
    void btSetupClick();

    QGroupBox* gbQuotaInfo;
    QLabel* lbQuotaInfo;
    QPushButton* btSetup;
    QWidget* pnInfo;
    TQuotaInfo* QuotaInfo;
    QCheckBox* cbQuotaNotify;
    QSpinBox* seThreshold;

protected:
    // At a switch of the language the description is composed anew.
    void changeEvent(QEvent* event) override;

private:
    void FormDestroy();

    TAdapterListEx* fAdapters;
};

// Shows the one quota window, made when none is open.
TfmQuota& ShowQuota();
