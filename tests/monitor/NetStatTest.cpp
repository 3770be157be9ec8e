#include "AddressText.h"
#include "Core.ProcessTrack.Linux.h"
#include "NetUtil.NetStat.Linux.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One row as Fill passes it to Add; Path supplies the process path and, after its last slash, the
// process name.
struct TRow {
    const char* Local;
    const char* Remote;
    uint16_t LocalPort;
    uint16_t RemotePort;
    TNetProtocol Protocol;
    TNetStatTcpState State;
    uint32_t Pid;
    const char* Path;
};

// A table filled from rows given by the test.
class TFixedNetStat final : public TNetStat {
public:
    std::vector<TRow> Rows;

protected:
    void Fill() override {
        // An empty path gives an empty name and path, which is how the unknown-process cases mark
        // a row without an owner.
        for (const TRow& row : Rows) {
            const QString path = QString::fromUtf8(row.Path);
            Add(Addr(row.Local), Addr(row.Remote), row.LocalPort, row.RemotePort, row.Protocol,
                row.State, row.Pid, path.mid(path.lastIndexOf(u'/') + 1), path);
        }
    }
};

QStringList Describe(const TNetStat& table) {
    // One line per item: name, TCP or UDP, both endpoints and the state text, in the table's own
    // order.
    QStringList lines;
    for (const auto& item : table)
        lines << QStringLiteral("%1 %2 %3 %4 %5")
                     .arg(item->ProcessName, item->Protocol == npTCP ? "TCP" : "UDP",
                          item->LocalEndpointToStr(), item->RemoteEndpointToStr(),
                          item->StateToStr());
    return lines;
}

struct TFilterCase {
    const char* Name;
    TRow Row;
    bool HideUnknown;
    uint16_t StateMask;
    bool Listed;
};

class NetStatFilter : public ::testing::TestWithParam<TFilterCase> {};

