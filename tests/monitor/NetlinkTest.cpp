// The bounded netlink walk that every reader of a kernel dump uses: no header or attribute
// is read past the received bytes, and no length can stall the walk; and a real dump read in
// blocks of either size.

#include "NamespaceTestSupport.h"
#include "NetUtil.Netlink.Linux.h"

#include <QFile>
#include <QTemporaryFile>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_link.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The message type the walk is asked to hand over; cases build messages with it unless another
// type is meant to end the dump.
constexpr uint16_t kType = 20;

// As a claimed length, this makes the header state the real length; any other value is written
// into the length field as given.
constexpr int64_t kTrueLength = -1;

// One message: its body size, its type and the length its header claims.
std::vector<uint8_t> Message(size_t bodySize, uint16_t type = kType,
                             int64_t claimed = kTrueLength) {
    // Padded to alignment and filled with 0xAB so the body bytes are not zero; only the header is
    // written over the fill.
    std::vector<uint8_t> message(NLMSG_ALIGN(NLMSG_LENGTH(bodySize)), 0xAB);
    nlmsghdr header{};
    header.nlmsg_len =
        claimed == kTrueLength ? uint32_t(NLMSG_LENGTH(bodySize)) : uint32_t(claimed);
    header.nlmsg_type = type;
    std::memcpy(message.data(), &header, sizeof(header));
    return message;
}

// One attribute: its type, its value size and the length it claims.
std::vector<uint8_t> Attribute(uint16_t type, size_t valueSize, int64_t claimed = kTrueLength) {
    // Filled with 0xCD; a claimed length keeps only its low 16 bits in the rtattr field.
    std::vector<uint8_t> attribute(RTA_ALIGN(RTA_LENGTH(valueSize)), 0xCD);
    const rtattr header{
        claimed == kTrueLength ? uint16_t(RTA_LENGTH(valueSize)) : uint16_t(claimed), type};
    std::memcpy(attribute.data(), &header, sizeof(header));
    return attribute;
}

// The parts one after the other, cut to `cutTo` bytes when that is fewer.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts,
                          size_t cutTo = SIZE_MAX) {
    std::vector<uint8_t> bytes;
    for (const auto& part : parts)
        bytes.insert(bytes.end(), part.begin(), part.end());
    // The cut lets a case end a block in the middle of a header or a body.
    bytes.resize(std::min(bytes.size(), cutTo));
    return bytes;
}

// GoesOn is the walk's result: true when the block ran out with no message that ends the dump, so
// another block should be read.
struct TMessageCase {
    const char* Name;
    std::vector<uint8_t> Block;
    bool GoesOn;
    // The body sizes handed over, in order.
    std::vector<size_t> Bodies;
};

void PrintTo(const TMessageCase& c, std::ostream* out) {
    *out << c.Name;
}

class NetlinkMessageWalk : public testing::TestWithParam<TMessageCase> {};

TEST_P(NetlinkMessageWalk, HandsOverWholeBodiesOnly) {
    const TMessageCase& c = GetParam();
    // A copy of exactly the block's bytes, so a read past them is caught.
    const std::vector<uint8_t> block(c.Block);
    std::vector<size_t> bodies;
    // The 8 is the smallest body handed over: in BodyTooShortIsSkipped a 4-byte body is passed
    // over while the walk goes on.
    EXPECT_EQ(WalkNetlinkMessages(block.data(), block.size(), kType, 8,
                                  [&](const uint8_t*, size_t size) { bodies.push_back(size); }),
              c.GoesOn);
    EXPECT_EQ(bodies, c.Bodies);
}

// In HeaderCutShortAsksForMore, two 24-byte messages cut to 30 bytes leave 6 bytes of the second
// header, too few to read, so the walk stops and asks for more. UnalignedLastMessage is 3 bytes
// short of its padding and is still handed over, since its stated length fits. A length of 0, a
// length of 15 (below the 16-byte header), or a length past the block ends the dump.
INSTANTIATE_TEST_SUITE_P(
    Blocks, NetlinkMessageWalk,
    testing::Values(
        TMessageCase{"TwoMessagesAskForMore", Join({Message(8), Message(20)}), true, {8, 20}},
        TMessageCase{"AnotherTypeEndsTheDump",
                     Join({Message(8), Message(4, NLMSG_DONE), Message(8)}),
                     false,
                     {8}},
        TMessageCase{"BodyTooShortIsSkipped", Join({Message(4), Message(8)}), true, {8}},
        TMessageCase{"ZeroLengthEndsTheDump", Join({Message(8, kType, 0), Message(8)}), false, {}},
        TMessageCase{"LengthBelowTheHeaderEndsTheDump", Join({Message(8, kType, 15)}), false, {}},
        TMessageCase{"LengthPastTheBlockEndsTheDump",
                     Join({Message(8), Message(8, kType, 200)}),
                     false,
                     {8}},
        TMessageCase{"HeaderCutShortAsksForMore", Join({Message(8), Message(8)}, 30), true, {8}},
        TMessageCase{"UnalignedLastMessage", Join({Message(9)}, NLMSG_LENGTH(9)), true, {9}},
        TMessageCase{"EmptyBlock", {}, true, {}}),
    [](const testing::TestParamInfo<TMessageCase>& test) { return test.param.Name; });

