/*
 * Tests, with GoogleTest, the pieces that turn captured traffic into per-program totals. These are
 * the parsing of custom address ranges, the connection and process stores, the frame parser and
 * flow counter, the capture message format, the reader of link messages, the decision of which
 * traffic counts, and the socket table and owner search that tie sockets to programs. Byte-level
 * helpers build Ethernet and IP frames, TPACKET_V3 ring blocks and netlink link messages in the
 * layouts the kernel uses, so the code under test reads them as it would read real input. The
 * socket-table tests open real sockets inside a private network and build a made-up /proc tree in
 * a temporary directory: exe links, fd links of the form socket:[inode], and stat files.
 * Table-driven suites use TestWithParam, and each case's Name field names its generated test.
 */
#include "Core.Common.h"
#include "Core.ProcessTrack.Linux.h"
#include "Core.ProcessTrack.h"
#include "PrivateNetwork.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <linux/if_packet.h>
#include <linux/rtnetlink.h>
#include <map>
#include <mutex>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// ---- custom ranges ----

struct TRangeCase {
    // Returned by the name generator of the instantiation, so it has to be a valid test-name
    // identifier and unique within the suite.
    const char* Name;
    const char* Text;
    // Expected ranges as "first-last" pairs; empty when the text must fail.
    std::vector<std::pair<const char*, const char*>> Ranges;
    // The field the error message names.
    const char* BadField = nullptr;
};

// Holds no state of its own: each instance only reads its TRangeCase through GetParam.
class CustomRangesParse : public testing::TestWithParam<TRangeCase> {};

