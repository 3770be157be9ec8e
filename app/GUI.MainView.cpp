/*
 * Runs the program's tray front end: it builds the popup menu, installs callbacks into the
 * settings, adapter, graph and notification modules, and drives monitoring from a heartbeat. The
 * constructor builds the menu and then calls FormCreate. FormCreate loads the stored state and
 * then either starts monitoring at once or, when no local adapter is stored yet, refreshes once
 * and shows a welcome window whose closing starts monitoring. Each heartbeat tick refreshes the
 * adapters, feeds the notifier, writes the traffic log and the per-minute save when due, redraws
 * the tray picture and ticks open graph windows and popups; when monitoring is not allowed it
 * suspends instead. Callbacks installed into shared modules are cleared by FormDestroy and
 * ReleaseHooks, and reported errors are shown later from the event loop, one box at a time.
 */
#include "GUI.MainView.h"

#include "Core.AdapterList.h"
#include "Core.DB.h"
#include "Core.DateFormat.h"
#include "Core.DateTime.h"
#include "Core.Dialogs.h"
#include "Core.Formatter.h"
#include "Core.Lang.h"
#include "Core.MultiSync.h"
#include "Core.NetSelection.h"
#include "Core.Notify.h"
#include "Core.PeerSync.h"
#include "Core.ProcessTrack.h"
#include "Core.Quota.h"
#include "Core.RouterSecrets.h"
#include "Core.Settings.h"
#include "Core.Uptime.h"
#include "GUI.About.h"
#include "GUI.FormHooks.h"
#include "GUI.Graph.h"
#include "GUI.Histogram.h"
#include "GUI.ProcessRates.h"
#include "GUI.SVGRenderer.h"
#include "GUI.SettingsHooks.h"
#include "GUI.TimedMessage.h"
#include "GUI.TimedMessagePostpone.h"
#include "GUI.Welcome.h"
#include "OSUtil.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QQueue>
#include <QScopedValueRollback>

#include <algorithm>
#include <cmath>
#include <utility>

// Received and sent figures of one refresh of a rates, session or period popup.
class TTrayFigures : public TPopupData {
public:
    TTrayFigures(uint64_t in, uint64_t out) : In(in), Out(out) {}
    uint64_t In;
    uint64_t Out;
    // The session's length in seconds.
    int32_t Seconds = 0;
};

// The applications that transfer data now, busiest first, read afresh for each refresh.
class TTrayApplications : public TPopupData {
public:
    TProcessRateList Rates;
};

namespace {

// Pixel size handed to RenderToIcon for the picture of each graph item in the menu.
constexpr int kMenuIconSize = 16;
// The time argument given to every timed notice shown from this view.
constexpr int kNoticeSeconds = 60;
// A picture the tray could not show is offered again this many ticks later.
constexpr uint32_t kTrayRetryTicks = 60;
// TrackMode value for application tracking: with it the tray hover setting is forced to
// kHoverApplications, only the applications adapter stays active after the welcome window, and the
// Applications tray click is allowed.
constexpr uint8_t kTrackApplications = 1;
constexpr uint8_t kHoverApplications = 6;

TSettings& Settings() {
    return TSettings::Instance();
}

QString Tr(const QString& text) {
    return Language().Translate(text);
}

// A window of the program's own (tool windows such as the graph windows included), not a
// menu, tool tip or the like.
bool IsForm(const QObject* object) {
    // Anything that is not a widget, or is a widget inside another window, is not a form.
    const auto* widget = qobject_cast<const QWidget*>(object);
    if (!widget || !widget->isWindow())
        return false;
    const Qt::WindowType type = widget->windowType();
    return type == Qt::Window || type == Qt::Dialog || type == Qt::Tool;
}

// Identifies an adapter in a menu item's data: kind and name, looked up again on a click.
QVariant AdapterKey(const TAdapterItem& item) {
    // Kind and name are stored instead of a pointer, so a click after the adapter list changed
    // finds the current item or nothing at all.
    return QVariantList{int(item.Kind()), item.Name()};
}

TAdapterItemEx* FindAdapter(TAdapterListEx& adapters, const QVariant& key) {
    // Any variant that is not a two-element list, such as the empty data of an action that never
    // got any, yields null.
    const QVariantList parts = key.toList();
    if (parts.size() != 2)
        return nullptr;
    return adapters.Find(TAdapterKind(parts[0].toInt()), parts[1].toString());
}

// Clamps a signed total to zero, e.g. -5 becomes 0 and 1200 stays 1200, so a negative total never
// wraps to a huge unsigned value.
uint64_t NonNegative(int64_t value) {
    return uint64_t(std::max<int64_t>(0, value));
}

// A received (direction 0) or sent (1) line in its colour and with its arrow.
TLineInfo DirectionLine(int direction, uint64_t in, uint64_t out, bool rate) {
    const TFormatter& formatter = TFormatter::Instance();
    const QString arrow = direction == 0 ? QStringLiteral("▼") : QStringLiteral("▲");
    const uint64_t value = direction == 0 ? in : out;
    TLineInfo line;
    // A rate line is formatted as a speed, any other line as a volume.
    line.Text = rate ? formatter.FormatSpeed(value, arrow) : formatter.FormatVolume(value, arrow);
    line.Color = direction == 0 ? Settings().RecvColor : Settings().SendColor;
    return line;
}

} // namespace

// Clamps a byte count to 32 bits for the notifier, e.g. 5,000,000,000 becomes 4,294,967,295 rather
// than wrapping.
uint32_t SaturatedRate(uint64_t bytes) {
    return uint32_t(std::min<uint64_t>(bytes, UINT32_MAX));
}

// A locale whose decimal point is a comma gets ';' so that the fields are not confused with
// decimals; any other locale gets ','.
QChar ListSeparator(const QLocale& locale) {
    return locale.decimalPoint() == QLatin1String(",") ? QChar(';') : QChar(',');
}

