/*
 * Checks the address helpers by their results: text parsed into a TIPAddr and formatted back, the
 * record's raw bytes, byte order, ordering and equality, ranges and pairs, kinds of address, and
 * hardware address text. Table-driven suites take one struct per row and name each generated test
 * after its input through NamedBy, so a failing row shows its text. Addr builds records from text
 * for the tests that do not test parsing.
 */
#include "NetUtil.h"
#include "AddressText.h"
#include "TestNames.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A "::1" record whose family field is overwritten with a value the helpers do not handle;
// UnknownFamilyIsNoAddress runs every helper on it.
TIPAddr UnknownFamily() {
    TIPAddr address = Addr("::1");
    address.Family = static_cast<TAddrType>(7);
    return address;
}

// One row: the input, the text expected back after formatting, and the family the parse must
// report; the family is read only for rows that parse.
struct ParseCase {
    const char* text;
    // Null when the text must not parse.
    const char* formatted;
    TAddrType family;
};

class ParseAndFormat : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseAndFormat, RoundTrip) {
    const ParseCase& c = GetParam();
    TIPAddr address;
    const bool parsed = StrToIPAddr(QString::fromLatin1(c.text), address);
    ASSERT_EQ(parsed, c.formatted != nullptr) << c.text;
    if (!parsed)
        return;
    EXPECT_EQ(address.Family, c.family) << c.text;
    EXPECT_EQ(IPAddrToStr(address), QString::fromLatin1(c.formatted)) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseAndFormat,
    testing::Values(
        ParseCase{"192.168.1.10", "192.168.1.10", atIPv4}, ParseCase{"0.0.0.0", "0.0.0.0", atIPv4},
        ParseCase{"255.255.255.255", "255.255.255.255", atIPv4},
        ParseCase{"010.001.000.009", "10.1.0.9", atIPv4},
        // Fields after the fourth are not read; missing, out-of-range and non-decimal fields
        // fail the dotted form, and then the text is read as IPv6 text.
        ParseCase{"1.2.3.4.5", "1.2.3.4", atIPv4}, ParseCase{"10.0.0.1.x", "10.0.0.1", atIPv4},
        ParseCase{"1.2.3.4.", "1.2.3.4", atIPv4}, ParseCase{"1.2.3", nullptr, atIPv4},
        ParseCase{"1.2.3.256", nullptr, atIPv4}, ParseCase{"1..3.4", nullptr, atIPv4},
        ParseCase{"1.2.3.-4", nullptr, atIPv4}, ParseCase{" 1.2.3.4", nullptr, atIPv4},
        ParseCase{"1.2.3.0x4", nullptr, atIPv4}, ParseCase{"1.2.3.4/24", nullptr, atIPv4},
        ParseCase{"", nullptr, atIPv4}, ParseCase{"::", "::", atIPv6},
        ParseCase{"::1", "::1", atIPv6}, ParseCase{"1::", "1::", atIPv6},
        ParseCase{"fe80::1", "fe80::1", atIPv6}, ParseCase{"2001:db8::1", "2001:db8::1", atIPv6},
        ParseCase{"2001:0DB8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1", atIPv6},
        ParseCase{"1:2:3:0:4:5:6:7", "1:2:3::4:5:6:7", atIPv6},
        ParseCase{"1:0:2:3:4:5:6:7", "1::2:3:4:5:6:7", atIPv6},
        ParseCase{"0:0:0:0:0:0:0:1", "::1", atIPv6},
        ParseCase{"fe80:0:0:0:0:0:0:1", "fe80::1", atIPv6},
        ParseCase{"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7::", atIPv6},
        ParseCase{"1:0:0:2:0:0:0:3", "1:0:0:2::3", atIPv6},
        ParseCase{"FFFF:ffff::abcd", "ffff:ffff::abcd", atIPv6},
        // Bare hexadecimal fields are groups from the first on; the rest stay 0.
        ParseCase{"10", "10::", atIPv6}, ParseCase{"abc", "abc::", atIPv6},
        ParseCase{"1:2", "1:2::", atIPv6},
        // A group keeps the low 16 bits of a field that fits in 32 bits.
        ParseCase{"12345::", "2345::", atIPv6}, ParseCase{"ffffffff::1", "ffff::1", atIPv6},
        ParseCase{"100000000::", nullptr, atIPv6},
        // Empty fields: the walk from the front stops at the first, the walk from the back at
        // the next; fields between are not read.
        ParseCase{":1:2:3:4:5:6:7", "::1:2:3:4:5:6:7", atIPv6}, ParseCase{":::", "::", atIPv6},
        ParseCase{"1:::2", "1::2", atIPv6}, ParseCase{"1::2::3", "1::3", atIPv6},
        ParseCase{"1::zz::3", "1::3", atIPv6},
        // A "::" at either end is one field: what the formatter writes for seven groups and
        // a zero group at an end reads back.
        ParseCase{"::1:2:3:4:5:6:7", "::1:2:3:4:5:6:7", atIPv6},
        ParseCase{"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7::", atIPv6},
        // Only where that "::" is the text's one gap: nine fields or more fail otherwise.
        ParseCase{":::1:2:3:4:5:6", nullptr, atIPv6}, ParseCase{"1:2:3:4:5:6:::", nullptr, atIPv6},
        ParseCase{"::1:2:3:4:5:6::", nullptr, atIPv6}, ParseCase{"::1:2:3::4:5:6", nullptr, atIPv6},
        ParseCase{"1:2:3::4:5:6::", nullptr, atIPv6},
        ParseCase{"::1:2:3:4:5:6", "::1:2:3:4:5:6", atIPv6},
        ParseCase{"::1:2::3:4:5", "::3:4:5", atIPv6},
        // Embedded IPv4, more than eight fields and fields read that are not hexadecimal fail.
        ParseCase{"::ffff:1.2.3.4", nullptr, atIPv6},
        ParseCase{"1:2:3:4:5:6:7:8:9", nullptr, atIPv6},
        ParseCase{"::1:2:3:4:5:6:7:8", nullptr, atIPv6},
        ParseCase{"1:2:3:4:5:6:7:8::", nullptr, atIPv6}, ParseCase{"g::1", nullptr, atIPv6},
        ParseCase{"::1 ", nullptr, atIPv6}, ParseCase{"10.0.0.0/8", nullptr, atIPv6},
        ParseCase{"localhost", nullptr, atIPv6}),
    NamedBy(&ParseCase::text));