// When BadField is set, Parse must throw EVelquarError whose message names that field and must
// leave the ranges inactive. Otherwise every stored range, in order, must print as the expected
// first and last address.
TEST_P(CustomRangesParse, StoresOrRefuses) {
    const TRangeCase& c = GetParam();
    TCustomRanges ranges;
    if (c.BadField) {
        try {
            // The second argument false makes Parse store what it reads, unlike the checking-only
            // call with true in the test further down.
            ranges.Parse(QString::fromUtf8(c.Text), false);
            // Reached only when Parse returned instead of throwing, which fails the case.
            FAIL() << "accepted " << c.Text;
        } catch (const EVelquarError& e) {
            // The message is the fixed text with the offending field put in for %1, so the field
            // text must match exactly, blanks included.
            EXPECT_EQ(e.Message(), QStringLiteral("Erroneus string: %1").arg(c.BadField));
        }
        // A fresh TCustomRanges whose only Parse failed still holds nothing.
        EXPECT_FALSE(ranges.Active());
        return;
    }
    ranges.Parse(QString::fromUtf8(c.Text), false);
    const TIPAddrPairList stored = ranges.Ranges();
    // ASSERT rather than EXPECT, so the loop below never indexes past the shorter of the two
    // lists.
    ASSERT_EQ(stored.size(), c.Ranges.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(IPAddrToStr(stored[i].First), QString::fromLatin1(c.Ranges[i].first));
        EXPECT_EQ(IPAddrToStr(stored[i].Last), QString::fromLatin1(c.Ranges[i].second));
    }
    // Active must be true exactly when at least one range was stored. The blank-only text stores
    // none and so leaves the ranges inactive.
    EXPECT_EQ(ranges.Active(), !c.Ranges.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CustomRangesParse,
    testing::Values(
        TRangeCase{"Net8", "10.0.0.0/8", {{"10.0.0.0", "10.255.255.255"}}},
        TRangeCase{"HostBitsCleared", "192.168.1.77/24", {{"192.168.1.0", "192.168.1.255"}}},
        TRangeCase{"SingleAddress", "10.1.2.3/32", {{"10.1.2.3", "10.1.2.3"}}},
        TRangeCase{"Dash", "192.168.1.10 - 192.168.1.20", {{"192.168.1.10", "192.168.1.20"}}},
        TRangeCase{"TwoRanges",
                   " 10.0.0.0/8, fd00::/8 ",
                   {{"10.0.0.0", "10.255.255.255"},
                    {"fd00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}},
        TRangeCase{"Empty", "  ", {}}, TRangeCase{"Everything", "0.0.0.0/0", {}, "0.0.0.0/0"},
        TRangeCase{"PrefixTooLong", "10.0.0.0/33", {}, "10.0.0.0/33"},
        TRangeCase{"NegativePrefix", "10.0.0.0/-1", {}, "10.0.0.0/-1"},
        TRangeCase{"IPv6PrefixTooLong", "fe80::/129", {}, "fe80::/129"},
        TRangeCase{"Reversed", "192.168.1.20-192.168.1.10", {}, "192.168.1.20-192.168.1.10"},
        TRangeCase{"LoneAddress", "10.0.0.1", {}, "10.0.0.1"},
        TRangeCase{"EmptyMiddleField", "10.0.0.0/8,,192.168.0.0/16", {}, ""},
        // An IPv4 address is below every IPv6 address: such a range is valid (and holds none).
        TRangeCase{"MixedFamilies", "10.0.0.1-fe80::1", {{"10.0.0.1", "fe80::1"}}},
        TRangeCase{"MixedFamiliesReversed", "fe80::1-10.0.0.1", {}, "fe80::1-10.0.0.1"},
        // Address texts as the address grammar reads them.
        TRangeCase{"FifthFieldNotRead", "1.2.3.4.5/24", {{"1.2.3.0", "1.2.3.255"}}},
        TRangeCase{"BareHexadecimal", "abc-abd", {{"abc::", "abd::"}}},
        TRangeCase{"BareNumberIsIPv6", "10/8", {}, "10/8"}),
    [](const testing::TestParamInfo<TRangeCase>& test) { return test.param.Name; });

// The mixed-family range is stored and makes the ranges active, yet Contains finds no address.
// That holds even for the two ends the range was written with, and for addresses of both families.
TEST(CustomRanges, AMixedRangeHoldsNoAddress) {
    // Fresh ranges, so the only stored range is the mixed one parsed next.
    TCustomRanges ranges;
    ranges.Parse(QStringLiteral("10.0.0.1-fe80::1"), false);
    EXPECT_TRUE(ranges.Active());
    for (const char* address : {"10.0.0.1", "10.0.0.5", "255.255.255.255", "::1", "fe80::1"})
        EXPECT_FALSE(ranges.Contains(TestAddr(address))) << address;
}

// Three rules of Parse in turn: a failed text leaves the earlier ranges in place, a call with true
// stores nothing, and an empty text stores an empty list that makes the ranges inactive.
TEST(CustomRanges, FailedTextKeepsStoredRangesAndValidationStoresNothing) {
    TCustomRanges ranges;
    ranges.Parse(QStringLiteral("10.0.0.0/8"), false);
    EXPECT_THROW(ranges.Parse(QStringLiteral("bad"), false), EVelquarError);
    EXPECT_TRUE(ranges.Active());
    EXPECT_TRUE(ranges.Contains(TestAddr("10.9.9.9")));
    ranges.Parse(QStringLiteral("192.168.0.0/16"), true);
    EXPECT_TRUE(ranges.Contains(TestAddr("10.9.9.9")));
    EXPECT_FALSE(ranges.Contains(TestAddr("192.168.1.1")));
    // An empty QString parses to no ranges and replaces what was stored.
    ranges.Parse(QString(), false);
    EXPECT_FALSE(ranges.Active());
    EXPECT_FALSE(ranges.Contains(TestAddr("10.9.9.9")));
}

// ---- connections and programs ----

TEST(ConnectionItem, CountsGrowthAndRestartsBaselineWhenCountersFall) {
    // Built from a default tuple; only the counters and rates matter here.
    TConnectionItem connection{TConnectionTuple()};
    // The first reading only sets the baseline: there is no earlier reading to subtract, so
    // TotalRx stays 0.
    connection.UpdateCounters(1000, 500, 10);
    EXPECT_EQ(connection.TotalRx, 0u);
    // The growth 1500 - 1000 = 500 is added to TotalRx and to slot 0 of the receive rate.
    connection.UpdateCounters(1500, 500, 20);
    EXPECT_EQ(connection.TotalRx, 500u);
    EXPECT_EQ(connection.RxRate.Slot(0), 500u);
    // The counter fell from 1500 to 200. No growth is counted, and 200 becomes the new baseline in
    // LastRx.
    connection.UpdateCounters(200, 500, 30);
    EXPECT_EQ(connection.TotalRx, 500u);
    EXPECT_EQ(connection.LastRx, 200u);
    // Growth from the new baseline: rx 300 - 200 = 100 makes TotalRx 600, and tx 600 - 500 = 100
    // is the first transmit growth.
    connection.UpdateCounters(300, 600, 40);
    EXPECT_EQ(connection.TotalRx, 600u);
    EXPECT_EQ(connection.TotalTx, 100u);
    uint64_t rx = 0;
    uint64_t tx = 0;
    // TakeSample writes out 600 and 100, the totals so far here, and empties slot 0 of the rate,
    // as the last check shows.
    connection.TakeSample(rx, tx);
    EXPECT_EQ(rx, 600u);
    EXPECT_EQ(tx, 100u);
    EXPECT_EQ(connection.RxRate.Slot(0), 0u);
}

// Name is the last path component: /usr/bin/busy gives busy.
std::unique_ptr<TProcessItem> NewProcess(uint32_t pid, const QString& path) {
    auto process = std::make_unique<TProcessItem>();
    process->Pid = pid;
    process->Path = path;
    process->Name = path.section(u'/', -1);
    return process;
}

// Puts a new connection under the key, replacing any already there, and records traffic at the
// given tick. The caller gets a reference that stays valid while the process keeps the slot.
TConnectionItem& AddConnection(TProcessItem& process, uint64_t key, uint64_t rx, uint64_t tx,
                               uint64_t tick) {
    // operator[] makes the slot when the key is absent, so the same helper serves new keys.
    auto& slot = process.Connections[key];
    slot = std::make_unique<TConnectionItem>(TConnectionTuple());
    slot->AddTraffic(rx, tx, tick);
    return *slot;
}

// Worked ticks: the purge runs at 100000. Connection 1 last saw traffic 59900 ticks earlier and
// stays, while connection 2 and idle's only connection saw it 60000 ticks earlier and are dropped.
// A program left with no connection goes with them.
TEST(ProcessDict, PurgeZeroesTotalsDropsIdleConnectionsThenEmptyPrograms) {
    TProcessDict processes;
    TProcessItem& busy = processes.Add(NewProcess(10, QStringLiteral("/usr/bin/busy")));
    AddConnection(busy, 1, 100, 10, 100000 - 59900);
    AddConnection(busy, 2, 200, 20, 100000 - 60000);
    TProcessItem& idle = processes.Add(NewProcess(11, QStringLiteral("/usr/bin/idle")));
    AddConnection(idle, 3, 300, 30, 100000 - 60000);
    uint64_t rx = 0;
    uint64_t tx = 0;
    // Totals sum the connections: rx 100 + 200 = 300, tx 10 + 20 = 30.
    busy.GetTotals(rx, tx);
    EXPECT_EQ(rx, 300u);
    EXPECT_EQ(tx, 30u);

    processes.Purge(100000);

    ASSERT_EQ(processes.Count(), 1u);
    ASSERT_NE(processes.Find(10), nullptr);
    EXPECT_EQ(busy.Connections.size(), 1u);
    EXPECT_TRUE(busy.Connections.contains(1));
    busy.GetTotals(rx, tx);
    // The program that stays has its totals zeroed by the purge, not merely reduced by the dropped
    // connection.
    EXPECT_EQ(rx + tx, 0u);
    // idle lost its one connection and so was removed from the dictionary as well.
    EXPECT_EQ(processes.Find(11), nullptr);
}

// A process id that another program took over before the first one's traffic was saved:
// each program keeps its own traffic; the id alone finds the newer one.
TEST(ProcessDict, AReusedProcessIdKeepsEachProgramsTraffic) {
    // Two programs with the same pid 700 but start times 100 and 200, each with its own
    // connection.
    TProcessDict processes;
    for (const auto& [start, path, received] :
         {std::tuple{100u, "/usr/bin/old", 5000u}, std::tuple{200u, "/usr/bin/new", 70u}}) {
        auto process = std::make_unique<TProcessItem>();
        process->Pid = 700;
        process->StartTime = start;
        process->Path = QString::fromLatin1(path);
        auto connection = std::make_unique<TConnectionItem>(TConnectionTuple());
        connection->AddTraffic(received, 0, 1);
        process->Connections[1] = std::move(connection);
        // The second Add keeps the first program: with differing start times both stay, as the
        // count of 2 shows.
        processes.Add(std::move(process));
    }
    ASSERT_EQ(processes.Count(), 2u);
    uint64_t rx = 0;
    uint64_t tx = 0;
    // pid and start time together pick the exact program, here the older one with 5000 bytes
    // received.
    processes.Find(700, 100)->GetTotals(rx, tx);
    EXPECT_EQ(rx, 5000u);
    EXPECT_EQ(processes.Find(700, 100)->Path, "/usr/bin/old");
    // pid alone gives the newer program, the one with start 200.
    EXPECT_EQ(processes.Find(700)->Path, "/usr/bin/new");
    // A start time that no stored program has gives null even though the pid exists.
    EXPECT_EQ(processes.Find(700, 300), nullptr);
    EXPECT_EQ(processes.Find(701), nullptr);
}

// The store is reached in two ways: a scoped TProcessTrackLock, or Lock paired by hand with
// Unlock.
TEST(ProcessTrack, LockGuardSharesOneStore) {
    TProcessTrack track;
    {
        // The guard's hold ends with the block, before the manual Lock below takes the store
        // again.
        TProcessTrackLock lock(track);
        lock.Processes().Add(NewProcess(5, QStringLiteral("/bin/x")));
    }
    // Lock returns the store itself, so each call here is followed by Unlock.
    EXPECT_EQ(track.Lock().Count(), 1u);
    track.Unlock();
    // Clear is called between the manual Lock and Unlock pairs, not while the store is held.
    track.Clear();
    EXPECT_TRUE(track.Lock().IsEmpty());
    track.Unlock();
}

// A pass hands the store every socket, those gone since the last pass last: one socket whose
// attribution fails is written out and costs the others nothing.
TEST(AttributeEach, AnErrorInOneEntryIsWrittenOutAndThePassGoesOn) {
    // The three outcomes the callback below acts out for an entry.
    enum TFailure { None, Refused, OutOfMemory };
    struct TEntry {
        uint32_t Pid;
        TFailure Failure;
    };
    // The last one went away since the previous pass.
    const std::vector<TEntry> pass = {
        {101, None}, {102, Refused}, {103, None}, {104, OutOfMemory}, {105, None}};
    TProcessTrack track;
    TProcessTrackLock lock(track);
    // AttributeEach writes each failure to standard output, so it is captured for the comparison
    // below.
    testing::internal::CaptureStdout();
    // The callback runs once per entry in order. A throw, of the program's own error or of
    // std::bad_alloc, is caught and written out, and the pass goes on to the next entry.
    AttributeEach(pass, [&](const TEntry& entry) {
        if (entry.Failure == Refused)
            throw EVelquarError(QStringLiteral("no room for the program"));
        if (entry.Failure == OutOfMemory)
            throw std::bad_alloc();
        // Only entries whose callback gets this far are stored: 101, 103 and 105.
        lock.Processes().Add(NewProcess(entry.Pid, QStringLiteral("/bin/x")));
    });
    // One line per failure in entry order: the fixed prefix, then the exception's text.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CALLBACK FATAL: no room for the program\nCALLBACK FATAL: std::bad_alloc\n");
    for (uint32_t pid : {101u, 103u, 105u})
        EXPECT_NE(lock.Processes().Find(pid), nullptr) << pid;
    // Three, so the two failed entries added nothing, not even partial entries.
    EXPECT_EQ(lock.Processes().Count(), 3u);
}

// Keys are built from values alone, and each argument takes part.
TEST(ConnectionKey, EqualValuesGiveEqualKeysAndEveryFieldCounts) {
    const TIPAddr a = TestAddr("203.0.113.1");
    const TIPAddr b = TestAddr("198.51.100.7");
    const uint64_t key = ConnectionKey(npTCP, 7, 5000, a, 443, b);
    // The address is built anew but has equal value, and the key is the same.
    EXPECT_EQ(key, ConnectionKey(npTCP, 7, 5000, TestAddr("203.0.113.1"), 443, b));
    EXPECT_NE(key, ConnectionKey(npUDP, 7, 5000, a, 443, b));
    EXPECT_NE(key, ConnectionKey(npTCP, 8, 5000, a, 443, b));
    // Swapping the two addresses changes the key, so the order of the ends matters.
    EXPECT_NE(key, ConnectionKey(npTCP, 7, 5000, b, 443, a));
    EXPECT_EQ(CaptureKey(a, b, 5000, 443, npTCP), CaptureKey(a, b, 5000, 443, npTCP));
    // CaptureKey with the ends and ports swapped also differs: the two directions of one
    // connection give two keys.
    EXPECT_NE(CaptureKey(a, b, 5000, 443, npTCP), CaptureKey(b, a, 443, 5000, npTCP));
}

// ---- frame parser ----

// Builders of captured frames.
std::vector<uint8_t> Ethernet(uint16_t etherType) {
    // A 14-byte Ethernet header with both MAC addresses filled with 0x11 and the EtherType stored
    // big-endian in bytes 12 and 13.
    std::vector<uint8_t> frame(14, 0x11);
    frame[12] = uint8_t(etherType >> 8);
    frame[13] = uint8_t(etherType);
    return frame;
}

void Append(std::vector<uint8_t>& frame, std::initializer_list<uint8_t> bytes) {
    frame.insert(frame.end(), bytes);
}

// Appends a transport header of headerLength zero bytes whose first four bytes are the source and
// destination ports, big-endian, as in TCP and UDP headers.
void AppendPorts(std::vector<uint8_t>& frame, uint16_t source, uint16_t destination,
                 size_t headerLength) {
    const size_t start = frame.size();
    frame.resize(start + headerLength, 0);
    frame[start] = uint8_t(source >> 8);
    frame[start + 1] = uint8_t(source);
    frame[start + 2] = uint8_t(destination >> 8);
    frame[start + 3] = uint8_t(destination);
}

// 192.168.1.5:50000 -> 1.2.3.4:443 over `protocol`, `options` 32-bit words of IP options.
std::vector<uint8_t> IPv4Frame(uint8_t protocol, int options = 0, uint16_t fragment = 0,
                               uint8_t versionAndLength = 0) {
    // EtherType 0x0800 marks IPv4.
    std::vector<uint8_t> frame = Ethernet(0x0800);
    // High nibble version 4, low nibble header length in 32-bit words. 0x45 is a 20-byte header,
    // and options 10 gives 0x4F, a 60-byte header. versionAndLength replaces the byte to build bad
    // headers.
    const uint8_t first = versionAndLength ? versionAndLength : uint8_t(0x45 + options);
    Append(frame, {first,
                   0,
                   0,
                   0,
                   0,
                   0,
                   uint8_t(fragment >> 8),
                   uint8_t(fragment),
                   64,
                   protocol,
                   0,
                   0,
                   192,
                   168,
                   1,
                   5,
                   1,
                   2,
                   3,
                   4});
    // Options are filled with byte 1, the IPv4 no-operation option, so the longer header still
    // holds valid options.
    frame.resize(frame.size() + size_t(options) * 4, 1);
    // Protocol 6 is TCP and gets a 20-byte header. Any other gets 8 bytes, the UDP size.
    AppendPorts(frame, 50000, 443, protocol == 6 ? 20 : 8);
    return frame;
}

// EtherType 0x86DD marks IPv6. A fixed 40-byte header follows with version 6, next header and hop
// limit 64, then source 2001:db8:1:2::5 and destination 2001:db8:1:3::9.
std::vector<uint8_t> IPv6Frame(uint8_t nextHeader) {
    std::vector<uint8_t> frame = Ethernet(0x86DD);
    Append(frame, {0x60, 0, 0, 0, 0, 20, nextHeader, 64});
    Append(frame, {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 5});
    Append(frame, {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 9});
    // Ports 40000 to 53, with a 20-byte header for TCP and 8 bytes otherwise.
    AppendPorts(frame, 40000, 53, nextHeader == 6 ? 20 : 8);
    return frame;
}

// Protocol numbers as the IP header and TFlowKey::Protocol hold them, one byte each.
constexpr uint8_t npTcp = 6;
constexpr uint8_t npUdp = 17;

// Parsed defaults to false, so a case for a refused frame needs only its name and frame.
struct TFrameCase {
    const char* Name;
    std::vector<uint8_t> Frame;
    TLinkType Link = ltEthernet;
    bool Parsed = false;
    uint8_t Protocol = npTcp;
    uint16_t SourcePort = 0;
    // When nonzero, only this many bytes are passed to the parser, so a read past the captured
    // length would be caught.
    size_t CutTo = 0;
};

class ParseFrameTable : public testing::TestWithParam<TFrameCase> {};

TEST_P(ParseFrameTable, ReadsOnlyWhatWasCapturedAndChecked) {
    const TFrameCase& c = GetParam();
    // The whole frame unless the case cuts it.
    const size_t length = c.CutTo ? c.CutTo : c.Frame.size();
    TFlowKey key;
    // Set before parsing, so the check below shows the parser leaves the interface as the caller
    // set it.
    key.Interface = 7;
    // false marks the frame outgoing, so the source end becomes the local one.
    ASSERT_EQ(ParseFrameFlow(c.Frame.data(), length, c.Link, false, key), c.Parsed);
    if (!c.Parsed)
        return;
    EXPECT_EQ(key.Interface, 7u);
    EXPECT_EQ(key.Protocol, c.Protocol);
    // Outgoing: the source is the local end.
    EXPECT_EQ(key.LocalPort, c.SourcePort);
}

// Drops the 14-byte Ethernet header, leaving a frame that starts at the IP header, as ltRawIP
// frames do.
std::vector<uint8_t> RawIP(std::vector<uint8_t> frame) {
    frame.erase(frame.begin(), frame.begin() + 14);
    return frame;
}

// Changes the EtherType to 0x8100, the VLAN tag type, without inserting a tag. The case expects
// the frame to be refused.
std::vector<uint8_t> VlanTagged() {
    std::vector<uint8_t> frame = IPv4Frame(6);
    frame[12] = 0x81;
    frame[13] = 0x00;
    return frame;
}

// Cut cases leave exactly one byte missing: 14 + 20 + 19 ends inside the 20-byte TCP header, 14 +
// 19 inside the IPv4 header, 14 + 39 inside the IPv6 header and 13 inside Ethernet. Also refused
// are a later fragment, which carries no ports, a header length of 4 words, a version 6 nibble
// under the IPv4 type, ICMP, an IPv6 extension header as next header, ARP, the VLAN type and an
// empty raw frame.
INSTANTIATE_TEST_SUITE_P(
    Frames, ParseFrameTable,
    testing::Values(
        TFrameCase{"IPv4Tcp", IPv4Frame(6), ltEthernet, true, npTcp, 50000},
        TFrameCase{"IPv4Udp", IPv4Frame(17), ltEthernet, true, npUdp, 50000},
        TFrameCase{"IPv4WithOptions", IPv4Frame(6, 10), ltEthernet, true, npTcp, 50000},
        TFrameCase{"IPv4FirstFragment", IPv4Frame(17, 0, 0x2000), ltEthernet, true, npUdp, 50000},
        TFrameCase{"IPv4LaterFragment", IPv4Frame(17, 0, 0x2010)},
        TFrameCase{"IPv4HeaderTooShort", IPv4Frame(6, 0, 0, 0x44)},
        TFrameCase{"IPv4WrongVersion", IPv4Frame(6, 0, 0, 0x65)},
        TFrameCase{"IPv4TcpCut", IPv4Frame(6), ltEthernet, false, npTcp, 0, 14 + 20 + 19},
        TFrameCase{"IPv4HeaderCut", IPv4Frame(6), ltEthernet, false, npTcp, 0, 14 + 19},
        TFrameCase{"Icmp", IPv4Frame(1)},
        TFrameCase{"IPv6Tcp", IPv6Frame(6), ltEthernet, true, npTcp, 40000},
        TFrameCase{"IPv6Udp", IPv6Frame(17), ltEthernet, true, npUdp, 40000},
        TFrameCase{"IPv6ExtensionHeader", IPv6Frame(0)},
        TFrameCase{"IPv6HeaderCut", IPv6Frame(6), ltEthernet, false, npTcp, 0, 14 + 39},
        TFrameCase{"Vlan", VlanTagged()}, TFrameCase{"Arp", Ethernet(0x0806)},
        TFrameCase{"ShorterThanEthernet", IPv4Frame(6), ltEthernet, false, npTcp, 0, 13},
        TFrameCase{"RawIPv4", RawIP(IPv4Frame(6)), ltRawIP, true, npTcp, 50000},
        TFrameCase{"RawIPv6", RawIP(IPv6Frame(17)), ltRawIP, true, npUdp, 40000},
        TFrameCase{"RawEmpty", {}, ltRawIP}),
    [](const testing::TestParamInfo<TFrameCase>& test) { return test.param.Name; });

// Builds an address from the key's address bytes by its Family: 4 bytes for 4, otherwise 16.
TIPAddr FlowAddr(const TFlowKey& key, const uint8_t* bytes) {
    if (key.Family == 4) {
        uint32_t address = 0;
        // memcpy reads the four bytes from the byte array without an unaligned load, keeping their
        // stored order.
        std::memcpy(&address, bytes, 4);
        return IPv4Addr(address);
    }
    TIn6_addr address;
    std::memcpy(address.data(), bytes, 16);
    return IPv6Addr(address);
}

// The direction flag picks which end is local: outgoing takes the source, incoming the
// destination.
TEST(ParseFrame, TheDirectionPicksTheLocalEnd) {
    const std::vector<uint8_t> frame = IPv4Frame(6);
    TFlowKey key;
    ASSERT_TRUE(ParseFrameFlow(frame.data(), frame.size(), ltEthernet, false, key));
    EXPECT_EQ(IPAddrToStr(FlowAddr(key, key.Local)), "192.168.1.5");
    EXPECT_EQ(IPAddrToStr(FlowAddr(key, key.Remote)), "1.2.3.4");
    EXPECT_EQ(key.RemotePort, 443);
    const std::vector<uint8_t> v6 = IPv6Frame(6);
    // The same key is reused. Incoming, so the destination ::9 and port 53 become the local end
    // and every field asked for is overwritten.
    ASSERT_TRUE(ParseFrameFlow(v6.data(), v6.size(), ltEthernet, true, key));
    EXPECT_EQ(IPAddrToStr(FlowAddr(key, key.Local)), "2001:db8:1:3::9");
    EXPECT_EQ(IPAddrToStr(FlowAddr(key, key.Remote)), "2001:db8:1:2::5");
    EXPECT_EQ(key.LocalPort, 53);
    EXPECT_EQ(key.RemotePort, 40000);
}

// ---- flow counter and its messages ----

TFlowKey Flow(uint16_t localPort, uint32_t interface = 2) {
    TFlowKey key;
    key.Interface = interface;
    key.Family = 4;
    key.Protocol = npUdp;
    key.LocalPort = localPort;
    key.RemotePort = 9;
    key.Local[0] = 203;
    key.Remote[0] = 198;
    return key;
}

TEST(FlowCounter, HandsOverEachChangedFlowOnceWithItsBytesPerDirection) {
    TFlowCounter counter;
    // The third argument true counts the bytes as received, false as sent.
    counter.Add(Flow(1000), 100, true);
    counter.Add(Flow(1000), 60, false);
    counter.Add(Flow(1001), 1500, true);
    // A second received amount on flow 1000: 100 + 40 = 140 bytes received.
    counter.Add(Flow(1000), 40, true);
    // The same ends on another interface (a bridge's port) are a flow of their own.
    counter.Add(Flow(1000, 3), 7, true);
    std::vector<TFlowRecord> records;
    // Each changed flow comes out once. The index checks below rely on the order in which the
    // flows were first added.
    counter.TakeChanges(records);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].Key.LocalPort, 1000);
    EXPECT_EQ(records[0].RxBytes, 140u);
    EXPECT_EQ(records[0].TxBytes, 60u);
    EXPECT_EQ(records[1].RxBytes, 1500u);
    EXPECT_EQ(records[2].Key.Interface, 3u);
    // The hand-over leaves no pending change.
    EXPECT_FALSE(counter.HasChanges());
    // Flow 1001 is still known. The next hand-over carries only what moved since the last one: 0
    // received, 10 sent, not the earlier 1500.
    counter.Add(Flow(1001), 10, false);
    counter.TakeChanges(records);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].RxBytes, 0u);
    EXPECT_EQ(records[0].TxBytes, 10u);
}

