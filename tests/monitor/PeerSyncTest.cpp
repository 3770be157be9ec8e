// LAN usage synchronisation: the wire format and its checks, and real exchanges between
// instances in two network namespaces made by the test and joined by a veth pair. Namespace A
// holds 10.79.1.1/24; B holds 10.79.1.2/24 and 10.79.9.2/32, an address outside A's networks
// that A can still reach.
#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.PeerSync.h"
#include "NamespaceTestSupport.h"
#include "NetUtil.h"
#include "OSUtil.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Beside the record's type, where the test printer looks for it.
static void PrintTo(const TPeerUsageRecord& row, std::ostream* os) {
    *os << row.Day << " " << row.Hour << " " << row.DataIn << "/" << row.DataOut;
}

namespace {

const TDateTime kNewYear2024 = 45292.0;
// The instances' clock in the namespace tests: 2 January 2024, so that the rows of New Year's
// Day lie within the history they pull.
const TDateTime kToday = kNewYear2024 + 1;

// --- wire format ---------------------------------------------------------------------------

TPeerAnnouncement SampleAnnouncement(const QString& name = QStringLiteral("desk-7")) {
    TPeerAnnouncement announcement;
    for (int i = 0; i < 16; ++i)
        announcement.Instance[i] = static_cast<uint8_t>(0xA0 + i);
    announcement.LastDay = kNewYear2024;
    announcement.Name = name;
    return announcement;
}

TEST(PeerWire, AnnouncementLayout) {
    const QByteArray bytes = EncodeAnnouncement(SampleAnnouncement());
    ASSERT_EQ(bytes.size(), 280);
    EXPECT_EQ(uint8_t(bytes[0]), 0xA0);
    EXPECT_EQ(uint8_t(bytes[15]), 0xAF);
    // 2024-01-01 as the little-endian double 45292.0.
    EXPECT_EQ(bytes.mid(16, 8), QByteArray::fromHex("00000000801de640"));
    EXPECT_EQ(EncodeDate(2024, 1, 1), kNewYear2024);
    EXPECT_EQ(bytes[24], 6);
    EXPECT_EQ(bytes.mid(25, 6), "desk-7");
    EXPECT_EQ(bytes.mid(31), QByteArray(249, 0));

    const TPeerAnnouncement back = DecodeAnnouncement(bytes);
    EXPECT_EQ(back.Instance, SampleAnnouncement().Instance);
    EXPECT_EQ(back.LastDay, kNewYear2024);
    EXPECT_EQ(back.Name, "desk-7");
}

TEST(PeerWire, LongNameIsCutBetweenCharacters) {
    // 254 ASCII bytes, then a two-byte character that would end past byte 255.
    const QString name = QString(254, u'x') + QStringLiteral("é");
    const QByteArray bytes = EncodeAnnouncement(SampleAnnouncement(name));
    EXPECT_EQ(uint8_t(bytes[24]), 254);
    EXPECT_EQ(DecodeAnnouncement(bytes).Name, QString(254, u'x'));
}

TEST(PeerWire, InstanceIdUsesTheGuidLayout) {
    const TPeerInstanceId a = NewPeerInstanceId(), b = NewPeerInstanceId();
    EXPECT_NE(a, b);
    // Version 4 in the high nibble of the third part, read little-endian.
    EXPECT_EQ(a[7] >> 4, 4);
}

struct TBadAnnouncement {
    const char* Case;
    std::function<void(QByteArray&)> Spoil;
    const char* Error;
};

void PutDay(QByteArray& bytes, qsizetype offset, double day) {
    qToLittleEndian(std::bit_cast<uint64_t>(day), bytes.data() + offset);
}

class PeerBadAnnouncement : public testing::TestWithParam<TBadAnnouncement> {};

TEST_P(PeerBadAnnouncement, IsRejected) {
    QByteArray bytes = EncodeAnnouncement(SampleAnnouncement());
    GetParam().Spoil(bytes);
    try {
        DecodeAnnouncement(bytes);
        FAIL() << "accepted";
    } catch (const EPeerSyncError& e) {
        EXPECT_TRUE(e.Message().contains(GetParam().Error)) << e.Message().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerBadAnnouncement,
    testing::Values(
        TBadAnnouncement{"Short", [](QByteArray& b) { b.chop(1); }, "279"},
        TBadAnnouncement{"Long", [](QByteArray& b) { b.append('\0'); }, "281"},
        TBadAnnouncement{"EmptyName", [](QByteArray& b) { b[24] = 0; }, "empty"},
        TBadAnnouncement{"NotUtf8", [](QByteArray& b) { b[26] = char(0xC3); }, "UTF-8"},
        TBadAnnouncement{"ControlCharacter", [](QByteArray& b) { b[26] = '\n'; }, "control"},
        TBadAnnouncement{
            "NaNDay",
            [](QByteArray& b) { PutDay(b, 16, std::numeric_limits<double>::quiet_NaN()); },
            "not a valid day"},
        TBadAnnouncement{"NegativeDay", [](QByteArray& b) { PutDay(b, 16, -1); }, "valid day"},
        TBadAnnouncement{"PartOfADay", [](QByteArray& b) { PutDay(b, 16, 45292.5); }, "valid day"},
        TBadAnnouncement{"Year10000", [](QByteArray& b) { PutDay(b, 16, 2958466); }, "valid day"}),
    [](const auto& param) { return std::string(param.param.Case); });

TEST(PeerWire, UsageRecordLayout) {
    const TPeerUsageRecord record{kNewYear2024, 23, 0x1A0B0C0D0E0F, 9};
    const QByteArray bytes = EncodeUsageRecords({record, {kNewYear2024 + 1, 0, 0, 0}});
    ASSERT_EQ(bytes.size(), 56);
    EXPECT_EQ(bytes.mid(0, 8), QByteArray::fromHex("00000000801de640"));
    EXPECT_EQ(bytes.mid(8, 4), QByteArray::fromHex("17000000"));
    EXPECT_EQ(bytes.mid(12, 8), QByteArray::fromHex("0f0e0d0c0b1a0000"));
    EXPECT_EQ(bytes.mid(20, 8), QByteArray::fromHex("0900000000000000"));

    const auto back = DecodeUsageRecords(bytes, kNewYear2024, kNewYear2024 + 1);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].Day, kNewYear2024);
    EXPECT_EQ(back[0].Hour, 23);
    EXPECT_EQ(back[0].DataIn, 0x1A0B0C0D0E0F);
    EXPECT_EQ(back[0].DataOut, 9);
    EXPECT_EQ(back[1].Day, kNewYear2024 + 1);
}

TEST(PeerWire, BadUsageRowsRejectTheWholeTransfer) {
    const TPeerUsageRecord good{kNewYear2024, 5, 100, 200};
    const struct {
        TPeerUsageRecord Record;
        const char* Error;
    } cases[] = {
        {{kNewYear2024, 24, 1, 1}, "hour 24"},
        {{kNewYear2024, -1, 1, 1}, "hour -1"},
        {{kNewYear2024, 5, -1, 1}, "negative"},
        {{kNewYear2024, 5, 1, -1}, "negative"},
        {{kNewYear2024, 5, kMaxPeerBytesPerHour + 1, 1}, "in an hour"},
        {{kNewYear2024, 5, 1, std::numeric_limits<int64_t>::max()}, "in an hour"},
        {{0, 5, 1, 1}, "day 0"},
        {{kNewYear2024 - 1, 5, 1, 1}, "before the day asked for"},
        {{std::numeric_limits<double>::infinity(), 5, 1, 1}, "valid day"},
        {{kNewYear2024 + 2, 5, 1, 1}, "after tomorrow"},
        {{2958465, 5, 1, 1}, "after tomorrow"},
    };
    for (const auto& c : cases) {
        try {
            DecodeUsageRecords(EncodeUsageRecords({good, c.Record}), kNewYear2024,
                               kNewYear2024 + 1);
            ADD_FAILURE() << c.Error << ": accepted";
        } catch (const EPeerSyncError& e) {
            EXPECT_TRUE(e.Message().contains(c.Error)) << e.Message().toStdString();
            EXPECT_TRUE(e.Message().contains("row 2")) << e.Message().toStdString();
        }
    }
    EXPECT_THROW(DecodeUsageRecords(EncodeUsageRecords({good}).chopped(1), 0, kNewYear2024),
                 EPeerSyncError);
}

TEST(PeerWire, APeerHoldsOneRowPerHour) {
    const struct {
        TDateTime Since, Last;
        uint32_t Most;
    } cases[] = {
        {kNewYear2024, kNewYear2024, 24},
        {kNewYear2024 - kPeerHistoryDays, kNewYear2024 + 1, 24 * (kPeerHistoryDays + 2)},
        {kNewYear2024 + 2, kNewYear2024 + 1, 0},
        {0, kNewYear2024, kMaxPeerRows},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaxPeerRows(c.Since, c.Last), c.Most) << c.Since << " " << c.Last;
}

// A minute of warnings on a driven clock: the first line of each peer and reason is written,
// the rest are counted, and the count is written when the minute is over.
TEST(PeerWarningsTest, OneLinePerPeerAndReasonAMinute) {
    int64_t now = 0;
    QStringList lines;
    TPeerWarnings warnings([&](const QString& line) { lines << line; }, [&] { return now; });
    for (int i = 0; i < 1000; ++i) {
        warnings.Warn(1, pfMalformed, QStringLiteral("bad %1").arg(i));
        warnings.Warn(1, pfOutside, QStringLiteral("outside"));
        warnings.Warn(2, pfMalformed, QStringLiteral("bad from 2"));
        now += 50;
        warnings.Flush();
    }
    // 50 s have passed.
    EXPECT_EQ(lines, (QStringList{"bad 0", "outside", "bad from 2"}));
    now = 60000;
    warnings.Flush();
    EXPECT_EQ(lines.mid(3), (QStringList{"bad 999 (999 like it in the last minute)",
                                         "outside (999 like it in the last minute)",
                                         "bad from 2 (999 like it in the last minute)"}));
    // A quiet minute forgets the peer; one warning more is then written at once.
    now = 121000;
    warnings.Flush();
    EXPECT_EQ(lines.size(), 6);
    warnings.Warn(1, pfMalformed, QStringLiteral("again"));
    EXPECT_EQ(lines.last(), "again");
    // A warning after the minute, before a flush, carries the count itself.
    warnings.Warn(1, pfMalformed, QStringLiteral("held"));
    now += 60000;
    warnings.Warn(1, pfMalformed, QStringLiteral("later"));
    EXPECT_EQ(lines.last(), "later (and 1 more like it before)");
}

TEST(PeerWarningsTest, ManyPeersShareOneCountPerReason) {
    QStringList lines;
    TPeerWarnings warnings([&](const QString& line) { lines << line; }, [] { return 0; });
    for (uint32_t peer = 1; peer <= 10000; ++peer)
        warnings.Warn(peer, pfOutside, QStringLiteral("outside"));
    EXPECT_EQ(lines.size(), qsizetype(TPeerWarnings::kMaxKept + 1));
}

TEST(PeerWire, DayAskedForIsChecked) {
    EXPECT_EQ(DecodeDay(EncodeDay(0)), 0);
    EXPECT_EQ(DecodeDay(EncodeDay(kNewYear2024)), kNewYear2024);
    for (double bad : {std::nan(""), -2.0, 0.25, 1e300})
        EXPECT_THROW(DecodeDay(EncodeDay(bad)), EPeerSyncError) << bad;
    EXPECT_THROW(DecodeDay(QByteArray(4, 0)), EPeerSyncError);
}

