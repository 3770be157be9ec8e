#pragma once

#include "Core.Common.h"
#include "Core.SecretStore.h"

#include <QPointF>
#include <QString>

#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

class TSQLiteDBEx;

// A key combination: modifier flags in the high byte, key code in the low byte.
using TShortCut = uint16_t;

// The four colours of a graph colour scheme.
struct TColorScheme {
    TColor RecvColor = 0;
    TColor SendColor = 0;
    TColor BackColor = 0;
    TColor TextColor = 0;
};

struct TNamedColorScheme {
    const char* Name;
    TColorScheme Scheme;
};

// The named graph colour schemes, in the order the settings dialog offers them.
const std::array<TNamedColorScheme, 7>& ColorSchemes();
// The scheme of that name (compared exactly), or null.
const TColorScheme* FindColorScheme(const QString& name);

// Report periods; stored as their numbers.
enum TPeriodKind : uint8_t { pkDay = 0, pkYesterday = 1, pkWeek = 2, pkMonth = 3, pkYear = 4 };

// What the TrackMode setting monitors: adapters and routers, or the local applications.
enum TTrackMode : uint8_t { trAdapters = 0, trApplications = 1 };

// The most decimals a number is written with: the significant digits a double carries.
constexpr int32_t kMaxNumberOfDecimals = std::numeric_limits<double>::max_digits10;

// Settings that only the hidden settings dialog edits.
struct THidden {
    bool SmoothGraph = false;
    uint32_t MeanSamples = 0;
    int32_t NumberOfDecimals = 0;
    bool ThousandSeparator = false;
    uint8_t VolumeMult = 0;
    bool OriginAxis = false;
    int32_t GraphDataPeriod = 0;
    QString GraphDataFile;
    QString CustomRanges;

    bool operator==(const THidden&) const = default;
};

// Every setting as a plain value, named after its CONFIG key; all zero until loaded. Copies
// of it serve worker threads (TSettings::Snapshot) and the settings dialog's preview.
struct TSettingsValues {
    THidden Hidden;
    uint8_t DisplayFormat = 0;
    uint8_t VolumeUnit = 0;
    uint8_t DisplayUnit = 0;
    uint8_t DisplayOrder = 0;
    TColor BackColor = 0;
    TColor RecvColor = 0;
    TColor SendColor = 0;
    TColor TextColor = 0;
    bool LeftToRight = false;
    bool MinuteTicks = false;
    uint8_t LineType = 0;
    bool LogScale = false;
    bool FixedScale = false;
    uint8_t FixedScaleUnit = 0;
    uint32_t FixedScaleValue = 0;
    QString BackImageFileName;
    bool EnableBackImage = false;
    bool EnableGradient = false;
    TColor GradientColor = 0;
    int32_t GraphLineStep = 0;
    QString FontName;
    int32_t FontSize = 0;
    bool UseDock = false;
    bool MenuBar = false;
    bool TaskBar = false;
    QString TaskMonitor;
    bool Transparent = false;
    bool DarkMode = false;
    int32_t TaskWidth = 0;
    int32_t TaskHeight = 0;
    uint8_t TaskAnchor = 0;
    bool AlwaysOnTop = false;
    TShortCut GraphHotkey = 0;
    TShortCut UsageHotkey = 0;
    bool GraphTitleBar = false;
    bool DisplayAnibars = false;
    int32_t GraphOpacity = 0;
    bool ClickThrough = false;
    bool EnableOpacity = false;
    bool GraphIconShow = false;
    uint8_t GraphIconKind = 0;
    QString ColorScheme;
    TColor IgnoreColor = 0;
    bool SmtpAuto = false;
    QString SmtpAddr;
    // Kept in the desktop session's secret store, never in the database.
    QString SmtpPass;
    QString SmtpHost;
    QString SmtpUser;
    uint8_t SmtpConn = 0;
    bool GraphToolbar = false;
    bool EnableUptime = false;
    int32_t MonthStartsOn = 0;
    bool ShowUsageChart = false;
    bool EnablePeerSync = false;
    bool NotificationEnabled = false;
    uint8_t NotifyCondition = 0;
    uint8_t NotifyComparison = 0;
    uint8_t NotifyHours = 0;
    uint8_t NotifyActions = 0;
    QString NotifyExecFile;
    uint8_t NotifyShutdown = 0;
    uint32_t NotifyTimeValue = 0;
    uint8_t NotifyTimeUnit = 0;
    uint32_t NotifySizeValue = 0;
    uint8_t NotifySizeUnit = 0;
    TColor OffPeakColor = 0;
    TColor OnPeakColor = 0;
    TDateTime QuotaNextNotify = 0;
    bool QuotaNotifyEnabled = false;
    int32_t QuotaNotifyThreshold = 0;
    uint8_t QuotaReminderType = 0;
    int32_t SlidingWindowHours = 0;
    uint8_t TrackMode = 0;
    uint8_t TrayClick = 0;
    uint8_t TrayHover = 0;
    QString UserPass;
    uint8_t GeneralLeftPane = 0;
    uint8_t GeneralRightPane = 0;
    int32_t WeekStartsOn = 0;
    uint8_t NetSelection = 0;
    TDateTime CustomDateFrom = 0;
    TDateTime CustomDateTo = 0;
    bool EnableAutoSpeedTest = false;
    int32_t AutoSpeedTestMinutes = 0;
    bool EnableUpdateAutoCheck = false;
    int32_t UpdateLastAutoCheck = 0;
    // The quota's definition; TQuota (monitor) reads and changes it with its types.
    uint8_t QuotaKind = 0;
    uint8_t QuotaHours = 0;
    uint8_t QuotaTraffic = 0;
    uint8_t QuotaUnit = 0;
    uint32_t QuotaOnPeakAllowance = 0;
    uint32_t QuotaOffPeakAllowance = 0;