TEST_P(NetStatFilter, LeavesOutWhatTheOptionsExclude) {
    // Each case runs one row through Refresh with its own HideUnknownProcess and StateMask; Listed
    // says whether the row survives the filters.
    TFixedNetStat table;
    table.HideUnknownProcess = GetParam().HideUnknown;
    table.StateMask = GetParam().StateMask;
    table.Rows = {GetParam().Row};
    table.Refresh();
    EXPECT_EQ(table.Count(), GetParam().Listed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetStatFilter,
    ::testing::Values(
        TFilterCase{"ListeningAny",
                    {"0.0.0.0", "0.0.0.0", 22, 0, npTCP, tsListen, 5, "/sbin/sshd"},
                    false,
                    36,
                    true},
        TFilterCase{"LocalPortZero",
                    {"10.0.0.1", "0.0.0.0", 0, 0, npUDP, tsNone, 5, "/a"},
                    false,
                    0,
                    false},
        TFilterCase{"LocalLoopback",
                    {"127.0.0.1", "0.0.0.0", 80, 0, npTCP, tsListen, 5, "/a"},
                    false,
                    0,
                    false},
        TFilterCase{
            "LocalLoopbackV6", {"::1", "::", 80, 0, npTCP, tsListen, 5, "/a"}, false, 0, false},
        TFilterCase{"RemoteLoopback",
                    {"192.168.1.5", "127.0.0.1", 5000, 80, npTCP, tsEstab, 5, "/a"},
                    false,
                    0,
                    false},
        TFilterCase{"OtherLoopbackAddress",
                    {"127.0.0.2", "127.0.0.3", 5000, 80, npTCP, tsEstab, 5, "/a"},
                    false,
                    0,
                    true},
        TFilterCase{"UnknownShown",
                    {"10.0.0.1", "10.0.0.2", 5000, 80, npTCP, tsEstab, 5, ""},
                    false,
                    0,
                    true},
        TFilterCase{"UnknownHidden",
                    {"10.0.0.1", "10.0.0.2", 5000, 80, npTCP, tsEstab, 5, ""},
                    true,
                    0,
                    false},
        TFilterCase{"CloseWaitMasked",
                    {"10.0.0.1", "10.0.0.2", 5000, 80, npTCP, tsCloseWait, 5, "/a"},
                    false,
                    36,
                    false},
        TFilterCase{"EstablishedKept",
                    {"10.0.0.1", "10.0.0.2", 5000, 80, npTCP, tsEstab, 5, "/a"},
                    false,
                    36,
                    true},
        TFilterCase{"UdpNeverMasked",
                    {"10.0.0.1", "0.0.0.0", 53, 0, npUDP, tsNone, 5, "/a"},
                    false,
                    36,
                    true}),
    [](const auto& param) { return std::string(param.param.Name); });

TEST(NetStat, SortsByNameIgnoringCaseThenProtocolStateAndLocalEnd) {
    TFixedNetStat table;
    table.SortMode = 1;
    table.Rows = {
        {"10.0.0.1", "0.0.0.0", 9, 0, npUDP, tsNone, 30, "/usr/bin/firefox"},
        {"10.0.0.1", "0.0.0.0", 1, 0, npTCP, tsListen, 9, "/usr/bin/Thunderbird"},
        {"10.0.0.2", "1.1.1.1", 7, 443, npTCP, tsEstab, 30, "/usr/bin/firefox"},
        {"10.0.0.1", "1.1.1.1", 8, 443, npTCP, tsEstab, 30, "/usr/bin/firefox"},
        {"::", "::", 3, 0, npTCP, tsListen, 30, "/usr/bin/firefox"},
        {"10.0.0.1", "0.0.0.0", 2, 0, npTCP, tsListen, 40, "/opt/Discord"},
    };
    table.Refresh();
    EXPECT_EQ(Describe(table), QStringList({
                                   "Discord TCP 10.0.0.1:2 0.0.0.0:0 LISTENING",
                                   "firefox TCP [::]:3 [::]:0 LISTENING",
                                   "firefox TCP 10.0.0.1:8 1.1.1.1:443 ESTABLISHED",
                                   "firefox TCP 10.0.0.2:7 1.1.1.1:443 ESTABLISHED",
                                   "firefox UDP 10.0.0.1:9 *:* ",
                                   "Thunderbird TCP 10.0.0.1:1 0.0.0.0:0 LISTENING",
                               }));
    table.SortMode = 0;
    // Re-sorting in mode 0 without a refresh gives another order, with pid 9 first and pid 40,
    // which led in mode 1, last.
    table.Sort();
    EXPECT_EQ(table[0].Pid, 9u);
    EXPECT_EQ(table[table.Count() - 1].Pid, 40u);
}

TEST(NetStat, EndpointsAndStateTexts) {
    TNetStatItem item;
    item.LocalAddr = Addr("2001:db8::5");
    item.LocalPort = 443;
    item.RemoteAddr = Addr("10.1.2.3");
    item.RemotePort = 5000;
    // IPv6 endpoints are bracketed before the port; a UDP remote end shows *:* whatever its
    // address and port.
    EXPECT_EQ(item.LocalEndpointToStr(), "[2001:db8::5]:443");
    EXPECT_EQ(item.RemoteEndpointToStr(), "10.1.2.3:5000");
    item.Protocol = npUDP;
    EXPECT_EQ(item.RemoteEndpointToStr(), "*:*");
    const QStringList texts = {
        "",         "CLOSED",    "LISTENING",  "SYN_SENT", "SYN_RECEIVED", "ESTABLISHED",
        "FIN_WAIT", "FIN_WAIT2", "CLOSE_WAIT", "CLOSING",  "LAST_ACK",     "TIME_WAIT"};
    // State 0 gives an empty text, as the UDP line in the sort test shows; 12 lies past the last
    // text and also gives an empty one.
    for (int state = 0; state < texts.size(); ++state)
        EXPECT_EQ(TcpStateToStr(TNetStatTcpState(state)), texts[state]) << state;
    EXPECT_EQ(TcpStateToStr(TNetStatTcpState(12)), "");
}

TEST(NetStat, EqualItemsHashEquallyAndEveryFieldCounts) {
    TNetStatItem base;
    base.LocalAddr = Addr("10.0.0.1");
    base.RemoteAddr = Addr("10.0.0.2");
    base.LocalPort = 1;
    base.RemotePort = 2;
    base.State = tsEstab;
    base.Pid = 3;
    base.ProcessName = QStringLiteral("a");
    base.ProcessPath = QStringLiteral("/a");
    const TNetStatItem copy = base;
    EXPECT_TRUE(copy.Equals(base));
    EXPECT_EQ(copy.GetHashCode(), base.GetHashCode());
    // Each change alters one field of a copy; Equals must then be false and the hash must differ,
    // so every field is checked to take part in both.
    const std::vector<std::function<void(TNetStatItem&)>> changes = {
        [](TNetStatItem& i) { i.LocalAddr = Addr("10.0.0.9"); },
        [](TNetStatItem& i) { i.RemoteAddr = Addr("::2"); },
        [](TNetStatItem& i) { i.LocalPort = 9; },
        [](TNetStatItem& i) { i.RemotePort = 9; },
        [](TNetStatItem& i) { i.Protocol = npUDP; },
        [](TNetStatItem& i) { i.State = tsListen; },
        [](TNetStatItem& i) { i.Pid = 9; },
        [](TNetStatItem& i) { i.ProcessName = QStringLiteral("b"); },
        [](TNetStatItem& i) { i.ProcessPath = QStringLiteral("/b"); },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        TNetStatItem changed = base;
        changes[i](changed);
        EXPECT_FALSE(changed.Equals(base)) << i;
        EXPECT_NE(changed.GetHashCode(), base.GetHashCode()) << i;
    }
}

// Netlink messages as the kernel sends them.
class TMessages {
public:
    // Builds one SOCK_DIAG_BY_FAMILY message whose record carries only the inode; a smaller length
    // cuts the record short, as the malformed cases need.
    void AddSocket(uint32_t inode, uint32_t length = NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        inet_diag_msg record{};
        record.idiag_inode = inode;
        Add(SOCK_DIAG_BY_FAMILY, length, &record, sizeof(record));
    }
    void AddDone() {
        // NLMSG_DONE closes a dump; its payload is a zero status.
        const int32_t status = 0;
        Add(NLMSG_DONE, NLMSG_LENGTH(sizeof(status)), &status, sizeof(status));
    }
    void AddRaw(const void* bytes, size_t size) {
        Bytes.append(static_cast<const char*>(bytes), qsizetype(size));
    }
    // more takes WalkSockDiagMessages's result: true when the block ran out before NLMSG_DONE, so
    // another block must be read.
    std::vector<uint32_t> Walk(bool& more) const {
        std::vector<uint32_t> inodes;
        more = WalkSockDiagMessages(
            reinterpret_cast<const uint8_t*>(Bytes.constData()), size_t(Bytes.size()),
            [&](const inet_diag_msg& r) { inodes.push_back(r.idiag_inode); });
        return inodes;
    }
    QByteArray Bytes;

private:
    void Add(uint16_t type, uint32_t length, const void* payload, size_t size) {
        nlmsghdr header{};
        header.nlmsg_len = length;
        header.nlmsg_type = type;
        // The message is padded with zeros to NLMSG_ALIGN(length), and the payload copy is bounded
        // by that size, so a length shorter than the record copies only its head.
        QByteArray message(qsizetype(NLMSG_ALIGN(length)), '\0');
        std::memcpy(message.data(), &header, sizeof(header));
        std::memcpy(message.data() + NLMSG_HDRLEN, payload,
                    std::min(size, size_t(message.size()) - NLMSG_HDRLEN));
        Bytes.append(message);
    }
};

TEST(NetStatMessages, RecordsUntilTheEndOfTheDump) {
    TMessages messages;
    messages.AddSocket(11);
    messages.AddSocket(12);
    messages.AddDone();
    messages.AddSocket(13);
    bool more = true;
    // The socket after NLMSG_DONE is never visited, and more turns false because the dump has
    // ended.
    EXPECT_EQ(messages.Walk(more), (std::vector<uint32_t>{11, 12}));
    EXPECT_FALSE(more);
}

TEST(NetStatMessages, BlockUsedUpAsksForMore) {
    TMessages messages;
    messages.AddSocket(11);
    bool more = false;
    // A block without NLMSG_DONE is used up, so more asks for the next block.
    EXPECT_EQ(messages.Walk(more), (std::vector<uint32_t>{11}));
    EXPECT_TRUE(more);
}

TEST(NetStatMessages, MalformedMessagesAreNeverReadPastTheirBytes) {
    TMessages shortRecord;
    // A message too short for an inet_diag_msg record is skipped, and the walk goes on to the next
    // message.
    shortRecord.AddSocket(11, NLMSG_LENGTH(8));
    shortRecord.AddSocket(12);
    bool more = false;
    EXPECT_EQ(shortRecord.Walk(more), (std::vector<uint32_t>{12}));

    TMessages overlong;
    overlong.AddSocket(11);
    nlmsghdr header{};
    // The header claims 4096 bytes while only its own 16 are present, so the walk stops after the
    // complete first message.
    header.nlmsg_len = 4096;
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    overlong.AddRaw(&header, sizeof(header));
    EXPECT_EQ(overlong.Walk(more), (std::vector<uint32_t>{11}));
    // A message cut short ends the dump: waiting for more could wait for ever.
    EXPECT_FALSE(more);

    TMessages tooShortLength;
    // A length of 8, shorter than the header itself, visits nothing.
    header.nlmsg_len = 8;
    tooShortLength.AddRaw(&header, sizeof(header));
    EXPECT_TRUE(tooShortLength.Walk(more).empty());
}

TEST(NetStatMessages, AnUnalignedLastMessageEndsTheBlock) {
    // 17 bytes: a header whose length is not a multiple of 4, and one byte of payload.
    nlmsghdr header{};
    // Aligned, 17 becomes 20, beyond the 17-byte block, so the single payload byte is never
    // treated as a record, yet the walk returns true.
    header.nlmsg_len = 17;
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    std::vector<uint8_t> block(17);
    std::memcpy(block.data(), &header, sizeof(header));
    int visits = 0;
    EXPECT_TRUE(
        WalkSockDiagMessages(block.data(), block.size(), [&](const inet_diag_msg&) { ++visits; }));
    EXPECT_EQ(visits, 0);
}

// A /proc tree in a temporary folder: process folders with descriptor links and exe links.
class ProcFixture : public ::testing::Test {
protected:
    // Root is a fresh temporary folder for each test, removed when the fixture goes.
    void SetUp() override { ASSERT_TRUE(Root.isValid()); }
    QString Path(const QString& relative) const { return Root.filePath(relative); }
    void MakeProcess(const QString& pid) const {
        // Creates the process folder and its fd folder under Root; the name need not be numeric,
        // as with self.
        ASSERT_TRUE(QDir(Root.path()).mkpath(pid + "/fd"));
    }
    void Link(const QString& target, const QString& relative) const {
        ASSERT_TRUE(QFile::link(target, Path(relative))) << relative.toStdString();
    }
    // A socket file whose inode stands for a socket the process holds.
    ino_t BindSocketFile(const QString& name) {
        // Binding a Unix socket to this path makes a socket file, and stat on it gives the inode
        // BuildInodePidMap should find behind each fd link to the path.
        const QByteArray path = QFile::encodeName(Path(name));
        const int handle = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // At most the buffer size less one is copied, so the zero-filled address keeps the path
        // terminated.
        std::strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Kept open until TearDown so the socket file stays bound while the table reads the links.
        Handles.push_back(handle);
        struct stat status {};
        EXPECT_EQ(stat(path.constData(), &status), 0);
        return status.st_ino;
    }
    void TearDown() override {
        for (const int handle : Handles)
            close(handle);
    }

    QTemporaryDir Root;
    std::vector<int> Handles;
};

TEST_F(ProcFixture, MapsSocketInodesToEveryProcessHoldingThem) {
    const ino_t shared = BindSocketFile(QStringLiteral("shared.sock"));
    const ino_t own = BindSocketFile(QStringLiteral("own.sock"));
    MakeProcess(QStringLiteral("100"));
    MakeProcess(QStringLiteral("200"));
    MakeProcess(QStringLiteral("self"));
    MakeProcess(QStringLiteral("300"));
    Link(Path(QStringLiteral("shared.sock")), QStringLiteral("100/fd/3"));
    Link(Path(QStringLiteral("own.sock")), QStringLiteral("100/fd/4"));
    Link(Path(QStringLiteral("shared.sock")), QStringLiteral("200/fd/5"));
    Link(Path(QStringLiteral("own.sock")), QStringLiteral("self/fd/5"));
    Link(QStringLiteral("/dev/null"), QStringLiteral("300/fd/0"));
    Link(QStringLiteral("/nonexistent"), QStringLiteral("300/fd/1"));
    QFile plain(Path(QStringLiteral("300/fd/2")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));

    // The table reads the fake tree under Root instead of the system's /proc.
    TPlatformNetStat table(Root.path());
    table.BuildInodePidMap();
    const auto& map = table.InodePids();
    // Only the two socket inodes are mapped: the link in self is not counted, and process 300
    // links only to /dev/null, a missing target and a plain file.
    ASSERT_EQ(map.size(), 2u);
    std::vector<uint32_t> sharedPids = map.at(shared);
    // The folders are not read in a fixed order, so the pids are sorted before comparing.
    std::sort(sharedPids.begin(), sharedPids.end());
    EXPECT_EQ(sharedPids, (std::vector<uint32_t>{100, 200}));
    EXPECT_EQ(map.at(own), (std::vector<uint32_t>{100}));
}

TEST_F(ProcFixture, ReadsTheExecutableLink) {
    MakeProcess(QStringLiteral("7"));
    MakeProcess(QStringLiteral("8"));
    Link(QStringLiteral("/usr/lib/firefox/firefox"), QStringLiteral("7/exe"));
    EXPECT_EQ(ReadProcessExePath(Root.path(), 7), "/usr/lib/firefox/firefox");
    // A process without an exe link, or without any folder, gives an empty path.
    EXPECT_EQ(ReadProcessExePath(Root.path(), 8), "");
    EXPECT_EQ(ReadProcessExePath(Root.path(), 9), "");
}

// Real sockets on loopback addresses other than 127.0.0.1, which the table leaves out.
class RealSockets : public ::testing::Test {
protected:
    int Open(int family, int type, const char* address, bool listening) {
        // The address is zero-filled, so port 0 is bound and the kernel picks the port; bind
        // failing, as where the family is unavailable, returns -1, while the handle is still kept
        // for TearDown.
        const int handle = socket(family, type | SOCK_CLOEXEC, 0);
        EXPECT_GE(handle, 0);
        Handles.push_back(handle);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            inet_pton(AF_INET, address, &v4->sin_addr);
            length = sizeof(*v4);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &v6->sin6_addr);
            length = sizeof(*v6);
        }
        if (bind(handle, reinterpret_cast<sockaddr*>(&storage), length) != 0)
            return -1;
        if (listening) {
            EXPECT_EQ(listen(handle, 4), 0);
        }
        return handle;
    }
    static uint16_t PortOf(int handle) {
        sockaddr_storage storage{};
        socklen_t length = sizeof(storage);
        getsockname(handle, reinterpret_cast<sockaddr*>(&storage), &length);
        // Reads sin_port through sockaddr_in for IPv6 sockets as well, since the port sits at the
        // same offset in sockaddr_in6.
        return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    }
    // The items whose local or remote port is the given one.
    static std::vector<TNetStatItem> WithPort(const TNetStat& table, uint16_t port) {
        std::vector<TNetStatItem> found;
        for (const auto& item : table)
            if (item->LocalPort == port || item->RemotePort == port)
                found.push_back(*item);
        return found;
    }
    void TearDown() override {
        for (const int handle : Handles)
            close(handle);
    }
    std::vector<int> Handles;
    // The path of the running test binary, which the table must report for this process's sockets.
    const QString OwnPath = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
};

