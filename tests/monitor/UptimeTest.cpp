#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.Uptime.h"
#include "NetUtil.Ping.Linux.h"
#include "PrivateNetwork.h"
#include "TestNames.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <vector>

#include <unistd.h>

namespace {

// One pass of the script: the clock while it runs and each target's reply time (none: no
// answer).
struct TScriptedPass {
    QDateTime Clock;
    std::vector<std::optional<uint32_t>> Replies;
    // The boot-time clock (ms) while it runs; the wall clock's when none.
    std::optional<qint64> BootTime = std::nullopt;
};

// Answers the monitor's pings from a script and sets the clock of each pass. Once the
// script is done it holds the next ping until released, so the test reads a settled state.
struct TPingScript {
    std::vector<TScriptedPass> Passes;
    std::atomic<int> Calls{0};
    std::atomic<bool> Done{false};
    std::atomic<bool> Released{false};
    std::atomic<qint64> ClockMs{0};
    std::atomic<qint64> BootTimeMs{0};
    // Called on the monitor thread as each pass begins.
    std::function<void(size_t pass)> BeforePass;
    // Every ping fails to send an echo with this reason, when set.
    QString CannotPing;
};

class ScriptedPing final : public TPing {
public:
    explicit ScriptedPing(std::shared_ptr<TPingScript> script) : fScript(std::move(script)) {}
    bool Ping(const TIPAddr&, uint32_t, uint32_t& replyTimeMs, int32_t&) override {
        const int call = fScript->Calls++;
        const size_t perPass = fScript->Passes.front().Replies.size();
        const size_t pass = call / perPass;
        if (pass >= fScript->Passes.size()) {
            fScript->Done = true;
            while (!fScript->Released)
                QThread::msleep(2);
            return false;
        }
        if (call % perPass == 0 && fScript->BeforePass)
            fScript->BeforePass(pass);
        fScript->ClockMs = fScript->Passes[pass].Clock.toMSecsSinceEpoch();
        fScript->BootTimeMs = fScript->Passes[pass].BootTime.value_or(fScript->ClockMs);
        const std::optional<uint32_t> reply = fScript->Passes[pass].Replies[call % perPass];
        replyTimeMs = reply.value_or(1000);
        return reply.has_value();
    }

    QString CannotPingReason() const override { return fScript->CannotPing; }
    bool GetHWAddr(const TIPAddr&, THWAddr&, uint32_t) override { return false; }

private:
    std::shared_ptr<TPingScript> fScript;
};

const QDate kDay(2024, 3, 5);

QDateTime At(int hour, int minute, int second, QDate day = kDay) {
    return QDateTime(day, QTime(hour, minute, second));
}

class UptimeTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fDir.isValid());
        fDB = std::make_unique<TVelquarDB>(fDir.path());
        ASSERT_FALSE(fDB->InMemory());
        SetClockForTesting(
            [script = fScript] { return QDateTime::fromMSecsSinceEpoch(script->ClockMs.load()); });
        fUptime.Options.Targets = {TestAddr("127.0.0.2"), TestAddr("::1")};
        fUptime.Options.PeriodMs = 0;
        fUptime.Options.BootTimeMs = [script = fScript] {
            return script->BootTimeMs.load();
        };
        fUptime.Options.IsActiveInstance = [] {
            return true;
        };
        fUptime.Options.MakePing = [script = fScript] {
            return std::make_unique<ScriptedPing>(script);
        };
        fUptime.Options.DB = fDB.get();
    }
    void TearDown() override {
        fScript->Released = true;
        fUptime.SetActive(false);
        SetClockForTesting(nullptr);
    }

    // Runs the script to its end and leaves the monitor waiting.
    void Run(std::vector<TScriptedPass> passes) {
        fScript->Passes = std::move(passes);
        fUptime.SetActive(true);
        ASSERT_TRUE(WaitFor([this] { return fScript->Done.load(); }));
    }
    static bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > timeoutMs)
                return false;
            QCoreApplication::processEvents();
            QThread::msleep(2);
        }
        return true;
    }
    QStringList Rows(const QString& sql) {
        QStringList rows;
        TDBLock lock(*fDB);
        fDB->WithStatement(sql, [&] {
            while (fDB->Next()) {
                QStringList cells;
                for (int i = 0; i < fDB->ColumnCount(); ++i)
                    cells << fDB->FieldAsString(i);
                rows << cells.join(QLatin1Char('|'));
            }
        });
        return rows;
    }
    void Exec(const QString& sql) {
        TDBLock lock(*fDB);
        fDB->ExecSQL(sql);
    }
    QStringList Uptime() { return Rows("SELECT * FROM UPTIME ORDER BY DAY, HOUR"); }
    QStringList Downtime() { return Rows("SELECT * FROM DOWNTIME ORDER BY DAY, STARTED"); }

    QTemporaryDir fDir;
    std::unique_ptr<TVelquarDB> fDB;
    std::shared_ptr<TPingScript> fScript = std::make_shared<TPingScript>();
    TUptime fUptime;
};