    bool operator==(const TSettingsValues&) const = default;

    // The fixed graph scale per second in the display unit; 0 when FixedScale is off.
    int64_t FixedScaleDisplayRate() const;
    // The fixed graph scale in bytes per second, whatever FixedScale and DisplayUnit are.
    int64_t FixedScaleByteRate() const;

    // The period of that kind holding `date` (0: today), first and last day inclusive, and
    // the caption naming it. A kind outside the enumeration gives 0, 0 and no caption.
    QString GetPeriod(TPeriodKind kind, TDateTime& dateFrom, TDateTime& dateTo,
                      TDateTime date = 0) const;
};

// Where the defaults that depend on the desktop come from, where SmtpPass is kept, and how
// the user hears about it when it cannot be kept there.
struct TSettingsSources {
    std::function<bool()> IsDarkTheme;
    std::function<int()> FirstDayOfWeek;
    // The screen's horizontal and vertical pixels per inch.
    std::function<QPointF()> PixelsPerInch;
    std::shared_ptr<TSecretStore> Secrets;
    // How long a call on the secret store may wait (for the user at an unlock prompt).
    int SecretStoreTimeoutMs = 120000;
    std::function<void(const QString&)> Notice;
};

// The platform, the primary screen, the desktop secret service, and the error route of the
// event loop for notices.
TSettingsSources DefaultSettingsSources();

// The process-wide settings, stored as name and value pairs in the CONFIG table.
//
// Threads: fields are written only on the user-interface thread, which also reads them
// directly. Every write happens under the settings lock: Load swaps all values in at once,
// and other writers change fields inside Modify(). Worker threads never read the fields of
// the live object: they take a Snapshot() at the start of each piece of work, or read a few
// values with Read(), so they always see one consistent state.
class TSettings : public TSettingsValues {
public:
    explicit TSettings(TSettingsSources sources = DefaultSettingsSources());

    // The process-wide object, created on first call (on the user-interface thread).
    static TSettings& Instance();
    // Frees it; main() calls it at shutdown after every worker thread stopped.
    static void FreeInstance();
    // Replaces the process-wide object (tests: settings with their own secret store).
    static void SetInstanceForTesting(std::unique_ptr<TSettings> settings);

    // Reads every key of the CONFIG table (a missing or NULL value takes its default) and
    // selects the stored language. Values that name no member or lie outside their range
    // are repaired. Raises what the database raises and leaves the settings as they were.
    // SmtpPass is asked of the secret store without waiting for it and filled in when it
    // answers (the database must outlive these settings).
    void Load(TSQLiteDBEx& db);
    // Writes every key in one transaction (rolled back on failure), and hands SmtpPass to
    // the secret store without waiting for it. Without a secret store the password is kept
    // for this session only and the user is told once.
    void Save(TSQLiteDBEx& db);
    // The same on the usage database.
    void Load();
    void Save();

    // A copy of every setting, taken under the lock.
    TSettingsValues Snapshot() const;
    // Runs `read` on the values under the lock and returns its result.
    template <class Reader> auto Read(Reader&& read) const {
        std::lock_guard lock(fLock);
        return read(static_cast<const TSettingsValues&>(*this));
    }
    // Runs `change` on the values under the lock (user-interface thread only).
    template <class Change> void Modify(Change&& change) {
        std::lock_guard lock(fLock);
        change(static_cast<TSettingsValues&>(*this));
    }

    // A call on the secret store is pending or its answer not yet taken in.
    bool SecretStoreBusy() const { return fSecrets->Busy(); }

private:
    void LoadSmtpPass(TSQLiteDBEx& db, const std::optional<QString>& inConfig);
    void TakeStoredSmtpPass(TSQLiteDBEx& db, const std::optional<QString>& inConfig,
                            const QString& stored);
    void SaveSmtpPass(const QString& password);
    void SmtpPassNotSaved(const QString& password, const QString& reason);

    mutable std::mutex fLock;
    TSettingsSources fSources;
    // Counts loads, so that only the latest one's answer from the store is taken in.
    int fSmtpPassLoads = 0;
    // The password the secret store is known to hold; nothing while that is unknown.
    std::optional<QString> fStoredSmtpPass;
    // What Load put in SmtpPass before the store answered.
    QString fUnverifiedSmtpPass;
    bool fToldSessionOnly = false;
    // Last: its answers still queued are dropped before the fields they change go.
    std::unique_ptr<TAsyncSecretStore> fSecrets;
};