TEST_F(RealSockets, ListsTheTestsOwnSocketsWithItsPid) {
    const int listener = Open(AF_INET, SOCK_STREAM, "127.0.0.3", true);
    const int client = Open(AF_INET, SOCK_STREAM, "127.0.0.2", false);
    const int udp = Open(AF_INET, SOCK_DGRAM, "127.0.0.2", false);
    const int hidden = Open(AF_INET, SOCK_STREAM, "127.0.0.1", true);
    ASSERT_TRUE(listener >= 0 && client >= 0 && udp >= 0 && hidden >= 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(PortOf(listener));
    inet_pton(AF_INET, "127.0.0.3", &target.sin_addr);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 0);
    // Accepting yields the server's end of the connection, so the listener's port appears three
    // times: listening, as the client's remote end, and as the accepted socket's local end.
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    Handles.push_back(accepted);

    const auto table = NewNetStat();
    // Only listening and established TCP sockets pass; UDP rows pass whatever the mask.
    table->StateMask = 1u << tsListen | 1u << tsEstab;
    table->Refresh();
    const auto server = WithPort(*table, PortOf(listener));
    ASSERT_EQ(server.size(), 3u) << Describe(*table).join('\n').toStdString();
    for (const TNetStatItem& item : server) {
        EXPECT_EQ(item.Pid, uint32_t(getpid()));
        EXPECT_EQ(item.ProcessPath, OwnPath);
        EXPECT_EQ(item.ProcessName, OwnPath.mid(OwnPath.lastIndexOf(u'/') + 1));
    }
    QStringList lines;
    for (const TNetStatItem& item : server)
        lines << item.LocalEndpointToStr() + " " + item.RemoteEndpointToStr() + " " +
                     item.StateToStr();
    const QString serverEnd = QStringLiteral("127.0.0.3:%1").arg(PortOf(listener));
    const QString clientEnd = QStringLiteral("127.0.0.2:%1").arg(PortOf(client));
    // The lines follow the table's order: the listener, the client's end, then the accepted end.
    EXPECT_EQ(lines, QStringList({serverEnd + " 0.0.0.0:0 LISTENING",
                                  clientEnd + " " + serverEnd + " ESTABLISHED",
                                  serverEnd + " " + clientEnd + " ESTABLISHED"}));
    const auto datagram = WithPort(*table, PortOf(udp));
    ASSERT_EQ(datagram.size(), 1u);
    EXPECT_EQ(datagram[0].Protocol, npUDP);
    EXPECT_EQ(datagram[0].State, tsNone);
    EXPECT_EQ(datagram[0].RemoteEndpointToStr(), "*:*");
    EXPECT_TRUE(WithPort(*table, PortOf(hidden)).empty());
}