// StrToIPAddr must clear the whole record, padding included, so two records of one address compare
// equal under memcmp. The record is filled with 0xAA first, so any byte left unwritten would show.
TEST(IPAddr, RecordIsZeroFilledWhateverItHeldBefore) {
    TIPAddr fresh = IPv4Addr(HostToNet32(0x01020304));
    TIPAddr reused;
    std::memset(static_cast<void*>(&reused), 0xAA, sizeof reused);
    ASSERT_TRUE(StrToIPAddr(QStringLiteral("1.2.3.4"), reused));
    EXPECT_EQ(std::memcmp(&fresh, &reused, sizeof fresh), 0);
    const uint8_t expected[] = {atIPv4, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&fresh, expected, sizeof expected), 0);

    std::memset(static_cast<void*>(&reused), 0xAA, sizeof reused);
    ASSERT_TRUE(StrToIPAddr(QStringLiteral("::1"), reused));
    // IPv6Addr takes the 16 address bytes in order, so "::1" is fifteen zeros and a final 1; the
    // same fill shows the IPv6 parse clears the record too.
    const TIPAddr loopback = IPv6Addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(std::memcmp(&reused, &loopback, sizeof reused), 0);
}

TEST(IPAddr, ByteOrderHelpers) {
    const uint32_t network = HostToNet32(0x0A000102);
    uint8_t bytes[4];
    std::memcpy(bytes, &network, sizeof bytes);
    EXPECT_EQ(bytes[0], 10);
    EXPECT_EQ(bytes[3], 2);
    EXPECT_EQ(NetToHost32(network), 0x0A000102u);
    EXPECT_EQ(NetToHost16(HostToNet16(0x1234)), 0x1234);
    EXPECT_EQ(IPAddrToStr(IPv4Addr(network)), "10.0.1.2");
}

