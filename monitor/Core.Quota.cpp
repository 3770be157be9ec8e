/*
 * Gives the quota definition kept in the process-wide settings typed getters and setters, and
 * turns it into usage, allowance and percentage figures and translated texts. Each getter reads
 * the settings afresh through ReadSettings, so nothing is cached here. GetPercents combines two
 * inputs: GetUsage, which sums the usage database over the period GetPeriod picks, and
 * GetAllowance, which scales the stored allowance to bytes. Check turns those percentages into the
 * notification test and UsedPercent into a single figure.
 */
#include "Core.Quota.h"

#include "Core.DB.h"
#include "Core.DateFormat.h"
#include "Core.Formatter.h"
#include "Core.Lang.h"
#include "Core.Settings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace {

// Holds the singleton; after FreeInstance empties it, the next Instance call builds a fresh one.
std::unique_ptr<TQuota>& InstanceSlot() {
    static std::unique_ptr<TQuota> instance;
    return instance;
}

template <class Reader> auto ReadSettings(Reader&& read) {
    return TSettings::Instance().Read(std::forward<Reader>(read));
}

template <class Change> void ModifySettings(Change&& change) {
    TSettings::Instance().Modify(std::forward<Change>(change));
}

QString Translate(const char* text) {
    return Language().Translate(QString::fromLatin1(text));
}

// Downloads count DataIn and uploads count DataOut; all traffic, and any stored number outside the
// enum, counts Total().
uint64_t ByTraffic(const TUsageTotals& totals, TQuotaTraffic traffic) {
    switch (traffic) {
    case qtDownloads:
        return static_cast<uint64_t>(totals.DataIn);
    case qtUploads:
        return static_cast<uint64_t>(totals.DataOut);
    case qtAll:
        break;
    }
    return static_cast<uint64_t>(totals.Total());
}

// allowance * base^power, or the largest value when that does not fit.
uint64_t AllowanceBytes(uint32_t allowance, uint64_t base, int power) {
    uint64_t bytes = allowance;
    // Each multiplication is checked before it is made, so overflow saturates instead of wrapping:
    // 50 with base 1024 and power 3 gives 53687091200, while the largest uint32_t allowance with
    // power 4 saturates.
    for (int i = 0; i < power; ++i) {
        if (bytes > std::numeric_limits<uint64_t>::max() / base)
            return std::numeric_limits<uint64_t>::max();
        bytes *= base;
    }
    return bytes;
}

// The last-hours quota, like any unknown kind, maps to pkDay so that GetPeriod has a period;
// GetUsage queries its hours without using that period.
TPeriodKind PeriodKindOf(TQuotaKind kind) {
    switch (kind) {
    case qkWeekly:
        return pkWeek;
    case qkMonthly:
        return pkMonth;
    case qkDaily:
    case qkLastHours:
        break;
    }
    return pkDay;
}

} // namespace

int64_t QuotaPercent(uint64_t used, uint64_t allowance) {
    // An allowance of 0 reads as fully used, whatever was used, and this also avoids dividing by
    // zero.
    if (allowance == 0)
        return 100;
    // Under the default rounding mode nearbyint rounds halves to even: 995 of 1000 gives 99.5,
    // which rounds to 100 and is then capped to 99 below. 1500 of 1000 gives 150, because the cap
    // applies only below the allowance.
    const auto percent = static_cast<int64_t>(
        std::nearbyint(static_cast<double>(used) / static_cast<double>(allowance) * 100.0));
    // An allowance not used up never reads as used up.
    return used < allowance ? std::min<int64_t>(percent, 99) : percent;
}

TQuota& TQuota::Instance() {
    auto& instance = InstanceSlot();
    if (!instance)
        instance = std::make_unique<TQuota>();
    return *instance;
}

void TQuota::FreeInstance() {
    InstanceSlot().reset();
}

TQuotaKind TQuota::Kind() const {
    // The stored number is cast without a range check; GetTrafficText and GetUnitText map
    // out-of-range values back into their tables.
    return static_cast<TQuotaKind>(ReadSettings([](const auto& s) { return s.QuotaKind; }));
}

