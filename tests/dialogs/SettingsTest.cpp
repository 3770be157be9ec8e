/*
 * Tests of the settings window, the peak-hour grid and the hidden-settings editor. The
 * SettingsWindow fixture gives each test a fresh database, reloaded live settings and an autostart
 * instance in a temporary directory. It also sets up an adapter list with an active local
 * interface, an inactive SNMP router and an active applications adapter, and counts calls of the
 * apply-settings hook. Open builds the window with services that return the fixture's HotKeys,
 * CaptureRefusal and Admin, so tests set those before opening. HourGrid adds direct reads and
 * writes of the HOUR table. Language and locale are process-wide, so tests that change them set
 * them back.
 */
#include "Core.AdapterList.h"
#include "Core.AutoStart.h"
#include "Core.Color.h"
#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.ProcessTrack.h"
#include "Core.Settings.h"
#include "GUI.FormHooks.h"
#include "GUI.HiddenSettings.h"
#include "GUI.Histogram.h"
#include "GUI.ModalButtonsFrame.h"
#include "GUI.Settings.h"
#include "GUI.SettingsHooks.h"
#include "GUI.TrayGraph.h"
#include "OSUtil.h"
#include "SystemSupport.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <unistd.h>

namespace {

// The live settings on a fresh database, an adapter registry with a machine interface, a
// router and the applications pseudo-adapter, and the autostart entry in a temporary home.
class SettingsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Dir.isValid());
        TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(Dir.path()));
        // Drops any settings object left by an earlier test, so Load starts from the new database.
        TSettings::FreeInstance();
        TSettings::Instance().Load();
        TAutoStart::SetInstanceForTesting(
            std::make_unique<TAutoStart>(Dir.path(), QStringLiteral("/usr/bin/velquar")));
        // The list is bound to this test's database; adapters added below are stored there.
        Adapters = std::make_unique<TAdapterListEx>(nullptr, &TVelquarDB::Instance());
        Eth = &AddAdapter(akLocal, QStringLiteral("eth0"), true);
        Router = &AddAdapter(akSNMP, QStringLiteral("router"), false);
        Apps = &AddAdapter(akApplications, QStringLiteral("apps"), true);
        // Counts each apply; the hook captures this, so TearDown clears it before the fixture is
        // destroyed.
        SettingsHooks().ApplySettings = [this] {
            ++Applied;
        };
    }
    void TearDown() override {
        // The window goes first, since it refers to the adapter list and the settings freed after
        // it.
        Window.reset();
        SettingsHooks().ApplySettings = nullptr;
        Adapters.reset();
        TAutoStart::SetInstanceForTesting(nullptr);
        TSettings::FreeInstance();
        TVelquarDB::FreeInstance();
        // Several tests switch the program's language; this puts English back for the next test.
        Language().SetLanguage(QStringLiteral("English"));
    }

    // The list takes ownership, the display name is the name plus " adapter", and the fixture
    // keeps pointers to the returned items for as long as Adapters lives.
    TAdapterItemEx& AddAdapter(TAdapterKind kind, const QString& name, bool active) {
        TAdapterItemEx& item =
            Adapters->Add(std::make_unique<TAdapterItemEx>(kind, name, name + " adapter"));
        item.SetActive(active);
        return item;
    }

    // Replaces any window from an earlier Open in the same test; the old one is deleted when
    // Window is reassigned.
    TfmSettings& Open() {
        TSettingsWindowServices services;
        services.Adapters = Adapters.get();
        // These lambdas read the fixture fields when the window calls them, so a test changes
        // HotKeys, CaptureRefusal or Admin before calling Open.
        services.HotKeysSupported = [this] {
            return HotKeys;
        };
        services.CaptureUnsupportedReason = [this] {
            return CaptureRefusal;
        };
        services.IsAdmin = [this] {
            return Admin;
        };
        Window = std::make_unique<TfmSettings>(services);
        // The window would otherwise delete itself on close while Window still owns it.
        Window->setAttribute(Qt::WA_DeleteOnClose, false);
        return *Window;
    }

    QTemporaryDir Dir;
    std::unique_ptr<TAdapterListEx> Adapters;
    std::unique_ptr<TfmSettings> Window;
    TAdapterItemEx* Eth = nullptr;
    TAdapterItemEx* Router = nullptr;
    TAdapterItemEx* Apps = nullptr;
    // Defaults: hot keys work, the user is not an administrator, and an empty refusal leaves
    // applications mode available.
    bool HotKeys = true;
    bool Admin = false;
    QString CaptureRefusal;
    // Incremented by the apply-settings hook, once for each apply.
    int Applied = 0;
};

TEST_F(SettingsWindow, StoredValuesSelectTheirItemsAndStoreBackUnchanged) {
    // Stored values are not item indices: TrayClick 10 selects "Applications", VolumeUnit 5
    // selects "Terabyte" and NotifyHours 2 selects "All traffic".
    TSettings::Instance().Modify([](TSettingsValues& s) {
        s.TrayClick = 10;
        s.VolumeUnit = 5;
        s.NotifyHours = 2;
        s.GraphHotkey = scCtrl | 'G';
    });
    // Taken before the window opens, so the comparison covers every field, including the graph hot
    // key, which the window shows but the test never edits.
    const TSettingsValues before = TSettings::Instance().Snapshot();
    TfmSettings& window = Open();
    EXPECT_EQ(window.cmbTrayClick->currentText(), QStringLiteral("Applications"));
    EXPECT_EQ(window.cmbVolumeUnit->currentText(), QStringLiteral("Terabyte"));
    EXPECT_EQ(window.cmbNotifyTraffic->currentText(), QStringLiteral("All traffic"));
    // Storing an untouched window must write back exactly what it loaded.
    window.StoreSettings();
    EXPECT_EQ(TSettings::Instance().Snapshot(), before);
}

