// The real indicator library under a virtual X server and a private D-Bus session: a small
// status-notifier watcher here receives the item, reads its icon and clicks its menu.
#include "IndicatorSession.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

using TrayIndicatorIntegration = IndicatorSession;

TEST_F(TrayIndicatorIntegration, ItemAppearsAndItsMenuTriggersActions) {
    QDBusConnection connection = QDBusConnection::connectToBus(address, "tray-test");
    ASSERT_TRUE(connection.isConnected());
    ASSERT_TRUE(StartWatcher(connection));

    QTemporaryDir iconRoot;
    probe.setProcessEnvironment(ChildEnvironment("TrayTester"));
    probe.start(VQ_TRAY_PROBE, {iconRoot.path()});
    QString shown = FirstLine(probe, 60000);
    if (shown == "unavailable")
        GTEST_SKIP() << "the application-indicator library is not installed";
    ASSERT_TRUE(shown.startsWith("shown ")) << shown.toStdString();
    ASSERT_TRUE(WaitFor([&] { return !watcher.service.isEmpty(); }, kStartUpMs))
        << "the indicator never registered with the watcher";

    QDBusInterface item(watcher.service, watcher.path, "org.kde.StatusNotifierItem", connection);
    QString themePath = item.property("IconThemePath").toString();
    QString iconName = item.property("IconName").toString();
    EXPECT_EQ(themePath, iconRoot.path() + "/appindicators-traytester/");
    EXPECT_TRUE(QFileInfo::exists(themePath + iconName + ".png")) << iconName.toStdString();

    std::map<QString, int> ids = MenuItems(connection, item);
    ASSERT_TRUE(ids.count("Usage Report") && ids.count("Exit"));
    ClickMenuItem(connection, item, ids["Usage Report"]);
    ASSERT_TRUE(WaitFor([&] { return probe.canReadLine(); }, 30000));
    EXPECT_EQ(QString::fromUtf8(probe.readLine()).trimmed(), "triggered Usage Report");
    ClickMenuItem(connection, item, ids["Exit"]);
    ASSERT_TRUE(probe.waitForFinished(30000));
    EXPECT_TRUE(QString::fromUtf8(probe.readAll()).contains("triggered Exit"));
    EXPECT_FALSE(QFileInfo::exists(themePath + iconName + ".png")) << "icon file removed at exit";
    EXPECT_TRUE(QDir(themePath).exists());
}

// GTK must not probe OpenGL: that would load the GL driver (tens of megabytes) for nothing.
TEST_F(TrayIndicatorIntegration, StartingTheIndicatorLoadsNoGLDriver) {
    QTemporaryDir iconRoot;
    QProcessEnvironment env = ChildEnvironment("TrayTester");
    env.remove("GDK_GL");
    probe.setProcessEnvironment(env);
    probe.start(VQ_TRAY_PROBE, {iconRoot.path(), "--report-gl"});
    const QString report = FirstLine(probe, 60000);
    if (report == "unavailable")
        GTEST_SKIP() << "the application-indicator library is not installed";
    EXPECT_EQ(report, "gl-driver no GDK_GL=") << "and GDK_GL is not left to child programs";
    EXPECT_TRUE(probe.waitForFinished(30000));
}

// The program's event loop is Qt's own: GLib's sources (GTK's X connection among them) run
// only when they have work, so a pass of the loop with nothing for them leaves them alone. On
// GLib's loop every pass iterated them, and read GTK's X connection twice.
TEST_F(TrayIndicatorIntegration, IdlePassesOfTheEventLoopLeaveGLibAlone) {
    QTemporaryDir iconRoot;
    probe.setProcessEnvironment(ChildEnvironment("TrayTester"));
    probe.start(VQ_TRAY_PROBE, {iconRoot.path(), "--idle-iterations"});
    const QString shown = FirstLine(probe, 60000);
    if (shown == "unavailable")
        GTEST_SKIP() << "the application-indicator library is not installed";
    ASSERT_TRUE(shown.startsWith("shown ")) << shown.toStdString();
    const QStringList report = FirstLine(probe, 60000).split(' ');
    ASSERT_EQ(report.size(), 4) << report.join(' ').toStdString();
    const int iterations = report[1].toInt();
    const int passes = report[3].toInt();
    ASSERT_GE(passes, 10) << "the probe's timer hardly ran";
    EXPECT_LT(iterations, passes / 2)
        << iterations << " GLib iterations in " << passes << " passes";
    EXPECT_TRUE(probe.waitForFinished(30000));
}

