// The counter watch of the sleeping heartbeat against a network namespace of its own: quiet
// links, loopback traffic, traffic on a link and a new link; each case for the watch in a
// thread and for the watch in the helper program. Then the helper's own cases: kept for the
// next watch, run again when it ended, and left for a thread when it cannot be run.

#include "Core.CounterWatch.h"
#include "PrivateNetwork.h"
#include "TestDatagrams.h"

#include <QFile>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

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

struct TWatchKind {
    const char* Name;
    std::function<TCounterWatchFactory()> NewFactory;
};

const TWatchKind kWatchKinds[] = {
    {"Thread",
     [] {
         return TCounterWatchFactory(&NewCounterWatch);
     }},
    {"Helper",
     [] {
         return CounterWatchesInHelper(VQ_COUNTER_WATCH_HELPER);
     }},
};

class CounterWatch : public ::testing::TestWithParam<TWatchKind> {
protected:
    void SetUp() override {
        if (const QString failure = EnterQuietNetwork(); !failure.isEmpty())
            GTEST_SKIP() << failure.toStdString();
        NewWatch = GetParam().NewFactory();
    }

    TCounterWatchFactory NewWatch;
};

INSTANTIATE_TEST_SUITE_P(Kinds, CounterWatch, ::testing::ValuesIn(kWatchKinds),
                         [](const auto& kind) { return std::string(kind.param.Name); });

TEST_P(CounterWatch, QuietLinksAndLoopbackTrafficWakeNobody) {
    TChangeRecord record;
    const auto watch = NewWatch(record.Callback());
    SendDatagrams("127.0.0.1", 20, 1000);
    EXPECT_EQ(record.CallsWithin(2500ms), 0);
}

TEST_P(CounterWatch, TrafficOnALinkIsReportedOnceWithinASecond) {
    TChangeRecord record;
    const auto watch = NewWatch(record.Callback());
    SendDatagrams(kDummyPeer, 1, 100);
    EXPECT_EQ(record.CallsWithin(2500ms), 1);
    SendDatagrams(kDummyPeer, 1, 100);
    EXPECT_EQ(record.CallsWithin(1500ms), 1) << "one call, then the watch is done";
}

TEST_P(CounterWatch, TrafficBeforeTheFirstReadingIsNotReported) {
    SendDatagrams(kDummyPeer, 3, 100);
    TChangeRecord record;
    const auto watch = NewWatch(record.Callback());
    EXPECT_EQ(record.CallsWithin(2500ms), 0);
}

TEST_P(CounterWatch, ANewLinkIsReportedAtOnce) {
    TChangeRecord record;
    const auto watch = NewWatch(record.Callback());
    ASSERT_EQ(RunIpSteps({{"link", "add", "vqwatch0", "type", "veth", "peer", "name", "vqwatch1"}}),
              QString());
    EXPECT_EQ(record.CallsWithin(900ms), 1) << "at the kernel's notice, before the next reading";
    RunIpSteps({{"link", "del", "vqwatch0"}});
}

// The watch reads in small blocks: with more links than one block holds, the last link's
// traffic is seen and the reading of every block stays the same while nothing moves.
TEST_P(CounterWatch, ReadsEveryBlockOfManyLinks) {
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
    const auto watch = NewWatch(record.Callback());
    EXPECT_EQ(record.CallsWithin(1500ms), 0);
    SendDatagrams("10.203.0.9", 1, 100);
    EXPECT_EQ(record.CallsWithin(2500ms), 1);
}

TEST_P(CounterWatch, DestroyingItStopsItAtOnce) {
    TChangeRecord record;
    const auto started = std::chrono::steady_clock::now();
    NewWatch(record.Callback()).reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(record.CallsWithin(0ms), 0);
}

// The helper programs this test process runs, by process id.
std::vector<pid_t> RunningHelpers() {
    std::vector<pid_t> helpers;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name, state;
        pid_t parent = 0;
        if (stat >> pid >> name >> state >> parent && parent == getpid() &&
            name == std::string("(") + kCounterWatchHelperName + ")" && state != "Z")
            helpers.push_back(pid_t(std::stoi(pid)));
    }
    return helpers;
}

class CounterWatchHelper : public ::testing::Test {
protected:
    void SetUp() override {
        if (const QString failure = EnterQuietNetwork(); !failure.isEmpty())
            GTEST_SKIP() << failure.toStdString();
    }

