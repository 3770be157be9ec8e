/*
 * Holds the process-wide program settings and moves them between the live object, the CONFIG table
 * of name and value pairs, and a desktop secret store. VisitKeys lists each key once with its
 * field, its default and its valid values, and the same list drives both TKeyReader on load and
 * TKeyWriter on save, so reads and writes cannot drift apart. Load fills a local copy first and
 * swaps it in under the settings lock. SmtpPass alone goes through the asynchronous secret store,
 * whose late answers are matched to the latest load by a counter. The file also supplies the named
 * colour schemes, fixed graph scale rates and report period ranges.
 */
#include "Core.Settings.h"

#include "Core.Color.h"
#include "Core.DB.h"
#include "Core.DateFormat.h"
#include "Core.DateTime.h"
#include "Core.Lang.h"
#include "OSUtil.Linux.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <concepts>

namespace {

// A function-local static shared by Instance, FreeInstance and SetInstanceForTesting, so all three
// see the same object.
std::unique_ptr<TSettings>& InstanceSlot() {
    static std::unique_ptr<TSettings> instance;
    return instance;
}

// First and last day of a period.
struct TDayRange {
    QDate From;
    QDate To;
};

// Qt numbers Monday 1 to Sunday 7. Example: a Wednesday (3) with weeks starting Sunday (7) gives
// Monday minus 1, the Sunday before, so the range runs Sunday to Saturday. A Sunday with the same
// setting gives Monday plus 6, that Sunday itself.
TDayRange WeekHolding(QDate t, int weekStartsOn) {
    int weekDay = t.dayOfWeek();
    QDate monday = t.addDays(1 - weekDay);
    QDate from = monday.addDays(weekStartsOn - 1 - (weekDay < weekStartsOn ? 7 : 0));
    return {from, from.addDays(6)};
}

// The day a billing month starting on `monthStartsOn` begins in the month of `x`.
QDate BillingStart(QDate x, int monthStartsOn) {
    // Clamps to the month's length: a start day of 31 in February 2023 gives 28 February.
    return QDate(x.year(), x.month(), std::min(monthStartsOn, x.daysInMonth()));
}

// Example with a start day of 15: 10 March comes before 15 March, so it gives 15 February to 14
// March. 20 March gives 15 March to 14 April.
TDayRange BillingMonthHolding(QDate t, int monthStartsOn) {
    QDate start = BillingStart(t, monthStartsOn);
    if (t < start)
        return {BillingStart(t.addMonths(-1), monthStartsOn), start.addDays(-1)};
    return {start, BillingStart(t.addMonths(1), monthStartsOn).addDays(-1)};
}

} // namespace

// A constexpr table built once. The entries are aggregate-initialised in TColorScheme's field
// order: receive, send, back, then text colour.
const std::array<TNamedColorScheme, 7>& ColorSchemes() {
    static constexpr std::array<TNamedColorScheme, 7> schemes = {{
        {"Citrus",
         {RGBToColor(255, 165, 0), RGBToColor(154, 205, 50), RGBToColor(128, 128, 128),
          RGBToColor(255, 255, 255)}},
        {"Springtime",
         {RGBToColor(166, 206, 57), RGBToColor(26, 176, 229), RGBToColor(254, 255, 248),
          RGBToColor(139, 140, 136)}},
        {"Retro",
         {RGBToColor(1, 120, 144), RGBToColor(233, 93, 34), RGBToColor(231, 229, 215),
          RGBToColor(64, 64, 65)}},
        {"Frost",
         {RGBToColor(0, 171, 222), RGBToColor(129, 16, 106), RGBToColor(255, 255, 255),
          RGBToColor(170, 170, 170)}},
        {"Cranberry",
         {RGBToColor(102, 102, 51), RGBToColor(194, 0, 65), RGBToColor(255, 255, 255),
          RGBToColor(187, 187, 119)}},
        {"Ocean",
         {RGBToColor(25, 190, 196), RGBToColor(203, 212, 123), RGBToColor(63, 64, 108),
          RGBToColor(204, 187, 170)}},
        {"Sunset",
         {RGBToColor(255, 111, 0), RGBToColor(255, 246, 0), RGBToColor(0, 0, 0),
          RGBToColor(170, 170, 170)}},
    }};
    return schemes;
}