struct TAttributeCase {
    const char* Name;
    std::vector<uint8_t> Area;
    // (type, value size) of each attribute handed over.
    std::vector<std::pair<uint16_t, size_t>> Seen;
};

void PrintTo(const TAttributeCase& c, std::ostream* out) {
    *out << c.Name;
}

class NetlinkAttributeWalk : public testing::TestWithParam<TAttributeCase> {};

TEST_P(NetlinkAttributeWalk, HandsOverWholeValuesOnly) {
    const TAttributeCase& c = GetParam();
    const std::vector<uint8_t> area(c.Area);
    std::vector<std::pair<uint16_t, size_t>> seen;
    // Returns nothing; it stops on the same length faults as the message walk.
    WalkNetlinkAttributes(
        area.data(), area.size(),
        [&](uint16_t type, const uint8_t*, size_t length) { seen.emplace_back(type, length); });
    EXPECT_EQ(seen, c.Seen);
}

// Attribute(1, 4) takes 8 bytes. A cut at 13 leaves the 5-byte second attribute without its 3
// padding bytes, and it is still read. A cut at 10 leaves 2 bytes of the second header, so only
// the first attribute is seen.
INSTANTIATE_TEST_SUITE_P(
    Areas, NetlinkAttributeWalk,
    testing::Values(
        TAttributeCase{"EveryAttributeInOrder",
                       Join({Attribute(1, 4), Attribute(2, 6), Attribute(3, 0)}),
                       {{1, 4}, {2, 6}, {3, 0}}},
        TAttributeCase{
            "ZeroLengthEndsTheWalk", Join({Attribute(1, 4), Attribute(2, 4, 0)}), {{1, 4}}},
        TAttributeCase{"LengthBelowTheHeaderEndsTheWalk", Join({Attribute(1, 4, 3)}), {}},
        TAttributeCase{
            "LengthPastTheAreaEndsTheWalk", Join({Attribute(1, 4), Attribute(2, 4, 40)}), {{1, 4}}},
        TAttributeCase{"UnalignedLastAttribute",
                       Join({Attribute(1, 4), Attribute(2, 1)}, 13),
                       {{1, 4}, {2, 1}}},
        TAttributeCase{"HeaderCutShort", Join({Attribute(1, 4), Attribute(2, 4)}, 10), {{1, 4}}}),
    [](const testing::TestParamInfo<TAttributeCase>& test) { return test.param.Name; });

// One RTM_NEWSTATS message of a link: its index, then the given attributes.
std::vector<uint8_t> StatsMessage(uint32_t index,
                                  std::initializer_list<std::vector<uint8_t>> attributes) {
    // The body is the if_stats_msg head followed by the attributes, copied in after the netlink
    // header of a message sized to hold them.
    if_stats_msg head{};
    head.ifindex = index;
    head.filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
    std::vector<uint8_t> body(sizeof(head));
    std::memcpy(body.data(), &head, sizeof(head));
    for (const auto& attribute : attributes)
        body.insert(body.end(), attribute.begin(), attribute.end());
    std::vector<uint8_t> message = Message(body.size(), RTM_NEWSTATS);
    std::copy(body.begin(), body.end(), message.begin() + NLMSG_HDRLEN);
    return message;
}

// An IFLA_STATS_LINK_64 attribute whose four leading counters are the given ones, cut to
// `length` value bytes.
std::vector<uint8_t> Stats64(uint64_t rxBytes, uint64_t txBytes, uint64_t rxPackets,
                             uint64_t txPackets, size_t length = sizeof(rtnl_link_stats64)) {
    rtnl_link_stats64 stats{};
    stats.rx_bytes = rxBytes;
    stats.tx_bytes = txBytes;
    stats.rx_packets = rxPackets;
    stats.tx_packets = txPackets;
    std::vector<uint8_t> attribute = Attribute(IFLA_STATS_LINK_64, length);
    // The value takes at most the whole structure, so a shorter length cuts the counters off part
    // way.
    std::memcpy(attribute.data() + RTA_LENGTH(0), &stats, std::min(length, sizeof(stats)));
    return attribute;
}

// End is the reader's result; each expected link is its index followed by the four counters in
// Stats64's argument order.
struct TStatsCase {
    const char* Name;
    std::vector<uint8_t> Block;
    TNetlinkBlockEnd End;
    std::vector<TLinkStats> Links;
};

void PrintTo(const TStatsCase& c, std::ostream* out) {
    *out << c.Name;
}

class LinkStatsBlock : public testing::TestWithParam<TStatsCase> {};

TEST_P(LinkStatsBlock, ReadsWholeCountersOnly) {
    const TStatsCase& c = GetParam();
    const std::vector<uint8_t> block(c.Block);
    std::vector<TLinkStats> links;
    // Done follows NLMSG_DONE, More a block that ran out, Broken an error message or a message cut
    // off part way; links read before the end stay in the list.
    EXPECT_EQ(ReadLinkStatsMessages(block.data(), block.size(), links), c.End);
    EXPECT_EQ(links, c.Links);
}

