#include "Core.AdapterList.h"
#include "Core.AutoReports.h"
#include "Core.AutoStart.h"
#include "Core.BuildSettings.h"
#include "Core.DB.h"
#include "Core.Dialogs.h"
#include "Core.Email.h"
#include "Core.Lang.h"
#include "Core.Monitoring.h"
#include "Core.MultiSync.h"
#include "Core.NetSelection.h"
#include "Core.Notify.h"
#include "Core.PeerSync.h"
#include "Core.ProcessTrack.h"
#include "Core.QtTranslations.h"
#include "Core.Quota.h"
#include "Core.Settings.h"
#include "Core.SpeedTest.Auto.h"
#include "Core.TaskThreads.h"
#include "Core.Uptime.h"
#include "GLibLoop.Linux.h"
#include "GUI.FormHooks.h"
#include "GUI.GraphProcesses.h"
#include "GUI.MainView.h"
#include "GUI.NetStat.h"
#include "GUI.PassPrompt.h"
#include "GUI.ProcessLookup.h"
#include "GUI.ProgramLooks.h"
#include "GUI.Quota.h"
#include "GUI.ResetInit.h"
#include "GUI.Settings.h"
#include "GUI.SettingsHooks.h"
#include "GUI.SpeedTest.h"
#include "GUI.UpdateFound.h"
#include "GUI.Uptime.h"
#include "GUI.UsageReport.h"
#include "General.OnlineUpdate.h"
#include "HotKey.h"
#include "NetUtil.Ping.h"
#include "OSUtil.h"
#include "ProcessSignals.h"
#include "TrayIcon.Linux.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

template <class TForm> bool IsOpen() {
    const QWidgetList windows = QApplication::topLevelWidgets();
    return std::any_of(windows.begin(), windows.end(),
                       [](QWidget* window) { return qobject_cast<TForm*>(window) != nullptr; });
}

// The dialogs that the main window and the usage report reach through hooks.
void SetDialogHooks() {
    SettingsHooks().ShowSettings = [] {
        if (IsOpen<TfmSettings>() || TfmPassPrompt::CheckPassword())
            ShowSettings();
    };
    SettingsHooks().CheckPassword = &TfmPassPrompt::CheckPassword;
    SetUsageReportHooks({&TfmPassPrompt::CheckPassword, &RunResetInit});
    InstallApplicationList();
}

// The process-wide objects made before the main window; the main window's start-up makes
// the lock, the adapter registry, the database and the settings on their first use.
void CreateProcessObjects() {
    Language();
    TOSUtil::Instance();
    SetOpenFileLimit();
    TUptime::Instance();
    LoadAppIndicator();
    ProcessTrack();
    CustomRanges();
    SetCounterSourceFactory(NewRemoteDevice);
    AutoStart();
    PeerSync();
    ProcessLookup();
    SetDialogHooks();
    NotifyHandler().SetMailSender([](const QStringList& body, const QString& recipients,
                                     const QString& subject, TMailDone onDone) {
        SendMailAsync(body, recipients, subject, {}, false, std::move(onDone));
    });
}

// The parts of the main window's start-up and minute that live in higher layers.
TMainViewServices MainViewServices() {
    TMainViewServices services;
    services.LoadAutoReports = [] {
        AutoReports().Load();
    };
    services.CheckAutoReports = [] {
        AutoReports().CheckAll();
    };
    services.RunScheduledSpeedTest = [] {
        TAutoSpeedTest& test = AutoSpeedTest();
        if (test.IsReady())
            test.Start();
        else if (!test.FServerInfoReady)
            RestartAutoSpeedTest();
    };
    services.NewUpdateChecker = []() -> std::unique_ptr<TUpdateChecker> {
        auto checker = std::make_unique<TOnlineUpdate>(BuildVersionURL(), BuildDownloadURL());
        QObject::connect(checker.get(), &TOnlineUpdate::NewVersionFound, checker.get(),
                         [url = BuildDownloadURL()](const QString& local, const QString& remote) {
                             TfmUpdateFound dialog(local, remote, QUrl(url));
                             ExecDialog(dialog);
                         });
        return checker;
    };
    services.ShortCutText = &THotKey::ShortcutText;
    return services;
}

#ifndef NDEBUG
// Debug builds only, as this tray reports no clicks: VELQUAR_DEBUG_TRAY_CLICK=<ms> acts as
// one click on the tray icon that many milliseconds after the start.
void ScheduleDebugTrayClick(TfmMainView& view) {
    bool valid = false;
    const int delayMs = qEnvironmentVariableIntValue("VELQUAR_DEBUG_TRAY_CLICK", &valid);
    if (valid)
        QTimer::singleShot(delayMs, &view, [&view] { Guarded([&] { view.TrayIconClick(); }); });
}
#endif

// After the main window, every worker thread having stopped: reverse order of creation.
void FreeProcessObjects() {
    FreeAutoSpeedTest();
    FreeTaskThreads();
    FreeAutoReports();
    TUptime::FreeInstance();
    TProcessLookup::FreeInstance();
    FreePeerSync();
    TAutoStart::FreeInstance();
    FreeNotifyHandler();
    FreeNetSelection();
    TQuota::FreeInstance();
    FreeAdapterList();
    FreeUPnPDiscovery();
    FreeProcessTrack();
    TSettings::FreeInstance();
    TVelquarDB::FreeInstance();
    TMultiSync::FreeInstance();
    UnloadAppIndicator();
    TOSUtil::FreeInstance();
    TLanguage::FreeInstance();
}

} // namespace

int main(int argc, char** argv) {
    ApplyFormScaling();
    const std::unique_ptr<QApplication> application = NewApplicationOnQtLoop(argc, argv);
    HideButtonGlyphs();
    QApplication::setApplicationName(QStringLiteral("Velquar"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velquar"));
    QApplication::setQuitOnLastWindowClosed(false);
    IgnoreBrokenPipe();
    CreateProcessObjects();
    // Asked last: the program's own key names come before Qt's.
    TQtTranslations qtTexts;
    QApplication::installTranslator(&qtTexts);
    TKeyNameTranslator keyNames;
    QApplication::installTranslator(&keyNames);
    int exitCode = 0;
    // Handled until the main window is gone: a signal during its teardown (which saves the
    // usage) must not end the process halfway.
    TfmMainView* running = nullptr;
    TQuitSignals quitSignals([&running](int) {
        if (running)
            running->Quit(true);
    });
    try {
        TfmMainView mainView(MainViewServices());
        running = &mainView;
        mainView.SetCommand(*mainView.acUsageReport, [] { TfmUsageReport::ShowReport(); });
        mainView.SetCommand(*mainView.acQuota, [] { ShowQuota(); });
        mainView.SetCommand(*mainView.acNetstat, [] { ShowNetStat(); });
        mainView.SetCommand(*mainView.acConnectionMonitor, [] { ShowUptime(); });
        mainView.SetCommand(*mainView.acSpeedMeter, [] { ShowSpeedTest(); });
#ifndef NDEBUG
        ScheduleDebugTrayClick(mainView);
#endif
        // Once the event loop runs: the usage report then opens on ready daily totals.
        QTimer::singleShot(0, &mainView,
                           [] { Guarded([] { TVelquarDB::Instance().WarmUsageCache(); }); });
        exitCode = QApplication::exec();
    } catch (const std::exception& e) {
        // The start-up failed: nothing runs without the main window.
        ShowError(ExceptionText(e));
        exitCode = 1;
    }
    running = nullptr;
    QApplication::removeTranslator(&keyNames);
    QApplication::removeTranslator(&qtTexts);
    FreeProcessObjects();
    return exitCode;
}