TEST_F(RealSockets, ReadersOfOnePassShareOneSocketDump) {
    const int listener = Open(AF_INET, SOCK_STREAM, "127.0.0.3", true);
    ASSERT_GE(listener, 0);
    const auto own = [&](const std::vector<TNetStatItem>& items, int handle) {
        return std::count_if(items.begin(), items.end(), [&](const TNetStatItem& item) {
            return item.LocalPort == PortOf(handle) && item.Pid == uint32_t(getpid());
        });
    };
    // Each reader's first refresh reads a dump of its own.
    const auto window = NewNetStat();
    window->Refresh();
    TSocketTable capture;
    capture.Refresh();
    // The number of dumps read so far in the process; the checks below measure only the refreshes
    // that follow.
    const uint64_t dumps = SocketDumps().Count();
    // The window reuses capture's dump, newer than its own, so no dump is read.
    window->Refresh();
    EXPECT_EQ(SocketDumps().Count(), dumps) << "the window did not take the newer dump";
    // Nothing newer than the window's last dump exists now, so it reads one itself.
    window->Refresh();
    EXPECT_EQ(SocketDumps().Count(), dumps + 1) << "the window took the same dump twice";
    // TakeShared with capture's current number hands over the window's newer dump, so again no
    // dump is read.
    capture.Refresh({}, SocketDumps().TakeShared(capture.DumpNumber()));
    EXPECT_EQ(SocketDumps().Count(), dumps + 1);
    EXPECT_EQ(WithPort(*window, PortOf(listener)).size(), 1u);
    EXPECT_EQ(own(capture.Items(), listener), 1);
    // A reader that needs a socket opened since gets a dump of its own.
    const int later = Open(AF_INET, SOCK_STREAM, "127.0.0.3", true);
    ASSERT_GE(later, 0);
    // Without a shared dump passed in, Refresh reads its own, which contains the socket opened
    // after the last one.
    capture.Refresh();
    EXPECT_EQ(SocketDumps().Count(), dumps + 2);
    EXPECT_EQ(own(capture.Items(), later), 1);
}

