// The main window's start-up, heartbeat and shutdown against a real database file, a real
// adapter registry fed by a scripted interface snapshot, and a recording tray icon.
#include "Core.AdapterList.h"
#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.NetSelection.h"
#include "Core.Notify.h"
#include "Core.PeerSync.h"
#include "Core.ProcessTrack.h"
#include "Core.Quota.h"
#include "Core.Settings.h"
#include "Core.Uptime.h"
#include "EventProbe.h"
#include "GUI.FormHooks.h"
#include "GUI.Graph.h"
#include "GUI.Histogram.h"
#include "GUI.MainView.h"
#include "GUI.SettingsHooks.h"
#include "GUI.TimedMessage.h"
#include "GUI.TimedMessagePostpone.h"
#include "GUI.Welcome.h"
#include "GatewayScript.h"
#include "InterfaceTraffic.h"
#include "NetUtil.h"
#include "OSUtil.h"
#include "TestNames.h"
#include "TestNamespaces.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <tuple>

#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

// Stands in for the settings window, which is built in a layer above the main window.
class TfmSettings : public QWidget {
    Q_OBJECT
};

namespace {

// An interface item whose SSID is always empty; the scripted list below builds only items of this
// kind, so no adapter of the tests carries a network name.
class TTestIfItem : public TIfItem {
public:
    using TIfItem::TIfItem;
    QString GetSSID() const override { return {}; }
};

class TTestIfList : public TIfList {
protected:
    // Every item that FindOrAdd creates in a TTestIfList comes from here, so the scripted eth0 is
    // a TTestIfItem.
    std::unique_ptr<TIfItem> NewItem(const QString& name) const override {
        return std::make_unique<TTestIfItem>(name);
    }
};

// One interface "eth0" with a default gateway whose counters grow by a step per snapshot.
class TScriptedSnapshot : public TIfSnapshotSource {
public:
    // Registers eth0 with one IPv4 gateway, converted from host to network byte order before it is
    // stored, so the adapter registry meets an interface with a default gateway from the first
    // snapshot.
    TScriptedSnapshot() {
        TIfItem& item = fList.FindOrAdd(QStringLiteral("eth0"));
        TIPAddr gateway;
        gateway.V4 = HostToNet32(0xC0000201);
        item.Gateways.push_back(gateway);
    }
    // Each call adds one step to eth0's cumulative counters and one packet each way, so two
    // consecutive snapshots differ by exactly RxStep and TxStep bytes; with Fail set it throws
    // before any counter moves. The returned reference is the same list every time.
    const TIfList& Take() override {
        if (Fail)
            throw EVelquarError(QStringLiteral("interfaces unreadable"));
        // Index 0 is eth0, the only item the constructor adds.
        TIfItem& item = fList[0];
        item.RxBytes += RxStep;
        item.TxBytes += TxStep;
        item.RxPackets += 1;
        item.TxPackets += 1;
        return fList;
    }
    // Bytes received between two snapshots, on top of the step.
    void Carry(uint64_t received) { fList[0].RxBytes += received; }

    // With the defaults, 1000 bytes received and 100 sent per snapshot, every stored minute holds
    // ten times as much received as sent, which the saving test checks.
    uint32_t RxStep = 1000;
    uint32_t TxStep = 100;
    // Set by a test to make every later Take throw, as an unreadable interface list would.
    bool Fail = false;

private:
    TTestIfList fList;
};

// What happened to the tray icon; outlives the icon.
struct TTrayRecord {
    bool Visible = false;
    // Counts Update calls that returned normally; Last is the picture of the latest of them.
    int Pictures = 0;
    QImage Last;
    bool Destroyed = false;
    // Run from the icon's destructor before Destroyed is set, so a test can read other state at
    // the exact moment the tray goes away.
    std::function<void()> OnDestroy;
    // Pictures offered while set fail as a full temporary folder makes them fail.
    bool Failing = false;
    // Counts Update calls that threw while Failing was set.
    int Failures = 0;
};

// Tray icon that writes what it is asked into a TTrayRecord owned by the fixture; since the record
// is not part of the icon, tests can still read it after the view has destroyed the icon.
class TRecordingTrayIcon : public TCustomTrayIcon {
public:
    explicit TRecordingTrayIcon(TTrayRecord& record) : fRecord(record) {}
    ~TRecordingTrayIcon() override {
        if (fRecord.OnDestroy)
            fRecord.OnDestroy();
        fRecord.Destroyed = true;
    }
    // Keeps the base class's FVisible and the record in step.
    void SetVisible(bool value) override { FVisible = fRecord.Visible = value; }
    // A fixed 22x22 size, so the tests can build the expected picture with TrayIconPicture at the
    // same size and compare images directly.
    QSize GetIconSize() const override { return {22, 22}; }

protected:
    // Throwing here propagates through SetIconImage and leaves its shown flag false, so the next
    // offer of the same picture reaches Update again; success counts the picture and keeps a copy.
    void Update() override {
        if (fRecord.Failing) {
            ++fRecord.Failures;
            throw EVelquarError(QStringLiteral("Cannot write the tray icon file"));
        }
        ++fRecord.Pictures;
        fRecord.Last = FIconImage;
    }

private:
    TTrayRecord& fRecord;
};

// A grabber that only keeps its shortcut.
class TIdleHotKeyGrabber : public THotKeyGrabber {
public:
    // Registers nothing with the system; the tests set shortcuts and call DoHotKey directly.
    void Register() override {}
};

// A version checker that records what the main window asks of it.
struct TCheckerRecord {
    // Shared between the fixture and each checker the view creates, so values survive a checker's
    // destruction and can be preset by a test.
    bool AutoCheckOn = false;
    int32_t LastCheck = 0;
    int AutoChecks = 0;
    QList<bool> Checks;
};

// The version checker the view gets while fWithChecker is true; every call is recorded in the
// fixture's TCheckerRecord.
class TRecordingUpdateChecker : public TUpdateChecker {
public:
    explicit TRecordingUpdateChecker(TCheckerRecord& record) : fRecord(record) {}
    // Stores what the view passes on ApplySettings; LastCheck reads the same field back, so a test
    // that writes fChecker.LastCheck changes what the view sees.
    void SetAutoCheck(bool enabled, int32_t lastCheck) override {
        fRecord.AutoCheckOn = enabled;
        fRecord.LastCheck = lastCheck;
    }
    int32_t LastCheck() const override { return fRecord.LastCheck; }
    void AutoCheck() override { ++fRecord.AutoChecks; }
    // Appends the silent flag of each check, so a test can tell a silent automatic check from the
    // command's visible one.
    void Check(bool silent) override { fRecord.Checks << silent; }

private:
    TCheckerRecord& fRecord;
};

// Fixture that gives each test a fresh database in a temporary folder, a recording message sink, a
// scripted adapter registry and a view built from fixture-owned services.
class MainView : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fDir.isValid());
        // The database lives in fDir, so usage, adapters and settings of one test never reach
        // another; a test that builds a second view keeps the same file and so sees what the first
        // view stored, as after a restart.
        TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(fDir.path()));
        // Freed so no settings object left by an earlier test carries over into this one.
        TSettings::FreeInstance();
        NewRegistry();
    }
    void TearDown() override {
        // The view goes first: it holds a raw pointer to fAdapters and still reads the clock, the
        // tray record and the singletons while it shuts down.
        fView.reset();
        fAdapters.reset();
        FreeNetSelection();
        FreeNotifyHandler();
        TQuota::FreeInstance();
        TSettings::FreeInstance();
        TVelquarDB::FreeInstance();
        // Restores the real clock; fClock is a fixture member, so a clock lambda that captured
        // this stays valid until here.
        SetClockForTesting(nullptr);
        // The language is process-wide, so a test that switched it must not leave later tests
        // translated.
        Language().SetLanguage(QStringLiteral("English"));
    }

    // The registry owns the snapshot; fSnapshot is a raw pointer to it and is valid only while
    // fAdapters lives, so it must be reset together with the registry.
    void NewRegistry() {
        auto snapshot = std::make_unique<TScriptedSnapshot>();
        fSnapshot = snapshot.get();
        fAdapters = std::make_unique<TAdapterListEx>(std::move(snapshot), &TVelquarDB::Instance());
    }

    // Wires every service the view asks for to fixture state, then builds the view. The lambdas
    // capture this, so the fixture must outlive the view, which TearDown ensures by resetting the
    // view first.
    TfmMainView& StartView() {
        TMainViewServices services;
        services.Adapters = fAdapters.get();
        // Read by the view on its ticks; setting fActive to false suspends monitoring at the next
        // tick, setting it back resumes.
        services.InstanceActive = [this] {
            return fActive;
        };
        services.HotKeysSupported = [] {
            return true;
        };
        services.NewHotKeyGrabber = [] {
            return std::make_unique<TIdleHotKeyGrabber>();
        };
        // Each new icon starts a fresh record, so after a second StartView in the same test only
        // the second view's tray is judged.
        services.NewTrayIcon = [this](QObject*) {
            fTray = TTrayRecord();
            return std::make_unique<TRecordingTrayIcon>(fTray);
        };
        // Counts report loads; fDuringReportLoad lets a test run code at this point inside the
        // start-up.
        services.LoadAutoReports = [this] {
            ++fReportLoads;
            if (fDuringReportLoad)
                fDuringReportLoad();
        };
        services.CheckAutoReports = [this] {
            ++fReportChecks;
            if (fOnReportCheck)
                fOnReportCheck();
        };
        // Records the view's tick count at each scheduled speed test, so tests compare tick
        // numbers rather than clock times.
        services.RunScheduledSpeedTest = [this] {
            fSpeedTests.push_back(fView->Ticks());
        };
        services.CaptureUnsupportedReason = [this] {
            return fCaptureReason;
        };
        // Without fWithChecker the service is left unset, which is how a build without a version
        // checker is imitated.
        if (fWithChecker)
            services.NewUpdateChecker = [this] {
                return std::make_unique<TRecordingUpdateChecker>(fChecker);
            };
        // Formats a shortcut as "Key " followed by its value in hexadecimal; the taken-hotkey
        // notice shows this text.
        services.ShortCutText = [](uint16_t shortCut) {
            return QStringLiteral("Key %1").arg(shortCut, 0, 16);
        };
        // The view's monotonic clock is fNowMs alone, so time advances only when a test moves it;
        // nothing depends on the real clock except where a test copies it in.
        services.MonotonicMs = [this] {
            return fNowMs;
        };
        fView = std::make_unique<TfmMainView>(services);
        return *fView;
    }

    // Starts a view and gets it past the first-run welcome window.
    TfmMainView& RunningView() {
        // processEvents lets the queued welcome window appear; the view starts monitoring only
        // once Finish is clicked.
        TfmMainView& view = StartView();
        QCoreApplication::processEvents();
        // Null when the view started without a welcome window, as on a second run over the same
        // database.
        if (view.Welcome())
            view.Welcome()->btFinish->click();
        EXPECT_TRUE(view.Started());
        return view;
    }

    // Dereferenced unchecked; valid only while the registry has a local eth0, which the scripted
    // snapshot always provides.
    TAdapterItemEx& Eth0() { return *fAdapters->Find(akLocal, QStringLiteral("eth0")); }

    // The heartbeat's timer run a second apart: a tick each.
    void Ticks(int count) {
        // Moves the clock a full second before each expiry, so each call is exactly one tick
        // whatever the timer's due time says.
        for (int i = 0; i < count; ++i) {
            fNowMs += 1000;
            fView->tmRead->TimerExpired();
        }
    }
    // The heartbeat's timer run when it is due.
    void RunTimer() {
        // Jumps the clock to the timer's due time, so after a late tick the next one falls on the
        // whole-second grid; value() presumes a due time is set.
        fNowMs = fView->tmRead->DueMs().value();
        fView->tmRead->TimerExpired();
    }

    // Ticks whose received amounts alternate, so that every graph picture differs from the last.
    void TicksOfChangingTraffic(int count) {
        for (int i = 0; i < count; ++i) {
            // Alternates between 50,000,000 and 1000 bytes a snapshot; the swing is large enough
            // that each tick's graph icon differs from the one before.
            fSnapshot->RxStep = fSnapshot->RxStep == 1000 ? 50'000'000 : 1000;
            Ticks(1);
        }
    }

    // Received and sent bytes in USAGE.
    std::pair<int64_t, int64_t> StoredUsage() {
        // Sums every USAGE row, so the pair is the total received and sent over all adapters and
        // hours; TOTAL gives 0 on an empty table. The lock is held until return.
        TVelquarDB& db = TVelquarDB::Instance();
        TDBLock lock(db);
        std::pair<int64_t, int64_t> usage;
        db.WithStatement(QStringLiteral("SELECT TOTAL(DATA_IN), TOTAL(DATA_OUT) FROM USAGE"), [&] {
            if (db.Next())
                usage = {db.FieldAsInt64(0), db.FieldAsInt64(1)};
        });
        return usage;
    }

    QStringList ActiveAdapters() {
        TVelquarDB& db = TVelquarDB::Instance();
        TDBLock lock(db);
        QStringList names;
        // Names of the adapters the database marks active, used to see what the start-up wrote
        // before the welcome window closes.
        db.WithStatement(QStringLiteral("SELECT NAME FROM ADAPTER WHERE ACTIVE = 1"), [&] {
            while (db.Next())
                names << db.FieldAsString(0);
        });
        return names;
    }

    // Removed with the fixture, taking the database file and any traffic log with it.
    QTemporaryDir fDir;
    // Why per-application capture cannot run; empty: it can.
    QString fCaptureReason;
    TRecordingMessageSink fSink;
    // Every message box during the test goes to fSink; declared after the sink, the scope is
    // destroyed before it.
    TMessageSinkScope fSinkScope{fSink};
    TScriptedSnapshot* fSnapshot = nullptr;
    std::unique_ptr<TAdapterListEx> fAdapters;
    std::unique_ptr<TfmMainView> fView;
    TTrayRecord fTray;
    bool fActive = true;
    uint64_t fNowMs = 1'000'000;
    int fReportLoads = 0;
    // Runs inside the start-up, where the usage database is opened.
    std::function<void()> fDuringReportLoad;
    int fReportChecks = 0;
    std::function<void()> fOnReportCheck;
    // Tick numbers at which a scheduled speed test ran, in order.
    std::vector<uint32_t> fSpeedTests;
    // Cleared by a test before StartView to build the view without a version checker.
    bool fWithChecker = true;
    TCheckerRecord fChecker;
    // The clock a test sets; it outlives the view, which reads it until it is gone.
    QDateTime fClock;
};

