#pragma once
// The real program as a user meets it: started with a home folder of its own on a virtual X
// server and a private bus, its tray menu clicked over D-Bus and its windows found with
// xdotool. The test process and its children get a network and a /tmp of their own (the
// single-instance lock lives there). With VQ_SCREENSHOT_DIR set, Screenshot leaves pictures
// of the screen there for a person to look at.
#include "Core.DB.h"
#include "Core.Lang.h"
#include "IndicatorSession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <iostream>
#include <memory>

class ProgramSession : public IndicatorSession {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "a network namespace needs root";
        if (QStandardPaths::findExecutable("xdotool").isEmpty())
            GTEST_SKIP() << "xdotool is not installed";
        if (!Isolated()) {
            if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                GTEST_SKIP() << "cannot make a network namespace and a private /tmp";
            const int realTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
            const bool privateTmp = realTmp >= 0 &&
                                    mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) == 0 &&
                                    KeepReachable(realTmp, QStringLiteral(VQ_PROGRAM));
            if (realTmp >= 0)
                close(realTmp);
            if (!privateTmp)
                GTEST_SKIP() << "cannot make a private /tmp that still holds the program";
            Isolated() = true;
        }
        IndicatorSession::SetUp();
    }
    // Once per process: the bus library's thread keeps the /tmp it first saw, so the cases
    // of a table share one private /tmp and network.
    static bool& Isolated() {
        static bool isolated = false;
        return isolated;
    }
    // The private /tmp hides what the real one holds: the folder there that holds `path` (a
    // project cloned under /tmp) is mounted in again.
    static bool KeepReachable(int realTmp, const QString& path) {
        if (!path.startsWith(QStringLiteral("/tmp/")))
            return true;
        const QString folder = path.section(u'/', 2, 2);
        const QString target = QStringLiteral("/tmp/") + folder;
        const QByteArray source =
            "/proc/self/fd/" + QByteArray::number(realTmp) + '/' + QFile::encodeName(folder);
        return QDir().mkpath(target) &&
               mount(source.constData(), QFile::encodeName(target).constData(), nullptr,
                     MS_BIND | MS_REC, nullptr) == 0;
    }
    void TearDown() override {
        for (QProcess* process : {&probe, &windowManager}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        IndicatorSession::TearDown();
    }
    // For screenshots that show windows as a window manager frames them; nothing without
    // openbox. It returns once openbox manages the screen (and so holds the X server's
    // resources, which the server drops when its last client leaves).
    void StartWindowManager() {
        if (QStandardPaths::findExecutable("openbox").isEmpty())
            return;
        windowManager.setProcessEnvironment(ChildEnvironment("VelquarTester"));
        windowManager.start("openbox", {});
        windowManager.waitForStarted(5000);
        ASSERT_TRUE(WaitFor([&] { return WindowManagerRuns(); }, kStartUpMs))
            << "openbox did not start";
    }

    // Makes a new home folder whose usage database holds what the statements put in.
    void SeedHome(const QString& statements) {
        home = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(home->isValid());
        TVelquarDB db(home->filePath(".config/Harrowgleam/Velquar"));
        TDBLock lock(db);
        db.ExecSQL(statements);
    }

    // Starts the program with the home folder at homePath and waits for its tray item; the bus
    // connection is made under connectionName, which each session of a test needs anew.
    void StartProgram(const QString& homePath, const QString& connectionName) {
        connection = QDBusConnection::connectToBus(address, connectionName);
        ASSERT_TRUE(StartWatcher(connection));
        item = StartTrayProgram(connection, homePath);
        ASSERT_TRUE(item) << "no tray item appeared";
    }
    void Click(const QString& label) {
        ASSERT_TRUE(ClickTrayMenuItem(connection, *item, label))
            << label.toStdString() << " is not in the tray menu";
    }
    // Exits through the tray menu in the current language and expects a clean end.
    void ExitProgram() {
        ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("Exit")));
        ASSERT_TRUE(probe.waitForFinished(15000));
        EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    }
    // The id of the shown window whose title starts with the text.
    QString Window(const QString& title) { return ShownWindow("^" + title); }
    // Moves the window's page control on by that many pages, as Ctrl+Tab does.
    void NextPages(const QString& window, int pages) {
        XDoTool({"windowfocus", "--sync", window});
        for (int i = 0; i < pages; ++i) {
            XDoTool({"key", "--window", window, "ctrl+Tab"});
            QTest::qWait(200);
        }
        QTest::qWait(1000);
    }
    static bool ScreenshotsWanted() { return !qEnvironmentVariable("VQ_SCREENSHOT_DIR").isEmpty(); }
    void Screenshot(const QString& name) {
        if (!ScreenshotsWanted())
            return;
        const QString fileName = QDir(qEnvironmentVariable("VQ_SCREENSHOT_DIR")).filePath(name);
        QFile::remove(fileName);
        QProcess import;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", ":" + display);
        import.setProcessEnvironment(env);
        import.start("import", {"-window", "root", fileName});
        import.waitForFinished(10000);
        if (QFileInfo::exists(fileName))
            std::cout << "screenshot: " << fileName.toStdString() << std::endl;
    }

    QProcess windowManager;
    std::unique_ptr<QTemporaryDir> home;
    QDBusConnection connection{QString()};
    std::unique_ptr<QDBusInterface> item;
};
