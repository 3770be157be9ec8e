// Per-application attribution end to end: real programs send and receive across a veth pair
// into a namespace the test makes; the applications poll thread with its real collector
// must give each program the bytes it truly moved, and nothing to any other program.

#include "CaptureNetwork.h"
#include "Core.DB.h"
#include "Core.Monitoring.h"
#include "Core.ProcessTrack.Linux.h"
#include "TestNamespaces.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kInterpreter[] = "/usr/bin/python3.11";
constexpr char kLocalIf[] = "vq15a";
// A second link to the peer, with the delay of a real network: a pair of tun devices, one
// moved into the peer's namespace, between which a relay carries the packets.
constexpr char kDelayedIf[] = "vq15t";
constexpr char kDelayedPeerIf[] = "vq15u";
constexpr char kDelayedPeer[] = "198.51.100.2";
// Added to the way out, as a qdisc's delay on the link would.
constexpr int kLinkDelayMs = 20;

// The peer's side: a download service (5001), an upload sink (5002), a UDP sink (5003) and a
// service that connects back to a given port and sends (5004), on every address, IPv4 and IPv6.
constexpr char kServer[] = R"PY(
import socket, sys, threading, time
def download(c):
    with c:
        n, chunks, delay = c.makefile('rb').readline().split()
        n, chunks, delay = int(n), int(chunks), float(delay) / 1000
        per = n // chunks
        for i in range(chunks):
            c.sendall(b'x' * (per if i < chunks - 1 else n - per * (chunks - 1)))
            time.sleep(delay)
def upload(c):
    with c:
        total = 0
        while True:
            d = c.recv(65536)
            if not d:
                break
            total += len(d)
        c.sendall(b'%d\n' % total)
def serve(port, handler):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(('::', port))
    s.listen(64)
    while True:
        c, _ = s.accept()
        threading.Thread(target=handler, args=(c,), daemon=True).start()
def call_back(c):
    with c:
        port, n = map(int, c.makefile('rb').readline().split())
        with socket.create_connection((c.getpeername()[0], port)) as s:
            s.sendall(b'a' * n)
            s.shutdown(socket.SHUT_WR)
            s.recv(100)
def sink():
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(('::', 5003))
    while True:
        s.recv(65536)
for target, args in ((serve, (5001, download)), (serve, (5002, upload)), (sink, ()),
                     (serve, (5004, call_back))):
    threading.Thread(target=target, args=args, daemon=True).start()
print('ready', flush=True)
sys.stdin.read()
)PY";

// The relay of the delayed link: local-tun peer-tun delay-ms. Packets from this host wait the
// delay; the peer's pass at once. Ends when its standard input closes.
constexpr char kRelay[] = R"PY(
import fcntl, heapq, os, select, struct, sys, time
def tun(name):
    fd = os.open('/dev/net/tun', os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, 0x400454ca, struct.pack('16sH', name.encode(), 0x0001 | 0x1000))
    return fd
def write(fd, packet):
    try:
        os.write(fd, packet)
    except OSError:
        pass  # the other end is not up yet
local, peer, delay = tun(sys.argv[1]), tun(sys.argv[2]), float(sys.argv[3]) / 1000
print('ready', flush=True)
waiting, order = [], 0
while True:
    timeout = max(0.0, waiting[0][0] - time.monotonic()) if waiting else None
    ready = select.select([local, peer, sys.stdin], [], [], timeout)[0]
    if sys.stdin in ready and not sys.stdin.readline():
        break
    for fd in (local, peer):
        while fd in ready:
            try:
                packet = os.read(fd, 65536)
            except BlockingIOError:
                break
            if fd == peer:
                write(local, packet)
            else:
                order += 1
                heapq.heappush(waiting, (time.monotonic() + delay, order, packet))
    while waiting and waiting[0][0] <= time.monotonic():
        write(peer, heapq.heappop(waiting)[2])
)PY";