TEST(IPAddr, OrderingPutsEveryIPv4BelowEveryIPv6) {
    const char* ascending[] = {"0.0.0.0",         "0.0.0.255", "0.0.1.0",  "1.0.0.2",
                               "2.0.0.1",         "9.0.0.0",   "10.0.0.0", "10.0.0.1",
                               "255.255.255.255", "::",        "::1",      "::100",
                               "0:0:0:1::",       "1::",       "fe80::1",  "ffff::"};
    const int count = std::size(ascending);
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < count; ++j) {
            const TIPAddr a = Addr(ascending[i]);
            const TIPAddr b = Addr(ascending[j]);
            SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
            EXPECT_EQ(IPAddrLess(a, b), i < j);
            EXPECT_EQ(IPAddrGreater(a, b), i > j);
            EXPECT_EQ(SameIPAddr(a, b), i == j);
            EXPECT_EQ(CompareIPAddr(a, b), (i > j) - (i < j));
        }
    }
}

// An unknown family equals nothing, not even itself, and is neither below nor above another
// address yet compares as 0. It formats to empty text, lies in no range and makes no valid pair.
// It is of none of the six kinds and so counts as public: in every row of the classification
// table, public is set exactly when the other six are clear.
TEST(IPAddr, UnknownFamilyIsNoAddress) {
    const TIPAddr bad = UnknownFamily();
    const TIPAddr v6 = Addr("::1");
    EXPECT_FALSE(SameIPAddr(bad, bad));
    EXPECT_FALSE(IPAddrLess(bad, v6));
    EXPECT_FALSE(IPAddrLess(v6, bad));
    EXPECT_FALSE(IPAddrGreater(bad, v6));
    EXPECT_EQ(CompareIPAddr(bad, v6), 0);
    EXPECT_TRUE(IPAddrToStr(bad).isEmpty());
    EXPECT_FALSE(IPAddrInRange(bad, bad, bad));
    EXPECT_FALSE(IsValidIPAddrPair(IPAddrPair(bad, bad)));
    EXPECT_FALSE(IsUnspecifiedIPAddr(bad) || IsLoopbackIPAddr(bad) || IsPrivateIPAddr(bad) ||
                 IsLinkLocalIPAddr(bad) || IsBroadcastIPAddr(bad) || IsMulticastIPAddr(bad));
    EXPECT_TRUE(IsPublicIPAddr(bad));
}

struct RangeCase {
    const char* address;
    const char* first;
    const char* last;
    bool inRange;
    bool validPair;
};

TEST(IPAddr, RangesAndPairs) {
    const RangeCase cases[] = {
        {"10.0.0.5", "10.0.0.1", "10.0.0.9", true, true},
        {"10.0.0.1", "10.0.0.1", "10.0.0.1", true, true},
        {"10.0.1.0", "10.0.0.1", "10.0.0.255", false, true},
        {"9.255.255.255", "10.0.0.0", "10.0.0.255", false, true},
        {"10.0.0.5", "10.0.0.9", "10.0.0.1", false, false},
        {"10.0.0.5", "0.0.0.0", "10.0.0.9", true, false},
        // A range from an IPv4 to an IPv6 address is valid but holds neither kind.
        {"10.0.0.5", "10.0.0.1", "::1", false, true},
        {"::1", "10.0.0.1", "::1", false, true},
        {"10.0.0.5", "::1", "10.0.0.9", false, false},
        {"10.0.0.5", "::1", "::ffff", false, true},
        {"::1:5", "::1:1", "::1:9", true, true},
        {"fe80::1", "fe80::", "fe80::ffff", true, true},
        {"::5", "::", "::9", true, false},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " in " + c.first + " - " + c.last);
        const TIPAddrPair pair = IPAddrPair(Addr(c.first), Addr(c.last));
        EXPECT_EQ(IPAddrInRange(Addr(c.address), pair.First, pair.Last), c.inRange);
        EXPECT_EQ(IsValidIPAddrPair(pair), c.validPair);
    }
}