// A linear search with case-sensitive comparison. The returned pointer points into the static
// table, so it stays valid for the life of the program.
const TColorScheme* FindColorScheme(const QString& name) {
    for (const auto& named : ColorSchemes())
        if (name == QLatin1String(named.Name))
            return &named.Scheme;
    return nullptr;
}

// Units 0 and 1 are byte multiples, while 2 and 3 are decimal bit multiples. DisplayUnit 1 shows
// bits and 0 shows bytes, so the rate is converted only when the two differ. Example: value 10
// with unit 2 is 10000; with DisplayUnit 0 it is shifted right by 3 to give 1250. Value 5 with
// unit 0 is 5120; with DisplayUnit 1 it gives 40960.
int64_t TSettingsValues::FixedScaleDisplayRate() const {
    if (!FixedScale)
        return 0;
    static constexpr int64_t kUnitSize[] = {1024, 1048576, 1000, 1000000};
    // An out-of-range unit, possible from an unvalidated copy, gives 0 rather than reading past
    // the table.
    if (FixedScaleUnit > 3)
        return 0;
    int64_t rate = int64_t(FixedScaleValue) * kUnitSize[FixedScaleUnit];
    bool byteUnit = FixedScaleUnit <= 1;
    if (byteUnit && DisplayUnit == 1)
        return rate * 8;
    if (!byteUnit && DisplayUnit == 0)
        return rate >> 3;
    return rate;
}

// The bit units are divided by 8 in the table (1000/8 = 125), so value 8 with unit 3 gives 1000000
// bytes per second.
int64_t TSettingsValues::FixedScaleByteRate() const {
    static constexpr int64_t kBytesPerUnit[] = {1024, 1048576, 125, 125000};
    return FixedScaleUnit > 3 ? 0 : int64_t(FixedScaleValue) * kBytesPerUnit[FixedScaleUnit];
}

QString TSettingsValues::GetPeriod(TPeriodKind kind, TDateTime& dateFrom, TDateTime& dateTo,
                                   TDateTime date) const {
    // Zeroed first, so a kind that matches no case leaves 0 and 0.
    dateFrom = 0;
    dateTo = 0;
    TDateTime t = date == 0 ? Today() : date;
    QDate day = ToQDate(t);
    switch (kind) {
    case pkDay:
    case pkYesterday:
        // Yesterday is always counted from today and ignores `date`. Both kinds give a single-day
        // range.
        dateFrom = dateTo = kind == pkDay ? t : Today() - 1;
        return FormatDateTime(QStringLiteral("ddddd"), dateFrom);
    case pkWeek: {
        // Clamped because the values stay zero until loaded; 0 would otherwise start the week on
        // the wrong day.
        TDayRange week = WeekHolding(day, std::clamp(WeekStartsOn, 1, 7));
        dateFrom = ToDateTime(week.From);
        dateTo = ToDateTime(week.To);
        QString format = QStringLiteral("mmmm, dd yyyy");
        return FormatDateTime(format, dateFrom) + QStringLiteral(" - ") +
               FormatDateTime(format, dateTo);
    }
    case pkMonth: {
        // Clamped to 1..31 so that the unloaded value 0 still yields a real billing day.
        TDayRange month = BillingMonthHolding(day, std::clamp(MonthStartsOn, 1, 31));
        dateFrom = ToDateTime(month.From);
        dateTo = ToDateTime(month.To);
        return FormatDateTime(QStringLiteral("mmmm yyyy"), dateFrom);
    }
    case pkYear:
        dateFrom = EncodeDate(day.year(), 1, 1);
        // Only the year range ends at the last millisecond of its day. The week and month ranges
        // end at the start of their last day.
        dateTo = EncodeDate(day.year(), 12, 31) + EncodeTime(23, 59, 59, 999);
        return FormatDateTime(QStringLiteral("yyyy"), dateFrom);
    }
    return {};
}