// No status-notifier host on the bus, an XEmbed tray instead: tint2's panel under openbox, started
// once openbox manages the screen (tint2 waits for a window manager, which starts late on a
// loaded machine). The probe starts, and its icon shows in the tray.
class XEmbedTray : public TrayIndicatorIntegration {
protected:
    void SetUp() override {
        TrayIndicatorIntegration::SetUp();
        if (IsSkipped())
            return;
        for (const char* tool : {"openbox", "tint2", "xdotool", "xprop"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                GTEST_SKIP() << tool << " is not installed";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", ":" + display);
        env.insert("HOME", home.path());
        for (QProcess* process : {&windowManager, &tray})
            process->setProcessEnvironment(env);
        windowManager.start("openbox", {});
        ASSERT_TRUE(WaitFor([&] { return WindowManagerRuns(); }, kStartUpMs))
            << "openbox did not start: " << Ended(windowManager);
        tray.start("tint2", {"-c", "/etc/xdg/tint2/tint2rc"});
        ASSERT_TRUE(WaitFor(
            [&] {
                return !XDoTool({"search", "--classname", "^tint2$"}).isEmpty();
            },
            kStartUpMs))
            << "tint2 showed no panel: " << Ended(tray) << "; openbox " << Ended(windowManager);

        probe.setProcessEnvironment(ChildEnvironment("TrayTester"));
        probe.start(VQ_TRAY_PROBE, {iconRoot.path()});
        const QString shown = FirstLine(probe, 60000);
        if (shown == "unavailable")
            GTEST_SKIP() << "the application-indicator library is not installed";
        ASSERT_TRUE(shown.startsWith("shown ")) << shown.toStdString();
        ASSERT_TRUE(WaitFor(
            [&] {
                icon = EmbeddedIcon();
                return !icon.isEmpty();
            },
            kStartUpMs))
            << "the icon never showed in the tray";
    }
    // How a helper program fared, for a message.
    static std::string Ended(QProcess& process) {
        const QByteArray errors = process.readAllStandardError().right(500);
        if (process.state() != QProcess::NotRunning)
            return "running; " + errors.toStdString();
        return "ended with " + std::to_string(process.exitCode()) + "; " + errors.toStdString();
    }
    void TearDown() override {
        TrayIndicatorIntegration::TearDown();
        for (QProcess* process : {&tray, &windowManager}) {
            process->kill();
            process->waitForFinished(3000);
        }
    }

    // The icon's window while it shows in the tray, else empty.
    QString EmbeddedIcon() { return XDoTool({"search", "--onlyvisible", "--name", "^Velquar$"}); }

    // Clicks the icon, waits for its menu and picks an item with the keyboard.
    bool PickMenuItem(const QString& keys) {
        auto probeWindows = [&] {
            return XDoTool({"search", "--onlyvisible", "--classname", "^vq_tray_probe$"})
                .split('\n', Qt::SkipEmptyParts)
                .size();
        };
        const qsizetype before = probeWindows();
        XDoTool({"mousemove", "--window", icon, "5", "5", "click", "1"});
        if (!WaitFor([&] { return probeWindows() > before; }, 5000))
            return false;
        XDoTool({"key", keys, "Return"});
        return true;
    }

    QTemporaryDir home, iconRoot;
    QProcess windowManager, tray;
    QString icon;
};

TEST_F(XEmbedTray, WithoutANotifierHostTheIconEmbedsCleanlyAndItsMenuWorks) {
    ASSERT_TRUE(PickMenuItem("Down")) << "no menu opened on a click";
    ASSERT_TRUE(WaitFor([&] { return probe.canReadLine(); }, 5000));
    EXPECT_EQ(QString::fromUtf8(probe.readLine()).trimmed(), "triggered Show Graph");
    ASSERT_TRUE(PickMenuItem("Up"));
    ASSERT_TRUE(probe.waitForFinished(kStartUpMs));
    EXPECT_TRUE(QString::fromUtf8(probe.readAll()).contains("triggered Exit"));
    const QByteArray errors = probe.readAllStandardError();
    EXPECT_EQ(probe.exitCode(), 0) << errors.toStdString();
    ExpectNoGLibMessages(errors);
}

// A host that comes up later takes the item over, and the tray icon goes.
TEST_F(XEmbedTray, ANotifierHostComingLaterTakesTheIconOver) {
    QDBusConnection connection = QDBusConnection::connectToBus(address, "tray-later");
    ASSERT_TRUE(StartWatcher(connection));
    ASSERT_TRUE(WaitFor([&] { return !watcher.service.isEmpty(); }, 10000))
        << "the indicator never registered with the watcher";
    EXPECT_TRUE(WaitFor([&] { return EmbeddedIcon().isEmpty(); }, 5000)) << "the tray icon stayed";

    QDBusInterface item(watcher.service, watcher.path, "org.kde.StatusNotifierItem", connection);
    ASSERT_TRUE(ClickTrayMenuItem(connection, item, "Exit"));
    ASSERT_TRUE(probe.waitForFinished(kStartUpMs));
    ExpectNoGLibMessages(probe.readAllStandardError());
}

} // namespace
