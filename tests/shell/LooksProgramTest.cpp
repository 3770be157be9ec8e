// The settings and the connection log as a user meets them, framed by a window manager: a look
// by eye, made on demand. With VQ_SCREENSHOT_DIR set, the password prompt, the settings' sample
// graph, the hidden settings, the connection log with what the running monitor logged (pings
// to loopback in the test's own network) and today's details are left there in English,
// German and Japanese.
#include "../monitor/PrivateNetwork.h"
#include "ProgramSession.h"

namespace {

const QString kPassword = QStringLiteral("pw");

class LooksProgram : public ProgramSession {
protected:
    LooksProgram() { screenGeometry = QStringLiteral("1280x800x24"); }

    void SetUp() override {
        ProgramSession::SetUp();
        if (IsSkipped())
            return;
        if (IpProgram().isEmpty() ||
            QProcess::execute(IpProgram(), {"link", "set", "lo", "up"}) != 0 ||
            !SetEchoSocketGroups("0 2147483647"))
            GTEST_SKIP() << "cannot bring loopback up for the connection monitor";
        qputenv("VELQUAR_UPTIME_TARGETS", "127.0.0.1");
    }

    // A home in that language with the connection log on, rates in Mbit and a password (one
    // an earlier version kept in plain text) before the settings.
    void MakeHome(const QString& language) {
        ASSERT_NO_FATAL_FAILURE(SeedHome(
            QString("INSERT INTO ADAPTER (ID, NAME, DESC, KIND, ACTIVE) VALUES (1, 'test0', "
                    "'Test', 0, 1);"
                    "INSERT INTO USER (ID, NAME) VALUES (1, 'VelquarTester');"
                    "INSERT INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('CurrLang', '%1'), "
                    "('EnableUptime', 1), ('DisplayUnit', 1), ('DisplayFormat', 2), "
                    "('UserPass', '%2');")
                .arg(language, kPassword)));
    }
    QString Opened(const char* title) {
        // Windows of a sanitized build on a busy machine take their time.
        const QString window = ShownWindow("^" + Language().Translate(QLatin1String(title)));
        EXPECT_FALSE(window.isEmpty()) << title << " did not open";
        if (!window.isEmpty()) {
            XDoTool({"windowfocus", "--sync", window});
            QTest::qWait(1000);
        }
        return window;
    }
    void Picture(const QString& what, const QString& language) {
        Screenshot(QStringLiteral("looks-%1-%2.png").arg(what, language));
    }
    void AnswerPassword(const QString& language, const QString& picture = QString()) {
        const QString prompt = Opened("Password input");
        if (!picture.isEmpty())
            Picture(picture, language);
        XDoTool({"windowfocus", "--sync", prompt});
        QTest::qWait(500);
        XDoTool({"type", "--delay", "100", kPassword});
        XDoTool({"key", "Return"});
    }
    // Runs the tour in each language; each run needs a window manager, a bus and an X server
    // of its own.
    template <class TTour> void EachLanguage(const QStringList& languages, TTour tour) {
        for (const QString& language : languages) {
            SCOPED_TRACE(language.toStdString());
            ASSERT_NO_FATAL_FAILURE(tour(language));
            ProgramSession::TearDown();
            IndicatorSession::SetUp();
        }
    }
    // Esc closes dialogs; other windows are closed through the window manager.
    void Close(const QString& window) {
        XDoTool({"windowfocus", "--sync", window});
        XDoTool({"key", "Escape"});
        QTest::qWait(500);
        if (XDoTool({"search", "--onlyvisible", "--name", "."}).split('\n').contains(window)) {
            XDoTool({"windowfocus", "--sync", window});
            XDoTool({"key", "alt+F4"});
            QTest::qWait(500);
        }
    }

    void Tour(const QString& language) {
        Language().SetLanguage(language);
        ASSERT_NO_FATAL_FAILURE(MakeHome(language));
        StartWindowManager();
        ASSERT_NO_FATAL_FAILURE(StartProgram(home->path(), "looks-test-" + language));
        ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("Settings...")));
        AnswerPassword(language, "password");
        const QString settings = Opened("Settings");
        // The Graph Colours page with the sample graph: a click on its tab, where the tab
        // stands in each language.
        const int coloursTab = language == "German" ? 419 : language == "Japanese" ? 238 : 265;
        XDoTool(
            {"mousemove", "--window", settings, QString::number(coloursTab), "29", "click", "1"});
        QTest::qWait(1500);
        Picture("settings-graph", language);
        XDoTool({"windowfocus", "--sync", settings});
        XDoTool({"key", "ctrl+o"});
        const QString hidden = Opened("Hidden Settings");
        Picture("hidden-settings", language);
        Close(hidden);
        Close(settings);

        ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("Connection Monitor")));
        const QString log = Opened("Connection Monitor");
        QTest::qWait(3000);
        Picture("connection-monitor", language);
        // Today's row, the first below the status panel and the column titles.
        XDoTool({"mousemove", "--window", log, "100", "150", "click", "--repeat", "2", "1"});
        const QString details = Opened("Downtime");
        Picture("downtime", language);
        Close(details);
        Close(log);

        ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("Exit")));
        AnswerPassword(language);
        ASSERT_TRUE(probe.waitForFinished(15000));
        EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
        Language().SetLanguage("English");
    }
};