// On a first run the welcome window is queued, yet the start-up already marks eth0 active in the
// database; monitoring, the heartbeat timer and the tray all wait until Finish.
TEST_F(MainView, FirstRunQueuesTheWelcomeWindowAndStartsOnlyWhenItCloses) {
    TfmMainView& view = StartView();
    EXPECT_EQ(view.Welcome(), nullptr) << "shown from the event loop, not from the start-up";
    EXPECT_EQ(ActiveAdapters(), QStringList{QStringLiteral("eth0")});
    QCoreApplication::processEvents();
    ASSERT_NE(view.Welcome(), nullptr);
    EXPECT_TRUE(view.Welcome()->isVisible());
    EXPECT_FALSE(view.Started());
    EXPECT_FALSE(view.tmRead->Started());
    EXPECT_FALSE(fTray.Visible);

    view.Welcome()->btFinish->click();
    EXPECT_TRUE(view.Started());
    EXPECT_TRUE(view.tmRead->Started());
    // The first tick is due one second after Finish, on the fixture clock.
    EXPECT_EQ(view.tmRead->DueMs(), fNowMs + 1000);
    EXPECT_TRUE(fTray.Visible);
    EXPECT_GT(fTray.Pictures, 0);
}

// An error reported during the start-up shows its box first; the welcome window must not be made
// while that box is open, only after it.
TEST_F(MainView, TheWelcomeWindowWaitsUntilAnErrorOfTheStartUpIsRead) {
    class TLoopingSink : public TRecordingMessageSink {
    public:
        std::function<void()> WhileOpen;
        bool MessageBox(TMessageBoxKind kind, const QString& text) override {
            WhileOpen();
            return TRecordingMessageSink::MessageBox(kind, text);
        }
    } sink;
    TMessageSinkScope scope(sink);
    bool welcomeOverTheBox = false;
    // Inside the box, pump events as a modal box's own loop would, and record whether the welcome
    // window already exists.
    sink.WhileOpen = [&] {
        QCoreApplication::processEvents();
        welcomeOverTheBox = fView->Welcome() != nullptr;
    };
    // Reports the failure through the same handler that any error takes, from inside the
    // start-up's report loading.
    fDuringReportLoad = [] {
        HandleException(std::make_exception_ptr(
            EVelquarError(QStringLiteral("The usage database could not be opened"))));
    };
    TfmMainView& view = StartView();
    QCoreApplication::processEvents();
    EXPECT_FALSE(welcomeOverTheBox);
    ASSERT_EQ(sink.Messages.size(), 1);
    ASSERT_NE(view.Welcome(), nullptr) << "the welcome window follows the box";
    EXPECT_TRUE(view.Welcome()->isVisible());
}

// Where capture cannot run, the welcome window does not offer applications mode; an
// applications adapter that is active all the same gets the error flag and the tray its mark,
// and no box comes.
TEST_F(MainView, ApplicationsModeIsOfferedOnlyWhereCaptureWorksAndItsLackIsMarkedInTheTray) {
    // A non-empty reason marks per-application capture as unavailable.
    fCaptureReason = QStringLiteral("capture refused");
    TfmMainView& first = StartView();
    QCoreApplication::processEvents();
    ASSERT_NE(first.Welcome(), nullptr);
    // The welcome window offers applications mode only where capture works.
    EXPECT_FALSE(first.Welcome()->rbApplications->isEnabled());
    first.Welcome()->btFinish->click();
    QCoreApplication::processEvents();
    TAdapterItemEx* applications = fAdapters->Find(akApplications, ApplicationsAdapterName);
    ASSERT_NE(applications, nullptr);
    // Forces the applications adapter active and track mode on, and saves both, so the next start
    // finds a mode it cannot run.
    applications->SetActive(true);
    fAdapters->SaveUsage();
    TSettings::Instance().Modify([](TSettingsValues& s) { s.TrackMode = 1; });
    TSettings::Instance().Save();
    fView.reset();

    // A second view over the same database, as after a restart.
    NewRegistry();
    TfmMainView& view = StartView();
    // ApplySettings plus one tick is where the view must flag the device error: no box, the
    // registry's DeviceError set, and the marked tray picture.
    view.ApplySettings();
    Ticks(1);
    QCoreApplication::processEvents();
    EXPECT_TRUE(fSink.Messages.isEmpty());
    EXPECT_TRUE(fAdapters->DeviceError);
    // The true argument asks TrayIconPicture for the picture with its error mark, at the recording
    // icon's fixed 22x22.
    EXPECT_EQ(fTray.Last, TrayIconPicture(TSettings::Instance().GraphIconKind, {22, 22}, true));
}

// The first view's Finish left the database past the first run, so the second view starts at once
// and never queues a welcome window.
TEST_F(MainView, SecondRunSkipsTheWelcomeWindow) {
    RunningView();
    fView.reset();
    NewRegistry();
    TfmMainView& view = StartView();
    EXPECT_TRUE(view.Started());
    EXPECT_TRUE(fTray.Visible);
    QCoreApplication::processEvents();
    EXPECT_EQ(view.Welcome(), nullptr);
}

TEST_F(MainView, LanguageChosenInTheWelcomeWindowIsCheckedInTheMenuAndKept) {
    TfmMainView& view = StartView();
    QCoreApplication::processEvents();
    TfmWelcome& welcome = *view.Welcome();
    // The combo box carries language names as item data; Finish must both apply the choice and
    // check it in the Language submenu.
    welcome.cmbLang->setCurrentIndex(welcome.cmbLang->findData(QStringLiteral("German")));
    welcome.btFinish->click();
    QAction* checked = nullptr;
    for (QAction* item : view.pmiLanguage->actions())
        if (item->isChecked())
            checked = item;
    ASSERT_NE(checked, nullptr);
    EXPECT_EQ(checked->data().toString(), QStringLiteral("German"));
    EXPECT_EQ(view.acExit->text(), Language().Translate(QStringLiteral("Exit")));
    // Guards against a translation equal to the English text, which would make the line above
    // prove nothing.
    EXPECT_NE(view.acExit->text(), QStringLiteral("Exit"));

    // The next start reads the language from the settings before it builds the menu.
    fView.reset();
    // Back to English and a fresh settings object, so only the stored setting can bring German
    // back at the next start.
    Language().SetLanguage(QStringLiteral("English"));
    TSettings::FreeInstance();
    NewRegistry();
    TfmMainView& again = StartView();
    EXPECT_EQ(Language().LanguageName(), QStringLiteral("German"));
    EXPECT_NE(again.acExit->text(), QStringLiteral("Exit"));
}

// Ticks 1 to 59 keep usage pending; tick 60 saves it and checks reports. At 1000 received and 100
// sent per snapshot, stored received is ten times stored sent.
TEST_F(MainView, SavesUsageAndChecksReportsEverySixtyTicks) {
    RunningView();
    EXPECT_EQ(fReportLoads, 1);
    Ticks(59);
    EXPECT_EQ(StoredUsage(), std::make_pair(int64_t(0), int64_t(0)));
    EXPECT_EQ(fReportChecks, 0);
    Ticks(1);
    EXPECT_EQ(fReportChecks, 1);
    const auto first = StoredUsage();
    EXPECT_GT(first.first, 0);
    EXPECT_EQ(first.first, first.second * 10);
    // The save empties the pending totals.
    EXPECT_EQ(fAdapters->GetPendingTotals().Total(), 0);
    Ticks(59);
    EXPECT_EQ(StoredUsage(), first);
    Ticks(1);
    // The second save adds exactly 60 ticks of the 1000-byte step.
    EXPECT_EQ(StoredUsage().first, first.first + 60 * 1000);
    EXPECT_EQ(fReportChecks, 2);
    EXPECT_EQ(fView->Ticks(), 120u);
}

// A tick held back a minute and a half after monitoring started (a box left open) stands
// for every second since: the minute's save comes with it, so a kill then loses nothing
// counted so far, and the next saves keep the minute's grid.
TEST_F(MainView, ALateTickSavesTheMinuteItPassedAndTheGridStays) {
    // A tick 90.4 seconds late counts as 90 ticks, whole seconds only; it passes the 60th, so it
    // saves and checks reports once.
    TfmMainView& view = RunningView();
    fNowMs += 90'400;
    view.tmRead->TimerExpired();
    EXPECT_EQ(view.Ticks(), 90u);
    const auto first = StoredUsage();
    EXPECT_GT(first.first, 0);
    EXPECT_EQ(fAdapters->GetPendingTotals().Total(), 0);
    EXPECT_EQ(fReportChecks, 1);
    // The next due time is back on the grid, 0.6 s later, making tick 91 rather than a second
    // after the late tick.
    RunTimer();
    EXPECT_EQ(view.Ticks(), 91u) << "on the whole second";
    Ticks(28);
    EXPECT_EQ(StoredUsage(), first);
    // Ticks 92 to 119 save nothing; tick 120 saves the 30 ticks from 91 to 120.
    Ticks(1);
    EXPECT_EQ(view.Ticks(), 120u);
    EXPECT_EQ(StoredUsage().first, first.first + 30 * 1000);
    EXPECT_EQ(fReportChecks, 2);
}

TEST_F(MainView, ScheduledSpeedTestRunsAtTheFirstTickThenEveryInterval) {
    RunningView();
    // Enabled at tick 0 with a 60-minute interval: runs at tick 1 and again 3600 ticks later, at
    // 3601.
    TSettings::Instance().Modify([](TSettingsValues& s) {
        s.EnableAutoSpeedTest = true;
        s.AutoSpeedTestMinutes = 60;
    });
    Ticks(3601);
    EXPECT_EQ(fSpeedTests, (std::vector<uint32_t>{1, 3601}));
    fSpeedTests.clear();
    // Interval 0 counts as one minute: after 3601 the next runs come at 3661 and 3721.
    TSettings::Instance().Modify([](TSettingsValues& s) { s.AutoSpeedTestMinutes = 0; });
    Ticks(120);
    EXPECT_EQ(fSpeedTests, (std::vector<uint32_t>{3661, 3721})) << "a stored 0 counts as a minute";
    // Switched off, no further run; the list keeps its two entries.
    TSettings::Instance().Modify([](TSettingsValues& s) { s.EnableAutoSpeedTest = false; });
    Ticks(60);
    EXPECT_EQ(fSpeedTests.size(), 2u);
}

// The graph icon follows every tick; a picture the tray cannot write is reported once,
// the graph windows go on, and the tray is offered a picture again once a minute.
TEST_F(MainView, ATrayPictureThatCannotBeWrittenIsReportedOnceAndTriedEachMinute) {
    RunningView();
    // The histogram icon follows traffic, so each tick offers a new picture.
    TSettings::Instance().Modify([](TSettingsValues& s) { s.GraphIconKind = ikHistogram; });
    Eth0().ShowGraph();
    ASSERT_EQ(TfmGraph::OpenWindows().size(), 1);
    const auto& received = TfmGraph::OpenWindows().first()->Graph().Received();
    Ticks(2);
    const int32_t samples = received.Count();
    fTray.Failing = true;
    // With Failing set for all 150 ticks, only the offers at ticks 1, 61 and 121 reach Update, and
    // all three failures together open one error box.
    TicksOfChangingTraffic(150);
    QCoreApplication::processEvents();
    // The graph window gets its sample on every tick whatever happens to the tray.
    EXPECT_EQ(received.Count(), samples + 150) << "the graph window is fed on every tick";
    EXPECT_EQ(fTray.Failures, 3) << "ticks 1, 61 and 121";
    ASSERT_EQ(fSink.Messages.size(), 1);
    EXPECT_EQ(fSink.Messages[0].Kind, TMessageBoxKind::mbError);
    EXPECT_TRUE(fSink.Messages[0].Text.contains(QStringLiteral("tray icon")));

    // Failures end after tick 150: ticks 151 to 180 are not offered, tick 181 is the minute's
    // retry, and from then on every changed picture is offered again.
    fTray.Failing = false;
    const int pictures = fTray.Pictures;
    TicksOfChangingTraffic(30);
    EXPECT_EQ(fTray.Pictures, pictures);
    TicksOfChangingTraffic(1);
    EXPECT_EQ(fTray.Pictures, pictures + 1) << "the retry of tick 181";
    TicksOfChangingTraffic(5);
    EXPECT_EQ(fTray.Pictures, pictures + 6) << "then every new picture again";
    // A failure after a picture was shown counts as new and opens a second box.
    fTray.Failing = true;
    TicksOfChangingTraffic(1);
    QCoreApplication::processEvents();
    EXPECT_EQ(fSink.Messages.size(), 2) << "a new failure after a shown picture is reported";
}

// The tray shows a picture once: seconds of level traffic write no new icon file.
TEST_F(MainView, TheTrayIsOfferedOnlyPicturesThatDiffer) {
    // Level traffic of 1000 bytes a second gives the same histogram picture each tick, which is
    // not offered again; alternating traffic gives three new pictures in three ticks.
    RunningView();
    TSettings::Instance().Modify([](TSettingsValues& s) { s.GraphIconKind = ikHistogram; });
    Ticks(60);
    const int pictures = fTray.Pictures;
    Ticks(10);
    EXPECT_EQ(fTray.Pictures, pictures) << "level traffic keeps the picture";
    TicksOfChangingTraffic(3);
    EXPECT_EQ(fTray.Pictures, pictures + 3);
}

// A symbol icon changes seldom: the picture that failed is offered again a minute later.
TEST_F(MainView, AFailedSymbolPictureIsOfferedAgainAMinuteLater) {
    // A failed symbol picture is not retried at every tick, only a minute after the failure; once
    // shown, the unchanged symbol is not written again.
    TfmMainView& view = RunningView();
    Ticks(3);
    TSettings::Instance().Modify([](TSettingsValues& s) { s.GraphIconKind = ikDark; });
    // The switch to the dark symbol is offered while Failing is set, so its one offer fails.
    fTray.Failing = true;
    view.UpdateTrayIcon();
    fTray.Failing = false;
    const int pictures = fTray.Pictures;
    Ticks(59);
    EXPECT_EQ(fTray.Pictures, pictures);
    Ticks(1);
    EXPECT_EQ(fTray.Pictures, pictures + 1);
    EXPECT_EQ(fTray.Last, TrayIconPicture(ikDark, {22, 22}, false));
    Ticks(60);
    EXPECT_EQ(fTray.Pictures, pictures + 1) << "nothing changed since";
}

// After five ticks fActive goes false and the view suspends within three ticks: pending usage is
// saved, histories cleared, and the tray keeps its picture.
TEST_F(MainView, SuspendsAndResumesOnceEachAndStartsAgainFromZero) {
    TfmMainView& view = RunningView();
    Ticks(5);
    const int picturesBefore = fTray.Pictures;
    fActive = false;
    Ticks(3);
    EXPECT_TRUE(view.Suspended());
    EXPECT_EQ(fTray.Pictures, picturesBefore) << "the same symbol is not written again";
    EXPECT_GT(StoredUsage().first, 0) << "what was counted before the suspension is saved";
    EXPECT_EQ(Eth0().RecvHistory().Count(), 0);
    EXPECT_EQ(fAdapters->GetPendingTotals().Total(), 0);
    const auto saved = StoredUsage();

    fActive = true;
    // Resuming gives a first sample of 0, so bytes the snapshot counted during the suspension are
    // never booked; the next sample is the 1000-byte step.
    Ticks(1);
    EXPECT_FALSE(view.Suspended());
    ASSERT_EQ(Eth0().RecvHistory().Count(), 1);
    EXPECT_EQ(Eth0().RecvHistory().GetItem(0), 0u) << "first sample after resuming";
    Ticks(1);
    EXPECT_EQ(Eth0().RecvHistory().GetItem(0), 1000u);
    // Ticks go on counting while suspended: 5, then 3, then 2.
    EXPECT_EQ(view.Ticks(), 10u);
    Ticks(49);
    EXPECT_EQ(StoredUsage(), saved);
    Ticks(1);
    // The save falls on tick 60, the original minute grid, and holds ticks 10 to 60 at 1000 bytes
    // each, 51 in all; the resume tick adds nothing.
    EXPECT_EQ(StoredUsage().first, saved.first + 51 * 1000) << "the minute keeps its phase";
}

