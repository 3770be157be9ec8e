// LAN usage synchronisation: the wire format and its checks, and real exchanges between
// instances in two network namespaces made by the test and joined by a veth pair. Namespace A
// holds 10.79.1.1/24; B holds 10.79.1.2/24 and 10.79.9.2/32, an address outside A's networks
// that A can still reach.
#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.PeerSync.h"
#include "NamespaceTestSupport.h"
#include "NetUtil.h"

#include <QElapsedTimer>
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
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const TDateTime kNewYear2024 = 45292.0;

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

    const auto back = DecodeUsageRecords(bytes, kNewYear2024);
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
    };
    for (const auto& c : cases) {
        try {
            DecodeUsageRecords(EncodeUsageRecords({good, c.Record}), kNewYear2024);
            ADD_FAILURE() << c.Error << ": accepted";
        } catch (const EPeerSyncError& e) {
            EXPECT_TRUE(e.Message().contains(c.Error)) << e.Message().toStdString();
            EXPECT_TRUE(e.Message().contains("row 2")) << e.Message().toStdString();
        }
    }
    EXPECT_THROW(DecodeUsageRecords(EncodeUsageRecords({good}).chopped(1), 0), EPeerSyncError);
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

void SeedUsage(const QString& dir, const std::vector<TUsageRow>& rows) {
    TVelquarDB db(dir);
    TDBLock lock(db);
    db.ExecSQL(QStringLiteral("INSERT INTO USER (ID, NAME) VALUES (1, 'someone')"));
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
                             db.BindDateByName(QStringLiteral("DAY"), row.Day);
                             db.BindIntegerByName(QStringLiteral("HOUR"), row.Hour);
                             db.BindInt64ByName(QStringLiteral("DATA_IN"), row.DataIn);
                             db.BindInt64ByName(QStringLiteral("DATA_OUT"), row.DataOut);
                             db.Execute();
                         });
    }
}

std::vector<TPeerRow> PeerRows(const QString& dir) {
    TVelquarDB db(dir);
    TDBLock lock(db);
    std::vector<TPeerRow> rows;
    db.WithStatement(QStringLiteral("SELECT NAME, DAY, HOUR, DATA_IN, DATA_OUT FROM PEER_USAGE "
                                    "JOIN PEER ON PEER_ID = ID ORDER BY NAME, DAY, HOUR"),
                     [&] {
                         while (db.Next())
                             rows.push_back({db.FieldAsString(0), db.FieldAsDate(1),
                                             db.FieldAsInteger(2), db.FieldAsInt64(3),
                                             db.FieldAsInt64(4)});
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

    // Starts an instance in the namespace; it stops after the seconds or when told to.
    QProcess& StartInstance(const QString& ns, const QString& dir, const QString& name,
                            int seconds) {
        auto& process = fTools.emplace_back(std::make_unique<QProcess>());
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(fIp, {"netns", "exec", ns, QStringLiteral(VQ_PEERSYNC_TOOL), "run", dir,
                             name, QString::number(seconds)});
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
    QProcess& a = StartInstance(fA, fDirA.path(), "alpha", 30);
    QProcess& b = StartInstance(fB, fDirB.path(), "beta", 30);
    // Each announces every second in the test; give both a few rounds.
    QThread::sleep(4);
    StopInstance(a);
    StopInstance(b);

    EXPECT_EQ(PeerRows(fDirA.path()), (std::vector<TPeerRow>{{"beta", kNewYear2024, 7, 500, 50},
                                                             {"beta", kNewYear2024 + 1, 0, 5, 6}}));
    EXPECT_EQ(PeerRows(fDirB.path()),
              (std::vector<TPeerRow>{{"alpha", kNewYear2024, 10, 1000, 100}}));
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
    // Whether B's pull from A must get through: not when the hosts outnumber A's slots.
    bool answered;
};

class PeerSyncUnderSiege : public PeerSyncNamespace, public testing::WithParamInterface<TSiege> {};

// Idle connections to A neither keep A from pulling B's rows, nor, while they come from one
// host, B from pulling A's.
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
    while (syncing.elapsed() < 20000 &&
           (PeerRows(fDirA.path()) != fromB || (siege.answered && PeerRows(fDirB.path()) != fromA)))
        QThread::msleep(250);
    const qint64 synced = syncing.elapsed();
    StopInstance(a);
    StopInstance(b);
    std::printf("%zu idle connections from %d hosts: %d opened in all, waited %lld ms\n",
                connections, siege.hosts, hostile.Opened(), synced);

    EXPECT_EQ(PeerRows(fDirA.path()), fromB);
    if (siege.answered) {
        EXPECT_EQ(PeerRows(fDirB.path()), fromA);
    }
}

INSTANTIATE_TEST_SUITE_P(IdleConnections, PeerSyncUnderSiege,
                         testing::Values(TSiege{"OneHostWith16", 1, 16, true},
                                         TSiege{"OneHostWith40", 1, 40, true},
                                         TSiege{"EightHostsInEverySlot", 8, 2, false}),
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
    void Announce(const QByteArray& datagram) { fUdp.SendTo(datagram, kAddrA, kPeerSyncPort); }

    // Announces until A connects (within 5 s); the since-day A asked for, or nothing.
    std::optional<QByteArray> Serve(TDateTime lastDay, const QByteArray& reply) {
        TPeerAnnouncement announcement = SampleAnnouncement(QStringLiteral("fake"));
        announcement.LastDay = lastDay;
        for (int attempt = 0; attempt < 16; ++attempt) {
            Announce(EncodeAnnouncement(announcement));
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
            EXPECT_EQ(peer.Serve(kNewYear2024, reply), EncodeDay(0));

        // A good reply is stored; the peer's newest day is then asked for again.
        EXPECT_EQ(peer.Serve(kNewYear2024, Count(1) + EncodeUsageRecords({row})), EncodeDay(0));
        const TPeerUsageRecord newer{kNewYear2024, 5, 150, 250};
        EXPECT_EQ(peer.Serve(kNewYear2024, Count(1) + EncodeUsageRecords({newer})),
                  EncodeDay(kNewYear2024));
        // A peer whose newest day is older than what is stored is not contacted.
        EXPECT_EQ(peer.Serve(kNewYear2024 - 1, Count(0)), std::nullopt);
    });
    StopInstance(a);
    EXPECT_EQ(PeerRows(fDirA.path()), (std::vector<TPeerRow>{{"fake", kNewYear2024, 5, 150, 250}}));
}

} // namespace
