// The program's windows as a window manager keeps them: which stay on top, where their boxes
// come up, and what a switch of the monitoring mode leaves monitored.
#include "Core.Adapters.h"
#include "Core.Lang.h"
#include "Core.MultiSync.h"
#include "ProgramSession.h"
#include "TestNamespaces.h"

#include <QRegularExpression>
#include <QScopeGuard>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace {

// Where the English settings window, on its first page at 1280 x 800, has the adapter mode
// button and Apply.
constexpr int kAdapterModeX = 44, kAdapterModeY = 313, kApplyX = 477, kApplyY = 593;

class WindowsProgram : public ProgramSession {
protected:
    WindowsProgram() { screenGeometry = QStringLiteral("1280x800x24"); }

    QString XProp(const QStringList& arguments) { return OnDisplay("xprop", arguments); }
    // The program with one adapter, in the language, under a window manager.
    void StartInLanguage(const QString& language, const QString& name) {
        ASSERT_NO_FATAL_FAILURE(SeedHome(
            QString("INSERT INTO ADAPTER (ID, NAME, DESC, KIND, ACTIVE) VALUES (1, 'test0', "
                    "'Test', 0, 1); INSERT INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES "
                    "('CurrLang', '%1');")
                .arg(language)));
        StartWindowManager();
        ASSERT_NO_FATAL_FAILURE(StartProgram(home->path(), name + language));
    }
    bool KeptAbove(const QString& window) {
        return XProp({"-id", window, "_NET_WM_STATE"}).contains("_NET_WM_STATE_ABOVE");
    }
    // The managed windows from the bottom to the top, as xdotool names them.
    QList<qulonglong> Stacking() {
        QList<qulonglong> windows;
        static const QRegularExpression id(QStringLiteral("0x[0-9a-f]+"));
        const QString list = XProp({"-root", "_NET_CLIENT_LIST_STACKING"});
        for (const auto& match : id.globalMatch(list))
            windows << match.captured().toULongLong(nullptr, 16);
        return windows;
    }
    bool Over(const QString& upper, const QString& lower) {
        const QList<qulonglong> windows = Stacking();
        return windows.indexOf(upper.toULongLong()) > windows.indexOf(lower.toULongLong());
    }
    // Activates the window and waits until the window manager has raised it over the other.
    bool ActivatedOver(const QString& window, const QString& other) {
        XDoTool({"windowactivate", "--sync", window});
        return WaitFor([&] { return Over(window, other); }, 5000);
    }
    // Clicks at a point of the window, in its own coordinates.
    void ClickAt(const QString& window, int x, int y) {
        XDoTool({"mousemove", "--window", window, QString::number(x), QString::number(y)});
        QTest::qWait(300);
        XDoTool({"click", "1"});
    }
};

