// The program in applications mode as a user meets its usage report: the report opens from
// the tray menu and its Applications page lists the stored per-application usage of today.
// Runs in a network namespace of its own, since the capture listens on every interface, with
// a /tmp of its own for the single-instance lock. With VQ_SCREENSHOT_DIR set, the page is
// shown in English and in German and each is left there for a person to look at.
#include "Core.Adapters.h"
#include "Core.DB.h"
#include "Core.Lang.h"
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

struct TStoredApplication {
    const char* Path;
    const char* Description;
    int64_t Received;
    bool Excluded;
};

const TStoredApplication kApplications[] = {
    {"/usr/lib/firefox-esr/firefox-esr", "firefox-esr", 734003200, false},
    {"/usr/lib/thunderbird/thunderbird", "thunderbird", 94371840, false},
    {"/usr/bin/curl", "curl", 31457280, false},
    {"/usr/bin/apt", "apt", 157286400, true},
    {"/usr/bin/ssh", "ssh", 2097152, false},
};

class ApplicationsProgram : public IndicatorSession {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "a network namespace needs root";
        if (QStandardPaths::findExecutable("xdotool").isEmpty())
            GTEST_SKIP() << "xdotool is not installed";
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) != 0)
            GTEST_SKIP() << "cannot make a network namespace and a private /tmp";
        IndicatorSession::SetUp();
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
    static bool ScreenshotsWanted() { return !qEnvironmentVariable("VQ_SCREENSHOT_DIR").isEmpty(); }
    // Screenshots show the window as a window manager frames it.
    void StartWindowManager() {
        if (!ScreenshotsWanted() || QStandardPaths::findExecutable("openbox").isEmpty())
            return;
        windowManager.setProcessEnvironment(ChildEnvironment("VelquarTester"));
        windowManager.start("openbox", {});
        windowManager.waitForStarted(5000);
        QTest::qWait(500);
    }

    // A home whose database tracks applications and holds today's usage of five programs,
    // apt excluded from the totals.
    void MakeHome(const QString& language) {
        home = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(home->isValid());
        TVelquarDB db(home->filePath(".config/Harrowgleam/Velquar"));
        TDBLock lock(db);
        // A known local adapter: no first-run welcome.
        db.ExecSQL(QString("INSERT INTO ADAPTER (ID, NAME, DESC, KIND, ACTIVE) VALUES (1, '%1', "
                           "'Applications', 3, 1), (2, 'test0', 'Test', 0, 1);"
                           "INSERT INTO USER (ID, NAME) VALUES (1, 'VelquarTester');"
                           "INSERT INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('TrackMode', 1), "
                           "('CurrLang', '%2'), ('ShowUsageChart', 1);"
                           "INSERT INTO USAGE (ID, ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, "
                           "DATA_OUT) VALUES (1, 1, 1, '%3', 0, 0, 0)")
                       .arg(ApplicationsAdapterName, language,
                            QDate::currentDate().toString(Qt::ISODate)));
        for (const TStoredApplication& application : kApplications) {
            db.ExecSQL(
                QString("INSERT INTO PROCESS (FILE_NAME, FILE_DESC, EXCLUDED) VALUES ('%1', "
                        "'%2', %3);"
                        "INSERT INTO PROCESS_USAGE (USAGE_ID, PROCESS_ID, DATA_IN, DATA_OUT) "
                        "VALUES (1, last_insert_rowid(), %4, %5)")
                    .arg(application.Path, application.Description)
                    .arg(application.Excluded ? 1 : 0)
                    .arg(application.Received)
                    .arg(application.Received / 12));
        }
        db.ExecSQL("UPDATE USAGE SET DATA_IN = (SELECT SUM(DATA_IN) FROM PROCESS_USAGE JOIN "
                   "PROCESS ON PROCESS.ID = PROCESS_ID WHERE EXCLUDED = 0), DATA_OUT = (SELECT "
                   "SUM(DATA_OUT) FROM PROCESS_USAGE JOIN PROCESS ON PROCESS.ID = PROCESS_ID "
                   "WHERE EXCLUDED = 0)");
    }
    void StartProgram(const QString& language) {
        connection = QDBusConnection::connectToBus(address, "applications-test-" + language);
        ASSERT_TRUE(StartWatcher(connection));
        item = StartTrayProgram(connection, home->path());
        ASSERT_TRUE(item) << "no tray item appeared";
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
    void Screenshot(const QString& name) {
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
    // Opens the usage report from the tray menu and moves to its Applications page.
    void ShowApplicationsPage(const QString& language) {
        Language().SetLanguage(language);
        ASSERT_NO_FATAL_FAILURE(MakeHome(language));
        StartWindowManager();
        ASSERT_NO_FATAL_FAILURE(StartProgram(language));
        const QString menuItem = Language().Translate("Usage Report");
        ASSERT_TRUE(ClickTrayMenuItem(connection, *item, menuItem)) << "no usage report item";
        const QString usage = Window(Language().Translate("Usage Report for"));
        ASSERT_FALSE(usage.isEmpty()) << "the usage report did not open";
        XDoTool({"windowsize", usage, "620", "420"});
        XDoTool({"windowfocus", "--sync", usage});
        // General, Per Day, Per Week, Per Month, Per Year, Custom, then Applications.
        for (int page = 0; page < 6; ++page) {
            XDoTool({"key", "--window", usage, "ctrl+Tab"});
            QTest::qWait(150);
        }
        QTest::qWait(800);
        if (ScreenshotsWanted())
            Screenshot(QStringLiteral("velquar-applications-%1.png").arg(language));
        ASSERT_TRUE(ClickTrayMenuItem(connection, *item, Language().Translate("Exit")));
        ASSERT_TRUE(probe.waitForFinished(15000));
        EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
        Language().SetLanguage("English");
    }

    std::unique_ptr<QTemporaryDir> home;
    QProcess windowManager;
    QDBusConnection connection{QString()};
    std::unique_ptr<QDBusInterface> item;
};

TEST_F(ApplicationsProgram, TheApplicationsPageOpensFromTheTray) {
    ASSERT_NO_FATAL_FAILURE(ShowApplicationsPage("English"));
    if (!ScreenshotsWanted())
        return;
    // Each run needs a bus and an X server of its own.
    windowManager.kill();
    windowManager.waitForFinished(5000);
    IndicatorSession::TearDown();
    IndicatorSession::SetUp();
    ASSERT_NO_FATAL_FAILURE(ShowApplicationsPage("German"));
}

} // namespace
