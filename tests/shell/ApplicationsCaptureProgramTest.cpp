// The program in applications mode as a new user runs it, in a network namespace of its own:
// curl downloads a file from a peer namespace across a veth link, the Applications graph
// window opened from the tray shows the rate, and the minute's save files the bytes under
// curl in the PROCESS tables. A run waits for that save (up to a minute and a half), so it is
// made on demand: with VQ_SCREENSHOT_DIR set, which also keeps a picture of the graph.
#include "Core.Adapters.h"
#include "Core.DB.h"
#include "ProgramSession.h"
#include "TestNamespaces.h"

#include <QTemporaryDir>

namespace {

const QString kOwnAddress = QStringLiteral("203.0.113.1");
const QString kPeerAddress = QStringLiteral("203.0.113.2");
constexpr qint64 kFileBytes = 12 * 1024 * 1024;
constexpr char kCurl[] = "/usr/bin/curl";

class ApplicationsCaptureProgram : public ProgramSession {
protected:
    void SetUp() override {
        if (!ScreenshotsWanted())
            GTEST_SKIP() << "a minute-long run: set VQ_SCREENSHOT_DIR to make it";
        for (const char* tool : {"ip", "tc", "python3", kCurl})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                GTEST_SKIP() << tool << " is not installed";
        ProgramSession::SetUp();
        if (IsSkipped())
            return;
        // Made on the private /tmp.
        home = std::make_unique<QTemporaryDir>();
        served = std::make_unique<QTemporaryDir>();
        peer = TestNamespaceName(QStringLiteral("vq15s"));
        ASSERT_NO_FATAL_FAILURE(StartPeer());
    }

    void TearDown() override {
        if (server.state() != QProcess::NotRunning) {
            server.kill();
            server.waitForFinished(5000);
        }
        if (!peer.isEmpty())
            QProcess::execute("ip", {"netns", "delete", peer});
        ProgramSession::TearDown();
    }

    // A peer namespace across a veth link, serving a file over HTTP.
    void StartPeer() {
        const QList<QStringList> steps = {
            {"link", "set", "lo", "up"},
            {"netns", "add", peer},
            {"link", "add", "vq15r", "type", "veth", "peer", "name", "vq15t", "netns", peer},
            {"addr", "add", kOwnAddress + "/24", "dev", "vq15r"},
            {"link", "set", "vq15r", "up"},
            {"-n", peer, "addr", "add", kPeerAddress + "/24", "dev", "vq15t"},
            {"-n", peer, "link", "set", "vq15t", "up"},
            {"-n", peer, "link", "set", "lo", "up"},
        };
        for (const QStringList& step : steps)
            ASSERT_EQ(QProcess::execute("ip", step), 0) << step.join(' ').toStdString();
        // The peer sends at 8 Mbit/s: unshaped, the receive buffer would take the whole file
        // in one or two bursts however slowly curl reads it.
        const QStringList shape = {"netns", "exec",  peer,      "tc",   "qdisc", "add",
                                   "dev",   "vq15t", "root",    "tbf",  "rate",  "8mbit",
                                   "burst", "32kb",  "latency", "200ms"};
        ASSERT_EQ(QProcess::execute("ip", shape), 0) << shape.join(' ').toStdString();
        QFile file(served->filePath("file"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(kFileBytes));
        file.close();
        server.setWorkingDirectory(served->path());
        server.start("ip", {"netns", "exec", peer, "python3", "-m", "http.server", "8015"});
        ASSERT_TRUE(WaitFor([] { return Serving(); }, 10000)) << "no HTTP server";
    }

    // The server answers: curl asks for the file's headers (the server ignores ranges).
    static bool Serving() {
        QProcess curl;
        curl.start(kCurl, {"-s", "-o", "/dev/null", "--head",
                           QStringLiteral("http://%1:8015/file").arg(kPeerAddress)});
        return curl.waitForFinished(10000) && curl.exitStatus() == QProcess::NormalExit &&
               curl.exitCode() == 0;
    }

    // A home that tracks applications, as the welcome window leaves it when a user picks
    // the mode; a known local adapter keeps the welcome away.
    void MakeHome() {
        TVelquarDB db(home->filePath(".config/Harrowgleam/Velquar"));
        TDBLock lock(db);
        db.ExecSQL(QString("INSERT INTO ADAPTER (ID, NAME, DESC, KIND, ACTIVE) VALUES (1, '%1', "
                           "'Applications', 3, 1), (2, 'vq15r', 'Test', 0, 1);"
                           "INSERT INTO USER (ID, NAME) VALUES (1, 'VelquarTester');"
                           "INSERT INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('TrackMode', 1)")
                       .arg(ApplicationsAdapterName));
    }

    // Bytes received that the PROCESS tables hold for the program.
    qint64 StoredReceived(const QString& program) {
        TVelquarDB db(home->filePath(".config/Harrowgleam/Velquar"));
        TDBLock lock(db);
        qint64 received = 0;
        db.WithStatement(
            QStringLiteral("SELECT SUM(DATA_IN) FROM PROCESS_USAGE JOIN PROCESS ON PROCESS.ID = "
                           "PROCESS_ID WHERE FILE_NAME = '%1'")
                .arg(program),
            [&] {
                if (db.Next())
                    received = db.FieldAsInt64(0);
            });
        return received;
    }

    QString peer;
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<QTemporaryDir> served;
    QProcess server;
};

TEST_F(ApplicationsCaptureProgram, ADownloadShowsUnderItsProgramInTheGraphAndTheTables) {
    ASSERT_NO_FATAL_FAILURE(MakeHome());
    StartWindowManager();
    ASSERT_NO_FATAL_FAILURE(StartProgram(home->path(), "applications-capture-test"));
    ASSERT_NO_FATAL_FAILURE(Click("Applications"));
    const QString graph = Window("Applications");
    ASSERT_FALSE(graph.isEmpty()) << "the Applications graph window did not open";
    XDoTool({"windowsize", graph, "480", "200"});

    // About 13 seconds at 8 Mbit/s.
    QProcess curl;
    curl.start(kCurl, {"-sS", "-o", "/dev/null", "-m", "50",
                       QStringLiteral("http://%1:8015/file").arg(kPeerAddress)});
    QTest::qWait(8000);
    Screenshot(QStringLiteral("velquar-applications-graph.png"));
    ASSERT_TRUE(curl.waitForFinished(60000)) << curl.readAllStandardError().toStdString();
    ASSERT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().toStdString();
    QTest::qWait(2000);
    Screenshot(QStringLiteral("velquar-applications-graph-after.png"));

    qint64 received = 0;
    WaitFor(
        [&] {
            received = StoredReceived(QString::fromLatin1(kCurl));
            return received >= kFileBytes;
        },
        90000);
    std::cout << "curl: " << received << " bytes received stored, " << kFileBytes
              << " bytes of file" << std::endl;
    EXPECT_GE(received, kFileBytes * 95 / 100);
    // The payload plus the headers of every frame, at most.
    EXPECT_LE(received, kFileBytes * 106 / 100);
    ASSERT_NO_FATAL_FAILURE(Click("Exit"));
    ASSERT_TRUE(probe.waitForFinished(15000));
}

} // namespace