TEST_F(SettingsWindow, ItemsStoreTheirMappedValues) {
    TfmSettings& window = Open();
    // Each case gives a combo, the item to pick, a getter for the stored field and the value
    // expected; for example "Byte" stores 4 and "Automatic" stores 0 in the same field, "3rd"
    // stores 3 and "Sunday" stores 7.
    const struct {
        QComboBox* Combo;
        const char* Item;
        std::function<int()> Stored;
        int Expected;
    } cases[] = {
        {window.cmbTrayClick, "Usage Report", [] { return TSettings::Instance().TrayClick; }, 5},
        {window.cmbVolumeUnit, "Byte", [] { return TSettings::Instance().VolumeUnit; }, 4},
        {window.cmbVolumeUnit, "Automatic", [] { return TSettings::Instance().VolumeUnit; }, 0},
        {window.cmbNotifyTraffic, "Peak", [] { return TSettings::Instance().NotifyHours; }, 0},
        {window.cmbNotifyTraffic, "Off-peak", [] { return TSettings::Instance().NotifyHours; }, 1},
        {window.cmbMonthStarts, "3rd", [] { return TSettings::Instance().MonthStartsOn; }, 3},
        {window.cmbWeekStarts, "Sunday", [] { return TSettings::Instance().WeekStartsOn; }, 7},
    };
    // Cases share combos and overwrite each other's fields, so each value is checked right after
    // its own store.
    for (const auto& c : cases) {
        c.Combo->setCurrentText(QString::fromUtf8(c.Item));
        window.StoreSettings();
        EXPECT_EQ(c.Stored(), c.Expected) << c.Item;
    }
}

TEST(MonthDays, EnglishHasOrdinalsOtherLanguagesBareNumbers) {
    const QStringList english = MonthDayNames(true);
    ASSERT_EQ(english.size(), 31);
    // 11th to 13th take "th" although 1st, 2nd, 3rd, 21st, 22nd and 23rd take "st", "nd" and "rd".
    for (auto [day, name] : {std::pair{1, "1st"},
                             {2, "2nd"},
                             {3, "3rd"},
                             {4, "4th"},
                             {11, "11th"},
                             {12, "12th"},
                             {13, "13th"},
                             {21, "21st"},
                             {22, "22nd"},
                             {23, "23rd"},
                             {31, "31st"}})
        EXPECT_EQ(english[day - 1], QString::fromUtf8(name));
    // Without ordinals a day is its bare number; index 21 is the 22nd day.
    EXPECT_EQ(MonthDayNames(false)[21], QStringLiteral("22"));
}

// The font list's "default" comes from the program's language, whatever the system's
// locale; the stored font name stays "default".
TEST_F(SettingsWindow, TheDefaultFontFollowsTheProgramsLanguage) {
    const struct {
        const char* Language;
        const char* Default;
    } cases[] = {{"English", "default"}, {"German", "Standard"}, {"Japanese", "既定"}};
    // For each language the first font item shows the translated word. Picking it stores
    // "default", and a window opened afterwards selects it again.
    for (const auto& c : cases) {
        Language().SetLanguage(QString::fromUtf8(c.Language));
        TfmSettings& window = Open();
        // FormFirstShow runs the form's first-show preparation before the items are read.
        FormFirstShow(window);
        EXPECT_EQ(window.cmbFontName->itemText(0), QString::fromUtf8(c.Default)) << c.Language;
        window.cmbFontName->setCurrentIndex(0);
        window.StoreSettings();
        EXPECT_EQ(TSettings::Instance().FontName, QStringLiteral("default")) << c.Language;
        // Destroyed so the next Open builds a new window from the stored value alone.
        Window.reset();
        EXPECT_EQ(Open().cmbFontName->currentIndex(), 0) << c.Language;
    }
}

// The peak-hour grid names its days in the locale's short names, whatever the program's
// language.
TEST(HourDisplayDays, DayNamesAreTheLocalesShortNames) {
    const struct {
        QLocale::Language Locale;
        const char* Language;
        const char* Monday;
        const char* Sunday;
    } cases[] = {{QLocale::English, "German", "Mon", "Sun"},
                 {QLocale::German, "English", "Mo.", "So."},
                 {QLocale::Japanese, "German", "月", "日"}};
    // Saved so the program's language can be restored after the loop; the default locale is
    // restored to the system's.
    const QString language = Language().LanguageName();
    for (const auto& c : cases) {
        // Each case pairs a locale with a different program language; the day names must follow
        // the locale, for example German locale with English program gives "Mo." and "So.".
        QLocale::setDefault(QLocale(c.Locale));
        Language().SetLanguage(QString::fromUtf8(c.Language));
        EXPECT_EQ(THourDisplay::DayName(0), QString::fromUtf8(c.Monday)) << c.Language;
        EXPECT_EQ(THourDisplay::DayName(6), QString::fromUtf8(c.Sunday)) << c.Language;
    }
    QLocale::setDefault(QLocale::system());
    Language().SetLanguage(language);
}

TEST_F(SettingsWindow, MaxRateThatIsNoNumberStoresZero) {
    TfmSettings& window = Open();
    // Text that is not a number stores 0 instead of failing.
    window.leMaxRate->setText(QStringLiteral("abc"));
    window.StoreSettings();
    EXPECT_EQ(TSettings::Instance().FixedScaleValue, 0u);
}

TEST_F(SettingsWindow, SwitchingToBitsKeepsTheSpeedSelection) {
    TfmSettings& window = Open();
    window.show();
    // Button 0 selects bytes and button 1 bits, so the selected speed of MB/s must turn into the
    // same scale in bits, Mbit/s.
    window.rgDisplayUnit->findChild<QButtonGroup*>()->button(0)->setChecked(true);
    window.cmbDisplayFormat->setCurrentText(QStringLiteral("MB/s"));
    window.rgDisplayUnit->findChild<QButtonGroup*>()->button(1)->setChecked(true);
    EXPECT_EQ(window.cmbDisplayFormat->currentText(), QStringLiteral("Mbit/s"));
}

TEST_F(SettingsWindow, MonitoredListHoldsActiveMachineAdaptersOnly) {
    TfmSettings& window = Open();
    // Only eth0 is listed: the router is an SNMP adapter and inactive, and the applications
    // adapter is not a machine interface.
    ASSERT_EQ(window.lbMonIfs->count(), 1);
    EXPECT_EQ(window.lbMonIfs->item(0)->text(), Eth->GetDisplayName());
}

TEST_F(SettingsWindow, ApplyActivatesTheAdaptersOfTheMode) {
    TfmSettings& window = Open();
    // With the list emptied in adapters mode, Apply deactivates every adapter, even the
    // applications adapter that was active.
    window.lbMonIfs->clear();
    window.btApplyClick();
    EXPECT_FALSE(Eth->Active() || Router->Active() || Apps->Active());
    // Applications mode activates only the applications adapter and stores TrackMode 1.
    window.rbModeProcess->setChecked(true);
    window.btApplyClick();
    EXPECT_FALSE(Eth->Active() || Router->Active());
    EXPECT_TRUE(Apps->Active());
    EXPECT_EQ(TSettings::Instance().TrackMode, 1);
    // Two applies call the hook twice.
    EXPECT_EQ(Applied, 2);
}

