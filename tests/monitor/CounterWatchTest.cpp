// The counter watch of the sleeping heartbeat against a network namespace of its own: quiet
// links, loopback traffic, traffic on a link and a new link.

#include "Core.CounterWatch.h"
#include "PrivateNetwork.h"
#include "TestDatagrams.h"

#include <QFile>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// Counts the watch's calls and lets the test wait for one.
class TChangeRecord {
public:
    std::function<void()> Callback() {
        return [this] {
            std::lock_guard lock(fMutex);
            ++fCalls;
            fCalled.notify_all();
        };
    }
    int CallsWithin(std::chrono::milliseconds wait) {
        std::unique_lock lock(fMutex);
        fCalled.wait_for(lock, wait, [this] { return fCalls > 0; });
        return fCalls;
    }

private:
    std::mutex fMutex;
    std::condition_variable fCalled;
    int fCalls = 0;
};

bool WriteProcFile(const char* path, const char* value) {
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::WriteOnly) && file.write(value) > 0;
}

// A namespace whose only traffic is the test's: loopback, and a veth pair whose end
// 10.202.0.1/24 knows the hardware address of 10.202.0.5 for good (no neighbour requests);
// IPv6, which sends on its own when a link comes up, is off.
QString EnterQuietNetwork() {
    if (QString failed = UnshareNetwork(); !failed.isEmpty())
        return failed;
    if (!WriteProcFile("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1") ||
        !WriteProcFile("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1"))
        return QStringLiteral("cannot switch IPv6 off in the namespace");
    return RunIpSteps({{"link", "set", "lo", "up"},
                       {"link", "add", "vqcount0", "type", "veth", "peer", "name", "vqcount1"},
                       {"addr", "add", "10.202.0.1/24", "dev", "vqcount0"},
                       {"link", "set", "vqcount0", "up"},
                       {"link", "set", "vqcount1", "up"},
                       {"neigh", "add", "10.202.0.5", "lladdr", "02:00:00:00:02:05", "dev",
                        "vqcount0", "nud", "permanent"}});
}

constexpr char kDummyPeer[] = "10.202.0.5";

class CounterWatch : public ::testing::Test {
protected:
    void SetUp() override {
        if (const QString failure = EnterQuietNetwork(); !failure.isEmpty())
            GTEST_SKIP() << failure.toStdString();
    }
};

TEST_F(CounterWatch, QuietLinksAndLoopbackTrafficWakeNobody) {
    TChangeRecord record;
    const auto watch = NewCounterWatch(record.Callback());
    SendDatagrams("127.0.0.1", 20, 1000);
    EXPECT_EQ(record.CallsWithin(2500ms), 0);
}

TEST_F(CounterWatch, TrafficOnALinkIsReportedOnceWithinASecond) {
    TChangeRecord record;
    const auto watch = NewCounterWatch(record.Callback());
    SendDatagrams(kDummyPeer, 1, 100);
    EXPECT_EQ(record.CallsWithin(2500ms), 1);
    SendDatagrams(kDummyPeer, 1, 100);
    EXPECT_EQ(record.CallsWithin(1500ms), 1) << "one call, then the watch is done";
}

TEST_F(CounterWatch, TrafficBeforeTheFirstReadingIsNotReported) {
    SendDatagrams(kDummyPeer, 3, 100);
    TChangeRecord record;
    const auto watch = NewCounterWatch(record.Callback());
    EXPECT_EQ(record.CallsWithin(2500ms), 0);
}

TEST_F(CounterWatch, ANewLinkIsReportedAtOnce) {
    TChangeRecord record;
    const auto watch = NewCounterWatch(record.Callback());
    ASSERT_EQ(RunIpSteps({{"link", "add", "vqwatch0", "type", "veth", "peer", "name", "vqwatch1"}}),
              QString());
    EXPECT_EQ(record.CallsWithin(900ms), 1) << "at the kernel's notice, before the next reading";
    RunIpSteps({{"link", "del", "vqwatch0"}});
}

// The watch reads in small blocks: with more links than one block holds, the last link's
// traffic is seen and the reading of every block stays the same while nothing moves.
TEST_F(CounterWatch, ReadsEveryBlockOfManyLinks) {
    QList<QStringList> steps;
    for (int i = 0; i < 20; ++i)
        steps.append({"link", "add", QStringLiteral("vqmany%1").arg(i), "type", "veth", "peer",
                      "name", QStringLiteral("vqpeer%1").arg(i)});
    steps.append({{"addr", "add", "10.203.0.1/24", "dev", "vqmany19"},
                  {"link", "set", "vqmany19", "up"},
                  {"link", "set", "vqpeer19", "up"},
                  {"neigh", "add", "10.203.0.9", "lladdr", "02:00:00:00:03:09", "dev", "vqmany19",
                   "nud", "permanent"}});
    ASSERT_EQ(RunIpSteps(steps), QString());
    TChangeRecord record;
    const auto watch = NewCounterWatch(record.Callback());
    EXPECT_EQ(record.CallsWithin(1500ms), 0);
    SendDatagrams("10.203.0.9", 1, 100);
    EXPECT_EQ(record.CallsWithin(2500ms), 1);
}

TEST_F(CounterWatch, DestroyingItStopsTheThreadAtOnce) {
    TChangeRecord record;
    const auto started = std::chrono::steady_clock::now();
    NewCounterWatch(record.Callback()).reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(record.CallsWithin(0ms), 0);
}

} // namespace