// Under selected networks an unknown gateway suspends monitoring and is recorded disabled;
// enabling it resumes at the next tick.
TEST_F(MainView, OnlySelectedNetworksAreMonitoredAndANewNetworkIsRecordedDisabled) {
    GatewayScript network;
    ASSERT_TRUE(network.StartProcessMonitor(0xAA));
    TfmMainView& view = RunningView();
    TSettings::Instance().Modify(
        [](TSettingsValues& values) { values.NetSelection = nsSelectedNetworks; });
    Ticks(1);
    EXPECT_TRUE(view.Suspended());
    const auto before = StoredUsage();
    Ticks(59);
    EXPECT_EQ(StoredUsage(), before) << "nothing counted on an unselected network";
    const TNetSelectionItem* home = NetSelection().Find(GatewayScript::HWAddrOf(0xAA));
    ASSERT_NE(home, nullptr);
    EXPECT_FALSE(home->Enabled);

    // Enabled directly in NetSelection; of the next 60 ticks the first resumes and books nothing,
    // the other 59 book the 1000-byte step at the tick-120 save.
    NetSelection().Find(GatewayScript::HWAddrOf(0xAA))->Enabled = true;
    Ticks(60);
    EXPECT_FALSE(view.Suspended());
    EXPECT_EQ(StoredUsage().first, before.first + 59 * 1000)
        << "counted from the tick after the resume";

    // Switching to another, unknown gateway suspends again and records it.
    network.SetGateway(0xBB);
    ASSERT_TRUE(GatewayScript::WaitForGateway(0xBB));
    Ticks(1);
    EXPECT_TRUE(view.Suspended());
    EXPECT_NE(NetSelection().Find(GatewayScript::HWAddrOf(0xBB)), nullptr);

    // All networks ends the suspension whatever the selection holds.
    TSettings::Instance().Modify(
        [](TSettingsValues& values) { values.NetSelection = nsAllNetworks; });
    Ticks(1);
    EXPECT_FALSE(view.Suspended()) << "every network again";
}

TEST_F(MainView, StartUpLoadsTheKnownNetworks) {
    {
        TVelquarDB& db = TVelquarDB::Instance();
        TDBLock lock(db);
        // The row's address is the one GatewayScript::HWAddrOf(0xAA) gives, as the lookup below
        // requires; the start-up must load it with its name.
        db.ExecSQL(
            QStringLiteral("INSERT INTO GATEWAY VALUES ('0000000000AA', 1, '2024-01-01', 'Home')"));
    }
    RunningView();
    ASSERT_NE(NetSelection().Find(GatewayScript::HWAddrOf(0xAA)), nullptr);
    EXPECT_EQ(NetSelection().Find(GatewayScript::HWAddrOf(0xAA))->Name, QStringLiteral("Home"));
}

struct TLogCase {
    // Period in seconds and the line count 120 ticks should write.
    int32_t Period;
    int Lines;
};

class TrafficLog : public MainView, public ::testing::WithParamInterface<TLogCase> {};

// Lines = 120 / Period; the last line's third and fourth fields sum Period ticks of the 1000 and
// 100 byte steps, so Period 10 gives 10000 and 1000.
TEST_P(TrafficLog, WritesOneLineEveryPeriod) {
    const QString logFile = fDir.filePath(QStringLiteral("traffic.log"));
    RunningView();
    TSettings::Instance().Modify([&](TSettingsValues& values) {
        values.Hidden.GraphDataFile = logFile;
        values.Hidden.GraphDataPeriod = GetParam().Period;
    });
    Ticks(120);
    QFile file(logFile);
    QStringList lines;
    // A file that was never written leaves lines empty, which the zero and negative periods
    // expect.
    if (file.open(QIODevice::ReadOnly))
        lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), GetParam().Lines);
    if (GetParam().Lines == 0)
        return;
    // Split by the locale's list separator, the same one TrafficLogLine puts between fields.
    const QStringList fields = lines.last().split(ListSeparator(QLocale()));
    ASSERT_EQ(fields.size(), 4);
    EXPECT_EQ(fields[2].toLongLong(), 1000LL * GetParam().Period);
    EXPECT_EQ(fields[3].toLongLong(), 100LL * GetParam().Period);
}

INSTANTIATE_TEST_SUITE_P(Periods, TrafficLog,
                         ::testing::Values(TLogCase{1, 120}, TLogCase{10, 12}, TLogCase{60, 2},
                                           TLogCase{0, 0}, TLogCase{-5, 0}),
                         NamedBy([](const TLogCase& c) {
                             return "every_" + std::to_string(c.Period) + "_s";
                         }));

// The timed notices open now.
QList<TfmTimedMessage*> Notices() {
    // Visible timed notices among all top-level widgets; closed ones that still await deletion are
    // left out.
    QList<TfmTimedMessage*> notices;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* notice = qobject_cast<TfmTimedMessage*>(window); notice && notice->isVisible())
            notices << notice;
    return notices;
}

void CloseNotices() {
    for (TfmTimedMessage* notice : Notices())
        notice->close();
    // Sending the posted deferred deletes destroys any notice that scheduled its own deletion on
    // close, before the next test looks.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The log's folder does not exist, so every write fails; one notice shows, no box, and the
// minute's save still happens.
TEST_F(MainView, TrafficLogErrorIsReportedInOneNoticeAtATimeAndTheTickGoesOn) {
    RunningView();
    TSettings::Instance().Modify([&](TSettingsValues& values) {
        values.Hidden.GraphDataFile = fDir.filePath(QStringLiteral("missing/traffic.log"));
        values.Hidden.GraphDataPeriod = 1;
    });
    Ticks(60);
    EXPECT_GT(StoredUsage().first, 0);
    const QList<TfmTimedMessage*> notices = Notices();
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices.first()->lbInfo->text().contains(QStringLiteral("traffic.log")));
    EXPECT_TRUE(fSink.Messages.isEmpty());
    CloseNotices();
}

// A notice and a graph window once more than 5 KB arrive within an hour: 5000 bytes after five
// ticks is not more, 6000 after six is.
TEST_F(MainView, NotificationRuleGetsEachSecondsRatesAndItsActionsReachTheWindows) {
    TfmMainView& view = RunningView();
    TSettings::Instance().Modify([&](TSettingsValues& values) {
        values.NotificationEnabled = true;
        values.NotifyHours = kNotifyAllHours;
        values.NotifyCondition = ncDownloaded;
        values.NotifyComparison = cmMoreThan;
        values.NotifySizeValue = 5;
        values.NotifySizeUnit = suKB;
        values.NotifyTimeValue = 1;
        values.NotifyTimeUnit = tuHours;
        values.NotifyActions = naMessage | naGraph;
    });
    view.ApplySettings();
    Ticks(5);
    EXPECT_TRUE(Notices().isEmpty());
    EXPECT_TRUE(TfmGraph::OpenWindows().isEmpty());
    Ticks(1);
    ASSERT_EQ(Notices().size(), 1) << "6000 bytes downloaded passed 5 KB";
    EXPECT_EQ(TfmGraph::OpenWindows().size(), 1);
    CloseNotices();
}

TEST_F(MainView, QuotaNoticeComesAtTheFirstSaveAfterThePostponedMoment) {
    QDateTime& clock = fClock;
    clock = QDateTime(QDate(2024, 3, 5), QTime(10, 0));
    // The lambda reads fClock through this, so moving the local reference moves the view's clock.
    SetClockForTesting([this] { return fClock; });
    TfmMainView& view = RunningView();
    // Daily 1 MB quota with the notice threshold at 5%, postponed until half an hour from now.
    TSettings::Instance().Modify([&](TSettingsValues& values) {
        values.QuotaKind = qkDaily;
        values.QuotaHours = qhFlatRate;
        values.QuotaTraffic = qtAll;
        values.QuotaUnit = quMB;
        values.QuotaOnPeakAllowance = 1;
        values.QuotaNotifyEnabled = true;
        values.QuotaNotifyThreshold = 5;
        values.QuotaNextNotify = ToDateTime(clock.addSecs(30 * 60));
    });
    Ticks(60);
    EXPECT_GT(StoredUsage().first, 60000) << "over 5% of 1 MB used";
    EXPECT_TRUE(Notices().isEmpty()) << "postponed";
    // The postponed moment has passed, but the quota is checked only with the minute's save, at
    // tick 120.
    clock = clock.addSecs(31 * 60);
    Ticks(59);
    EXPECT_TRUE(Notices().isEmpty()) << "checked with the minute's save only";
    Ticks(1);
    ASSERT_EQ(Notices().size(), 1);
    EXPECT_NE(qobject_cast<TfmTimedMessagePostpone*>(Notices().first()), nullptr);
    EXPECT_TRUE(Notices().first()->lbInfo->text().contains(QStringLiteral("%")));
    // The open reminder keeps its texts at a switch of the language.
    const QString body = Notices().first()->lbInfo->text();
    // Switching to German while the reminder is open must leave its text as it was.
    for (QAction* item : view.pmiLanguage->actions())
        if (item->data().toString() == QStringLiteral("German"))
            item->trigger();
    EXPECT_EQ(Notices().first()->lbInfo->text(), body);
    // A reminder already open blocks another at the next save, tick 180.
    Ticks(60);
    EXPECT_EQ(Notices().size(), 1) << "one reminder at a time";
    EXPECT_EQ(view.Ticks(), 180u);
    CloseNotices();
}

struct TRateCase {
    uint64_t Bytes;
    uint32_t Rate;
};

class SaturatedRates : public ::testing::TestWithParam<TRateCase> {};

// Bytes above UINT32_MAX clamp to UINT32_MAX instead of wrapping; 2^32 gives UINT32_MAX, not 0.
TEST_P(SaturatedRates, StopAtTheLargest32BitValue) {
    EXPECT_EQ(SaturatedRate(GetParam().Bytes), GetParam().Rate);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SaturatedRates,
    ::testing::Values(TRateCase{0, 0}, TRateCase{4096, 4096}, TRateCase{UINT32_MAX, UINT32_MAX},
                      TRateCase{uint64_t(UINT32_MAX) + 1, UINT32_MAX},
                      TRateCase{uint64_t(5) << 32, UINT32_MAX}),
    NamedBy([](const TRateCase& c) { return std::to_string(c.Bytes) + "_bytes"; }));

TEST(TrafficLogLine, HoldsDateTimeAndAmountsSeparatedByTheListSeparator) {
    SetClockForTesting([] { return QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)); });
    const QLocale c(QLocale::C), german(QLocale::German);
    // The C locale puts a comma between fields, German a semicolon; each line ends with exactly
    // one newline and holds the clock's time.
    const QString line = TrafficLogLine(Now(), 4096, 512, c);
    EXPECT_TRUE(line.endsWith(QStringLiteral(",4096,512\n"))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("14:07:09"))) << line.toStdString();
    EXPECT_EQ(line.count(QLatin1Char('\n')), 1);
    EXPECT_TRUE(TrafficLogLine(Now(), 1, 2, german).endsWith(QStringLiteral(";1;2\n")));
    // Restores the real clock; a plain TEST has no fixture TearDown to do it.
    SetClockForTesting(nullptr);
}

// With 1, 2, 3, 4 pushed, the newest two are 4 and 3, summing to 7; asking for ten sums the four
// there are, and zero sums none.
TEST(TrafficLogSum, SumsNoMoreSamplesThanTheHistoryHolds) {
    TSpeedHistory history;
    for (uint64_t value : {1, 2, 3, 4})
        history.Push(value);
    EXPECT_EQ(SumNewest(history, 10), 10u);
    EXPECT_EQ(SumNewest(history, 2), 7u);
    EXPECT_EQ(SumNewest(history, 0), 0u);
}

// A box pumps three ticks while it is open; a failing tick inside that loop must neither open a
// second box nor run the tick it is already inside.
TEST_F(MainView, AnErrorOnEveryTickShowsOneBoxAtATimeAndNeverReentersTheTick) {
    // A box runs its own event loop, in which the heartbeat keeps ticking.
    class TNestedLoopSink : public TRecordingMessageSink {
    public:
        std::function<void()> WhileOpen;
        int Open = 0, MostOpen = 0;
        bool MessageBox(TMessageBoxKind kind, const QString& text) override {
            ++Open;
            MostOpen = std::max(MostOpen, Open);
            WhileOpen();
            --Open;
            return TRecordingMessageSink::MessageBox(kind, text);
        }
    } sink;
    TMessageSinkScope scope(sink);
    TfmMainView& view = RunningView();
    sink.WhileOpen = [&] {
        for (int i = 0; i < 3; ++i) {
            Ticks(1);
            QCoreApplication::processEvents();
        }
    };
    fSnapshot->Fail = true;
    for (int i = 0; i < 3; ++i) {
        Ticks(1);
        QCoreApplication::processEvents();
    }
    // MostOpen 1 means no box ever opened while another was open.
    EXPECT_EQ(sink.MostOpen, 1);
    EXPECT_EQ(sink.Messages.size(), 3) << "one box per tick outside an open box";
    // Three outer ticks plus three nested ones inside each of their boxes make 12.
    EXPECT_EQ(view.Ticks(), 3u + 9u) << "ticks inside the box's loop still count";
    EXPECT_TRUE(sink.Messages.first().Text.contains(QStringLiteral("interfaces unreadable")));
}

// Shutdown order: pending usage saved, registry emptied, then tray destroyed; OnDestroy samples
// the adapter count at the moment the icon goes.
TEST_F(MainView, ShutdownSavesThePendingMinuteThenEmptiesTheRegistryThenRemovesTheTray) {
    RunningView();
    Ticks(30);
    const int64_t pending = fAdapters->GetPendingTotals().DataIn;
    ASSERT_GT(pending, 0);
    int adaptersWhenTrayWent = -1;
    fTray.OnDestroy = [&] {
        adaptersWhenTrayWent = fAdapters->Count();
    };
    fView.reset();
    // The 30 pending ticks were never saved by a minute, so all stored usage comes from the
    // shutdown save.
    EXPECT_EQ(StoredUsage().first, pending);
    EXPECT_TRUE(fTray.Destroyed);
    EXPECT_EQ(adaptersWhenTrayWent, 0);
    EXPECT_TRUE(fSink.Messages.isEmpty());
}

// Dropping USAGE makes the shutdown save fail; the error shows as one box and the rest of the
// teardown still runs.
TEST_F(MainView, AFailedSaveAtShutdownIsReportedAndTheTeardownCompletes) {
    RunningView();
    Ticks(5);
    {
        TVelquarDB& db = TVelquarDB::Instance();
        TDBLock lock(db);
        db.ExecSQL(QStringLiteral("DROP TABLE USAGE"));
    }
    fView.reset();
    ASSERT_EQ(fSink.Messages.size(), 1);
    EXPECT_EQ(fSink.Messages.first().Kind, TMessageBoxKind::mbError);
    EXPECT_EQ(fAdapters->Count(), 0);
    EXPECT_TRUE(fTray.Destroyed);
}