// Started in applications mode, then switched to adapters: the interface with a default
// gateway is offered, as a first start would monitor it, and is monitored from the switch on:
// what it carried before (counted by the applications adapter then) is not booked to it.
TEST_F(SettingsWindow, SwitchingToAdaptersMonitorsTheInterfacesAFirstStartWould) {
    // Set before Open, so the window starts in applications mode with an empty monitored list.
    TSettings::Instance().Modify([](TSettingsValues& s) { s.TrackMode = 1; });
    // eth0 is inactive but has a gateway; eth1 has none, so switching modes must offer eth0 alone.
    Eth->SetActive(false);
    Eth->HasGateway = true;
    AddAdapter(akLocal, QStringLiteral("eth1"), false);
    // Two readings while inactive: 1000 to 5000 bytes in, a rise of 4000 counted before the
    // switch.
    Eth->UpdateInterfaceCounters(1000, 1000, 1, 1);
    Eth->UpdateInterfaceCounters(5000, 3000, 2, 2);
    TfmSettings& window = Open();
    ASSERT_EQ(window.lbMonIfs->count(), 0);
    window.rbModeAdapter->setChecked(true);
    ASSERT_EQ(window.lbMonIfs->count(), 1);
    EXPECT_EQ(window.lbMonIfs->item(0)->text(), Eth->GetDisplayName());
    window.btApplyClick();
    EXPECT_TRUE(Eth->Active());
    EXPECT_FALSE(Apps->Active());
    // The sum of received bytes in USAGE must be 0, which proves that the 4000 bytes from before
    // the switch were not booked to eth0.
    TSQLiteDBEx& db = TVelquarDB::Instance();
    int64_t booked = -1;
    {
        TDBLock lock(db);
        db.WithStatement(QStringLiteral("SELECT IFNULL(SUM(DATA_IN), 0) FROM USAGE"),
                         [&] { booked = db.Next() ? db.FieldAsInt64(0) : -1; });
    }
    EXPECT_EQ(booked, 0) << "traffic from before the switch was booked to the interface";
    // The next reading counts from the last one before the switch: 7000 - 5000 = 2000 bytes
    // pending.
    Eth->UpdateInterfaceCounters(7000, 3500, 3, 3);
    EXPECT_EQ(Eth->PendingIn(), 2000u);
}

// Where applications cannot be monitored, the greyed option says why, under it and as its tooltip.
TEST_F(SettingsWindow, TheGreyedApplicationsOptionSaysWhy) {
    const QString why = QStringLiteral("join the group");
    // An empty refusal leaves the option enabled with no tooltip and a hidden label; a non-empty
    // one greys it and shows the text in both places.
    for (const QString& refusal : {QString(), why}) {
        CaptureRefusal = refusal;
        TfmSettings& window = Open();
        window.show();
        EXPECT_EQ(window.rbModeProcess->isEnabled(), refusal.isEmpty());
        EXPECT_EQ(window.rbModeProcess->toolTip(), refusal);
        EXPECT_EQ(window.lbModeProcessUnavailable->isVisibleTo(&window), !refusal.isEmpty());
        EXPECT_EQ(window.lbModeProcessUnavailable->text(), refusal);
    }
}

TEST_F(SettingsWindow, ApplySavesTheSettings) {
    TfmSettings& window = Open();
    window.cbLogScale->setChecked(!TSettings::Instance().LogScale);
    window.btApplyClick();
    // A separate settings object read from the database proves the value was saved and not merely
    // held in memory.
    TSettings reloaded;
    reloaded.Load(TVelquarDB::Instance());
    EXPECT_EQ(reloaded.LogScale, window.cbLogScale->isChecked());
}

TEST_F(SettingsWindow, AdministratorCannotSetAProgramToRun) {
    Admin = true;
    // Notifications are enabled, so the greyed program controls can only be due to the
    // administrator flag.
    TSettings::Instance().Modify([](TSettingsValues& s) { s.NotificationEnabled = true; });
    TfmSettings& window = Open();
    window.cbNotifyExecFile->setChecked(true);
    EXPECT_FALSE(window.cbNotifyExecFile->isEnabled());
    EXPECT_FALSE(window.feNotifyExecFile->isEnabled());
}

TEST_F(SettingsWindow, WithoutHotKeysTheFieldsAreOffAndValuesKept) {
    HotKeys = false;
    TSettings::Instance().Modify([](TSettingsValues& s) { s.UsageHotkey = scAlt | 'U'; });
    TfmSettings& window = Open();
    EXPECT_FALSE(window.FGraphHotKey->isEnabled());
    EXPECT_FALSE(window.lbUsageHotkey->isEnabled());
    window.StoreSettings();
    // Greyed hot key fields must not clear the stored Alt+U when the window stores.
    EXPECT_EQ(TSettings::Instance().UsageHotkey, scAlt | 'U');
}

// The histogram and bar previews were plain squares with a scale of megabytes per second.
TEST_F(SettingsWindow, TrayIconPreviewsShowBarsAtAnyScale) {
    const TColor received = RGBToColor(220, 20, 20);
    // Three display formats, each with a red received colour; every tray icon kind must draw more
    // than two pixels of exactly that colour at 16 by 16.
    for (uint8_t format : {0, 2, 3}) {
        TSettings::Instance().Modify([&](TSettingsValues& s) {
            s.DisplayFormat = format;
            s.RecvColor = received;
        });
        TfmSettings& window = Open();
        for (int kind : {ikHistogram, ikThickBars, ikThinBars}) {
            const QImage image =
                window.cmbGraphIconKind->itemIcon(kind).pixmap(QSize(16, 16)).toImage();
            // Counts pixels whose RGB equals the received colour.
            int coloured = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    coloured += image.pixelColor(x, y).rgb() == ToQColor(received).rgb();
            EXPECT_GT(coloured, 2) << "format " << int(format) << ", kind " << kind;
        }
        Window.reset();
    }
}

