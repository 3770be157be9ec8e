// The real indicator library under a virtual X server and a private D-Bus session: a small
// status-notifier watcher here receives the item, reads its icon and clicks its menu.
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>

namespace {

class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ HostRegistered)
    Q_PROPERTY(int ProtocolVersion READ Protocol)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ Items)
public:
    QString service, path;
    bool HostRegistered() const { return true; }
    int Protocol() const { return 0; }
    QStringList Items() const { return service.isEmpty() ? QStringList() : QStringList{service}; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& item, const QDBusMessage& message) {
        service = message.service();
        path = item.startsWith('/') ? item : QStringLiteral("/StatusNotifierItem");
    }
    void RegisterStatusNotifierHost(const QString&) {}
};

bool WaitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Reads one line the child prints on stdout (a display number, a bus address).
QString FirstLine(QProcess& process, int ms) {
    WaitFor([&] { return process.canReadLine(); }, ms);
    return QString::fromUtf8(process.readLine()).trimmed();
}

// Walks a dbusmenu layout (ia{sv}av) and maps item labels to their ids.
void CollectItemIds(const QDBusArgument& node, std::map<QString, int>& ids) {
    int id = 0;
    QVariantMap properties;
    node.beginStructure();
    node >> id >> properties;
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        node >> child;
        CollectItemIds(child.variant().value<QDBusArgument>(), ids);
    }
    node.endArray();
    node.endStructure();
    if (properties.contains("label"))
        ids[properties.value("label").toString()] = id;
}

class TrayIndicatorIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() ||
            QStandardPaths::findExecutable("dbus-daemon").isEmpty())
            GTEST_SKIP() << "Xvfb or dbus-daemon is not installed";
        xserver.start("Xvfb",
                      {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
        display = FirstLine(xserver, 10000);
        if (display.isEmpty())
            GTEST_SKIP() << "no X server could be started";
        bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        address = FirstLine(bus, 10000);
        if (address.isEmpty())
            GTEST_SKIP() << "no D-Bus session could be started";
    }
    void TearDown() override {
        for (QProcess* process : {&probe, &bus, &xserver}) {
            process->kill();
            process->waitForFinished(3000);
        }
    }

    QProcess xserver, bus, probe;
    QString display, address;
};

TEST_F(TrayIndicatorIntegration, ItemAppearsAndItsMenuTriggersActions) {
    QDBusConnection connection = QDBusConnection::connectToBus(address, "tray-test");
    ASSERT_TRUE(connection.isConnected());
    Watcher watcher;
    ASSERT_TRUE(connection.registerObject("/StatusNotifierWatcher", &watcher,
                                          QDBusConnection::ExportAllSlots |
                                              QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(connection.registerService("org.kde.StatusNotifierWatcher"));

    QTemporaryDir iconRoot;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", ":" + display);
    env.insert("DBUS_SESSION_BUS_ADDRESS", address);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("NO_AT_BRIDGE", "1");
    env.insert("USER", "TrayTester");
    probe.setProcessEnvironment(env);
    probe.start(VQ_TRAY_PROBE, {iconRoot.path()});
    QString shown = FirstLine(probe, 20000);
    if (shown == "unavailable")
        GTEST_SKIP() << "the application-indicator library is not installed";
    ASSERT_TRUE(shown.startsWith("shown ")) << shown.toStdString();
    ASSERT_TRUE(WaitFor([&] { return !watcher.service.isEmpty(); }, 10000))
        << "the indicator never registered with the watcher";

    QDBusInterface item(watcher.service, watcher.path, "org.kde.StatusNotifierItem", connection);
    QString themePath = item.property("IconThemePath").toString();
    QString iconName = item.property("IconName").toString();
    EXPECT_EQ(themePath, iconRoot.path() + "/appindicators-traytester/");
    EXPECT_TRUE(QFileInfo::exists(themePath + iconName + ".png")) << iconName.toStdString();

    QString menuPath = item.property("Menu").value<QDBusObjectPath>().path();
    QDBusInterface menu(watcher.service, menuPath, "com.canonical.dbusmenu", connection);
    QDBusMessage layout = menu.call("GetLayout", 0, -1, QStringList());
    ASSERT_EQ(layout.type(), QDBusMessage::ReplyMessage) << layout.errorMessage().toStdString();

    std::map<QString, int> ids;
    CollectItemIds(layout.arguments().at(1).value<QDBusArgument>(), ids);
    ASSERT_TRUE(ids.count("Usage Report") && ids.count("Exit"));
    auto click = [&](const QString& label) {
        menu.call("Event", ids[label], "clicked", QVariant::fromValue(QDBusVariant(0)), 0u);
    };
    click("Usage Report");
    ASSERT_TRUE(WaitFor([&] { return probe.canReadLine(); }, 10000));
    EXPECT_EQ(QString::fromUtf8(probe.readLine()).trimmed(), "triggered Usage Report");
    click("Exit");
    ASSERT_TRUE(probe.waitForFinished(10000));
    EXPECT_TRUE(QString::fromUtf8(probe.readAll()).contains("triggered Exit"));
    EXPECT_FALSE(QFileInfo::exists(themePath + iconName + ".png")) << "icon file removed at exit";
    EXPECT_TRUE(QDir(themePath).exists());
}

} // namespace

#include "TrayIndicatorIntegrationTest.moc"
