/*
 * Tests the Linux pinger piece by piece. It first checks the helpers that build ping's argument
 * list, parse its output, build ICMP echo requests, search PATH and raise the open-file limit. It
 * then checks TPlatformPing running a fake ping script, and last the unprivileged echo socket
 * inside a private network namespace. FakePingProgram writes a shell script that records its
 * arguments in a file beside itself before running the given body, so a test can check both what
 * was parsed and what was passed.
 */
#include "NetUtil.Ping.Linux.h"
#include "PrivateNetwork.h"
#include "TestNames.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

// A directory with an executable "ping" script of the given body.
class FakePingProgram {
public:
    // The script writes each argument on its own line to args, so an argument such as "-c 1" shows
    // as one line. The file is owner-only and executable.
    explicit FakePingProgram(const QByteArray& body) {
        QFile file(Path());
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname "
                   "\"$0\")/args\"\n" +
                   body);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString Dir() const { return fDir.path(); }
    QString Path() const { return fDir.filePath(QStringLiteral("ping")); }
    // Returns an empty list when args is missing, which means the script never ran.
    QStringList Arguments() const {
        QFile file(fDir.filePath(QStringLiteral("args")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QTemporaryDir fDir;
};

struct ArgumentsCase {
    const char* Address;
    uint32_t TimeoutMs;
    QStringList Expected;
};

class PingArgumentsTest : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(PingArgumentsTest, FamilyOneEchoWholeSecondsRoundedUpAndAddress) {
    EXPECT_EQ(PingProgramArguments(TestAddr(GetParam().Address), GetParam().TimeoutMs),
              GetParam().Expected);
}

// The timeout is rounded up to whole seconds: 1500 ms gives -W 2 and 2500 ms gives -W 3.
INSTANTIATE_TEST_SUITE_P(
    Table, PingArgumentsTest,
    testing::Values(ArgumentsCase{"127.0.0.1", 1000, {"-4", "-c 1", "-W 1", "127.0.0.1"}},
                    ArgumentsCase{"127.0.0.1", 1500, {"-4", "-c 1", "-W 2", "127.0.0.1"}},
                    ArgumentsCase{"127.0.0.1", 2500, {"-4", "-c 1", "-W 3", "127.0.0.1"}},
                    // -W 0 would wait for ever.
                    ArgumentsCase{"127.0.0.1", 0, {"-4", "-c 1", "-W 1", "127.0.0.1"}},
                    ArgumentsCase{"::1", 1000, {"-6", "-c 1", "-W 1", "::1"}}),
    NamedBy(&ArgumentsCase::Address));

struct OutputCase {
    const char* Output;
    bool Found;
    uint32_t ReplyTime;
    int32_t Ttl;
};

class PingOutputTest : public testing::TestWithParam<OutputCase> {};

TEST_P(PingOutputTest, FirstReplyLineGivesTtlAndWholeMilliseconds) {
    // Both outputs start at 77 so that the failing cases can check they are left untouched.
    uint32_t replyTime = 77;
    int32_t ttl = 77;
    ASSERT_EQ(ParsePingOutput(QString::fromLatin1(GetParam().Output), replyTime, ttl),
              GetParam().Found);
    EXPECT_EQ(replyTime, GetParam().ReplyTime);
    EXPECT_EQ(ttl, GetParam().Ttl);
}

// time=0.046 gives 0 and time=23.9 gives 23, so milliseconds are cut, not rounded. The second
// reply line is ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, PingOutputTest,
    testing::Values(OutputCase{"PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.\n"
                               "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.046 ms\n",
                               true, 0, 64},
                    OutputCase{"64 bytes from ::1: icmp_seq=1 ttl=57 time=23.9 ms\n"
                               "64 bytes from ::1: icmp_seq=2 ttl=60 time=5 ms\n",
                               true, 23, 57},
                    OutputCase{"1 packets transmitted, 0 received, 100% packet loss\n", false, 77,
                               77},
                    // A TTL too large for its field is no reply.
                    OutputCase{"icmp_seq=1 ttl=99999999999 time=3 ms\n", false, 77, 77}),
    NamedBy([](const OutputCase& c) {
        // Names each case by the first line of its output, cut to 40 characters.
        return QString::fromUtf8(c.Output).section('\n', 0, 0).left(40);
    }));

TEST(EchoRequestTest, CarriesTypeSequenceAndTheAlphabetPayload) {
    const QByteArray v4 = EchoRequest(atIPv4, 0x1234);
    // 72 bytes: an 8-byte ICMP header and a 64-byte payload.
    ASSERT_EQ(v4.size(), 72);
    // Type 8 with code 0 is the ICMPv4 echo request; the sequence number sits big-endian in bytes
    // 6 and 7.
    EXPECT_EQ(uint8_t(v4[0]), 8);
    EXPECT_EQ(uint8_t(v4[1]), 0);
    EXPECT_EQ(uint8_t(v4[6]), 0x12);
    EXPECT_EQ(uint8_t(v4[7]), 0x34);
    // The payload is the alphabet repeated: 26+26+12 letters.
    EXPECT_EQ(v4.mid(8),
              QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKL"));
    // ICMPv6 uses type 128 for the echo request.
    EXPECT_EQ(uint8_t(EchoRequest(atIPv6, 1)[0]), 128);
}

TEST(FindInPathTest, FirstEntryHoldingTheFileWins) {
    QTemporaryDir first;
    QTemporaryDir second;
    QFile(second.filePath("tool")).open(QIODevice::WriteOnly);
    QFile(first.filePath("other")).open(QIODevice::WriteOnly);
    const QByteArray saved = qgetenv("PATH");
    // first holds only other and second holds tool, so the lookup has to move past the first
    // entry.
    qputenv("PATH", (first.path() + ":" + second.path()).toUtf8());
    EXPECT_EQ(FindInPath("tool"), second.filePath("tool"));
    EXPECT_EQ(FindInPath("missing"), QString());
    // EXPECT does not end the test, so PATH is restored even after a failed check.
    qputenv("PATH", saved);
}

TEST(ProgramPingTest, RunsTheProgramWithItsArgumentListAndReadsTheReply) {
    FakePingProgram program(
        "echo 'PING x'\necho '64 bytes from 127.0.0.1: icmp_seq=1 ttl=63 time=12.7 ms'\n");
    // With the echo socket off, the reply can only come from the script.
    TPlatformPing ping({.UseEchoSocket = false, .Program = program.Path()});
    uint32_t replyTime = 0;
    int32_t ttl = 0;
    ASSERT_TRUE(ping.Ping(TestAddr("127.0.0.1"), 2500, replyTime, ttl));
    // time=12.7 gives 12, and the 2500 ms timeout shows up as -W 3.
    EXPECT_EQ(replyTime, 12u);
    EXPECT_EQ(ttl, 63);
    EXPECT_EQ(program.Arguments(), QStringList({"-4", "-c 1", "-W 3", "127.0.0.1"}));
}

TEST(ProgramPingTest, FailingProgramOrNoProgramAnswersFalse) {
    // The script prints a valid reply line but exits 1, so the exit status decides the result, not
    // the output.
    FakePingProgram failing("echo 'icmp_seq=1 ttl=63 time=12 ms'\nexit 1\n");
    uint32_t replyTime = 0;
    int32_t ttl = 0;
    TPlatformPing ran({.UseEchoSocket = false, .Program = failing.Path()});
    EXPECT_FALSE(ran.Ping(TestAddr("127.0.0.1"), 1000, replyTime, ttl));
    EXPECT_EQ(ran.CannotPingReason(), "") << "the echo went out; no answer came";
    // An empty program gives kNoPingPermission, while a path that cannot be run gives
    // kPingProgramFailed.
    TPlatformPing none({.UseEchoSocket = false, .Program = QString()});
    EXPECT_FALSE(none.Ping(TestAddr("127.0.0.1"), 1000, replyTime, ttl));
    EXPECT_EQ(none.CannotPingReason(), kNoPingPermission);
    TPlatformPing missing({.UseEchoSocket = false, .Program = "/nonexistent/vq22/ping"});
    EXPECT_FALSE(missing.Ping(TestAddr("127.0.0.1"), 1000, replyTime, ttl));
    EXPECT_EQ(missing.CannotPingReason(), kPingProgramFailed);
}

TEST(ProgramPingTest, AnAddressOfNoFamilyIsNeverPinged) {
    FakePingProgram program("echo 'icmp_seq=1 ttl=63 time=12 ms'\n");
    TIPAddr none;
    // 7 is not a family the pinger knows; the empty argument list afterwards shows the script was
    // never started.
    none.Family = static_cast<TAddrType>(7);
    uint32_t replyTime = 0;
    int32_t ttl = 0;
    EXPECT_FALSE(TPlatformPing({.UseEchoSocket = false, .Program = program.Path()})
                     .Ping(none, 1000, replyTime, ttl));
    EXPECT_TRUE(program.Arguments().isEmpty());
}

TEST(OpenFileLimitTest, SoftLimitBecomesTheSmallerOfHardLimitAnd10240) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Tries one soft limit below 10240 and one above it, the second capped at the hard limit so
    // setrlimit accepts it. Both must end at min(hard, 10240), so SetOpenFileLimit both raises and
    // lowers the limit.
    for (const rlim_t soft : {rlim_t(64), std::min<rlim_t>(saved.rlim_max, 50000)}) {
        rlimit changed = saved;
        changed.rlim_cur = soft;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &changed), 0);
        SetOpenFileLimit();
        rlimit now{};
        getrlimit(RLIMIT_NOFILE, &now);
        EXPECT_EQ(now.rlim_cur, std::min<rlim_t>(saved.rlim_max, 10240)) << soft;
    }
    setrlimit(RLIMIT_NOFILE, &saved);
}