TEST(FlowCounter, HasNoRoomPastItsCapacityAndIsEmptiedAtAHandOverOnceHalfFull) {
    TFlowCounter counter;
    // kCapacity + 100 distinct flows, more than the table can hold.
    for (uint32_t i = 0; i < TFlowCounter::kCapacity + 100; ++i)
        counter.Add(Flow(uint16_t(i)), 1, true);
    EXPECT_TRUE(counter.Full());
    std::vector<TFlowRecord> records;
    counter.TakeChanges(records);
    // One slot stays free: the flows past it are not counted.
    EXPECT_EQ(records.size(), TFlowCounter::kCapacity - 1);
    // A hand-over of a table at least half full empties it, so it is no longer full.
    EXPECT_FALSE(counter.Full());
    // Flow 1 is counted anew after the emptying: its record holds only these 5 bytes.
    counter.Add(Flow(1), 5, true);
    counter.TakeChanges(records);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].RxBytes, 5u);
}

// Every flow is forgotten: those that changed since the last hand-over, those that did not,
// and a full table's.
TEST(FlowCounter, ClearForgetsEveryFlow) {
    // HandedOver flows are handed over before Clear, and AddedSince flows are added after that
    // hand-over and so are still pending at the Clear.
    const struct {
        const char* Name;
        uint32_t HandedOver, AddedSince;
    } cases[] = {{"changed", 0, 3},
                 {"handed over", 3, 0},
                 {"both", 3, 1},
                 {"full", 0, TFlowCounter::kCapacity}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TFlowCounter counter;
        std::vector<TFlowRecord> records;
        for (uint32_t i = 0; i < c.HandedOver; ++i)
            counter.Add(Flow(uint16_t(i)), 1, true);
        counter.TakeChanges(records);
        for (uint32_t i = c.HandedOver; i < c.HandedOver + c.AddedSince; ++i)
            counter.Add(Flow(uint16_t(i)), 1, true);
        // Clear runs with flows in every state the case set up.
        counter.Clear();
        EXPECT_FALSE(counter.HasChanges());
        EXPECT_FALSE(counter.Full());
        // Up to 8 of the earlier flows are added again, one at a time, each handed over before the
        // next.
        for (uint32_t i = 0; i < std::min(c.HandedOver + c.AddedSince, 8u); ++i) {
            counter.Add(Flow(uint16_t(i)), 5, false);
            // HasNewFlows is true only for a key the table lacks, so it shows that Clear forgot
            // this flow.
            EXPECT_TRUE(counter.HasNewFlows()) << "flow " << i << " was still there";
            counter.TakeChanges(records);
            ASSERT_EQ(records.size(), 1u);
            // Only the 5 bytes sent since the Clear come out, with nothing left from before it.
            EXPECT_EQ(records[0].RxBytes, 0u);
            EXPECT_EQ(records[0].TxBytes, 5u);
        }
    }
}