TSettingsSources DefaultSettingsSources() {
    TSettingsSources sources;
    sources.IsDarkTheme = [] {
        return TOSUtil::Instance().IsDarkTheme();
    };
    sources.FirstDayOfWeek = [] {
        return TOSUtil::Instance().FirstDayOfWeek();
    };
    sources.PixelsPerInch = [] {
        QScreen* screen = QGuiApplication::primaryScreen();
        // With no primary screen, 96 is returned, the base that ScaleFrom96 divides by, so the
        // task sizes keep their unscaled defaults.
        if (!screen)
            return QPointF(96, 96);
        return QPointF(screen->logicalDotsPerInchX(), screen->logicalDotsPerInchY());
    };
    sources.Secrets = NewDesktopSecretStore();
    // Notices reach the user as an exception handed to the program's error handler.
    sources.Notice = [](const QString& text) {
        HandleException(std::make_exception_ptr(EVelquarError(text)));
    };
    return sources;
}

// fSources is declared before fSecrets, so it is already initialised when fSecrets reads
// fSources.Secrets. The moved-from `sources` is not read here.
TSettings::TSettings(TSettingsSources sources)
    : fSources(std::move(sources)), fSecrets(std::make_unique<TAsyncSecretStore>(
                                        fSources.Secrets, fSources.SecretStoreTimeoutMs)) {}

// Lazily created with DefaultSettingsSources. After FreeInstance, the next call makes a fresh
// object.
TSettings& TSettings::Instance() {
    auto& instance = InstanceSlot();
    if (!instance)
        instance = std::make_unique<TSettings>();
    return *instance;
}

void TSettings::FreeInstance() {
    InstanceSlot().reset();
}

void TSettings::SetInstanceForTesting(std::unique_ptr<TSettings> settings) {
    InstanceSlot() = std::move(settings);
}

// The lock covers the copy. Returning *this slices it down to the plain values, leaving out the
// lock and the secret-store state.
TSettingsValues TSettings::Snapshot() const {
    std::lock_guard lock(fLock);
    return *this;
}

namespace {

// The same name is used for the CONFIG row and for the secret-store entry.
const QString kSmtpPassKey = QStringLiteral("SmtpPass");

// The values a stored integer may take; Load repairs any other.
struct TValid {
    enum TRule : uint8_t { Any, Clamp, Member, Bits } Rule = Any;
    int64_t Lo = 0;
    int64_t Hi = 0;