// Controls the desktop cannot serve are greyed; the hot keys say how to get a keyboard device,
// in the program's language.
TEST_F(SettingsWindow, GreyedControls) {
    HotKeys = false;
    // The window is built while German is set; English is restored before the checks, while the
    // window keeps the tooltips it was built with.
    Language().SetLanguage(QStringLiteral("German"));
    TfmSettings& window = Open();
    Language().SetLanguage(QStringLiteral("English"));
    const QWidget* greyed[] = {window.cbDarkMode,   window.cmbTrayClick,  window.cmbTrayHover,
                               window.FGraphHotKey, window.lbGraphHotkey, window.FUsageHotKey};
    for (const QWidget* control : greyed)
        EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
    // The dark-mode box and the tray click combo are greyed without any tooltip; only the hot key
    // controls explain themselves.
    EXPECT_TRUE(window.cbDarkMode->toolTip().isEmpty());
    EXPECT_TRUE(window.cmbTrayClick->toolTip().isEmpty());
    for (const QWidget* control : std::initializer_list<const QWidget*>{
             window.FGraphHotKey, window.lbGraphHotkey, window.FUsageHotKey})
        EXPECT_NE(Language().Translate(control->toolTip()), control->toolTip())
            << "German: " << control->toolTip().toStdString();
    // The graph hot key's tooltip must contain "input".
    EXPECT_TRUE(window.FGraphHotKey->toolTip().contains(QStringLiteral("input")));
}

// Applications mode as the program leaves it: the setting, and the applications adapter active.
TEST_F(SettingsWindow, InApplicationsModeTheAdapterControlsAreGreyed) {
    TSettings::Instance().Modify([](TSettingsValues& s) { s.TrackMode = 1; });
    TfmSettings& window = Open();
    // Opening in applications mode leaves the applications adapter active.
    ASSERT_TRUE(Apps->Active());
    const QList<QWidget*> adapterControls = {window.lbMonIfs, window.btManageAdapters};
    for (const QWidget* control : adapterControls)
        EXPECT_FALSE(control->isEnabled()) << control->metaObject()->className();
    // Choosing adapters mode enables the adapter controls at once, before any Apply.
    window.rbModeAdapter->setChecked(true);
    for (const QWidget* control : adapterControls)
        EXPECT_TRUE(control->isEnabled()) << control->metaObject()->className();
}

// A font size of 0 (the graph's own size) reads as the number it is.
TEST_F(SettingsWindow, FontSizeZeroReadsZero) {
    TSettings::Instance().Modify([](TSettingsValues& s) { s.FontSize = 0; });
    TfmSettings& window = Open();
    // Zero is shown as the digit, not replaced by a special text, and stores back as 0.
    EXPECT_EQ(window.seFontSize->text(), "0");
    window.StoreSettings();
    EXPECT_EQ(TSettings::Instance().FontSize, 0);
}

// The window keeps one size whichever page is shown, from the start, in every language.
TEST_F(SettingsWindow, KeepsItsSizeOnEveryPage) {
    // For each language the size after the first show is the reference, and every page shown
    // afterwards must keep it.
    for (const char* language : {"English", "French", "German", "Russian", "Japanese"}) {
        Language().SetLanguage(QString::fromLatin1(language));
        TfmSettings& window = Open();
        FormFirstShow(window);
        window.show();
        // Lets pending layout and resize events run before the size is read.
        QApplication::processEvents();
        const QSize size = window.size();
        for (int page = 0; page < window.pcMain->count(); ++page) {
            window.pcMain->setCurrentIndex(page);
            QApplication::processEvents();
            EXPECT_EQ(window.size(), size)
                << language << ": " << window.pcMain->tabText(page).toStdString();
        }
        Window.reset();
    }
}

// A stored 100 must load as 100 and store back as 100, and no field may offer more than its
// setting holds.
TEST_F(SettingsWindow, NumericFieldsTakeTheirWholeRange) {
    // Both values are set to 100, the top of their spinbox ranges, to check that the range does
    // not cut a stored value down.
    TSettings::Instance().Modify([](TSettingsValues& s) {
        s.NotifySizeValue = 100;
        s.NotifyTimeValue = 100;
    });
    TfmSettings& window = Open();
    const struct {
        const char* Name;
        QSpinBox* Field;
        int Minimum;
        int Maximum;
    } cases[] = {
        {"size", window.seNotifyValue, 0, 100},
        {"time period", window.seNotifyTimeValue, 0, 100},
        {"opacity", window.seGraphOpacity, 10, 100},
        {"font size", window.seFontSize, 0, 100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.Field->minimum(), c.Minimum) << c.Name;
        EXPECT_EQ(c.Field->maximum(), c.Maximum) << c.Name;
    }
    EXPECT_EQ(window.seNotifyValue->value(), 100);
    EXPECT_EQ(window.seNotifyTimeValue->value(), 100);
    // The stored fields are unsigned, hence 100u.
    window.StoreSettings();
    EXPECT_EQ(TSettings::Instance().NotifySizeValue, 100u);
    EXPECT_EQ(TSettings::Instance().NotifyTimeValue, 100u);
}

// The window as the tray menu opens it, with the program's own services.
TEST_F(SettingsWindow, HotKeyFieldsAsTheProgramOpensThemFollowTheMachine) {
    // ShowSettings opens the window as the program does, with its own services; the QPointer turns
    // null when the window deletes itself.
    QPointer<TfmSettings> window = &ShowSettings();
    const bool supported = THotKeyGrabber::IsSupported();
    // The variable is set only by the namespace test below, where a keyboard device is expected to
    // exist.
    if (qEnvironmentVariableIsSet("VQ_EXPECT_KEYBOARD")) {
        EXPECT_TRUE(supported) << "the fake keyboard was not found";
    }
    for (QWidget* control : QList<QWidget*>{window->FGraphHotKey, window->lbGraphHotkey,
                                            window->FUsageHotKey, window->lbUsageHotkey})
        EXPECT_EQ(control->isEnabled(), supported);
    window->close();
    // Runs the pending deferred deletion, so the self-deleted window is gone before the check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
}