// Builds one log line of date, time, received and sent bytes, each field split by the locale's
// list separator and ending with a newline; with ',' and totals 1200 and 300 the line ends
// ",1200,300\n". The two date patterns are converted to Qt form for the given locale.
QString TrafficLogLine(TDateTime now, uint64_t received, uint64_t sent, const QLocale& locale) {
    const QChar separator = ListSeparator(locale);
    const QDateTime moment = ToQDateTime(now);
    return locale.toString(moment, ToQtDateFormat(QStringLiteral("ddddd"), locale)) + separator +
           locale.toString(moment, ToQtDateFormat(QStringLiteral("tt"), locale)) + separator +
           QString::number(received) + separator + QString::number(sent) + QLatin1Char('\n');
}

// Adds up the newest items of the history, capped at its length: with 3 items and seconds 10 it
// sums 3 items, and with seconds 0 or below it returns 0.
uint64_t SumNewest(const TSpeedHistory& history, int32_t seconds) {
    uint64_t sum = 0;
    const int32_t count = std::min(history.Count(), seconds);
    for (int32_t i = 0; i < count; ++i)
        sum += history.GetItem(uint32_t(i));
    return sum;
}

// The heartbeat is created before the menu and FormCreate, which both rely on it. A throw from
// FormCreate clears the installed callbacks before rethrowing, because the destructor does not run
// for an object whose constructor threw.
TfmMainView::TfmMainView(TMainViewServices services) : fServices(std::move(services)) {
    setWindowTitle(QStringLiteral("Velquar"));
    THeartbeatWork work;
    work.Tick = [this](const THeartbeatSpan& span) {
        tmReadTimer(span);
    };
    work.NowMs = fServices.MonotonicMs;
    tmRead = new THeartbeat(std::move(work), this);
    CreateMenu();
    try {
        FormCreate();
    } catch (...) {
        ReleaseHooks();
        throw;
    }
}

TfmMainView::~TfmMainView() {
    FormDestroy();
}

// Graph items live above pmiGraphSeparator, since RebuildGraphMenu removes every action before it.
// Tool commands start hidden until SetCommand gives them a handler.
void TfmMainView::CreateMenu() {
    pmMain = new QMenu(this);
    pmiGraphSeparator = pmMain->addSeparator();
    acSpeedMeter = AddToolCommand(QStringLiteral("Speed Meter"));
    acUsageReport = AddToolCommand(QStringLiteral("Usage Report"));
    acQuota = AddToolCommand(QStringLiteral("Quota..."));
    acSettings = new QAction(QStringLiteral("Settings..."), this);
    // The Settings item is shown only if a ShowSettings hook was set at the time the menu is
    // built.
    acSettings->setVisible(bool(SettingsHooks().ShowSettings));
    connect(acSettings, &QAction::triggered, this,
            [] { Guarded([] { SettingsHooks().ShowSettings(); }); });
    pmMain->addAction(acSettings);
    pmMain->addSeparator();
    CreatePlatformActions();
    pmMain->addSeparator();
    acConnectionMonitor = AddToolCommand(QStringLiteral("Connection Monitor"));
    acNetstat = AddToolCommand(QStringLiteral("Netstat"));
    pmMain->addSeparator();
    acHelp = new QAction(QStringLiteral("Help"), this);
    connect(acHelp, &QAction::triggered, this, [] { OpenManual(); });
    pmMain->addAction(acHelp);
    QMenu* pmiVelquar = pmMain->addMenu(QStringLiteral("Velquar"));
    acAbout = new QAction(QStringLiteral("About Velquar"), this);
    connect(acAbout, &QAction::triggered, this,
            [this] { Guarded([&] { ShowFormOfClass<TfmAbout>(); }); });
    pmiVelquar->addAction(acAbout);
    acCheckUpdates = new QAction(QStringLiteral("Check Updates"), this);
    // Made visible by FormCreate only when an update checker is supplied.
    acCheckUpdates->setVisible(false);
    connect(acCheckUpdates, &QAction::triggered, this, [this] {
        Guarded([this] {
            if (FOnlineUpdate)
                FOnlineUpdate->Check(false);
        });
    });
    pmiVelquar->addAction(acCheckUpdates);
    pmiVelquar->addSeparator();
    pmiLanguage = pmiVelquar->addMenu(QStringLiteral("Language"));
    // Holds the language items, whose checks are mutually exclusive by QActionGroup's default.
    fLanguageGroup = new QActionGroup(this);
    acExit = new QAction(QStringLiteral("Exit"), this);
    connect(acExit, &QAction::triggered, this, [this] {
        Guarded([this] {
            // Exit proceeds only when PasswordAllowsAction agrees.
            if (PasswordAllowsAction())
                Quit(false);
        });
    });
    pmMain->addAction(acExit);
}

void TfmMainView::CreatePlatformActions() {
    acClickThroughMode = pmMain->addAction(QStringLiteral("Click-Through Mode"));
    acClickThroughMode->setCheckable(true);
    connect(acClickThroughMode, &QAction::triggered, this,
            [this] { Guarded([this] { ClickThroughExecute(); }); });
    acDisplayMenuBar = pmMain->addAction(QStringLiteral("Display Speed in Menu Bar"));
    acDisplayTaskBar = pmMain->addAction(QStringLiteral("Display Speed in Taskbar"));
    pmiSpeedWidgetPosition = pmMain->addMenu(QStringLiteral("Speed Widget Position"));
    acTaskbarAnchorRight = pmiSpeedWidgetPosition->addAction(QStringLiteral("On Right"));
    acTaskbarAnchorLeft = pmiSpeedWidgetPosition->addAction(QStringLiteral("On Left"));
    // The menu bar and the task bar of this platform take no speed display; click-through
    // windows are not available either.
    for (QAction* action :
         {acClickThroughMode, acDisplayMenuBar, acDisplayTaskBar, acTaskbarAnchorRight,
          acTaskbarAnchorLeft, pmiSpeedWidgetPosition->menuAction()}) {
        action->setEnabled(false);
        action->setVisible(false);
    }
}