// A graph window alone stays on top, while its setting says so. The usage report and the
// settings opened beside it are normal windows: the one activated comes up over the other, and
// another program's window over both, also once the graph window is gone.
class StackingProgram : public WindowsProgram {
protected:
    void Stacking(const QString& language) {
        Language().SetLanguage(language);
        ASSERT_NO_FATAL_FAILURE(Stack(language));
        Language().SetLanguage("English");
    }
    void Stack(const QString& language) {
        ASSERT_NO_FATAL_FAILURE(StartInLanguage(language, "stacking-test-"));

        ASSERT_NO_FATAL_FAILURE(Click("Test"));
        const QString graph = Window("Test");
        ASSERT_FALSE(graph.isEmpty()) << "the graph window did not open";
        EXPECT_TRUE(WaitFor([&] { return KeptAbove(graph); }, 5000));
        ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("Usage Report")));
        const QString report = Window(Language().Translate("Usage Report for"));
        ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("Settings...")));
        const QString settings = Window(Language().Translate("Settings"));
        ASSERT_FALSE(report.isEmpty() || settings.isEmpty()) << "report or settings did not open";
        QTest::qWait(1500);
        Screenshot("stacking-graph-report-settings-" + language + ".png");
        EXPECT_FALSE(KeptAbove(report));
        EXPECT_FALSE(KeptAbove(settings));

        // Another program's window, activated, comes up over both; the graph stays over it.
        QProcess other;
        other.setProcessEnvironment(ChildEnvironment("VelquarTester"));
        other.start("xmessage", {"-name", "other", "-geometry", "+200+150", "Another program"});
        const QString otherWindow = Window("other");
        ASSERT_FALSE(otherWindow.isEmpty()) << "xmessage did not open";
        EXPECT_TRUE(ActivatedOver(otherWindow, report));
        EXPECT_TRUE(Over(otherWindow, settings));
        EXPECT_TRUE(Over(graph, otherWindow));
        Screenshot("stacking-other-program-" + language + ".png");

        // With the graph window closed, the one activated comes up over the other.
        XDoTool({"windowactivate", "--sync", graph});
        XDoTool({"key", "alt+F4"});
        EXPECT_TRUE(WaitFor(
            [&] {
                return XDoTool({"search", "--onlyvisible", "--name", "^Test"}).isEmpty();
            },
            10000))
            << "the graph window did not close";
        EXPECT_TRUE(ActivatedOver(settings, report));
        EXPECT_TRUE(ActivatedOver(report, settings));
        EXPECT_TRUE(ActivatedOver(otherWindow, report));
        Screenshot("stacking-after-graph-" + language + ".png");
        other.kill();
        other.waitForFinished(3000);

        ASSERT_NO_FATAL_FAILURE(ExitProgram());
    }
};

TEST_F(StackingProgram, OnlyTheGraphWindowStaysOnTop) {
    if (QStandardPaths::findExecutable("openbox").isEmpty() ||
        QStandardPaths::findExecutable("xprop").isEmpty() ||
        QStandardPaths::findExecutable("xmessage").isEmpty())
        GTEST_SKIP() << "openbox, xprop or xmessage is not installed";
    ASSERT_NO_FATAL_FAILURE(Stacking("German"));
    if (!ScreenshotsWanted())
        return;
    // Each run needs a window manager, a bus and an X server of its own.
    ProgramSession::TearDown();
    IndicatorSession::SetUp();
    ASSERT_NO_FATAL_FAILURE(Stacking("Japanese"));
}

// A single-instance lock file that cannot be opened (here a symbolic link, which is never
// followed) is told in an error box before anything else, and the program then ends.
TEST_F(WindowsProgram, ALockFileThatCannotBeOpenedIsToldAndTheProgramEnds) {
    ASSERT_NO_FATAL_FAILURE(SeedHome("INSERT INTO ADAPTER (ID, NAME, DESC, KIND, ACTIVE) VALUES "
                                     "(1, 'test0', 'Test', 0, 1)"));
    const QString lockPath = QString::fromLatin1(TMultiSync::kDefaultLockPath);
    QFile::remove(lockPath);
    ASSERT_TRUE(QFile::link(QStringLiteral("/tmp/velquar-elsewhere"), lockPath));
    const auto removeLink = qScopeGuard([&] { QFile::remove(lockPath); });
    StartWindowManager();
    QProcessEnvironment env = ChildEnvironment("VelquarTester");
    env.insert("HOME", home->path());
    probe.setProcessEnvironment(env);
    probe.start(VQ_PROGRAM, {});
    ASSERT_TRUE(probe.waitForStarted(10000));

    const QString box = Window("Velquar$");
    ASSERT_FALSE(box.isEmpty()) << "no error box";
    QTest::qWait(1000);
    Screenshot("lock-file-error.png");
    XDoTool({"windowactivate", "--sync", box});
    XDoTool({"key", "--window", box, "Return"});
    ASSERT_TRUE(probe.waitForFinished(15000)) << "the program did not end";
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 1) << probe.readAllStandardError().toStdString();
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/velquar-elsewhere")));
}