// A frame as the packet ring holds it.
struct TRingFrame {
    // Defaults describe an incoming Ethernet frame on interface 2 whose status has no bits set.
    std::vector<uint8_t> Bytes;
    int Interface = 2;
    uint8_t PacketType = PACKET_HOST;
    uint16_t HardwareType = ARPHRD_ETHER;
    uint32_t Status = 0;
};

// A ring block of the frames, laid out as the kernel writes them.
std::vector<uint8_t> RingBlock(const std::vector<TRingFrame>& frames) {
    // tp_mac, the offset from each frame's header to its bytes. It is the same for every frame in
    // the block.
    constexpr size_t kMac = 82;
    // One 64 KiB block: a tpacket_block_desc, then the frames from the aligned offset after it.
    std::vector<uint8_t> block(64 * 1024, 0);
    size_t offset = TPACKET_ALIGN(sizeof(tpacket_block_desc));
    auto* descriptor = reinterpret_cast<tpacket_block_desc*>(block.data());
    descriptor->hdr.bh1.num_pkts = uint32_t(frames.size());
    descriptor->hdr.bh1.offset_to_first_pkt = uint32_t(offset);
    for (size_t i = 0; i < frames.size(); ++i) {
        const TRingFrame& frame = frames[i];
        auto* header = reinterpret_cast<tpacket3_hdr*>(block.data() + offset);
        // The sockaddr_ll follows the aligned tpacket3_hdr, where readers of the ring look for the
        // interface, packet type and hardware type.
        auto* link = reinterpret_cast<sockaddr_ll*>(block.data() + offset +
                                                    TPACKET_ALIGN(sizeof(tpacket3_hdr)));
        header->tp_mac = kMac;
        header->tp_snaplen = uint32_t(frame.Bytes.size());
        // The wire length is set 1000 bytes above the captured length. ParsedOneByOne counts the
        // captured length plus 1000, so matching records show the counter counts the wire length.
        header->tp_len = uint32_t(frame.Bytes.size()) + 1000;
        header->tp_status = frame.Status;
        link->sll_ifindex = frame.Interface;
        link->sll_pkttype = frame.PacketType;
        link->sll_hatype = frame.HardwareType;
        std::memcpy(block.data() + offset + kMac, frame.Bytes.data(), frame.Bytes.size());
        // Frames start at TPACKET_ALIGN boundaries, so each step is rounded up from the frame's
        // end.
        const uint32_t step = TPACKET_ALIGN(kMac + frame.Bytes.size());
        // 0 marks the last frame of the block.
        header->tp_next_offset = i + 1 < frames.size() ? step : 0;
        offset += step;
    }
    return block;
}

// The records of frames counted one by one from their parsed keys.
std::vector<TFlowRecord> ParsedOneByOne(const std::vector<TRingFrame>& frames) {
    TFlowCounter counter;
    for (const TRingFrame& frame : frames) {
        // PACKET_HOST frames count as received and all others as sent, PACKET_OUTGOING among them.
        const bool incoming = frame.PacketType == PACKET_HOST;
        TFlowKey key;
        key.Interface = uint32_t(frame.Interface);
        // Any hardware type other than Ethernet is read as raw IP, as the ARPHRD_NONE variant
        // needs.
        const TLinkType link = frame.HardwareType == ARPHRD_ETHER ? ltEthernet : ltRawIP;
        // A frame with any status bit set, such as TP_STATUS_VLAN_VALID, is left out of the count.
        if (frame.Status == 0 &&
            ParseFrameFlow(frame.Bytes.data(), frame.Bytes.size(), link, incoming, key))
            counter.Add(key, uint32_t(frame.Bytes.size()) + 1000, incoming);
    }
    std::vector<TFlowRecord> records;
    counter.TakeChanges(records);
    return records;
}