    TCounterWatchFactory NewWatch = CounterWatchesInHelper(VQ_COUNTER_WATCH_HELPER);
};

// One helper serves watch after watch, each against its own first reading: a change the
// last watch was not there to take is not the next one's.
TEST_F(CounterWatchHelper, ServesTheNextWatchFromItsOwnFirstReading) {
    TChangeRecord first;
    auto watch = NewWatch(first.Callback());
    const std::vector<pid_t> helpers = RunningHelpers();
    ASSERT_EQ(helpers.size(), 1u);
    SendDatagrams(kDummyPeer, 1, 100);
    EXPECT_EQ(first.CallsWithin(2500ms), 1);
    watch.reset();

    TChangeRecord stopped;
    watch = NewWatch(stopped.Callback());
    watch.reset();
    SendDatagrams(kDummyPeer, 1, 100);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(stopped.CallsWithin(0ms), 0) << "a stopped watch reports nothing";

    TChangeRecord next;
    watch = NewWatch(next.Callback());
    EXPECT_EQ(next.CallsWithin(2500ms), 0);
    SendDatagrams(kDummyPeer, 1, 100);
    EXPECT_EQ(next.CallsWithin(2500ms), 1);
    EXPECT_EQ(RunningHelpers(), helpers);
}

// A helper that ends while it watches reports that it cannot watch; the next watch runs a new
// one.
TEST_F(CounterWatchHelper, AHelperThatEndsIsReportedAndRunAgain) {
    TChangeRecord killed;
    auto watch = NewWatch(killed.Callback());
    const std::vector<pid_t> helpers = RunningHelpers();
    ASSERT_EQ(helpers.size(), 1u);
    ASSERT_EQ(kill(helpers[0], SIGKILL), 0);
    EXPECT_EQ(killed.CallsWithin(1000ms), 1);
    watch.reset();

    TChangeRecord next;
    watch = NewWatch(next.Callback());
    const std::vector<pid_t> again = RunningHelpers();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again, helpers);
    EXPECT_EQ(next.CallsWithin(1500ms), 0);
    SendDatagrams(kDummyPeer, 1, 100);
    EXPECT_EQ(next.CallsWithin(2500ms), 1);
}

// Without a helper, and for a second watch while the first lives, a thread watches.
TEST_F(CounterWatchHelper, WatchesFromAThreadWhenTheHelperIsBusyOrMissing) {
    TChangeRecord first, second, missing;
    const auto firstWatch = NewWatch(first.Callback());
    const auto secondWatch = NewWatch(second.Callback());
    const auto missingWatch =
        CounterWatchesInHelper("/nonexistent/velquar-watch")(missing.Callback());
    EXPECT_EQ(RunningHelpers().size(), 1u);
    EXPECT_EQ(second.CallsWithin(1500ms) + missing.CallsWithin(0ms), 0);
    SendDatagrams(kDummyPeer, 1, 100);
    EXPECT_EQ(first.CallsWithin(2500ms), 1);
    EXPECT_EQ(second.CallsWithin(2500ms), 1);
    EXPECT_EQ(missing.CallsWithin(2500ms), 1);
}

// The helper ends with the program's last copy of the factory.
TEST_F(CounterWatchHelper, EndsWithTheFactory) {
    TChangeRecord record;
    NewWatch(record.Callback()).reset();
    const std::vector<pid_t> helpers = RunningHelpers();
    ASSERT_EQ(helpers.size(), 1u);
    NewWatch = nullptr;
    int status = 0;
    EXPECT_EQ(waitpid(helpers[0], &status, WNOHANG), -1) << "ended and waited for";
    EXPECT_EQ(RunningHelpers().size(), 0u);
}

// A word the helper does not know, even a zero byte, is passed over: only the channel's end
// ends the helper.
TEST_F(CounterWatchHelper, PassesOverUnknownWordsEvenAZeroByte) {
    std::array<int, 2> pair{};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()), 0);
    std::thread helper([&] { RunCounterWatchHelper(pair[1]); });
    for (const char word : {'\0', 'x', 'w'})
        ASSERT_EQ(send(pair[0], &word, 1, MSG_NOSIGNAL), 1);
    pollfd wait = {pair[0], POLLIN, 0};
    char answer = 0;
    EXPECT_TRUE(poll(&wait, 1, 2000) == 1 && recv(pair[0], &answer, 1, 0) == 1 && answer == 'r')
        << "answer " << int(answer);
    close(pair[0]);
    helper.join();
    close(pair[1]);
}

} // namespace