// Where windows come up on a screen of 1280 x 800: the settings in the middle, with the whole
// title bar on the screen; the report where the window manager puts it, whether the language
// widens windows or not; Reset over the report and Setup Quota over My Quota centred on them, by
// their frames. In French Setup Quota came up 29.5 pixels right of My Quota's middle, and in
// Japanese Reset 9.5 pixels left of the report's; Qt centred every dialog some 20 pixels high.
class PlacementProgram : public WindowsProgram {
protected:
    struct TOver {
        std::string Dialog;
        QRect Frame, OwnerFrame;
    };
    struct TPlaced {
        QRect Report, Settings;
        bool ReportPlacedByProgram = false;
        std::vector<TOver> Dialogs;
    };
    // The window with the frame the window manager put around it.
    QRect Frame(const QString& window) {
        const QString info = OnDisplay("xwininfo", {"-id", window});
        const auto value = [&](const QString& name) {
            return QRegularExpression(name + R"(:\s+(-?\d+))").match(info).captured(1).toInt();
        };
        const QStringList extents = XProp({"-id", window, "_NET_FRAME_EXTENTS"})
                                        .section('=', 1)
                                        .split(',', Qt::SkipEmptyParts);
        if (extents.size() != 4)
            return {};
        const int left = extents[0].toInt(), right = extents[1].toInt(), top = extents[2].toInt(),
                  bottom = extents[3].toInt();
        return QRect(value("Absolute upper-left X") - left, value("Absolute upper-left Y") - top,
                     value("Width") + left + right, value("Height") + top + bottom);
    }
    // The frame once the window is mapped, framed and no longer moves or changes its size.
    QRect SettledFrame(const QString& window) {
        QRect last;
        QElapsedTimer timer;
        timer.start();
        for (int same = 0; same < 3 && timer.elapsed() < 30000;) {
            QTest::qWait(300);
            const QRect frame = Frame(window);
            same = frame.isValid() && frame == last ? same + 1 : 0;
            last = frame;
        }
        return last;
    }
    // Opens the dialog titled so with the keys or the click given, over its owner, and closes it.
    void OpenOver(const QString& owner, const std::string& name, const char* title,
                  const std::function<void()>& open, TPlaced& placed) {
        XDoTool({"windowactivate", "--sync", owner});
        open();
        const QString dialog = Window(Language().Translate(QString::fromLatin1(title)) + "$");
        ASSERT_FALSE(dialog.isEmpty()) << title << " did not open";
        placed.Dialogs.push_back({name, SettledFrame(dialog), SettledFrame(owner)});
        Screenshot(QString("placement-%1-%2.png")
                       .arg(QString::fromStdString(name), Language().LanguageName()));
        XDoTool({"windowactivate", "--sync", dialog});
        XDoTool({"key", "Escape"});
        EXPECT_TRUE(WaitFor(
            [&] {
                return XDoTool({"search", "--onlyvisible", "--name", dialog}).isEmpty();
            },
            10000));
    }
    void Open(const QString& language, TPlaced& placed) {
        Language().SetLanguage(language);
        ASSERT_NO_FATAL_FAILURE(StartInLanguage(language, "placement-"));
        ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("Settings...")));
        const QString settings = Window(Language().Translate("Settings"));
        ASSERT_FALSE(settings.isEmpty()) << "the settings did not open";
        placed.Settings = SettledFrame(settings);
        ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("Usage Report")));
        const QString report = Window(Language().Translate("Usage Report for"));
        ASSERT_FALSE(report.isEmpty()) << "the usage report did not open";
        placed.Report = SettledFrame(report);
        placed.ReportPlacedByProgram =
            XProp({"-id", report, "WM_NORMAL_HINTS"}).contains("specified location");
        Screenshot("placement-report-settings-" + language + ".png");
        // Reset, the third button of the report's tool bar, where it stands in that language.
        const int resetX = language == "German"     ? 187
                           : language == "Japanese" ? 142
                           : language == "French"   ? 204
                                                    : 140;
        ASSERT_NO_FATAL_FAILURE(OpenOver(
            report, "reset", "Velquar", [&] { ClickAt(report, resetX, 14); }, placed));
        ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("Quota...")));
        const QString quota = Window(Language().Translate("My Quota"));
        ASSERT_FALSE(quota.isEmpty()) << "My Quota did not open";
        // Its Settings... button has the focus.
        ASSERT_NO_FATAL_FAILURE(OpenOver(
            quota, "setup-quota", "Setup Quota",
            [&] {
                XDoTool({"key", "space"});
            },
            placed));
        ASSERT_NO_FATAL_FAILURE(ExitProgram());
    }
    void TearDown() override {
        WindowsProgram::TearDown();
        Language().SetLanguage("English");
    }
};

