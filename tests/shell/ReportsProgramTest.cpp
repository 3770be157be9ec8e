// The program as a user meets the automatic reports and the usage of other computers: the
// settings window opens from the tray menu and its Reports page lists the stored reports; the
// usage report opens from the tray menu and its Computers page shows the synchronised peers.
// Runs in a network namespace of its own, since synchronisation is on, with a /tmp of its own
// for the single-instance lock. With VQ_SCREENSHOT_DIR set, screenshots of both windows are
// left there for a person to look at.
#include "Core.DB.h"
#include "IndicatorSession.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <iostream>
#include <memory>

namespace {

class ReportsProgram : public IndicatorSession {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "a network namespace needs root";
        if (QStandardPaths::findExecutable("xdotool").isEmpty())
            GTEST_SKIP() << "xdotool is not installed";
        // This test process and its children get a network and a /tmp of their own.
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) != 0)
            GTEST_SKIP() << "cannot make a network namespace and a private /tmp";
        IndicatorSession::SetUp();
        if (IsSkipped())
            return;
        home = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(home->isValid());
        TVelquarDB db(home->filePath(".config/Harrowgleam/Velquar"));
        TDBLock lock(db);
        const QString today = QDate::currentDate().toString(Qt::ISODate);
        db.ExecSQL("INSERT INTO ADAPTER (NAME, DESC, KIND, ACTIVE) VALUES ('test0', 'Test', 0, 1);"
                   "INSERT INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('EnablePeerSync', 1);"
                   "INSERT INTO AUTOREPORT (NAME, OUTPUT, PERIOD, FORMAT, TARGET, LAST_RUN) VALUES "
                   "('{6F9619FF-8B86-D011-B42D-00C04FC964FF}', 1, 1, 1, '/nonexistent/usage.csv', "
                   "'2000-01-01'), ('{6F9619FF-8B86-D011-B42D-00C04FC964FE}', 2, 2, 4, "
                   "'http://127.0.0.1:9/in', '2000-01-01');"
                   "INSERT INTO PEER (ID, NAME) VALUES (1, 'office'), (2, 'office pc');");
        for (const auto& [peer, in] : {std::pair{1, 73400320}, std::pair{2, 20971520}})
            db.ExecSQL(QString("INSERT INTO PEER_USAGE (PEER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                               "VALUES (%1, '%2', 9, %3, %4)")
                           .arg(peer)
                           .arg(today)
                           .arg(in)
                           .arg(in / 8));
    }
    void TearDown() override {
        if (probe.state() != QProcess::NotRunning) {
            probe.kill();
            probe.waitForFinished(5000);
        }
        IndicatorSession::TearDown();
    }

    void StartProgram() {
        connection = QDBusConnection::connectToBus(address, "reports-test");
        ASSERT_TRUE(StartWatcher(connection));
        item = StartTrayProgram(connection, home->path());
        ASSERT_TRUE(item) << "no tray item appeared";
    }
    void Click(const QString& label) {
        ASSERT_TRUE(ClickTrayMenuItem(connection, *item, label))
            << label.toStdString() << " is not in the tray menu";
    }
    // The id of the shown window whose title starts with the text.
    QString Window(const QString& title) {
        QString id;
        WaitFor(
            [&] {
                id = XDoTool({"search", "--onlyvisible", "--name", "^" + title});
                return !id.isEmpty();
            },
            10000);
        return id.section('\n', 0, 0);
    }
    // Moves the window's page control on by that many pages, as Ctrl+Tab does.
    void NextPages(const QString& window, int pages) {
        XDoTool({"windowfocus", "--sync", window});
        for (int i = 0; i < pages; ++i) {
            XDoTool({"key", "--window", window, "ctrl+Tab"});
            QTest::qWait(200);
        }
        QTest::qWait(1000);
    }
    void Screenshot(const QString& name) {
        const QString dir = qEnvironmentVariable("VQ_SCREENSHOT_DIR");
        if (dir.isEmpty())
            return;
        const QString fileName = QDir(dir).filePath(name);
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

    std::unique_ptr<QTemporaryDir> home;
    QDBusConnection connection{QString()};
    std::unique_ptr<QDBusInterface> item;
};

TEST_F(ReportsProgram, ReportsAndComputersPagesOpenFromTheTray) {
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(Click("Settings..."));
    const QString settings = Window("Settings$");
    ASSERT_FALSE(settings.isEmpty()) << "the settings window did not open";
    // A click on the last tab, "Reports".
    XDoTool({"mousemove", "--window", settings, "460", "27", "click", "1"});
    QTest::qWait(1000);
    Screenshot("velquar-reports-page.png");
    // "Add" opens the editor, whose "E-mail Settings" opens the e-mail dialog.
    XDoTool({"mousemove", "--window", settings, "70", "403", "click", "1"});
    const QString editor = Window("Add/Edit$");
    ASSERT_FALSE(editor.isEmpty()) << "the report editor did not open";
    XDoTool({"mousemove", "--window", editor, "64", "132", "click", "1"});
    const QString email = Window("E-mail Settings$");
    ASSERT_FALSE(email.isEmpty()) << "the e-mail settings did not open";
    QTest::qWait(1000);
    Screenshot("velquar-email-settings.png");
    for (const QString& dialog : {email, editor}) {
        XDoTool({"key", "--window", dialog, "Escape"});
        QTest::qWait(500);
    }
    XDoTool({"key", "--window", settings, "Escape"});

    ASSERT_NO_FATAL_FAILURE(Click("Usage Report"));
    const QString usage = Window("Usage Report for");
    ASSERT_FALSE(usage.isEmpty()) << "the usage report did not open";
    NextPages(usage, 6);
    Screenshot("velquar-computers-page.png");

    ASSERT_NO_FATAL_FAILURE(Click("Exit"));
    ASSERT_TRUE(probe.waitForFinished(15000));
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
}

} // namespace