class EchoSocketTest : public testing::Test {
protected:
    void SetUp() override {
        const QString failure = EnterPrivateNetwork();
        if (!failure.isEmpty())
            GTEST_SKIP() << failure.toStdString();
    }
    // No program: only the echo socket can answer.
    TPlatformPing fPing{{.UseEchoSocket = true, .Program = QString()}};
};

// Over the echo socket the reply time stays under the timeout and the TTL comes back 0, unlike the
// program path, which takes the TTL from ping's output.
TEST_F(EchoSocketTest, LoopbackAnswersOverBothFamilies) {
    for (const char* address : {"127.0.0.1", "::1"}) {
        uint32_t replyTime = 9999;
        int32_t ttl = -1;
        EXPECT_TRUE(fPing.Ping(TestAddr(address), 1000, replyTime, ttl)) << address;
        EXPECT_LT(replyTime, 1000u) << address;
        EXPECT_EQ(ttl, 0) << address;
    }
}

// kSilentAddress is on the veth subnet whose peer has no address, so nothing answers. Ping waits
// out the full 1000 ms and still reports the elapsed time in replyTime.
TEST_F(EchoSocketTest, SilentAddressAnswersFalseAfterTheTimeOut) {
    uint32_t replyTime = 0;
    int32_t ttl = 0;
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(fPing.Ping(TestAddr(kSilentAddress), 1000, replyTime, ttl));
    EXPECT_GE(timer.elapsed(), 950);
    EXPECT_LT(timer.elapsed(), 1500);
    EXPECT_GE(replyTime, 950u);
    EXPECT_LT(replyTime, 1500u);
}

TEST_F(EchoSocketTest, RefusedSocketWithoutProgramAnswersFalse) {
    // "1 0" is an empty group range, so the echo socket is refused, and with no program the reason
    // is kNoPingPermission.
    ASSERT_TRUE(SetEchoSocketGroups("1 0"));
    uint32_t replyTime = 0;
    int32_t ttl = 0;
    EXPECT_FALSE(fPing.Ping(TestAddr("127.0.0.1"), 1000, replyTime, ttl));
    EXPECT_EQ(fPing.CannotPingReason(), kNoPingPermission);
    // With the program found the same echo goes through it.
    FakePingProgram program("echo 'icmp_seq=1 ttl=64 time=1 ms'\n");
    EXPECT_TRUE(TPlatformPing({.Program = program.Path()})
                    .Ping(TestAddr("127.0.0.1"), 1000, replyTime, ttl));
    EXPECT_EQ(ttl, 64);
    // Puts back the range EnterPrivateNetwork set. Its result is cached in a static, so it will
    // not set the range again in this process.
    SetEchoSocketGroups("0 2147483647");
}

} // namespace