QPointF CentreOf(const QRect& box) {
    return {box.x() + box.width() / 2.0, box.y() + box.height() / 2.0};
}

TEST_F(PlacementProgram, DialogsCentredOnTheirWindowsSettingsOnTheScreenTheReportLeftToTheWM) {
    if (QStandardPaths::findExecutable("openbox").isEmpty() ||
        QStandardPaths::findExecutable("xprop").isEmpty() ||
        QStandardPaths::findExecutable("xwininfo").isEmpty())
        GTEST_SKIP() << "openbox, xprop or xwininfo is not installed";
    const QStringList languages = {"English", "German", "Japanese", "French"};
    for (const QString& language : languages) {
        SCOPED_TRACE(language.toStdString());
        if (language != languages.first()) {
            // Each run needs a window manager, a bus and an X server of its own.
            ProgramSession::TearDown();
            IndicatorSession::SetUp();
        }
        TPlaced placed;
        ASSERT_NO_FATAL_FAILURE(Open(language, placed));
        const QRect report = placed.Report, settings = placed.Settings;
        ASSERT_TRUE(report.isValid() && settings.isValid()) << "no frame";
        EXPECT_GE(settings.top(), 0) << "the title bar above the screen";
        const QPointF middle(640, 400), off = CentreOf(settings) - middle;
        EXPECT_LE(std::abs(off.x()), 1) << "at " << settings.x();
        if (settings.height() <= 800) {
            EXPECT_LE(std::abs(off.y()), 1) << "at " << settings.y();
        }
        EXPECT_FALSE(placed.ReportPlacedByProgram)
            << "the report at " << report.x() << "," << report.y() << ", " << report.width()
            << " wide";
        for (const TOver& over : placed.Dialogs) {
            const QPointF offset = CentreOf(over.Frame) - CentreOf(over.OwnerFrame);
            EXPECT_TRUE(std::abs(offset.x()) <= 1 && std::abs(offset.y()) <= 1)
                << over.Dialog << " " << offset.x() << ", " << offset.y() << " off the middle";
        }
    }
}

// The router dialog confirmed with no WAN interface: its error box comes up over it, whole on
// the screen, in every language and on a small and a large screen.
struct TRouterBoxCase {
    const char* Language;
    const char* Screen;
};

void PrintTo(const TRouterBoxCase& c, std::ostream* out) {
    *out << c.Language << " at " << c.Screen;
}

class RouterBoxProgram : public WindowsProgram,
                         public ::testing::WithParamInterface<TRouterBoxCase> {
protected:
    RouterBoxProgram() { screenGeometry = QString(GetParam().Screen) + "x24"; }
    void TearDown() override {
        WindowsProgram::TearDown();
        Language().SetLanguage("English");
    }
    // Presses the key in the window, as often as asked.
    void Press(const QString& window, const QString& key, int times = 1) {
        XDoTool({"windowactivate", "--sync", window});
        for (int i = 0; i < times; ++i) {
            XDoTool({"key", "--window", window, key});
            QTest::qWait(200);
        }
    }
};