TEST_F(MainView, GraphMenuListsActiveAdaptersInReverseOrderOrNotConfigured) {
    TfmMainView& view = RunningView();
    // Captions of the items above the graph separator, which are the active adapters.
    auto captions = [&] {
        QStringList texts;
        for (QAction* item : view.pmMain->actions()) {
            if (item == view.pmiGraphSeparator)
                break;
            texts << item->text();
        }
        return texts;
    };
    // The applications adapter is at index 0 of the registry; later adapters come first in the
    // menu, so it appears after eth0.
    const QString applications = (*fAdapters)[0].GetDisplayName();
    ASSERT_EQ((*fAdapters)[0].Kind(), akApplications);
    EXPECT_EQ(captions(), QStringList{QStringLiteral("eth0")});
    (*fAdapters)[0].SetActive(true);
    view.RebuildGraphMenu();
    EXPECT_EQ(captions(), (QStringList{QStringLiteral("eth0"), applications}))
        << "the registry's later adapters come first";
    // Adapter items are checkable.
    EXPECT_TRUE(view.pmMain->actions().first()->isCheckable());
    (*fAdapters)[0].SetActive(false);
    Eth0().SetActive(false);
    view.RebuildGraphMenu();
    // With no active adapter one disabled "Not Configured" item takes their place.
    EXPECT_EQ(captions(), QStringList{QStringLiteral("Not Configured")});
    EXPECT_FALSE(view.pmMain->actions().first()->isEnabled());
}

// The adapters' items, and "Not Configured" in their place, show the graph picture; the
// commands below them show none.
TEST_F(MainView, GraphItemsCarryTheGraphPictureAndTheCommandsNone) {
    TfmMainView& view = RunningView();
    // Renders an item's icon at 16x16 and one device pixel per pixel, in ARGB32, so pixel reads
    // give plain colours.
    const auto picture = [](const QAction& item) {
        return item.icon()
            .pixmap(QSize(16, 16), 1.0)
            .toImage()
            .convertToFormat(QImage::Format_ARGB32);
    };
    const auto showsTheGraphPicture = [&](const QAction& item) {
        const QImage image = picture(item);
        // The window's blue title strip and its green received line.
        return !image.isNull() && QColor(image.pixel(8, 3)) == QColor(0x2f, 0x80, 0xed) &&
               qGreen(image.pixel(10, 7)) > 2 * qRed(image.pixel(10, 7));
    };
    QAction& eth0 = *view.pmMain->actions().first();
    ASSERT_EQ(eth0.text(), QStringLiteral("eth0"));
    EXPECT_TRUE(showsTheGraphPicture(eth0));
    // The commands below the adapters carry no icon at all.
    for (QAction* command : {view.acSpeedMeter, view.acUsageReport, view.acQuota, view.acSettings,
                             view.acConnectionMonitor, view.acNetstat, view.acHelp, view.acExit})
        EXPECT_TRUE(command->icon().isNull()) << command->text().toStdString();
    Eth0().SetActive(false);
    view.RebuildGraphMenu();
    QAction& notConfigured = *view.pmMain->actions().first();
    ASSERT_EQ(notConfigured.text(), QStringLiteral("Not Configured"));
    EXPECT_TRUE(showsTheGraphPicture(notConfigured));
}

// Triggering the graph item opens the window; the heartbeat feeds it a sample per tick, a
// suspension clears it, and triggering again closes it.
TEST_F(MainView, GraphItemOpensTheAdaptersWindowWhichTheHeartbeatFeedsAlsoWhileSuspended) {
    TfmMainView& view = RunningView();
    QAction* item = view.pmMain->actions().first();
    ASSERT_EQ(item->text(), QStringLiteral("eth0"));
    item->trigger();
    ASSERT_EQ(TfmGraph::OpenWindows().size(), 1);
    TfmGraph& graph = *TfmGraph::OpenWindows().first();
    Ticks(3);
    const int32_t samples = graph.Graph().Received().Count();
    EXPECT_GT(graph.Graph().Received().GetItem(0), 0u);
    Ticks(1);
    EXPECT_EQ(graph.Graph().Received().Count(), samples + 1);
    fActive = false;
    Ticks(1);
    EXPECT_EQ(graph.Graph().Received().Count(), 0) << "the suspension cleared the history";
    item->trigger();
    // Closing may delete the window or only mark it closed; either passes.
    EXPECT_TRUE(TfmGraph::OpenWindows().isEmpty() || TfmGraph::OpenWindows().first()->Closed());
}