// The same with a keyboard: the test runs again in a mount namespace whose /dev holds one.
TEST(SettingsWithKeyboard, HotKeyFieldsAsTheProgramOpensThemAreEnabled) {
    // Mount namespaces and the /dev overlay need root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace with a fake keyboard";
    VQ_SKIP_IF_MISSING(ProgramsCannotStart());
    // Makes the mounts private, overlays /dev with a writable layer on a tmpfs, and creates an
    // empty event0 with a link to it under /dev/input/by-path. It then execs the test program,
    // passed as $0, to run only the hot key test above.
    const QString script = QStringLiteral(
        "set -e; mount --make-rprivate /; t=$(mktemp -d); mount -t tmpfs vq22 \"$t\"; "
        "mkdir \"$t/u\" \"$t/w\"; "
        "mount -t overlay vq22 -o lowerdir=/dev,upperdir=\"$t/u\",workdir=\"$t/w\" /dev; "
        "mkdir -p /dev/input/by-path; : > /dev/input/event0; "
        "ln -s ../event0 /dev/input/by-path/platform-vq-event-kbd; "
        "exec \"$0\" "
        "--gtest_filter=SettingsWindow.HotKeyFieldsAsTheProgramOpensThemFollowTheMachine");
    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VQ_EXPECT_KEYBOARD"), QStringLiteral("1"));
    run.setProcessEnvironment(environment);
    run.setProcessChannelMode(QProcess::MergedChannels);
    // Under sh -c the argument after the script becomes $0, which is how the script finds the test
    // program.
    run.start(QStringLiteral("unshare"),
              {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"), script,
               QCoreApplication::applicationFilePath()});
    if (!run.waitForStarted())
        GTEST_SKIP() << "unshare is not available";
    // Waits up to 120 seconds for the child to finish.
    ASSERT_TRUE(run.waitForFinished(120000));
    const QString output = QString::fromLocal8Bit(run.readAll());
    // Errors from mount or unshare mean the machine allows no namespace here, so the test is
    // skipped rather than failed.
    if (output.contains(QStringLiteral("mount:")) || output.contains(QStringLiteral("unshare:")))
        GTEST_SKIP() << "no mount namespace here: " << output.toStdString();
    EXPECT_EQ(run.exitCode(), 0) << output.toStdString();
    // The child must pass exactly one test, which confirms that the filter matched the hot key
    // test.
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}

TEST_F(SettingsWindow, AutostartBoxActsAtOnceAndShowsTheRealStateOnFailure) {
    TfmSettings& window = Open();
    window.cbAutoStart->setChecked(true);
    EXPECT_TRUE(AutoStart().IsEnabled());
    window.cbAutoStart->setChecked(false);
    EXPECT_FALSE(AutoStart().IsEnabled());

    TRecordingMessageSink sink;
    TMessageSinkScope scope(sink);
    // A plain file named .config in the temporary home is created in place of any directory, so
    // enabling autostart cannot write its entry.
    QFile blocker(Dir.filePath(QStringLiteral(".config")));
    QDir(blocker.fileName()).removeRecursively();
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    window.cbAutoStart->setChecked(true);
    // On failure the box unchecks itself to show the real state, and one message is raised.
    EXPECT_FALSE(window.cbAutoStart->isChecked());
    EXPECT_EQ(sink.Messages.size(), 1);
}

// Help is offered whatever the build; without a manual's address it says it is not configured.
TEST_F(SettingsWindow, HelpWithoutAManualSaysItIsNotConfigured) {
    // Only builds without a manual's address are tested here.
    if (!QStringLiteral(VQ_MANUAL_URL).isEmpty())
        GTEST_SKIP() << "this build has a manual's address";
    Language().SetLanguage(QStringLiteral("German"));
    TfmSettings& window = Open();
    EXPECT_TRUE(window.btHelp->isVisibleTo(&window));
    TRecordingMessageSink sink;
    TMessageSinkScope scope(sink);
    window.btHelp->click();
    ASSERT_EQ(sink.Messages.size(), 1);
    EXPECT_EQ(sink.Messages[0].Kind, TMessageBoxKind::mbInfo);
    // The message is checked in German, the language set before the window opened.
    EXPECT_EQ(sink.Messages[0].Text,
              QStringLiteral("Das Online-Handbuch ist in diesem Build nicht eingerichtet"));
}

// Where the capture helper is not installed, the mode's explanation says so, and does not send
// the user to the group velquar.
TEST_F(SettingsWindow, WithoutTheCaptureHelperApplicationsModeSaysItIsNotInstalled) {
    if (TProcessCollector::HelperInstalled())
        GTEST_SKIP() << "a capture helper is installed beside the test program";
    for (const char* language : {"English", "German"}) {
        Language().SetLanguage(QString::fromLatin1(language));
        TSettingsWindowServices services;
        services.Adapters = Adapters.get();
        // Built with only the adapter list set, unlike Open, so the refusal shown does not come
        // from the fixture's CaptureRefusal.
        TfmSettings window(services);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        EXPECT_FALSE(window.rbModeProcess->isEnabled());
        EXPECT_EQ(window.lbModeProcessUnavailable->text(),
                  Language().Translate(QStringLiteral("Applications cannot be monitored: the "
                                                      "capture helper velquar-capture is not "
                                                      "installed")))
            << language;
        EXPECT_FALSE(window.lbModeProcessUnavailable->text().contains(QStringLiteral("group")));
    }
    // The loop leaves German set, so the text is checked against its German translation.
    EXPECT_EQ(Language().Translate(QStringLiteral("Applications cannot be monitored: the capture "
                                                  "helper velquar-capture is not installed")),
              QStringLiteral("Anwendungen können nicht überwacht werden: Das "
                             "Mitschnitt-Hilfsprogramm velquar-capture ist nicht installiert"));
}

TEST_F(SettingsWindow, UnknownFontNameIsKept) {
    TSettings::Instance().Modify([](TSettingsValues& s) { s.FontName = "No Such Font 1234"; });
    TfmSettings& window = Open();
    // An unknown font selects no item, and storing keeps the name as it was.
    EXPECT_EQ(window.cmbFontName->currentIndex(), -1);
    window.StoreSettings();
    EXPECT_EQ(TSettings::Instance().FontName, QStringLiteral("No Such Font 1234"));
}

TEST_F(SettingsWindow, FontChangesReachThePreviewWithTheNextGraphChange) {
    TfmSettings& window = Open();
    window.show();
    const auto previewFontSize = [&] {
        return window.FHistogram->font().pointSize();
    };
    const int before = previewFontSize();
    // A new font size alone leaves the preview's font as it was.
    window.seFontSize->setValue(40);
    EXPECT_EQ(previewFontSize(), before);
    // Toggling minute ticks changes the graph, which brings the new font size into the preview.
    window.cbMinuteTicks->toggle();
    EXPECT_GT(previewFontSize(), before);
}

// A graph window that does nothing when raised, for the factory below.
class TFakeGraph : public TGraphWindow {
public:
    void BringToFront() override {}
};