TEST_F(UptimeTest, PassesOfOneHourKeepTheBestAndSumTheirBestTimes) {
    Run({{At(10, 0, 0), {50, 30}}, {At(10, 0, 10), {std::nullopt, 10}}});
    EXPECT_EQ(Uptime(), QStringList({"2024-03-05|10|10|40|2"}));
    EXPECT_TRUE(Downtime().isEmpty());
    const TUptimeMonitor& monitor = *fUptime.Monitor();
    EXPECT_EQ(monitor.State(), TUptimeMonitor::usUp);
    EXPECT_EQ(monitor.LastPing(), 10);
    EXPECT_EQ(monitor.ChangeTime(), ToDateTime(At(10, 0, 0)));
}

TEST_F(UptimeTest, OutageIsWrittenWhenTheTargetsAnswerAgain) {
    Run({{At(10, 0, 0), {std::nullopt, std::nullopt}},
         {At(10, 0, 10), {std::nullopt, std::nullopt}},
         {At(10, 5, 0), {25, std::nullopt}}});
    EXPECT_EQ(Downtime(), QStringList({"2024-03-05|10:00:00|300"}));
    EXPECT_EQ(Uptime(), QStringList({"2024-03-05|10|25|25|1"}));
    EXPECT_EQ(fUptime.Monitor()->ChangeTime(), ToDateTime(At(10, 5, 0)));
}

TEST_F(UptimeTest, OutageGoingOnIsNotWrittenAndStateIsDown) {
    Run({{At(10, 0, 0), {20, 20}}, {At(10, 0, 10), {std::nullopt, std::nullopt}}});
    const TUptimeMonitor& monitor = *fUptime.Monitor();
    EXPECT_EQ(monitor.State(), TUptimeMonitor::usDown);
    EXPECT_EQ(monitor.LastPing(), TUptimeMonitor::kNoAnswer);
    EXPECT_EQ(monitor.ChangeTime(), ToDateTime(At(10, 0, 10)));
    fScript->Released = true;
    fUptime.SetActive(false);
    EXPECT_TRUE(Downtime().isEmpty());
}

// Not allowed to ping at all: the state says so and no outage is made up.
TEST_F(UptimeTest, WithoutAnyWayToPingNothingIsLoggedAndTheStateSaysWhy) {
    fScript->CannotPing = QStringLiteral("No permission");
    Run({{At(10, 0, 0), {std::nullopt, std::nullopt}},
         {At(10, 0, 10), {std::nullopt, std::nullopt}}});
    const TUptimeMonitor& monitor = *fUptime.Monitor();
    EXPECT_EQ(monitor.State(), TUptimeMonitor::usCannotPing);
    EXPECT_EQ(monitor.CannotPingReason(), "No permission");
    EXPECT_EQ(monitor.ChangeTime(), ToDateTime(At(10, 0, 0)));
    fScript->Released = true;
    fUptime.SetActive(false);
    EXPECT_TRUE(Uptime().isEmpty());
    EXPECT_TRUE(Downtime().isEmpty());
}

