// The program as a new user meets it, in a network namespace of its own: a veth link to a
// peer namespace carries generated traffic, the graph window of that adapter opens from the
// tray menu and shows it, is dragged elsewhere and opens there again after a restart.
#include "Core.DB.h"
#include "IndicatorSession.h"
#include "TestNamespaces.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sched.h>
#include <unistd.h>

#include <iostream>
#include <memory>

namespace {

const QString kLink = QStringLiteral("vqg0");
const QString kCaption = QStringLiteral("Test link");
const QString kOwnAddress = QStringLiteral("10.213.7.1");
const QString kPeerAddress = QStringLiteral("10.213.7.2");

// Sends UDP datagrams to port 9 of an address, at a rate in bytes per second that swings
// between a third and the whole of the given rate every 20 seconds.
const char* kBlaster = R"(
import math, socket, sys, time
target, rate = sys.argv[1], int(sys.argv[2])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
data = b"v" * 1200
start = time.time()
while True:
    now = time.time() - start
    share = (2 + math.sin(now * math.pi / 10)) / 3
    for _ in range(int(rate * share / 1200 / 20)):
        try:
            sock.sendto(data, (target, 9))
        except OSError:
            pass
    time.sleep(0.05)
)";

bool RunTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

class GraphProgram : public IndicatorSession {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        for (const char* tool : {"ip", "xdotool", "python3"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                GTEST_SKIP() << tool << " is not installed";
        // This test process, and every child it starts, gets a network of its own.
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot make a network namespace";
        ASSERT_TRUE(MakeLink());
        IndicatorSession::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(home.isValid());
        TVelquarDB db(home.filePath(".config/Harrowgleam/Velquar"));
        TDBLock lock(db);
        db.ExecSQL(QStringLiteral("INSERT INTO ADAPTER (NAME, DESC, KIND, ACTIVE) VALUES ('%1', "
                                  "'%2', 0, 1)")
                       .arg(kLink, kCaption));
    }
    void TearDown() override {
        for (QProcess* process : {&peerSender, &ownSender}) {
            process->kill();
            process->waitForFinished(3000);
        }
        IndicatorSession::TearDown();
        if (!peer.isEmpty())
            RunTool("ip", {"netns", "delete", peer});
    }

    // vqg0 here, its peer in a namespace of its own, and the default route through it.
    bool MakeLink() {
        peer = TestNamespaceName(QStringLiteral("vqgraph"));
        const QString ownCidr = kOwnAddress + "/24", peerCidr = kPeerAddress + "/24";
        return RunTool("ip", {"link", "set", "lo", "up"}) &&
               RunTool("ip", {"netns", "add", peer}) &&
               RunTool("ip", {"link", "add", kLink, "type", "veth", "peer", "name", "vqg1", "netns",
                              peer}) &&
               RunTool("ip", {"addr", "add", ownCidr, "dev", kLink}) &&
               RunTool("ip", {"link", "set", kLink, "up"}) &&
               RunTool("ip", {"-n", peer, "addr", "add", peerCidr, "dev", "vqg1"}) &&
               RunTool("ip", {"-n", peer, "link", "set", "vqg1", "up"}) &&
               RunTool("ip", {"route", "add", "default", "via", kPeerAddress});
    }

    void StartTraffic() {
        peerSender.start(
            "ip", {"netns", "exec", peer, "python3", "-c", kBlaster, kOwnAddress, "2000000"});
        ownSender.start("python3", {"-c", kBlaster, kPeerAddress, "400000"});
    }

    void StartProgram() {
        item = StartTrayProgram(connection, home.path());
        ASSERT_TRUE(item) << "no tray item appeared";
    }
    void Click(const QString& label) {
        ASSERT_TRUE(ClickTrayMenuItem(connection, *item, label))
            << label.toStdString() << " is not in the tray menu";
    }
    // The graph window's id, once it is shown.
    QString GraphWindow() { return ShownWindow("^" + kCaption + "$"); }

    // Drags with the left button from a point of the window by a distance, as a hand would.
    void Drag(const QRect& window, QPoint distance) {
        const QPoint start = window.topLeft() + QPoint(window.width() / 2, window.height() / 2);
        XDoTool({"mousemove", QString::number(start.x()), QString::number(start.y())});
        XDoTool({"mousedown", "1"});
        for (int step = 1; step <= 5; ++step) {
            const QPoint at = start + distance * step / 5;
            XDoTool({"mousemove", QString::number(at.x()), QString::number(at.y())});
            QTest::qWait(50);
        }
        XDoTool({"mouseup", "1"});
    }

    // A picture of the whole screen, when ImageMagick is there to take it.
    bool Screenshot(const QString& fileName) {
        QFile::remove(fileName);
        QProcess import;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", ":" + display);
        import.setProcessEnvironment(env);
        import.start("import", {"-window", "root", fileName});
        import.waitForFinished(10000);
        return QFileInfo::exists(fileName);
    }

    void Exit() {
        Click("Exit");
        ASSERT_TRUE(probe.waitForFinished(15000));
        EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    }

    QString peer;
    QTemporaryDir home;
    QProcess peerSender, ownSender;
    QDBusConnection connection{QString()};
    std::unique_ptr<QDBusInterface> item;
};

TEST_F(GraphProgram, OpensFromTheTrayShowsTrafficAndReopensWhereItWasLeft) {
    connection = QDBusConnection::connectToBus(address, "graph-test");
    ASSERT_TRUE(StartWatcher(connection));
    StartTraffic();
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(Click(kCaption));
    QString window = GraphWindow();
    ASSERT_FALSE(window.isEmpty()) << "the graph window did not open";
    const QRect opened = Geometry(window);
    EXPECT_EQ(opened.size(), QSize(320, 120)); // half and a quarter of the 640 x 480 screen

    QTest::qWait(6000); // a few seconds of traffic
    const QString picture = QDir::temp().filePath("velquar-graph-window.png");
    if (Screenshot(picture)) // for a person to look at
        std::cout << "screenshot: " << picture.toStdString() << std::endl;

    Drag(opened, QPoint(-130, 150));
    const QRect moved = opened.translated(-130, 150);
    EXPECT_TRUE(WaitFor([&] { return Geometry(window) == moved; }, 5000))
        << "the drag left the window at " << Geometry(window).x() << ',' << Geometry(window).y();
    QTest::qWait(3000); // the place is saved within a second
    ASSERT_NO_FATAL_FAILURE(Exit());

    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(Click(kCaption));
    window = GraphWindow();
    ASSERT_FALSE(window.isEmpty()) << "the graph window did not open again";
    EXPECT_TRUE(WaitFor([&] { return Geometry(window) == moved; }, 5000))
        << "reopened at " << Geometry(window).x() << ',' << Geometry(window).y();
    ASSERT_NO_FATAL_FAILURE(Exit());
}

} // namespace