void TfmMainView::GraphChange() {
    // Click-through mode can be switched only while at least one graph is shown.
    acClickThroughMode->setEnabled(Adapters().AnyGraphShown());
}

void TfmMainView::ClickThroughExecute() {
    // Qt has already toggled the checked state when triggered fires, so the new value is stored,
    // saved and then pushed to every open graph window.
    Settings().Modify(
        [this](TSettingsValues& values) { values.ClickThrough = acClickThroughMode->isChecked(); });
    Settings().Save();
    for (TfmGraph* graph : TfmGraph::OpenWindows())
        graph->ApplySettings();
}

void TfmMainView::HotKeyError(THotKeyGrabber& grabber) {
    // Without a ShortCutText service the raw shortcut code is shown as a number.
    const QString shortCut = fServices.ShortCutText ? fServices.ShortCutText(grabber.ShortCut())
                                                    : QString::number(grabber.ShortCut());
    ShowTimedMessage<TfmTimedMessage>(kNoticeSeconds, [shortCut] {
        return Language().TranslateFormat(QStringLiteral("This hotkey is already in use: [%s]"),
                                          {shortCut});
    });
}

void TfmMainView::UpdateChecked() {
    // Stores the checker's last check time; the next ApplySettings passes it back through
    // SetAutoCheck.
    Settings().Modify([this](TSettingsValues& values) {
        values.UpdateLastAutoCheck = FOnlineUpdate->LastCheck();
    });
    Settings().Save();
}

void TfmMainView::CheckScheduledSpeedTest(const THeartbeatSpan& span) {
    const TSettings& settings = Settings();
    if (!settings.EnableAutoSpeedTest || !fServices.RunScheduledSpeedTest || !InstanceActive())
        return;
    // At tick 1, then every AutoSpeedTestMinutes minutes; a stored 0 cannot divide by zero.
    const uint64_t period = uint64_t(std::max(settings.AutoSpeedTestMinutes, 1)) * 60;
    if (span.Holds(period, 1))
        fServices.RunScheduledSpeedTest();
}

// Adds a menu action owned by the view that stays hidden until SetCommand attaches a handler.
QAction* TfmMainView::AddToolCommand(const QString& text) {
    auto* action = new QAction(text, this);
    action->setVisible(false);
    pmMain->addAction(action);
    return action;
}

void TfmMainView::SetCommand(QAction& action, std::function<void()> run) {
    connect(&action, &QAction::triggered, this, [run = std::move(run)] { Guarded(run); });
    action.setVisible(true);
}

void TfmMainView::FormCreate() {
    // The tray icon comes first, since the rest of FormCreate and StartMonitoring use it.
    FTrayIcon = fServices.NewTrayIcon ? fServices.NewTrayIcon(this) : NewTrayIcon(this);
    FTrayIcon->SetPopupMenu(pmMain);
    FLastActive = InstanceActive();
    // An application-wide filter, so eventFilter sees the Show event of every window.
    qApp->installEventFilter(this);
    SettingsHooks().ApplySettings = [this] {
        ApplySettings();
    };
    SettingsHooks().RebuildGraphMenu = [this] {
        RebuildGraphMenu();
    };
    // Reported exceptions go to ApplicationException, which shows them from the event loop.
    SetExceptionHandler([this](const QString& message) { ApplicationException(message); });
    FTrayGraph = std::make_unique<TTrayGraph>();
    FGraphHotKey = NewHotKeyGrabber();
    FGraphHotKey->OnHotKey = [this](THotKeyGrabber&) {
        Guarded([&] { ToggleGraphs(); });
    };
    FUsageHotKey = NewHotKeyGrabber();
    FUsageHotKey->OnHotKey = [this](THotKeyGrabber&) {
        // The usage hotkey does the same as the Usage Report menu command.
        acUsageReport->trigger();
    };
    for (THotKeyGrabber* grabber : {FGraphHotKey.get(), FUsageHotKey.get()})
        grabber->OnError = [this](THotKeyGrabber& sender) {
            Guarded([&] { HotKeyError(sender); });
        };
    if (fServices.NewUpdateChecker) {
        FOnlineUpdate = fServices.NewUpdateChecker();
        FOnlineUpdate->OnChecked = [this] {
            UpdateChecked();
        };
        acCheckUpdates->setVisible(true);
    }
    Adapters().OnGraphChange = [this] {
        GraphChange();
    };
    SetGraphWindowFactory(OpenGraphWindow);
    // Graph windows monitor only while the view has started, is not suspended and this instance is
    // active.
    TfmGraph::SetMonitoringGate([this] { return FStarted && !FSuspended && InstanceActive(); });
    NetSelection().Load();
    // A null entry stands for a separator.
    TfmGraph::SetMainActions({acSpeedMeter, acUsageReport, acQuota, acSettings, nullptr,
                              acConnectionMonitor, acNetstat, nullptr, acExit});
    // Router passwords are moved before the adapters are loaded.
    MoveStoredRouterPasswords(TVelquarDB::Instance());
    Adapters().Load();
    Settings().Load();
    if (fServices.LoadAutoReports)
        fServices.LoadAutoReports();
    // Language and first-run handling come last: CheckFirstRun may start monitoring, which needs
    // everything above in place.
    BuildLanguageMenu();
    CheckFirstRun();
}

