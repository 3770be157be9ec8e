// The program as it ships, counting a link against the kernel's counters through a random run
// of 30 events: bursts both ways, the link lent to another network namespace (carrying
// gigabytes there) and given back under its index or another, the link made anew, its
// default gateway changed, and the program stopped (SIGSTOP) and continued around them. What
// it books for the link is what the link carried here. VQ_SOAK_SEED repeats a run.
#include "InterfaceTraffic.h"
#include "ProgramSession.h"
#include "TestNamespaces.h"

#include <QRandomGenerator>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <net/if.h>

namespace {

constexpr char kLink[] = "vq50x";
constexpr char kPeerLink[] = "vq50y";
constexpr char kPeerHardware[] = "02:50:00:00:00:02";
constexpr char kSoakOwnAddress[] = "10.250.0.1";
const char* const kGateways[] = {"10.250.0.2", "10.250.0.3"};
// Beyond the gateway, and beyond this machine as the peer sees it: neither forwards, so
// nothing answers and no byte moves but the test's own.
constexpr char kOutside[] = "10.250.9.9";
constexpr char kInside[] = "10.250.8.8";
constexpr int kEvents = 30;
constexpr int kLargePayload = 65000;
constexpr uint64_t kAwayGigabytes = 4'500'000'000;

struct TTraffic {
    uint64_t In = 0;
    uint64_t Out = 0;
};

TTraffic LinkCounters() {
    return {ReadCounter(kLink, "rx_bytes"), ReadCounter(kLink, "tx_bytes")};
}

enum TEvent {
    evBurst,
    evLend,
    evReturn,
    evReturnElsewhere,
    evMakeAnew,
    evGateway,
    evStop,
    evContinue
};
const char* const kEventNames[] = {"burst",     "lend",    "return", "return elsewhere",
                                   "make anew", "gateway", "stop",   "continue"};

class CountingSoak : public ProgramSession {
protected:
    void SetUp() override {
        ProgramSession::SetUp();
        if (IsSkipped())
            return;
        // The links of this namespace, in place of those of the one /sys was mounted in.
        ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << strerror(errno);
        for (const char* sysctl :
             {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"})
            ASSERT_TRUE(RunCommand("sysctl", {"-qw", sysctl}));
        fPeer = TestNamespaceName(QStringLiteral("vq50-peer"));
        fAway = TestNamespaceName(QStringLiteral("vq50-away"));
        for (const QString& ns : {fPeer, fAway}) {
            Run({"netns", "add", ns});
            Run({"netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"});
        }
        ASSERT_NO_FATAL_FAILURE(MakeLink());
    }
    void TearDown() override {
        if (probe.state() != QProcess::NotRunning)
            ::kill(pid_t(probe.processId()), SIGCONT);
        ProgramSession::TearDown();
        for (const QString& ns : {fPeer, fAway})
            if (!ns.isEmpty())
                RunCommand("ip", {"netns", "del", ns});
    }

    void Run(const QStringList& step) {
        QString output;
        ASSERT_TRUE(RunCommand("ip", step, &output))
            << "ip " << step.join(' ').toStdString() << ": " << output.toStdString();
    }

    // The link with its peer, both with fixed neighbours so no ARP moves a counter.
    void MakeLink() {
        Run({"link", "add", kLink, "mtu", "65535", "type", "veth", "peer", "name", kPeerLink,
             "address", kPeerHardware, "mtu", "65535", "netns", fPeer});
        const QString own = Hardware();
        for (const QStringList& step : QList<QStringList>{
                 {"-n", fPeer, "addr", "add", "10.250.0.2/24", "dev", kPeerLink},
                 {"-n", fPeer, "addr", "add", "10.250.0.3/24", "dev", kPeerLink},
                 {"-n", fPeer, "link", "set", kPeerLink, "up"},
                 {"-n", fPeer, "neigh", "replace", kSoakOwnAddress, "lladdr", own, "dev", kPeerLink,
                  "nud", "permanent"},
                 {"-n", fPeer, "route", "replace", "10.250.8.0/24", "via", kSoakOwnAddress}})
            Run(step);
        BringUp();
    }

    QString Hardware() {
        QFile file(QStringLiteral("/sys/class/net/%1/address").arg(kLink));
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().trimmed())
                                              : QString();
    }

    // Addresses the link here, with its neighbours and default route, and waits until it runs.
    void BringUp() {
        Run({"addr", "add", QString(kSoakOwnAddress) + "/24", "dev", kLink});
        Run({"link", "set", kLink, "up"});
        for (const char* gateway : kGateways)
            Run({"neigh", "replace", gateway, "lladdr", kPeerHardware, "dev", kLink, "nud",
                 "permanent"});
        Run({"route", "replace", "default", "via", kGateways[fGateway]});
        ASSERT_TRUE(WaitFor(
            [] {
                QFile state(QStringLiteral("/sys/class/net/%1/operstate").arg(kLink));
                return state.open(QIODevice::ReadOnly) && state.readAll().trimmed() == "up";
            },
            5000));
    }

    // What the link carried here since the segment began.
    void EndSegment() {
        const TTraffic now = LinkCounters();
        fExpected.In += now.In - fSegment.In;
        fExpected.Out += now.Out - fSegment.Out;
    }

    void Burst() {
        const int out = int(fRandom.bounded(1, 20'000)), in = int(fRandom.bounded(1, 20'000));
        const int size = int(fRandom.bounded(100, 1400));
        if (!fHome) {
            SendDatagramsFrom(fAway, kGateways[0], out, size);
            return;
        }
        SendDatagrams(kOutside, out, size);
        SendDatagramsFrom(fPeer, kInside, in, size);
        fReceivedWhileStopped = fReceivedWhileStopped || fStopped;
    }

    void Lend() {
        EndSegment();
        fLentIndex = if_nametoindex(kLink);
        Run({"link", "set", kLink, "netns", fAway});
        Run({"-n", fAway, "addr", "add", QString(kSoakOwnAddress) + "/24", "dev", kLink});
        Run({"-n", fAway, "link", "set", kLink, "up"});
        // The first time it comes back with a counter past 2^32.
        const uint64_t bytes = fLends++ == 0 ? kAwayGigabytes : fRandom.bounded(1, 20) * 1'000'000;
        SendDatagramsFrom(fAway, kGateways[0], int(bytes / kLargePayload) + 1, kLargePayload);
        fHome = false;
    }

    void GiveBack(bool elsewhere) {
        if (elsewhere)
            Run({"link", "add", QStringLiteral("vq50d%1").arg(fTaken), "index",
                 QString::number(fLentIndex), "type", "veth", "peer", "name",
                 QStringLiteral("vq50e%1").arg(fTaken)});
        ++fTaken;
        Run({"-n", fAway, "link", "set", kLink, "netns", QString::number(getpid())});
        ASSERT_NO_FATAL_FAILURE(BringUp());
        EXPECT_EQ(if_nametoindex(kLink) != fLentIndex, elsewhere);
        fSegment = LinkCounters();
        fHome = true;
    }

    // A veth link's received counter is its peer's sent one, which the link loses as it is
    // deleted: what it received after the program's last reading goes with it. So it is made
    // anew only once the program has read all it received.
    void MakeAnew() {
        if (!fStopped)
            QTest::qWait(2500);
        EndSegment();
        Run({"link", "del", kLink});
        ASSERT_NO_FATAL_FAILURE(MakeLink());
        fSegment = {};
    }

    void ChangeGateway() {
        fGateway = 1 - fGateway;
        Run({"route", "replace", "default", "via", kGateways[fGateway]});
    }

    void Signal(int signal) {
        ASSERT_EQ(::kill(pid_t(probe.processId()), signal), 0);
        fStopped = signal == SIGSTOP;
        fReceivedWhileStopped = false;
    }

    std::vector<TEvent> Possible() const {
        std::vector<TEvent> events = {evBurst, fStopped ? evContinue : evStop};
        if (!fHome)
            events.insert(events.end(), {evReturn, evReturnElsewhere});
        else
            events.insert(events.end(), {evLend, evGateway});
        if (fHome && !fReceivedWhileStopped)
            events.push_back(evMakeAnew);
        return events;
    }

    void Do(TEvent event) {
        switch (event) {
        case evBurst:
            return Burst();
        case evLend:
            return Lend();
        case evReturn:
        case evReturnElsewhere:
            return GiveBack(event == evReturnElsewhere);
        case evMakeAnew:
            return MakeAnew();
        case evGateway:
            return ChangeGateway();
        case evStop:
            return Signal(SIGSTOP);
        case evContinue:
            return Signal(SIGCONT);
        }
    }

    // What the program stored for the link.
    TTraffic Booked() {
        TVelquarDB db(home->filePath(".config/Harrowgleam/Velquar"));
        TDBLock lock(db);
        TTraffic booked;
        db.WithStatement(
            QStringLiteral("SELECT TOTAL(U.DATA_IN), TOTAL(U.DATA_OUT) FROM USAGE U "
                           "JOIN ADAPTER A ON A.ID = U.ADAPTER_ID WHERE A.NAME = ?"),
            [&] {
                db.BindText(1, QString::fromLatin1(kLink));
                if (db.Next())
                    booked = {uint64_t(db.FieldAsInt64(0)), uint64_t(db.FieldAsInt64(1))};
            });
        return booked;
    }

    QString fPeer, fAway;
    QRandomGenerator fRandom;
    bool fHome = true;
    bool fStopped = false;
    bool fReceivedWhileStopped = false;
    int fGateway = 0;
    int fLends = 0;
    int fTaken = 0;
    unsigned fLentIndex = 0;
    TTraffic fSegment;
    TTraffic fExpected;
};

TEST_F(CountingSoak, BooksWhatTheLinkCarriedHereToWithinATenthOfAPercent) {
    const quint32 seed = qEnvironmentVariableIsSet("VQ_SOAK_SEED")
                             ? quint32(qEnvironmentVariableIntValue("VQ_SOAK_SEED"))
                             : 50;
    std::cout << "seed " << seed << std::endl;
    fRandom.seed(seed);
    ASSERT_NO_FATAL_FAILURE(SeedHome(QStringLiteral(
        "INSERT INTO ADAPTER (NAME, DESC, KIND, ACTIVE) VALUES ('vq50x', 'Soak link', 0, 1)")));
    ASSERT_NO_FATAL_FAILURE(StartProgram(home->path(), "counting-soak"));
    // Nothing moves before the first event: the program's first reading is the base.
    QTest::qWait(2500);
    fSegment = LinkCounters();

    std::map<TEvent, int> done;
    for (int step = 0; step < kEvents; ++step) {
        const std::vector<TEvent> possible = Possible();
        const TEvent event = possible[fRandom.bounded(int(possible.size()))];
        std::cout << step << ": " << kEventNames[event] << std::endl;
        ASSERT_NO_FATAL_FAILURE(Do(event));
        ++done[event];
        QTest::qWait(int(fRandom.bounded(1500)));
    }
    if (fStopped) {
        ASSERT_NO_FATAL_FAILURE(Signal(SIGCONT));
    }
    if (fHome)
        EndSegment();
    // A few ticks book what came last; leaving saves it.
    QTest::qWait(3000);
    ASSERT_NO_FATAL_FAILURE(ExitProgram());

    const TTraffic booked = Booked();
    std::cout << "carried here in/out " << fExpected.In << " / " << fExpected.Out << ", booked "
              << booked.In << " / " << booked.Out << std::endl;
    EXPECT_NEAR(double(booked.In), double(fExpected.In), double(fExpected.In) * 0.001);
    EXPECT_NEAR(double(booked.Out), double(fExpected.Out), double(fExpected.Out) * 0.001);
    for (TEvent event : {evLend, evReturn, evReturnElsewhere, evMakeAnew, evStop})
        EXPECT_GT(done[event], 0) << kEventNames[event]
                                  << " never happened: choose a seed that "
                                     "has it";
}

} // namespace
