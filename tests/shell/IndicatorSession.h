#pragma once

// A virtual X server and a private D-Bus session with a small status-notifier watcher, for
// tests that run a real application indicator in a child process and read its item and
// click its menu over D-Bus.
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

class TStatusNotifierWatcher : public QObject {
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

// How long a test waits for a program's first window, its tray item or its icon: a wait ends
// as soon as they show, at once on a quiet machine, and a busy one may take most of a minute.
constexpr int kStartUpMs = 60000;

inline bool WaitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Reads one line the child prints on stdout (a display number, a bus address).
inline QString FirstLine(QProcess& process, int ms) {
    WaitFor([&] { return process.canReadLine(); }, ms);
    return QString::fromUtf8(process.readLine()).trimmed();
}

// No message of GLib's log on a child's stderr ("Gdk-CRITICAL **", "Gtk-WARNING **").
inline void ExpectNoGLibMessages(const QByteArray& errors) {
    EXPECT_FALSE(errors.contains("-CRITICAL **") || errors.contains("-WARNING **"))
        << errors.toStdString();
}

// Walks a dbusmenu layout (ia{sv}av) and maps item labels to their ids.
inline void CollectItemIds(const QDBusArgument& node, std::map<QString, int>& ids) {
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

class IndicatorSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() ||
            QStandardPaths::findExecutable("dbus-daemon").isEmpty())
            GTEST_SKIP() << "Xvfb or dbus-daemon is not installed";
        xserver.start("Xvfb",
                      {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screenGeometry});
        display = FirstLine(xserver, 30000);
        if (display.isEmpty())
            GTEST_SKIP() << "no X server could be started";
        bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        address = FirstLine(bus, 30000);
        if (address.isEmpty())
            GTEST_SKIP() << "no D-Bus session could be started";
    }
    void TearDown() override {
        for (QProcess* process : {&probe, &bus, &xserver}) {
            process->kill();
            process->waitForFinished(3000);
        }
    }

    // Registers the watcher on the session bus under its well-known name.
    bool StartWatcher(QDBusConnection& connection) {
        return connection.registerObject("/StatusNotifierWatcher", &watcher,
                                         QDBusConnection::ExportAllSlots |
                                             QDBusConnection::ExportAllProperties) &&
               connection.registerService("org.kde.StatusNotifierWatcher");
    }

    // The child's environment: this X server and bus, the xcb platform, no accessibility.
    QProcessEnvironment ChildEnvironment(const QString& user) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", ":" + display);
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("NO_AT_BRIDGE", "1");
        env.insert("USER", user);
        return env;
    }

    // Labels of the registered item's menu mapped to their ids.
    std::map<QString, int> MenuItems(QDBusConnection& connection, QDBusInterface& item) {
        QString menuPath = item.property("Menu").value<QDBusObjectPath>().path();
        QDBusInterface menu(watcher.service, menuPath, "com.canonical.dbusmenu", connection);
        QDBusMessage layout = menu.call("GetLayout", 0, -1, QStringList());
        std::map<QString, int> ids;
        if (layout.type() == QDBusMessage::ReplyMessage)
            CollectItemIds(layout.arguments().at(1).value<QDBusArgument>(), ids);
        return ids;
    }

    // One property of a menu item; invalid when the item has none of that name.
    QVariant MenuItemProperty(QDBusConnection& connection, QDBusInterface& item, int id,
                              const QString& name) {
        QString menuPath = item.property("Menu").value<QDBusObjectPath>().path();
        QDBusInterface menu(watcher.service, menuPath, "com.canonical.dbusmenu", connection);
        QDBusMessage reply = menu.call("GetProperty", id, name);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return reply.arguments().first().value<QDBusVariant>().variant();
    }

    void ClickMenuItem(QDBusConnection& connection, QDBusInterface& item, int id) {
        QString menuPath = item.property("Menu").value<QDBusObjectPath>().path();
        QDBusInterface menu(watcher.service, menuPath, "com.canonical.dbusmenu", connection);
        menu.call("Event", id, "clicked", QVariant::fromValue(QDBusVariant(0)), 0u);
    }

#ifdef VQ_PROGRAM
    // Starts the program with that home folder and waits for its tray item; null when none
    // appears.
    std::unique_ptr<QDBusInterface> StartTrayProgram(QDBusConnection& connection,
                                                     const QString& home) {
        watcher.service.clear();
        QProcessEnvironment env = ChildEnvironment("VelquarTester");
        env.insert("HOME", home);
        probe.setProcessEnvironment(env);
        probe.start(VQ_PROGRAM, {});
        if (!probe.waitForStarted(10000) ||
            !WaitFor([&] { return !watcher.service.isEmpty(); }, kStartUpMs))
            return nullptr;
        return std::make_unique<QDBusInterface>(watcher.service, watcher.path,
                                                "org.kde.StatusNotifierItem", connection);
    }
#endif

    // Clicks the tray menu item with that label once the menu holds it; false when it never
    // does.
    bool ClickTrayMenuItem(QDBusConnection& connection, QDBusInterface& item,
                           const QString& label) {
        std::map<QString, int> ids;
        if (!WaitFor(
                [&] {
                    ids = MenuItems(connection, item);
                    return ids.count(label) > 0;
                },
                kStartUpMs))
            return false;
        ClickMenuItem(connection, item, ids[label]);
        return true;
    }

    // Runs a program on this X server and returns what it printed.
    QString OnDisplay(const QString& program, const QStringList& arguments) {
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", ":" + display);
        tool.setProcessEnvironment(env);
        tool.start(program, arguments);
        tool.waitForFinished(10000);
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    }
    QString XDoTool(const QStringList& arguments) {
        return OnDisplay("xdotool", arguments);
    }
    // Whether a window manager manages the screen: it names its check window on the root.
    bool WindowManagerRuns() {
        return OnDisplay("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id");
    }
    // The id of the first shown window whose title matches the pattern, once there is one;
    // empty when none shows in time.
    QString ShownWindow(const QString& pattern, int ms = kStartUpMs) {
        QString id;
        WaitFor(
            [&] {
                id = XDoTool({"search", "--onlyvisible", "--name", pattern}).section('\n', 0, 0);
                return !id.isEmpty();
            },
            ms);
        return id;
    }
    // A window's place and size on the screen, as xdotool reads them; empty when unknown.
    QRect Geometry(const QString& window) {
        const QString text = XDoTool({"getwindowgeometry", window});
        const auto match = QRegularExpression(R"(Position: (-?\d+),(-?\d+).*Geometry: (\d+)x(\d+))",
                                              QRegularExpression::DotMatchesEverythingOption)
                               .match(text);
        if (!match.hasMatch())
            return {};
        return QRect(match.captured(1).toInt(), match.captured(2).toInt(),
                     match.captured(3).toInt(), match.captured(4).toInt());
    }

    QProcess xserver, bus, probe;
    // The virtual screen, width x height x depth.
    QString screenGeometry = QStringLiteral("640x480x24");
    QString display, address;
    TStatusNotifierWatcher watcher;
};