TEST_F(RealSockets, TheKernelNamesTheSocketThatTakesAFlow) {
    const int listener = Open(AF_INET, SOCK_STREAM, "127.0.0.3", true);
    const int client = Open(AF_INET, SOCK_STREAM, "127.0.0.2", false);
    const int bound = Open(AF_INET, SOCK_DGRAM, "127.0.0.2", false);
    const int connected = Open(AF_INET, SOCK_DGRAM, "127.0.0.4", false);
    const int listener6 = Open(AF_INET6, SOCK_STREAM, "::1", true);
    const int closedTcp = Open(AF_INET, SOCK_STREAM, "127.0.0.3", false);
    const int closedUdp = Open(AF_INET, SOCK_DGRAM, "127.0.0.2", false);
    ASSERT_TRUE(listener >= 0 && client >= 0 && bound >= 0 && connected >= 0 && closedTcp >= 0 &&
                closedUdp >= 0);
    // Aggregate order of sockaddr_in: family, port, address, then zeroed padding.
    sockaddr_in target{AF_INET, htons(PortOf(listener)), {inet_addr("127.0.0.3")}, {}};
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 0);
    target = {AF_INET, htons(9), {inet_addr("127.0.0.5")}, {}};
    ASSERT_EQ(connect(connected, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 0);
    const uint16_t closedTcpPort = PortOf(closedTcp);
    const uint16_t closedUdpPort = PortOf(closedUdp);
    // The ports are read before closing, so the flows can name ports nothing holds; removing them
    // from Handles keeps TearDown from closing them a second time.
    std::erase(Handles, closedTcp);
    std::erase(Handles, closedUdp);
    close(closedTcp);
    close(closedUdp);

    struct TFlow {
        const char* Local;
        uint16_t LocalPort;
        const char* Remote;
        uint16_t RemotePort;
        TNetProtocol Protocol;
        bool Taken;
        // The answer names the flow's own connection.
        bool Connection;
    };
    std::vector<TFlow> flows = {
        {"127.0.0.3", PortOf(listener), "127.0.0.9", 4000, npTCP, true, false},
        {"127.0.0.2", PortOf(client), "127.0.0.3", PortOf(listener), npTCP, true, true},
        {"127.0.0.3", closedTcpPort, "127.0.0.9", 4000, npTCP, false, false},
        {"127.0.0.2", PortOf(bound), "127.0.0.9", 4000, npUDP, true, false},
        {"127.0.0.4", PortOf(connected), "127.0.0.5", 9, npUDP, true, true},
        {"127.0.0.4", PortOf(connected), "127.0.0.6", 9, npUDP, false, false},
        {"127.0.0.2", closedUdpPort, "127.0.0.9", 4000, npUDP, false, false},
    };
    // The IPv6 flows are checked only when binding ::1 worked.
    if (listener6 >= 0) {
        flows.push_back({"::1", PortOf(listener6), "::1", 4000, npTCP, true, false});
        flows.push_back({"::1", closedTcpPort, "::1", 4000, npTCP, false, false});
    }
    TSocketLookup lookup;
    for (const TFlow& flow : flows) {
        const TSocketAnswer answer = lookup.Find(Addr(flow.Local), Addr(flow.Remote),
                                                 flow.LocalPort, flow.RemotePort, flow.Protocol, 0);
        const std::string name = std::string(flow.Local) + ":" + std::to_string(flow.LocalPort) +
                                 " " + flow.Remote + ":" + std::to_string(flow.RemotePort) +
                                 (flow.Protocol == npTCP ? " TCP" : " UDP");
        EXPECT_EQ(!answer.None, flow.Taken) << name;
        // None and Socket must agree: every taken flow names a socket, and a flow not taken names
        // none.
        EXPECT_EQ(answer.Socket.has_value(), flow.Taken) << name;
        EXPECT_EQ(answer.IsConnection(Addr(flow.Remote), flow.RemotePort), flow.Connection) << name;
        if (answer.Socket) {
            // The named socket is the local end of the flow, on its port.
            EXPECT_EQ(answer.Socket->LocalPort, flow.LocalPort) << name;
        }
    }
}

