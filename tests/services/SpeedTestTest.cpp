/*
 * Tests the speed-test core in four areas. TNullStream's byte accounting and per-second rate
 * buckets are driven by an injected clock. TSpeedTest's server lookup runs against the fake
 * service for a table of replies and for certificate and scheme checks. Full runs check event
 * order, reported rates, the request log, and cancelling or freeing during a transfer. PingAddress
 * runs inside a private network namespace. Lookup and the SpeedTestRun fixture turn the callbacks
 * into flags and an event list, then pump the event loop with WaitUntil until they are set.
 */
#include "Core.SpeedTest.h"
#include "SpeedTestFake.h"
#include "TestNames.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <QFile>

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace {

// ---------------------------------------------------------------------------------------------
// TNullStream

struct TBucketCase {
    // Each entry of writes is applied in order: the clock is set to the tick, then that many bytes
    // are added. completed lists the byte counts expected through OnBucket.
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> writes; // tick, bytes
    uint64_t average, maximum;
    std::vector<uint64_t> completed;
};

class NullStreamBuckets : public testing::TestWithParam<TBucketCase> {};

TEST_P(NullStreamBuckets, MeasuresRateInOneSecondBuckets) {
    // The clock reads this variable, so each write sees exactly the tick given in the case.
    uint64_t now = 0;
    TNullStream stream([&now] { return now; });
    std::vector<uint64_t> completed;
    // Allows every transfer. The next test shows that a stream without OnContinue transfers
    // nothing.
    stream.OnContinue = [] {
        return true;
    };
    stream.OnBucket = [&completed](uint64_t bytes) {
        completed.push_back(bytes);
    };
    char buffer[16] = {};
    for (auto [tick, bytes] : GetParam().writes) {
        now = tick;
        stream.AddBytes(bytes);
    }
    EXPECT_EQ(stream.AverageRate(), GetParam().average);
    EXPECT_EQ(stream.MaximumRate(), GetParam().maximum);
    EXPECT_EQ(completed, GetParam().completed);
    // A zero-length write transfers nothing and returns 0.
    EXPECT_EQ(stream.Write(buffer, 0), 0);
}

// "TwoBuckets" writes 500 at tick 0 and 700 at 1001. The tick past 1000 ms closes the first
// bucket, giving OnBucket(500), and the rates are average (500+700)/2 = 600 and maximum 700. At
// exactly 1000 ms the second write stays in the first bucket, so there is no rate yet.
// "AverageDropsRemainder" fills buckets 1, 2 and 2, giving an average of 5/3 truncated to 1.
// "PauseMakesNoEmptyBucket" gives (900+100)/2 = 500 rather than spreading the bytes over five
// seconds.
INSTANTIATE_TEST_SUITE_P(
    Cases, NullStreamBuckets,
    testing::Values(
        TBucketCase{"UnderOneSecondGivesNoRate", {{0, 500}, {999, 700}}, 0, 0, {}},
        TBucketCase{"ExactlyOneSecondStaysInBucket", {{0, 500}, {1000, 700}}, 0, 0, {}},
        TBucketCase{"TwoBuckets", {{0, 500}, {1001, 700}}, 600, 700, {500}},
        TBucketCase{"AverageDropsRemainder", {{0, 1}, {1500, 2}, {3000, 2}}, 1, 2, {1, 2}},
        TBucketCase{"PauseMakesNoEmptyBucket", {{0, 900}, {5000, 100}}, 500, 900, {900}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(NullStream, ReadAndWriteAccountBytesOnlyWhileAllowed) {
    TNullStream stream([] { return uint64_t{0}; });
    char buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(stream.Read(buffer, 8), 0) << "no OnContinue transfers nothing";
    bool allowed = true;
    stream.OnContinue = [&allowed] {
        return allowed;
    };
    EXPECT_EQ(stream.Read(buffer, 8), 8);
    // A read hands back zero bytes, whatever was in the buffer before.
    EXPECT_EQ(std::count(buffer, buffer + 8, '\0'), 8);
    EXPECT_EQ(stream.Size(), 0) << "reading does not grow the size";
    EXPECT_EQ(stream.Write(buffer, 5), 5);
    // The position counts both reads and writes, 8 + 5 = 13. The size only catches up with it on a
    // write.
    EXPECT_EQ(stream.Position(), 13);
    EXPECT_EQ(stream.Size(), 13);
    allowed = false;
    EXPECT_EQ(stream.Write(buffer, 5), 0);
    EXPECT_EQ(stream.Position(), 13);
    // Seeking is refused with EVelquarError, even to offset 0.
    EXPECT_THROW(stream.Seek(0, 0), EVelquarError);
}

// ---------------------------------------------------------------------------------------------
// Server lookup against the fake service

struct TLookupResult {
    bool ready = false, failed = false;
    QString colo, city, country, clientIP, isp, location, error;
};

// Starts a lookup and waits up to WaitUntil's default 60 s for OnServerInfo or OnError. The fields
// are copied afterwards whichever event came, so failure cases can inspect FErrorText. The
// callbacks capture result by reference and are only valid while test lives in this function.
TLookupResult Lookup(const TSpeedTestConfig& config) {
    TSpeedTest test(config);
    TLookupResult result;
    test.OnServerInfo = [&result](TSpeedTest*) {
        result.ready = true;
    };
    test.OnError = [&result](TSpeedTest*) {
        result.failed = true;
    };
    test.start();
    WaitUntil([&result] { return result.ready || result.failed; });
    result.colo = test.FColo;
    result.city = test.FCity;
    result.country = test.FCountryCode;
    result.clientIP = test.FClientIP;
    result.isp = test.FISPName;
    result.location = test.ServerLocation();
    result.error = test.FErrorText;
    return result;
}

// fake is the JSON configuration handed to the fake service. location, country and isp are only
// checked when ready is true.
struct TLookupCase {
    const char* name;
    QJsonObject fake;
    bool ready;
    QString location, country, isp;
    QString errorPart; // empty: no message expected
};

class SpeedTestLookup : public testing::TestWithParam<TLookupCase> {};

TEST_P(SpeedTestLookup, ReadsServerInformation) {
    TSpeedTestFake fake(GetParam().fake);
    if (!fake.Reason.isEmpty())
        GTEST_SKIP() << fake.Reason.toStdString();
    const TLookupResult result = Lookup(fake.Config());
    // Both flags false means the wait timed out. Both true would mean contradicting events.
    ASSERT_NE(result.ready, result.failed) << "exactly one of the two events";
    EXPECT_EQ(result.ready, GetParam().ready) << result.error.toStdString();
    if (GetParam().ready) {
        EXPECT_EQ(result.location, GetParam().location);
        EXPECT_EQ(result.country, GetParam().country);
        EXPECT_EQ(result.isp, GetParam().isp);
        EXPECT_EQ(result.clientIP, "198.51.100.7");
    } else if (GetParam().errorPart.isEmpty()) {
        EXPECT_TRUE(result.error.isEmpty()) << result.error.toStdString();
    } else {
        EXPECT_TRUE(result.error.contains(GetParam().errorPart)) << result.error.toStdString();
    }
    // Even failing lookups must have reached the server, with GET /meta as the first request.
    const QStringList requests = fake.Requests();
    ASSERT_FALSE(requests.isEmpty());
    EXPECT_EQ(requests.front(), "GET /meta");
}

// The name mixes control characters, a line break and a right-to-left override with 500 'x'. The
// expected ISP name below is 7 letters of "EvilNet" plus 121 'x', which is 128 characters in all.
const QString kHostileName = QStringLiteral("Evil\x01\nNet\u202e") + QString(500, QLatin1Char('x'));

// A code that is missing from the locations reply stays as the location, with an empty country.
// The failing cases expect the given text inside the error message. An empty meta reply fails with
// no message at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpeedTestLookup,
    testing::Values(
        TLookupCase{"CityFromLocationsIgnoringCase",
                    {{"meta", MetaJson()}, {"locations", LocationsJson()}},
                    true,
                    "Amsterdam",
                    "NL",
                    "Example Net",
                    {}},
        TLookupCase{"UnknownCodeKeepsCodeAsLocation",
                    {{"meta", MetaJson("XYZ")}, {"locations", LocationsJson()}},
                    true,
                    "XYZ",
                    "",
                    "Example Net",
                    {}},
        TLookupCase{
            "EmptyLocationsReply", {{"meta", MetaJson()}}, true, "AMS", "", "Example Net", {}},
        TLookupCase{"HostileProviderIsCleanedAndBounded",
                    {{"meta", MetaJson("AMS", "198.51.100.7", kHostileName)}},
                    true,
                    "AMS",
                    "",
                    QStringLiteral("EvilNet") + QString(121, QLatin1Char('x')),
                    {}},
        TLookupCase{"MissingClientAddressFails",
                    {{"meta", R"({"colo":"AMS","asOrganization":"X"})"}},
                    false,
                    {},
                    {},
                    {},
                    {}},
        TLookupCase{"ClientAddressThatIsNoAddressFails",
                    {{"meta", MetaJson("AMS", "<b>1.2.3.4</b>")}},
                    false,
                    {},
                    {},
                    {},
                    {}},
        TLookupCase{"EmptyMetaFailsWithoutMessage", {{"meta", ""}}, false, {}, {}, {}, {}},
        TLookupCase{"MissingCodeFails",
                    {{"meta", R"({"clientIp":"198.51.100.7"})"}},
                    false,
                    {},
                    {},
                    {},
                    "location code"},
        TLookupCase{"CodeWithPathCharactersFails",
                    {{"meta", MetaJson("../x")}},
                    false,
                    {},
                    {},
                    {},
                    "location code"},
        TLookupCase{"CodeEndingInLineBreakFails",
                    {{"meta", MetaJson("A\n")}},
                    false,
                    {},
                    {},
                    {},
                    "location code"},
        TLookupCase{"BrokenJsonFails", {{"meta", "{\"colo\":"}}, false, {}, {}, {}, "Invalid"},
        TLookupCase{"StatusOtherThan200Fails",
                    {{"meta", MetaJson()}, {"meta_status", 503}},
                    false,
                    {},
                    {},
                    {},
                    "503"}),
    [](const auto& param) { return std::string(param.param.name); });

// The client trusts only the stranger CA, so the TLS handshake must fail. An empty request log
// shows that not even the /meta request reached the server's handler.
TEST(SpeedTestLookupErrors, ServerCertificateIsVerified) {
    TSpeedTestFake fake({{"meta", MetaJson()}});
    if (!fake.Reason.isEmpty())
        GTEST_SKIP() << fake.Reason.toStdString();
    TSpeedTestConfig config = fake.Config();
    config.CAFile = fake.Path("stranger.pem");
    ASSERT_TRUE(fake.MakeStrangerCA(config.CAFile)) << fake.Reason.toStdString();
    const TLookupResult result = Lookup(config);
    EXPECT_TRUE(result.failed);
    EXPECT_FALSE(result.error.isEmpty());
    EXPECT_TRUE(fake.Requests().isEmpty()) << "no request may pass an unverified server";
}

// A default configuration has no base URL, and the lookup reports this fixed message.
TEST(SpeedTestLookupErrors, UnconfiguredServiceSaysSo) {
    TSpeedTestConfig config;
    const TLookupResult result = Lookup(config);
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.error, "The speed test service is not configured");
}

// Only the failure is checked here. No server is started for this address.
TEST(SpeedTestLookupErrors, PlainHttpIsRefused) {
    TSpeedTestConfig config;
    config.BaseURL = QStringLiteral("http://127.0.0.1:9");
    EXPECT_TRUE(Lookup(config).failed);
}

// ---------------------------------------------------------------------------------------------
// Runs

struct TRunLog {
    // events records the order of phase and finish callbacks. results maps each phase name to its
    // last reported average and maximum.
    std::vector<std::string> events;
    std::map<std::string, std::pair<uint64_t, uint64_t>> results;
    bool ready = false, failed = false, finished = false;
};

class SpeedTestRun : public testing::Test {
protected:
    // extra overrides the defaults key by key, because insert replaces existing keys. For example,
    // {"rate", 512*1024} slows the fake down for the cancel test.
    void StartFake(QJsonObject extra = {}) {
        QJsonObject config{{"meta", MetaJson()},
                           {"locations", LocationsJson()},
                           {"rate", TSpeedTestFake::kQuickRate}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            config.insert(it.key(), it.value());
        fFake = std::make_unique<TSpeedTestFake>(config);
    }

    // The callbacks capture this, so the fixture must outlive the test object. record makes one
    // callback per phase that logs its name and stores its two figures.
    std::unique_ptr<TSpeedTest> MakeTest(TSpeedTestConfig config) {
        auto test = std::make_unique<TSpeedTest>(std::move(config));
        test->OnServerInfo = [this](TSpeedTest*) {
            fLog.ready = true;
        };
        test->OnError = [this](TSpeedTest*) {
            fLog.failed = true;
        };
        test->OnFinished = [this](TSpeedTest*) {
            fLog.events.push_back("finished");
            fLog.finished = true;
        };
        auto record = [this](const char* name) {
            return [this, name](TSpeedTest*, uint64_t average, uint64_t maximum) {
                fLog.events.push_back(name);
                fLog.results[name] = {average, maximum};
            };
        };
        test->OnPing = record("ping");
        test->OnUpload = record("upload");
        test->OnDownload = record("download");
        return test;
    }

    // Starts the fake and a test against it, waits for the lookup and starts a run; nothing
    // when the fake cannot run.
    std::unique_ptr<TSpeedTest> StartRun(const QJsonObject& extra, int pingMs = 12) {
        // On failure fFake still exists, so callers read fFake->Reason for their skip message.
        StartFake(extra);
        if (!fFake->Reason.isEmpty())
            return nullptr;
        auto test = MakeTest(fFake->QuickRunConfig(pingMs));
        test->start();
        WaitUntil([this] { return fLog.ready || fLog.failed; });
        // Start runs whichever lookup event arrived. Callers assert fLog.ready before relying on
        // the run.
        test->Start();
        return test;
    }

    std::unique_ptr<TSpeedTestFake> fFake;
    TRunLog fLog;
};

// pingMs 0 checks that a zero reply is reported as 1. The fake sends at kQuickRate, 4 MiB/s, so
// averages must land between 1 and 16 MiB/s.
TEST_F(SpeedTestRun, RunsPingUploadDownloadInOrder) {
    auto test = StartRun({}, 0);
    if (!test)
        GTEST_SKIP() << fFake->Reason.toStdString();
    ASSERT_TRUE(fLog.ready);
    ASSERT_TRUE(WaitUntil([this] { return fLog.finished; }, 120000));
    EXPECT_EQ(fLog.events, (std::vector<std::string>{"ping", "upload", "download", "finished"}));
    EXPECT_EQ(fLog.results["ping"], std::make_pair(uint64_t{1}, uint64_t{1})) << "0 ms counts as 1";
    for (const char* phase : {"upload", "download"}) {
        auto [average, maximum] = fLog.results[phase];
        EXPECT_GT(average, 1024u * 1024u) << phase;
        EXPECT_LT(average, 16u * 1024u * 1024u) << phase;
        EXPECT_GE(maximum, average) << phase;
    }
    EXPECT_EQ(test->Phase(), spIdle);
    const QStringList requests = fFake->Requests();
    const QStringList expected{"POST /__up?measId=",  "POST /__up?measId=",  "POST /__up?measId=",
                               "GET /__down?measId=", "GET /__down?measId=", "GET /__down?measId="};
    // The two lookup requests come first, followed by three uploads and three downloads.
    ASSERT_EQ(requests.size(), 2 + expected.size()) << requests.join(" | ").toStdString();
    for (qsizetype i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(requests[i + 2].startsWith(expected[i])) << requests[i + 2].toStdString();
    // Entries 5 to 7 are the downloads. The first is 2 MiB, 2097152 bytes, and the third is the
    // 8388608-byte cap.
    EXPECT_TRUE(requests[5].endsWith("&bytes=2097152"));
    EXPECT_TRUE(requests[7].endsWith("&bytes=8388608")) << "the cap ends the phase";
}

TEST_F(SpeedTestRun, CancelDuringUploadSkipsDownloadAndStillFinishes) {
    // At 512 KiB/s the first 2 MiB upload still runs when Cancel comes 500 ms after the upload
    // phase begins.
    auto test = StartRun({{"rate", 512 * 1024}});
    if (!test)
        GTEST_SKIP() << fFake->Reason.toStdString();
    ASSERT_TRUE(fLog.ready);
    ASSERT_TRUE(WaitUntil([&test] { return test->Phase() == spUpload; }));
    QThread::msleep(500);
    test->Cancel();
    ASSERT_TRUE(WaitUntil([this] { return fLog.finished; }, 20000));
    // The cancelled upload still reports, with zero figures. Download is skipped, and finished
    // still fires.
    EXPECT_EQ(fLog.events, (std::vector<std::string>{"ping", "upload", "finished"}));
    EXPECT_EQ(fLog.results["upload"], std::make_pair(uint64_t{0}, uint64_t{0}));
    EXPECT_TRUE(test->Cancelled());
    EXPECT_EQ(test->Phase(), spIdle);
}

// A download of another length than asked ends the phase with that transfer's own figures.
struct TMismatchedDownload {
    const char* Name;
    // Option names the fake setting that changes the download's length. Bytes is how far the
    // length differs from the one asked for.
    const char* Option; // the fake's setting
    int Bytes;
};

class SpeedTestMismatchedDownload : public SpeedTestRun,
                                    public testing::WithParamInterface<TMismatchedDownload> {};

TEST_P(SpeedTestMismatchedDownload, EndsPhaseWithItsOwnFigures) {
    // 2 MiB at 1.5 MiB/s: two buckets, well under the long-transfer limit and the 4 MiB cap.
    const int rate = 3 * 512 * 1024;
    StartFake({{"rate", rate}, {GetParam().Option, GetParam().Bytes}});
    if (!fFake->Reason.isEmpty())
        GTEST_SKIP() << fFake->Reason.toStdString();
    TSpeedTestConfig config = fFake->QuickRunConfig();
    config.MaxTransferSize = 4 * 1024 * 1024;
    auto test = MakeTest(config);
    test->start();
    ASSERT_TRUE(WaitUntil([this] { return fLog.ready || fLog.failed; }));
    ASSERT_TRUE(fLog.ready);
    test->Start();
    ASSERT_TRUE(WaitUntil([this] { return fLog.finished; }, 120000));
    // The maximum stays below 4 MiB/s because the fake sends at 1.5 MiB/s.
    auto [average, maximum] = fLog.results["download"];
    EXPECT_GT(average, 256u * 1024u);
    EXPECT_GE(maximum, average);
    EXPECT_LT(maximum, 4u * 1024u * 1024u);
    EXPECT_EQ(fFake->Requests().filter(QStringLiteral("GET /__down")).size(), 1)
        << "the first download ends the phase";
}

// Covers one byte too many, one byte too few, and a shortfall of 300 KiB.
INSTANTIATE_TEST_SUITE_P(Lengths, SpeedTestMismatchedDownload,
                         testing::Values(TMismatchedDownload{"OneByteLonger", "extra_down", 1},
                                         TMismatchedDownload{"OneByteShort", "short_down", 1},
                                         TMismatchedDownload{"ShortBy300KiB", "short_down",
                                                             300 * 1024}),
                         ParamName());

TEST_F(SpeedTestRun, FreeingDuringTransferDoesNotWaitForIt) {
    // At 64 KiB/s the first upload would take about 32 s, so the transfer is surely still running
    // when the test is freed.
    auto test = StartRun({{"rate", 64 * 1024}});
    if (!test)
        GTEST_SKIP() << fFake->Reason.toStdString();
    ASSERT_TRUE(fLog.ready);
    ASSERT_TRUE(WaitUntil([&test] { return test->Phase() == spUpload; }));
    const uint64_t started = GetTickCount64();
    // Destroying the test mid-transfer must return within 3 s instead of waiting for the upload to
    // end.
    test.reset();
    EXPECT_LT(GetTickCount64() - started, 3000u);
}

// Runs the body on a thread of its own in a new network namespace whose loopback is up and
// whose group range allows ICMP sockets; the reason why not when that cannot be had.
QString InOwnNetworkNamespace(const std::function<void()>& body) {
    // A thread of its own is used because unshare with CLONE_NEWNET moves only the calling thread
    // into the new namespace. The rest of the test process keeps the host's network, and the
    // namespace ends with the thread. reason is captured by reference and read only after join.
    QString reason;
    std::thread worker([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            reason = QStringLiteral("cannot create a network namespace");
            return;
        }
        QFile sysctl(QStringLiteral("/proc/sys/net/ipv4/ping_group_range"));
        // "0 2147483647" lets every group ID open ICMP datagram sockets in this namespace.
        if (!sysctl.open(QIODevice::WriteOnly) || sysctl.write("0 2147483647\n") < 0) {
            reason = QStringLiteral("cannot allow ICMP sockets in the namespace");
            return;
        }
        sysctl.close();
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        request.ifr_flags = IFF_UP;
        // A new namespace's loopback starts down, so it is set to IFF_UP through SIOCSIFFLAGS on a
        // plain UDP socket.
        const bool up = fd >= 0 && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        if (fd >= 0)
            close(fd);
        if (!up) {
            reason = QStringLiteral("cannot bring up the namespace's loopback");
            return;
        }
        // Probes for an unprivileged ICMP socket before running the body, so a refusal becomes a
        // skip reason rather than a test failure.
        const int probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
        if (probe < 0) {
            reason = QStringLiteral("the system refuses unprivileged ICMP sockets");
            return;
        }
        close(probe);
        body();
    });
    worker.join();
    return reason;
}

TEST(SpeedTestPing, EchoesLoopback) {
    bool replied = false, refused = true;
    // Starts at 12345, so the check below proves PingAddress wrote a real reply time. refused
    // starts true for the same reason.
    uint32_t replyMs = 12345;
    const QString reason = InOwnNetworkNamespace([&] {
        replied = PingAddress(QStringLiteral("127.0.0.1"), 1000, replyMs);
        refused = PingAddress(QStringLiteral("not an address"), 1000, replyMs);
    });
    if (!reason.isEmpty())
        GTEST_SKIP() << reason.toStdString();
    EXPECT_TRUE(replied);
    EXPECT_LT(replyMs, 1000u);
    EXPECT_FALSE(refused);
}

} // namespace