// at is the offset of the source port: 14 + 20 = 34 in an IPv4 frame, 14 + 40 = 54 in an IPv6 one.
std::vector<uint8_t> WithSourcePort(std::vector<uint8_t> frame, size_t at, uint16_t port) {
    frame[at] = uint8_t(port >> 8);
    frame[at + 1] = uint8_t(port);
    return frame;
}

// A frame counted without being parsed because it names the flow of the frame before: each
// variant differs from the frame before in one thing that names a flow, or makes it one not
// to count, and must come out as if every frame had been parsed.
TEST(FlowCounter, AFrameLikeTheOneBeforeIsCountedAsParsingItWould) {
    const std::vector<uint8_t> v4 = IPv4Frame(npUdp);
    const std::vector<uint8_t> v6 = IPv6Frame(npTcp);
    // The same addresses and ports at the same places.
    const std::vector<uint8_t> v4Tcp = IPv4Frame(npTcp);
    const std::vector<std::pair<const char*, std::vector<TRingFrame>>> variants = {
        {"same", {{v4}}},
        {"other interface", {{v4, 3}}},
        {"other direction", {{v4, 2, PACKET_OUTGOING}}},
        {"other port", {{WithSourcePort(v4, 34, 50001)}}},
        {"other protocol, same bytes", {{v4Tcp}}},
        {"IP options", {{IPv4Frame(npUdp, 2)}}},
        {"later fragment", {{IPv4Frame(npUdp, 0, 0x2010)}}},
        {"tag taken off by the card", {{v4, 2, PACKET_HOST, ARPHRD_ETHER, TP_STATUS_VLAN_VALID}}},
        {"cut short", {{std::vector<uint8_t>(v4.begin(), v4.end() - 1)}}},
        {"raw IP link", {{RawIP(v4), 2, PACKET_HOST, ARPHRD_NONE}}},
        {"IPv6", {{v6}, {v6}, {WithSourcePort(v6, 54, 40001)}, {v6, 2, PACKET_OUTGOING}}},
        {"IPv6 cut short", {{v6}, {std::vector<uint8_t>(v6.begin(), v6.end() - 1)}}},
    };
    // Each variant sits between two plain v4 frames. The counter's reuse of the previous frame's
    // flow is therefore tried both into and out of the variant.
    for (const auto& [name, variant] : variants) {
        std::vector<TRingFrame> frames = {{v4}};
        frames.insert(frames.end(), variant.begin(), variant.end());
        frames.push_back({v4});
        const std::vector<uint8_t> block = RingBlock(frames);
        TFlowCounter counter;
        // AddBlock returns how many frames it read from the block, refused ones included, so it
        // equals the frame count.
        EXPECT_EQ(counter.AddBlock(block.data(), block.size()), frames.size()) << name;
        std::vector<TFlowRecord> records;
        counter.TakeChanges(records);
        // Records of the same frames counted one by one, which AddBlock must match record for
        // record.
        const std::vector<TFlowRecord> expected = ParsedOneByOne(frames);
        EXPECT_EQ(records.size(), expected.size()) << name;
        for (size_t i = 0; i < std::min(records.size(), expected.size()); ++i)
            EXPECT_EQ(std::memcmp(&records[i], &expected[i], sizeof(TFlowRecord)), 0)
                << name << ", flow " << i;
    }
}

TEST(CaptureMessage, ReadsWhatTheHelperWritesAndNothingElse) {
    TCaptureMessageHeader totals;
    totals.Frames = 3;
    totals.KernelDrops = 1;
    std::vector<TFlowRecord> records(2);
    records[0].Key = Flow(1000);
    records[0].RxBytes = 1ull << 40;
    records[1].Key = Flow(1001);
    records[1].Key.Family = 6;
    records[1].Key.Local[15] = 1;
    // FlowMessage writes the header, then the records.
    std::vector<uint8_t> message = FlowMessage(records, totals);
    TCaptureMessageHeader header;
    std::vector<TFlowRecord> read;
    ASSERT_TRUE(ReadCaptureMessage(message.data(), message.size(), header, read));
    EXPECT_EQ(header.Kind, cmFlows);
    EXPECT_EQ(header.Frames, 3u);
    EXPECT_EQ(header.KernelDrops, 1u);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].RxBytes, 1ull << 40);
    // Records begin right after the header, so the fault offsets below count from there.
    const size_t firstRecord = sizeof(TCaptureMessageHeader);
    // Each fault alters one thing: the message loses its last byte, the first byte has a bit
    // flipped, byte 4 of the header becomes kind 9, and the first record gets family 5 or protocol
    // 1. The last sets byte 4 of the local address, at record offset 12, in an IPv4 record.
    const std::vector<std::pair<const char*, std::function<void(std::vector<uint8_t>&)>>> faults = {
        {"cut",
         [](std::vector<uint8_t>& m) {
             m.pop_back();
         }},
        {"magic",
         [](std::vector<uint8_t>& m) {
             m[0] ^= 1;
         }},
        {"kind",
         [](std::vector<uint8_t>& m) {
             m[4] = 9;
         }},
        {"family",
         [&](std::vector<uint8_t>& m) {
             m[firstRecord + 4] = 5;
         }},
        {"protocol",
         [&](std::vector<uint8_t>& m) {
             m[firstRecord + 5] = 1;
         }},
        {"IPv4 with more",
         [&](std::vector<uint8_t>& m) {
             m[firstRecord + 12 + 4] = 1;
         }},
    };
    for (const auto& [name, fault] : faults) {
        std::vector<uint8_t> bad = message;
        fault(bad);
        // The message is refused, though it was valid until one byte changed.
        EXPECT_FALSE(ReadCaptureMessage(bad.data(), bad.size(), header, read)) << name;
        // read is emptied on refusal, although the earlier good read had filled it with two
        // records.
        EXPECT_TRUE(read.empty()) << name;
    }
}

// An empty hand-over (the stop's last message when nothing moved) is a header alone.
TEST(CaptureMessage, WithoutRecordsIsTheHeaderAlone) {
    TCaptureMessageHeader totals;
    totals.Frames = 7;
    const std::vector<uint8_t> message = FlowMessage({}, totals);
    TCaptureMessageHeader header;
    std::vector<TFlowRecord> read;
    ASSERT_TRUE(ReadCaptureMessage(message.data(), message.size(), header, read));
    // Nothing follows the header when there are no records.
    EXPECT_EQ(message.size(), sizeof(TCaptureMessageHeader));
    EXPECT_EQ(header.Frames, 7u);
    EXPECT_TRUE(read.empty());
}

// ---- link messages ----

// A link message of the interface, with a master when asked; `tail` bytes follow inside the
// message (an unaligned length when not a multiple of 4), an attribute of that length when
// they hold one.
std::vector<uint8_t> LinkMessage(int index, bool master, size_t tail = 0,
                                 uint16_t type = RTM_NEWLINK) {
    // An nlmsghdr and an ifinfomsg for the index. With master, an IFLA_MASTER attribute with
    // master index 2 follows; it is 8 bytes, a 4-byte rtattr header and a 4-byte value. Then come
    // tail bytes of 0xAB, the first four of them an IFLA_IFNAME header claiming the tail's whole
    // length when it fits. Tail 5, for example, gives an attribute of length 5 and a message
    // length not a multiple of 4.
    std::vector<uint8_t> message(NLMSG_LENGTH(sizeof(ifinfomsg)));
    if (master) {
        const rtattr attribute{RTA_LENGTH(sizeof(uint32_t)), IFLA_MASTER};
        const uint32_t masterIndex = 2;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&attribute);
        message.insert(message.end(), bytes, bytes + sizeof(attribute));
        bytes = reinterpret_cast<const uint8_t*>(&masterIndex);
        message.insert(message.end(), bytes, bytes + sizeof(masterIndex));
    }
    const size_t tailStart = message.size();
    message.resize(tailStart + tail, 0xAB);
    if (tail >= sizeof(rtattr)) {
        const rtattr attribute{uint16_t(tail), IFLA_IFNAME};
        std::memcpy(message.data() + tailStart, &attribute, sizeof(attribute));
    }
    // The header is written last because nlmsg_len needs the final unpadded size.
    nlmsghdr header{};
    header.nlmsg_len = uint32_t(message.size());
    header.nlmsg_type = type;
    std::memcpy(message.data(), &header, sizeof(header));
    ifinfomsg link{};
    link.ifi_index = index;
    std::memcpy(message.data() + NLMSG_HDRLEN, &link, sizeof(link));
    return message;
}

// Joins the messages, padding each to NLMSG_ALIGN as messages follow one another in a netlink
// read.
std::vector<uint8_t> Block(std::initializer_list<std::vector<uint8_t>> messages) {
    std::vector<uint8_t> block;
    for (const std::vector<uint8_t>& message : messages) {
        block.insert(block.end(), message.begin(), message.end());
        block.resize(NLMSG_ALIGN(block.size()));
    }
    return block;
}