TEST_P(RouterBoxProgram, TheErrorBoxComesUpOverTheRouterDialog) {
    const QString language = GetParam().Language;
    Language().SetLanguage(language);
    ASSERT_NO_FATAL_FAILURE(SeedHome(
        QString("INSERT INTO ADAPTER (ID, NAME, DESC, KIND, ACTIVE) VALUES (1, 'test0', 'Test', "
                "0, 1); INSERT INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('CurrLang', '%1');")
            .arg(language)));
    StartWindowManager();
    ASSERT_NO_FATAL_FAILURE(
        StartProgram(home->path(), "router-box-" + language + GetParam().Screen));
    ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("Settings...")));
    const QString settings = Window(Language().Translate("Settings"));
    ASSERT_FALSE(settings.isEmpty()) << "the settings did not open";
    QTest::qWait(1000);
    // Away from the middle of the screen, where a dialog would come up all the same.
    XDoTool({"windowmove", "--sync", settings, "0", "30"});
    QTest::qWait(500);
    // From the page control past the options above the adapter list to the button beside it.
    Press(settings, "Tab", 7);
    Press(settings, "space");
    const QString adapters = Window(Language().Translate("All Connections"));
    ASSERT_FALSE(adapters.isEmpty()) << "the adapters dialog did not open";
    QTest::qWait(1000);
    // From OK back to the button before it, Router Monitoring.
    Press(adapters, "shift+Tab");
    Press(adapters, "space");
    const QString router = Window(Language().Translate("Router"));
    ASSERT_FALSE(router.isEmpty()) << "the router dialog did not open";
    QTest::qWait(5000);
    Press(router, "Return");
    const QString box = Window("Velquar$");
    ASSERT_FALSE(box.isEmpty()) << "no error box";
    QTest::qWait(1000);
    Screenshot(QString("router-box-%1-%2.png").arg(language, GetParam().Screen));

    const QStringList screen = QString(GetParam().Screen).split('x');
    const QRect whole(0, 0, screen[0].toInt(), screen[1].toInt());
    // Each comes up over the window it belongs to, whole on the screen.
    const QList<std::pair<QString, QString>> pairs = {
        {adapters, settings}, {router, adapters}, {box, router}};
    for (const auto& [window, owner] : pairs) {
        const QRect shown = Geometry(window), below = Geometry(owner);
        EXPECT_TRUE(whole.contains(shown)) << window.toStdString() << " is off the screen";
        EXPECT_LE(std::abs(shown.center().x() - below.center().x()), 20)
            << "at " << shown.x() << ", " << shown.width() << " wide, over a window at "
            << below.x() << ", " << below.width() << " wide";
    }
    Press(box, "Return");
    Press(router, "Escape");
    ASSERT_NO_FATAL_FAILURE(ExitProgram());
}

// Two runs of the table: a case takes some twenty seconds. The languages whose windows are
// widened, on both screens, and the others.
std::string RouterBoxCaseName(const ::testing::TestParamInfo<TRouterBoxCase>& info) {
    return std::string(info.param.Language) + "_" + info.param.Screen;
}

INSTANTIATE_TEST_SUITE_P(Widened, RouterBoxProgram,
                         ::testing::Values(TRouterBoxCase{"German", "1600x1000"},
                                           TRouterBoxCase{"German", "1280x800"},
                                           TRouterBoxCase{"Russian", "1600x1000"},
                                           TRouterBoxCase{"Russian", "1280x800"}),
                         RouterBoxCaseName);

INSTANTIATE_TEST_SUITE_P(Unwidened, RouterBoxProgram,
                         ::testing::Values(TRouterBoxCase{"English", "1280x800"},
                                           TRouterBoxCase{"Japanese", "1600x1000"},
                                           TRouterBoxCase{"French", "1280x800"}),
                         RouterBoxCaseName);

