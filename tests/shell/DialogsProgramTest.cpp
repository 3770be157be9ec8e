// The usage report as a user meets it in German and Japanese, framed by a window manager: its
// pages with dates and the save dialog of a backup over it. A look by eye, made on demand:
// with VQ_SCREENSHOT_DIR set, the pictures are left there.
#include "Core.Lang.h"
#include "ProgramSession.h"

namespace {

class DialogsProgram : public ProgramSession {
protected:
    DialogsProgram() { screenGeometry = QStringLiteral("1280x800x24"); }

    // A home in that language with three weeks of usage; a known local adapter keeps the
    // first-run welcome away.
    void MakeHome(const QString& language) {
        QString statements = QString("INSERT INTO ADAPTER (ID, NAME, DESC, KIND, ACTIVE) VALUES "
                                     "(1, 'test0', 'Test', 0, 1);"
                                     "INSERT INTO USER (ID, NAME) VALUES (1, 'VelquarTester');"
                                     "INSERT INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES "
                                     "('CurrLang', '%1'), ('ShowUsageChart', 1);")
                                 .arg(language);
        for (int day = 0; day < 21; ++day)
            statements += QString("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, "
                                  "DATA_OUT) VALUES (1, 1, '%1', 10, %2, %3);")
                              .arg(QDate::currentDate().addDays(-day).toString(Qt::ISODate))
                              .arg(734003200LL * (day % 5 + 1))
                              .arg(31457280LL * (day % 3 + 1));
        ASSERT_NO_FATAL_FAILURE(SeedHome(statements));
    }

    // Clicks at a point of the window, in its own coordinates.
    void ClickAt(const QString& window, int x, int y) {
        XDoTool({"mousemove", "--window", window, QString::number(x), QString::number(y)});
        QTest::qWait(200);
        XDoTool({"click", "1"});
    }

    void ShowReport(const QString& language) {
        Language().SetLanguage(language);
        ASSERT_NO_FATAL_FAILURE(MakeHome(language));
        StartWindowManager();
        ASSERT_NO_FATAL_FAILURE(StartProgram(home->path(), "dialogs-test-" + language));
        ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("Usage Report")));
        const QString window = Window(Language().Translate("Usage Report for"));
        ASSERT_FALSE(window.isEmpty()) << "the usage report did not open";
        QTest::qWait(1500);
        Screenshot(QStringLiteral("velquar-report-general-%1.png").arg(language));
        NextPages(window, 2);
        Screenshot(QStringLiteral("velquar-report-weeks-%1.png").arg(language));
        NextPages(window, 3);
        Screenshot(QStringLiteral("velquar-report-custom-%1.png").arg(language));
        // Backup, the fourth button of the tool bar, where it stands in that language.
        ClickAt(window, language == QLatin1String("German") ? 267 : 219, 20);
        QTest::qWait(2500);
        Screenshot(QStringLiteral("velquar-report-backup-%1.png").arg(language));
        XDoTool({"key", "Escape"});
        QTest::qWait(500);
        ASSERT_NO_FATAL_FAILURE(ExitProgram());
        Language().SetLanguage("English");
    }
};

TEST_F(DialogsProgram, UsageReportAndItsBackupDialogInGermanAndJapanese) {
    if (!ScreenshotsWanted())
        GTEST_SKIP() << "a look by eye: set VQ_SCREENSHOT_DIR to make it";
    for (const QString language : {"German", "Japanese"}) {
        SCOPED_TRACE(language.toStdString());
        ASSERT_NO_FATAL_FAILURE(ShowReport(language));
        // Each run needs a window manager, a bus and an X server of its own.
        ProgramSession::TearDown();
        IndicatorSession::SetUp();
    }
}

} // namespace