TEST_F(SettingsWindow, ResetPositionForgetsPlacesAndReopensActiveGraphs) {
    QStringList opened;
    // The factory records each adapter name it is asked to open a graph for.
    SetGraphWindowFactory([&](TGraphWindowRequest request) -> std::unique_ptr<TGraphWindow> {
        opened.append(request.AdapterName);
        return std::make_unique<TFakeGraph>();
    });
    // Writes the adapters to the database, so the update below has ADAPTER rows to place.
    Adapters->SaveUsage();
    TSQLiteDBEx& db = TVelquarDB::Instance();
    const auto placed = [&] {
        TDBLock lock(db);
        int count = 0;
        db.WithStatement(QStringLiteral("SELECT COUNT(*) FROM ADAPTER WHERE GRAPH_TOP IS NOT "
                                        "NULL OR GRAPH_WIDTH IS NOT NULL"),
                         [&] { count = db.Next() ? db.FieldAsInteger(0) : -1; });
        return count;
    };
    {
        TDBLock lock(db);
        db.ExecSQL(QStringLiteral("UPDATE ADAPTER SET GRAPH_TOP = 10, GRAPH_WIDTH = 300"));
    }
    ASSERT_GT(placed(), 0);
    // Resetting positions must clear every stored top and width and reopen the graphs of the
    // active adapters.
    Open().btResetGraphClick();
    EXPECT_EQ(placed(), 0);
    // eth0 and apps are active; the router is inactive and gets no graph.
    EXPECT_EQ(opened, (QStringList{QStringLiteral("eth0"), QStringLiteral("apps")}));
    EXPECT_FALSE(Router->HasGraph());
    // The factory is process-wide, so it is put back for later tests.
    SetGraphWindowFactory(nullptr);
}

TEST_F(SettingsWindow, EveryWayOfClosingFreesTheWindow) {
    // The four ways: Escape, the close box, Cancel, and a mouse click on OK.
    const std::function<void(TfmSettings&)> ways[] = {
        [](TfmSettings& w) { QTest::keyClick(&w, Qt::Key_Escape); },
        [](TfmSettings& w) { w.close(); },
        [](TfmSettings& w) { w.btCancelClick(); },
        [](TfmSettings& w) { QTest::mouseClick(w.fmModalControls->btOK, Qt::LeftButton); },
    };
    for (const auto& close : ways) {
        Open();
        // Ownership passes to Qt; with delete-on-close set, the window must delete itself.
        QPointer<TfmSettings> window = Window.release();
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->show();
        close(*window);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(window.isNull());
        // Deletes the window only if it survived, since deleting a null pointer does nothing; this
        // keeps a failing case from leaking into the next.
        delete window.data();
    }
}

// --- peak-hour grid ----------------------------------------------------------------------------

class HourGrid : public SettingsWindow {
protected:
    // Returns an empty string when no row matches the day and hour.
    QString StoredStatus(int weekDay, int hour) {
        TSQLiteDBEx& db = TVelquarDB::Instance();
        TDBLock lock(db);
        QString status;
        db.WithStatement(
            QStringLiteral("SELECT STATUS FROM HOUR WHERE WEEK_DAY = %1 AND HOUR_DAY = %2")
                .arg(weekDay)
                .arg(hour),
            [&] {
                if (db.Next())
                    status = db.FieldAsString(0);
            });
        return status;
    }
    // Updates an existing row only; the fixture's database is expected to hold one row for each
    // day and hour.
    void Store(int weekDay, int hour, const char* status) {
        TSQLiteDBEx& db = TVelquarDB::Instance();
        TDBLock lock(db);
        db.ExecSQL(QStringLiteral("UPDATE HOUR SET STATUS = '%1' WHERE WEEK_DAY = %2 AND "
                                  "HOUR_DAY = %3")
                       .arg(QString::fromUtf8(status))
                       .arg(weekDay)
                       .arg(hour));
    }
    // Clicks the centre of the cell, clear of the lines it shares with its neighbours.
    void Click(THourDisplay& grid, int row, int hour, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mouseClick(&grid, button, {}, grid.CellRect(row, hour).center());
    }
};

TEST_F(HourGrid, SundayIsTheBottomRowAndMondayIsWrittenAsOne) {
    // Week day 0 is the bottom grid row, 6, while row 0 is stored as week day 1.
    Store(0, 23, "I");
    THourDisplay grid;
    grid.resize(600, 150);
    grid.LoadFromDatabase(TVelquarDB::Instance());
    EXPECT_EQ(grid.GetStatus(6, 23), hsIgnoreHour);
    Click(grid, 0, 5);
    // After clicking row 0 hour 5, the saved letter for week day 1 hour 5 must match the cell's
    // new status.
    grid.SaveToDatabase(TVelquarDB::Instance());
    EXPECT_EQ(QString(QChar::fromLatin1(HourStatusLetter(grid.GetStatus(0, 5)))),
              StoredStatus(1, 5));
}

TEST_F(HourGrid, ThreeClicksReturnTheCellAndSaveNothing) {
    THourDisplay grid;
    grid.resize(600, 150);
    grid.LoadFromDatabase(TVelquarDB::Instance());
    const THourStatus first = grid.GetStatus(2, 14);
    // Three clicks bring the cell back to its first status.
    for (int i = 0; i < 3; ++i)
        Click(grid, 2, 14);
    EXPECT_EQ(grid.GetStatus(2, 14), first);
    EXPECT_TRUE(grid.Modified());
    grid.SaveToDatabase(TVelquarDB::Instance());
    TDBLock lock(TVelquarDB::Instance());
    // The grid counts as modified, yet saving changes no row, because every cell equals what was
    // loaded.
    EXPECT_EQ(TVelquarDB::Instance().Changes(), 0);
}

TEST_F(HourGrid, DraggingPaintsTheFirstCellsNewStatus) {
    THourDisplay grid;
    grid.resize(600, 150);
    grid.SetStatus(1, 0, hsOnPeakHour);
    // Pressing the on-peak cell turns it into off-peak, and that new status is what the drag
    // paints.
    QTest::mousePress(&grid, Qt::LeftButton, {}, grid.CellRect(1, 0).center());
    for (int hour = 1; hour < 24; ++hour) {
        // A move event carries NoButton as its own button and LeftButton as the button held.
        QMouseEvent move(QEvent::MouseMove, grid.CellRect(1, hour).center(),
                         grid.mapToGlobal(grid.CellRect(1, hour).center()), Qt::NoButton,
                         Qt::LeftButton, {});
        QApplication::sendEvent(&grid, &move);
    }
    QTest::mouseRelease(&grid, Qt::LeftButton, {}, grid.CellRect(1, 23).center());
    for (int hour = 0; hour < 24; ++hour)
        EXPECT_EQ(grid.GetStatus(1, hour), hsOffPeakHour) << hour;
}

// Only the left button changes a cell; the right one neither changes it nor marks the grid
// modified.
TEST_F(HourGrid, RightButtonChangesNothing) {
    THourDisplay grid;
    grid.resize(600, 150);
    const THourStatus before = grid.GetStatus(3, 3);
    Click(grid, 3, 3, Qt::RightButton);
    EXPECT_EQ(grid.GetStatus(3, 3), before);
    EXPECT_FALSE(grid.Modified());
}