struct TLinkBlockCase {
    const char* Name;
    std::vector<uint8_t> Block;
    // Cut the block to this many bytes (0: whole), so a read past it is caught.
    size_t CutTo;
    // Whether the reader should go on to the next block: false after NLMSG_DONE or a message cut
    // short.
    bool GoesOn;
    // One byte per interface index, 1 where the interface has a master, sized up to the highest
    // marked index.
    std::vector<uint8_t> Enslaved;
};

class LinkBlockTable : public testing::TestWithParam<TLinkBlockCase> {};

TEST_P(LinkBlockTable, MarksEnslavedInterfacesWithinTheBlock) {
    const TLinkBlockCase& c = GetParam();
    // Cutting from a copy means a read past the shown bytes reaches memory the vector does not
    // own.
    const std::vector<uint8_t> block(
        c.Block.begin(), c.Block.begin() + ptrdiff_t(c.CutTo ? c.CutTo : c.Block.size()));
    std::vector<uint8_t> enslaved;
    EXPECT_EQ(ReadEnslavedMessages(block.data(), block.size(), enslaved), c.GoesOn);
    EXPECT_EQ(enslaved, c.Enslaved);
}

// Interface 3 with a master and 1 without gives {0, 0, 0, 1}, and NLMSG_DONE ends the dump after
// marking index 1. The unaligned case keeps the 8-byte master attribute and one tail byte, 9 bytes
// past the ifinfomsg, and is still read. A block cut to 17 bytes is stopped with nothing marked,
// and a 5-byte attribute whose padded size runs past its message marks nothing while reading goes
// on.
INSTANTIATE_TEST_SUITE_P(
    Links, LinkBlockTable,
    testing::Values(
        TLinkBlockCase{"MasterAndNone",
                       Block({LinkMessage(3, true), LinkMessage(1, false)}),
                       0,
                       true,
                       {0, 0, 0, 1}},
        TLinkBlockCase{"DoneEndsTheDump",
                       Block({LinkMessage(1, true), LinkMessage(0, false, 0, NLMSG_DONE)}),
                       0,
                       false,
                       {0, 1}},
        TLinkBlockCase{"UnalignedLastMessage",
                       Block({LinkMessage(1, true, 1)}),
                       NLMSG_LENGTH(sizeof(ifinfomsg)) + 9,
                       true,
                       {0, 1}},
        TLinkBlockCase{"MessageCutShort", Block({LinkMessage(1, false)}), 17, false, {}},
        TLinkBlockCase{"AttributePastItsMessage",
                       Block({LinkMessage(1, false, 5)}),
                       NLMSG_LENGTH(sizeof(ifinfomsg)) + 5,
                       true,
                       {}}),
    [](const testing::TestParamInfo<TLinkBlockCase>& test) { return test.param.Name; });

// ---- what counts ----

struct TCountCase {
    const char* Name;
    const char* Local;
    const char* Remote;
    const char* Ranges;
    // The expected result of CountsAsInternet and of TCP attribution, which must agree.
    bool Counts;
    // A connected UDP socket between the ends is attributed.
    bool UdpAttributed;
};

class CountsAsInternetTable : public testing::TestWithParam<TCountCase> {};

TEST_P(CountsAsInternetTable, Decides) {
    const TCountCase& c = GetParam();
    TCustomRanges ranges;
    // An empty Ranges text parses to no custom ranges.
    ranges.Parse(QString::fromLatin1(c.Ranges), false);
    const TIPAddr local = TestAddr(c.Local);
    const TIPAddr remote = TestAddr(c.Remote);
    EXPECT_EQ(CountsAsInternet(local, remote, ranges.Ranges()), c.Counts);
    // TCP attribution follows the counting decision in every case.
    EXPECT_EQ(AttributesConnection(local, remote, npTCP, ranges.Ranges()), c.Counts);
    EXPECT_EQ(AttributesConnection(local, remote, npUDP, ranges.Ranges()), c.UdpAttributed);
    // A socket that carried nothing that counts: a UDP one gives its program an entry all the
    // same, a TCP one none.
    TNetStatItemIo idle;
    idle.Socket.LocalAddr = local;
    idle.Socket.RemoteAddr = remote;
    idle.Socket.Protocol = npUDP;
    // An idle UDP socket gives an entry exactly where UDP attribution holds.
    EXPECT_EQ(GivesAnEntry(idle, ranges.Ranges()), c.UdpAttributed);
    idle.Socket.Protocol = npTCP;
    // An idle TCP socket gives no entry in any of the cases.
    EXPECT_FALSE(GivesAnEntry(idle, ranges.Ranges()));
}

// A UDP socket is attributed where the decision says no, save between the ends of one public
// /64.
INSTANTIATE_TEST_SUITE_P(
    Ends, CountsAsInternetTable,
    testing::Values(
        TCountCase{"Public", "192.168.1.5", "1.2.3.4", "", true, true},
        TCountCase{"PrivateBoth", "192.168.1.5", "192.168.1.7", "", false, true},
        TCountCase{"CustomBoth", "192.168.1.5", "192.168.1.7", "192.168.0.0/16", false, true},
        TCountCase{"CustomOneEnd", "192.168.1.5", "10.0.0.1", "192.168.0.0/16", true, true},
        TCountCase{"CustomCoversPublic", "203.0.113.1", "203.0.113.2", "203.0.113.0/24", false,
                   true},
        TCountCase{"SameSlash64", "2001:db8:1:2::5", "2001:db8:1:2::9", "", false, false},
        TCountCase{"OtherSlash64", "2001:db8:1:2::5", "2001:db8:1:3::9", "", true, true},
        TCountCase{"LinkLocal", "fe80::1", "fe80::2", "", false, true},
        // Sockets open to any remote end.
        TCountCase{"AnyRemotePrivate", "192.168.1.5", "0.0.0.0", "", false, true},
        TCountCase{"AnyRemoteCustom", "192.168.1.5", "0.0.0.0", "192.168.0.0/16", true, true},
        TCountCase{"AnyRemotePublicV6", "2001:db8:1:2::5", "::", "", true, true}),
    [](const testing::TestParamInfo<TCountCase>& test) { return test.param.Name; });

// ---- socket table ----

// Real UDP sockets of the private network, owned by made-up processes of a /proc tree.
class SocketTable : public testing::Test {
protected:
    // EnterPrivateNetwork returns empty text on success. Any other text becomes the reason the
    // test is skipped.
    void SetUp() override {
        const QString failure = EnterPrivateNetwork();
        if (!failure.isEmpty())
            GTEST_SKIP() << failure.toStdString();
        // The temporary directory stands as the /proc root that each table is given.
        ASSERT_TRUE(fProc.isValid());
    }

    // Closes every descriptor still listed; a test that closes one itself takes it out of the list
    // first.
    void TearDown() override {
        for (const int fd : fSockets)
            close(fd);
    }

    // A bound socket's inode.
    uint64_t OpenSocket(int type = SOCK_DGRAM) {
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        fSockets.push_back(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, "10.201.0.1", &address.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        // fstat's inode is the number a /proc fd link names as socket:[inode].
        return InodeOf(fd);
    }

    static uint64_t InodeOf(int fd) {
        struct stat status {};
        EXPECT_EQ(fstat(fd, &status), 0);
        return status.st_ino;
    }

    // The local and remote port of a socket.
    static std::pair<uint16_t, uint16_t> PortsOf(int fd) {
        sockaddr_in local{};
        sockaddr_in remote{};
        socklen_t length = sizeof(local);
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        length = sizeof(remote);
        getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length);
        return {ntohs(local.sin_port), ntohs(remote.sin_port)};
    }