void TfmMainView::FormDestroy() {
    // The heartbeat is stopped first so that no tick runs into the teardown below.
    tmRead->Stop();
    SettingsHooks().ApplySettings = nullptr;
    SettingsHooks().RebuildGraphMenu = nullptr;
    qApp->removeEventFilter(this);
    // The notify callbacks were installed only by StartMonitoring, which also set FStarted.
    if (FStarted) {
        NotifyHandler().OnShowGraph = nullptr;
        NotifyHandler().OnShowMessage = nullptr;
        NotifyHandler().OnMailError = nullptr;
    }
    // The windows the program made, last made first.
    while (!fOwnedForms.isEmpty())
        delete fOwnedForms.takeLast();
    // Owned forms and the tray graph go before the adapters are saved and cleared.
    FTrayGraph.reset();
    try {
        Adapters().SaveUsage();
    } catch (const std::exception& e) {
        const QString message = ExceptionText(e);
        qCritical("Velquar: the usage of the last minute could not be saved: %s",
                  qUtf8Printable(message));
        // A quit by signal only logs the failure; otherwise a box is shown as well.
        if (!fEndedBySignal)
            ShowError(message);
    }
    Adapters().ForgetUnsavedRouters();
    Adapters().Clear();
    FGraphHotKey.reset();
    FUsageHotKey.reset();
    FOnlineUpdate.reset();
    FTrayIcon.reset();
    ReleaseHooks();
}

// Shared by the failed constructor and the destructor; it resets every callback FormCreate put
// into shared modules to empty.
void TfmMainView::ReleaseHooks() {
    SettingsHooks().ApplySettings = nullptr;
    SettingsHooks().RebuildGraphMenu = nullptr;
    Adapters().OnGraphChange = nullptr;
    SetGraphWindowFactory(nullptr);
    TfmGraph::SetMonitoringGate(nullptr);
    TfmGraph::SetMainActions({});
    SetExceptionHandler(nullptr);
}

TfmWelcome* TfmMainView::Welcome() const {
    return fWelcome;
}

TAdapterListEx& TfmMainView::Adapters() const {
    // An injected adapter list takes precedence over the global one.
    return fServices.Adapters ? *fServices.Adapters : AdapterList();
}

// A stored local adapter means setup has been done, so monitoring starts at once. Otherwise one
// refresh runs and its time is noted, so that the first monitored refresh covers the whole time
// the welcome window was open. The welcome window is queued to show from the event loop.
void TfmMainView::CheckFirstRun() {
    if (Adapters().HasKind(akLocal)) {
        StartMonitoring();
        return;
    }
    Adapters().Refresh();
    fFirstRefreshMs = NowMs();
    Adapters().SaveUsage();
    Settings().Save();
    QMetaObject::invokeMethod(
        this, [this] { Guarded([&] { ShowWelcome(); }); }, Qt::QueuedConnection);
}

void TfmMainView::ShowWelcome() {
    // While an error box is open the welcome window waits; ShowErrorOnce shows it once the box
    // closes.
    if (fShowingError) {
        fWelcomeWaiting = true;
        return;
    }
    fWelcome = new TfmWelcome(CaptureUnsupportedReason());
    AdoptForm(fWelcome);
    // A language change in the welcome window makes it run FormFirstShow again.
    fWelcome->OnLanguageChange = [](QWidget& form) {
        FormFirstShow(form);
    };
    connect(fWelcome, &TfmWelcome::Closed, this,
            [this](TfmWelcome& welcome) { Guarded([&] { WelcomeClose(welcome); }); });
    fWelcome->show();
}

void TfmMainView::WelcomeClose(TfmWelcome& welcome) {
    // The language item whose data equals the chosen name is clicked, which translates and checks
    // it.
    for (QAction* item : pmiLanguage->actions())
        if (item->data().isValid() && item->data().toString() == welcome.SelectedLanguage())
            LanguageItemClick(*item);
    const TfmWelcome::TMode mode = welcome.SelectedMode();
    Settings().Modify([&](TSettingsValues& values) {
        // wmNone keeps the stored mode; application tracking also sets the hover popup to
        // applications.
        if (mode != TfmWelcome::wmNone)
            values.TrackMode = uint8_t(mode);
        if (values.TrackMode == kTrackApplications)
            values.TrayHover = kHoverApplications;
    });
    Settings().Save();
    // In application tracking only the applications adapter stays active, and that choice is
    // saved.
    if (Settings().TrackMode == kTrackApplications) {
        for (const auto& item : Adapters())
            item->SetActive(item->Kind() == akApplications);
        Adapters().SaveUsage();
    }
    StartMonitoring();
}

// The first refresh is given the seconds since the first-run refresh, or 1 without one. FStarted
// is set last, so FormDestroy clears the notify callbacks only when they were set.
void TfmMainView::StartMonitoring() {
    FTrayIcon->SetVisible(true);
    ApplySettings();
    UpdateTrayIcon();
    Adapters().Refresh(SecondsSinceFirstRefresh());
    NotifyHandler().OnShowGraph = [this] {
        NotifyShowGraph();
    };
    NotifyHandler().OnShowMessage = [] {
        ShowTimedMessage<TfmTimedMessage>(kNoticeSeconds, NotifyHandler().GetText());
    };
    NotifyHandler().OnMailError = [](const QString& error) {
        ShowTimedMessage<TfmTimedMessage>(kNoticeSeconds, [error] {
            return Tr(QStringLiteral("E-mail sending failed")) + QStringLiteral("\n\n") + error;
        });
    };
    tmRead->Start();
    FStarted = true;
}

void TfmMainView::ApplySettings() {
    RegisterHotKeys();
    RebuildGraphMenu();
    ShowPinnedGraphs();
    TVelquarDB::Instance().InvalidateHourStatus();
    ApplyCustomRanges();
    acClickThroughMode->setChecked(Settings().ClickThrough);
    GraphChange();
    NotifyHandler().Counters.Reset();
    // Uptime and peer sync run only when enabled and monitoring is allowed now.
    TUptime::Instance().SetActive(Settings().EnableUptime && IsMonitoringActive());
    PeerSync().SetActive(Settings().EnablePeerSync && IsMonitoringActive());
    if (FOnlineUpdate) {
        FOnlineUpdate->SetAutoCheck(Settings().EnableUpdateAutoCheck,
                                    Settings().UpdateLastAutoCheck);
        FOnlineUpdate->AutoCheck();
    }
    UpdateTrayIcon();
}