// Above 32 bits, so a counter that lost its high bits would not match.
constexpr uint64_t kAbove32Bits = 0x1'2345'6789;

// A 31-byte value lacks the last byte of the four 8-byte counters, so that link is left out; 32
// bytes are enough. An attribute of another type before the statistics is passed over, and a body
// too short for its head is skipped rather than breaking the dump.
INSTANTIATE_TEST_SUITE_P(
    Blocks, LinkStatsBlock,
    testing::Values(
        TStatsCase{
            "AllSixtyFourBits",
            Join({StatsMessage(2, {Stats64(kAbove32Bits, 0xFFFFFFFF00000001, 7, 9)}),
                  StatsMessage(5, {Attribute(IFLA_STATS_LINK_XSTATS, 12), Stats64(1, 2, 3, 4)}),
                  Message(4, NLMSG_DONE)}),
            TNetlinkBlockEnd::Done,
            {{2, kAbove32Bits, 0xFFFFFFFF00000001, 7, 9}, {5, 1, 2, 3, 4}}},
        TStatsCase{"NextBlockToCome",
                   Join({StatsMessage(3, {Stats64(10, 20, 1, 2)})}),
                   TNetlinkBlockEnd::More,
                   {{3, 10, 20, 1, 2}}},
        TStatsCase{"StatisticsCutShortAddNothing",
                   Join({StatsMessage(4, {Stats64(10, 20, 1, 2, 31)}),
                         StatsMessage(6, {Stats64(10, 20, 1, 2, 32)})}),
                   TNetlinkBlockEnd::More,
                   {{6, 10, 20, 1, 2}}},
        TStatsCase{
            "NoStatisticsAddNothing", Join({StatsMessage(4, {})}), TNetlinkBlockEnd::More, {}},
        TStatsCase{"ErrorEndsTheDumpBroken",
                   Join({StatsMessage(2, {Stats64(1, 1, 1, 1)}), Message(20, NLMSG_ERROR)}),
                   TNetlinkBlockEnd::Broken,
                   {{2, 1, 1, 1, 1}}},
        TStatsCase{"MessageCutShortEndsTheDumpBroken",
                   Join({StatsMessage(2, {Stats64(1, 1, 1, 1)})}, 60),
                   TNetlinkBlockEnd::Broken,
                   {}},
        TStatsCase{
            "HeadCutShortIsSkipped", Join({Message(8, RTM_NEWSTATS)}), TNetlinkBlockEnd::More, {}}),
    [](const testing::TestParamInfo<TStatsCase>& test) { return test.param.Name; });

} // namespace

namespace {

// A namespace with more links than one small block holds: a dump read in small blocks lists
// every link, with the counters a dump in large blocks reads.
class LinkStatsDump : public NetNamespaceTest {
protected:
    // Forty veth pairs give 80 links; with the one link the new namespace starts with, that is 81.
    static constexpr int kPairs = 40;

    // The dump of namespace A read in blocks of the size; empty when it could not be read.
    std::vector<TLinkStats> Read(size_t blockSize) {
        std::vector<TLinkStats> links;
        // setns moves only the calling thread, so the read runs on a thread of its own and the
        // test thread keeps its namespace; join waits for the list.
        std::thread([&] {
            const int ns = open(QFile::encodeName("/run/netns/" + fA).constData(), O_RDONLY);
            const bool entered = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
            if (ns >= 0)
                close(ns);
            // Failing to enter the namespace and a failed read both give an empty list.
            if (!entered || !TLinkStatsReader(blockSize).Read(links))
                links.clear();
        }).join();
        return links;
    }
};

TEST_F(LinkStatsDump, SmallBlocksReadEveryLink) {
    if (IsSkipped())
        return;
    QTemporaryFile batch;
    ASSERT_TRUE(batch.open());
    // All link commands go into one batch file, run by a single ip call inside namespace A.
    for (int i = 0; i < kPairs; ++i)
        batch.write(QStringLiteral("link add vqa%1 type veth peer name vqb%1\n").arg(i).toUtf8());
    batch.flush();
    IpAll({{"-n", fA, "-batch", batch.fileName()}});
    if (HasFatalFailure())
        return;
    const std::vector<TLinkStats> small = Read(kSmallNetlinkBlockSize);
    EXPECT_EQ(small.size(), size_t(2 * kPairs + 1));
    // Link count times an estimate of each link's bytes must exceed three small blocks, so a dump
    // that fits in one or two blocks fails this check.
    EXPECT_GT(small.size() * (NLMSG_LENGTH(sizeof(if_stats_msg)) + sizeof(rtnl_link_stats64)),
              kSmallNetlinkBlockSize * 3)
        << "the dump fits in few small blocks";
    // The same links, counters included, as one read in large blocks.
    EXPECT_EQ(small, Read(kNetlinkBlockSize));
}

} // namespace