    // Examples: Clamp 1..7 turns 9 into 7. Member with 4 members turns 5 into the fallback. Bits
    // with mask 0x1F turns 0x25 into 0x05. Any returns the value unchanged.
    int64_t Apply(int64_t value, int64_t fallback) const {
        switch (Rule) {
        case Clamp:
            return std::clamp(value, Lo, Hi);
        case Member:
            return value >= Lo && value <= Hi ? value : fallback;
        case Bits:
            return value & Hi;
        case Any:
            break;
        }
        return value;
    }
};

// Limited to lo..hi.
constexpr TValid Range(int64_t lo, int64_t hi) {
    return {TValid::Clamp, lo, hi};
}
// An enumeration of `count` members numbered from 0; another number takes the default.
constexpr TValid Members(int64_t count) {
    return {TValid::Member, 0, count - 1};
}
// A set; bits outside the mask are dropped.
constexpr TValid BitSet(int64_t mask) {
    return {TValid::Bits, 0, mask};
}

using TTextCheck = bool (*)(const QString&);

// Excludes bool, so that bool fields take their own overloads and are never routed through the
// int64 and TValid path.
template <class T>
concept TIntegerField = std::integral<T> && !std::same_as<T, bool>;

// The defaults that depend on the desktop and the clock, taken once per load.
struct TDefaults {
    bool Dark = false;
    int FirstDayOfWeek = 1;
    int32_t TaskWidth = 0;
    int32_t TaskHeight = 0;
    // Taken once per load, so CustomDateFrom, CustomDateTo, UpdateLastAutoCheck and
    // QuotaNextNotify all default to the same moment.
    TDateTime Now = 0;
};

// Rounds to the nearest integer. Example: 120 at 144 pixels per inch gives 180, and 60 at 120
// gives 75.
int32_t ScaleFrom96(int32_t size, double pixelsPerInch) {
    return static_cast<int32_t>(std::nearbyint(size * pixelsPerInch / 96.0));
}

// A braced list evaluates its elements left to right, so each source is called exactly once, in
// this order.
TDefaults DefaultsFrom(const TSettingsSources& sources) {
    QPointF ppi = sources.PixelsPerInch();
    return {sources.IsDarkTheme(), sources.FirstDayOfWeek(), ScaleFrom96(120, ppi.x()),
            ScaleFrom96(60, ppi.y()), Now()};
}

// Both names are in ColorSchemes, so FindColorScheme never returns null for the result of this
// call.
QString DefaultSchemeName(bool dark) {
    return QString::fromLatin1(dark ? "Sunset" : "Citrus");
}

bool IsColorSchemeName(const QString& name) {
    return FindColorScheme(name) != nullptr;
}

// Every CONFIG key after CurrLang and DarkMode, in the order Load reads them, with its
// field, default and valid values. A default is taken when the visit reaches its key, so
// the colours follow the ColorScheme read before them and GradientColor the BackColor.
template <class Visitor> void VisitKeys(TSettingsValues& s, Visitor& v, const TDefaults& d) {
    v("MenuBar", s.MenuBar, false);
    v("UseDock", s.UseDock, true);
    v("TaskBar", s.TaskBar, true);
    v("TaskMonitor", s.TaskMonitor, QString());
    v("Transparent", s.Transparent, true);
    // Task sizes default to 120 by 60 at 96 pixels per inch, scaled to the screen.
    v("TaskWidth", s.TaskWidth, d.TaskWidth);
    v("TaskHeight", s.TaskHeight, d.TaskHeight);
    v("TaskAnchor", s.TaskAnchor, 2);
    v("IgnoreColor", s.IgnoreColor, RGBToColor(180, 180, 220));
    v("OnPeakColor", s.OnPeakColor, RGBToColor(250, 220, 110));
    v("OffPeakColor", s.OffPeakColor, RGBToColor(150, 220, 100));
    v("GraphHotkey", s.GraphHotkey, 0);
    v("UsageHotkey", s.UsageHotkey, 0);
    v("ClickThrough", s.ClickThrough, false);
    v("GraphOpacity", s.GraphOpacity, 50);
    v("GraphTitleBar", s.GraphTitleBar, true);
    v("EnableOpacity", s.EnableOpacity, false);
    v("DisplayAnibars", s.DisplayAnibars, false);
    v("AlwaysOnTop", s.AlwaysOnTop, true);
    v("GraphIconShow", s.GraphIconShow, false);
    v("GraphIconKind", s.GraphIconKind, 0, Members(6));
    v("DisplayOrder", s.DisplayOrder, 1, Members(2));
    v("LineType", s.LineType, 1, Members(4));
    v("LeftToRight", s.LeftToRight, false);
    v("LogScale", s.LogScale, false);
    v("MinuteTicks", s.MinuteTicks, false);
    v("FixedScale", s.FixedScale, false);
    v("FixedScaleUnit", s.FixedScaleUnit, 3, Members(4));
    v("FixedScaleValue", s.FixedScaleValue, 0);
    v("DisplayUnit", s.DisplayUnit, 1, Members(2));
    v("FontName", s.FontName, QStringLiteral("default"));
    v("FontSize", s.FontSize, 0);
    // A stored name that is not in the table is replaced by the theme's default scheme.
    v("ColorScheme", s.ColorScheme, DefaultSchemeName(d.Dark), IsColorSchemeName);
    const TColorScheme* named = FindColorScheme(s.ColorScheme);
    // The writer passes the field through without checking it, so an unknown name there still
    // falls back to the default scheme and never dereferences null.
    const TColorScheme& scheme = named ? *named : *FindColorScheme(DefaultSchemeName(d.Dark));
    v("BackColor", s.BackColor, scheme.BackColor);
    v("RecvColor", s.RecvColor, scheme.RecvColor);
    v("SendColor", s.SendColor, scheme.SendColor);
    v("TextColor", s.TextColor, scheme.TextColor);
    v("EnableGradient", s.EnableGradient, true);
    // Derived from the BackColor just visited, so a stored or default back colour sets the
    // gradient's default.
    v("GradientColor", s.GradientColor, DeriveGradientColor(s.BackColor));
    v("EnableBackImage", s.EnableBackImage, false);
    v("BackImageFileName", s.BackImageFileName, QString());
    v("GraphLineStep", s.GraphLineStep, 1);
    // The desktop's first day of the week, clamped to Qt's 1..7.
    v("WeekStartsOn", s.WeekStartsOn, d.FirstDayOfWeek, Range(1, 7));
    v("MonthStartsOn", s.MonthStartsOn, 1, Range(1, 31));
    v("ShowUsageChart", s.ShowUsageChart, false);
    v("GeneralLeftPane", s.GeneralLeftPane, 0, Members(7));
    v("GeneralRightPane", s.GeneralRightPane, 5, Members(7));
    v("SlidingWindowHours", s.SlidingWindowHours, 24);
    v("CustomDateFrom", s.CustomDateFrom, DateOf(d.Now));
    v("CustomDateTo", s.CustomDateTo, DateOf(d.Now));
    v("TrackMode", s.TrackMode, 0, Members(2));
    v("TrayClick", s.TrayClick, 0, Members(11));
    v("TrayHover", s.TrayHover, 0);
    v("GraphToolbar", s.GraphToolbar, true);
    v("EnableUptime", s.EnableUptime, false);
    v("EnablePeerSync", s.EnablePeerSync, false);
    v("NetSelection", s.NetSelection, 0, Members(2));
    v("DisplayFormat", s.DisplayFormat, 2, Members(4));
    v("VolumeUnit", s.VolumeUnit, 0, Members(6));
    v("UserPass", s.UserPass, QString());
    v("EnableAutoSpeedTest", s.EnableAutoSpeedTest, false);
    v("AutoSpeedTestMinutes", s.AutoSpeedTestMinutes, 60, Range(5, 1440));
    v("EnableUpdateAutoCheck", s.EnableUpdateAutoCheck, false);
    // Stored as the integer date of the load moment, with no time part.
    v("UpdateLastAutoCheck", s.UpdateLastAutoCheck, static_cast<int32_t>(DateOf(d.Now)));
    v("QuotaKind", s.QuotaKind, 0, Members(4));
    v("QuotaHours", s.QuotaHours, 0, Members(2));
    v("QuotaTraffic", s.QuotaTraffic, 0, Members(3));
    v("QuotaUnit", s.QuotaUnit, 0, Members(3));
    v("QuotaOnPeakAllowance", s.QuotaOnPeakAllowance, 0);
    v("QuotaOffPeakAllowance", s.QuotaOffPeakAllowance, 0);
    v("QuotaNotifyEnabled", s.QuotaNotifyEnabled, false);
    v("QuotaNotifyThreshold", s.QuotaNotifyThreshold, 75);
    v("QuotaReminderType", s.QuotaReminderType, 1, Members(2));
    v("QuotaNextNotify", s.QuotaNextNotify, d.Now);
    v("NotificationEnabled", s.NotificationEnabled, false);
    v("NotifyCondition", s.NotifyCondition, 0, Members(3));
    v("NotifyComparison", s.NotifyComparison, 0, Members(2));
    v("NotifySizeUnit", s.NotifySizeUnit, 0, Members(3));
    v("NotifySizeValue", s.NotifySizeValue, 0);
    v("NotifyTimeUnit", s.NotifyTimeUnit, 0, Members(3));
    v("NotifyTimeValue", s.NotifyTimeValue, 0);
    v("NotifyHours", s.NotifyHours, 2, Members(3));
    // Five action flags; any higher bits are dropped on load.
    v("NotifyActions", s.NotifyActions, 0, BitSet(0x1F));
    v("NotifyExecFile", s.NotifyExecFile, QString());
    v("NotifyShutdown", s.NotifyShutdown, 0, Members(4));
    v("SmtpHost", s.SmtpHost, QString());
    v("SmtpAddr", s.SmtpAddr, QString());
    v("SmtpUser", s.SmtpUser, QString());
    v("SmtpAuto", s.SmtpAuto, true);
    v("SmtpConn", s.SmtpConn, 0, Members(3));
    // The hidden settings share CONFIG's single key namespace with the others.
    THidden& h = s.Hidden;
    v("ThousandSeparator", h.ThousandSeparator, true);
    // max_digits10 is 17 for an IEEE double.
    v("NumberOfDecimals", h.NumberOfDecimals, 0, Range(0, kMaxNumberOfDecimals));
    v("VolumeMult", h.VolumeMult, 0, Members(2));
    v("MeanSamples", h.MeanSamples, 5);
    v("SmoothGraph", h.SmoothGraph, true);
    v("OriginAxis", h.OriginAxis, true);
    v("GraphDataFile", h.GraphDataFile, QString());
    v("GraphDataPeriod", h.GraphDataPeriod, 1, Range(1, 3600));
    v("CustomRanges", h.CustomRanges, QString());
}

// Reads each key through the prepared SELECT; a missing row or NULL gives the default.
class TKeyReader {
public:
    explicit TKeyReader(TSQLiteDB& db) : fDB(db) {}