uint64_t TfmMainView::NowMs() const {
    return fServices.MonotonicMs ? fServices.MonotonicMs() : ::MonotonicMs();
}

// Rounds to whole seconds with a minimum of 1: 2,499 ms gives (2499+500)/1000 = 2, and 400 ms
// gives 0, raised to 1. Without a first refresh the result is 1.
uint64_t TfmMainView::SecondsSinceFirstRefresh() const {
    if (!fFirstRefreshMs)
        return 1;
    return std::max<uint64_t>(1, (NowMs() - *fFirstRefreshMs + 500) / 1000);
}

QString TfmMainView::CaptureUnsupportedReason() const {
    return fServices.CaptureUnsupportedReason ? fServices.CaptureUnsupportedReason()
                                              : ApplicationsUnavailableReason();
}

void TfmMainView::ApplyCustomRanges() {
    // A bad stored list is reported; the rest of the settings still apply.
    Guarded([] { CustomRanges().Parse(Settings().Hidden.CustomRanges, false); });
}

void TfmMainView::RegisterHotKeys() {
    SetHotKeys(Settings().GraphHotkey, Settings().UsageHotkey);
}

// Does nothing where hot keys are unsupported. A value of 0 is passed while the settings window is
// open.
void TfmMainView::SetHotKeys(uint16_t graph, uint16_t usage) {
    const bool supported =
        fServices.HotKeysSupported ? fServices.HotKeysSupported() : THotKeyGrabber::IsSupported();
    if (!supported)
        return;
    FGraphHotKey->SetHotKey(graph);
    FUsageHotKey->SetHotKey(usage);
}

// If any graph is shown, every active adapter's graph is closed; otherwise every active adapter
// shows one. Inactive adapters are left alone.
void TfmMainView::ToggleGraphs() {
    const bool anyShown = Adapters().AnyGraphShown();
    for (const auto& item : Adapters()) {
        if (!item->Active())
            continue;
        if (!anyShown)
            item->ShowGraph();
        else if (item->HasGraph())
            item->CloseGraph();
    }
}

// Pinned adapter keys are gathered under the database lock, and the graphs are shown after the
// lock and the statement are released. Each key is looked up again, so an adapter that went away
// in the meantime is skipped. An adapter with no row counts as unpinned.
void TfmMainView::ShowPinnedGraphs() {
    QQueue<QVariant> pinned;
    {
        TSQLiteDBEx& db = TVelquarDB::Instance();
        TDBLock lock(db);
        db.WithStatement(QStringLiteral("SELECT GRAPH_PINNED FROM ADAPTER WHERE NAME = :NAME"),
                         [&] {
                             for (const auto& item : Adapters()) {
                                 db.BindTextByName(QStringLiteral("NAME"), item->Name());
                                 if (db.Next() && db.FieldAsBoolean(0))
                                     pinned.enqueue(AdapterKey(*item));
                                 // Resets the statement so it can be bound again for the next
                                 // adapter.
                                 db.Reset();
                             }
                         });
    }
    while (!pinned.isEmpty()) {
        TAdapterItemEx* item = FindAdapter(Adapters(), pinned.dequeue());
        if (item && item->Active() && !item->HasGraph())
            item->ShowGraph();
    }
}

void TfmMainView::NotifyShowGraph() {
    for (const auto& item : Adapters())
        if (item->Active() && !item->HasGraph())
            item->ShowGraph();
}

void TfmMainView::Quit(bool bySignal) {
    // Lets FormDestroy skip the error box when the program was ended by a signal.
    fEndedBySignal = bySignal;
    QCoreApplication::quit();
}

bool TfmMainView::eventFilter(QObject* watched, QEvent* event) {
    // Only Show events of the program's own windows other than this view are handled. A show the
    // program asked for is centred; a spontaneous one from the window system is not. The settings
    // window is recognised by its class name.
    if (event->type() == QEvent::Show && IsForm(watched) && watched != this)
        Guarded([&] {
            FormFirstShow(*static_cast<QWidget*>(watched));
            if (!event->spontaneous())
                CentreDialog(*static_cast<QWidget*>(watched));
            if (watched->inherits("TfmSettings"))
                SettingsWindowShown(*watched);
        });
    // The event is always passed on, so the filter never blocks it.
    return QWidget::eventFilter(watched, event);
}

void TfmMainView::SettingsWindowShown(QObject& window) {
    // Its hot-key fields must receive the key strokes; the saved keys come back when it goes.
    SetHotKeys(0, 0);
    // Each settings window is connected once; its destruction registers the saved hot keys again.
    if (fSettingsWindow == &window)
        return;
    fSettingsWindow = &window;
    connect(&window, &QObject::destroyed, this, [this] { Guarded([&] { RegisterHotKeys(); }); });
}

void TfmMainView::ApplicationException(const QString& message) {
    // Shown from the event loop, never inside the step that failed, so the box's own event
    // loop cannot run into the middle of that step.
    QMetaObject::invokeMethod(
        this, [this, message] { ShowErrorOnce(message); }, Qt::QueuedConnection);
}

void TfmMainView::ShowErrorOnce(const QString& message) {
    // A second error while a box is open is only logged.
    if (fShowingError) {
        qWarning("Velquar: %s", qUtf8Printable(message));
        return;
    }
    {
        // The rollback clears the flag even if ShowError throws, so the next error can still be
        // shown.
        QScopedValueRollback showing(fShowingError, true);
        ShowError(message);
    }
    if (std::exchange(fWelcomeWaiting, false))
        ShowWelcome();
}