    // The inode the table gives the socket with these ports, unowned or owned; null when it
    // lacks it.
    static std::optional<uint64_t> FindByPorts(const std::vector<TNetStatItem>& items,
                                               const std::vector<uint64_t>& inodes,
                                               std::pair<uint16_t, uint16_t> ports) {
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].LocalPort == ports.first && items[i].RemotePort == ports.second)
                return inodes[i];
        return std::nullopt;
    }

    QString ProcessDir(uint32_t pid) const { return fProc.filePath(QString::number(pid)); }

    // Makes <pid>/fd. Without a program no exe link is made, as for a process whose program cannot
    // be read.
    void AddProcess(uint32_t pid, const QString& program) {
        ASSERT_TRUE(QDir().mkpath(ProcessDir(pid) + QStringLiteral("/fd")));
        if (!program.isEmpty())
            SetProgram(pid, program);
    }

    // The old exe link is removed first so a new one can be made; an empty program leaves none.
    void SetProgram(uint32_t pid, const QString& program) {
        QFile::remove(ProcessDir(pid) + QStringLiteral("/exe"));
        if (!program.isEmpty()) {
            ASSERT_TRUE(QFile::link(program, ProcessDir(pid) + QStringLiteral("/exe")));
        }
    }

    // The link is named by the descriptor number and points to socket:[inode], the form real /proc
    // uses.
    void Hold(uint32_t pid, int fd, uint64_t inode) {
        ASSERT_TRUE(QFile::link(QStringLiteral("socket:[%1]").arg(inode),
                                ProcessDir(pid) + QStringLiteral("/fd/%1").arg(fd)));
    }

    // A stat file whose start time field holds the value; the name has a blank and a ')'.
    void SetStart(uint32_t pid, uint64_t start) {
        QFile file(ProcessDir(pid) + QStringLiteral("/stat"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray::number(pid) +
                   " (vq x) y) S 1 1 1 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 " +
                   QByteArray::number(qulonglong(start)) + " 1000 100\n");
    }

    // The start time the table gives the owner of the socket with this inode.
    static std::optional<uint64_t> StartOf(const TSocketTable& table, uint64_t inode) {
        for (size_t i = 0; i < table.Inodes().size(); ++i)
            if (table.Inodes()[i] == inode)
                return table.Items()[i].ProcessStart;
        return std::nullopt;
    }

    // The program path of the socket with this inode; null when the table lacks it.
    static std::optional<QString> PathOf(const TSocketTable& table, uint64_t inode) {
        for (size_t i = 0; i < table.Inodes().size(); ++i)
            if (table.Inodes()[i] == inode)
                return table.Items()[i].ProcessPath;
        return std::nullopt;
    }

    // The made-up /proc root; it is deleted with the fixture.
    QTemporaryDir fProc;
    std::vector<int> fSockets;
};

// A socket whose owner's program can no longer be read while its descriptors still can.
TEST_F(SocketTable, OwnerThatIsEndingKeepsItsProgram) {
    const uint64_t inode = OpenSocket();
    AddProcess(700, QStringLiteral("/usr/bin/vqone"));
    Hold(700, 3, inode);
    TSocketTable table(fProc.path());
    table.Refresh();
    ASSERT_EQ(PathOf(table, inode), QStringLiteral("/usr/bin/vqone"));
    // Ending: the program can no longer be read while the descriptors still are.
    SetProgram(700, QString());
    // A second refresh given the socket's inode must keep the path it read before instead of
    // taking the empty one.
    table.Refresh({inode});
    EXPECT_EQ(PathOf(table, inode), QStringLiteral("/usr/bin/vqone"));
}

// The program that held a socket ends and another takes over its process id: a socket of the
// new program is labelled with that program and its start, not with the old one's.
TEST_F(SocketTable, AProcessIdTakenOverByAnotherProgramLabelsItsSocketsAnew) {
    const uint64_t old = OpenSocket();
    AddProcess(700, QStringLiteral("/usr/bin/vqold"));
    SetStart(700, 100);
    Hold(700, 3, old);
    TSocketTable table(fProc.path());
    table.Refresh();
    ASSERT_EQ(PathOf(table, old), QStringLiteral("/usr/bin/vqold"));
    EXPECT_EQ(StartOf(table, old), 100u);

    // The old program's descriptor goes, and pid 700 now runs another program with start 200.
    ASSERT_TRUE(QFile::remove(ProcessDir(700) + QStringLiteral("/fd/3")));
    SetProgram(700, QStringLiteral("/usr/bin/vqnew"));
    SetStart(700, 200);
    const uint64_t taken = OpenSocket();
    Hold(700, 4, taken);
    // The old socket's inode is passed, as it is gone from the process.
    table.Refresh({old});
    EXPECT_EQ(PathOf(table, taken), QStringLiteral("/usr/bin/vqnew"));
    // The new start time is read, so the socket is tied to the new program and not the old one
    // under the same pid.
    EXPECT_EQ(StartOf(table, taken), 200u);
}

// The first refresh finds the socket but no program.
TEST_F(SocketTable, ProgramNotReadableYetIsAskedAgain) {
    const uint64_t inode = OpenSocket();
    AddProcess(700, QString());
    Hold(700, 3, inode);
    TSocketTable table(fProc.path());
    table.Refresh();
    // The socket is listed with an empty path rather than left out.
    ASSERT_EQ(PathOf(table, inode), QString());
    SetProgram(700, QStringLiteral("/usr/bin/vqone"));
    // A later refresh reads the program again now that the exe link exists.
    table.Refresh();
    EXPECT_EQ(PathOf(table, inode), QStringLiteral("/usr/bin/vqone"));
}

// Forty processes from 100 to 139 and the newer 900, which holds the socket.
TEST_F(SocketTable, NewSocketOfARecentProgramIsFoundBeforeOlderProcessesAreRead) {
    for (uint32_t pid = 100; pid < 140; ++pid)
        AddProcess(pid, QStringLiteral("/usr/bin/vqold"));
    AddProcess(900, QStringLiteral("/usr/bin/vqnew"));
    const uint64_t first = OpenSocket();
    Hold(900, 3, first);
    TSocketTable table(fProc.path());
    table.Refresh();
    ASSERT_EQ(PathOf(table, first), QStringLiteral("/usr/bin/vqnew"));
    const uint64_t second = OpenSocket();
    Hold(900, 4, second);
    table.Refresh();
    EXPECT_EQ(PathOf(table, second), QStringLiteral("/usr/bin/vqnew"));
    // The second refresh read one process directory: 900, the one that held the socket, was read
    // first and held the new socket.
    EXPECT_EQ(table.ScannedProcesses(), 1);
}

TEST_F(SocketTable, ConnectionWaitingToBeAcceptedIsUnownedUntilItsOwnerTakesIt) {
    AddProcess(700, QStringLiteral("/usr/bin/vqserver"));
    const uint64_t listenerInode = OpenSocket(SOCK_STREAM);
    const int listener = fSockets.back();
    ASSERT_EQ(listen(listener, 4), 0);
    Hold(700, 3, listenerInode);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fSockets.push_back(client);
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    const auto [clientPort, serverPort] = PortsOf(client);
    // The server side of the pending connection: local port is the listener's, remote is the
    // client's.
    const std::pair<uint16_t, uint16_t> waiting{serverPort, clientPort};

    TSocketTable table(fProc.path());
    table.Refresh();
    // Waiting in the accept queue, the connection is listed among unowned sockets with inode 0.
    EXPECT_EQ(FindByPorts(table.Unowned(), table.UnownedInodes(), waiting), 0u);
    // Not among the owned sockets, as no process holds it yet.
    EXPECT_EQ(FindByPorts(table.Items(), table.Inodes(), waiting), std::nullopt);

    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    fSockets.push_back(accepted);
    // Once accepted and held by 700 it has an inode and an owner.
    Hold(700, 4, InodeOf(accepted));
    table.Refresh();
    EXPECT_EQ(FindByPorts(table.Items(), table.Inodes(), waiting), InodeOf(accepted));
    EXPECT_EQ(PathOf(table, InodeOf(accepted)), QStringLiteral("/usr/bin/vqserver"));
    // The now-owned connection has left the unowned list.
    EXPECT_EQ(FindByPorts(table.Unowned(), table.UnownedInodes(), waiting), std::nullopt);
}

TEST_F(SocketTable, ConnectionItsOwnerClosedIsNotAwaited) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fSockets.insert(fSockets.end(), {listener, client});
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "10.201.0.1", &address.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    fSockets.push_back(accepted);
    const auto ports = PortsOf(client);
    // Closed by its owner while the other end stays open: FIN_WAIT2, no descriptor.
    fSockets.erase(std::find(fSockets.begin(), fSockets.end(), client));
    close(client);

    TSocketTable table(fProc.path());
    table.Refresh();
    // The closed end has no descriptor and is not listed as unowned.
    EXPECT_EQ(FindByPorts(table.Unowned(), table.UnownedInodes(), ports), std::nullopt);
    // The accepted end is still open but held by no process of the made-up /proc, so it is listed
    // as unowned.
    EXPECT_NE(FindByPorts(table.Unowned(), table.UnownedInodes(), {ports.second, ports.first}),
              std::nullopt)
        << "the other end, held by nobody in the made-up /proc, is ownerless";
}

// A table that lists the running processes just before a fork: the child, which inherited
// a socket whose parent then closed its copy, is missing from that list.
class TableListingBeforeAFork : public TSocketTable {
public:
    // fork runs once, during the first call of LivePids, after the processes have been listed.
    TableListingBeforeAFork(const QString& procRoot, std::function<void()> fork)
        : TSocketTable(procRoot), fFork(std::move(fork)) {}

protected:
    std::unordered_set<uint32_t> LivePids() const override {
        // The list is taken before the callback, so a process the callback adds is missing from
        // it.
        std::unordered_set<uint32_t> pids = TSocketTable::LivePids();
        if (fFork)
            std::exchange(fFork, nullptr)();
        return pids;
    }

private:
    // mutable because LivePids is const yet must clear the callback.
    mutable std::function<void()> fFork;
};