TQuotaHours TQuota::Hours() const {
    return static_cast<TQuotaHours>(ReadSettings([](const auto& s) { return s.QuotaHours; }));
}

TQuotaTraffic TQuota::Traffic() const {
    return static_cast<TQuotaTraffic>(ReadSettings([](const auto& s) { return s.QuotaTraffic; }));
}

TQuotaUnit TQuota::QuotaUnit() const {
    return static_cast<TQuotaUnit>(ReadSettings([](const auto& s) { return s.QuotaUnit; }));
}

uint32_t TQuota::OnPeakAllowance() const {
    return ReadSettings([](const auto& s) { return s.QuotaOnPeakAllowance; });
}

uint32_t TQuota::OffPeakAllowance() const {
    return ReadSettings([](const auto& s) { return s.QuotaOffPeakAllowance; });
}

void TQuota::SetKind(TQuotaKind kind) {
    ModifySettings([kind](auto& s) { s.QuotaKind = kind; });
}

void TQuota::SetHours(TQuotaHours hours) {
    ModifySettings([hours](auto& s) { s.QuotaHours = hours; });
}

void TQuota::SetTraffic(TQuotaTraffic traffic) {
    ModifySettings([traffic](auto& s) { s.QuotaTraffic = traffic; });
}

void TQuota::SetQuotaUnit(TQuotaUnit unit) {
    ModifySettings([unit](auto& s) { s.QuotaUnit = unit; });
}

void TQuota::SetOnPeakAllowance(uint32_t allowance) {
    ModifySettings([allowance](auto& s) { s.QuotaOnPeakAllowance = allowance; });
}

void TQuota::SetOffPeakAllowance(uint32_t allowance) {
    ModifySettings([allowance](auto& s) { s.QuotaOffPeakAllowance = allowance; });
}

void TQuota::GetPeriod(TDateTime& from, TDateTime& to) const {
    TPeriodKind kind = PeriodKindOf(Kind());
    // The settings work out the period under their own read; the value their GetPeriod returns is
    // not used.
    ReadSettings([&](const TSettingsValues& s) { return s.GetPeriod(kind, from, to); });
}

void TQuota::GetUsage(uint64_t& used, uint64_t& usedOffPeak) const {
    TDateTime from = 0, to = 0;
    GetPeriod(from, to);
    used = usedOffPeak = 0;
    TVelquarDB& db = TVelquarDB::Instance();
    // A last-hours quota ignores from and to and asks the database for its sliding window instead.
    bool lastHours = Kind() == qkLastHours;
    TQuotaTraffic traffic = Traffic();
    auto count = [&](THourStatus hours) {
        TUsageTotals totals =
            lastHours ? db.GetLastHoursUsage(hours) : db.GetUsage(hours, {}, {}, from, to);
        return ByTraffic(totals, traffic);
    };
    // The lock is held across both queries, so the peak and off-peak figures come from the same
    // database state.
    TDBLock lock(db);
    if (Hours() == qhOnOffPeak) {
        used = count(hsOnPeakHour);
        usedOffPeak = count(hsOffPeakHour);
    } else {
        // hsIgnoreHour counts every hour; usedOffPeak stays 0.
        used = count(hsIgnoreHour);
    }
}

void TQuota::GetAllowance(uint64_t& onPeak, uint64_t& offPeak) const {
    uint64_t base = TFormatter::Instance().VolumeBase();
    // MB is base squared, GB base cubed and TB base to the fourth, so with base 1024 a 50 GB
    // allowance is 50 * 1024^3 bytes.
    int power = 2 + QuotaUnit();
    onPeak = AllowanceBytes(OnPeakAllowance(), base, power);
    offPeak = AllowanceBytes(OffPeakAllowance(), base, power);
}

void TQuota::GetPercents(int64_t& onPeak, int64_t& offPeak) const {
    uint64_t used = 0, usedOffPeak = 0, onPeakBytes = 0, offPeakBytes = 0;
    GetUsage(used, usedOffPeak);
    GetAllowance(onPeakBytes, offPeakBytes);
    onPeak = QuotaPercent(used, onPeakBytes);
    // A flat quota reports 0 off-peak, so the maximum in UsedPercent is just the peak figure.
    offPeak = Hours() == qhOnOffPeak ? QuotaPercent(usedOffPeak, offPeakBytes) : 0;
}