// Owned forms are held as QPointers; entries whose forms were already deleted are dropped, so
// FormDestroy deletes only live forms.
void TfmMainView::AdoptForm(QWidget* form) {
    fOwnedForms.removeIf([](const QPointer<QWidget>& owned) { return owned.isNull(); });
    fOwnedForms.append(form);
}

// Keeps at most one window of the class: an existing top-level one is brought up, otherwise a new
// one is made and adopted.
template <class TForm> void TfmMainView::ShowFormOfClass() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* form = qobject_cast<TForm*>(window)) {
            BringUp(*form);
            return;
        }
    auto* form = new TForm();
    AdoptForm(form);
    BringUp(*form);
}

// Adds a checkable item per language name, then clicks the item of the current language so the
// view is translated and that item checked. If no name matches, no item is checked.
void TfmMainView::BuildLanguageMenu() {
    QAction* current = nullptr;
    for (const QString& name : Language().GetLanguageNames()) {
        QAction* item = pmiLanguage->addAction(name);
        item->setCheckable(true);
        item->setData(name);
        fLanguageGroup->addAction(item);
        connect(item, &QAction::triggered, this,
                [this, item] { Guarded([&] { LanguageItemClick(*item); }); });
        if (name == Language().LanguageName())
            current = item;
    }
    pmiLanguage->addSeparator();
    QAction* openFile = pmiLanguage->addAction(QStringLiteral("Open File..."));
    connect(openFile, &QAction::triggered, this,
            [this] { Guarded([&] { OpenLanguageFileClick(); }); });
    if (current)
        LanguageItemClick(*current);
}

void TfmMainView::LanguageItemClick(QAction& item) {
    Language().SetLanguage(item.data().toString());
    item.setChecked(true);
    TranslateControls(*this);
    RebuildGraphMenu();
    // The choice is saved only once monitoring has started.
    if (FStarted)
        Settings().Save();
}

void TfmMainView::OpenLanguageFileClick() {
    QString fileName;
    // A cancelled file dialog leaves the language unchanged.
    if (!SelectFile(fileName, QStringLiteral("Languages|*.ini"), QString(), QString(), QString(),
                    false))
        return;
    Language().LoadFromFile(fileName);
    TranslateControls(*this);
    RebuildGraphMenu();
}

// Deletes every action above the separator, then inserts each active adapter directly above the
// previously inserted item, so the list comes out reversed. Adapters A, B, C give C, B, A followed
// by the separator. With no active adapter, a disabled Not Configured item takes their place.
void TfmMainView::RebuildGraphMenu() {
    for (QAction* item : pmMain->actions()) {
        if (item == pmiGraphSeparator)
            break;
        pmMain->removeAction(item);
        delete item;
    }
    QAction* top = pmiGraphSeparator;
    const QIcon graphPicture =
        SVGRenderer().RenderToIcon(QStringLiteral("MENU_GRAPH"), kMenuIconSize);
    auto insertOnTop = [&](const QString& caption) {
        auto* item = new QAction(graphPicture, caption, pmMain);
        pmMain->insertAction(top, item);
        top = item;
        return item;
    };
    for (const auto& adapter : Adapters()) {
        if (!adapter->Active())
            continue;
        QAction* item = insertOnTop(adapter->GetDisplayName());
        item->setCheckable(true);
        item->setChecked(adapter->HasGraph());
        item->setData(AdapterKey(*adapter));
        connect(item, &QAction::triggered, this,
                [this, item] { Guarded([&] { GraphItemClick(*item); }); });
    }
    if (top == pmiGraphSeparator)
        insertOnTop(Tr(QStringLiteral("Not Configured")))->setEnabled(false);
}

void TfmMainView::GraphItemClick(QAction& item) {
    // A key whose adapter no longer exists does nothing; otherwise the click toggles that
    // adapter's graph.
    TAdapterItemEx* adapter = FindAdapter(Adapters(), item.data());
    if (!adapter)
        return;
    if (adapter->HasGraph())
        adapter->CloseGraph();
    else
        adapter->ShowGraph();
}

void TfmMainView::tmReadTimer(const THeartbeatSpan& span) {
    // Keeps the low 32 bits of the tick count; TrayPictureRetryDue relies on unsigned wraparound.
    FTicks = uint32_t(span.Last);
    if (IsMonitoringActive()) {
        ResumeMonitoring();
        Adapters().Refresh(span.Seconds());
        // The notifier gets the newest history item of each direction, clamped to 32 bits.
        NotifyHandler().Check(SaturatedRate(Adapters().RecvHistory.GetItem(0)),
                              SaturatedRate(Adapters().SendHistory.GetItem(0)));
        const int32_t logPeriod = Settings().Hidden.GraphDataPeriod;
        if (logPeriod >= 1 && span.Holds(uint64_t(logPeriod)))
            AppendTrafficLog();
        if (span.HoldsMinute())
            SaveMinute();
        DrawTrayGraph();
        CheckScheduledSpeedTest(span);
    } else {
        SuspendMonitoring();
    }
    const bool deviceError = Adapters().DeviceError;
    const bool active = InstanceActive();
    // The tray icon is redrawn only when the device error state or instance activity changes, or
    // when a failed picture is due for another try.
    if (deviceError != FLastDeviceError || active != FLastActive || TrayPictureRetryDue()) {
        FLastDeviceError = deviceError;
        FLastActive = active;
        UpdateTrayIcon();
    }
    const QList<TfmGraph*> graphs = TfmGraph::OpenWindows(); // const: iterated without a copy
    // Graph windows and popups tick even while monitoring is suspended.
    for (TfmGraph* graph : graphs)
        graph->Tick();
    for (TfmTrayClickPopup* popup : TfmTrayClickPopup::OpenPopups())
        popup->Tick();
}