TEST_F(HourGrid, HoverShowsDayHoursAndStatus) {
    THourDisplay grid;
    grid.resize(600, 150);
    grid.SetStatus(1, 14, hsOffPeakHour);
    QTest::mouseMove(&grid, grid.CellRect(1, 14).center());
    QMouseEvent move(QEvent::MouseMove, grid.CellRect(1, 14).center(),
                     grid.mapToGlobal(grid.CellRect(1, 14).center()), Qt::NoButton, {}, {});
    QApplication::sendEvent(&grid, &move);
    // The text is the day name, the hour's range from :00 to :59, and the status on a second line.
    EXPECT_EQ(grid.InfoText(),
              THourDisplay::DayName(1) + QStringLiteral(" 14:00 - 14:59\nOff-peak"));
}

// The grid fills the control's whole height: no strip is kept below it.
TEST_F(HourGrid, TheGridFillsTheWholeHeight) {
    TfmSettings& window = Open();
    THourDisplay& grid = *window.FHourDisplay;
    grid.resize(grid.sizeHint());
    EXPECT_EQ(grid.CellRect(0, 0).top(), 0);
    // The bottom row must reach the last two pixels of the control.
    EXPECT_GE(grid.CellRect(6, 0).bottom(), grid.height() - 2);
}

TEST_F(HourGrid, SharedLinesBelongToTheLowerRowAndTheLeftHour) {
    THourDisplay grid;
    grid.resize(600, 150);
    int row = -1;
    int hour = -1;
    const QRect upper = grid.CellRect(2, 5);
    const QRect lower = grid.CellRect(3, 5);
    // A point on the horizontal line shared by rows 2 and 3 lies inside row 2's rectangle, yet
    // CellAt must give row 3.
    const QPoint onLine(upper.center().x(), lower.top());
    ASSERT_TRUE(upper.contains(onLine)) << "neighbours share their border line";
    ASSERT_TRUE(grid.CellAt(onLine, row, hour));
    EXPECT_EQ(row, 3);
    const QRect right = grid.CellRect(2, 6);
    ASSERT_TRUE(grid.CellRect(2, 5).contains(QPoint(right.left(), right.center().y())));
    // The vertical line shared by hours 5 and 6 belongs to hour 5.
    ASSERT_TRUE(grid.CellAt(QPoint(right.left(), right.center().y()), row, hour));
    EXPECT_EQ(hour, 5);
}

// --- hidden settings ---------------------------------------------------------------------------

TEST(HiddenValues, ConvertLikeTheEditorStoresThem) {
    // "0" and "false" read as false and "yes" as true; a text that is no integer gives the
    // fallback, and "-3" reads as -3.
    EXPECT_FALSE(HiddenBoolean(QStringLiteral("0"), true));
    EXPECT_TRUE(HiddenBoolean(QStringLiteral("yes"), true));
    EXPECT_FALSE(HiddenBoolean(QStringLiteral("false"), true));
    EXPECT_EQ(HiddenInteger(QStringLiteral("abc"), 5), 5);
    EXPECT_EQ(HiddenInteger(QStringLiteral("-3"), 0), -3);
}

// The row order follows from the edits below: 0 smooth graph, 1 mean samples, 2 decimals, 4 graph
// data file, 5 graph data period.
TEST_F(SettingsWindow, HiddenSettingsStoreWhatTheEditorHoldsOnClose) {
    TSettings::Instance().Modify([](TSettingsValues& s) { s.Hidden.MeanSamples = 10; });
    TfmHiddenSettings editor;
    QTableWidget& table = *editor.veHiddenSettings;
    // A row whose value differs from its default has a bold name.
    EXPECT_TRUE(table.item(1, 0)->font().bold()) << "mean samples differ from the default";
    EXPECT_FALSE(table.item(2, 0)->font().bold());
    // "abc" for mean samples stores 5 instead of the 10 set before, "x" gives 0 decimals, and 5000
    // is held to the period's limit of 3600.
    const struct {
        int Row;
        const char* Text;
    } edits[] = {{0, "0"}, {1, "abc"}, {2, "x"}, {5, "5000"}, {4, "/tmp/log.csv"}};
    for (const auto& e : edits)
        table.item(e.Row, 1)->setText(QString::fromUtf8(e.Text));
    editor.show();
    // The values are stored when the editor closes.
    editor.close();
    const THidden& h = TSettings::Instance().Hidden;
    EXPECT_FALSE(h.SmoothGraph);
    EXPECT_EQ(h.MeanSamples, 5u);
    EXPECT_EQ(h.NumberOfDecimals, 0);
    EXPECT_EQ(h.GraphDataPeriod, 3600);
    EXPECT_EQ(h.GraphDataFile, QStringLiteral("/tmp/log.csv"));
}

// "Mean samples" stores any integer as typed (its readers take any value); no integer keeps 5.
TEST_F(SettingsWindow, HiddenMeanSamplesStoreAnyInteger) {
    // -3 is stored as an unsigned 32-bit value, 4294967296 - 3 = 4294967293; "abc" keeps 5.
    const struct {
        const char* Typed;
        uint32_t Stored;
    } rows[] = {{"120", 120}, {"61", 61}, {"0", 0}, {"-3", 4294967293u}, {"abc", 5}};
    for (const auto& row : rows) {
        TfmHiddenSettings editor;
        editor.veHiddenSettings->item(1, 1)->setText(QString::fromUtf8(row.Typed));
        editor.show();
        editor.close();
        EXPECT_EQ(TSettings::Instance().Hidden.MeanSamples, row.Stored) << row.Typed;
    }
}