class TFixedIfItem : public TIfItem {
public:
    using TIfItem::TIfItem;
    QString GetSSID() const override { return {}; }
};

class TFixedIfList : public TIfList {
protected:
    std::unique_ptr<TIfItem> NewItem(const QString& name) const override {
        return std::make_unique<TFixedIfItem>(name);
    }
};

uint32_t V4(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

TEST(PeerWire, OwnNetworksAreTheAddressesWithTheirMasks) {
    TFixedIfList list;
    TIfItem& item = list.FindOrAdd(QStringLiteral("eth0"));
    item.IPv4Addrs = {V4("192.168.5.20"), V4("10.1.0.1"), V4("172.16.0.1")};
    // The last address has no mask and the mask 0 would take in every address: neither counts.
    item.IPv4Masks = {V4("255.255.255.0"), V4("0.0.0.0")};
    EXPECT_TRUE(InOwnNetworks(V4("192.168.5.1"), list));
    EXPECT_TRUE(InOwnNetworks(V4("192.168.5.255"), list));
    EXPECT_FALSE(InOwnNetworks(V4("192.168.6.1"), list));
    EXPECT_FALSE(InOwnNetworks(V4("10.1.0.2"), list));
    EXPECT_FALSE(InOwnNetworks(V4("172.16.0.2"), list));
    EXPECT_FALSE(InOwnNetworks(V4("127.0.0.1"), list));
}

// --- two instances in network namespaces -----------------------------------------------------

const char* const kAddrA = "10.79.1.1";
const char* const kInsideB = "10.79.1.2";
const char* const kOutsideB = "10.79.9.2";
const uint16_t kFakePeerPort = 9100;

struct TPeerRow {
    QString Name;
    TDateTime Day;
    int Hour;
    int64_t DataIn, DataOut;
    bool operator==(const TPeerRow&) const = default;
};

void PrintTo(const TPeerRow& row, std::ostream* os) {
    *os << row.Name.toStdString() << " " << row.Day << " " << row.Hour << " " << row.DataIn << "/"
        << row.DataOut;
}

// Usage rows of one machine: adapter name, day, hour, received, sent.
struct TUsageRow {
    const char* Adapter;
    TDateTime Day;
    int Hour;
    int64_t DataIn, DataOut;
};

// Binds DAY, HOUR, DATA_IN and DATA_OUT.
void BindHour(TSQLiteDB& db, const TPeerUsageRecord& hour) {
    db.BindDateByName(QStringLiteral("DAY"), hour.Day);
    db.BindIntegerByName(QStringLiteral("HOUR"), hour.Hour);
    db.BindInt64ByName(QStringLiteral("DATA_IN"), hour.DataIn);
    db.BindInt64ByName(QStringLiteral("DATA_OUT"), hour.DataOut);
}

void SeedUsage(const QString& dir, const std::vector<TUsageRow>& rows) {
    TVelquarDB db(dir);
    TDBLock lock(db);
    db.ExecSQL(QStringLiteral("INSERT OR IGNORE INTO USER (ID, NAME) VALUES (1, 'someone')"));
    for (const TUsageRow& row : rows) {
        db.WithStatement(QStringLiteral("INSERT OR IGNORE INTO ADAPTER (NAME, KIND, DESC, ACTIVE) "
                                        "VALUES (:NAME, 0, :NAME, 1)"),
                         [&] {
                             db.BindTextByName(QStringLiteral("NAME"), row.Adapter);
                             db.Execute();
                         });
        db.WithStatement(QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, "
                                        "DATA_IN, DATA_OUT) VALUES ((SELECT ID FROM ADAPTER WHERE "
                                        "NAME = :NAME), 1, :DAY, :HOUR, :DATA_IN, :DATA_OUT)"),
                         [&] {
                             db.BindTextByName(QStringLiteral("NAME"), row.Adapter);
                             BindHour(db, {row.Day, row.Hour, row.DataIn, row.DataOut});
                             db.Execute();
                         });
    }
}

// The file of a running instance, for reading only: without the schema step a test's read
// never holds the write lock that would fail the instance's own transaction at once.
class TRunningFile : public TSQLiteDB {
public:
    explicit TRunningFile(const QString& path) {
        Open(path);
        SetBusyTimeout(10'000);
    }
    void InitSchema() override {}
};

// Runs the read on the instance's file; reads nothing before the instance has made the file
// and its tables.
void ReadRunningFile(const QString& dir, const std::function<void(TSQLiteDB&)>& read) {
    const QString path = QDir(dir).filePath(QString::fromLatin1(TVelquarDB::kFileName));
    if (!QFile::exists(path))
        return;
    TRunningFile db(path);
    try {
        read(db);
    } catch (const ESQLiteException& e) {
        if (!e.Message().contains(QLatin1String("no such table")))
            throw;
    }
}

std::vector<TPeerRow> PeerRows(const QString& dir) {
    std::vector<TPeerRow> rows;
    ReadRunningFile(dir, [&](TSQLiteDB& db) {
        db.WithStatement(QStringLiteral("SELECT NAME, DAY, HOUR, DATA_IN, DATA_OUT FROM "
                                        "PEER_USAGE JOIN PEER ON PEER_ID = ID ORDER BY NAME, DAY, "
                                        "HOUR"),
                         [&] {
                             while (db.Next())
                                 rows.push_back({db.FieldAsString(0), db.FieldAsDate(1),
                                                 db.FieldAsInteger(2), db.FieldAsInt64(3),
                                                 db.FieldAsInt64(4)});
                         });
    });
    return rows;
}

// A socket descriptor of the probes, bound to one of B's addresses.
class TProbeSocket {
public:
    TProbeSocket(int type, const char* address, uint16_t port = 0)
        : fHandle(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        setsockopt(fHandle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in local = Addr(address, port);
        fBound = bind(fHandle, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    }
    explicit TProbeSocket(int handle) : fHandle(handle), fBound(handle >= 0) {}
    ~TProbeSocket() {
        if (fHandle >= 0)
            close(fHandle);
    }
    TProbeSocket(const TProbeSocket&) = delete;
    TProbeSocket& operator=(const TProbeSocket&) = delete;

    static sockaddr_in Addr(const char* address, uint16_t port) {
        sockaddr_in result{};
        result.sin_family = AF_INET;
        result.sin_port = htons(port);
        inet_pton(AF_INET, address, &result.sin_addr);
        return result;
    }

    bool Ok() const { return fHandle >= 0 && fBound; }
    bool Connect(const char* address, uint16_t port) {
        const sockaddr_in remote = Addr(address, port);
        return connect(fHandle, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
    }
    bool SendTo(const QByteArray& data, const char* address, uint16_t port) {
        const sockaddr_in remote = Addr(address, port);
        return sendto(fHandle, data.constData(), data.size(), 0,
                      reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == data.size();
    }
    bool Send(const QByteArray& data) {
        return send(fHandle, data.constData(), data.size(), MSG_NOSIGNAL) == data.size();
    }
    bool Readable(int timeoutMs) {
        pollfd entry{fHandle, POLLIN, 0};
        return poll(&entry, 1, timeoutMs) > 0;
    }
    // What arrives within the time-out until the other side closes (at most max bytes).
    QByteArray ReadAll(int timeoutMs, qsizetype max = 1 << 16) {
        QByteArray data;
        char buffer[4096];
        while (data.size() < max && Readable(timeoutMs)) {
            const ssize_t n = recv(fHandle, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            data.append(buffer, n);
        }
        return data;
    }
    // A datagram that arrives within the time-out, with the port it came from.
    std::optional<std::pair<QByteArray, uint16_t>> ReceiveFrom(int timeoutMs) {
        if (!Readable(timeoutMs))
            return std::nullopt;
        char buffer[1024];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(fHandle, buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
            return std::nullopt;
        return std::pair(QByteArray(buffer, n), ntohs(from.sin_port));
    }
    std::unique_ptr<TProbeSocket> Accept(int timeoutMs) {
        if (!Readable(timeoutMs))
            return nullptr;
        return std::make_unique<TProbeSocket>(accept4(fHandle, nullptr, nullptr, SOCK_CLOEXEC));
    }
    int Handle() const { return fHandle; }

private:
    int fHandle;
    bool fBound = false;
};

class PeerSyncNamespace : public NetNamespaceTest {
protected:
    void SetUp() override {
        NetNamespaceTest::SetUp();
        if (IsSkipped())
            return;
        IpAll({
            {"-n", fA, "link", "add", "sync0", "type", "veth", "peer", "name", "sync1", "netns",
             fB},
            {"-n", fA, "addr", "add", QString(kAddrA) + "/24", "dev", "sync0"},
            {"-n", fB, "addr", "add", QString(kInsideB) + "/24", "dev", "sync1"},
            {"-n", fB, "addr", "add", QString(kOutsideB) + "/32", "dev", "sync1"},
            {"-n", fA, "link", "set", "lo", "up"},
            {"-n", fB, "link", "set", "lo", "up"},
            {"-n", fA, "link", "set", "sync0", "up"},
            {"-n", fB, "link", "set", "sync1", "up"},
            // A reaches B's outside address, which still lies in none of A's networks.
            {"-n", fA, "route", "add", "10.79.9.0/24", "dev", "sync0"},
        });
        ASSERT_TRUE(fDirA.isValid() && fDirB.isValid());
    }

    void TearDown() override {
        for (auto& process : fTools) {
            process->closeWriteChannel();
            process->waitForFinished(30000);
        }
        NetNamespaceTest::TearDown();
    }

    // Starts an instance in the namespace with its clock on kToday; it stops after the seconds
    // or when told to. Its log is kept for reading when asked for, else passed on.
    QProcess& StartInstance(const QString& ns, const QString& dir, const QString& name, int seconds,
                            bool keepLog = false, int64_t rewriteWindowMs = kPeerRewriteWindowMs,
                            int64_t giveWayMs = kPeerGiveWayMs) {
        auto& process = fTools.emplace_back(std::make_unique<QProcess>());
        // Memory the address sanitizer keeps back from reuse would hide what the instance
        // itself holds.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS")) +
                               QStringLiteral(":quarantine_size_mb=1"));
        environment.insert(QStringLiteral("VQ_REWRITE_WINDOW_MS"),
                           QString::number(rewriteWindowMs));
        environment.insert(QStringLiteral("VQ_GIVE_WAY_MS"), QString::number(giveWayMs));
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(keepLog ? QProcess::SeparateChannels
                                               : QProcess::ForwardedErrorChannel);
        process->start(fIp, {"netns", "exec", ns, QStringLiteral(VQ_PEERSYNC_TOOL), "run", dir,
                             name, QString::number(seconds), QString::number(kToday)});
        EXPECT_TRUE(process->waitForStarted());
        return *process;
    }

    static void StopInstance(QProcess& process) {
        process.closeWriteChannel();
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 0);
    }

    // Runs the body on a thread that has joined namespace B.
    void InB(const std::function<void()>& body) {
        std::thread thread([&] {
            const int ns = open(("/run/netns/" + fB).toLocal8Bit().constData(), O_RDONLY);
            ASSERT_GE(ns, 0);
            ASSERT_EQ(setns(ns, CLONE_NEWNET), 0);
            close(ns);
            body();
        });
        thread.join();
    }

    QTemporaryDir fDirA, fDirB;
    std::vector<std::unique_ptr<QProcess>> fTools;
};

TEST_F(PeerSyncNamespace, TwoInstancesPullEachOthersHourlySums) {
    SeedUsage(fDirA.path(), {{"eth0", kNewYear2024, 10, 1000, 100}});
    // B's two adapters in one hour arrive as one sum.
    SeedUsage(fDirB.path(), {{"eth0", kNewYear2024, 7, 300, 30},
                             {"wlan0", kNewYear2024, 7, 200, 20},
                             {"eth0", kNewYear2024 + 1, 0, 5, 6}});
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 60);
    QProcess& b = StartInstance(fB, fDirB.path(), "beta", 60);
    const std::vector<TPeerRow> fromB{{"beta", kNewYear2024, 7, 500, 50},
                                      {"beta", kNewYear2024 + 1, 0, 5, 6}},
        fromA{{"alpha", kNewYear2024, 10, 1000, 100}};
    // Each announces every second in the test.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 30000 &&
           (PeerRows(fDirA.path()) != fromB || PeerRows(fDirB.path()) != fromA))
        QThread::msleep(250);
    StopInstance(a);
    StopInstance(b);

    EXPECT_EQ(PeerRows(fDirA.path()), fromB);
    EXPECT_EQ(PeerRows(fDirB.path()), fromA);
}

// Hosts in B that each hold idle connections to A's sync port, opening a new one for each
// that A closes, until destroyed. Host i has the address 10.79.1.(10 + i).
class THostilePeers {
public:
    THostilePeers(const QString& ns, int hosts, size_t perHost)
        : fThread([this, ns, hosts, perHost] { Hold(ns, hosts, perHost); }) {}
    ~THostilePeers() {
        fStop = true;
        fThread.join();
    }
    static QByteArray Address(int host) { return "10.79.1." + QByteArray::number(10 + host); }
    int Opened() const { return fOpened; }
    size_t Held() const { return fHeld; }

private:
    void Hold(const QString& ns, int hosts, size_t perHost) {
        const int handle = open(("/run/netns/" + ns).toLocal8Bit().constData(), O_RDONLY);
        if (handle < 0 || setns(handle, CLONE_NEWNET) != 0)
            return;
        close(handle);
        std::vector<std::vector<std::unique_ptr<TProbeSocket>>> held(hosts);
        while (!fStop) {
            size_t holding = 0;
            for (int host = 0; host < hosts; ++host) {
                // Readable: closed by A.
                std::erase_if(held[host], [](const auto& socket) { return socket->Readable(0); });
                while (held[host].size() < perHost) {
                    auto socket =
                        std::make_unique<TProbeSocket>(SOCK_STREAM, Address(host).constData());
                    if (!socket->Connect(kAddrA, kPeerSyncPort))
                        break;
                    held[host].push_back(std::move(socket));
                    ++fOpened;
                }
                holding += held[host].size();
            }
            fHeld = holding;
            QThread::msleep(20);
        }
    }

    std::atomic<bool> fStop{false};
    std::atomic<int> fOpened{0};
    std::atomic<size_t> fHeld{0};
    std::thread fThread;
};

struct TSiege {
    const char* name;
    int hosts;
    size_t perHost;
};

class PeerSyncUnderSiege : public PeerSyncNamespace, public testing::WithParamInterface<TSiege> {};

// Idle connections to A neither keep A from pulling B's rows, nor B from pulling A's: a new
// address holds one answer slot at a time, and waits a minute once it held one without
// asking; and half the slots are for known peers.
TEST_P(PeerSyncUnderSiege, ALegitimatePeerStillSyncs) {
    const TSiege& siege = GetParam();
    for (int host = 0; host < siege.hosts; ++host)
        IpAll({{"-n", fB, "addr", "add", THostilePeers::Address(host) + "/24", "dev", "sync1"}});
    SeedUsage(fDirA.path(), {{"eth0", kNewYear2024, 10, 1000, 100}});
    SeedUsage(fDirB.path(), {{"eth0", kNewYear2024, 7, 300, 30}});
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 30);
    THostilePeers hostile(fB, siege.hosts, siege.perHost);
    const size_t connections = siege.hosts * siege.perHost;
    QElapsedTimer waited;
    waited.start();
    while (hostile.Held() < connections && waited.elapsed() < 5000)
        QThread::msleep(20);
    ASSERT_EQ(hostile.Held(), connections);
    QProcess& b = StartInstance(fB, fDirB.path(), "beta", 30);
    const std::vector<TPeerRow> fromB{{"beta", kNewYear2024, 7, 300, 30}},
        fromA{{"alpha", kNewYear2024, 10, 1000, 100}};
    // Idle connections used to hold a slot for 10 s each, renewed within 20 ms of their end.
    QElapsedTimer syncing;
    syncing.start();
    while (syncing.elapsed() < 30000 &&
           (PeerRows(fDirA.path()) != fromB || PeerRows(fDirB.path()) != fromA))
        QThread::msleep(250);
    const qint64 synced = syncing.elapsed();
    StopInstance(a);
    StopInstance(b);
    std::printf("%zu idle connections from %d hosts: %d opened in all, waited %lld ms\n",
                connections, siege.hosts, hostile.Opened(), synced);

    EXPECT_EQ(PeerRows(fDirA.path()), fromB);
    EXPECT_EQ(PeerRows(fDirB.path()), fromA);
    // Once A stored B's rows, B is known, and answered in a slot that new addresses cannot take:
    // no lottery for a slot (it took up to 20 s), only the start of B on two busy cores.
    EXPECT_LT(synced, 15000);
}

INSTANTIATE_TEST_SUITE_P(IdleConnections, PeerSyncUnderSiege,
                         testing::Values(TSiege{"OneHostWith16", 1, 16},
                                         TSiege{"OneHostWith40", 1, 40},
                                         TSiege{"EightHostsInEverySlot", 8, 2},
                                         TSiege{"TwentyHostsWithTwoEach", 20, 2}),
                         [](const auto& param) { return std::string(param.param.name); });

// A fake peer in B: announces itself from its address and answers the pull that follows.
// It announces from another port than the one it serves: transfers go to the sync port.
class TFakePeer {
public:
    explicit TFakePeer(const char* address)
        : fUdp(SOCK_DGRAM, address, kFakePeerPort), fTcp(SOCK_STREAM, address, kPeerSyncPort) {
        listen(fTcp.Handle(), 4);
    }