    void operator()(const QString& key, bool& field, bool def) {
        field = ReadValue(key, def, [this] { return fDB.FieldAsBoolean(0); });
    }
    // type_identity_t stops the default from taking part in deduction, so a literal such as 0
    // converts to the field's type. The default also serves as the fallback for Member rules.
    template <TIntegerField Int>
    void operator()(const QString& key, Int& field, std::type_identity_t<Int> def,
                    TValid valid = {}) {
        int64_t value = ReadValue(key, int64_t(def), [this] { return fDB.FieldAsInt64(0); });
        field = static_cast<Int>(valid.Apply(value, def));
    }
    void operator()(const QString& key, TDateTime& field, TDateTime def) {
        field = ReadValue(key, def, [this] { return fDB.FieldAsDateTime(0); });
    }
    // A text that fails the check becomes the default, which is how the ColorScheme check works.
    void operator()(const QString& key, QString& field, const QString& def,
                    TTextCheck valid = nullptr) {
        field = ReadValue(key, def, [this] { return fDB.FieldAsString(0); });
        if (valid && !valid(field))
            field = def;
    }
    // Tells a missing or NULL row (nothing) apart from a stored empty text.
    std::optional<QString> Optional(const QString& key) {
        return ReadValue(key, std::optional<QString>(),
                         [this] { return std::optional<QString>(fDB.FieldAsString(0)); });
    }

private:
    // The statement is prepared once for all keys. The key binds to parameter 1, one row is
    // stepped, and Reset lets the next key rebind the same statement.
    template <class T, class Get> T ReadValue(const QString& key, T def, Get get) {
        fDB.BindText(1, key);
        T value = def;
        if (fDB.Next() && !fDB.FieldIsNull(0))
            value = get();
        fDB.Reset();
        return value;
    }

