#pragma once

#include "GUI.Heartbeat.h"
#include "GUI.TrayClickPopup.h"
#include "GUI.TrayGraph.h"
#include "General.OnlineUpdate.h"
#include "TrayIcon.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QActionGroup;
class QMenu;
class TAdapterListEx;
class THotKeyGrabber;
class TfmWelcome;
class TProcessRateList;
class TTrayFigures;
struct TSettingsValues;

// What the main window works with; each empty member means the process-wide object.
struct TMainViewServices {
    TAdapterListEx* Adapters = nullptr;
    // This process holds the single-active-instance lock.
    std::function<bool()> InstanceActive;
    std::function<std::unique_ptr<TCustomTrayIcon>(QObject* owner)> NewTrayIcon;
    // Global hot keys: whether they work here, and a new idle grabber.
    std::function<bool()> HotKeysSupported;
    std::function<std::unique_ptr<THotKeyGrabber>()> NewHotKeyGrabber;
    // The automatic reports, built in a higher layer: loaded at start-up and checked with
    // every minute's save. Empty: there are none.
    std::function<void()> LoadAutoReports;
    std::function<void()> CheckAutoReports;
    // Starts the scheduled speed test when it is ready, or renews its server lookup.
    std::function<void()> RunScheduledSpeedTest;
    // Why per-application capture cannot run here; empty when it can. Empty member: the
    // machine's own check.
    std::function<QString()> CaptureUnsupportedReason;
    // The version checker; without one "Check Updates" stays hidden.
    std::function<std::unique_ptr<TUpdateChecker>()> NewUpdateChecker;
    // The text of a hot key's shortcut word, for the notice of a taken hot key.
    std::function<QString(uint16_t shortCut)> ShortCutText;
    // Monotonic milliseconds; the system's tick count when empty.
    std::function<uint64_t()> MonotonicMs;
};

// What a click on the tray icon does; stored as the TrayClick setting.
enum TTrayClickAction : uint8_t {
    caCurrentRate = 0,
    caCurrentSession = 1,
    caTodayUsage = 2,
    caWeekUsage = 3,
    caMonthUsage = 4,
    caUsageReport = 5,
    caUsageGraph = 6,
    caQuota = 7,
    caNetstat = 8,
    caConnectionMonitor = 9,
    caApplications = 10
};

// The hidden main window, hub of the process: it owns the tray icon with its menu and the
// tray mini graph, loads the engine's state at start, runs the first-run welcome window,
// applies the settings, runs the one-second heartbeat that drives the engine, and saves the
// pending usage when it is destroyed. Never shown.
class TfmMainView : public QWidget {
    Q_OBJECT
public:
    // Runs the start-up (FormCreate): the first run queues the welcome window, any other
    // start begins monitoring at once.
    explicit TfmMainView(TMainViewServices services = {});
    // Saves the pending usage and empties the adapter registry.
    ~TfmMainView() override;

    // Applies the settings to every part; also run by the settings window's OK and Apply.
    void ApplySettings();
    // Makes a hidden tool-window command of the tray menu work: the windows are built in a
    // layer above this one, which hands over how to open each of them at start-up.
    void SetCommand(QAction& action, std::function<void()> run);
    // Ends the program the way the tray menu's Exit does. bySignal: the session or the
    // system is ending, so nothing may wait for the user.
    void Quit(bool bySignal);

    // One heartbeat tick, of second span.Last of the heartbeat's grid; the work of a second
    // that comes once in a period (the traffic log, the minute's save, the speed test) runs
    // once when any second of the span is due for it.
    void tmReadTimer(const THeartbeatSpan& span);
    // Monitoring is allowed: this process holds the single-active-instance lock and, when
    // only selected networks are monitored, the machine is on one of them (a network met
    // for the first time is recorded, disabled).
    bool IsMonitoringActive() const;
    void ResumeMonitoring();
    void SuspendMonitoring();
    void AppendTrafficLog();
    void CheckQuotaNotice();
    void DrawTrayGraph();
    void UpdateTrayIcon();
    void RebuildGraphMenu();
    // Opens the graph window of every active adapter, or closes them all when one is open.
    void ToggleGraphs();
    // A click on the tray icon: closes the open tray popup, or else does what the TrayClick
    // setting says. The indicator of this platform reports no clicks, so only a tray that
    // does would call it.
    void TrayIconClick();
    // Opens a tray popup of the kind with the title, filled at once.
    TfmTrayClickPopup& ShowTrayPopup(TTrayPopupKind kind, const QString& title);
    // Which direction a received/sent pair shows at its position 0 or 1: 0 received, 1 sent.
    // The sent line comes first when DisplayOrder is 1.
    int TrayLineOrder(int position) const;
    // The global hot key that toggles the graph windows.
    THotKeyGrabber& GraphHotKey() const { return *FGraphHotKey; }
    // The global hot key that opens the usage report.
    THotKeyGrabber& UsageHotKey() const { return *FUsageHotKey; }