    bool Ok() const { return fUdp.Ok() && fTcp.Ok(); }
    void Announce(const QByteArray& datagram, uint16_t port = kPeerSyncPort) {
        fUdp.SendTo(datagram, kAddrA, port);
    }

    // Announces to A's port until A connects (within 5 s); the since-day A asked for, or
    // nothing.
    std::optional<QByteArray> Serve(TDateTime lastDay, const QByteArray& reply,
                                    uint16_t port = kPeerSyncPort) {
        TPeerAnnouncement announcement = SampleAnnouncement(QStringLiteral("fake"));
        announcement.LastDay = lastDay;
        for (int attempt = 0; attempt < 16; ++attempt) {
            Announce(EncodeAnnouncement(announcement), port);
            if (auto connection = fTcp.Accept(300)) {
                const QByteArray since = connection->ReadAll(2000, 8);
                connection->Send(reply);
                return since;
            }
        }
        return std::nullopt;
    }

    // True when A connects within the time.
    bool Contacted(int timeoutMs) { return fTcp.Accept(timeoutMs) != nullptr; }

private:
    TProbeSocket fUdp, fTcp;
};

QByteArray Count(uint32_t count) {
    QByteArray bytes(4, 0);
    qToLittleEndian(count, bytes.data());
    return bytes;
}

TEST_F(PeerSyncNamespace, OutsidersAndMalformedInputAreRefused) {
    SeedUsage(fDirA.path(),
              {{"eth0", kNewYear2024, 10, 1000, 100}, {"eth0", kNewYear2024, 11, 2000, 200}});
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 60);
    InB([&] {
        // The listener answers B's own network: wait until it runs.
        QByteArray answer;
        for (int attempt = 0; attempt < 50 && answer.isEmpty(); ++attempt) {
            TProbeSocket client(SOCK_STREAM, kInsideB);
            if (client.Connect(kAddrA, kPeerSyncPort) && client.Send(EncodeDay(0)))
                answer = client.ReadAll(3000);
            else
                QThread::msleep(100);
        }
        ASSERT_EQ(answer.size(), 4 + 2 * 28);
        EXPECT_EQ(answer.left(4), Count(2));

        // The server closes the connection once the transfer is sent.
        TProbeSocket closing(SOCK_STREAM, kInsideB);
        ASSERT_TRUE(closing.Connect(kAddrA, kPeerSyncPort) && closing.Send(EncodeDay(0)));
        QElapsedTimer sent;
        sent.start();
        EXPECT_EQ(closing.ReadAll(5000).size(), 4 + 2 * 28);
        EXPECT_LT(sent.elapsed(), 2500) << "the connection stayed open after the transfer";

        // A client that sends only 4 bytes gets no reply.
        TProbeSocket shortClient(SOCK_STREAM, kInsideB);
        ASSERT_TRUE(shortClient.Connect(kAddrA, kPeerSyncPort));
        shortClient.Send(QByteArray(4, 0));
        EXPECT_FALSE(shortClient.Readable(1500));
        // ... and is closed once 2 s have passed without a whole request.
        EXPECT_TRUE(shortClient.Readable(1500)) << "still open 3 s after connecting";
        EXPECT_TRUE(shortClient.ReadAll(0).isEmpty());

        // A client outside A's networks is closed at once, with nothing sent.
        TProbeSocket outsider(SOCK_STREAM, kOutsideB);
        ASSERT_TRUE(outsider.Ok());
        if (outsider.Connect(kAddrA, kPeerSyncPort)) {
            outsider.Send(EncodeDay(0));
            EXPECT_TRUE(outsider.ReadAll(3000).isEmpty());
        }

        // An announcement from outside is not followed up.
        TFakePeer outsidePeer(kOutsideB);
        ASSERT_TRUE(outsidePeer.Ok());
        outsidePeer.Announce(EncodeAnnouncement(SampleAnnouncement()));
        EXPECT_FALSE(outsidePeer.Contacted(2500));

        // Neither are malformed announcements from inside.
        TFakePeer peer(kInsideB);
        ASSERT_TRUE(peer.Ok());
        const QByteArray good = EncodeAnnouncement(SampleAnnouncement());
        QByteArray emptyName = good, badDay = good;
        emptyName[24] = 0;
        PutDay(badDay, 16, std::numeric_limits<double>::infinity());
        for (const QByteArray& bad : {good.left(279), good + '\0', emptyName, badDay})
            peer.Announce(bad);
        EXPECT_FALSE(peer.Contacted(2500));

        // Replies that break the protocol store nothing.
        const TPeerUsageRecord row{kNewYear2024, 5, 100, 200};
        for (const QByteArray& reply :
             {Count(1) + EncodeUsageRecords({{kNewYear2024, 24, 1, 1}}), Count(0xFFFFFFFF),
              Count(2) + EncodeUsageRecords({row}), Count(1) + EncodeUsageRecords({row}).left(27)})
            EXPECT_EQ(peer.Serve(kNewYear2024, reply), EncodeDay(kToday - kPeerHistoryDays));

        // A good reply is stored; the peer's newest day is then asked for again.
        EXPECT_EQ(peer.Serve(kNewYear2024, Count(1) + EncodeUsageRecords({row})),
                  EncodeDay(kToday - kPeerHistoryDays));
        const TPeerUsageRecord newer{kNewYear2024, 5, 150, 250};
        EXPECT_EQ(peer.Serve(kNewYear2024, Count(1) + EncodeUsageRecords({newer})),
                  EncodeDay(kNewYear2024));
        // A peer whose newest day is older than what is stored is not contacted.
        EXPECT_EQ(peer.Serve(kNewYear2024 - 1, Count(0)), std::nullopt);
    });
    StopInstance(a);
    EXPECT_EQ(PeerRows(fDirA.path()), (std::vector<TPeerRow>{{"fake", kNewYear2024, 5, 150, 250}}));
}

// --- hostile hosts ------------------------------------------------------------------------

// Runs the body with the calling thread in the namespace, then back in its own; sockets made
// meanwhile stay in the namespace.
void InNamespace(const QString& ns, const std::function<void()>& body) {
    const int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int other = open(("/run/netns/" + ns).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    ASSERT_GE(other, 0);
    ASSERT_EQ(setns(other, CLONE_NEWNET), 0);
    body();
    EXPECT_EQ(setns(own, CLONE_NEWNET), 0);
    close(own);
    close(other);
}

// What a host answers to a pull that asks for the since-day; nothing holds the connection
// open, unanswered, until the host goes.
using TServe = std::function<std::optional<QByteArray>(TDateTime since)>;

QByteArray Reply(const std::vector<TPeerUsageRecord>& rows) {
    QByteArray count(4, 0);
    qToLittleEndian(uint32_t(rows.size()), count.data());
    return count + EncodeUsageRecords(rows);
}

// How a host sends its reply: at once; the row count at once and the rows a byte a second;
// or all of it kLateAnswerMs after the pull came, just within the time a pull waits.
enum THostAnswer { haAtOnce, haTrickle, haLate };
constexpr int kLateAnswerMs = 9000;

// A host in namespace B on one address: announces names from there every 300 ms and serves
// the pulls that come to its sync port, until destroyed.
class THost {
public:
    THost(const QString& ns, const QByteArray& address, TServe serve, THostAnswer answer = haAtOnce)
        : fAddress(address), fServe(std::move(serve)), fAnswer(answer) {
        InNamespace(ns, [&] {
            fUdp = std::make_unique<TProbeSocket>(SOCK_DGRAM, address.constData(), kFakePeerPort);
            fTcp = std::make_unique<TProbeSocket>(SOCK_STREAM, address.constData(), kPeerSyncPort);
        });
        EXPECT_TRUE(fUdp && fUdp->Ok() && fTcp && fTcp->Ok()) << address.constData();
        listen(fTcp->Handle(), 64);
        fThread = std::thread([this] { Run(); });
    }
    ~THost() {
        fStop = true;
        fThread.join();
    }

    void Announce(const QStringList& names, TDateTime lastDay) {
        std::lock_guard guard(fMutex);
        fAnnounced.clear();
        for (const QString& name : names) {
            TPeerAnnouncement announcement = SampleAnnouncement(name);
            announcement.LastDay = lastDay;
            fAnnounced << EncodeAnnouncement(announcement);
        }
    }
    // Sends datagrams to A's sync port at once.
    void Send(const QByteArray& datagram, int times) {
        for (int i = 0; i < times; ++i)
            fUdp->SendTo(datagram, kAddrA, kPeerSyncPort);
    }
    int Pulls() const { return fPulls; }
    int Held() const { return fHeld; }

private:
    // A connection kept open, with the bytes still to send.
    struct THeld {
        std::unique_ptr<TProbeSocket> Socket;
        QByteArray Rest;
        QElapsedTimer Since;
    };

    // Sends a late reply once it is due; true when it went.
    bool AnsweredLate(const THeld& kept) const {
        if (fAnswer != haLate || kept.Rest.isEmpty() || kept.Since.elapsed() < kLateAnswerMs)
            return false;
        kept.Socket->Send(kept.Rest);
        return true;
    }

    void Run() {
        std::vector<THeld> held;
        QElapsedTimer sinceAnnounced, sinceTrickled;
        sinceTrickled.start();
        while (!fStop) {
            if (!sinceAnnounced.isValid() || sinceAnnounced.elapsed() >= 300) {
                AnnounceAll();
                sinceAnnounced.start();
            }
            // Readable: closed by A.
            std::erase_if(held, [this](const THeld& kept) {
                return kept.Socket->Readable(0) || AnsweredLate(kept);
            });
            fHeld = int(held.size());
            if (fAnswer == haTrickle && sinceTrickled.elapsed() >= 1000) {
                for (THeld& kept : held)
                    if (!kept.Rest.isEmpty() && kept.Socket->Send(kept.Rest.left(1)))
                        kept.Rest.remove(0, 1);
                sinceTrickled.start();
            }
            auto connection = fTcp->Accept(50);
            if (!connection)
                continue;
            ++fPulls;
            const QByteArray since = connection->ReadAll(2000, 8);
            if (since.size() != 8)
                continue;
            const auto reply = fServe(DecodeDay(since));
            if (reply && fAnswer == haAtOnce) {
                connection->Send(*reply);
                continue;
            }
            const qsizetype sent = reply && fAnswer == haTrickle ? 4 : 0;
            if (sent > 0)
                connection->Send(reply->left(sent));
            held.push_back({std::move(connection), reply ? reply->mid(sent) : QByteArray(), {}});
            held.back().Since.start();
        }
    }

    void AnnounceAll() {
        std::lock_guard guard(fMutex);
        for (const QByteArray& datagram : fAnnounced)
            fUdp->SendTo(datagram, kAddrA, kPeerSyncPort);
    }

    QByteArray fAddress;
    TServe fServe;
    const THostAnswer fAnswer;
    std::unique_ptr<TProbeSocket> fUdp, fTcp;
    std::mutex fMutex;
    QList<QByteArray> fAnnounced;
    std::atomic<bool> fStop{false};
    std::atomic<int> fPulls{0}, fHeld{0};
    std::thread fThread;
};

// Answers every pull with the same rows.
TServe Rows(const std::vector<TPeerUsageRecord>& rows) {
    const QByteArray reply = Reply(rows);
    return [reply](TDateTime) {
        return reply;
    };
}

std::optional<QByteArray> Hold(TDateTime) {
    return std::nullopt;
}

QByteArray HostileAddress(int host) {
    return "10.79.1." + QByteArray::number(10 + host);
}

const TPeerUsageRecord kOfficeRow{kToday, 9, 4000, 400};

// A's instance with hostile hosts in B and the legitimate peer "office" on B's first address.
class PeerSyncHostile : public PeerSyncNamespace {
protected:
    void AddHostileAddresses(int count) {
        for (int host = 0; host < count; ++host)
            IpAll({{"-n", fB, "addr", "add", HostileAddress(host) + "/24", "dev", "sync1"}});
    }

    static bool HasRow(const std::vector<TPeerRow>& rows, const TPeerRow& wanted) {
        return std::find(rows.begin(), rows.end(), wanted) != rows.end();
    }

    // Announces the name from the host until A has stored the row under it, or the time has
    // passed; how long it took, in ms. Asks for that row alone, so that reading all of them
    // does not keep A's writes waiting.
    // How long a first pull may take when the waiting is set-up: an instance starting,
    // sanitized, on a busy machine.
    static constexpr int kSetUpPullMs = 30000;

    qint64 Pulled(THost& host, const QString& name, const TPeerUsageRecord& row,
                  int timeoutMs = kSetUpPullMs) {
        host.Announce({name}, kToday);
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < timeoutMs && !RowStored(name, row))
            QThread::msleep(100);
        return waited.elapsed();
    }
    qint64 OfficePulled(THost& office) {
        return Pulled(office, QStringLiteral("office"), kOfficeRow);
    }

    // Stops the instance: the hostile host was never pulled, and office's row is all there is.
    void ExpectOnlyOfficePulled(QProcess& instance, const THost& hostile) {
        const int pulls = hostile.Pulls();
        StopInstance(instance);
        EXPECT_EQ(pulls, 0);
        EXPECT_EQ(PeerRows(fDirA.path()),
                  (std::vector<TPeerRow>{{"office", kOfficeRow.Day, kOfficeRow.Hour,
                                          kOfficeRow.DataIn, kOfficeRow.DataOut}}));
    }

    // Reads the running instance's file without the schema step, whose write lock would keep
    // the instance starting from opening it.
    bool RowStored(const QString& name, const TPeerUsageRecord& row) {
        bool stored = false;
        ReadRunningFile(fDirA.path(), [&](TSQLiteDB& db) {
            db.WithStatement(QStringLiteral("SELECT 1 FROM PEER_USAGE JOIN PEER ON PEER_ID = ID "
                                            "WHERE NAME = :NAME AND DAY = :DAY AND HOUR = :HOUR "
                                            "AND DATA_IN = :DATA_IN AND DATA_OUT = :DATA_OUT"),
                             [&] {
                                 db.BindTextByName(QStringLiteral("NAME"), name);
                                 BindHour(db, row);
                                 stored = db.Next();
                             });
        });
        return stored;
    }
};

// Serves one row whose received amount can be changed meanwhile.
class TChangingRow {
public:
    TPeerUsageRecord Row() const { return {kOfficeRow.Day, kOfficeRow.Hour, fDataIn, 400}; }
    void Change() { ++fDataIn; }
    TServe Serve() {
        return [this](TDateTime) {
            return Reply({Row()});
        };
    }

private:
    std::atomic<int64_t> fDataIn{kOfficeRow.DataIn};
};

struct TSlotSiege {
    const char* Name;
    int Addresses;
    int NamesEach;
    // Whether "office" was pulled once before the siege.
    bool OfficeKnown;
    int WithinMs;
    // Whether A was restarted after that pull.
    bool Restarted = false;
};

class PeerSyncPullSlots : public PeerSyncHostile, public testing::WithParamInterface<TSlotSiege> {};

// Hosts that announce many names and never answer the pulls do not keep A from pulling a
// legitimate peer: a new address holds one pull at a time and waits after it failed, and
// half the slots are for known peers, which are pulled at once.
TEST_P(PeerSyncPullSlots, ALegitimatePeerIsPulled) {
    const TSlotSiege& siege = GetParam();
    AddHostileAddresses(siege.Addresses);
    QProcess* a = &StartInstance(fA, fDirA.path(), "alpha", 60);
    TChangingRow row;
    THost office(fB, kInsideB, row.Serve());
    if (siege.OfficeKnown) {
        ASSERT_LT(Pulled(office, QStringLiteral("office"), row.Row()), kSetUpPullMs);
    }
    if (siege.Restarted) {
        // Silent until the siege is on: A's new run hears nothing of office before it.
        office.Announce({}, kToday);
        StopInstance(*a);
        a = &StartInstance(fA, fDirA.path(), "alpha", 60);
    }
    std::vector<std::unique_ptr<THost>> hostile;
    for (int host = 0; host < siege.Addresses; ++host) {
        QStringList names;
        for (int i = 0; i < siege.NamesEach; ++i)
            names << QStringLiteral("intruder-%1-%2").arg(host).arg(i);
        hostile.push_back(std::make_unique<THost>(fB, HostileAddress(host), Hold));
        hostile.back()->Announce(names, kToday);
    }
    // Long enough for the hosts to take every slot they can.
    QThread::msleep(2000);
    int held = 0, mostByOne = 0;
    for (const auto& host : hostile) {
        held += host->Held();
        mostByOne = std::max(mostByOne, host->Held());
    }
    row.Change();
    const qint64 waited =
        Pulled(office, QStringLiteral("office"), row.Row(), std::max(10000, 2 * siege.WithinMs));
    std::printf("%d hostile pulls held, at most %d by one address; office pulled after %lld ms\n",
                held, mostByOne, waited);
    StopInstance(*a);
    EXPECT_LE(mostByOne, 1);
    EXPECT_LE(held, 8);
    EXPECT_LT(waited, siege.WithinMs) << "the legitimate peer waited for a pull slot";
}

// A new peer among eight addresses that hold every slot left to new ones waits until the
// first of their pulls fails (10 s). A peer pulled before A was restarted is known from its
// first announcement.
INSTANTIATE_TEST_SUITE_P(
    ManyNames, PeerSyncPullSlots,
    testing::Values(TSlotSiege{"OneAddressWith20Names", 1, 20, false, 3000},
                    TSlotSiege{"EightAddressesWith20NamesEachAndAKnownPeer", 8, 20, true, 3000},
                    TSlotSiege{"EightAddressesWith20NamesEachAndANewPeer", 8, 20, false, 15000},
                    TSlotSiege{"ThirtyAddressesWith20NamesEachAndAPeerOfAnEarlierRun", 30, 20, true,
                               3000, true}),
    [](const auto& param) { return std::string(param.param.Name); });

struct TPoison {
    const char* Name;
    // A row already stored under "office" when A starts, from an older version.
    std::optional<TPeerUsageRecord> Stored;
    // What a hostile host sends under "office" first.
    std::vector<TPeerUsageRecord> Sent;
    // Whether those rows are kept.
    bool Kept;
};

class PeerSyncPoison : public PeerSyncHostile, public testing::WithParamInterface<TPoison> {};

// Rows dated after tomorrow are refused, and what one address stored under a name never
// keeps A from pulling that name from another address.
TEST_P(PeerSyncPoison, TheNameIsPulledAgain) {
    const TPoison& poison = GetParam();
    AddHostileAddresses(1);
    if (poison.Stored) {
        TVelquarDB db(fDirA.path());
        TDBLock lock(db);
        db.ExecSQL(QStringLiteral("INSERT INTO PEER (ID, NAME) VALUES (1, 'office')"));
        db.ExecSQL(QStringLiteral("INSERT INTO PEER_USAGE (PEER_ID, DAY, HOUR, DATA_IN, "
                                  "DATA_OUT) VALUES (1, '%1', %2, %3, %4)")
                       .arg(ToQDate(poison.Stored->Day).toString(Qt::ISODate))
                       .arg(poison.Stored->Hour)
                       .arg(poison.Stored->DataIn)
                       .arg(poison.Stored->DataOut));
    }
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 60);
    if (!poison.Sent.empty()) {
        THost hostile(fB, HostileAddress(0), Rows(poison.Sent));
        hostile.Announce({QStringLiteral("office")}, kToday);
        QElapsedTimer waited;
        waited.start();
        while (hostile.Pulls() == 0 && waited.elapsed() < 5000)
            QThread::msleep(50);
        ASSERT_GT(hostile.Pulls(), 0);
        // Time to store what it sent.
        QThread::msleep(500);
    }
    THost office(fB, kInsideB, Rows({kOfficeRow}));
    const qint64 waited = OfficePulled(office);
    StopInstance(a);
    std::printf("office pulled after %lld ms\n", waited);
    const std::vector<TPeerRow> rows = PeerRows(fDirA.path());
    EXPECT_TRUE(HasRow(
        rows, {"office", kOfficeRow.Day, kOfficeRow.Hour, kOfficeRow.DataIn, kOfficeRow.DataOut}))
        << "the poisoned name was not pulled again";
    for (const TPeerUsageRecord& sent : poison.Sent) {
        if (sent.Day != kOfficeRow.Day || sent.Hour != kOfficeRow.Hour) {
            EXPECT_EQ(HasRow(rows, {"office", sent.Day, sent.Hour, sent.DataIn, sent.DataOut}),
                      poison.Kept)
                << sent.Day;
        }
    }
}