    TSQLiteDB& fDB;
};

// Writes each key through the prepared INSERT OR REPLACE.
class TKeyWriter {
public:
    explicit TKeyWriter(TSQLiteDB& db) : fDB(db) {}

    // The writer's overloads take the same arguments as the reader's, unused here, so that one
    // VisitKeys drives both.
    void operator()(const QString& key, const bool& field, bool) {
        WriteValue(key, [&] { fDB.BindBoolean(2, field); });
    }
    template <TIntegerField Int>
    void operator()(const QString& key, const Int& field, std::type_identity_t<Int>, TValid = {}) {
        WriteValue(key, [&] { fDB.BindInt64(2, field); });
    }
    void operator()(const QString& key, const TDateTime& field, TDateTime) {
        // A value with no time of day is written as a date alone; otherwise it is written as a
        // date and time.
        WriteValue(key, [&] {
            if (TimeOf(field) == 0)
                fDB.BindDate(2, field);
            else
                fDB.BindDateTime(2, field);
        });
    }
    void operator()(const QString& key, const QString& field, const QString&,
                    TTextCheck = nullptr) {
        WriteValue(key, [&] { fDB.BindText(2, field); });
    }

private:
    // Parameter 1 is the name and 2 the value, matching ?1 and ?2 in kWriteValue.
    template <class Bind> void WriteValue(const QString& key, Bind bind) {
        fDB.BindText(1, key);
        bind();
        fDB.Execute();
    }