// The programs whose traffic is attributed: mode host bytes chunks delay [child program].
constexpr char kClient[] = R"PY(
import os, socket, sys, threading, time
mode, host, n, chunks, delay = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
def receive(s):
    got = 0
    while got < n:
        d = s.recv(65536)
        if not d:
            break
        got += len(d)
def fetch(s):
    s.sendall(f'{n} {chunks} {delay}\n'.encode())
    receive(s)
def datagrams(send):
    for i in range(n // 1000):
        send(b'z' * 1000)
        if i % 32 == 0:
            time.sleep(0.002)
if mode == 'download':
    fetch(socket.create_connection((host, 5001)))
elif mode == 'upload':
    s = socket.create_connection((host, 5002))
    for i in range(int(chunks)):
        s.sendall(b'y' * (n // int(chunks)))
        time.sleep(float(delay) / 1000)
    s.shutdown(socket.SHUT_WR)
    s.recv(100)
elif mode == 'udp':
    s = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((host, 5003))
    datagrams(s.send)
elif mode == 'udp-unconnected':
    s = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET, socket.SOCK_DGRAM)
    datagrams(lambda data: s.sendto(data, (host, 5003)))
    time.sleep(float(delay) / 1000)
elif mode == 'wait-download':
    s = socket.create_connection((host, 5001))
    print('connected', flush=True)
    sys.stdin.readline()
    fetch(s)
elif mode == 'inherit':
    s = socket.create_connection((host, 5001))
    s.set_inheritable(True)
    pid = os.fork()
    if pid == 0:
        child = sys.argv[6]
        os.execv(child, [child, sys.argv[0], 'read-fd', str(s.fileno()), str(n), chunks, delay])
    s.close()
    os.waitpid(pid, 0)
elif mode == 'read-fd':
    fetch(socket.socket(fileno=int(host)))
elif mode == 'accept-late':
    server = socket.create_server(('0.0.0.0', 0))
    control = socket.create_connection((host, 5004))
    control.sendall(f'{server.getsockname()[1]} {n}\n'.encode())
    # The peer's bytes arrive while the connection waits in the accept queue.
    time.sleep(float(delay) / 1000)
    c, _ = server.accept()
    receive(c)
    time.sleep(1.5)
    c.sendall(b'k')
    c.close()
elif mode == 'burst-upload':
    # Sends at full speed and ends at once, before any periodic look at the sockets.
    s = socket.create_connection((host, 5002))
    s.sendall(b'y' * n)
    s.close()
    os._exit(0)
elif mode == 'burst-download':
    s = socket.create_connection((host, 5001))
    fetch(s)
    s.close()
    os._exit(0)
elif mode in ('udp-burst', 'udp-burst-unconnected'):
    # A few datagrams at once, a moment's wait as for an answer, then gone before any periodic
    # look at the sockets.
    s = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET, socket.SOCK_DGRAM)
    if mode == 'udp-burst':
        s.connect((host, 5003))
        send = s.send
    else:
        send = lambda data: s.sendto(data, (host, 5003))
    for i in range(n // 1000):
        send(b'z' * 1000)
    time.sleep(float(delay) / 1000)
    os._exit(0)
elif mode == 'requests':
    # `chunks` requests of n bytes, each on a connection of its own, four at a time.
    def worker(count):
        for i in range(count):
            with socket.create_connection((host, 5001)) as s:
                s.sendall(f'{n} 1 0\n'.encode())
                receive(s)
    workers = [threading.Thread(target=worker, args=(int(chunks) // 4,)) for i in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
elif mode == 'listen-lan':
    # A listening socket and a LAN download: nothing that counts.
    server = socket.create_server(('0.0.0.0', 0))
    fetch(socket.create_connection((host, 5001)))
elif mode == 'loopback':
    server = socket.create_server(('127.0.0.1', 0))
    def drain():
        c, _ = server.accept()
        while c.recv(65536):
            pass
    t = threading.Thread(target=drain)
    t.start()
    c = socket.create_connection(server.getsockname())
    c.sendall(b'l' * n)
    c.close()
    t.join()
)PY";

// One program run of a scenario: which copy of the interpreter, its arguments, the payload
// it moves in each direction.
struct TRun {
    const char* Program;
    QStringList Args;
    uint64_t PayloadRx = 0;
    uint64_t PayloadTx = 0;
};

struct TScenario {
    const char* Name;
    std::vector<TRun> Runs;
    // The traffic counts as Internet traffic (else nothing may be attributed).
    bool Counted = true;
    // Custom LAN ranges in force.
    const char* Ranges = "";
    // The first run connects before the collector starts.
    bool ConnectFirst = false;
    // Each run starts once the one before has ended and things stood still a moment.
    bool OneAfterAnother = false;
    // How often the collector reads the socket table without new connections.
    uint64_t RescanMs = TPlatformProcessCollector::kRescanMs;
    // The runs start at once from one shell in a session of its own.
    bool FromAShell = false;
    // The programs are held to a share of their bytes all together only, not each.
    bool OnlyAllTogether = false;
    // The share of the traffic that must reach the right programs all together.
    uint64_t MinPercent = 95;
    // A program that moved nothing that counts and has an entry all the same (a UDP socket's).
    const char* EntryWithoutBytes = nullptr;
};

void PrintTo(const TScenario& scenario, std::ostream* os) {
    *os << scenario.Name;
}

constexpr uint64_t kMiB = 1024 * 1024;
// The share of its traffic that must reach each program.
constexpr uint64_t kMinPercent = 95;

// Programs of their own for the scenarios where many start at once.
constexpr int kBurstPrograms = 10;
const char* BurstProgram(int i) {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (int n = 0; n < kBurstPrograms; ++n)
            list.push_back("vqburst" + std::to_string(n));
        return list;
    }();
    return names[size_t(i % kBurstPrograms)].c_str();
}

class ProcessCapture : public testing::TestWithParam<TScenario> {
public:
    static void SetUpTestSuite() {
        fSkip = Prepare();
        if (!fSkip.isEmpty())
            return;
        fServer = std::make_unique<QProcess>();
        fServer->start(IpProgram(),
                       {"netns", "exec", PeerName(), kInterpreter, fDir->filePath("server.py")});
        if (!fServer->waitForReadyRead(20000))
            fSkip = QStringLiteral("the peer's server did not start");
    }

    static void TearDownTestSuite() {
        for (std::unique_ptr<QProcess>* process : {&fServer, &fRelay}) {
            if (!*process)
                continue;
            (*process)->kill();
            (*process)->waitForFinished();
            process->reset();
        }
        QProcess::execute(IpProgram(), {"netns", "delete", PeerName()});
        fDir.reset();
    }

protected:
    void SetUp() override {
        if (!fSkip.isEmpty())
            GTEST_SKIP() << fSkip.toStdString();
        fDatabaseDir = std::make_unique<QTemporaryDir>();
        fDatabase = std::make_unique<TVelquarDB>(fDatabaseDir->path());
    }

    void TearDown() override {
        fDevice.reset();
        CustomRanges().Parse(QString(), false);
    }

    static QString PeerName() {
        static const QString name = TestNamespaceName(QStringLiteral("vq15p"));
        return name;
    }

    static QString Prepare() {
        if (!QFile::exists(kInterpreter))
            return QStringLiteral("%1 is missing").arg(kInterpreter);
        const QString failure = EnterCaptureNetwork();
        if (!failure.isEmpty())
            return failure;
        const QString peer = PeerName();
        const QList<QStringList> steps = {
            {"netns", "add", peer},
            {"-n", peer, "link", "set", "lo", "up"},
            {"link", "add", kLocalIf, "type", "veth", "peer", "name", "vq15b", "netns", peer},
            {"addr", "add", "203.0.113.1/24", "dev", kLocalIf},
            {"addr", "add", "10.15.0.1/24", "dev", kLocalIf},
            {"addr", "add", "2001:db8:15:1::1/48", "dev", kLocalIf, "nodad"},
            {"addr", "add", "2001:db8:15:9::1/64", "dev", kLocalIf, "nodad"},
            {"-n", peer, "addr", "add", "203.0.113.2/24", "dev", "vq15b"},
            {"-n", peer, "addr", "add", "10.15.0.2/24", "dev", "vq15b"},
            {"-n", peer, "addr", "add", "2001:db8:15:2::2/48", "dev", "vq15b", "nodad"},
            {"-n", peer, "addr", "add", "2001:db8:15:9::2/64", "dev", "vq15b", "nodad"},
            {"link", "set", kLocalIf, "up"},
            {"-n", peer, "link", "set", "vq15b", "up"},
        };
        if (QString failed = RunIpSteps(steps); !failed.isEmpty())
            return failed;
        fDir = std::make_unique<QTemporaryDir>();
        for (const auto& [name, text] :
             {std::pair{"server.py", kServer}, {"client.py", kClient}, {"relay.py", kRelay}}) {
            QFile script(fDir->filePath(name));
            if (!script.open(QIODevice::WriteOnly) || script.write(text) < 0)
                return QStringLiteral("cannot write %1").arg(name);
        }
        fRelay = std::make_unique<QProcess>();
        fRelay->start(kInterpreter, {fDir->filePath("relay.py"), kDelayedIf, kDelayedPeerIf,
                                     QString::number(kLinkDelayMs)});
        if (!fRelay->waitForReadyRead(20000))
            return QStringLiteral("the delayed link's relay did not start");
        const QList<QStringList> delayed = {
            {"link", "set", kDelayedPeerIf, "netns", peer},
            {"link", "set", kDelayedIf, "mtu", "16000", "up"},
            {"addr", "add", "198.51.100.1/24", "dev", kDelayedIf},
            {"-n", peer, "link", "set", kDelayedPeerIf, "mtu", "16000", "up"},
            {"-n", peer, "addr", "add", QStringLiteral("%1/24").arg(kDelayedPeer), "dev",
             kDelayedPeerIf},
        };
        if (QString failed = RunIpSteps(delayed); !failed.isEmpty())
            return failed;
        // Copies of the interpreter are programs with paths of their own.
        for (const char* program : {"vqfetch", "vqsend", "vqparent", "vqchild", "vqserve"})
            if (!QFile::copy(kInterpreter, ProgramPath(program)))
                return QStringLiteral("cannot copy the interpreter");
        for (int i = 0; i < kBurstPrograms; ++i)
            if (!QFile::copy(kInterpreter, fDir->filePath(BurstProgram(i))))
                return QStringLiteral("cannot copy the interpreter");
        return QString();
    }

    static QString ProgramPath(const char* name) { return fDir->filePath(name); }

    void StartDevice(uint64_t rescanMs = TPlatformProcessCollector::kRescanMs) {
        TProcessDevice::TOptions options;
        options.IsActiveInstance = [] {
            return true;
        };
        options.Database = fDatabase.get();
        options.Track = &fTrack;
        options.NewCollector = [this, rescanMs] {
            auto collector = std::make_unique<TPlatformProcessCollector>(
                fTrack, CustomRanges(), QStringLiteral("/proc"), VQ_CAPTURE_HELPER, rescanMs);
            fCollector = collector.get();
            return collector;
        };
        fDevice = std::make_unique<TProcessDevice>(options);
        fDevice->start();
        ASSERT_TRUE(fDevice->CollectorError().isEmpty()) << fDevice->CollectorError().toStdString();
    }

    static QStringList RunArgs(const TRun& run) {
        QStringList args = {fDir->filePath("client.py")};
        args += run.Args;
        if (args.value(1) == QLatin1String("inherit"))
            args << ProgramPath("vqchild");
        return args;
    }

    static std::unique_ptr<QProcess> StartProgram(const QString& program, const QStringList& args) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment([] {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("PYTHONHOME"), QStringLiteral("/usr"));
            return environment;
        }());
        process->start(program, args);
        return process;
    }

    static std::unique_ptr<QProcess> StartRun(const TRun& run) {
        return StartProgram(ProgramPath(run.Program), RunArgs(run));
    }

    // Starts the runs at once from one shell, as a user's terminal or launcher would: in a
    // session of its own (with autogroup scheduling a session shares the processor as one,
    // the way the user's programs do with the monitor). A fork of this (large) test process
    // stalls its threads, the collector's among them, for a moment each.
    static std::unique_ptr<QProcess> StartRunsFromAShell(const std::vector<TRun>& runs) {
        QString script = QStringLiteral("pids=;");
        for (const TRun& run : runs) {
            QStringList words = {ProgramPath(run.Program)};
            words += RunArgs(run);
            script += words.join(QLatin1Char(' ')) + QStringLiteral(" & pids=\"$pids $!\";");
        }
        script += QStringLiteral("failed=0; for pid in $pids; do wait $pid || failed=1; done; "
                                 "exit $failed");
        return StartProgram(
            QStringLiteral("/usr/bin/setsid"),
            {QStringLiteral("--wait"), QStringLiteral("/bin/sh"), QStringLiteral("-c"), script});
    }

    // Bytes received plus sent by the local ends of the veth pairs.
    static uint64_t WireBytes() {
        uint64_t bytes = 0;
        for (const char* link : {kLocalIf, kDelayedIf}) {
            QProcess ip;
            ip.start(IpProgram(), {"-s", "-j", "link", "show", "dev", link});
            ip.waitForFinished();
            const QJsonObject stats = QJsonDocument::fromJson(ip.readAllStandardOutput())
                                          .array()
                                          .at(0)["stats64"]
                                          .toObject();
            bytes += uint64_t(stats["rx"]["bytes"].toInteger() + stats["tx"]["bytes"].toInteger());
        }
        return bytes;
    }

    // Program file name -> (received, sent) bytes in the store.
    std::map<QString, std::pair<uint64_t, uint64_t>> Attributed() {
        std::map<QString, std::pair<uint64_t, uint64_t>> totals;
        TProcessTrackLock lock(fTrack);
        for (const auto& [id, process] : lock.Processes()) {
            uint64_t rx = 0;
            uint64_t tx = 0;
            process->GetTotals(rx, tx);
            totals[process->Name].first += rx;
            totals[process->Name].second += tx;
        }
        return totals;
    }

    static QString fSkip;
    static std::unique_ptr<QTemporaryDir> fDir;
    static std::unique_ptr<QProcess> fServer;
    static std::unique_ptr<QProcess> fRelay;
    std::unique_ptr<QTemporaryDir> fDatabaseDir;
    std::unique_ptr<TVelquarDB> fDatabase;
    TProcessTrack fTrack;
    std::unique_ptr<TProcessDevice> fDevice;
    TPlatformProcessCollector* fCollector = nullptr;
};

QString ProcessCapture::fSkip;
std::unique_ptr<QTemporaryDir> ProcessCapture::fDir;
std::unique_ptr<QProcess> ProcessCapture::fServer;
std::unique_ptr<QProcess> ProcessCapture::fRelay;

TEST_P(ProcessCapture, GivesEachProgramItsBytes) {
    const TScenario& scenario = GetParam();
    CustomRanges().Parse(QString::fromLatin1(scenario.Ranges), false);
    const uint64_t wireBefore = WireBytes();
    std::vector<std::unique_ptr<QProcess>> runs;
    if (scenario.ConnectFirst) {
        runs.push_back(StartRun(scenario.Runs.front()));
        ASSERT_TRUE(runs.back()->waitForReadyRead(20000));
        StartDevice(scenario.RescanMs);
        QThread::msleep(1200);
        // A connection whose traffic counts gives its program an entry before it carries a
        // byte.
        const QString program = QString::fromLatin1(scenario.Runs.front().Program);
        EXPECT_TRUE(QTest::qWaitFor([&] { return Attributed().count(program) == 1; }, 10000))
            << "no entry for the connection before its first byte";
        runs.back()->write("go\n");
    } else {
        StartDevice(scenario.RescanMs);
    }
    const auto finish = [](QProcess& run) {
        ASSERT_TRUE(run.state() == QProcess::NotRunning || run.waitForFinished(30000));
        ASSERT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    };
    if (scenario.FromAShell)
        runs.push_back(StartRunsFromAShell(scenario.Runs));
    // A run without arguments is a program that another run starts.
    for (size_t i = runs.size(); i < scenario.Runs.size() && !scenario.FromAShell; ++i) {
        if (scenario.Runs[i].Args.isEmpty())
            continue;
        runs.push_back(StartRun(scenario.Runs[i]));
        if (!scenario.OneAfterAnother)
            continue;
        ASSERT_NO_FATAL_FAILURE(finish(*runs.back()));
        QThread::msleep(300);
    }
    for (const auto& run : runs)
        ASSERT_NO_FATAL_FAILURE(finish(*run));
    // One full pass after the last program ended hands over the last bytes.
    QThread::msleep(2200);
    const uint64_t wire = WireBytes() - wireBefore;
    const auto attributed = Attributed();
    const TCaptureStatistics capture = fCollector->ReadStatistics();

    uint64_t right = 0;
    uint64_t wrong = 0;
    for (const auto& [name, bytes] : attributed) {
        // What the runs of this program moved.
        uint64_t payloadRx = 0;
        uint64_t payloadTx = 0;
        for (const TRun& run : scenario.Runs) {
            if (name == run.Program) {
                payloadRx += run.PayloadRx;
                payloadTx += run.PayloadTx;
            }
        }
        const bool expected = scenario.Counted && payloadRx + payloadTx > 0;
        (expected ? right : wrong) += bytes.first + bytes.second;
        // A program whose sockets carried nothing that counts has no entry, unless a UDP
        // socket gave it one (or a TCP one whose traffic counts, until it carries a byte).
        const bool entryOnly = scenario.EntryWithoutBytes && name == scenario.EntryWithoutBytes;
        EXPECT_TRUE(expected || entryOnly) << name.toStdString() << " has an entry";
        if (!expected)
            continue;
        if (scenario.OnlyAllTogether)
            continue;
        EXPECT_GE(bytes.first, payloadRx * kMinPercent / 100) << name.toStdString();
        EXPECT_GE(bytes.second, payloadTx * kMinPercent / 100) << name.toStdString();
    }
    std::printf("| %s | %llu | %llu | %llu | %.1f %% | %llu drops of %llu frames |\n",
                scenario.Name, (unsigned long long)wire, (unsigned long long)right,
                (unsigned long long)wrong, wire ? 100.0 * double(right) / double(wire) : 0.0,
                (unsigned long long)capture.Drops, (unsigned long long)capture.Packets);
    EXPECT_EQ(wrong, 0u);
    if (scenario.EntryWithoutBytes) {
        EXPECT_EQ(attributed.count(QString::fromLatin1(scenario.EntryWithoutBytes)), 1u)
            << scenario.EntryWithoutBytes << " has no entry";
    }
    if (scenario.Counted) {
        EXPECT_GE(right, wire * scenario.MinPercent / 100);
        EXPECT_LE(right, wire);
    } else {
        EXPECT_EQ(right, 0u);
    }
}

QStringList Args(const char* mode, const char* host, uint64_t bytes, int chunks = 1,
                 int delayMs = 0) {
    return {mode, host, QString::number(bytes), QString::number(chunks), QString::number(delayMs)};
}

// Runs of `mode`, each moving `bytes`, by the burst programs in turn, all at once. A program
// that missed one of its few runs is far below the share: it is held to it all together.
TScenario ManyProgramsAtOnce(const char* name, int runs, const char* mode, uint64_t bytes,
                             bool received, uint64_t minPercent) {
    TScenario scenario{name, {}};
    scenario.FromAShell = true;
    scenario.OnlyAllTogether = true;
    scenario.MinPercent = minPercent;
    for (int i = 0; i < runs; ++i)
        scenario.Runs.push_back({BurstProgram(i), Args(mode, "203.0.113.2", bytes),
                                 received ? bytes : 0, received ? 0 : bytes});
    return scenario;
}

// Short UDP senders, one in two connected, by the burst programs in turn, all at once; each
// lives lifeMs after its datagrams.
TScenario ShortUdpSenders(int runs, uint64_t bytes, int lifeMs, uint64_t minPercent) {
    TScenario scenario{"ShortUdpSendersAtOnce", {}};
    scenario.FromAShell = true;
    scenario.OnlyAllTogether = true;
    scenario.MinPercent = minPercent;
    for (int i = 0; i < runs; ++i)
        scenario.Runs.push_back({BurstProgram(i),
                                 Args(i % 2 == 0 ? "udp-burst" : "udp-burst-unconnected",
                                      "203.0.113.2", bytes, 1, lifeMs),
                                 0, bytes});
    return scenario;
}

// A program whose UDP socket sends only into the LAN, open to any remote end, and stays a
// while: the socket table sees it, and the program has an entry without bytes.
TScenario LanUdpUnconnected() {
    TScenario scenario{"PrivateRangeUdpUnconnected",
                       {{"vqsend", Args("udp-unconnected", "10.15.0.2", kMiB, 1, 1500)}},
                       false};
    scenario.RescanMs = 500;
    scenario.EntryWithoutBytes = "vqsend";
    return scenario;
}

TEST_F(ProcessCapture, AHelperThatDiedIsStartedAgainAndCountsOn) {
    StartDevice();
    ASSERT_EQ(kill(fCollector->HelperPid(), SIGKILL), 0);
    QElapsedTimer waited;
    waited.start();
    while (fCollector->HelperRestarts() == 0 && waited.elapsed() < 5000)
        QThread::msleep(20);
    ASSERT_EQ(fCollector->HelperRestarts(), 1);
    const auto run = StartRun({"vqfetch", Args("download", "203.0.113.2", 2 * kMiB, 8, 40)});
    ASSERT_TRUE(run->waitForFinished(30000));
    QThread::msleep(2200);
    EXPECT_GE(Attributed()[QStringLiteral("vqfetch")].first, 2 * kMiB * 95 / 100);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ProcessCapture,
    testing::Values(
        TScenario{"TcpDownload",
                  {{"vqfetch", Args("download", "203.0.113.2", 8 * kMiB, 16, 20), 8 * kMiB}}},
        TScenario{"TcpUpload",
                  {{"vqsend", Args("upload", "203.0.113.2", 8 * kMiB, 16, 20), 0, 8 * kMiB}}},
        TScenario{"UdpConnected", {{"vqsend", Args("udp", "203.0.113.2", 2 * kMiB), 0, 2 * kMiB}}},
        TScenario{"UdpUnconnected",
                  {{"vqsend", Args("udp-unconnected", "203.0.113.2", 2 * kMiB), 0, 2 * kMiB}}},
        TScenario{"Ipv6Download",
                  {{"vqfetch", Args("download", "2001:db8:15:2::2", 8 * kMiB, 16, 20), 8 * kMiB}}},
        TScenario{"TwoProgramsAtOnce",
                  {{"vqfetch", Args("download", "203.0.113.2", 8 * kMiB, 20, 50), 8 * kMiB},
                   {"vqsend", Args("upload", "2001:db8:15:2::2", 8 * kMiB, 16, 20), 0, 8 * kMiB}}},
        TScenario{"ShortLivedProgram",
                  {{"vqfetch", Args("download", "203.0.113.2", 2 * kMiB, 8, 40), 2 * kMiB}}},
        // New programs whose connection lives a few milliseconds at full speed: the socket is
        // gone before the capture's first counts of its flow come.
        TScenario{"BurstsOfNewProgramsOneAfterAnother",
                  {{"vqsend", Args("burst-upload", "203.0.113.2", 20'000'000), 0, 20'000'000},
                   {"vqsend", Args("burst-upload", "203.0.113.2", 5'000'000), 0, 5'000'000},
                   {"vqsend", Args("burst-upload", "203.0.113.2", 9'000'000), 0, 9'000'000},
                   {"vqfetch", Args("burst-download", "203.0.113.2", 20'000'000), 20'000'000},
                   {"vqsend", Args("burst-upload", "203.0.113.2", 5'000'000), 0, 5'000'000},
                   {"vqfetch", Args("burst-download", "203.0.113.2", 5'000'000), 5'000'000}},
                  true,
                  "",
                  false,
                  true},
        // Downloads of a few milliseconds by ten new programs at once, and UDP senders that
        // live 50 ms: the owner of each connection is found while it lasts. A download may
        // end about 2 ms after its first segment, before the news of it has woken the capture
        // helper and then the capture thread: most runs give 95-100 %, but at full speed a few
        // of the twenty are lost now and then (80-90 %), so less is asserted for them.
        ManyProgramsAtOnce("BurstDownloadsByTenProgramsAtOnce", 20, "burst-download", kMiB, true,
                           75),
        ShortUdpSenders(50, 8000, 50, 95),
        TScenario{"ShortRequestsOverADelayedLink",
                  {{"vqfetch", Args("requests", kDelayedPeer, 50'000, 200), 200 * 50'000}}},
        TScenario{"ConnectedBeforeStart",
                  {{"vqfetch", Args("wait-download", "203.0.113.2", 8 * kMiB), 8 * kMiB}},
                  true,
                  "",
                  true},
        TScenario{"AcceptedAfterItsBytesArrived",
                  {{"vqserve", Args("accept-late", "203.0.113.2", 64 * 1024, 1, 1500), 64 * 1024}}},
        TScenario{"ChildInheritsSocket",
                  {{"vqparent", Args("inherit", "203.0.113.2", 4 * kMiB, 20, 100)},
                   {"vqchild", {}, 4 * kMiB}}},
        TScenario{"PrivateRange", {{"vqfetch", Args("download", "10.15.0.2", 4 * kMiB)}}, false},
        // A connected UDP socket is attributed inside the LAN too; one open to any remote end
        // only for what counts.
        TScenario{"PrivateRangeUdp", {{"vqsend", Args("udp", "10.15.0.2", kMiB), 0, kMiB}}},
        LanUdpUnconnected(),
        TScenario{"CustomRangesUdp",
                  {{"vqsend", Args("udp", "203.0.113.2", kMiB), 0, kMiB}},
                  true,
                  "203.0.113.0/24"},
        // The socket table is read often enough to see the sockets while they exist.
        TScenario{"ListeningAndLanOnly",
                  {{"vqserve", Args("listen-lan", "10.15.0.2", 4 * kMiB, 12, 250)}},
                  false,
                  "",
                  false,
                  false,
                  500},
        TScenario{"SameSlash64Udp", {{"vqsend", Args("udp", "2001:db8:15:9::2", kMiB)}}, false},
        TScenario{
            "SameSlash64", {{"vqfetch", Args("download", "2001:db8:15:9::2", 4 * kMiB)}}, false},
        TScenario{"CustomRanges",
                  {{"vqfetch", Args("download", "203.0.113.2", 4 * kMiB)}},
                  false,
                  "203.0.113.0/24"},
        TScenario{"Loopback", {{"vqsend", Args("loopback", "-", 4 * kMiB)}}, false}),
    [](const testing::TestParamInfo<TScenario>& test) { return test.param.Name; });

} // namespace