const TDateTime kLastDay = 2958465; // 9999-12-31

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerSyncPoison,
    testing::Values(
        TPoison{"RowDated9999", std::nullopt, {{kToday, 1, 1, 1}, {kLastDay, 0, 1, 1}}, false},
        TPoison{"RowDatedTheDayAfterTomorrow", std::nullopt, {{kToday + 2, 0, 1, 1}}, false},
        TPoison{"StoredBeforeIn9999", TPeerUsageRecord{kLastDay, 0, 1, 1}, {}, false},
        TPoison{"TomorrowFromAnotherAddress", std::nullopt, {{kToday + 1, 3, 7, 7}}, false}),
    [](const auto& param) { return std::string(param.param.Name); });

// Neither the label "This Computer" nor this computer's own name is taken from a peer.
TEST_F(PeerSyncHostile, NoPeerPosesAsThisComputer) {
    AddHostileAddresses(1);
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 60);
    THost hostile(fB, HostileAddress(0), Rows({{kToday, 2, 246'000'000'000, 1}}));
    hostile.Announce({QStringLiteral("This Computer"), QStringLiteral("alpha"),
                      QStringLiteral("ALPHA"), QStringLiteral(" This  Computer "),
                      QStringLiteral("This \u200BComputer")},
                     kToday);
    THost office(fB, kInsideB, Rows({kOfficeRow}));
    // From the instance's start: pulled at all, with the hostile host's names seen meanwhile.
    OfficePulled(office);
    QThread::msleep(1000);
    ExpectOnlyOfficePulled(a, hostile);
}

// As many rows as a peer may send for the day asked for: every hour from that day to tomorrow
// at the most a link carries, the newest million at most.
std::optional<QByteArray> MostRows(TDateTime since) {
    std::vector<TPeerUsageRecord> rows;
    const TDateTime first = std::max<TDateTime>(since, kToday + 2 - kMaxPeerRows / 24);
    for (TDateTime day = std::max<TDateTime>(first, 1); day <= kToday + 1; ++day)
        for (int hour = 0; hour < 24; ++hour)
            rows.push_back({day, hour, kMaxPeerBytesPerHour, kMaxPeerBytesPerHour});
    return Reply(rows);
}

qint64 FileSize(const QString& dir) {
    return QFileInfo(dir + QStringLiteral("/Velquar.DB")).size();
}

// "longest save" or "peak memory" from the tool's report.
qint64 Reported(const QByteArray& output, const QByteArray& what) {
    for (const QByteArray& line : output.split('\n'))
        if (line.startsWith(what + ": "))
            return line.mid(what.size() + 2).split(' ').first().toLongLong();
    return -1;
}

int PeerCount(const QString& dir) {
    int count = 0;
    ReadRunningFile(dir, [&](TSQLiteDB& db) {
        db.WithStatement(QStringLiteral("SELECT COUNT(*) FROM PEER"), [&] {
            if (db.Next())
                count = db.FieldAsInteger(0);
        });
    });
    return count;
}

// The address remembered for each kept computer; one of a computer no longer kept comes under
// an empty name.
std::map<QString, uint32_t> RememberedAddresses(const QString& dir) {
    std::map<QString, uint32_t> addresses;
    ReadRunningFile(dir, [&](TSQLiteDB& db) {
        db.WithStatement(QStringLiteral("SELECT COALESCE(NAME, ''), ADDRESS FROM PEER_ADDRESS "
                                        "LEFT JOIN PEER ON PEER_ID = ID"),
                         [&] {
                             while (db.Next())
                                 addresses[db.FieldAsString(0)] = uint32_t(db.FieldAsInt64(1));
                         });
    });
    return addresses;
}

// Waits up to the time-out for the condition; whether it came true.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    while (!condition()) {
        if (waited.elapsed() >= timeoutMs)
            return false;
        QThread::msleep(100);
    }
    return true;
}

// Names that only look like this computer's label, its own name or a computer kept, and names
// that show nothing, are never pulled from a hostile host.
TEST_F(PeerSyncHostile, NoNameThatOnlyLooksLikeAnotherIsPulled) {
    AddHostileAddresses(1);
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 60);
    THost office(fB, kInsideB, Rows({kOfficeRow}));
    ASSERT_LT(OfficePulled(office), kSetUpPullMs);
    THost hostile(fB, HostileAddress(0), Rows({{kToday, 2, 246'000'000'000, 1}}));
    const QStringList names = {
        QStringLiteral("\u0422his Computer"),
        QStringLiteral("This \u0421omputer"),
        QStringLiteral("This C\u043Emputer"),
        QStringLiteral("This Com\u034Fputer"),
        QStringLiteral("This\u3164Computer"),
        QStringLiteral("\u0430lpha"),
        QStringLiteral("\uFF41\uFF4C\uFF50\uFF48\uFF41"),
        QStringLiteral("   "),
        QStringLiteral("\u200B"),
        QStringLiteral("\u202E\u2066"),
        QStringLiteral("office\u200B"),
        QStringLiteral("offi\u00ADce"),
        QStringLiteral("\u043Effice"),
        QStringLiteral("OFFICE"),
    };
    // Four a pass are read from one address: each name is seen several times.
    for (qsizetype at = 0; at < names.size(); at += 4) {
        hostile.Announce(names.mid(at, 4), kToday);
        QThread::msleep(2500);
    }
    ExpectOnlyOfficePulled(a, hostile);
}

// Another user's instance on the same machine holds the UDP sync port, bound without address
// reuse, so that A cannot share it: A still announces, from a port the system chose; pulls a
// peer that announces to that port; and answers pulls on its TCP port.
TEST_F(PeerSyncNamespace, APortHeldByAnotherInstanceStillAnnouncesAndPulls) {
    std::unique_ptr<TProbeSocket> holder;
    InNamespace(fA, [&] {
        holder = std::make_unique<TProbeSocket>(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_in any = TProbeSocket::Addr("0.0.0.0", kPeerSyncPort);
        ASSERT_EQ(bind(holder->Handle(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    });
    ASSERT_TRUE(holder && holder->Ok());
    SeedUsage(fDirA.path(), {{"eth0", kNewYear2024, 10, 1000, 100}});
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 60);
    const TPeerUsageRecord row{kNewYear2024, 5, 100, 200};
    InB([&] {
        TProbeSocket heard(SOCK_DGRAM, "0.0.0.0", kPeerSyncPort);
        ASSERT_TRUE(heard.Ok());
        // Set-up included: an instance starting sanitized on a busy machine.
        const auto announced = heard.ReceiveFrom(30000);
        ASSERT_TRUE(announced) << "A announced nothing";
        EXPECT_EQ(DecodeAnnouncement(announced->first).Name, "alpha");
        EXPECT_NE(announced->second, kPeerSyncPort);

        TFakePeer peer(kInsideB);
        ASSERT_TRUE(peer.Ok());
        EXPECT_EQ(peer.Serve(kNewYear2024, Count(1) + EncodeUsageRecords({row}), announced->second),
                  EncodeDay(kToday - kPeerHistoryDays))
            << "A pulled nothing";

        TProbeSocket client(SOCK_STREAM, kInsideB);
        ASSERT_TRUE(client.Connect(kAddrA, kPeerSyncPort) && client.Send(EncodeDay(0)));
        EXPECT_EQ(client.ReadAll(5000),
                  Count(1) + EncodeUsageRecords({{kNewYear2024, 10, 1000, 100}}));
    });
    StopInstance(a);
    EXPECT_EQ(PeerRows(fDirA.path()), (std::vector<TPeerRow>{{"fake", kNewYear2024, 5, 100, 200}}));
}

// 100 hours up to tomorrow, the last with the hour 99.
std::vector<TPeerUsageRecord> HoursWithOneBad() {
    std::vector<TPeerUsageRecord> rows;
    for (int i = 0; i < 100; ++i)
        rows.push_back({kToday - 3 + i / 24, i % 24, 1000, 100});
    rows.back().Hour = 99;
    return rows;
}

// A kind of hostile answer that holds a pull for seconds and leaves nothing to store.
struct TSlowAnswer {
    const char* Name;
    TServe Serve;
    THostAnswer How;
};

class PeerSyncSlowAnswers : public PeerSyncHostile,
                            public testing::WithParamInterface<TSlowAnswer> {};

// Hosts that hold a pull for seconds and leave nothing to store, however it ends, each wait
// their minute after it, so a new computer among eight of them, in every slot left to new
// addresses, is pulled within 30 s.
TEST_P(PeerSyncSlowAnswers, ANewComputerIsPulledWithin30Seconds) {
    const int hosts = 8;
    AddHostileAddresses(hosts);
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 90);
    std::vector<std::unique_ptr<THost>> hostile;
    for (int host = 0; host < hosts; ++host) {
        hostile.push_back(
            std::make_unique<THost>(fB, HostileAddress(host), GetParam().Serve, GetParam().How));
        hostile.back()->Announce({QStringLiteral("intruder-%1").arg(host)}, kToday);
    }
    const auto hostilePulls = [&] {
        int pulls = 0;
        for (const auto& host : hostile)
            pulls += host->Pulls();
        return pulls;
    };
    const auto hostileHeld = [&] {
        return std::any_of(hostile.begin(), hostile.end(),
                           [](const auto& host) { return host->Held() > 0; });
    };
    ASSERT_TRUE(WaitFor([&] { return hostilePulls() >= hosts; }, kSetUpPullMs));
    // A new computer that announces every 5 s, as an instance does once a minute, finds a
    // slot only when one is free as its announcement comes.
    THost office(fB, kInsideB, Rows({kOfficeRow}));
    TPeerAnnouncement announcement = SampleAnnouncement(QStringLiteral("office"));
    announcement.LastDay = kToday;
    QElapsedTimer window, settled;
    window.start();
    int announced = 0;
    qint64 stored = -1;
    // Until office is stored and no hostile pull has been held for 2 s: a host pulled again
    // meanwhile would be seen.
    while (window.elapsed() < 30000 &&
           (stored < 0 || !settled.isValid() || settled.elapsed() < 2000)) {
        if (window.elapsed() >= announced * 5000) {
            office.Send(EncodeAnnouncement(announcement), 1);
            ++announced;
        }
        if (stored < 0 && RowStored(QStringLiteral("office"), kOfficeRow))
            stored = window.elapsed();
        if (hostileHeld())
            settled.invalidate();
        else if (!settled.isValid())
            settled.start();
        QThread::msleep(100);
    }
    const int officePulls = office.Pulls(), pulls = hostilePulls();
    const qint64 watched = window.elapsed();
    StopInstance(a);
    QStringList each;
    for (const auto& host : hostile)
        each << QString::number(host->Pulls());
    std::printf("office pulled %d times for %d announcements in %lld ms, stored after %lld ms; "
                "hostile hosts pulled %s times\n",
                officePulls, announced, watched, stored, qPrintable(each.join(' ')));
    EXPECT_GE(stored, 0) << "the new computer found no pull slot in 30 s";
    EXPECT_EQ(pulls, hosts)
        << "a host whose pull stored nothing was pulled again within the minute";
}

INSTANTIATE_TEST_SUITE_P(
    HeldForNothing, PeerSyncSlowAnswers,
    testing::Values(TSlowAnswer{"NoCount", Hold, haLate},
                    TSlowAnswer{"CountZero", Rows({}), haLate},
                    TSlowAnswer{"CountAboveTheLimit",
                                [](TDateTime) { return Count(kMaxPeerRows + 1); }, haLate},
                    TSlowAnswer{"ABadRow", Rows(HoursWithOneBad()), haLate},
                    TSlowAnswer{"BrokenOff", Rows({{kToday, 1, 1, 1}}), haTrickle}),
    [](const auto& param) { return std::string(param.param.Name); });

// A peer's rows from the day asked for on.
TServe From(const std::vector<TPeerUsageRecord>& rows) {
    return [rows](TDateTime since) {
        std::vector<TPeerUsageRecord> asked;
        std::copy_if(rows.begin(), rows.end(), std::back_inserter(asked),
                     [since](const TPeerUsageRecord& row) { return row.Day >= since; });
        return Reply(asked);
    };
}

// Every hour from the day asked for to the last day, a terabyte each way; the whole-history
// requests (those that ask for the first day a pull may ask for) are counted.
TServe Planted(TDateTime lastDay, std::atomic<int>* wholeRequests = nullptr) {
    return [lastDay, wholeRequests](TDateTime since) {
        if (wholeRequests && since <= kToday - kPeerHistoryDays)
            ++*wholeRequests;
        std::vector<TPeerUsageRecord> rows;
        for (TDateTime day = since; day <= lastDay; ++day)
            for (int hour = 0; hour < 24; ++hour)
                rows.push_back({day, hour, 1'000'000'000'000, 1'000'000'000'000});
        return Reply(rows);
    };
}

// The legitimate "office" holds an hour a day over the last 20 days.
std::vector<TPeerUsageRecord> OfficeHistory() {
    std::vector<TPeerUsageRecord> rows;
    for (TDateTime day = kToday - 20; day <= kToday; ++day)
        rows.push_back({day, 9, 4000 + int64_t(day - kToday), 400});
    return rows;
}

class PeerSyncHistory : public PeerSyncHostile {
protected:
    // Rows stored under "office": how many, and how many of them are planted terabytes.
    std::pair<size_t, size_t> OfficeRows() {
        size_t all = 0, planted = 0;
        for (const TPeerRow& row : PeerRows(fDirA.path()))
            if (row.Name == "office") {
                ++all;
                planted += row.DataIn == 1'000'000'000'000;
            }
        return {all, planted};
    }
    bool OfficeHistoryStored() {
        return OfficeRows() == std::pair<size_t, size_t>{OfficeHistory().size(), 0};
    }
    // Has the host announce "office" until the condition holds, then fall silent.
    static bool AnnounceOfficeUntil(THost& host, TDateTime lastDay,
                                    const std::function<bool()>& condition) {
        host.Announce({QStringLiteral("office")}, lastDay);
        const bool held = WaitFor(condition, 15000);
        host.Announce({}, 0);
        return held;
    }
};

// A hostile host plants a year of terabytes under "office" from another address; the
// legitimate office's next pull replaces them all.
TEST_F(PeerSyncHistory, PlantedHoursGoWithTheNextPull) {
    AddHostileAddresses(1);
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 90);
    THost office(fB, kInsideB, From(OfficeHistory()));
    ASSERT_TRUE(AnnounceOfficeUntil(office, kToday, [&] { return OfficeHistoryStored(); }));
    size_t planted = 0;
    {
        THost hostile(fB, HostileAddress(0), Planted(kToday));
        ASSERT_TRUE(AnnounceOfficeUntil(hostile, kToday - kPeerHistoryDays, [&] {
            planted = OfficeRows().second;
            return planted > 9000;
        }));
    }
    const int pulls = office.Pulls();
    const bool restored = AnnounceOfficeUntil(
        office, kToday, [&] { return office.Pulls() > pulls + 1 && OfficeRows().first > 0; });
    StopInstance(a);
    const auto [all, left] = OfficeRows();
    std::printf("%zu hours planted, %zu left after the legitimate pull\n", planted, left);
    EXPECT_TRUE(restored);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(all, OfficeHistory().size());
}

// A row dated tomorrow, stored from another address, does not keep the legitimate peer from
// being pulled today.
TEST_F(PeerSyncHistory, ARowDatedTomorrowDecidesNothingToday) {
    AddHostileAddresses(1);
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 90);
    THost office(fB, kInsideB, From(OfficeHistory()));
    THost hostile(fB, HostileAddress(0), Planted(kToday + 1));
    const auto hasTomorrow = [&] {
        const std::vector<TPeerRow> rows = PeerRows(fDirA.path());
        return std::any_of(rows.begin(), rows.end(),
                           [](const TPeerRow& row) { return row.Day == kToday + 1; });
    };
    // Taken in turns until the hostile host's rows are kept and only its newest days pulled.
    ASSERT_TRUE(AnnounceOfficeUntil(office, kToday, [&] { return OfficeHistoryStored(); }));
    ASSERT_TRUE(AnnounceOfficeUntil(hostile, kToday + 1, hasTomorrow));
    ASSERT_TRUE(AnnounceOfficeUntil(office, kToday, [&] { return OfficeHistoryStored(); }));
    ASSERT_TRUE(AnnounceOfficeUntil(hostile, kToday + 1, hasTomorrow));
    const int before = office.Pulls();
    office.Announce({QStringLiteral("office")}, kToday);
    QThread::sleep(6);
    const int pulls = office.Pulls() - before;
    StopInstance(a);
    std::printf("office pulled %d times in 6 s\n", pulls);
    EXPECT_GE(pulls, 3);
}

// With the replacements of a window used up by two hostile addresses, the legitimate office's
// pulls keep to its newest day, and storing them does not make its address the one the older
// rows came from: once the window has passed, its next pull replaces the planted hours.
TEST_F(PeerSyncHistory, PlantedHoursGoOnceTheWindowAllows) {
    AddHostileAddresses(2);
    const int64_t windowMs = 20000;
    QElapsedTimer sinceFirst;
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 120, false, windowMs);
    THost office(fB, kInsideB, From(OfficeHistory()));
    ASSERT_TRUE(AnnounceOfficeUntil(office, kToday, [&] { return OfficeHistoryStored(); }));
    sinceFirst.start();
    for (int host : {0, 1}) {
        std::atomic<int> whole{0};
        THost hostile(fB, HostileAddress(host), Planted(kToday, &whole));
        ASSERT_TRUE(AnnounceOfficeUntil(hostile, kToday - kPeerHistoryDays,
                                        [&] { return whole > 0 && OfficeRows().second > 9000; }));
    }
    const int pulls = office.Pulls();
    ASSERT_TRUE(AnnounceOfficeUntil(office, kToday, [&] { return office.Pulls() >= pulls + 2; }));
    const bool withinWindow = sinceFirst.elapsed() < windowMs;
    const size_t plantedMeanwhile = OfficeRows().second;
    office.Announce({QStringLiteral("office")}, kToday);
    const bool restored = WaitFor([&] { return OfficeHistoryStored(); }, int(windowMs) + 15000);
    StopInstance(a);
    std::printf("%zu planted hours stayed within the window\n", plantedMeanwhile);
    // On a machine so slow that the window passed meanwhile, the hours were replaced already.
    if (withinWindow) {
        EXPECT_GT(plantedMeanwhile, 9000u);
    }
    EXPECT_TRUE(restored) << "the planted hours stayed after the window";
}

// Moves the instance's steady clock ahead; true once it has.
bool SkipClock(QProcess& instance, int64_t ms) {
    const QByteArray done = "skipped " + QByteArray::number(ms) + "\n";
    instance.write("skip " + QByteArray::number(ms) + "\n");
    QByteArray output;
    while (!output.contains(done) && instance.waitForReadyRead(10000))
        output += instance.readAllStandardOutput();
    return output.contains(done);
}

// Once the replacements of the window are used, a hostile host's plain pull adds two days of
// terabytes to office's rows, and office's pulls keep to its newest day; the first of them
// after the window replaces the whole history. The window is the real one, skipped on the
// instance's clock.
TEST_F(PeerSyncHistory, PlantedHoursGoWithTheFirstPullAfterTheWindow) {
    AddHostileAddresses(2);
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 120);
    THost office(fB, kInsideB, From(OfficeHistory()));
    ASSERT_TRUE(AnnounceOfficeUntil(office, kToday, [&] { return OfficeHistoryStored(); }));
    {
        std::atomic<int> whole{0};
        THost taker(fB, HostileAddress(0), Planted(kToday, &whole));
        ASSERT_TRUE(AnnounceOfficeUntil(taker, kToday - kPeerHistoryDays,
                                        [&] { return whole > 0 && OfficeRows().second > 9000; }));
    }
    // The third replacement.
    ASSERT_TRUE(AnnounceOfficeUntil(office, kToday, [&] { return OfficeHistoryStored(); }));
    THost planter(fB, HostileAddress(1), Planted(kToday + 1));
    ASSERT_TRUE(
        AnnounceOfficeUntil(planter, kToday + 1, [&] { return OfficeRows().second == 48; }));
    // Within the window office's pull takes back its hour of today alone.
    ASSERT_TRUE(AnnounceOfficeUntil(office, kToday, [&] { return OfficeRows().second == 47; }));
    ASSERT_TRUE(SkipClock(a, kPeerRewriteWindowMs));

    TPeerAnnouncement announcement = SampleAnnouncement(QStringLiteral("office"));
    announcement.LastDay = kToday;
    const int pulls = office.Pulls();
    bool pulled = false;
    for (int attempt = 0; attempt < 6 && !pulled; ++attempt) {
        office.Send(EncodeAnnouncement(announcement), 1);
        pulled = WaitFor([&] { return office.Pulls() > pulls; }, 5000);
    }
    ASSERT_TRUE(pulled);
    WaitFor([&] { return OfficeHistoryStored(); }, 15000);
    const int officePulls = office.Pulls() - pulls;
    StopInstance(a);
    const auto [all, planted] = OfficeRows();
    std::printf("after %d pull(s) past the window, %zu of %zu hours are planted\n", officePulls,
                planted, all);
    EXPECT_EQ(officePulls, 1);
    EXPECT_EQ(planted, 0u);
    EXPECT_EQ(all, OfficeHistory().size());
}

// Two names taken in turns by four addresses, each offering a year: a name's whole history is
// replaced a few times at most.
TEST_F(PeerSyncHistory, NamesTakenInTurnsAreNotRewrittenOverAndOver) {
    AddHostileAddresses(4);
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 90);
    std::atomic<int> whole{0};
    {
        std::vector<std::unique_ptr<THost>> hosts;
        for (int host = 0; host < 4; ++host) {
            hosts.push_back(
                std::make_unique<THost>(fB, HostileAddress(host), Planted(kToday, &whole)));
            hosts.back()->Announce({QStringLiteral("desk-1"), QStringLiteral("desk-2")},
                                   kToday - kPeerHistoryDays);
        }
        QThread::sleep(20);
    }
    StopInstance(a);
    const qint64 written = Reported(a.readAllStandardOutput(), "written");
    std::printf("%d whole histories sent in 20 s, %lld kB written\n", whole.load(), written);
    EXPECT_LE(whole, 6);
    EXPECT_GE(written, 0);
}

class PeerSyncNames : public PeerSyncHostile, public testing::WithParamInterface<int> {};

// Hostile names that each send all the rows they may: the database grows by a bounded amount,
// the number of peers kept is bounded, the memory of the pulls is bounded, the instance's own
// save never waits long, and the peer "office", stored from its address in an earlier run, is
// pulled at once.
TEST_P(PeerSyncNames, StayBounded) {
    // Four names an address: the hosts hold fewer pull slots than there are, so "office" need
    // not wait for one (how slots are shared is tested above).
    const int names = GetParam(), addresses = (names + 3) / 4;
    AddHostileAddresses(addresses);
    {
        TVelquarDB db(fDirA.path());
        TDBLock lock(db);
        db.ExecSQL(QStringLiteral("INSERT INTO PEER (ID, NAME) VALUES (1, 'office')"));
        db.ExecSQL(QStringLiteral("INSERT INTO PEER_USAGE (PEER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                                  "VALUES (1, '2024-01-01', 0, 1, 1)"));
        // Stored from office's address in that run.
        db.ExecSQL(QStringLiteral("INSERT INTO PEER_ADDRESS (PEER_ID, ADDRESS) VALUES (1, %1)")
                       .arg(ntohl(inet_addr(kInsideB))));
    }
    const qint64 sizeBefore = FileSize(fDirA.path());
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 120);
    std::vector<std::unique_ptr<THost>> hostile;
    for (int host = 0; host < addresses; ++host) {
        hostile.push_back(std::make_unique<THost>(fB, HostileAddress(host), MostRows));
        QStringList announced;
        for (int i = 4 * host; i < std::min(names, 4 * host + 4); ++i)
            announced << QStringLiteral("intruder-%1").arg(i);
        hostile.back()->Announce(announced, kToday + 1);
    }
    QThread::msleep(8000);
    THost office(fB, kInsideB, Rows({kOfficeRow}));
    const qint64 waited = Pulled(office, QStringLiteral("office"), kOfficeRow, 20000);
    hostile.clear();
    StopInstance(a);
    const QByteArray report = a.readAllStandardOutput();
    const qint64 growth = FileSize(fDirA.path()) - sizeBefore;
    const qint64 longestSave = Reported(report, "longest save");
    const qint64 peakMemory = Reported(report, "peak memory");
    const int kept = PeerCount(fDirA.path());
    std::printf("%d hostile names: %d peers kept, database grew by %lld kB, peak memory %lld kB, "
                "longest save %lld ms, office pulled after %lld ms\n",
                names, kept, growth / 1024, peakMemory, longestSave, waited);
    EXPECT_LE(kept, 16);
    EXPECT_LT(growth, 16ll << 20);
    EXPECT_GT(peakMemory, 0);
    EXPECT_LT(peakMemory, 400 << 10);
    EXPECT_GE(longestSave, 0);
    // A transaction of the pulls is short, but this runs sanitized on a shared machine.
    EXPECT_LT(longestSave, 2000);
    // Known from its first announcement, it takes a slot that none of the new names can hold;
    // sanitized on two busy cores with the flood going on, that is up to about ten seconds.
    EXPECT_LT(waited, 15000);
}

INSTANTIATE_TEST_SUITE_P(Hostile, PeerSyncNames, testing::Values(12, 20));

// A flood of malformed and refused datagrams from two addresses writes one warning line per
// address and reason.
TEST_F(PeerSyncHostile, WarningsAreLimitedPerPeerAndReason) {
    AddHostileAddresses(2);
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 60, true);
    QThread::msleep(500);
    {
        THost flooding(fB, HostileAddress(0), Hold), posing(fB, HostileAddress(1), Hold);
        const QByteArray good = EncodeAnnouncement(SampleAnnouncement());
        QByteArray badDay = good;
        PutDay(badDay, 16, std::numeric_limits<double>::infinity());
        for (int round = 0; round < 20; ++round) {
            flooding.Send(good.left(279), 2500);
            flooding.Send(badDay, 2500);
            posing.Send(EncodeAnnouncement(SampleAnnouncement(QStringLiteral("alpha"))), 100);
            QThread::msleep(20);
        }
        QThread::msleep(1500);
    }
    StopInstance(a);
    const QList<QByteArray> lines = a.readAllStandardError().split('\n');
    std::map<QByteArray, int> perAddress;
    for (const QByteArray& line : lines)
        for (int host : {0, 1})
            if (line.contains("Peer sync") && line.contains(HostileAddress(host)))
                ++perAddress[HostileAddress(host)];
    const qsizetype warnings =
        std::count_if(lines.begin(), lines.end(),
                      [](const QByteArray& line) { return line.contains("Peer sync"); });
    std::printf("%lld warning lines\n", qint64(warnings));
    // The first address sent two kinds of malformed announcements, the second one kind of
    // refused one.
    EXPECT_LE(perAddress[HostileAddress(0)], 2);
    EXPECT_LE(perAddress[HostileAddress(1)], 1);
    EXPECT_LE(warnings, 3);
}

// --- many addresses -----------------------------------------------------------------------

bool WaitUntil(int timeoutMs, const std::function<bool()>& done) {
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() >= timeoutMs)
            return false;
        QThread::msleep(100);
    }
    return true;
}