    TSQLiteDB& fDB;
};

const QString kSelectValue = QStringLiteral("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = ?");
// PARAM_VALUE has numeric affinity, which would turn texts such as "007" or "1e5" into
// numbers: texts go in as their UTF-8 bytes, which affinity leaves alone and which read
// back as the same text.
const QString kWriteValue =
    QStringLiteral("INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES "
                   "(?1, CASE WHEN typeof(?2) = 'text' THEN CAST(?2 AS BLOB) ELSE ?2 END)");

} // namespace

// Everything is read into `loaded`. If the database throws, the live settings are untouched and
// only one Modify swaps the new values in.
void TSettings::Load(TSQLiteDBEx& db) {
    TDefaults defaults = DefaultsFrom(fSources);
    TSettingsValues loaded;
    QString language;
    std::optional<QString> configSmtpPass;
    {
        // The database lock is held only while reading. The language and secret-store calls run
        // after it is released.
        TDBLock lock(db);
        db.WithStatement(kSelectValue, [&] {
            TKeyReader read(db);
            read(QStringLiteral("CurrLang"), language, QStringLiteral("English"));
            // DarkMode is not read from CONFIG. It takes the desktop theme at each load, although
            // Save writes it.
            loaded.DarkMode = defaults.Dark;
            VisitKeys(loaded, read, defaults);
            // A row exists here only when an earlier version kept the password in CONFIG.
            configSmtpPass = read.Optional(kSmtpPassKey);
        });
    }
    TLanguage::Instance().SetLanguage(language);
    // The CONFIG password, or empty, serves until the store answers.
    loaded.SmtpPass = configSmtpPass.value_or(QString());
    Modify([&](TSettingsValues& values) { values = loaded; });
    // Runs after Modify, so fUnverifiedSmtpPass matches the SmtpPass that Load just set.
    LoadSmtpPass(db, configSmtpPass);
}

void TSettings::Save(TSQLiteDBEx& db) {
    // A snapshot keeps the written values consistent without holding the settings lock during
    // database work.
    TSettingsValues values = Snapshot();
    {
        TDBLock lock(db);
        db.InTransaction([&] {
            db.WithStatement(kWriteValue, [&] {
                TKeyWriter write(db);
                // The language name comes from the language object, not from a settings field.
                write(QStringLiteral("CurrLang"), TLanguage::Instance().LanguageName(), QString());
                write(QStringLiteral("DarkMode"), values.DarkMode, false);
                // The writer ignores defaults, so blank ones are enough.
                VisitKeys(values, write, TDefaults());
            });
        });
    }
    // Called after the transaction has committed and the database lock has been released.
    SaveSmtpPass(values.SmtpPass);
}