void TfmMainView::SaveMinute() {
    // Runs on each minute tick: saves usage, then checks the quota notice and the automatic
    // reports.
    Adapters().SaveUsage();
    CheckQuotaNotice();
    if (fServices.CheckAutoReports)
        fServices.CheckAutoReports();
}

void TfmMainView::TrayIconClick() {
    // A click while a popup is open only closes it.
    if (TfmTrayClickPopup* open = TfmTrayClickPopup::OpenPopup()) {
        open->close();
        return;
    }
    // Outputs of GetPeriod that the popup does not use; the returned text becomes the title.
    TDateTime from = 0, to = 0;
    switch (Settings().TrayClick) {
    case caCurrentRate:
        ShowTrayPopup(ppRate, Tr(QStringLiteral("Current transfer rate")));
        break;
    case caCurrentSession:
        ShowTrayPopup(ppSession, Tr(QStringLiteral("Session traffic")));
        break;
    case caTodayUsage:
        ShowTrayPopup(ppDay, Settings().GetPeriod(pkDay, from, to));
        break;
    case caWeekUsage:
        ShowTrayPopup(ppWeek, Settings().GetPeriod(pkWeek, from, to));
        break;
    case caMonthUsage:
        ShowTrayPopup(ppMonth, Settings().GetPeriod(pkMonth, from, to));
        break;
    case caUsageReport:
        acUsageReport->trigger();
        break;
    case caUsageGraph:
        ToggleGraphs();
        break;
    case caQuota:
        acQuota->trigger();
        break;
    case caNetstat:
        acNetstat->trigger();
        break;
    case caConnectionMonitor:
        acConnectionMonitor->trigger();
        break;
    case caApplications:
        // The applications popup opens only in application tracking; otherwise the click does
        // nothing.
        if (Settings().TrackMode == kTrackApplications)
            ShowTrayPopup(ppApplications, Tr(QStringLiteral("Applications")));
        break;
    default:
        break;
    }
}

// The popup pulls fresh data and lines through the callbacks on each refresh. Both callbacks
// capture the same kind, so the data and line code always agree on the data's type.
TfmTrayClickPopup& TfmMainView::ShowTrayPopup(TTrayPopupKind kind, const QString& title) {
    auto* popup = new TfmTrayClickPopup();
    AdoptForm(popup);
    TPopupInfo& info = popup->Info();
    info.Title = title;
    info.OnGetData = [this, kind] {
        return TrayPopupData(kind);
    };
    info.OnGetLine = [this, kind](int index, TLineInfo& line, const TPopupData* figures) {
        TrayPopupLine(kind, index, line, figures);
    };
    info.Lines.resize(size_t(PopupLineCount(kind)));
    popup->show();
    return *popup;
}

int TfmMainView::TrayLineOrder(int position) const {
    // DisplayOrder 1 swaps the two direction lines: position 0 becomes 1 (sent first) and 1
    // becomes 0.
    return Settings().DisplayOrder == 1 ? 1 - position : position;
}

// The rate popup uses recent averages. The session popup adds the session length. The day, week
// and month popups read the database totals and add the pending totals not yet saved.
std::unique_ptr<TPopupData> TfmMainView::TrayPopupData(TTrayPopupKind kind) {
    QString caption;
    TUsageTotals totals;
    switch (kind) {
    case ppRate:
        return std::make_unique<TTrayFigures>(Adapters().RecvHistory.RecentAverage(),
                                              Adapters().SendHistory.RecentAverage());
    case ppSession: {
        totals = Adapters().GetSessionTotals();
        auto figures =
            std::make_unique<TTrayFigures>(NonNegative(totals.DataIn), NonNegative(totals.DataOut));
        // Whole seconds, from the milliseconds so that 90 s never reads as 89.
        const double ms = std::nearbyint((Now() - Adapters().SessionStart) * 86400000.0);
        figures->Seconds = int32_t(ms / 1000.0);
        return figures;
    }
    case ppDay:
        totals = TVelquarDB::Instance().GetDayUsage(caption, hsIgnoreHour);
        break;
    case ppWeek:
        totals = TVelquarDB::Instance().GetWeekUsage(caption, hsIgnoreHour);
        break;
    case ppMonth:
        totals = TVelquarDB::Instance().GetMonthUsage(caption, hsIgnoreHour);
        break;
    case ppApplications: {
        auto applications = std::make_unique<TTrayApplications>();
        applications->Rates.Refresh(ProcessTrack());
        return applications;
    }
    }
    totals.Add(Adapters().GetPendingTotals());
    return std::make_unique<TTrayFigures>(NonNegative(totals.DataIn), NonNegative(totals.DataOut));
}

void TfmMainView::TrayPopupLine(TTrayPopupKind kind, int index, TLineInfo& line,
                                const TPopupData* refreshData) const {
    if (kind == ppApplications)
        TrayApplicationLine(static_cast<const TTrayApplications&>(*refreshData).Rates, index, line);
    else
        TrayFigureLine(kind, static_cast<const TTrayFigures&>(*refreshData), index, line);
}

void TfmMainView::TrayApplicationLine(const TProcessRateList& rates, int index,
                                      TLineInfo& line) const {
    // Three lines per application: its name, then its two rates with a rule under them.
    const int item = index / 3, part = index % 3;
    if (item >= rates.Count())
        return;
    if (part == 0) {
        line.Text = rates[item].Name;
        line.Color = Settings().TextColor;
        return;
    }
    line = DirectionLine(TrayLineOrder(part - 1), rates[item].RxRate, rates[item].TxRate, true);
    line.Separator = part == 2;
}

