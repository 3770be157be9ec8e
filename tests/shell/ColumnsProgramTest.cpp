// The program's lists as a user meets them in languages with long column titles: the usage
// report, the connections window and the connection log open from the tray menu, framed by a
// window manager. A look by eye, made on demand: with VQ_SCREENSHOT_DIR set, each window is
// left there in English and German, and in French, Finnish and Japanese.
#include "Core.Lang.h"
#include "ProgramSession.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A listening TCP socket and a UDP socket of this process, rows for the connections window.
class TSockets {
public:
    TSockets() {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
            const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
            bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
            if (type == SOCK_STREAM)
                listen(fd, 1);
            fFds.push_back(fd);
        }
    }
    ~TSockets() {
        for (const int fd : fFds)
            close(fd);
    }
    TSockets(const TSockets&) = delete;
    TSockets& operator=(const TSockets&) = delete;

private:
    std::vector<int> fFds;
};

class ColumnsProgram : public ProgramSession {
protected:
    // Room for the windows at the sizes they open with.
    ColumnsProgram() { screenGeometry = QStringLiteral("1280x800x24"); }

    // A home in that language with a week of usage and of connection log; a known local
    // adapter keeps the first-run welcome away, and tracked applications show the rate
    // columns of the connections window.
    void MakeHome(const QString& language) {
        QString statements =
            QString("INSERT INTO ADAPTER (ID, NAME, DESC, KIND, ACTIVE) VALUES (1, 'test0', "
                    "'Test', 0, 1);"
                    "INSERT INTO USER (ID, NAME) VALUES (1, 'VelquarTester');"
                    "INSERT INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('TrackMode', 1), "
                    "('CurrLang', '%1'), ('ShowUsageChart', 1);")
                .arg(language);
        for (int day = 0; day < 7; ++day)
            statements += QString("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, "
                                  "DATA_OUT) VALUES (1, 1, '%1', 10, %2, %3);"
                                  "INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, "
                                  "PING_COUNT) VALUES ('%1', 10, %4, %5, 2);"
                                  "INSERT INTO DOWNTIME (DAY, STARTED, DURATION) VALUES ('%1', "
                                  "'08:00:00', %6);")
                              .arg(QDate::currentDate().addDays(-day).toString(Qt::ISODate))
                              .arg(734003200LL * (day + 1))
                              .arg(31457280LL * (day + 1))
                              .arg(12 + day)
                              .arg(40 + 4 * day)
                              .arg(45 * day);
        ASSERT_NO_FATAL_FAILURE(SeedHome(statements));
    }
    // Opens a window from the tray menu, turns its pages on and keeps a picture of the screen.
    void Show(const QString& command, const QString& title, const QString& picture, int pages = 0) {
        ASSERT_NO_FATAL_FAILURE(Click(Language().Translate(command)));
        const QString window = Window(Language().Translate(title));
        ASSERT_FALSE(window.isEmpty()) << title.toStdString() << " did not open";
        NextPages(window, pages);
        QTest::qWait(1500);
        Screenshot(picture);
        XDoTool({"key", "--window", window, "Escape"});
        QTest::qWait(500);
    }
    void ShowLists(const QString& language) {
        Language().SetLanguage(language);
        ASSERT_NO_FATAL_FAILURE(MakeHome(language));
        StartWindowManager();
        ASSERT_NO_FATAL_FAILURE(StartProgram(home->path(), "columns-test-" + language));
        // The Per Day page.
        ASSERT_NO_FATAL_FAILURE(Show("Usage Report", "Usage Report for",
                                     QStringLiteral("velquar-usage-%1.png").arg(language), 1));
        ASSERT_NO_FATAL_FAILURE(
            Show("Netstat", "Netstat", QStringLiteral("velquar-netstat-%1.png").arg(language)));
        ASSERT_NO_FATAL_FAILURE(
            Show("Connection Monitor", "Connection Monitor",
                 QStringLiteral("velquar-connection-log-%1.png").arg(language)));
        ASSERT_NO_FATAL_FAILURE(ExitProgram());
        Language().SetLanguage("English");
    }
};

TEST_F(ColumnsProgram, ListsInLanguagesWithLongTitles) {
    if (!ScreenshotsWanted())
        GTEST_SKIP() << "a look by eye: set VQ_SCREENSHOT_DIR to make it";
    const TSockets sockets;
    for (const QString language : {"English", "German", "French", "Finnish", "Japanese"}) {
        SCOPED_TRACE(language.toStdString());
        ASSERT_NO_FATAL_FAILURE(ShowLists(language));
        // Each run needs a window manager, a bus and an X server of its own.
        ProgramSession::TearDown();
        IndicatorSession::SetUp();
    }
}

} // namespace