struct ClassCase {
    const char* address;
    bool unspecified, loopback, isPrivate, linkLocal, broadcast, multicast, isPublic;
};

class Classification : public testing::TestWithParam<ClassCase> {};

TEST_P(Classification, Kinds) {
    const ClassCase& c = GetParam();
    const TIPAddr a = Addr(c.address);
    EXPECT_EQ(IsUnspecifiedIPAddr(a), c.unspecified);
    EXPECT_EQ(IsLoopbackIPAddr(a), c.loopback);
    EXPECT_EQ(IsPrivateIPAddr(a), c.isPrivate);
    EXPECT_EQ(IsLinkLocalIPAddr(a), c.linkLocal);
    EXPECT_EQ(IsBroadcastIPAddr(a), c.broadcast);
    EXPECT_EQ(IsMulticastIPAddr(a), c.multicast);
    EXPECT_EQ(IsPublicIPAddr(a), c.isPublic);
}

// Columns: unspecified, loopback, private, link-local, broadcast, multicast, public.
INSTANTIATE_TEST_SUITE_P(
    Table, Classification,
    testing::Values(
        ClassCase{"0.0.0.0", 1, 0, 0, 0, 0, 0, 0}, ClassCase{"127.0.0.1", 0, 1, 0, 0, 0, 0, 0},
        ClassCase{"127.0.0.2", 0, 0, 0, 0, 0, 0, 1}, ClassCase{"10.0.0.0", 0, 0, 1, 0, 0, 0, 0},
        ClassCase{"10.255.255.254", 0, 0, 1, 0, 0, 0, 0},
        ClassCase{"11.0.0.1", 0, 0, 0, 0, 0, 0, 1},
        ClassCase{"172.15.255.254", 0, 0, 0, 0, 0, 0, 1},
        ClassCase{"172.16.0.1", 0, 0, 1, 0, 0, 0, 0},
        ClassCase{"172.31.255.254", 0, 0, 1, 0, 0, 0, 0},
        ClassCase{"172.32.0.1", 0, 0, 0, 0, 0, 0, 1}, ClassCase{"192.168.0.1", 0, 0, 1, 0, 0, 0, 0},
        ClassCase{"192.168.1.255", 0, 0, 1, 0, 1, 0, 0},
        ClassCase{"192.169.0.1", 0, 0, 0, 0, 0, 0, 1},
        ClassCase{"169.254.0.5", 0, 0, 0, 0, 0, 0, 1},
        ClassCase{"169.254.1.0", 0, 0, 0, 1, 0, 0, 0},
        ClassCase{"169.254.254.254", 0, 0, 0, 1, 0, 0, 0},
        ClassCase{"169.254.255.1", 0, 0, 0, 0, 0, 0, 1},
        ClassCase{"8.8.8.255", 0, 0, 0, 0, 1, 0, 0},
        ClassCase{"223.255.255.254", 0, 0, 0, 0, 0, 0, 1},
        ClassCase{"224.0.0.1", 0, 0, 0, 0, 0, 1, 0},
        ClassCase{"239.255.255.250", 0, 0, 0, 0, 0, 1, 0},
        ClassCase{"240.0.0.1", 0, 0, 0, 0, 0, 0, 1}, ClassCase{"::", 1, 0, 0, 0, 0, 0, 0},
        ClassCase{"::1", 0, 1, 0, 0, 0, 0, 0}, ClassCase{"::2", 0, 0, 0, 0, 0, 0, 1},
        ClassCase{"fbff::1", 0, 0, 0, 0, 0, 0, 1}, ClassCase{"fc00::", 0, 0, 1, 0, 0, 0, 0},
        ClassCase{"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0, 0, 1, 0, 0, 0, 0},
        ClassCase{"fe00::1", 0, 0, 0, 0, 0, 0, 1}, ClassCase{"fe80::1", 0, 0, 0, 1, 0, 0, 0},
        ClassCase{"febf:ffff::1", 0, 0, 0, 1, 0, 0, 0}, ClassCase{"fec0::1", 0, 0, 0, 0, 0, 0, 1},
        ClassCase{"ff02::1", 0, 0, 0, 0, 1, 1, 0}, ClassCase{"ff02:1234::1", 0, 0, 0, 0, 1, 1, 0},
        ClassCase{"ff02::2", 0, 0, 0, 0, 0, 1, 0}, ClassCase{"2001:db8::1", 0, 0, 0, 0, 0, 0, 1}),
    NamedBy(&ClassCase::address));

struct HWCase {
    const char* text;
    const char* expected; // with ":" separators
};

// Dashes, colons, three dot-separated groups of four digits and twelve bare digits all read, and
// letters come back upper case. Five or seven bytes give the zero address. Twelve characters are
// read as six pairs: "0x1A2B3C4D5E" has "0x" as its first pair, which is not hexadecimal and
// becomes 00, and "+5" is refused the same way.
TEST(HWAddr, ParseAndFormat) {
    const HWCase cases[] = {
        {"00-1a-2B-3c-4d-5e", "00:1A:2B:3C:4D:5E"},
        {"001A.2B3C.4D5E", "00:1A:2B:3C:4D:5E"},
        {"00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5E"},
        {"001a2b3c4d5e", "00:1A:2B:3C:4D:5E"},
        {"ff:ff:ff:ff:ff:ff", "FF:FF:FF:FF:FF:FF"},
        {"00:1A:2B:3C:4D", "00:00:00:00:00:00"},
        {"00:1A:2B:3C:4D:5E:6F", "00:00:00:00:00:00"},
        {"", "00:00:00:00:00:00"},
        // A pair that is not hexadecimal gives 0 for that byte only.
        {"00:1A:ZZ:3C:4D:5E", "00:1A:00:3C:4D:5E"},
        {"0x1A2B3C4D5E", "00:1A:2B:3C:4D:5E"},
        {"G1:1A:2B:3C:4D:+5", "00:1A:2B:3C:4D:00"},
    };
    for (const HWCase& c : cases)
        EXPECT_EQ(HWAddrToStr(StrToHWAddr(QString::fromLatin1(c.text)), u':'),
                  QString::fromLatin1(c.expected))
            << c.text;
}

// With QChar(0) no separator is written at all. HWAddrToUInt64 makes the first byte the most
// significant, so 00:1A:2B:3C:4D:5E gives 0x001A2B3C4D5E, and broadcast sets the low 48 bits.
// Equality does not depend on the case or form of the source text.
TEST(HWAddr, ValueHelpers) {
    const THWAddr address = StrToHWAddr(QStringLiteral("00:1A:2B:3C:4D:5E"));
    EXPECT_EQ(HWAddrToStr(address, QChar(0)), "001A2B3C4D5E");
    EXPECT_EQ(HWAddrToStr(address, u'-'), "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(HWAddrToUInt64(address), 0x001A2B3C4D5Eu);
    EXPECT_EQ(HWAddrToUInt64(BroadcastHWAddr), 0xFFFFFFFFFFFFu);
    EXPECT_TRUE(SameHWAddr(address, StrToHWAddr(QStringLiteral("001a2b3c4d5e"))));
    EXPECT_FALSE(SameHWAddr(address, BroadcastHWAddr));
    EXPECT_FALSE(IsZeroHWAddr(address));
    EXPECT_TRUE(IsZeroHWAddr(NoHWAddr));
    EXPECT_FALSE(IsZeroHWAddr(BroadcastHWAddr));
}

} // namespace