    bool Started() const { return FStarted; }
    bool Suspended() const { return FSuspended; }
    // The second of the last tick.
    uint32_t Ticks() const { return FTicks; }
    // The first run's welcome window while it is open.
    TfmWelcome* Welcome() const;
    // The version checker; null when the build has none.
    TUpdateChecker* OnlineUpdate() const { return FOnlineUpdate.get(); }
    // The heartbeat: ticks once a second.
    THeartbeat* tmRead;
    QMenu* pmMain;
    QMenu* pmiLanguage;
    QAction* pmiGraphSeparator;
    // Tool-window commands, hidden until SetCommand hands over their window.
    QAction* acSpeedMeter;
    QAction* acUsageReport;
    QAction* acQuota;
    QAction* acConnectionMonitor;
    QAction* acNetstat;
    QAction* acSettings;
    QAction* acAbout;
    QAction* acHelp;
    QAction* acCheckUpdates;
    QAction* acExit;
    // Not offered on this platform: always hidden.
    QAction* acClickThroughMode;
    QAction* acDisplayMenuBar;
    QAction* acDisplayTaskBar;
    QAction* acTaskbarAnchorRight;
    QAction* acTaskbarAnchorLeft;
    QMenu* pmiSpeedWidgetPosition;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateMenu();
    void CreatePlatformActions();
    QAction* AddToolCommand(const QString& text);
    // The registry's graph-change event: Click-Through Mode is enabled while a graph is open.
    void GraphChange();
    void ClickThroughExecute();
    void HotKeyError(THotKeyGrabber& grabber);
    void UpdateChecked();
    void CheckScheduledSpeedTest(const THeartbeatSpan& span);
    void FormCreate();
    void FormDestroy();
    // Takes back every handler this window gave to other parts.
    void ReleaseHooks();
    void CheckFirstRun();
    void ShowWelcome();
    void WelcomeClose(TfmWelcome& welcome);
    void StartMonitoring();
    uint64_t NowMs() const;
    // Whole seconds since the first run's refresh (the welcome window was open meanwhile);
    // 1 without one.
    uint64_t SecondsSinceFirstRefresh() const;
    QString CaptureUnsupportedReason() const;
    // The hidden setting's custom LAN ranges become the ones the capture uses.
    void ApplyCustomRanges();
    void RegisterHotKeys();
    void SetHotKeys(uint16_t graph, uint16_t usage);
    void SettingsWindowShown(QObject& window);
    void ShowPinnedGraphs();
    void NotifyShowGraph();
    void SaveMinute();
    std::unique_ptr<TPopupData> TrayPopupData(TTrayPopupKind kind);
    void TrayPopupLine(TTrayPopupKind kind, int index, TLineInfo& line,
                       const TPopupData* refreshData) const;
    void TrayApplicationLine(const TProcessRateList& rates, int index, TLineInfo& line) const;
    void TrayFigureLine(TTrayPopupKind kind, const TTrayFigures& figures, int index,
                        TLineInfo& line) const;
    void ApplicationException(const QString& message);
    void ShowErrorOnce(const QString& message);
    void BuildLanguageMenu();
    void LanguageItemClick(QAction& item);
    void OpenLanguageFileClick();
    void GraphItemClick(QAction& item);
    void AdoptForm(QWidget* form);
    template <class TForm> void ShowFormOfClass();
    void ShowTrayPicture(const QImage& picture);
    bool TrayPictureRetryDue() const;
    TAdapterListEx& Adapters() const;
    bool InstanceActive() const;
    std::unique_ptr<THotKeyGrabber> NewHotKeyGrabber() const;

    TMainViewServices fServices;
    std::unique_ptr<TCustomTrayIcon> FTrayIcon;
    std::unique_ptr<TTrayGraph> FTrayGraph;
    std::unique_ptr<THotKeyGrabber> FGraphHotKey;
    std::unique_ptr<THotKeyGrabber> FUsageHotKey;
    std::unique_ptr<TUpdateChecker> FOnlineUpdate;
    QActionGroup* fLanguageGroup;
    QPointer<TfmWelcome> fWelcome;
    // The settings window seen last, while it exists.
    QPointer<QObject> fSettingsWindow;
    // Windows made by the program that free themselves when closed.
    QList<QPointer<QWidget>> fOwnedForms;
    bool FSuspended = false;
    bool FStarted = false;
    uint32_t FTicks = 0;
    bool FLastActive = false;
    bool FLastDeviceError = false;
    bool fShowingError = false;
    // The welcome window waits for the error box on screen, so that the error is read first.
    bool fWelcomeWaiting = false;
    bool fEndedBySignal = false;
    // When the first run took its first reading, before the welcome window.
    std::optional<uint64_t> fFirstRefreshMs;
    // The tray icon could not show a picture at this tick; reported once until one shows.
    std::optional<uint32_t> fTrayPictureFailedTick;
};

// A rate as the notification rule takes it: the bytes, at most the 32-bit maximum.
uint32_t SaturatedRate(uint64_t bytes);
// The traffic log's field separator for a locale: ';' where the decimal separator is ',',
// else ','.
QChar ListSeparator(const QLocale& locale);
// One traffic log line: date, time, bytes received and sent, and a line feed.
QString TrafficLogLine(TDateTime now, uint64_t received, uint64_t sent, const QLocale& locale);
// Sum of the newest min(count, seconds) samples of a history.
uint64_t SumNewest(const TSpeedHistory& history, int32_t seconds);