void TfmMainView::TrayFigureLine(TTrayPopupKind kind, const TTrayFigures& figures, int index,
                                 TLineInfo& line) const {
    if (index < 2) {
        line = DirectionLine(TrayLineOrder(index), figures.In, figures.Out, kind == ppRate);
        return;
    }
    line.Text = index == 2 ? TFormatter::Instance().FormatVolume(figures.In + figures.Out,
                                                                 QStringLiteral("∑"))
                           : TFormatter::Instance().FormatDuration(figures.Seconds);
    line.Color = Settings().TextColor;
}

std::unique_ptr<THotKeyGrabber> TfmMainView::NewHotKeyGrabber() const {
    return fServices.NewHotKeyGrabber ? fServices.NewHotKeyGrabber() : CreateHotKeyGrabber();
}

bool TfmMainView::InstanceActive() const {
    return fServices.InstanceActive ? fServices.InstanceActive() : TMultiSync::Instance().Active();
}

bool TfmMainView::IsMonitoringActive() const {
    // The network restriction applies only in the selected-networks mode.
    const bool onAllowedNetwork =
        Settings().NetSelection != nsSelectedNetworks || NetSelection().IsCurrentEnabled();
    return onAllowedNetwork && InstanceActive();
}

void TfmMainView::ResumeMonitoring() {
    // Acts only on the change from suspended to running. Uptime and peer sync then follow their
    // settings alone, since monitoring is known to be allowed here.
    if (!FSuspended)
        return;
    FSuspended = false;
    Adapters().Resume();
    UpdateTrayIcon();
    TUptime::Instance().SetActive(Settings().EnableUptime);
    PeerSync().SetActive(Settings().EnablePeerSync);
}

void TfmMainView::SuspendMonitoring() {
    if (FSuspended)
        return;
    FSuspended = true;
    // What was counted before the suspension is kept: saved now, or, when that fails, by the
    // next save that works. Only the sampling state goes.
    std::exception_ptr saveError;
    try {
        Adapters().SaveUsage();
    } catch (...) {
        saveError = std::current_exception();
    }
    UpdateTrayIcon();
    TUptime::Instance().SetActive(false);
    PeerSync().SetActive(false);
    for (const auto& item : Adapters())
        if (item->Active())
            item->Restart();
    if (saveError)
        HandleException(saveError);
}

void TfmMainView::AppendTrafficLog() {
    const QString setting = Settings().Hidden.GraphDataFile;
    const int32_t period = Settings().Hidden.GraphDataPeriod;
    // An empty path or a period below 1 writes nothing.
    if (setting.isEmpty() || period < 1)
        return;
    try {
        // Environment variables in the stored path are expanded. A failed open and a short write
        // or failed flush are both reported the same way.
        QFile file(TOSUtil::Instance().ExpandEnvVars(setting));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            throw EVelquarError(file.fileName() + QStringLiteral(": ") + file.errorString());
        const QByteArray line = TrafficLogLine(Now(), SumNewest(Adapters().RecvHistory, period),
                                               SumNewest(Adapters().SendHistory, period), QLocale())
                                    .toUtf8();
        if (file.write(line) != line.size() || !file.flush())
            throw EVelquarError(file.fileName() + QStringLiteral(": ") + file.errorString());
    } catch (const std::exception& e) {
        // Reported (one notice at a time), and the tick goes on.
        ShowTimedMessage<TfmTimedMessage>(kNoticeSeconds, ExceptionText(e));
    }
}

void TfmMainView::CheckQuotaNotice() {
    // Nothing is checked until the stored next-notify time has passed.
    if (!Settings().QuotaNotifyEnabled || Now() <= Settings().QuotaNextNotify)
        return;
    QString percent;
    // The notice offers postponement and shows the used share returned by Quota().Check.
    if (Quota().Check(percent))
        ShowTimedMessage<TfmTimedMessagePostpone>(kNoticeSeconds, [percent] {
            return Language().TranslateFormat(
                QStringLiteral("Your quota has been used by %s. Please choose 'Quota' from the "
                               "popup menu for details."),
                {percent});
        });
}

void TfmMainView::DrawTrayGraph() {
    // Only the graph icon kinds are drawn here; the static kinds are handled by UpdateTrayIcon.
    const TTrayGraphStyle style = TrayGraphStyleOf(Settings());
    if (style.GraphIconKind < ikHistogram || style.GraphIconKind > ikThinBars)
        return;
    // The size is read on each draw, since the tray can change it.
    FTrayGraph->SetSize(FTrayIcon->GetIconSize());
    FTrayGraph->Draw(Adapters().RecvHistory, Adapters().SendHistory, style);
    ShowTrayPicture(FTrayGraph->Image());
}

void TfmMainView::UpdateTrayIcon() {
    // Only the static icon kinds are set here, in a picture that shows the device error state.
    const int kind = Settings().GraphIconKind;
    if (kind < ikColorful || kind > ikLight)
        return;
    ShowTrayPicture(TrayIconPicture(kind, FTrayIcon->GetIconSize(), FLastDeviceError));
}

// A picture the tray icon cannot write (a full or removed temporary folder) is reported once
// and the tick goes on; the icon is offered a picture again a minute later.
void TfmMainView::ShowTrayPicture(const QImage& picture) {
    // After a failure, pictures are skipped until the retry is due.
    if (fTrayPictureFailedTick && !TrayPictureRetryDue())
        return;
    try {
        FTrayIcon->SetIconImage(picture);
        fTrayPictureFailedTick.reset();
    } catch (const std::exception&) {
        // The first failure records its tick and is reported. A failed retry is not reported again
        // but moves the recorded tick forward, so the next try is another kTrayRetryTicks later.
        if (!std::exchange(fTrayPictureFailedTick, FTicks))
            HandleException(std::current_exception());
    }
}

bool TfmMainView::TrayPictureRetryDue() const {
    // Unsigned subtraction survives wraparound: a failure at 4,294,967,290 and a current tick of
    // 54 give 60, so a retry is due.
    return fTrayPictureFailedTick && FTicks - *fTrayPictureFailedTick >= kTrayRetryTicks;
}
