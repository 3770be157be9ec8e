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
    ASSERT_TRUE(WaitFor([&] { return !watcher.service.isEmpty(); }, 30000))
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

} // namespace