// The length of an outage comes from the boot-time clock: a wall clock stepped back (by hand
// or at the end of summer time) changes neither its sign nor its size.
TEST_F(UptimeTest, AClockSteppedBackDuringAnOutageLeavesItsLength) {
    const qint64 start = 5'000'000;
    Run({{At(10, 0, 0), {std::nullopt, std::nullopt}, start},
         {At(9, 59, 30), {25, 25}, start + 30'000}});
    EXPECT_EQ(Downtime(), QStringList({"2024-03-05|10:00:00|30"}));
}

TEST_F(UptimeTest, OutageOverMidnightIsStoredUnderTheDayItBegan) {
    const QDate next = kDay.addDays(1);
    Run({{At(23, 59, 50), {std::nullopt, std::nullopt}}, {At(0, 0, 20, next), {40, 41}}});
    EXPECT_EQ(Downtime(), QStringList({"2024-03-05|23:59:50|30"}));
    EXPECT_EQ(Uptime(), QStringList({"2024-03-06|0|40|40|1"}));
}

TEST_F(UptimeTest, AFailingWriteIsReportedOnceAndTriedAgainAtTheNextPass) {
    std::atomic<int> reports{0};
    fUptime.Options.ReportError = [&](const QString& text) {
        EXPECT_TRUE(text.contains("DOWNTIME")) << text.toStdString();
        ++reports;
    };
    Exec("ALTER TABLE DOWNTIME RENAME TO DOWNTIME_AWAY");
    fScript->BeforePass = [this](size_t pass) {
        if (pass == 4)
            Exec("ALTER TABLE DOWNTIME_AWAY RENAME TO DOWNTIME");
    };
    Run({{At(10, 0, 0), {std::nullopt, std::nullopt}},
         {At(10, 1, 0), {20, 20}},
         {At(10, 1, 10), {30, 30}},
         {At(10, 1, 20), {40, 40}},
         {At(10, 1, 30), {50, 50}}});
    EXPECT_EQ(reports.load(), 1);
    EXPECT_EQ(fUptime.Monitor()->State(), TUptimeMonitor::usUp);
    EXPECT_EQ(Downtime(), QStringList({"2024-03-05|10:00:00|60"}));
    EXPECT_EQ(Uptime(), QStringList({"2024-03-05|10|20|140|4"}));
}

TEST_F(UptimeTest, ListenersAreToldOnTheUserInterfaceThreadAfterEachWrite) {
    int calls = 0;
    Qt::HANDLE thread = nullptr;
    fUptime.AddListener(this, [&] {
        ++calls;
        thread = QThread::currentThreadId();
    });
    // A sample, the silent pass (no write), the outage's end with its sample.
    Run({{At(9, 0, 0), {5, 5}},
         {At(9, 0, 10), {std::nullopt, std::nullopt}},
         {At(9, 0, 20), {5, 5}}});
    EXPECT_TRUE(WaitFor([&] { return calls == 3; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(thread, QThread::currentThreadId());
    fUptime.RemoveListener(this);
}

TEST_F(UptimeTest, AnotherInstanceMonitoringMeansNoPingsUntilThisOneTakesOver) {
    std::atomic<bool> active{false};
    fUptime.Options.IsActiveInstance = [&active] {
        return active.load();
    };
    fScript->Passes = {{At(8, 0, 0), {15, 15}}};
    fUptime.SetActive(true);
    QThread::msleep(300);
    EXPECT_EQ(fScript->Calls, 0);
    EXPECT_EQ(fUptime.Monitor()->State(), TUptimeMonitor::usUnknown);
    EXPECT_TRUE(Uptime().isEmpty());
    active = true;
    // Checked again within a second.
    EXPECT_TRUE(WaitFor([this] { return fScript->Done.load(); }, 2500));
    EXPECT_EQ(Uptime(), QStringList({"2024-03-05|8|15|15|1"}));
}

TEST_F(UptimeTest, SwitchingOffStopsTheThreadAndOnStartsAFreshMonitor) {
    Run({{At(10, 0, 0), {std::nullopt, std::nullopt}}});
    fScript->Released = true;
    fUptime.SetActive(false);
    EXPECT_FALSE(fUptime.Active());
    EXPECT_EQ(fUptime.Monitor(), nullptr);
    fUptime.SetActive(true);
    EXPECT_TRUE(fUptime.Active());
    EXPECT_EQ(fUptime.Monitor()->State(), TUptimeMonitor::usUnknown);
}

TEST(UptimeTargetsTest, ParsesAddressesIPv4FirstAndSkipsOthers) {
    const TIPAddrList targets = ParseUptimeTargets("::1, 127.0.0.2;nonsense 127.0.0.3\t::2");
    QStringList texts;
    for (const TIPAddr& address : targets)
        texts << IPAddrToStr(address);
    EXPECT_EQ(texts, QStringList({"127.0.0.2", "127.0.0.3", "::1", "::2"}));
}

// Starts the real monitor on one target and waits until its first pass is done.
void AwaitFirstPass(TUptime& uptime, TVelquarDB& db, const char* target) {
    uptime.Options.Targets = {TestAddr(target)};
    uptime.Options.PingTimeoutMs = 300;
    uptime.Options.IsActiveInstance = [] {
        return true;
    };
    uptime.Options.DB = &db;
    uptime.SetActive(true);
    QElapsedTimer timer;
    timer.start();
    while (uptime.Monitor()->State() == TUptimeMonitor::usUnknown && timer.elapsed() < 5000)
        QThread::msleep(10);
}

// The real pinger inside a namespace of the test's own: loopback answers, the veth
// subnet never does.
class UptimeNetworkTest : public testing::TestWithParam<std::pair<const char*, int>> {};

TEST_P(UptimeNetworkTest, RealEchoesDecideTheState) {
    const QString failure = EnterPrivateNetwork();
    if (!failure.isEmpty())
        GTEST_SKIP() << failure.toStdString();
    QTemporaryDir dir;
    TVelquarDB db(dir.path());
    TUptime uptime;
    AwaitFirstPass(uptime, db, GetParam().first);
    EXPECT_EQ(uptime.Monitor()->State(), GetParam().second);
    uptime.SetActive(false);
    TDBLock lock(db);
    db.GetTable("SELECT COUNT(*) FROM UPTIME");
    EXPECT_EQ(db.GetTableCell(1), GetParam().second == TUptimeMonitor::usUp ? "1" : "0");
    db.FreeTable();
}

// The real pinger where the system refuses echo sockets and no program is found.
TEST(UptimeNoPingTest, RefusedEchoSocketsAndNoProgramMeanCannotPing) {
    const QString failure = EnterPrivateNetwork();
    if (!failure.isEmpty())
        GTEST_SKIP() << failure.toStdString();
    ASSERT_TRUE(SetEchoSocketGroups("1 0"));
    QTemporaryDir dir;
    TVelquarDB db(dir.path());
    TUptime uptime;
    uptime.Options.MakePing = [] {
        return std::make_unique<TPlatformPing>(TPingOptions{.Program = QString()});
    };
    AwaitFirstPass(uptime, db, "127.0.0.1");
    EXPECT_EQ(uptime.Monitor()->State(), TUptimeMonitor::usCannotPing);
    EXPECT_EQ(uptime.Monitor()->CannotPingReason(), kNoPingPermission);
    uptime.SetActive(false);
    SetEchoSocketGroups("0 2147483647");
}

// A target whose address goes away between two passes and comes back before the next one
// but one: the outage stored runs from the end of the first silent pass to the end of the
// first pass that is answered again, a whole period, not just while the address was away.
TEST(UptimeOutageTest, AnOutageLastsFromTheEndOfTheFirstSilentPassToTheEndOfTheNextAnswered) {
    const QString failure = EnterPrivateNetwork();
    if (!failure.isEmpty())
        GTEST_SKIP() << failure.toStdString();
    const QString ip = IpProgram();
    const QStringList address = {"10.203.0.1/32", "dev", "vqtarget0"};
    for (const QStringList& step :
         {QStringList{"link", "add", "vqtarget0", "type", "veth", "peer", "name", "vqtarget1"},
          QStringList{"link", "set", "vqtarget0", "up"}, QStringList{"addr", "add"} + address})
        ASSERT_EQ(QProcess::execute(ip, step), 0) << step.join(' ').toStdString();
    QTemporaryDir dir;
    TVelquarDB db(dir.path());
    TUptime uptime;
    uptime.Options.Targets = {TestAddr("10.203.0.1")};
    uptime.Options.PingTimeoutMs = 300;
    uptime.Options.PeriodMs = 6000;
    uptime.Options.IsActiveInstance = [] {
        return true;
    };
    uptime.Options.DB = &db;
    QElapsedTimer clock;
    std::vector<qint64> writes;
    uptime.AddListener(&writes, [&] { writes.push_back(clock.elapsed()); });
    clock.start();
    uptime.SetActive(true);
    const auto waitUntil = [&](const std::function<bool()>& condition, qint64 atMost) {
        while (!condition() && clock.elapsed() < atMost) {
            QCoreApplication::processEvents();
            QThread::msleep(10);
        }
        return condition();
    };
    ASSERT_TRUE(waitUntil([&] { return !writes.empty(); }, 5000));
    const qint64 firstPass = writes.front();
    waitUntil([] { return false; }, firstPass + 1500);
    ASSERT_EQ(QProcess::execute(ip, QStringList{"addr", "del"} + address), 0);
    waitUntil([] { return false; }, firstPass + 8500);
    ASSERT_EQ(QProcess::execute(ip, QStringList{"addr", "add"} + address), 0);
    const auto downtime = [&] {
        TDBLock lock(db);
        QString duration;
        db.WithStatement(QStringLiteral("SELECT DURATION FROM DOWNTIME"), [&] {
            if (db.Next())
                duration = db.FieldAsString(0);
        });
        return duration;
    };
    ASSERT_TRUE(waitUntil([&] { return !downtime().isEmpty(); }, firstPass + 25'000));
    // Silent at 6 s (ending about 0.3 s later), answered again at 12 s.
    EXPECT_NEAR(downtime().toInt(), 5, 1);
    uptime.RemoveListener(&writes);
    uptime.SetActive(false);
}

// An outage is measured on a clock that goes on while the machine is suspended: a laptop
// closed during an outage logs all of it. A time namespace whose boot-time clock runs a day
// ahead of its monotonic one stands for a machine that slept for a day since it started.
TEST(UptimeClockTest, TheOutageClockCountsTheTimeTheMachineSlept) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making a time namespace needs root";
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        GTEST_SKIP() << "the unshare program (util-linux) is missing";
    const QStringList aDayAhead = {"--time", "--boottime", "86400"};
    if (QProcess::execute(unshare, aDayAhead + QStringList{"true"}) != 0)
        GTEST_SKIP() << "time namespaces are not available";
    QProcess inner;
    inner.setProcessChannelMode(QProcess::MergedChannels);
    inner.start(unshare, aDayAhead + QStringList{QCoreApplication::applicationFilePath(),
                                                 "--gtest_also_run_disabled_tests",
                                                 "--gtest_filter=UptimeClockTest.DISABLED_"
                                                 "InsideATimeNamespace"});
    ASSERT_TRUE(inner.waitForFinished(60'000));
    const QString output = QString::fromLocal8Bit(inner.readAll());
    EXPECT_EQ(inner.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

// Run by the test above in its time namespace.
TEST(UptimeClockTest, DISABLED_InsideATimeNamespace) {
    timespec monotonic{};
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    const int64_t monotonicMs = int64_t(monotonic.tv_sec) * 1000 + monotonic.tv_nsec / 1'000'000;
    const int64_t slept = TUptimeMonitorOptions().BootTimeMs() - monotonicMs;
    std::cout << "the outage clock is " << slept << " ms ahead of the monotonic clock\n";
    EXPECT_GE(slept, 86'400'000);
}

INSTANTIATE_TEST_SUITE_P(Namespace, UptimeNetworkTest,
                         testing::Values(std::pair{"127.0.0.1", int(TUptimeMonitor::usUp)},
                                         std::pair{"::1", int(TUptimeMonitor::usUp)},
                                         std::pair{kSilentAddress, int(TUptimeMonitor::usDown)}),
                         NamedBy([](const std::pair<const char*, int>& c) { return c.first; }));

} // namespace
