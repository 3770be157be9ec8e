/*
 * Tests the Linux neighbour-table reader in two ways. NeighbourDump hand-builds netlink
 * RTM_NEWNEIGH datagrams in host byte order and feeds them to ParseNeighbourMessages.
 * NeighbourTableTest fills the kernel table of a private network namespace through ip and reads it
 * back with ResolveHWAddr and TPlatformPhysMap. RecordingMap's Fill does nothing, so it holds only
 * what the parser adds, and Texts renders each item as address=mac@interface.
 */
#include "NetUtil.PhysMap.Linux.h"
#include "NetUtil.Ping.h"
#include "PrivateNetwork.h"

#include <QTemporaryFile>

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

namespace {

// A list of neighbour messages as the kernel writes them into one datagram.
class NeighbourDump {
public:
    struct Attribute {
        uint16_t Type;
        QByteArray Value;
    };

    // Builds one neighbour message: a 12-byte ndmsg with family at byte 0, interface index at 4,
    // state at 8 and route type at 11, then each attribute as a 4-byte length/type header plus its
    // value, padded to a multiple of 4. The length field leaves the padding out. For a 6-byte
    // hardware address after a 4-byte destination, the body grows 12+4+4=20, then 20+4+6=30, then
    // gets 2 pad bytes to reach 32.
    NeighbourDump& Neighbour(uint16_t state, const std::vector<Attribute>& attributes,
                             uint8_t type = RTN_UNICAST, int32_t ifIndex = 3) {
        QByteArray body(12, '\0');
        body[0] = AF_INET;
        std::memcpy(body.data() + 4, &ifIndex, 4);
        std::memcpy(body.data() + 8, &state, 2);
        body[11] = static_cast<char>(type);
        for (const Attribute& attribute : attributes) {
            const uint16_t length = static_cast<uint16_t>(4 + attribute.Value.size());
            QByteArray header(4, '\0');
            std::memcpy(header.data(), &length, 2);
            std::memcpy(header.data() + 2, &attribute.Type, 2);
            body += header + attribute.Value;
            body += QByteArray((4 - body.size() % 4) % 4, '\0');
        }
        return Message(RTM_NEWNEIGH, body);
    }
    // Prepends a 16-byte nlmsghdr with the length and type; flags, sequence and port stay zero.
    // lengthChange skews the declared length away from the bytes really written, so broken
    // messages can be built.
    NeighbourDump& Message(uint16_t type, const QByteArray& body, int lengthChange = 0) {
        const uint32_t length = static_cast<uint32_t>(16 + body.size() + lengthChange);
        QByteArray header(16, '\0');
        std::memcpy(header.data(), &length, 4);
        std::memcpy(header.data() + 4, &type, 2);
        fData += header + body;
        return *this;
    }
    bool ParseInto(TPhysMap& map) const {
        return ParseNeighbourMessages(reinterpret_cast<const uint8_t*>(fData.constData()),
                                      static_cast<size_t>(fData.size()), map);
    }

private:
    QByteArray fData;
};

class RecordingMap final : public TPhysMap {
public:
    void Fill() override {}
    QStringList Texts() const {
        QStringList texts;
        for (const TPhysMapItem& item : *this)
            texts << QStringLiteral("%1=%2@%3")
                         .arg(IPAddrToStr(item.Addr), HWAddrToStr(item.HWAddr, QLatin1Char(':')))
                         .arg(item.IfIndex);
        return texts;
    }
};

const QByteArray kRouterMac("\x02\x00\x00\x00\x00\x05", 6);
const QByteArray kZeroMac(6, '\0');
const QByteArray kV4("\x0A\xC9\x00\x05", 4);
const QByteArray kV6 = QByteArray::fromHex("fe800000000000000000000000000005");

TEST(NeighbourMessagesTest, OnlyUsableUnicastEntriesWithAHardwareAddressAreAdded) {
    NeighbourDump dump;
    // Of these nine entries, the test expects only three: the STALE IPv4 entry, the REACHABLE IPv6
    // entry on interface 7, and the DELAY IPv4 entry after an unknown attribute. The INCOMPLETE,
    // PERMANENT, multicast, address-less and all-zero-address entries are dropped.
    dump.Neighbour(NUD_STALE, {{NDA_DST, kV4}, {NDA_LLADDR, kRouterMac}})
        .Neighbour(NUD_REACHABLE, {{NDA_DST, kV6}, {NDA_LLADDR, kRouterMac}}, RTN_UNICAST, 7)
        .Neighbour(NUD_INCOMPLETE, {{NDA_DST, kV4}, {NDA_LLADDR, kRouterMac}})
        .Neighbour(NUD_PERMANENT, {{NDA_DST, kV4}, {NDA_LLADDR, kRouterMac}})
        .Neighbour(NUD_STALE, {{NDA_DST, kV4}, {NDA_LLADDR, kRouterMac}}, RTN_MULTICAST)
        .Neighbour(NUD_DELAY, {{NDA_DST, kV4}})
        .Neighbour(NUD_PROBE, {{NDA_DST, kV4}, {NDA_LLADDR, kZeroMac}})
        // An unknown attribute is skipped; a destination of another length gives nothing.
        .Neighbour(NUD_PROBE, {{NDA_CACHEINFO, QByteArray(16, 'x')}, {NDA_LLADDR, kRouterMac}})
        .Neighbour(NUD_DELAY,
                   {{NDA_PROBES, QByteArray(4, 'x')}, {NDA_DST, kV4}, {NDA_LLADDR, kRouterMac}});
    RecordingMap map;
    EXPECT_TRUE(dump.ParseInto(map));
    EXPECT_EQ(map.Texts(),
              QStringList({"10.201.0.5=02:00:00:00:00:05@3", "fe80::5=02:00:00:00:00:05@7",
                           "10.201.0.5=02:00:00:00:00:05@3"}));
}

TEST(NeighbourMessagesTest, TheDumpEndsAtTheFirstMessageOfAnotherKind) {
    NeighbourDump dump;
    dump.Neighbour(NUD_STALE, {{NDA_DST, kV4}, {NDA_LLADDR, kRouterMac}})
        .Message(NLMSG_DONE, QByteArray(4, '\0'))
        .Neighbour(NUD_STALE, {{NDA_DST, kV4}, {NDA_LLADDR, kRouterMac}});
    RecordingMap map;
    EXPECT_FALSE(dump.ParseInto(map));
    EXPECT_EQ(map.Count(), 1);
}

TEST(NeighbourMessagesTest, AMessageLongerThanTheDatagramEndsTheDump) {
    NeighbourDump dump;
    QByteArray body(12, '\0');
    // Declares 16+12+64=92 bytes while only 28 follow; the parse answers false and adds nothing.
    dump.Message(RTM_NEWNEIGH, body, 64);
    RecordingMap map;
    EXPECT_FALSE(dump.ParseInto(map));
    EXPECT_EQ(map.Count(), 0);
}

TEST(NeighbourMessagesTest, AnUnalignedLastMessageEndsTheBlock) {
    NeighbourDump dump;
    // A 13-byte body gives a declared length of 29, which is not a multiple of 4; the parse still
    // answers true and adds nothing.
    dump.Message(RTM_NEWNEIGH, QByteArray(13, '\0'));
    RecordingMap map;
    EXPECT_TRUE(dump.ParseInto(map));
    EXPECT_EQ(map.Count(), 0);
}

class NeighbourTableTest : public testing::Test {
protected:
    // Skips every test of this fixture when the namespace cannot be set up, for example when the
    // process is not root.
    void SetUp() override {
        const QString failure = EnterPrivateNetwork();
        if (!failure.isEmpty())
            GTEST_SKIP() << failure.toStdString();
    }
    // Runs ip with the commands as a batch.
    static bool IpBatch(const QStringList& commands) {
        QTemporaryFile batch;
        if (!batch.open())
            return false;
        // Every command, the last one included, ends in a newline.
        batch.write(commands.join(QLatin1Char('\n')).toUtf8() + '\n');
        // The flush is needed because ip reads the file by name. The file stays open until batch
        // is destroyed, which removes it.
        batch.flush();
        return QProcess::execute(IpProgram(), {"-batch", batch.fileName()}) == 0;
    }
};

TEST_F(NeighbourTableTest, StaleNeighbourResolvesPermanentAndIncompleteOnesDoNot) {
    ASSERT_TRUE(
        IpBatch({"neigh replace 10.201.0.5 lladdr 02:00:00:00:00:05 dev vqsilent0 nud stale",
                 "neigh replace 10.201.0.6 lladdr 02:00:00:00:00:06 dev vqsilent0 nud permanent",
                 "neigh replace 10.201.0.7 dev vqsilent0 nud incomplete"}));
    THWAddr hwAddress;
    ASSERT_TRUE(ResolveHWAddr(TestAddr("10.201.0.5"), hwAddress));
    EXPECT_EQ(HWAddrToStr(hwAddress, QLatin1Char(':')), "02:00:00:00:00:05");
    // Neither a permanent entry, an incomplete one, nor an address never entered resolves.
    EXPECT_FALSE(ResolveHWAddr(TestAddr("10.201.0.6"), hwAddress));
    EXPECT_FALSE(ResolveHWAddr(TestAddr("10.201.0.7"), hwAddress));
    EXPECT_FALSE(ResolveHWAddr(TestAddr("10.201.0.8"), hwAddress));
}

TEST_F(NeighbourTableTest, ADumpOfManyDatagramsYieldsEveryNeighbour) {
    QStringList commands = {"addr add 10.202.0.1/22 dev vqsilent0"};
    for (int i = 0; i < 600; ++i)
        commands << QStringLiteral("neigh replace 10.202.%1.%2 lladdr 02:00:00:00:%3:%4 dev "
                                   "vqsilent0 nud stale")
                        .arg(1 + i / 250)
                        .arg(1 + i % 250)
                        .arg(i / 256, 2, 16, QLatin1Char('0'))
                        .arg(i % 256, 2, 16, QLatin1Char('0'));
    ASSERT_TRUE(IpBatch(commands));
    TPlatformPhysMap map;
    map.Refresh();
    // Only 10.202. addresses are counted, so entries from the namespace setup do not change the
    // total.
    int found = 0;
    for (const TPhysMapItem& item : map)
        found += IPAddrToStr(item.Addr).startsWith("10.202.") ? 1 : 0;
    EXPECT_EQ(found, 600);
}

} // namespace