bool TQuota::Check(QString& text) const {
    int64_t p = 0, q = 0;
    GetPercents(p, q);
    // The threshold is compared with each percentage as is: with a threshold of 90, a split quota
    // at 10% peak and 100% off-peak notifies.
    int64_t threshold = ReadSettings([](const auto& s) { return s.QuotaNotifyThreshold; });
    if (Hours() != qhOnOffPeak) {
        text = FormatText(QStringLiteral("%d%%"), {QString::number(p)});
        return p >= threshold;
    }
    text = FormatText(
        QStringLiteral("%d%% %s / %d%% %s"),
        {QString::number(p), Translate("peak"), QString::number(q), Translate("off-peak")});
    return p >= threshold || q >= threshold;
}

int64_t TQuota::UsedPercent() const {
    int64_t p = 0, q = 0;
    GetPercents(p, q);
    return std::max(p, q);
}

void TQuota::GetPeriodText(QString& text) const {
    TDateTime from = 0, to = 0;
    GetPeriod(from, to);
    // Daily shows the day and last hours shows the window length; weekly, monthly and any unknown
    // kind show the range as "mmm dd - mmm dd".
    switch (Kind()) {
    case qkDaily:
        text = TFormatter::Instance().FormatDate(from, true);
        return;
    case qkLastHours:
        GetLastHoursText(text);
        return;
    case qkWeekly:
    case qkMonthly:
        break;
    }
    const QString format = QStringLiteral("mmm dd");
    text = FormatDateTime(format, from) + QStringLiteral(" - ") + FormatDateTime(format, to);
}

void TQuota::GetDescription(QString& text) const {
    QString kind, hours, traffic, unit;
    GetKindText(kind);
    GetHoursText(hours);
    GetTrafficText(traffic);
    GetUnitText(unit);
    // The text ends in ", " so that the allowance part appended below follows it directly.
    text = FormatText(
        QStringLiteral("%s: %s, %s: %s, %s: %s, "),
        {Translate("Type"), kind, Translate("Hours"), hours, Translate("Traffic"), traffic});
    QString onPeak = QString::number(OnPeakAllowance());
    // A split quota shows both allowances as peak/off-peak, for example "50/20 GB".
    if (Hours() == qhOnOffPeak)
        text += FormatText(QStringLiteral("%u/%u %s"),
                           {onPeak, QString::number(OffPeakAllowance()), unit});
    else
        text += FormatText(QStringLiteral("%u %s"), {onPeak, unit});
}

void TQuota::GetKindText(QString& text) const {
    switch (Kind()) {
    case qkDaily:
        text = Translate("Daily");
        return;
    case qkWeekly:
        text = Translate("Weekly");
        return;
    case qkMonthly:
        text = Translate("Monthly");
        return;
    case qkLastHours:
        break;
    }
    // Reached for qkLastHours and for any stored number outside the enum.
    GetLastHoursText(text);
}

void TQuota::GetHoursText(QString& text) const {
    text = Translate(Hours() == qhOnOffPeak ? "On/Off-peak" : "Flat rate");
}

void TQuota::GetTrafficText(QString& text) const {
    static const char* const kTexts[] = {"All traffic", "Downloads only", "Uploads only"};
    TQuotaTraffic traffic = Traffic();
    // The table follows the enum numbers 0 to 2; anything larger reads as all traffic.
    text = Translate(kTexts[traffic <= qtUploads ? traffic : qtAll]);
}

void TQuota::GetUnitText(QString& text) const {
    static const char* const kTexts[] = {"MB", "GB", "TB"};
    TQuotaUnit unit = QuotaUnit();
    // Same clamp: an unknown unit reads as MB.
    text = Translate(kTexts[unit <= quTB ? unit : quMB]);
}

void TQuota::GetLastHoursText(QString& text) const {
    int32_t hours = ReadSettings([](const auto& s) { return s.SlidingWindowHours; });
    text = Language().TranslateFormat(QStringLiteral("Last %d hours"), {QString::number(hours)});
}