// Announcements of new names to A from addresses of A's network that no host holds, every
// period from each, until destroyed.
class TForgedAnnouncements {
public:
    TForgedAnnouncements(const QString& ns, int addresses, int periodMs = 200)
        : fPeriodMs(periodMs), fThread([this, ns, addresses] { Run(ns, addresses); }) {}
    ~TForgedAnnouncements() {
        fStop = true;
        fThread.join();
    }
    static QByteArray Address(int i) { return "10.79.1." + QByteArray::number(100 + i); }
    int Sent() const { return fSent; }
    bool Ok() const { return fOk; }

private:
    void Run(const QString& ns, int addresses) {
        const int handle = open(("/run/netns/" + ns).toLocal8Bit().constData(), O_RDONLY);
        if (handle < 0 || setns(handle, CLONE_NEWNET) != 0)
            return;
        close(handle);
        std::vector<std::unique_ptr<TProbeSocket>> sockets;
        QList<QByteArray> datagrams;
        for (int i = 0; i < addresses; ++i) {
            auto socket = std::make_unique<TProbeSocket>(::socket(AF_INET, SOCK_DGRAM, 0));
            const int on = 1;
            const sockaddr_in local = TProbeSocket::Addr(Address(i).constData(), kFakePeerPort);
            // Transparent: bound to an address of no interface, and sending from it.
            if (setsockopt(socket->Handle(), SOL_IP, IP_TRANSPARENT, &on, sizeof on) != 0 ||
                bind(socket->Handle(), reinterpret_cast<const sockaddr*>(&local), sizeof local) !=
                    0)
                return;
            sockets.push_back(std::move(socket));
            TPeerAnnouncement announcement = SampleAnnouncement(QStringLiteral("forged-%1").arg(i));
            announcement.LastDay = kToday;
            datagrams << EncodeAnnouncement(announcement);
        }
        fOk = true;
        while (!fStop) {
            for (int i = 0; i < addresses; ++i)
                fSent += sockets[i]->SendTo(datagrams[i], kAddrA, kPeerSyncPort);
            QThread::msleep(fPeriodMs);
        }
    }

