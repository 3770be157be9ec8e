// The program in applications mode as a user meets its usage report: the report opens from
// the tray menu and its Applications page lists the stored per-application usage of today.
// With VQ_SCREENSHOT_DIR set, the page is shown in English and in German, framed by a window
// manager, and each is left there for a person to look at.
#include "Core.Adapters.h"
#include "Core.DB.h"
#include "Core.Lang.h"
#include "ProgramSession.h"

#include <QTemporaryDir>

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

class ApplicationsProgram : public ProgramSession {
protected:
    // A home whose database tracks applications and holds today's usage of five programs,
    // apt excluded from the totals; a known local adapter keeps the first-run welcome away.
    void MakeHome(const QString& language) {
        home = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(home->isValid());
        TVelquarDB db(home->filePath(".config/Harrowgleam/Velquar"));
        TDBLock lock(db);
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
    // Opens the usage report from the tray menu, moves to its Applications page and exits.
    void ShowApplicationsPage(const QString& language) {
        Language().SetLanguage(language);
        ASSERT_NO_FATAL_FAILURE(MakeHome(language));
        if (ScreenshotsWanted())
            StartWindowManager();
        ASSERT_NO_FATAL_FAILURE(StartProgram(home->path(), "applications-test-" + language));
        ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("Usage Report")));
        const QString usage = Window(Language().Translate("Usage Report for"));
        ASSERT_FALSE(usage.isEmpty()) << "the usage report did not open";
        XDoTool({"windowsize", usage, "620", "420"});
        // General, Per Day, Per Week, Per Month, Per Year, Custom, then Applications.
        NextPages(usage, 6);
        Screenshot(QStringLiteral("velquar-applications-%1.png").arg(language));
        ASSERT_NO_FATAL_FAILURE(ExitProgram());
        Language().SetLanguage("English");
    }

    std::unique_ptr<QTemporaryDir> home;
};

TEST_F(ApplicationsProgram, TheApplicationsPageOpensFromTheTray) {
    ASSERT_NO_FATAL_FAILURE(ShowApplicationsPage("English"));
    if (!ScreenshotsWanted())
        return;
    // Each run needs a window manager, a bus and an X server of its own.
    ProgramSession::TearDown();
    IndicatorSession::SetUp();
    ASSERT_NO_FATAL_FAILURE(ShowApplicationsPage("German"));
}

} // namespace