void TSettings::Load() {
    Load(TVelquarDB::Instance());
}

void TSettings::Save() {
    Save(TVelquarDB::Instance());
}

// SmtpPass comes from the secret store, asked without waiting: until it answers, a password
// an earlier version kept in CONFIG serves. That password moves to the store, and its row is
// deleted once the store holds it. A store that cannot be reached leaves the row as it is.
void TSettings::LoadSmtpPass(TSQLiteDBEx& db, const std::optional<QString>& inConfig) {
    // What the store holds is unknown until it answers.
    fStoredSmtpPass.reset();
    fUnverifiedSmtpPass = inConfig.value_or(QString());
    // A later load raises the counter, so the answer to an earlier one fails the check below and
    // is dropped.
    const int load = ++fSmtpPassLoads;
    fSecrets->Run(
        [inConfig](TSecretStore& store) {
            std::optional<QString> stored = store.Read(kSmtpPassKey);
            // Migration: when the store has no entry but CONFIG had one, the CONFIG password is
            // written to the store and treated as stored.
            if (!stored && inConfig) {
                store.Write(kSmtpPassKey, *inConfig);
                stored = inConfig;
            }
            return stored;
        },
        [this, &db, inConfig, load](const TSecretResult& result) {
            // On an error, nothing changes: the CONFIG row stays and fStoredSmtpPass remains
            // unknown.
            if (load == fSmtpPassLoads && !result.Error)
                TakeStoredSmtpPass(db, inConfig, result.Secret.value_or(QString()));
        });
}

// A password typed since the load stays; the old row goes.
void TSettings::TakeStoredSmtpPass(TSQLiteDBEx& db, const std::optional<QString>& inConfig,
                                   const QString& stored) {
    fStoredSmtpPass = stored;
    Modify([&](TSettingsValues& values) {
        // Example: Load set "abc" from CONFIG and the user then typed "xyz". The store's "abc"
        // does not replace "xyz".
        if (values.SmtpPass == fUnverifiedSmtpPass)
            values.SmtpPass = stored;
    });
    // Reached only after the store has answered without error, so the password is already in the
    // store when its CONFIG row is removed.
    if (inConfig) {
        TDBLock lock(db);
        db.ExecSQL(QStringLiteral("DELETE FROM CONFIG WHERE PARAM_NAME = 'SmtpPass'"));
    }
}

void TSettings::SaveSmtpPass(const QString& password) {
    // Unchanged since a load the store has not answered: what the store holds is unknown
    // and stays as it is (an empty field must not remove a password kept there).
    if (fStoredSmtpPass == password || (!fStoredSmtpPass && password == fUnverifiedSmtpPass))
        return;
    // The write runs without waiting. On success fStoredSmtpPass takes the password, so a later
    // Save with the same text returns early.
    fSecrets->Run(
        [password](TSecretStore& store) {
            store.Write(kSmtpPassKey, password);
            return std::optional<QString>();
        },
        [this, password](const TSecretResult& result) {
            if (result.Error)
                SmtpPassNotSaved(password, *result.Error);
            else
                fStoredSmtpPass = password;
        });
}

void TSettings::SmtpPassNotSaved(const QString& password, const QString& reason) {
    // Cleared so that the next Save tries the store again.
    fStoredSmtpPass.reset();
    // An empty password leaves nothing to lose, and the user is told at most once per settings
    // object.
    if (password.isEmpty() || fToldSessionOnly)
        return;
    fToldSessionOnly = true;
    fSources.Notice(TLanguage::Instance().TranslateFormat(
        QStringLiteral("The e-mail password could not be put in the desktop's secret store "
                       "(%s). It is kept until the program ends."),
        {reason}));
}