TEST_F(LooksProgram, SettingsAndConnectionLogInThreeLanguages) {
    if (!ScreenshotsWanted())
        GTEST_SKIP() << "a look by eye: set VQ_SCREENSHOT_DIR to make it";
    EachLanguage({"English", "German", "Japanese"},
                 [this](const QString& language) { Tour(language); });
}

// The speed meter, the graph window and its menu, the quota, the settings pages and the
// router dialogs, framed by a window manager.
class LooksWindows : public LooksProgram {
protected:
    // Starts the program in that language with one adapter and the connection log on.
    void StartIn(const QString& language, const QString& connectionName) {
        Language().SetLanguage(language);
        ASSERT_NO_FATAL_FAILURE(SeedHome(
            QString("INSERT INTO ADAPTER (ID, NAME, DESC, KIND, ACTIVE) VALUES (1, 'test0', "
                    "'Test', 0, 1);"
                    "INSERT INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('CurrLang', '%1'), "
                    "('EnableUptime', 1);")
                .arg(language)));
        StartWindowManager();
        ASSERT_NO_FATAL_FAILURE(StartProgram(home->path(), connectionName + language));
    }
    void Tour(const QString& language) {
        ASSERT_NO_FATAL_FAILURE(StartIn(language, "looks-windows-"));

        for (int opening = 1; opening <= 2; ++opening) {
            ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("Speed Meter")));
            const QString meter = Opened("Speed Meter");
            QTest::qWait(1500);
            Picture(QStringLiteral("speed-meter-%1").arg(opening), language);
            Close(meter);
        }

        ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("Connection Monitor")));
        const QString log = Opened("Connection Monitor");
        QTest::qWait(3000);
        Picture("connection-monitor", language);
        Close(log);

        ASSERT_NO_FATAL_FAILURE(Click(QStringLiteral("Test")));
        const QString graph = Opened("Test");
        QTest::qWait(1500);
        Picture("graph", language);
        XDoTool({"mousemove", "--window", graph, "60", "60", "click", "3"});
        QTest::qWait(1500);
        Picture("graph-menu", language);
        XDoTool({"key", "Escape"});
        Close(graph);

        ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("Quota...")));
        const QString quota = Opened("My Quota");
        QTest::qWait(1500);
        Picture("quota", language);
        Close(quota);

        ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("Settings...")));
        const QString settings = Opened("Settings");
        for (int page = 0; page < 6; ++page) {
            Picture(QStringLiteral("settings-%1").arg(page), language);
            NextPages(settings, 1);
        }
        // Applications mode greys the adapter list and its button; back in adapter mode the
        // button opens the adapters dialog, and that the router dialog, which comes up once
        // discovery had its first seconds.
        const bool german = language == "German";
        const QString modeX = QStringLiteral("43");
        const QString applicationsY = german ? "538" : "569", adaptersY = german ? "312" : "340";
        const QString buttonX = german ? "676" : "619", buttonY = german ? "339" : "371";
        XDoTool({"mousemove", "--window", settings, modeX, applicationsY, "click", "1"});
        XDoTool({"mousemove", "--window", settings, buttonX, buttonY});
        QTest::qWait(2500);
        Picture("settings-applications-mode", language);
        XDoTool({"mousemove", "--window", settings, modeX, adaptersY, "click", "1"});
        XDoTool({"mousemove", "--window", settings, buttonX, buttonY, "click", "1"});
        const QString adapters = Opened("All Connections");
        Picture("adapters", language);
        XDoTool({"mousemove", "--window", adapters, german ? "260" : "188", "270", "click", "1"});
        QTest::qWait(700);
        const QString router = Opened("Router");
        Picture("router", language);
        Close(router);
        Close(adapters);
        Close(settings);

        ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("Exit")));
        ASSERT_TRUE(probe.waitForFinished(15000));
        Language().SetLanguage("English");
    }
};

TEST_F(LooksWindows, InEnglishAndGerman) {
    if (!ScreenshotsWanted())
        GTEST_SKIP() << "a look by eye: set VQ_SCREENSHOT_DIR to make it";
    EachLanguage({"English", "German"}, [this](const QString& language) { Tour(language); });
}

// The settings window with its buttons, the network selection over it, and the about window
// with what its link says where the build names no home page.
class LooksSettingsDialogs : public LooksWindows {
protected:
    void Tour(const QString& language) {
        ASSERT_NO_FATAL_FAILURE(StartIn(language, "looks-settings-"));
        ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("Settings...")));
        const QString settings = Opened("Settings");
        Picture("settings-buttons", language);
        const bool german = language == "German";
        XDoTool({"mousemove", "--window", settings, german ? "669" : "660", "367", "click", "1"});
        const QString networks = Opened("Networks");
        Picture("networks", language);
        Close(networks);
        Close(settings);

        ASSERT_NO_FATAL_FAILURE(Click(Language().Translate("About Velquar")));
        const QString about = Opened("About");
        Picture("about", language);
        XDoTool({"mousemove", "--window", about, "120", "45", "click", "1"});
        QTest::qWait(1500);
        Picture("about-link", language);
        XDoTool({"key", "Escape"});
        Close(about);
        ASSERT_NO_FATAL_FAILURE(ExitProgram());
        Language().SetLanguage("English");
    }
};

TEST_F(LooksSettingsDialogs, InEnglishAndGerman) {
    if (!ScreenshotsWanted())
        GTEST_SKIP() << "a look by eye: set VQ_SCREENSHOT_DIR to make it";
    EachLanguage({"English", "German"}, [this](const QString& language) { Tour(language); });
}

} // namespace