    const int fPeriodMs;
    std::atomic<bool> fStop{false}, fOk{false};
    std::atomic<int> fSent{0};
    std::thread fThread;
};

// Asks A for its rows from B's first address the times, one after another; how many whole
// answers of the size arrived.
int Answered(const QString& ns, qsizetype size, int times) {
    int answered = 0;
    for (int i = 0; i < times; ++i) {
        std::unique_ptr<TProbeSocket> client;
        InNamespace(ns, [&] { client = std::make_unique<TProbeSocket>(SOCK_STREAM, kInsideB); });
        answered += client->Connect(kAddrA, kPeerSyncPort) && client->Send(EncodeDay(0)) &&
                    client->ReadAll(5000).size() == size;
        // Time for the answer's thread to end.
        QThread::msleep(100);
    }
    return answered;
}

// A computer whose rows A stored keeps its turn, for pulls and answers both, whatever 30 new
// addresses do: hold idle connections to A, announce names whose pulls they never answer,
// and forge announcements from addresses that no host holds.
TEST_F(PeerSyncHostile, AKnownPeerKeepsItsTurnAmongThirtyAddresses) {
    const int hostileCount = 30;
    AddHostileAddresses(hostileCount);
    SeedUsage(fDirA.path(), {{"eth0", kNewYear2024, 10, 1000, 100}});
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 120);
    TChangingRow row;
    THost office(fB, kInsideB, row.Serve());
    ASSERT_LT(Pulled(office, QStringLiteral("office"), row.Row()), kSetUpPullMs)
        << "no first exchange";

    THostilePeers idle(fB, hostileCount, 2);
    std::vector<std::unique_ptr<THost>> announcing;
    for (int host = 0; host < hostileCount; ++host) {
        announcing.push_back(std::make_unique<THost>(fB, HostileAddress(host), Hold));
        announcing.back()->Announce(
            {QStringLiteral("intruder-%1-a").arg(host), QStringLiteral("intruder-%1-b").arg(host)},
            kToday);
    }
    TForgedAnnouncements forged(fB, 100);
    // Time for the hostile addresses to take every slot they can.
    QThread::sleep(3);
    row.Change();
    const qint64 pulled = Pulled(office, QStringLiteral("office"), row.Row(), 30000);
    const int asked = 20, answered = Answered(fB, 4 + kUsageRecordSize, asked);
    int hostilePulls = 0;
    for (const auto& host : announcing)
        hostilePulls += host->Pulls();
    std::printf("%d hostile addresses: %d idle connections opened, %d pulls to them, %d forged "
                "announcements; the known peer pulled after %lld ms, answered %d times of %d\n",
                hostileCount, idle.Opened(), hostilePulls, forged.Sent(), pulled, answered, asked);
    EXPECT_TRUE(forged.Ok());
    announcing.clear();
    StopInstance(a);
    EXPECT_LT(pulled, 10000) << "the known peer waited for a pull slot";
    EXPECT_EQ(answered, asked);
}