// The graph window is a tool window; its menu and tool tips follow the language like any
// other window's, in the Language submenu too.
TEST_F(MainView, GraphWindowAndLanguageMenuFollowTheChosenLanguage) {
    // For German and Japanese, the Language submenu's title and a newly opened graph window's
    // Clear action and tool tip must all be translated.
    TfmMainView& view = RunningView();
    for (const char* language : {"German", "Japanese"}) {
        for (QAction* item : view.pmiLanguage->actions())
            if (item->data().toString() == QString::fromLatin1(language))
                item->trigger();
        ASSERT_EQ(Language().LanguageName(), QString::fromLatin1(language));
        const QString clear = Language().Translate(QStringLiteral("Clear"));
        ASSERT_NE(clear, QStringLiteral("Clear"));
        EXPECT_EQ(view.pmiLanguage->title(), Language().Translate(QStringLiteral("Language")));
        view.pmMain->actions().first()->trigger();
        ASSERT_EQ(TfmGraph::OpenWindows().size(), 1);
        TfmGraph& graph = *TfmGraph::OpenWindows().first();
        EXPECT_EQ(graph.acClear->text(), clear) << language;
        EXPECT_EQ(graph.acClear->toolTip(), clear) << language;
        graph.close();
        // Deletes the closed window now, so the next pass opens a fresh one and finds exactly one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Counts the language changes a window is told about.
class TLanguageChangeCounter : public QObject {
public:
    int Changes = 0;
    // Counts LanguageChange events and lets every event through.
    bool eventFilter(QObject*, QEvent* event) override {
        Changes += event->type() == QEvent::LanguageChange;
        return false;
    }
};

// A switch translates the main window and its menus, from any language to any other; other
// open windows keep their texts until they are opened again.
TEST_F(MainView, ALanguageSwitchTranslatesTheMainWindowAndLeavesOtherWindows) {
    // The graph window and a plain widget with a label stand for other open windows; neither may
    // change its texts or get a LanguageChange event.
    TfmMainView& view = RunningView();
    view.pmMain->actions().first()->trigger();
    ASSERT_EQ(TfmGraph::OpenWindows().size(), 1);
    TfmGraph& graph = *TfmGraph::OpenWindows().first();
    QWidget tool;
    auto* label = new QLabel(QStringLiteral("Cancel"), &tool);
    tool.show();
    TLanguageChangeCounter counter;
    tool.installEventFilter(&counter);
    // The graph window opened before the switches keeps this text through all three.
    const QString clear = graph.acClear->text();
    for (const char* language : {"German", "Japanese", "English"}) {
        for (QAction* item : view.pmiLanguage->actions())
            if (item->data().toString() == QString::fromLatin1(language))
                item->trigger();
        ASSERT_EQ(Language().LanguageName(), QString::fromLatin1(language));
        EXPECT_EQ(view.acExit->text(), Language().Translate(QStringLiteral("Exit"))) << language;
        EXPECT_EQ(view.acHelp->text(), Language().Translate(QStringLiteral("Help"))) << language;
        EXPECT_EQ(graph.acClear->text(), clear) << language;
        EXPECT_EQ(label->text(), QStringLiteral("Cancel")) << language;
    }
    EXPECT_EQ(counter.Changes, 0);
    graph.close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Help is offered whatever the build; without a manual's address it says it is not configured.
TEST_F(MainView, HelpWithoutAManualSaysItIsNotConfigured) {
    // VQ_MANUAL_URL is a build define; a non-empty one skips the test.
    if (!QStringLiteral(VQ_MANUAL_URL).isEmpty())
        GTEST_SKIP() << "this build has a manual's address";
    TfmMainView& view = RunningView();
    EXPECT_TRUE(view.acHelp->isVisible());
    // The box's text is compared with the German wording, so it is translated when Help runs.
    Language().SetLanguage(QStringLiteral("German"));
    view.acHelp->trigger();
    ASSERT_EQ(fSink.Messages.size(), 1);
    EXPECT_EQ(fSink.Messages[0].Kind, TMessageBoxKind::mbInfo);
    EXPECT_EQ(fSink.Messages[0].Text,
              QStringLiteral("Das Online-Handbuch ist in diesem Build nicht eingerichtet"));
}

// The hook set before the view is built shows the command, which calls it; a view built after it
// is cleared hides the command.
TEST_F(MainView, SettingsCommandOpensTheSettingsWindowWhereOneIsBuiltIn) {
    int opened = 0;
    SettingsHooks().ShowSettings = [&] {
        ++opened;
    };
    TfmMainView& view = RunningView();
    EXPECT_TRUE(view.acSettings->isVisible());
    view.acSettings->trigger();
    SettingsHooks().ShowSettings = nullptr;
    EXPECT_EQ(opened, 1);
    fView.reset();
    NewRegistry();
    EXPECT_FALSE(StartView().acSettings->isVisible());
}

// SetCommand both shows a command and gives it its handler; the second trigger throws, and the
// error reaches exactly one box.
TEST_F(MainView, ToolWindowCommandsStayHiddenUntilTheirWindowIsHandedOver) {
    TfmMainView& view = RunningView();
    for (QAction* command : {view.acSpeedMeter, view.acUsageReport, view.acQuota,
                             view.acConnectionMonitor, view.acNetstat})
        EXPECT_FALSE(command->isVisible()) << command->text().toStdString();
    int opened = 0;
    view.SetCommand(*view.acUsageReport, [&] {
        if (++opened == 2)
            throw EVelquarError(QStringLiteral("window failed"));
    });
    EXPECT_TRUE(view.acUsageReport->isVisible());
    view.acUsageReport->trigger();
    view.acUsageReport->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(opened, 2);
    ASSERT_EQ(fSink.Messages.size(), 1) << "a failing command is reported";
    EXPECT_EQ(fSink.Messages.first().Text, QStringLiteral("window failed"));
}

// With two active adapters the hotkey opens both graphs; when only one is open it closes that one
// rather than opening the other.
TEST_F(MainView, GraphHotKeyOpensEveryActiveAdaptersGraphOrClosesThemAll) {
    TfmMainView& view = RunningView();
    (*fAdapters)[0].SetActive(true);
    auto open = [&] {
        int count = 0;
        for (const auto& item : *fAdapters)
            count += item->HasGraph();
        return count;
    };
    view.GraphHotKey().DoHotKey();
    QCoreApplication::processEvents();
    EXPECT_EQ(open(), 2);
    Eth0().CloseGraph();
    view.GraphHotKey().DoHotKey();
    QCoreApplication::processEvents();
    EXPECT_EQ(open(), 0) << "one was open: all close";
    view.GraphHotKey().DoHotKey();
    QCoreApplication::processEvents();
    EXPECT_EQ(open(), 2);
}

TEST_F(MainView, HotKeysComeFromTheSettingsAndPauseWhileTheSettingsWindowIsOpen) {
    TfmMainView& view = RunningView();
    TSettings::Instance().Modify([](TSettingsValues& values) {
        values.GraphHotkey = THotKeyGrabber::kCtrlBit | 'G';
        values.UsageHotkey = THotKeyGrabber::kAltBit | 'U';
    });
    view.ApplySettings();
    // Shortcuts come from the settings once ApplySettings runs.
    EXPECT_EQ(view.GraphHotKey().ShortCut(), THotKeyGrabber::kCtrlBit | 'G');
    EXPECT_EQ(view.UsageHotKey().ShortCut(), THotKeyGrabber::kAltBit | 'U');

    auto* settingsWindow = new TfmSettings;
    // While a TfmSettings window is shown, both hotkeys read 0; deleting it brings the set
    // shortcuts back.
    settingsWindow->show();
    EXPECT_EQ(view.GraphHotKey().ShortCut(), 0);
    EXPECT_EQ(view.UsageHotKey().ShortCut(), 0);
    delete settingsWindow;
    EXPECT_EQ(view.GraphHotKey().ShortCut(), THotKeyGrabber::kCtrlBit | 'G');
    EXPECT_EQ(view.UsageHotKey().ShortCut(), THotKeyGrabber::kAltBit | 'U');

    int reports = 0;
    // The usage hotkey runs the usage report's command.
    view.SetCommand(*view.acUsageReport, [&] { ++reports; });
    view.UsageHotKey().DoHotKey();
    QCoreApplication::processEvents();
    EXPECT_EQ(reports, 1);
}

// With ADAPTER dropped the view's constructor throws; everything it gave out, the settings hook
// and the error handler among them, must be taken back and the tray destroyed.
TEST_F(MainView, AFailedStartUpTakesBackEveryHandlerItGaveOut) {
    {
        TVelquarDB& db = TVelquarDB::Instance();
        TDBLock lock(db);
        db.ExecSQL(QStringLiteral("DROP TABLE ADAPTER"));
    }
    EXPECT_THROW(StartView(), ESQLiteException);
    EXPECT_FALSE(SettingsHooks().ApplySettings);
    // An error reported after the failure must reach no handler of the view that never finished.
    HandleException(std::make_exception_ptr(EVelquarError(QStringLiteral("later"))));
    QCoreApplication::processEvents();
    EXPECT_TRUE(fSink.Messages.isEmpty()) << "no handler of the failed window is left";
    EXPECT_TRUE(fTray.Destroyed);
}

// --- selected networks on real interfaces ----------------------------------------------------

// Network namespaces of the test's own, named by role and this process, removed again however
// it ends; IPv6 is off in each, so no router solicitations move a counter.
class TestNamespaces {
public:
    // Names come from TestNamespaceName with prefix and role joined by a hyphen; operator[]
    // indexes them in the order of roles.
    TestNamespaces(const char* prefix, std::initializer_list<const char*> roles) {
        for (const char* role : roles)
            fNames << TestNamespaceName(
                QStringLiteral("%1-%2").arg(QLatin1String(prefix), QLatin1String(role)));
    }
    // Only namespaces whose add succeeded are deleted, so a SetUp that failed half way removes
    // what it made and nothing else.
    ~TestNamespaces() {
        for (const QString& name : fCreated)
            Run({"netns", "del", name});
    }

    // Makes the namespaces, then runs each ip step; empty when all went well, else what
    // failed.
    QString SetUp(const QList<QStringList>& steps) {
        // Each namespace is added and has IPv6 turned off for new interfaces before any caller
        // step runs, so every interface the steps create starts without IPv6.
        QList<QStringList> all;
        for (const QString& name : fNames)
            all << QStringList{"netns", "add", name}
                << QStringList{"netns",  "exec", name,
                               "sysctl", "-qw",  "net.ipv6.conf.default.disable_ipv6=1"};
        for (const QStringList& step : all + steps) {
            QString output;
            if (!Run(step, &output))
                return "ip " + step.join(' ') + ": " + output;
            // Recorded only after its add succeeded; the destructor removes exactly these.
            if (step[0] == "netns" && step[1] == "add")
                fCreated << step[2];
        }
        return {};
    }

    const QString& operator[](int role) const { return fNames[role]; }

    // Runs ip; its output in output.
    static bool Run(const QStringList& arguments, QString* output = nullptr) {
        // Waits up to a minute; a timeout, a crash or a non-zero exit gives false, and output gets
        // stdout and stderr merged.
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("ip"), arguments);
        const bool finished = process.waitForFinished(60'000);
        if (output)
            *output = QString::fromLocal8Bit(process.readAll());
        return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    // Runs the disabled test of this executable inside the namespace of the role and expects
    // it to pass; its output is shown.
    void RunInside(
        int role, const QString& test,
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) const {
        QProcess inner;
        inner.setProcessChannelMode(QProcess::MergedChannels);
        inner.setProcessEnvironment(environment);
        // Reruns this executable inside the namespace, filtered to one disabled test, which the
        // flag allows to run.
        inner.start("ip", {"netns", "exec", fNames[role], QCoreApplication::applicationFilePath(),
                           "--gtest_also_run_disabled_tests", "--gtest_filter=" + test});
        ASSERT_TRUE(inner.waitForFinished(180'000));
        const QString output = QString::fromLocal8Bit(inner.readAll());
        EXPECT_EQ(inner.exitCode(), 0) << output.toStdString();
        // Exit code 0 is not enough, since a filter that matches nothing also exits 0; the summary
        // must show exactly one passed test.
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        std::cout << output.toStdString();
    }

private:
    QStringList fNames;
    QStringList fCreated;
};

// The machine of the selected-networks test: a namespace with two links, vq18a to the router
// A (10.218.1.1, hardware address 02:18:00:00:00:0A) in a namespace of its own and vq18b to
// the router B (10.218.2.1, 02:18:00:00:00:0B) in another. The default route leads to A.
QList<QStringList> RouterLinks(const TestNamespaces& namespaces) {
    // Role 0 is the host, 1 router A and 2 router B. Each pair gives the host end the .2 address
    // and the router end, always named gw0, the .1 address and a fixed hardware address.
    const QString &host = namespaces[0], &gwa = namespaces[1], &gwb = namespaces[2];
    QList<QStringList> steps;
    for (const auto& [link, router, mac, net] :
         {std::tuple{"vq18a", gwa, "02:18:00:00:00:0a", "1"},
          std::tuple{"vq18b", gwb, "02:18:00:00:00:0b", "2"}}) {
        const QString hostAddr = QStringLiteral("10.218.%1.2/24").arg(QLatin1String(net));
        const QString routerAddr = QStringLiteral("10.218.%1.1/24").arg(QLatin1String(net));
        steps << QStringList{"-n",   host,   "link", "add", link,    "type",
                             "veth", "peer", "name", "gw0", "netns", router}
              << QStringList{"-n", router, "link", "set", "gw0", "address", mac}
              << QStringList{"-n", host, "addr", "add", hostAddr, "dev", link}
              << QStringList{"-n", router, "addr", "add", routerAddr, "dev", "gw0"}
              << QStringList{"-n", host, "link", "set", link, "up"}
              << QStringList{"-n", router, "link", "set", "gw0", "up"};
    }
    // Only router A gets the default route at first.
    steps << QStringList{"-n", host, "route", "add", "default", "via", "10.218.1.1"};
    return steps;
}

const THWAddr kRouterA{{0x02, 0x18, 0, 0, 0, 0x0A}};
const THWAddr kRouterB{{0x02, 0x18, 0, 0, 0, 0x0B}};
// 50 datagrams of 1000 bytes: at least 50,000 bytes per counted tick, the floor the
// selected-networks test checks.
constexpr int kDatagrams = 50;
constexpr int kPayload = 1000;

// Datagrams to an address beyond the default router (nothing answers them).
void SendOutside(int count) {
    SendDatagrams("10.218.99.1", count, kPayload);
}

TEST(SelectedNetworks, OnlyTheSelectedRoutersNetworkIsCounted) {
    // Making namespaces needs root; the test skips rather than fails where they cannot be made.
    if (geteuid() != 0)
        GTEST_SKIP() << "making network namespaces needs root";
    TestNamespaces namespaces("vq18-nsel", {"host", "gwa", "gwb"});
    const QString failure = namespaces.SetUp(RouterLinks(namespaces));
    if (!failure.isEmpty())
        GTEST_SKIP() << "network namespaces are not available: " << failure.toStdString();
    namespaces.RunInside(0, "MainView.DISABLED_SelectedNetworksInsideTheNamespace");
}

// The namespace of the link that the suspension test makes, beside router B.
constexpr char kLinkPeerVariable[] = "VQ_SUSPENSION_LINK_PEER";

TEST(Suspension, ALinkMadeWhileSuspendedCountsOnlyWhatItCarriesAfterTheResume) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making network namespaces needs root";
    TestNamespaces namespaces("vq44-susp", {"host", "gwa", "gwb"});
    const QString failure = namespaces.SetUp(RouterLinks(namespaces));
    if (!failure.isEmpty())
        GTEST_SKIP() << "network namespaces are not available: " << failure.toStdString();
    auto environment = QProcessEnvironment::systemEnvironment();
    // Passes router B's namespace to the inner run, which puts the far end of its new link there.
    environment.insert(kLinkPeerVariable, namespaces[2]);
    namespaces.RunInside(0, "MainView.DISABLED_LinkMadeWhileSuspendedInsideTheNamespace",
                         environment);
}

// The bytes an interface of this namespace sent, 0 when unreadable.
uint64_t SentBytes(const QString& link) {
    // Reads the kernel's sent byte counter for the link in this process's network namespace; a
    // missing link gives 0.
    QFile file(QStringLiteral("/sys/class/net/%1/statistics/tx_bytes").arg(link));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toULongLong() : 0;
}

// The bytes sent through an adapter that the database holds, after a save.
int64_t StoredSent(TAdapterListEx& adapters, const QString& link) {
    // Saves pending usage first, so the total includes the ticks since the last minute's save; the
    // join picks the adapter by name.
    adapters.SaveUsage();
    TVelquarDB& db = TVelquarDB::Instance();
    TDBLock lock(db);
    int64_t sent = 0;
    db.WithStatement(QStringLiteral("SELECT TOTAL(U.DATA_OUT) FROM USAGE U JOIN ADAPTER A ON "
                                    "A.ID = U.ADAPTER_ID WHERE A.NAME = ?"),
                     [&] {
                         db.BindText(1, link);
                         if (db.Next())
                             sent = db.FieldAsInt64(0);
                     });
    return sent;
}

// Run by the test above inside the namespace it made: while another copy of the program
// monitors, a link with a default route is made and carries about 1 MB; then this copy
// monitors again.
TEST_F(MainView, DISABLED_LinkMadeWhileSuspendedInsideTheNamespace) {
    const QString peer = qEnvironmentVariable(kLinkPeerVariable);
    // Runs only under the outer test, which sets the peer variable.
    ASSERT_FALSE(peer.isEmpty()) << "runs only inside the test's namespace";
    // A registry without a scripted snapshot, so the program reads this namespace's real
    // interfaces.
    fAdapters = std::make_unique<TAdapterListEx>(nullptr, &TVelquarDB::Instance());
    TfmMainView& view = RunningView();
    Ticks(1);
    fActive = false;
    Ticks(1);
    ASSERT_TRUE(view.Suspended());
    // A veth link to router B's namespace with a default route of metric 50, made while monitoring
    // is suspended.
    const QList<QStringList> steps = {
        {"link", "add", "vq44a", "type", "veth", "peer", "name", "vq44b", "netns", peer},
        {"-n", peer, "addr", "add", "10.244.0.2/30", "dev", "vq44b"},
        {"-n", peer, "link", "set", "vq44b", "up"},
        {"addr", "add", "10.244.0.1/30", "dev", "vq44a"},
        {"link", "set", "vq44a", "up"},
        {"route", "add", "default", "via", "10.244.0.2", "metric", "50"},
    };
    for (const QStringList& step : steps) {
        QString output;
        ASSERT_TRUE(TestNamespaces::Run(step, &output))
            << step.join(' ').toStdString() << ": " << output.toStdString();
    }
    // Waits up to five seconds for the link to report up before sending.
    ASSERT_TRUE(QTest::qWaitFor(
        [] {
            QFile state(QStringLiteral("/sys/class/net/vq44a/operstate"));
            return state.open(QIODevice::ReadOnly) && state.readAll().trimmed() == "up";
        },
        5000));
    // About 1 MB while suspended; none of it may be booked.
    SendDatagrams("10.244.0.2", 1000, kPayload);
    ASSERT_GE(SentBytes("vq44a"), uint64_t{1000} * kPayload);

    fActive = true;
    Ticks(1);
    ASSERT_FALSE(view.Suspended());
    ASSERT_NE(fAdapters->Find(akLocal, QStringLiteral("vq44a")), nullptr);
    EXPECT_TRUE(fAdapters->Find(akLocal, QStringLiteral("vq44a"))->Active());
    // The counter at the resume is the baseline; only what follows counts.
    const uint64_t atResume = SentBytes("vq44a");
    SendDatagrams("10.244.0.2", 200, kPayload);
    Ticks(1);
    const int64_t carried = int64_t(SentBytes("vq44a") - atResume);
    const int64_t booked = StoredSent(*fAdapters, QStringLiteral("vq44a"));
    std::cout << "sent after the resume " << carried << ", booked " << booked << "\n";
    // Booked must lie within 1% of what the kernel counted after the resume.
    EXPECT_NEAR(double(booked), double(carried), carried * 0.01);
}

// Run by the test above inside the namespace it made, with the program's own interface
// snapshots, configuration monitor and neighbour table.
TEST_F(MainView, DISABLED_SelectedNetworksInsideTheNamespace) {
    ASSERT_TRUE(QFile::exists("/sys/class/net/vq18a")) << "runs only inside the test's namespace";
    fAdapters = std::make_unique<TAdapterListEx>(nullptr, &TVelquarDB::Instance());
    // Router A is known and enabled before the start, so it alone counts once it is resolved.
    NetSelection().Add(kRouterA).Enabled = true;
    NetSelection().Save();
    TfmMainView& view = RunningView();
    // vq18b is made active so its bytes would show if router B's network were counted.
    fAdapters->Find(akLocal, QStringLiteral("vq18b"))->SetActive(true);
    TSettings::Instance().Modify(
        [](TSettingsValues& values) { values.NetSelection = nsSelectedNetworks; });
    // Polls the configuration monitor for up to 15 seconds until it holds exactly one gateway,
    // equal to router.
    auto gatewaysAre = [](const THWAddr& router) {
        return QTest::qWaitFor(
            [&] {
                const THWAddrList gateways = NetConfigMonitor().GetGateways();
                return gateways.size() == 1 && SameHWAddr(gateways[0], router);
            },
            15000);
    };
    auto sentThrough = [&](const char* link) {
        return StoredSent(*fAdapters, QString::fromLatin1(link));
    };
    // A tick, 50 datagrams and a short pause, then a tick that reads the counters after them.
    auto countedTick = [&] {
        Ticks(1);
        SendOutside(kDatagrams);
        QThread::msleep(50);
        Ticks(1);
    };

    // Nothing has been sent to router A yet: until the neighbour table knows it, the
    // current network is unknown and monitoring waits.
    Ticks(1);
    EXPECT_TRUE(view.Suspended());
    // A non-zero LastHash marks the monitor's first pass; it must find no gateway yet.
    ASSERT_TRUE(QTest::qWaitFor([] { return NetConfigMonitor().LastHash() != 0; }, 15000));
    EXPECT_TRUE(NetConfigMonitor().GetGateways().empty());
    // One datagram beyond the router makes the host resolve router A.
    SendOutside(1);
    ASSERT_TRUE(gatewaysAre(kRouterA)) << "the router, resolved later, is asked for again";
    Ticks(1);
    EXPECT_FALSE(view.Suspended());
    int64_t onA = sentThrough("vq18a");
    countedTick();
    EXPECT_GE(sentThrough("vq18a"), onA + kDatagrams * kPayload);

    // The datagram that makes router B known can be booked by a heartbeat that runs before
    // the configuration monitor's next pass sees the new route; nothing after it is.
    ASSERT_TRUE(TestNamespaces::Run({"route", "replace", "default", "via", "10.218.2.1"}));
    SendOutside(1);
    ASSERT_TRUE(gatewaysAre(kRouterB));
    Ticks(1);
    EXPECT_TRUE(view.Suspended());
    onA = sentThrough("vq18a");
    const int64_t onB = sentThrough("vq18b");
    // At most the resolving datagram and its ARP, each with up to 100 bytes above the payload.
    EXPECT_LE(onB, 2 * (kPayload + 100)) << "at most the resolving datagram and its ARP";
    countedTick();
    countedTick();
    EXPECT_EQ(sentThrough("vq18b"), onB) << "router B's network is not selected";
    EXPECT_EQ(sentThrough("vq18a"), onA);
    const TNetSelectionItem* routerB = NetSelection().Find(kRouterB);
    ASSERT_NE(routerB, nullptr) << "met for the first time: recorded";
    EXPECT_FALSE(routerB->Enabled);

    // Back to router A; counting resumes and router B's network stays untouched.
    ASSERT_TRUE(TestNamespaces::Run({"route", "replace", "default", "via", "10.218.1.1"}));
    SendOutside(1);
    ASSERT_TRUE(gatewaysAre(kRouterA));
    Ticks(1);
    EXPECT_FALSE(view.Suspended());
    countedTick();
    EXPECT_GE(sentThrough("vq18a"), onA + kDatagrams * kPayload) << "counting resumed";
    EXPECT_EQ(sentThrough("vq18b"), onB);
}

TEST(Suspension, ASaveThatFailsDoesNotKeepMonitoringOn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making network namespaces needs root";
    TestNamespaces namespaces("vq45-susp", {"host"});
    // Only loopback is brought up, for the connection log's pings.
    const QString failure = namespaces.SetUp({{"-n", namespaces[0], "link", "set", "lo", "up"}});
    if (!failure.isEmpty())
        GTEST_SKIP() << "network namespaces are not available: " << failure.toStdString();
    namespaces.RunInside(0, "MainView.DISABLED_FailedSaveAtASuspensionInsideTheNamespace");
}

// Run by the test above inside its namespace, where the LAN sync reaches no other machine and
// the connection log pings the loopback addresses. The usage database refuses every write
// as a full disk does while another copy takes over, and works again before the resume.
TEST_F(MainView, DISABLED_FailedSaveAtASuspensionInsideTheNamespace) {
    // Uptime pings the loopback addresses only.
    TUptime::Instance().Options.Targets = ParseUptimeTargets(QStringLiteral("127.0.0.1 ::1"));
    TfmMainView& view = RunningView();
    TSettings::Instance().Modify([](TSettingsValues& s) {
        s.EnableUptime = true;
        s.EnablePeerSync = true;
    });
    view.ApplySettings();
    Ticks(5);
    ASSERT_TRUE(TUptime::Instance().Active());
    ASSERT_TRUE(PeerSync().Active());
    const TUsageTotals unsaved = fAdapters->GetPendingTotals();
    ASSERT_GT(unsaved.DataIn, 0);
    auto exec = [](const char* sql) {
        TVelquarDB& db = TVelquarDB::Instance();
        TDBLock lock(db);
        db.ExecSQL(QString::fromLatin1(sql));
    };
    // A trigger makes every USAGE insert fail as a full disk does.
    exec("CREATE TRIGGER DISK_FULL BEFORE INSERT ON USAGE "
         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");

    // The suspension's save fails: one box, the pending totals stay as they were, uptime and peer
    // sync stop and the histories are reset.
    fActive = false;
    for (int i = 0; i < 3; ++i) {
        Ticks(1);
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(view.Suspended());
    EXPECT_FALSE(TUptime::Instance().Active());
    EXPECT_FALSE(PeerSync().Active());
    EXPECT_EQ(Eth0().RecvHistory().Count(), 0) << "the adapters are reset";
    EXPECT_EQ(fAdapters->GetPendingTotals().DataIn, unsaved.DataIn);
    EXPECT_EQ(fAdapters->GetPendingTotals().DataOut, unsaved.DataOut);
    ASSERT_EQ(fSink.Messages.size(), 1);
    EXPECT_EQ(fSink.Messages[0].Kind, TMessageBoxKind::mbError);
    EXPECT_TRUE(fSink.Messages[0].Text.contains(QStringLiteral("disk is full")));

    // What the other copy counts meanwhile is not this copy's.
    fSnapshot->Carry(3'000'000'000);
    // 3 GB were added to eth0's counters during the suspension; the resume's first sample of 0
    // must drop them once the writes work again.
    exec("DROP TRIGGER DISK_FULL");
    fActive = true;
    Ticks(1);
    EXPECT_FALSE(view.Suspended());
    EXPECT_TRUE(TUptime::Instance().Active());
    EXPECT_TRUE(PeerSync().Active());
    ASSERT_EQ(Eth0().RecvHistory().Count(), 1);
    EXPECT_EQ(Eth0().RecvHistory().GetItem(0), 0u) << "first sample after resuming";
    Ticks(51);
    EXPECT_EQ(view.Ticks(), 60u);
    // Resume at tick 9, then ticks 10 to 60 add 51 steps of 1000 and 100 bytes; the tick-60 save
    // stores them on top of the kept pending totals.
    EXPECT_EQ(StoredUsage(), std::make_pair(unsaved.DataIn + 51 * 1000, unsaved.DataOut + 51 * 100))
        << "the unsaved totals of before the suspension, then the minute since the resume";
    EXPECT_EQ(fSink.Messages.size(), 1);
    // Switched off by hand; both are global and would keep running into the next test.
    TUptime::Instance().SetActive(false);
    PeerSync().SetActive(false);
}

// Automatic checks run at the start of monitoring and at each ApplySettings; the settings' enable
// flag and last check time reach the checker.
TEST_F(MainView, CheckUpdatesRunsAManualCheckAndAutomaticChecksFollowTheSettings) {
    TfmMainView& view = RunningView();
    const int autoChecks = fChecker.AutoChecks;
    EXPECT_GE(autoChecks, 1) << "at the start of monitoring";
    TSettings::Instance().Modify([](TSettingsValues& values) {
        values.EnableUpdateAutoCheck = true;
        values.UpdateLastAutoCheck = 45000;
    });
    view.ApplySettings();
    EXPECT_TRUE(fChecker.AutoCheckOn);
    EXPECT_EQ(fChecker.LastCheck, 45000);
    EXPECT_EQ(fChecker.AutoChecks, autoChecks + 1) << "every application of the settings";

    ASSERT_TRUE(view.acCheckUpdates->isVisible());
    view.acCheckUpdates->trigger();
    EXPECT_EQ(fChecker.Checks, QList<bool>{false}) << "the command's check is not silent";

    fChecker.LastCheck = 45010;
    // OnChecked copies the checker's last check into the settings and saves them, as the reload
    // from the database shows.
    view.OnlineUpdate()->OnChecked();
    EXPECT_EQ(TSettings::Instance().UpdateLastAutoCheck, 45010);
    TSettings::FreeInstance();
    TSettings::Instance().Load();
    EXPECT_EQ(TSettings::Instance().UpdateLastAutoCheck, 45010) << "saved";
}

TEST_F(MainView, WithoutAVersionCheckerCheckUpdatesIsHidden) {
    fWithChecker = false;
    TfmMainView& view = RunningView();
    EXPECT_FALSE(view.acCheckUpdates->isVisible());
    EXPECT_EQ(view.OnlineUpdate(), nullptr);
}

// Menu bar, task bar and widget position actions are hidden and disabled on this platform;
// click-through is hidden.
TEST_F(MainView, ActionsThisPlatformDoesNotOfferStayHiddenAndDisabled) {
    TfmMainView& view = RunningView();
    for (QAction* action : {view.acDisplayMenuBar, view.acDisplayTaskBar, view.acTaskbarAnchorRight,
                            view.acTaskbarAnchorLeft, view.pmiSpeedWidgetPosition->menuAction()}) {
        EXPECT_FALSE(action->isVisible()) << action->text().toStdString();
        EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
    }
    EXPECT_FALSE(view.acClickThroughMode->isVisible());
}

// Click-through is enabled only while a graph window is open; triggering it flips and stores the
// setting.
TEST_F(MainView, ClickThroughModeIsEnabledWhileAGraphIsOpenAndStoresItsCheck) {
    TfmMainView& view = RunningView();
    TSettings::Instance().Modify([](TSettingsValues& values) { values.ClickThrough = true; });
    view.ApplySettings();
    EXPECT_TRUE(view.acClickThroughMode->isChecked());
    // Hidden actions are disabled too; shown as on a platform that offers the mode:
    view.acClickThroughMode->setVisible(true);
    view.ApplySettings();
    EXPECT_FALSE(view.acClickThroughMode->isEnabled());
    Eth0().ShowGraph();
    EXPECT_TRUE(view.acClickThroughMode->isEnabled());
    view.acClickThroughMode->trigger();
    EXPECT_FALSE(TSettings::Instance().ClickThrough);
    Eth0().CloseGraph();
    EXPECT_FALSE(view.acClickThroughMode->isEnabled());
}

// The graph window's menu holds the main window's QAction objects themselves, so triggering one
// there runs the handler set on the view.
TEST_F(MainView, GraphWindowMenuOffersTheMainWindowsCommands) {
    TfmMainView& view = RunningView();
    Eth0().ShowGraph();
    ASSERT_EQ(TfmGraph::OpenWindows().size(), 1);
    const QList<QAction*> items = TfmGraph::OpenWindows().first()->Menu().actions();
    for (QAction* command : {view.acSpeedMeter, view.acUsageReport, view.acQuota, view.acSettings,
                             view.acConnectionMonitor, view.acNetstat, view.acExit})
        EXPECT_TRUE(items.contains(command)) << command->text().toStdString();
    int opened = 0;
    view.SetCommand(*view.acNetstat, [&] { ++opened; });
    items[items.indexOf(view.acNetstat)]->trigger();
    EXPECT_EQ(opened, 1);
    Eth0().CloseGraph();
}

// The visible entries of a menu, "-" for a separator.
QStringList VisibleEntries(const QMenu& menu) {
    // Hidden actions are skipped; a separator shows as "-".
    QStringList entries;
    for (QAction* action : menu.actions())
        if (action->isVisible())
            entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return entries;
}

// Only with VQ_SCREENSHOT_DIR set: pops the menu at the origin, grabs it into a PNG named after
// menu and language, then hides it.
void SaveMenuPicture(QMenu& menu, const QString& name) {
    const QString dir = qEnvironmentVariable("VQ_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    menu.popup(QPoint(0, 0));
    QCoreApplication::processEvents();
    menu.grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
    menu.hide();
}

TEST_F(MainView, TrayAndGraphMenusListTheCommandsInOrder) {
    TfmMainView& view = RunningView();
    // Fresh handlers make the five tool commands visible, so the expected list includes them; the
    // two adjacent separators are expected as they stand.
    for (QAction* command : {view.acSpeedMeter, view.acUsageReport, view.acQuota,
                             view.acConnectionMonitor, view.acNetstat})
        view.SetCommand(*command, [] {});
    Eth0().ShowGraph();
    EXPECT_EQ(VisibleEntries(*view.pmMain),
              (QStringList{"eth0", "-", "Speed Meter", "Usage Report", "Quota...", "-", "-",
                           "Connection Monitor", "Netstat", "-", "Help", "Velquar", "Exit"}));
    auto* velquar = qobject_cast<QMenu*>(view.pmiLanguage->parent());
    ASSERT_TRUE(velquar);
    EXPECT_EQ(VisibleEntries(*velquar),
              (QStringList{"About Velquar", "Check Updates", "-", "Language"}));
    QMenu& graphMenu = TfmGraph::OpenWindows().first()->Menu();
    const QStringList graphEntries = VisibleEntries(graphMenu);
    const QStringList mainPart{"Speed Meter",        "Usage Report", "Quota...", "-",
                               "Connection Monitor", "Netstat",      "-",        "Exit"};
    // The main window's commands must appear as one contiguous run somewhere in the graph menu.
    EXPECT_NE(
        std::search(graphEntries.begin(), graphEntries.end(), mainPart.begin(), mainPart.end()),
        graphEntries.end())
        << graphEntries.join(", ").toStdString();
    for (const QString& language : {QStringLiteral("English"), QStringLiteral("German")}) {
        Language().SetLanguage(language);
        // The view is translated explicitly before each picture.
        TranslateControls(view);
        SaveMenuPicture(*view.pmMain, QStringLiteral("tray-menu-") + language);
        SaveMenuPicture(*velquar, QStringLiteral("velquar-menu-") + language);
        SaveMenuPicture(graphMenu, QStringLiteral("graph-menu-") + language);
    }
    Eth0().CloseGraph();
}

TEST_F(MainView, ATakenHotKeyIsReportedInATimedNotice) {
    TfmMainView& view = RunningView();
    // OnError reports the set shortcut as taken in a timed notice; the key text comes from the
    // fixture's ShortCutText, which prints the shortcut's value in hexadecimal.
    view.GraphHotKey().SetHotKey(THotKeyGrabber::kCtrlBit | 'G');
    view.GraphHotKey().OnError(view.GraphHotKey());
    ASSERT_EQ(Notices().size(), 1);
    EXPECT_EQ(Notices().first()->lbInfo->text(),
              QStringLiteral("This hotkey is already in use: [Key 4047]"));
    CloseNotices();
}

// The tray popup's figures: a fixed clock, usage rows in the database file, fixed rates from
// the scripted interface and from the per-application store.
enum TLineColor { lcRecv, lcSend, lcText };

// One expected popup line; Separator marks a rule drawn under it.
struct TExpectedLine {
    const char* Text;
    TLineColor Color;
    bool Separator = false;
};

struct TPopupCase {
    const char* Name;
    uint8_t TrayClick;
    uint8_t DisplayOrder;
    const char* Title;
    std::vector<TExpectedLine> Lines;
};

class TrayPopup : public MainView, public ::testing::WithParamInterface<TPopupCase> {
protected:
    // C locale and a fixed clock of 13 March 2024, 15:30, so titles and sizes format the same on
    // every machine.
    void SetUp() override {
        MainView::SetUp();
        QLocale::setDefault(QLocale::c());
        fClock = QDateTime(QDate(2024, 3, 13), QTime(15, 30));
        SetClockForTesting([this] { return fClock; });
    }
    void TearDown() override {
        // Popups are deleted and the process store cleared before the base TearDown frees the
        // view.
        ProcessTrack().Clear();
        for (TfmTrayClickPopup* popup : TfmTrayClickPopup::OpenPopups())
            delete popup;
        QLocale::setDefault(fLocale);
        MainView::TearDown();
    }

    // A running view with the popup settings. Each second brings 2 KB received and 1 KB sent:
    // two seconds saved, one not saved yet; the session is 95 seconds old.
    TfmMainView& PopupView(uint8_t trayClick, uint8_t displayOrder) {
        // 2048 bytes in and 1024 out per tick; SessionStart is taken before tick 1, the save after
        // it, tick 2 stays unsaved, and the clock then moves 95 s, which the session popup shows
        // as 01:35.
        fSnapshot->RxStep = 2048;
        fSnapshot->TxStep = 1024;
        TfmMainView& view = RunningView();
        TSettings::Instance().Modify([&](TSettingsValues& values) {
            values.TrayClick = trayClick;
            values.DisplayOrder = displayOrder;
            values.DisplayUnit = 0;
            values.DisplayFormat = 0;
            values.VolumeUnit = 0;
            values.TrackMode = 1;
            values.WeekStartsOn = 1;
            values.MonthStartsOn = 1;
            // A two-sample mean: after two ticks at a new rate the popup shows that rate alone, as
            // the ten-second test relies on.
            values.Hidden.MeanSamples = 2;
            values.RecvColor = 0x0000FF;
            values.SendColor = 0x00FF00;
            values.TextColor = 0xFF0000;
        });
        fAdapters->SessionStart = Now();
        Ticks(1);
        fAdapters->SaveUsage();
        Ticks(1);
        fClock = fClock.addSecs(95);
        return view;
    }

    // Today, Monday of this week, earlier this month and last month.
    void StoreUsageRows() {
        // Hour 10 rows for eth0: 13 March, Monday 11 March, 2 March and 20 February.
        const struct {
            QDate Day;
            int64_t In, Out;
        } rows[] = {{QDate(2024, 3, 13), 40 * 1024, 10 * 1024},
                    {QDate(2024, 3, 11), 100 * 1024, 20 * 1024},
                    {QDate(2024, 3, 2), 1024 * 1024, 500 * 1024},
                    {QDate(2024, 2, 20), 100 << 20, 100 << 20}};
        TVelquarDB& db = TVelquarDB::Instance();
        TDBLock lock(db);
        db.WithStatement(QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, "
                                        "DATA_IN, DATA_OUT) SELECT (SELECT ID FROM ADAPTER WHERE "
                                        "NAME = 'eth0'), (SELECT MIN(ID) FROM USER), ?, 10, ?, ?"),
                         [&] {
                             for (const auto& row : rows) {
                                 db.BindDate(1, ToDateTime(row.Day));
                                 db.BindInt64(2, row.In);
                                 db.BindInt64(3, row.Out);
                                 db.Execute();
                             }
                         });
    }

    // Programs with fixed rates: the three busiest show, an excluded one and an idle one do
    // not; a replaced executable shows without its mark.
    static void StoreApplications() {
        // Each program gets one connection with its fixed received and sent amounts added and
        // shifted in.
        const struct {
            const char* Name;
            uint64_t In, Out;
            bool Excluded;
        } programs[] = {{"firefox", 5 * 1024, 1024, false},
                        {"curl", 20 * 1024, 0, false},
                        {"backup", 90 * 1024, 0, true},
                        {"ssh (deleted)", 100, 300, false},
                        {"idle", 0, 0, false},
                        {"rsync", 10, 0, false}};
        TProcessTrackLock lock(ProcessTrack());
        uint32_t pid = 100;
        for (const auto& program : programs) {
            auto item = std::make_unique<TProcessItem>();
            item->Name = QString::fromLatin1(program.Name);
            item->Path = QStringLiteral("/usr/bin/") + item->Name;
            item->Pid = ++pid;
            item->Excluded = program.Excluded;
            auto connection = std::make_unique<TConnectionItem>(TConnectionTuple{});
            connection->RxRate.Add(program.In);
            connection->TxRate.Add(program.Out);
            connection->RxRate.Shift();
            connection->TxRate.Shift();
            item->Connections.emplace(1, std::move(connection));
            lock.Processes().Add(std::move(item));
        }
    }

    const QLocale fLocale;

    static TColor ColorOf(TLineColor color) {
        const TSettings& settings = TSettings::Instance();
        return color == lcRecv   ? settings.RecvColor
               : color == lcSend ? settings.SendColor
                                 : settings.TextColor;
    }
};

TEST_P(TrayPopup, ShowsTheFiguresOfItsKind) {
    const TPopupCase& expected = GetParam();
    TfmMainView& view = PopupView(expected.TrayClick, expected.DisplayOrder);
    StoreUsageRows();
    StoreApplications();
    view.TrayIconClick();
    TfmTrayClickPopup* popup = TfmTrayClickPopup::OpenPopup();
    ASSERT_NE(popup, nullptr);
    const TPopupInfo& info = popup->Info();
    EXPECT_EQ(info.Title, QString::fromUtf8(expected.Title));
    ASSERT_EQ(info.Lines.size(), expected.Lines.size());
    for (size_t i = 0; i < info.Lines.size(); ++i) {
        SCOPED_TRACE(i);
        const TLineInfo& line = info.Lines[i];
        const TExpectedLine& want = expected.Lines[i];
        EXPECT_EQ(line.Text, QString::fromUtf8(want.Text));
        // An empty expected text is a blank line whose colour is not checked.
        if (*want.Text) {
            EXPECT_EQ(line.Color, ColorOf(want.Color));
        }
        EXPECT_EQ(line.Separator, want.Separator);
    }
}

// Day: 40 KB and 10 KB stored today plus 6 KB and 3 KB counted. Week: and 100 KB and 20 KB on
// Monday. Month: and 1 MB and 500 KB on the 2nd; February's 100 MB never count.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TrayPopup,
    ::testing::Values(
        TPopupCase{"Rate",
                   caCurrentRate,
                   0,
                   "Current transfer rate",
                   {{"▼ 2.0 KB", lcRecv}, {"▲ 1.0 KB", lcSend}}},
        TPopupCase{"RateSentFirst",
                   caCurrentRate,
                   1,
                   "Current transfer rate",
                   {{"▲ 1.0 KB", lcSend}, {"▼ 2.0 KB", lcRecv}}},
        TPopupCase{
            "Session",
            caCurrentSession,
            0,
            "Session traffic",
            {{"▼ 6.0 KB", lcRecv}, {"▲ 3.0 KB", lcSend}, {"∑ 9.0 KB", lcText}, {"01:35", lcText}}},
        TPopupCase{"Today",
                   caTodayUsage,
                   0,
                   "13 Mar 2024",
                   {{"▼ 46 KB", lcRecv}, {"▲ 13 KB", lcSend}, {"∑ 59 KB", lcText}}},
        TPopupCase{"Week",
                   caWeekUsage,
                   0,
                   "March, 11 2024 - March, 17 2024",
                   {{"▼ 146 KB", lcRecv}, {"▲ 33 KB", lcSend}, {"∑ 179 KB", lcText}}},
        TPopupCase{"Month",
                   caMonthUsage,
                   0,
                   "March 2024",
                   {{"▼ 1.1 MB", lcRecv}, {"▲ 533 KB", lcSend}, {"∑ 1.7 MB", lcText}}},
        TPopupCase{"MonthSentFirst",
                   caMonthUsage,
                   1,
                   "March 2024",
                   {{"▲ 533 KB", lcSend}, {"▼ 1.1 MB", lcRecv}, {"∑ 1.7 MB", lcText}}},
        // The three busiest programs that are not excluded, a rule under each.
        TPopupCase{"Applications",
                   caApplications,
                   0,
                   "Applications",
                   {{"curl", lcText},
                    {"▼ 20 KB", lcRecv},
                    {"▲ 0.0 KB", lcSend, true},
                    {"firefox", lcText},
                    {"▼ 5.0 KB", lcRecv},
                    {"▲ 1.0 KB", lcSend, true},
                    {"ssh", lcText},
                    {"▼ 0.1 KB", lcRecv},
                    {"▲ 0.3 KB", lcSend, true}}},
        TPopupCase{"ApplicationsSentFirst",
                   caApplications,
                   1,
                   "Applications",
                   {{"curl", lcText},
                    {"▲ 0.0 KB", lcSend},
                    {"▼ 20 KB", lcRecv, true},
                    {"firefox", lcText},
                    {"▲ 1.0 KB", lcSend},
                    {"▼ 5.0 KB", lcRecv, true},
                    {"ssh", lcText},
                    {"▲ 0.3 KB", lcSend},
                    {"▼ 0.1 KB", lcRecv, true}}}),
    ParamName());

TEST_F(TrayPopup, FollowsTheHeartbeatForTenSecondsAndASecondClickClosesIt) {
    // Ticks refresh the open popup; it counts its ticks and closes at the eleventh; a click while
    // one is open closes it.
    TfmMainView& view = PopupView(caCurrentRate, 0);
    view.TrayIconClick();
    TfmTrayClickPopup* popup = TfmTrayClickPopup::OpenPopup();
    ASSERT_NE(popup, nullptr);
    // Two ticks at 8192 fill the two-sample mean with the new rate alone.
    fSnapshot->RxStep = 8192;
    Ticks(2);
    EXPECT_EQ(popup->Info().Lines[0].Text, QStringLiteral("▼ 8.0 KB")) << "refreshed by the tick";
    Ticks(8);
    EXPECT_EQ(popup->Ticks(), 10);
    EXPECT_EQ(TfmTrayClickPopup::OpenPopup(), popup);
    Ticks(1);
    EXPECT_EQ(TfmTrayClickPopup::OpenPopup(), nullptr) << "closed at the eleventh tick";

    view.TrayIconClick();
    ASSERT_NE(TfmTrayClickPopup::OpenPopup(), nullptr);
    view.TrayIconClick();
    EXPECT_EQ(TfmTrayClickPopup::OpenPopup(), nullptr) << "a click closes the open popup";
    view.TrayIconClick();
    EXPECT_NE(TfmTrayClickPopup::OpenPopup(), nullptr) << "and the next one opens a new one";
}

// With track mode 0 the applications popup is not offered at all.
TEST_F(TrayPopup, OffersApplicationsOnlyWhileApplicationsAreTracked) {
    TfmMainView& view = PopupView(caApplications, 0);
    TSettings::Instance().Modify([](TSettingsValues& values) { values.TrackMode = 0; });
    view.TrayIconClick();
    EXPECT_EQ(TfmTrayClickPopup::OpenPopup(), nullptr);
}

struct TClickCommandCase {
    const char* Name;
    uint8_t TrayClick;
    // Member pointer to the action the click must run; null for the graph toggle case.
    QAction* TfmMainView::*Action;
};

class TrayClickCommands : public MainView,
                          public ::testing::WithParamInterface<TClickCommandCase> {};

// Each click kind runs its command and opens no popup; the graph kind toggles the graph windows
// instead.
TEST_P(TrayClickCommands, RunTheirCommandInsteadOfAPopup) {
    TfmMainView& view = RunningView();
    TSettings::Instance().Modify(
        [](TSettingsValues& values) { values.TrayClick = GetParam().TrayClick; });
    QList<QAction*> run;
    for (QAction* command :
         {view.acUsageReport, view.acQuota, view.acNetstat, view.acConnectionMonitor})
        view.SetCommand(*command, [&run, command] { run << command; });
    view.TrayIconClick();
    EXPECT_EQ(TfmTrayClickPopup::OpenPopup(), nullptr);
    if (GetParam().Action) {
        EXPECT_EQ(run, QList<QAction*>{view.*GetParam().Action});
    } else {
        EXPECT_TRUE(run.isEmpty());
        EXPECT_EQ(TfmGraph::OpenWindows().size(), 1) << "the graphs are toggled open";
        view.TrayIconClick();
        EXPECT_TRUE(TfmGraph::OpenWindows().isEmpty()) << "and closed again";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrayClickCommands,
    ::testing::Values(TClickCommandCase{"UsageReport", caUsageReport, &TfmMainView::acUsageReport},
                      TClickCommandCase{"UsageGraph", caUsageGraph, nullptr},
                      TClickCommandCase{"Quota", caQuota, &TfmMainView::acQuota},
                      TClickCommandCase{"Netstat", caNetstat, &TfmMainView::acNetstat},
                      TClickCommandCase{"ConnectionMonitor", caConnectionMonitor,
                                        &TfmMainView::acConnectionMonitor}),
    ParamName());

class TickingHeartbeat : public MainView {
protected:
    // No further bytes, so the tests decide every byte with Carry.
    void StopTraffic() { fSnapshot->RxStep = fSnapshot->TxStep = 0; }

    // The newest samples of a history, newest first.
    static std::vector<uint64_t> Newest(const TSpeedHistory& history, int count) {
        // GetItem(0) is the newest sample.
        std::vector<uint64_t> samples;
        for (int i = 0; i < count; ++i)
            samples.push_back(history.GetItem(uint32_t(i)));
        return samples;
    }
};

void ModifySettings(const std::function<void(TSettingsValues&)>& change) {
    TSettings::Instance().Modify(change);
}

// Usage report, Reset, OK while nothing moves: the first sample after it is 0 however much
// the counter holds (3 GB carried before the program started), and a datagram later books
// its own bytes.
TEST_F(TickingHeartbeat, AResetWhileNothingMovesBooksOnlyWhatCameAfterIt) {
    // 3 GB in the counter before the start; a Reset 300 ms after a quiet tick, then 52 bytes: only
    // the 52 are booked by tick 60.
    fSnapshot->Carry(3'004'480'766);
    TfmMainView& view = RunningView();
    Ticks(3);
    StopTraffic();
    Ticks(5);
    fNowMs += 300;
    fAdapters->Reset();
    EXPECT_EQ(Eth0().RecvHistory().Count(), 0);
    Ticks(4);
    fSnapshot->Carry(52);
    Ticks(1);
    EXPECT_EQ(fAdapters->GetSessionTotals().DataIn, 52);
    // Runs due timers until the minute's save at tick 60.
    while (view.Ticks() < 60)
        RunTimer();
    EXPECT_EQ(StoredUsage().first, 52) << "what came before the reset is dropped with it";
}

// An adapter switched off (the adapters dialog's OK): the seconds before count with it,
// none after.
TEST_F(TickingHeartbeat, AnAdapterSwitchedOffCountsUpToTheSwitch) {
    // Bytes carried while eth0 is active go into its session; after SetActive(false) 9000 more are
    // ignored and the registry reads 0 with no active adapter.
    RunningView();
    StopTraffic();
    Ticks(2);
    const uint64_t before = Eth0().SessionIn();
    fSnapshot->Carry(4'000);
    Ticks(5);
    EXPECT_EQ(Eth0().SessionIn(), before + 4'000);
    EXPECT_EQ(fAdapters->GetSessionTotals().DataIn, int64_t(before + 4'000));
    Eth0().SetActive(false);
    fSnapshot->Carry(9'000);
    Ticks(3);
    EXPECT_EQ(fAdapters->GetSessionTotals().DataIn, 0) << "no active adapter";
    EXPECT_EQ(Newest(fAdapters->RecvHistory, 3), std::vector<uint64_t>(3, 0));
}

// Switching on the traffic log: a line for each second after the switch.
TEST_F(TickingHeartbeat, SwitchingOnTheTrafficLogLosesNoLine) {
    // The switch falls 300 ms after tick 9; RunTimer's tick 10 and ticks 11 to 29 each write a
    // line, 20 in all.
    const QString logFile = fDir.filePath(QStringLiteral("traffic.log"));
    TfmMainView& view = RunningView();
    StopTraffic();
    Ticks(9);
    fNowMs += 300;
    ModifySettings([&](TSettingsValues& s) {
        s.Hidden.GraphDataFile = logFile;
        s.Hidden.GraphDataPeriod = 1;
    });
    RunTimer();
    Ticks(19);
    EXPECT_EQ(view.Ticks(), 29u);
    QFile file(logFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().count('\n'), 20) << "a line for each second after the switch";
}

// Ticks that come late by up to three seconds on a busy machine for five minutes, two bursts
// about 14 s apart among them: the minute's work comes a minute apart, every byte is booked
// and lies in the histories, and each burst in the second of the tick that found it.
TEST_F(TickingHeartbeat, LateTicksKeepTheMinutesAndTheHistoriesOnTheGrid) {
    std::vector<uint64_t> minutesMs;
    // Each report check stands for a minute's work; its time is collected.
    fOnReportCheck = [&] {
        minutesMs.push_back(fNowMs);
    };
    TfmMainView& view = RunningView();
    const uint64_t startMs = fNowMs;
    StopTraffic();
    const int64_t before = fAdapters->GetSessionTotals().DataIn;
    // Seven lateness values cycled over five minutes, the largest 2.59 s.
    const std::vector<uint64_t> latenessMs = {300, 870, 10, 2'590, 999, 1'450, 120};
    struct TBurst {
        uint64_t AfterMs;
        uint64_t Bytes;
        uint32_t Tick = 0;
    };
    std::vector<TBurst> bursts = {{41'700, 7'000}, {55'600, 9'000}};
    for (size_t i = 0; fNowMs < startMs + 300'000; ++i) {
        // Each tick runs at its due time plus lateness, so the due times stay on the whole-second
        // grid whatever the lateness.
        fNowMs = *view.tmRead->DueMs() + latenessMs[i % latenessMs.size()];
        for (TBurst& burst : bursts)
            if (!burst.Tick && fNowMs >= startMs + burst.AfterMs) {
                fSnapshot->Carry(burst.Bytes);
                burst.Tick = uint32_t((fNowMs - startMs) / 1000);
            }
        view.tmRead->TimerExpired();
    }
    ASSERT_EQ(minutesMs.size(), 5u);
    for (size_t i = 0; i < minutesMs.size(); ++i) {
        // Each minute's work comes at or after its minute and less than 3 s late.
        EXPECT_GE(minutesMs[i], startMs + 60'000 * (i + 1));
        EXPECT_LT(minutesMs[i], startMs + 60'000 * (i + 1) + 3'000);
    }
    // Ticks equal the whole seconds elapsed.
    EXPECT_EQ(view.Ticks(), (fNowMs - startMs) / 1000);
    EXPECT_EQ(fAdapters->GetSessionTotals().DataIn, before + 16'000);
    const std::vector<uint64_t> newest = Newest(fAdapters->RecvHistory, int(view.Ticks()));
    uint64_t inHistory = 0;
    for (uint64_t sample : newest)
        inHistory += sample;
    EXPECT_EQ(inHistory, 16'000u);
    for (const TBurst& burst : bursts)
        EXPECT_NE(newest[view.Ticks() - burst.Tick], 0u) << burst.Bytes << " bytes";
}

// A tick that stands for five seconds finds five seconds' bytes: the histories get the rate
// of each of those seconds, never all of them as one second's rate; all of them are booked.
TEST_F(TickingHeartbeat, ALateTicksBytesAreTheRateOfEachSecondItStandsFor) {
    // Tick 3 reads no traffic; then 35,000 bytes and a 5 s jump: tick 8 spreads them as 7000 for
    // each of ticks 4 to 8.
    TfmMainView& view = RunningView();
    Ticks(2);
    StopTraffic();
    Ticks(1);
    const int64_t before = fAdapters->GetSessionTotals().DataIn;
    fSnapshot->Carry(5 * 7'000);
    fNowMs += 5'000;
    view.tmRead->TimerExpired();
    EXPECT_EQ(view.Ticks(), 8u);
    const std::vector<uint64_t> rates(5, 7'000);
    EXPECT_EQ(Newest(Eth0().RecvHistory(), 5), rates);
    // The registry's sixth newest sample is tick 3, still 0.
    EXPECT_EQ(Newest(fAdapters->RecvHistory, 6),
              (std::vector<uint64_t>{7'000, 7'000, 7'000, 7'000, 7'000, 0}));
    EXPECT_EQ(fAdapters->GetSessionTotals().DataIn, before + 5 * 7'000);
}

// The first run's welcome window held open eight seconds while 12 MB/s arrive: the first rate
// when monitoring starts is 12 MB/s for each of those seconds, not eight seconds' bytes.
TEST_F(TickingHeartbeat, TheFirstRateAfterTheWelcomeWindowIsOverTheSecondsItWasOpen) {
    // 8.2 s with the welcome window open and 96,000,000 bytes carried: the first reading after
    // Finish splits them into 8 whole seconds of 12,000,000 each, after the 0 of the first
    // reading.
    TfmMainView& view = StartView();
    QCoreApplication::processEvents();
    ASSERT_NE(view.Welcome(), nullptr);
    StopTraffic();
    fSnapshot->Carry(8 * 12'000'000);
    fNowMs += 8'200;
    view.Welcome()->btFinish->click();
    ASSERT_TRUE(view.Started());
    EXPECT_EQ(Newest(fAdapters->RecvHistory, 8), std::vector<uint64_t>(8, 12'000'000));
    EXPECT_EQ(fAdapters->RecvHistory.Count(), 9) << "and the 0 of the first reading";
    EXPECT_EQ(fAdapters->GetSessionTotals().DataIn, 8 * 12'000'000);
}

TEST(ResetWhileNothingMoves, BooksWhatTheLinkCarriedAfterTheResetOnly) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making network namespaces needs root";
    TestNamespaces namespaces("vq44-reset", {"host", "peer"});
    // An mtu of 65535 lets a 65,000-byte datagram go as one frame.
    const QString &host = namespaces[0], &peer = namespaces[1];
    // A link that carries frames of up to 64 KiB, the default route through the peer.
    const QString failure =
        namespaces.SetUp({{"-n", host, "link", "add", "vq44h", "mtu", "65535", "type", "veth",
                           "peer", "name", "vq44p", "mtu", "65535", "netns", peer},
                          {"-n", host, "addr", "add", "10.244.0.1/30", "dev", "vq44h"},
                          {"-n", peer, "addr", "add", "10.244.0.2/30", "dev", "vq44p"},
                          {"-n", host, "link", "set", "vq44h", "up"},
                          {"-n", peer, "link", "set", "vq44p", "up"},
                          {"-n", host, "route", "add", "default", "via", "10.244.0.2"}});
    if (!failure.isEmpty())
        GTEST_SKIP() << "network namespaces are not available: " << failure.toStdString();
    namespaces.RunInside(0, "MainView.DISABLED_ResetWhileNothingMovesInsideTheNamespace");
}

// Same as the QString overload, for string literals.
uint64_t SentBytes(const char* link) {
    QFile file(QStringLiteral("/sys/class/net/%1/statistics/tx_bytes").arg(QLatin1String(link)));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toULongLong() : 0;
}

// Run by the test above inside the namespace it made: the program's own interface snapshots,
// more than 2^31 bytes sent before the program started, nothing moving when the usage is
// reset, then one datagram of 10 bytes.
TEST_F(MainView, DISABLED_ResetWhileNothingMovesInsideTheNamespace) {
    ASSERT_TRUE(QFile::exists("/sys/class/net/vq44h")) << "runs only inside the test's namespace";
    constexpr int kLargePayload = 65000;
    // Enough 65,000-byte datagrams to pass 2^31 bytes sent before the program starts, with 2000 to
    // spare.
    SendDatagrams("10.244.0.2", int((uint64_t{1} << 31) / kLargePayload) + 2'000, kLargePayload);
    ASSERT_GT(SentBytes("vq44h"), uint64_t{1} << 31);
    fAdapters = std::make_unique<TAdapterListEx>(nullptr, &TVelquarDB::Instance());
    RunningView();
    ASSERT_NE(fAdapters->Find(akLocal, QStringLiteral("vq44h")), nullptr);
    Ticks(3);
    fNowMs += 300;
    const uint64_t atReset = SentBytes("vq44h");
    fAdapters->Reset();
    Ticks(3);
    SendDatagrams("10.244.0.2", 1, 10);
    Ticks(2);
    const uint64_t carried = SentBytes("vq44h") - atReset;
    fAdapters->SaveUsage();
    std::cout << "sent before the reset " << atReset << ", carried after it " << carried
              << ", booked " << StoredUsage().second << "\n";
    // A 10-byte payload makes a frame of at least 52 bytes with its headers.
    EXPECT_GE(carried, 52u) << "the datagram's frame";
    EXPECT_EQ(uint64_t(StoredUsage().second), carried);
}

// A veth pair from the first namespace (`<stem>h`, `<net>.1`) to the second (`<stem>p`,
// `<net>.2`), which is the first's default gateway; what failed, empty on success.
QString SetUpLinkWithGateway(TestNamespaces& namespaces, const QString& stem, const QString& net) {
    // Role 0 holds the link named stem plus "h", role 1 its peer, which becomes role 0's default
    // gateway.
    const QString &host = namespaces[0], &peer = namespaces[1];
    const QString hostLink = stem + "h", peerLink = stem + "p";
    return namespaces.SetUp({{"-n", host, "link", "add", hostLink, "type", "veth", "peer", "name",
                              peerLink, "netns", peer},
                             {"-n", host, "addr", "add", net + ".1/30", "dev", hostLink},
                             {"-n", peer, "addr", "add", net + ".2/30", "dev", peerLink},
                             {"-n", host, "link", "set", hostLink, "up"},
                             {"-n", peer, "link", "set", peerLink, "up"},
                             {"-n", host, "route", "add", "default", "via", net + ".2"}});
}

// The namespace the lending test lends its link to.
constexpr char kAwayVariable[] = "VQ_LEND_AWAY";

// A reset, a settings change and the link lent to another namespace and given back, all
// while the link is otherwise idle: what the program books is exactly what the link carried
// in this namespace after the reset.
TEST(LentLink, BooksExactlyWhatTheLinkCarriedHereAcrossAResetASettingsChangeAndTheLending) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making network namespaces needs root";
    TestNamespaces namespaces("vq50-lend", {"host", "peer", "away"});
    const QString failure = SetUpLinkWithGateway(namespaces, "vq50", "10.250.0");
    if (!failure.isEmpty())
        GTEST_SKIP() << "network namespaces are not available: " << failure.toStdString();
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kAwayVariable, namespaces[2]);
    namespaces.RunInside(0, "MainView.DISABLED_LentLinkInsideTheNamespace", environment);
}

// Runs one ip step and fails the test with its output when it does not succeed.
void RunIp(const QStringList& step) {
    QString output;
    ASSERT_TRUE(TestNamespaces::Run(step, &output))
        << step.join(' ').toStdString() << ": " << output.toStdString();
}

// Run by the test above inside the namespace it made, with the program's own interface
// snapshots; the clock of the ticks is the test's.
TEST_F(MainView, DISABLED_LentLinkInsideTheNamespace) {
    const QString away = qEnvironmentVariable(kAwayVariable);
    ASSERT_FALSE(away.isEmpty()) << "runs only inside the test's namespace";
    fAdapters = std::make_unique<TAdapterListEx>(nullptr, &TVelquarDB::Instance());
    TfmMainView& view = RunningView();
    ASSERT_NE(fAdapters->Find(akLocal, QStringLiteral("vq50h")), nullptr);
    // 3 MB before the reset, which must not be booked.
    SendDatagrams("10.250.0.2", 3'000, kPayload);
    Ticks(2);
    const uint64_t atReset = SentBytes("vq50h");
    fAdapters->Reset();
    Ticks(2);
    // A settings change applied between the reset and the traffic must not disturb the counting.
    TSettings::Instance().Modify([](TSettingsValues& s) { s.NotificationEnabled = true; });
    view.ApplySettings();
    Ticks(1);
    SendDatagrams("10.250.0.2", 2'000, kPayload);
    Ticks(1);
    const uint64_t left = SentBytes("vq50h");

    // Moving the link away takes its address and route with it; the 4000 datagrams sent there are
    // not this namespace's.
    RunIp({"link", "set", "vq50h", "netns", away});
    RunIp({"-n", away, "addr", "add", "10.250.0.1/30", "dev", "vq50h"});
    RunIp({"-n", away, "link", "set", "vq50h", "up"});
    Ticks(1);
    ASSERT_NO_FATAL_FAILURE(SendDatagramsFrom(away, "10.250.0.2", 4'000, kPayload));
    Ticks(1);
    // Moved back by naming this process's PID as the namespace; address, link state and default
    // route are set up again.
    RunIp({"-n", away, "link", "set", "vq50h", "netns", QString::number(getpid())});
    RunIp({"addr", "add", "10.250.0.1/30", "dev", "vq50h"});
    RunIp({"link", "set", "vq50h", "up"});
    RunIp({"route", "add", "default", "via", "10.250.0.2"});
    ASSERT_TRUE(QTest::qWaitFor(
        [] {
            QFile state(QStringLiteral("/sys/class/net/vq50h/operstate"));
            return state.open(QIODevice::ReadOnly) && state.readAll().trimmed() == "up";
        },
        5000));
    Ticks(1);
    const uint64_t back = SentBytes("vq50h");
    // The counters keep what they counted away, so back includes those bytes.
    ASSERT_GE(back, left + 4'000u * kPayload) << "the counters came back with the link";
    SendDatagrams("10.250.0.2", 1'000, kPayload);
    Ticks(2);
    // Carried here is from the reset until it left plus after it came back; the away bytes between
    // left and back are left out.
    const int64_t carried = int64_t((left - atReset) + (SentBytes("vq50h") - back));
    const int64_t booked = StoredSent(*fAdapters, QStringLiteral("vq50h"));
    std::cout << "carried here after the reset " << carried << ", booked " << booked << "\n";
    EXPECT_EQ(booked, carried);
}

// The first run's welcome window held open five seconds while a link carries a steady
// stream: when it closes, the graph shows that stream's rate, not five seconds of it at once.
TEST(FirstRun, TheWelcomeWindowHeldOpenUnderTrafficLeavesNoPeak) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making network namespaces needs root";
    TestNamespaces namespaces("vq53-welc", {"host", "peer"});
    const QString failure = SetUpLinkWithGateway(namespaces, "vq53", "10.253.0");
    if (!failure.isEmpty())
        GTEST_SKIP() << "network namespaces are not available: " << failure.toStdString();
    namespaces.RunInside(0, "MainView.DISABLED_WelcomeHeldOpenInsideTheNamespace");
}

// Run by the test above inside the namespace it made: the program's own interface snapshots
// on the real clock, about 2 MB/s sent throughout.
TEST_F(MainView, DISABLED_WelcomeHeldOpenInsideTheNamespace) {
    ASSERT_TRUE(QFile::exists("/sys/class/net/vq53h")) << "runs only inside the test's namespace";
    fAdapters = std::make_unique<TAdapterListEx>(nullptr, &TVelquarDB::Instance());
    // A thread sends 100 datagrams every 50 ms for the whole run.
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        while (sending) {
            SendDatagrams("10.253.0.2", 100, kPayload);
            QThread::msleep(50);
        }
    });
    // The fixture clock follows the real monotonic clock in this test.
    fNowMs = MonotonicMs();
    TfmMainView& view = StartView();
    QCoreApplication::processEvents();
    ASSERT_NE(view.Welcome(), nullptr) << "a first run";
    QTest::qWait(5'000);
    fNowMs = MonotonicMs();
    view.Welcome()->btFinish->click();
    ASSERT_TRUE(view.Started());
    for (int tick = 0; tick < 3; ++tick) {
        QTest::qWait(1'000);
        fNowMs = MonotonicMs();
        view.tmRead->TimerExpired();
    }
    sending = false;
    sender.join();
    const TSpeedHistory& sent = fAdapters->Find(akLocal, QStringLiteral("vq53h"))->SendHistory();
    // The three newest samples sorted; the middle one stands for a typical second.
    std::vector<uint64_t> ticks = {sent.GetItem(0), sent.GetItem(1), sent.GetItem(2)};
    std::sort(ticks.begin(), ticks.end());
    std::vector<uint64_t> all;
    for (int i = 0; i < sent.Count(); ++i)
        all.push_back(sent.GetItem(uint32_t(i)));
    const uint64_t peak = *std::max_element(all.begin(), all.end());
    std::cout << "samples newest first:";
    for (uint64_t sample : all)
        std::cout << " " << sample;
    std::cout << "\n";
    ASSERT_GT(ticks[1], 0u);
    // No sample may exceed twice a typical second, so the five seconds under the welcome window
    // left no lump.
    EXPECT_LE(peak, 2 * ticks[1]) << "the typical second carried " << ticks[1];
}

// The device error marks only the lower right 11x11 quarter of a 22x22 picture; different kinds
// give different pictures.
TEST(TrayIconPicture, MarksADeviceErrorInTheLowerRightQuarter) {
    const QImage plain = TrayIconPicture(0, {22, 22}, false);
    const QImage marked = TrayIconPicture(0, {22, 22}, true);
    EXPECT_EQ(plain.size(), QSize(22, 22));
    EXPECT_EQ(plain.copy(0, 0, 11, 11), marked.copy(0, 0, 11, 11));
    EXPECT_NE(plain.copy(11, 11, 11, 11), marked.copy(11, 11, 11, 11));
    EXPECT_NE(TrayIconPicture(1, {22, 22}, false), TrayIconPicture(2, {22, 22}, false));
}

} // namespace

#include "MainViewTest.moc"
#include "TestNames.h"
