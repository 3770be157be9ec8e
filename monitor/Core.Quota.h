#pragma once

#include "Core.Common.h"

#include <QString>

#include <cstdint>

// The period a quota counts; stored as their numbers.
enum TQuotaKind : uint8_t { qkDaily = 0, qkWeekly = 1, qkMonthly = 2, qkLastHours = 3 };
enum TQuotaHours : uint8_t { qhFlatRate = 0, qhOnOffPeak = 1 };
enum TQuotaTraffic : uint8_t { qtAll = 0, qtDownloads = 1, qtUploads = 2 };
enum TQuotaUnit : uint8_t { quMB = 0, quGB = 1, quTB = 2 };

// The traffic quota: its definition, and how much of the current period is used, computed
// on demand from the usage database (TVelquarDB::Instance()).
//
// The definition lives in the process-wide settings (the CONFIG keys QuotaKind, QuotaHours,
// QuotaTraffic, QuotaUnit, QuotaOnPeakAllowance and QuotaOffPeakAllowance), so it is loaded,
// saved, snapshotted and locked with every other setting; this class gives it types. A
// change is stored by TSettings::Save(). User-interface thread only.
class TQuota {
public:
    // The process-wide quota, created on first call; main() frees it at shutdown.
    static TQuota& Instance();
    static void FreeInstance();

    TQuotaKind Kind() const;
    TQuotaHours Hours() const;
    TQuotaTraffic Traffic() const;
    TQuotaUnit QuotaUnit() const;
    // In QuotaUnit: the whole allowance when flat, the peak allowance when split.
    uint32_t OnPeakAllowance() const;
    uint32_t OffPeakAllowance() const;
    void SetKind(TQuotaKind kind);
    void SetHours(TQuotaHours hours);
    void SetTraffic(TQuotaTraffic traffic);
    void SetQuotaUnit(TQuotaUnit unit);
    void SetOnPeakAllowance(uint32_t allowance);
    void SetOffPeakAllowance(uint32_t allowance);

    // First and last day of the day, week or billing month holding today (the day for the
    // last-hours quota, whose usage does not follow it).
    void GetPeriod(TDateTime& from, TDateTime& to) const;
    // Bytes counted in the period (or the last SlidingWindowHours hours): flat, all of it in
    // used; split, the peak hours in used and the off-peak hours in usedOffPeak. Only usage
    // saved to the database counts. Raises ESQLiteException.
    void GetUsage(uint64_t& used, uint64_t& usedOffPeak) const;
    // The allowances in bytes, in units of TFormatter::VolumeBase(); an allowance too large
    // for 64 bits gives the largest value.
    void GetAllowance(uint64_t& onPeak, uint64_t& offPeak) const;
    // The percentages used ("82%", or "10% peak / 100% off-peak"); true when one of them
    // reached QuotaNotifyThreshold. An allowance of 0 counts as 100 percent.
    bool Check(QString& text) const;
    // The larger of the percentages used (the peak and off-peak ones when split).
    int64_t UsedPercent() const;

    // Texts for the quota windows, translated.
    void GetPeriodText(QString& text) const;
    // "Type: Monthly, Hours: Flat rate, Traffic: All traffic, 50 GB".
    void GetDescription(QString& text) const;
    void GetKindText(QString& text) const;
    void GetHoursText(QString& text) const;
    void GetTrafficText(QString& text) const;
    void GetUnitText(QString& text) const;
    // "Last 24 hours", with SlidingWindowHours.
    void GetLastHoursText(QString& text) const;

private:
    // The percentages used; offPeak is 0 for a flat quota.
    void GetPercents(int64_t& onPeak, int64_t& offPeak) const;
};

// The process-wide quota.
inline TQuota& Quota() {
    return TQuota::Instance();
}

// round(used / allowance * 100), halves to even, but at most 99 while used is below the
// allowance; 100 when the allowance is 0.
int64_t QuotaPercent(uint64_t used, uint64_t allowance);