// Boolean rows show and offer the runtime's "True" and "False" in every language, and read
// them in any case or as a number; other texts keep the default.
TEST_F(SettingsWindow, HiddenBooleansAreTheRuntimesTrueAndFalseInEveryLanguage) {
    // German is set to show that the boolean texts stay "True" and "False", untranslated.
    Language().SetLanguage(QStringLiteral("German"));
    const struct {
        const char* Typed;
        bool Stored;
    } rows[] = {{"false", false}, {"TRUE", true}, {"0", false}, {"Nein", true}, {"Falsch", true}};
    for (const auto& row : rows) {
        TSettings::Instance().Modify([](TSettingsValues& s) {
            s.Hidden.SmoothGraph = true;
            s.Hidden.OriginAxis = false;
        });
        TfmHiddenSettings editor;
        QTableWidget& table = *editor.veHiddenSettings;
        // The booleans are reset before each row, so row 0 shows True and row 7 False.
        EXPECT_EQ(table.item(0, 1)->text(), QStringLiteral("True"));
        EXPECT_EQ(table.item(7, 1)->text(), QStringLiteral("False"));
        // The delegate's editor for a boolean cell is a combo offering True, then False.
        std::unique_ptr<QWidget> pickList(table.itemDelegate()->createEditor(
            table.viewport(), QStyleOptionViewItem(), table.model()->index(0, 1)));
        auto* combo = qobject_cast<QComboBox*>(pickList.get());
        ASSERT_NE(combo, nullptr);
        EXPECT_EQ(combo->itemText(0), QStringLiteral("True"));
        EXPECT_EQ(combo->itemText(1), QStringLiteral("False"));
        table.item(0, 1)->setText(QString::fromUtf8(row.Typed));
        editor.show();
        editor.close();
        EXPECT_EQ(TSettings::Instance().Hidden.SmoothGraph, row.Stored) << row.Typed;
        // Editing row 0 must leave row 7 as it was.
        EXPECT_FALSE(TSettings::Instance().Hidden.OriginAxis) << row.Typed;
    }
}

// The editor has no OK or Cancel: the close box and Escape both store what it holds.
TEST_F(SettingsWindow, HiddenSettingsStoreOnEveryWayOfClosing) {
    const struct {
        const char* Way;
        std::function<void(TfmHiddenSettings&)> Close;
    } ways[] = {
        {"close box",
         [](TfmHiddenSettings& editor) {
             editor.close();
         }},
        {"Escape",
         [](TfmHiddenSettings& editor) {
             QTest::keyClick(&editor, Qt::Key_Escape);
         }},
    };
    for (const auto& way : ways) {
        TSettings::Instance().Modify([](TSettingsValues& s) { s.Hidden.MeanSamples = 5; });
        TfmHiddenSettings editor;
        editor.veHiddenSettings->item(1, 1)->setText(QStringLiteral("9"));
        editor.show();
        // The editor shows no visible buttons, so closing is the only way it stores.
        for (const QAbstractButton* button : editor.findChildren<QAbstractButton*>())
            EXPECT_FALSE(button->isVisible()) << way.Way << ": " << button->text().toStdString();
        way.Close(editor);
        EXPECT_EQ(TSettings::Instance().Hidden.MeanSamples, 9u) << way.Way;
    }
}

// The window is as high as it should be and shows both columns whole, in every language.
TEST_F(SettingsWindow, HiddenSettingsShowBothColumnsInEveryLanguage) {
    // Every language the program offers, not just the two checked elsewhere.
    for (const QString& name : Language().GetLanguageNames()) {
        Language().SetLanguage(name);
        TfmHiddenSettings editor;
        FormFirstShow(editor);
        editor.show();
        // The height must be the editor's fixed kHeight, and the header must fit in the viewport
        // so that neither column is cut.
        EXPECT_EQ(editor.height(), TfmHiddenSettings::kHeight) << name.toStdString();
        EXPECT_LE(editor.veHiddenSettings->horizontalHeader()->length(),
                  editor.veHiddenSettings->viewport()->width())
            << name.toStdString() << ": both columns are in view";
    }
}

TEST(HiddenValues, GraphDataPeriodIsKeptInItsRange) {
    for (auto [text, expected] : {std::pair{"0", 1}, {"5000", 3600}, {"abc", 1}, {"60", 60}}) {
        // A fallback of 1 and a range of 1 to 3600 give "0" 1, "5000" 3600, "abc" 1 and "60" 60.
        EXPECT_EQ(std::clamp(HiddenInteger(QString::fromUtf8(text), 1), 1, 3600), expected);
    }
}

// --- looks -------------------------------------------------------------------------------------

// Every page in English and German. With VQ_SCREENSHOT_DIR set the pages are written there as
// PNG files; in any case no label, check box or button text may be cut.
TEST_F(SettingsWindow, EveryPageFitsItsTextsInEnglishAndGerman) {
    // Pictures are written only when the variable names a directory; the width checks run in any
    // case.
    const QString dir = qEnvironmentVariable("VQ_SCREENSHOT_DIR");
    for (const QString& language : {QStringLiteral("English"), QStringLiteral("German")}) {
        Language().SetLanguage(language);
        TfmSettings& window = Open();
        FormFirstShow(window);
        window.show();
        for (int page = 0; page < window.pcMain->count(); ++page) {
            window.pcMain->setCurrentIndex(page);
            QApplication::processEvents();
            if (!dir.isEmpty())
                window.grab().save(QDir(dir).filePath(
                    QStringLiteral("settings-%1-%2.png").arg(language).arg(page)));
            for (QAbstractButton* button :
                 window.pcMain->widget(page)->findChildren<QAbstractButton*>()) {
                // Hidden buttons and buttons without text are skipped; every other button must be
                // at least as wide as its minimum size hint.
                if (!button->isVisibleTo(&window) || button->text().isEmpty())
                    continue;
                EXPECT_GE(button->width(), button->minimumSizeHint().width())
                    << language.toStdString() << ": " << button->text().toStdString();
            }
            for (QLabel* label : window.pcMain->widget(page)->findChildren<QLabel*>())
                if (label->isVisibleTo(&window)) {
                    EXPECT_GE(label->width(), label->minimumSizeHint().width())
                        << language.toStdString() << ": " << label->text().toStdString();
                }
        }
        // The settings window is freed before the hidden-settings editor is checked in the same
        // language.
        Window.reset();
        TfmHiddenSettings hidden;
        FormFirstShow(hidden);
        hidden.show();
        if (!dir.isEmpty())
            hidden.grab().save(QDir(dir).filePath(QStringLiteral("hidden-%1.png").arg(language)));
        EXPECT_LE(hidden.veHiddenSettings->horizontalHeader()->length(),
                  hidden.veHiddenSettings->viewport()->width())
            << "both columns are in view";
    }
}

// The window opens with the focus where Ctrl+Tab turns the pages.
TEST_F(SettingsWindow, CtrlTabTurnsThePagesFromTheWindowAsItOpens) {
    TfmSettings& window = Open();
    window.show();
    // Activating the window gives it keyboard focus, so focusWidget is not null.
    QApplication::setActiveWindow(&window);
    QCoreApplication::processEvents();
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    // Ctrl+Tab from the widget focused at opening goes to the second page; Ctrl+Shift+Backtab
    // returns to the first.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(window.pcMain->currentIndex(), 1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab,
                    Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(window.pcMain->currentIndex(), 0);
}

} // namespace