// 700 does not hold the socket. 701 is made during the search and holds it without being in the
// listed pids.
TEST_F(SocketTable, ChildForkedDuringTheSearchHoldsTheSocketItsParentClosed) {
    const uint64_t inode = OpenSocket();
    AddProcess(700, QStringLiteral("/usr/bin/vqparent"));
    TableListingBeforeAFork table(fProc.path(), [&] {
        AddProcess(701, QStringLiteral("/usr/bin/vqchild"));
        Hold(701, 3, inode);
    });
    table.Refresh();
    // The socket is tied to the child although the child was missing from the pid list.
    EXPECT_EQ(PathOf(table, inode), QStringLiteral("/usr/bin/vqchild"));
}

TEST_F(SocketTable, OwnerlessSocketIsLookedForAgainOnlyWhenAskedAndNotTooOften) {
    AddProcess(700, QStringLiteral("/usr/bin/vqone"));
    const uint64_t inode = OpenSocket();
    TSocketTable soon(fProc.path());
    // The second argument 0 allows an asked-for retry at once. The default table does not allow
    // one this soon.
    TSocketTable retryAtOnce(fProc.path(), 0);
    for (TSocketTable* table : {&soon, &retryAtOnce}) {
        table->Refresh();
        // No process holds the socket yet, so both tables lack it.
        ASSERT_EQ(PathOf(*table, inode), std::nullopt);
    }
    Hold(700, 3, inode);
    // Without RetryOwnerless the socket stays ownerless, though it is now held.
    retryAtOnce.Refresh();
    EXPECT_EQ(PathOf(retryAtOnce, inode), std::nullopt) << "looked for without being asked";
    for (TSocketTable* table : {&soon, &retryAtOnce}) {
        // Asks both tables to look for the socket's owner again at their next refresh.
        table->RetryOwnerless({inode});
        table->Refresh();
    }
    EXPECT_EQ(PathOf(soon, inode), std::nullopt) << "looked for again too soon";
    EXPECT_EQ(PathOf(retryAtOnce, inode), QStringLiteral("/usr/bin/vqone"));
}

// ---- owner search ----

// The decisions of an owner search, by socket inode.
class OwnerDecisions {
public:
    // The search calls this from its own thread, so every use of the map is under fLock.
    TOwnerSearch::TFound Callback() {
        return [this](const TOwnerClaim& claim, const std::optional<TSocketOwner>& owner) {
            std::lock_guard lock(fLock);
            // emplace keeps the first decision for an inode and ignores later ones.
            fDecided.emplace(claim.Inode, owner);
            fChanged.notify_all();
        };
    }

    // The decision for the socket; fails the test when none comes within 10 s.
    std::optional<TSocketOwner> Wait(uint64_t inode) {
        std::unique_lock lock(fLock);
        const bool decided = fChanged.wait_for(lock, std::chrono::seconds(10),
                                               [&] { return fDecided.contains(inode); });
        EXPECT_TRUE(decided) << "no decision for socket " << inode;
        // Gives null both when no decision came and when the decision found no owner; callers tell
        // them apart only through the failed expectation above.
        return decided ? fDecided[inode] : std::nullopt;
    }

private:
    std::mutex fLock;
    std::condition_variable fChanged;
    std::map<uint64_t, std::optional<TSocketOwner>> fDecided;
};

// A claim for a socket of SocketTable::OpenSocket, named by a datagram to the silent address.
TOwnerClaim ClaimFor(uint64_t inode, uint16_t localPort) {
    TOwnerClaim claim;
    claim.Key = inode;
    claim.Inode = inode;
    claim.Socket.LocalPort = localPort;
    claim.Socket.Protocol = npUDP;
    claim.FlowLocal = TestAddr("10.201.0.1");
    claim.FlowRemote = TestAddr(kSilentAddress);
    claim.FlowRemotePort = 53;
    return claim;
}

// The program ends, closing its socket, before the capture names the socket: a reading made
// for another socket while it was open still knows its owner.
TEST_F(SocketTable, OwnerSearchKnowsTheSocketOfAnEndedProgramFromAnEarlierReading) {
    const uint64_t live = OpenSocket();
    const uint64_t gone = OpenSocket();
    // The port is read while the socket is still open.
    const uint16_t gonePort = PortsOf(fSockets.back()).first;
    AddProcess(700, QStringLiteral("/usr/bin/vqlive"));
    SetStart(700, 100);
    Hold(700, 3, live);
    // Newer: read first.
    AddProcess(800, QStringLiteral("/usr/bin/vqgone"));
    SetStart(800, 200);
    Hold(800, 3, gone);
    OwnerDecisions decisions;
    // TOwnerSearch runs on its own thread once started and reports each claim through the
    // callback.
    TOwnerSearch search(fProc.path(), decisions.Callback());
    search.start();
    // The search for live reads 800 first, the newer process, and so also sees gone's owner.
    search.Post({ClaimFor(live, PortsOf(fSockets.front()).first)});
    const std::optional<TSocketOwner> liveOwner = decisions.Wait(live);
    ASSERT_TRUE(liveOwner);
    ASSERT_EQ(liveOwner->Path, QStringLiteral("/usr/bin/vqlive"));

    // Process 800 and its socket are gone before the claim for gone is posted.
    ASSERT_TRUE(QDir(ProcessDir(800)).removeRecursively());
    close(fSockets.back());
    fSockets.pop_back();
    search.Post({ClaimFor(gone, gonePort)});
    const std::optional<TSocketOwner> owner = decisions.Wait(gone);
    // The owner comes from the reading made during the first search.
    ASSERT_TRUE(owner) << "the owner of the closed socket was forgotten";
    EXPECT_EQ(owner->Pid, 800u);
    EXPECT_EQ(owner->Fd, 3);
    EXPECT_EQ(owner->Start, 200u);
    EXPECT_EQ(owner->Path, QStringLiteral("/usr/bin/vqgone"));
}

// A socket read under one program that still runs but handed it on (to a child that started
// another program) is the new holder's, not the one it was read under.
TEST_F(SocketTable, OwnerSearchGivesASocketHandedOnToItsNewHolder) {
    const uint64_t first = OpenSocket();
    const uint64_t handed = OpenSocket();
    AddProcess(700, QStringLiteral("/usr/bin/vqparent"));
    SetStart(700, 100);
    Hold(700, 3, first);
    Hold(700, 4, handed);
    OwnerDecisions decisions;
    TOwnerSearch search(fProc.path(), decisions.Callback());
    search.start();
    search.Post({ClaimFor(first, PortsOf(fSockets.front()).first)});
    // The first search reads 700 holding both sockets, first and handed.
    ASSERT_TRUE(decisions.Wait(first));

    AddProcess(701, QStringLiteral("/usr/bin/vqchild"));
    SetStart(701, 300);
    // The child 701 now holds fd 4, and 700's fd 4 is removed while 700 runs on.
    Hold(701, 4, handed);
    ASSERT_TRUE(QFile::remove(ProcessDir(700) + QStringLiteral("/fd/4")));
    search.Post({ClaimFor(handed, PortsOf(fSockets.back()).first)});
    const std::optional<TSocketOwner> owner = decisions.Wait(handed);
    ASSERT_TRUE(owner);
    // The new holder, not the process the socket was first read under.
    EXPECT_EQ(owner->Pid, 701u);
    EXPECT_EQ(owner->Path, QStringLiteral("/usr/bin/vqchild"));
}

// A search made on the caller's thread decides there while nothing else waits for it; one the
// caller leaves (it has other work at once) is decided by the search thread.
TEST_F(SocketTable, OwnerSearchOnTheCallersThreadHandsWhatIsLeftToItsThread) {
    const uint64_t first = OpenSocket();
    const uint64_t second = OpenSocket();
    AddProcess(700, QStringLiteral("/usr/bin/vqone"));
    Hold(700, 3, first);
    OwnerDecisions decisions;
    TOwnerSearch search(fProc.path(), decisions.Callback());
    search.start();
    // The second argument tells whether the caller has other work waiting. false: the claim is
    // decided on the caller's thread.
    search.Find({ClaimFor(first, PortsOf(fSockets.front()).first)}, [] { return false; });
    const std::optional<TSocketOwner> firstOwner = decisions.Wait(first);
    ASSERT_TRUE(firstOwner);
    EXPECT_EQ(firstOwner->Pid, 700u);

    // Started since: the first owner is read before it.
    AddProcess(800, QStringLiteral("/usr/bin/vqtwo"));
    Hold(800, 3, second);
    // true: the caller leaves the claim, so the search thread must decide it.
    search.Find({ClaimFor(second, PortsOf(fSockets.back()).first)}, [] { return true; });
    const std::optional<TSocketOwner> secondOwner = decisions.Wait(second);
    // A missing decision means the search thread did not take up the claim.
    ASSERT_TRUE(secondOwner) << "the search thread did not go on";
    EXPECT_EQ(secondOwner->Pid, 800u);
}

} // namespace
