// The program as a user meets the automatic reports and the usage of other computers: the
// settings window opens from the tray menu and its Reports page lists the stored reports; the
// usage report opens from the tray menu and its Computers page shows the synchronised peers.
// Runs in a network namespace of its own, since synchronisation is on, with a /tmp of its own
// for the single-instance lock. With VQ_SCREENSHOT_DIR set, screenshots of both windows are
// left there for a person to look at.
#include "Core.DB.h"
#include "ProgramSession.h"

#include <QTemporaryDir>

namespace {

class ReportsProgram : public ProgramSession {
protected:
    // Room for the settings window, which keeps the size of its tallest page.
    ReportsProgram() { screenGeometry = QStringLiteral("1280x800x24"); }
    void SetUp() override {
        ProgramSession::SetUp();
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
    void StartProgram() { ProgramSession::StartProgram(home->path(), "reports-test"); }

    std::unique_ptr<QTemporaryDir> home;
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
    XDoTool({"mousemove", "--window", settings, "70", "549", "click", "1"});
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