// --- the list of computers ------------------------------------------------------------------

// Stores a row for every hour from the first day to the last under each name, as an older
// run would have.
void SeedPeers(const QString& dir, const QStringList& names, TDateTime firstDay,
               TDateTime lastDay) {
    TVelquarDB db(dir);
    TDBLock lock(db);
    db.InTransaction([&] {
        for (const QString& name : names) {
            db.WithStatement(QStringLiteral("INSERT INTO PEER (NAME) VALUES (:NAME)"), [&] {
                db.BindTextByName(QStringLiteral("NAME"), name);
                db.Execute();
            });
            db.WithStatement(QStringLiteral("INSERT INTO PEER_USAGE (PEER_ID, DAY, HOUR, DATA_IN, "
                                            "DATA_OUT) VALUES ((SELECT ID FROM PEER WHERE NAME = "
                                            ":NAME), :DAY, :HOUR, :DATA_IN, :DATA_OUT)"),
                             [&] {
                                 for (TDateTime day = firstDay; day <= lastDay; ++day)
                                     for (int hour = 0; hour < 24; ++hour) {
                                         db.BindTextByName(QStringLiteral("NAME"), name);
                                         BindHour(db, {day, hour, 10, 10});
                                         db.Execute();
                                     }
                             });
        }
    });
}