// Started in applications mode on a computer whose link has the default gateway, then switched
// to adapter mode in the settings: that link is monitored at once, as a first start in adapter
// mode would monitor it.
class ModeSwitchProgram : public WindowsProgram {
protected:
    void TearDown() override {
        WindowsProgram::TearDown();
        if (!peer.isEmpty())
            QProcess::execute("ip", {"netns", "delete", peer});
    }
    // vqw0 here, its peer in a namespace of its own, and the default route through it.
    bool MakeLink() {
        peer = TestNamespaceName(QStringLiteral("winmode"));
        const QList<QStringList> commands = {
            {"link", "set", "lo", "up"},
            {"netns", "add", peer},
            {"link", "add", "vqw0", "type", "veth", "peer", "name", "vqw1", "netns", peer},
            {"addr", "add", "10.214.9.1/24", "dev", "vqw0"},
            {"link", "set", "vqw0", "up"},
            {"-n", peer, "addr", "add", "10.214.9.2/24", "dev", "vqw1"},
            {"-n", peer, "link", "set", "vqw1", "up"},
            {"route", "add", "default", "via", "10.214.9.2"}};
        return std::all_of(commands.begin(), commands.end(), [](const QStringList& command) {
            return QProcess::execute("ip", command) == 0;
        });
    }
    // UDP datagrams from the peer to this side, in bytes.
    void Carry(int bytes) {
        QProcess::execute("ip", {"netns", "exec", peer, "python3", "-c",
                                 "import socket,sys\n"
                                 "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                 "for _ in range(int(sys.argv[1])//1000): "
                                 "s.sendto(b'v'*1000,('10.214.9.1',9))",
                                 QString::number(bytes)});
    }

    QString peer;
};

TEST_F(ModeSwitchProgram, ToAdaptersMonitorsTheLinkWithTheGateway) {
    if (QStandardPaths::findExecutable("python3").isEmpty())
        GTEST_SKIP() << "python3 is not installed";
    ASSERT_TRUE(MakeLink()) << "cannot make a link with a default gateway";
    // As a first start in applications mode leaves it: the link known and off.
    ASSERT_NO_FATAL_FAILURE(SeedHome(
        QString("INSERT INTO ADAPTER (ID, NAME, DESC, KIND, ACTIVE) VALUES (1, 'vqw0', 'Test "
                "link', 0, 0), (2, '%1', 'Applications', 3, 1);"
                "INSERT INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('TrackMode', 1), "
                "('TrayHover', 6);")
            .arg(ApplicationsAdapterName)));
    StartWindowManager();
    ASSERT_NO_FATAL_FAILURE(StartProgram(home->path(), "mode-switch-test"));
    EXPECT_EQ(MenuItems(connection, *item).count("Test link"), 0u);
    Carry(3000000);

    ASSERT_NO_FATAL_FAILURE(Click("Settings..."));
    const QString settings = Window("Settings");
    ASSERT_FALSE(settings.isEmpty()) << "the settings did not open";
    QTest::qWait(1500);
    Screenshot("mode-switch-before.png");
    ClickAt(settings, kAdapterModeX, kAdapterModeY);
    QTest::qWait(1000);
    Screenshot("mode-switch-adapters.png");
    ClickAt(settings, kApplyX, kApplyY);
    EXPECT_TRUE(WaitFor([&] { return MenuItems(connection, *item).count("Test link") > 0; }, 10000))
        << "the link is not monitored";
    Carry(1000000);
    QTest::qWait(2500);
    ASSERT_NO_FATAL_FAILURE(ExitProgram());

    TVelquarDB db(home->filePath(".config/Harrowgleam/Velquar"));
    TDBLock lock(db);
    int64_t received = -1;
    db.WithStatement(
        "SELECT IFNULL(SUM(DATA_IN), 0) FROM USAGE JOIN ADAPTER ON ADAPTER.ID = ADAPTER_ID "
        "WHERE NAME = 'vqw0'",
        [&] { received = db.Next() ? db.FieldAsInt64(0) : -1; });
    // What came after the switch, and not what came before it.
    EXPECT_GE(received, 1000000);
    EXPECT_LT(received, 3000000);
}

} // namespace