TEST_F(RealSockets, ListsIPv6Sockets) {
    const int listener = Open(AF_INET6, SOCK_STREAM, "::", true);
    // Binding :: fails where IPv6 is unavailable, and the test then skips.
    if (listener < 0)
        GTEST_SKIP() << "IPv6 is not available";
    const auto table = NewNetStat();
    table->Refresh();
    const auto found = WithPort(*table, PortOf(listener));
    ASSERT_EQ(found.size(), 1u);
    // The unspecified IPv6 address prints as [::] in brackets before the port.
    EXPECT_EQ(found[0].LocalEndpointToStr(), QStringLiteral("[::]:%1").arg(PortOf(listener)));
    EXPECT_EQ(found[0].State, tsListen);
}

TEST_F(RealSockets, ASocketHeldByTwoProcessesIsListedOnceUnderTheFirst) {
    const int listener = Open(AF_INET, SOCK_STREAM, "127.0.0.2", true);
    ASSERT_GE(listener, 0);
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    // The child inherits the listener, so while it lives two processes hold the same socket.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte;
        close(gate[1]);
        // Blocks until the parent closes the write end, then leaves through _exit, which runs none
        // of the parent's exit handlers or test cleanup.
        [[maybe_unused]] auto ignored = read(gate[0], &byte, 1);
        _exit(0);
    }
    close(gate[0]);
    const auto table = NewNetStat();
    // The table is read while the child still holds the inherited socket.
    table->Refresh();
    // Closing the write end lets the child's read return; waitpid then reaps it.
    close(gate[1]);
    waitpid(child, nullptr, 0);
    const auto found = WithPort(*table, PortOf(listener));
    ASSERT_EQ(found.size(), 1u);
    // /proc lists processes in ascending order of their ids.
    EXPECT_EQ(found[0].Pid, uint32_t(std::min(getpid(), child)));
}

// A /proc root whose process has socket descriptors but no readable executable.
TEST_F(RealSockets, AnOwnerWithoutReadableExecutableShowsEmptyUnlessHidden) {
    const int udp = Open(AF_INET, SOCK_DGRAM, "127.0.0.2", false);
    ASSERT_GE(udp, 0);
    QTemporaryDir root;
    // The fake root holds one process folder, 4242, with no exe link.
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("4242/fd")));
    // The fd link goes through /proc/self, so it resolves to the test's own UDP socket.
    ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/fd/%1").arg(udp),
                            root.filePath(QStringLiteral("4242/fd/%1").arg(udp))));
    TPlatformNetStat table(root.path());
    // Owners come from the fake root while the sockets are real, so the socket is credited to
    // 4242, and its missing exe gives an empty path and name.
    table.Refresh();
    const auto found = WithPort(table, PortOf(udp));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Pid, 4242u);
    EXPECT_EQ(found[0].ProcessPath, "");
    EXPECT_EQ(found[0].ProcessName, "");
    table.HideUnknownProcess = true;
    table.Refresh();
    // With unknown processes hidden, the same socket is left out.
    EXPECT_TRUE(WithPort(table, PortOf(udp)).empty());
}

} // namespace