QStringList Names(const QString& prefix, int count) {
    QStringList names;
    for (int i = 0; i < count; ++i)
        names << QStringLiteral("%1-%2").arg(prefix).arg(i);
    return names;
}

struct TCrowd {
    const char* Name;
    // Hostile addresses, each announcing this many names and serving a row for each.
    int Addresses, NamesEach;
    // Whether the hostile hosts go once they filled the list.
    bool FallSilent;
    // Names an older run stored, with a row ten days old.
    int Older;
};

class PeerSyncComputers : public PeerSyncHostile, public testing::WithParamInterface<TCrowd> {};

// A new legitimate computer comes into the list of computers within seconds: one address
// brings three names at most, and a name that went silent (for 4 s in this test, a day in
// the program) or that an older run stored without a row since yesterday gives way to it.
TEST_P(PeerSyncComputers, ALegitimateComputerComesIn) {
    const TCrowd& crowd = GetParam();
    AddHostileAddresses(crowd.Addresses);
    SeedPeers(fDirA.path(), Names(QStringLiteral("older"), crowd.Older), kToday - 10, kToday - 10);
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 60, false, kPeerRewriteWindowMs, 4000);
    std::vector<std::unique_ptr<THost>> hostile;
    for (int host = 0; host < crowd.Addresses; ++host) {
        hostile.push_back(
            std::make_unique<THost>(fB, HostileAddress(host), Rows({{kToday, 1, 1, 1}})));
        hostile.back()->Announce(Names(QStringLiteral("intruder-%1").arg(host), crowd.NamesEach),
                                 kToday);
    }
    const int offered = crowd.Addresses * crowd.NamesEach;
    const bool filled = WaitUntil(8000, [&] {
        return PeerCount(fDirA.path()) >= std::min(crowd.Older + offered, kMaxPeersKept);
    });
    const int hostileKept = PeerCount(fDirA.path()) - crowd.Older;
    if (crowd.FallSilent)
        hostile.clear();
    THost legit(fB, kInsideB, Rows({kOfficeRow}));
    const qint64 waited = Pulled(legit, QStringLiteral("legit-pc"), kOfficeRow, 20000);
    const int kept = PeerCount(fDirA.path());
    hostile.clear();
    StopInstance(a);
    std::printf("%d hostile names from %d addresses: %d kept; legit-pc came in after %lld ms, "
                "%d computers kept\n",
                offered, crowd.Addresses, hostileKept, waited, kept);
    EXPECT_TRUE(filled || !crowd.FallSilent) << "the hostile names did not fill the list";
    EXPECT_TRUE(RowStored(QStringLiteral("legit-pc"), kOfficeRow))
        << "the legitimate computer was kept out";
    // A name that gave way took its address along.
    const auto remembered = RememberedAddresses(fDirA.path());
    EXPECT_FALSE(remembered.contains(QString()));
    const auto legitAddress = remembered.find(QStringLiteral("legit-pc"));
    ASSERT_NE(legitAddress, remembered.end());
    EXPECT_EQ(legitAddress->second, ntohl(inet_addr(kInsideB)));
    EXPECT_LE(hostileKept, crowd.Addresses * kMaxNamesPerAddress);
    EXPECT_LE(kept, kMaxPeersKept);
}

INSTANTIATE_TEST_SUITE_P(Crowds, PeerSyncComputers,
                         testing::Values(TCrowd{"SixteenNamesFromFourAddresses", 4, 4, false, 0},
                                         TCrowd{"NamesThatFellSilent", 6, 3, true, 0},
                                         TCrowd{"NamesOfAnOlderRun", 0, 0, false, kMaxPeersKept}),
                         [](const auto& param) { return std::string(param.param.Name); });

// Four new names at once, while the list fills: each keeps its rows. A name just added, whose
// rows are still on the way, never gives way to another's.
TEST_F(PeerSyncHostile, FourNewNamesAtOnceAllStore) {
    const int newNames = 4;
    AddHostileAddresses(newNames);
    const QStringList recent = Names(QStringLiteral("recent"), kMaxPeersKept - newNames);
    SeedPeers(fDirA.path(), recent, kToday, kToday);
    SeedPeers(fDirA.path(), {QStringLiteral("gone")}, kToday - 10, kToday - 10);
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 60, true);
    // Enough rows for their stores to take a while.
    std::vector<TPeerUsageRecord> rows;
    for (TDateTime day = kToday - 60; day <= kToday; ++day)
        for (int hour = 0; hour < 24; ++hour)
            rows.push_back({day, hour, 5, 5});
    std::vector<std::unique_ptr<THost>> hosts;
    for (int host = 0; host < newNames; ++host)
        hosts.push_back(std::make_unique<THost>(fB, HostileAddress(host), Rows(rows)));
    for (int host = 0; host < newNames; ++host)
        hosts[host]->Announce({QStringLiteral("new-%1").arg(host)}, kToday);
    const auto allStored = [&] {
        for (int host = 0; host < newNames; ++host)
            if (!RowStored(QStringLiteral("new-%1").arg(host), rows.back()))
                return false;
        return true;
    };
    const bool stored = WaitUntil(15000, allStored);
    hosts.clear();
    StopInstance(a);
    const QByteArray log = a.readAllStandardError();
    std::vector<QString> kept;
    for (const TPeerRow& row : PeerRows(fDirA.path()))
        if (kept.empty() || kept.back() != row.Name)
            kept.push_back(row.Name);
    EXPECT_TRUE(stored) << "not every new name stored its rows";
    EXPECT_FALSE(log.contains("NOT NULL")) << log.constData();
    for (const QString& name : recent) {
        EXPECT_NE(std::find(kept.begin(), kept.end(), name), kept.end()) << name.toStdString();
    }
    EXPECT_EQ(std::find(kept.begin(), kept.end(), QStringLiteral("gone")), kept.end());
    EXPECT_EQ(PeerCount(fDirA.path()), kMaxPeersKept);
}

// Datagrams that namespace's UDP sockets dropped for want of room (RcvbufErrors).
int64_t UdpDropped(const QString& ns) {
    int64_t dropped = -1;
    InNamespace(ns, [&] {
        QFile snmp(QStringLiteral("/proc/thread-self/net/snmp"));
        if (!snmp.open(QIODevice::ReadOnly))
            return;
        const QList<QByteArray> lines = snmp.readAll().split('\n');
        for (qsizetype i = 0; i + 1 < lines.size(); ++i)
            if (lines[i].startsWith("Udp: ") && lines[i + 1].startsWith("Udp: ")) {
                const qsizetype column = lines[i].split(' ').indexOf("RcvbufErrors");
                dropped = lines[i + 1].split(' ').value(column, "-1").toLongLong();
                return;
            }
    });
    return dropped;
}

// A flood of announcements of new names while 16 computers with a long history are kept: none
// of them can come in, and refusing them costs A no database work, so the announcements of a
// kept computer are still read and followed at once.
TEST_F(PeerSyncHostile, NamesThatCannotComeInCostNoDatabaseWork) {
    QStringList kept = Names(QStringLiteral("recent"), kMaxPeersKept - 1);
    kept << QStringLiteral("office");
    SeedPeers(fDirA.path(), kept, kToday - kPeerHistoryDays + 1, kToday);
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 120);
    TChangingRow row;
    THost office(fB, kInsideB, row.Serve());
    ASSERT_LT(Pulled(office, QStringLiteral("office"), row.Row(), 20000), 20000);
    const int64_t droppedBefore = UdpDropped(fA);
    {
        TForgedAnnouncements forged(fB, 150, 50);
        QThread::sleep(2);
        row.Change();
        const qint64 pulled = Pulled(office, QStringLiteral("office"), row.Row(), 20000);
        const int64_t dropped = UdpDropped(fA) - droppedBefore;
        std::printf("%d forged announcements of new names: %lld dropped; office pulled after %lld "
                    "ms\n",
                    forged.Sent(), static_cast<long long>(dropped), pulled);
        EXPECT_TRUE(forged.Ok());
        EXPECT_LT(pulled, 10000) << "the kept computer's announcements were not followed";
    }
    StopInstance(a);
    EXPECT_EQ(PeerCount(fDirA.path()), kMaxPeersKept);
}

} // namespace
