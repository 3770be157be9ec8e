/*
 * Parses and formats IPv4, IPv6 and hardware addresses, compares and orders them, tests ranges,
 * sorts addresses into special classes, and finds interface items by name. Numeric text fields are
 * read by ReadNumber, and IPv6 text passes through eight 16-bit groups in both directions. Every
 * same-family comparison runs memcmp over the first 4 or 16 network-order bytes of the union, so
 * byte order equals numeric order. A record with another Family value is never equal, ordered or
 * in range. The classification ranges are built once, as static tables, from the V4 and V6
 * helpers.
 */
#include "NetUtil.h"

#include <QStringList>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

// The eight 16-bit groups of an IPv6 address; group 0 holds bytes 0 and 1.
constexpr int kGroups = 8;
using TGroups = std::array<uint16_t, kGroups>;

// Only the two TAddrType members pass; any other byte in Family fails every check built on this.
bool IsKnownFamily(const TIPAddr& address) {
    return address.Family == atIPv4 || address.Family == atIPv6;
}

uint8_t V4Byte(const TIPAddr& address, int index) {
    return address.V6[index];
}

// The value of an ASCII hexadecimal digit, -1 for any other character.
int DigitValue(QChar c) {
    // Only ASCII digits and a to f in either case count; every other character, non-ASCII digits
    // included, gives -1.
    const char16_t code = c.unicode();
    if (code >= u'0' && code <= u'9')
        return code - u'0';
    if (code >= u'a' && code <= u'f')
        return code - u'a' + 10;
    if (code >= u'A' && code <= u'F')
        return code - u'A' + 10;
    return -1;
}

// An unsigned number of at least one digit in `base` up to `limit`; nothing for other text.
std::optional<uint32_t> ReadNumber(const QString& text, int base, uint32_t limit) {
    if (text.isEmpty())
        return std::nullopt;
    // Accumulates in 64 bits and checks the limit after each digit, so the value never exceeds
    // limit times base plus a digit and cannot overflow. "256" with limit 255 fails at its third
    // digit.
    uint64_t value = 0;
    for (QChar c : text) {
        const int digit = DigitValue(c);
        // A digit that is valid in hexadecimal but not in `base`, such as "a" in base 10, fails
        // the whole field.
        if (digit < 0 || digit >= base)
            return std::nullopt;
        value = value * uint64_t(base) + uint64_t(digit);
        if (value > limit)
            return std::nullopt;
    }
    return uint32_t(value);
}

// Four decimal fields of 0 to 255 separated by "."; fields after the fourth are not read.
std::optional<TIPAddr> ParseIPv4(const QString& text) {
    const QStringList fields = text.split(u'.');
    if (fields.size() < 4)
        return std::nullopt;
    TIn6_addr bytes{};
    for (int i = 0; i < 4; ++i) {
        const auto value = ReadNumber(fields[i], 10, 255);
        if (!value)
            return std::nullopt;
        bytes[i] = static_cast<uint8_t>(*value);
    }
    uint32_t networkOrder;
    std::memcpy(&networkOrder, bytes.data(), sizeof networkOrder);
    return IPv4Addr(networkOrder);
}

// The low 16 bits of a hexadecimal field that fits in 32 bits.
std::optional<uint16_t> ReadGroup(const QString& field) {
    const auto value = ReadNumber(field, 16, UINT32_MAX);
    if (!value)
        return std::nullopt;
    // "12345" reads as 0x12345 and keeps 0x2345; more than eight hexadecimal digits already fail
    // in ReadNumber.
    return static_cast<uint16_t>(*value);
}

// Group i becomes byte 2i (high) and byte 2i+1 (low), so 0xfe80 in group 0 gives bytes FE 80.
TIPAddr GroupsToAddr(const TGroups& groups) {
    TIn6_addr bytes{};
    for (int i = 0; i < kGroups; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(groups[i]);
    }
    return IPv6Addr(bytes);
}

// The fields of a text, a "::" at one end counted as one when it is the text's only empty
// fields: it stands for one gap, so the text written for seven groups and a zero group at an
// end ("::1:2:3:4:5:6:7") has eight. Any other empty field ends the walk of one side.
qsizetype FieldCount(const QStringList& fields) {
    const qsizetype size = fields.size();
    // The size > 3 test leaves "::" alone at 3; split gives it three empty fields.
    const bool leadingGap = size > 3 && fields[0].isEmpty() && fields[1].isEmpty();
    const bool trailingGap = size > 3 && fields[size - 1].isEmpty() && fields[size - 2].isEmpty();
    // Counts the empty fields of the whole list, so one is subtracted only when the two at an end
    // are the only empty ones.
    const bool onlyGap = fields.count(QString()) == 2;
    return size - ((leadingGap || trailingGap) && onlyGap ? 1 : 0);
}

// One to eight fields separated by ":". Groups are filled from the first field up to the
// first empty one, then from the last field backwards up to the next empty one; the groups
// between stay 0 and the fields between are not read.
std::optional<TIPAddr> ParseIPv6(const QString& text) {
    // QString::split of empty text would give one empty field; empty text is refused here instead.
    const QStringList fields = text.isEmpty() ? QStringList() : text.split(u':');
    if (fields.isEmpty() || FieldCount(fields) > kGroups)
        return std::nullopt;
    TGroups groups{};
    int gap = 0;
    // Forward pass: gap stops at the first empty field or at fields.size(). For "fe80::1" (fields
    // "fe80", "", "1"), group 0 becomes 0xfe80 and gap is 1.
    for (; gap < fields.size() && !fields[gap].isEmpty(); ++gap) {
        const auto group = ReadGroup(fields[gap]);
        if (!group)
            return std::nullopt;
        groups[gap] = *group;
    }
    // Backward pass from group 7. For "fe80::1", field 2 puts 1 in group 7; field 1 is not past
    // gap, so the walk stops and gives fe80::1. With eight non-empty fields gap is 8, and this
    // loop does not run.
    for (int field = int(fields.size()) - 1, index = kGroups - 1;
         field > gap && !fields[field].isEmpty(); --field, --index) {
        const auto group = ReadGroup(fields[field]);
        if (!group)
            return std::nullopt;
        groups[index] = *group;
    }
    return GroupsToAddr(groups);
}

// The inverse of GroupsToAddr: bytes 2i and 2i+1 form group i, high byte first.
TGroups AddrToGroups(const TIPAddr& address) {
    TGroups groups{};
    for (int i = 0; i < kGroups; ++i)
        groups[i] = static_cast<uint16_t>(address.V6[2 * i] << 8 | address.V6[2 * i + 1]);
    return groups;
}

// The first of the longest runs of zero groups (a single group counts), as {start, length}.
std::pair<int, int> LongestZeroRun(const TGroups& groups) {
    // Stays {-1, 0} when no group is zero, a start that IPv6ToStr never matches.
    std::pair<int, int> best{-1, 0};
    for (int start = 0; start < kGroups;) {
        int end = start;
        while (end < kGroups && groups[end] == 0)
            ++end;
        // The strict > keeps the first of several runs of equal length.
        if (end - start > best.second)
            best = {start, end - start};
        // Jumps past a zero run, or one step past a non-zero group, where end equals start.
        start = std::max(end, start + 1);
    }
    return best;
}

QString IPv6ToStr(const TIPAddr& address) {
    const TGroups groups = AddrToGroups(address);
    const auto [runStart, runLength] = LongestZeroRun(groups);
    QString text;
    for (int i = 0; i < kGroups; ++i) {
        // The run becomes "::" at the start, or ":" after the separator already written. For
        // 1:0:0:0:0:0:0:2 the run is {1, 6}: the loop writes "1:" then ":", and i moves to 6 so
        // the next pass writes group 7, giving "1::2". All zero groups give "::", and
        // 1:0:0:0:0:0:0:0 gives "1::".
        if (i == runStart) {
            text += i == 0 ? QStringLiteral("::") : QStringLiteral(":");
            i += runLength - 1;
            continue;
        }
        // Lower-case hexadecimal without leading zeros.
        text += QString::number(groups[i], 16);
        if (i < kGroups - 1)
            text += u':';
    }
    return text;
}

// -1, 0 or 1 comparing the address bytes of a's family (a known one) by value.
int CompareSameFamily(const TIPAddr& a, const TIPAddr& b) {
    // IPv4 compares only the first four bytes, which hold V4; only a's family decides the length.
    const int size = a.Family == atIPv4 ? 4 : 16;
    const int order = std::memcmp(a.V6.data(), b.V6.data(), size);
    // Turns the sign of memcmp into -1, 0 or 1.
    return (order > 0) - (order < 0);
}

TIPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    // Builds the value in host order and converts it, so V4(10, 0, 0, 1) stores bytes 0A 00 00 01,
    // just as ParseIPv4 does.
    return IPv4Addr(HostToNet32(uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d));
}

// The IPv6 address starting with `high0` `high1`, every further byte `rest`.
TIPAddr V6(uint8_t high0, uint8_t high1, uint8_t rest) {
    TIn6_addr bytes;
    bytes.fill(rest);
    bytes[0] = high0;
    bytes[1] = high1;
    return IPv6Addr(bytes);
}

// Built once; classification runs per packet and per socket without text conversion.
const TIPAddrPair kPrivateRanges[] = {
    {V4(10, 0, 0, 0), V4(10, 255, 255, 255)},
    {V4(172, 16, 0, 0), V4(172, 31, 255, 255)},
    {V4(192, 168, 0, 0), V4(192, 168, 255, 255)},
    {V6(0xFC, 0x00, 0x00), V6(0xFD, 0xFF, 0xFF)},
};
const TIPAddrPair kLinkLocalRanges[] = {
    {V4(169, 254, 1, 0), V4(169, 254, 254, 255)},
    {V6(0xFE, 0x80, 0x00), V6(0xFE, 0xBF, 0xFF)},
};

// True when the address lies inside any pair, both ends included; an address of another family
// than the pair never matches.
template <size_t N> bool InAnyRange(const TIPAddr& address, const TIPAddrPair (&ranges)[N]) {
    return std::any_of(std::begin(ranges), std::end(ranges), [&](const TIPAddrPair& range) {
        return IPAddrInRange(address, range.First, range.Last);
    });
}

} // namespace

TIPAddr IPv4Addr(uint32_t networkOrder) {
    TIPAddr address;
    address.Family = atIPv4;
    address.V4 = networkOrder;
    return address;
}

TIPAddr IPv6Addr(const TIn6_addr& bytes) {
    TIPAddr address;
    address.Family = atIPv6;
    address.V6 = bytes;
    return address;
}

TIPAddrPair IPAddrPair(const TIPAddr& first, const TIPAddr& last) {
    return TIPAddrPair{first, last};
}

bool StrToIPAddr(const QString& text, TIPAddr& address) {
    // IPv4 is tried first; text with "." can never parse as IPv6, because "." is not a hexadecimal
    // digit. On failure `address` keeps its old value.
    auto parsed = ParseIPv4(text);
    if (!parsed)
        parsed = ParseIPv6(text);
    if (parsed)
        address = *parsed;
    return parsed.has_value();
}

QString IPAddrToStr(const TIPAddr& address) {
    switch (address.Family) {
    case atIPv4:
        // Prints, for example, 192.168.1.20.
        return QStringLiteral("%1.%2.%3.%4")
            .arg(V4Byte(address, 0))
            .arg(V4Byte(address, 1))
            .arg(V4Byte(address, 2))
            .arg(V4Byte(address, 3));
    case atIPv6:
        return IPv6ToStr(address);
    }
    // Any other Family value gives empty text.
    return {};
}

THWAddr StrToHWAddr(const QString& text) {
    QString digits = text;
    // The separators are removed in any mix and position, so "00-11-22-33-44-55", "0011.2233.4455"
    // and "00:11:22:33:44:55" all read alike.
    digits.remove(u'-').remove(u'.').remove(u':');
    if (digits.size() != 12)
        return NoHWAddr;
    THWAddr address;
    for (int i = 0; i < 6; ++i)
        address.Bytes[i] =
            static_cast<uint8_t>(ReadNumber(digits.mid(2 * i, 2), 16, 255).value_or(0));
    return address;
}

QString HWAddrToStr(const THWAddr& address, QChar separator) {
    QString text;
    for (size_t i = 0; i < address.Bytes.size(); ++i) {
        if (i > 0 && separator != QChar(0))
            text += separator;
        // Each byte is padded to two digits and upper-cased: 0x0a gives "0A".
        text += QStringLiteral("%1").arg(address.Bytes[i], 2, 16, QChar(u'0')).toUpper();
    }
    return text;
}

// 00:11:22:33:44:55 gives 0x001122334455.
uint64_t HWAddrToUInt64(const THWAddr& address) {
    uint64_t value = 0;
    for (uint8_t byte : address.Bytes)
        value = value << 8 | byte;
    return value;
}

bool SameIPAddr(const TIPAddr& a, const TIPAddr& b) {
    // Only a's family is checked as known; b must then carry the same one.
    return IsKnownFamily(a) && a.Family == b.Family && CompareSameFamily(a, b) == 0;
}

bool IPAddrLess(const TIPAddr& a, const TIPAddr& b) {
    if (!IsKnownFamily(a) || !IsKnownFamily(b))
        return false;
    // When the families differ, IPv4 sorts first; unknown families have already returned false in
    // both directions.
    if (a.Family != b.Family)
        return a.Family == atIPv4;
    return CompareSameFamily(a, b) < 0;
}

bool IPAddrGreater(const TIPAddr& a, const TIPAddr& b) {
    return IPAddrLess(b, a);
}

// Gives 0 for equal addresses and also for any pair with an unknown family.
int CompareIPAddr(const TIPAddr& a, const TIPAddr& b) {
    if (IPAddrGreater(a, b))
        return 1;
    return IPAddrLess(a, b) ? -1 : 0;
}

// Both bounds are inclusive: first <= address <= last, compared byte by byte.
bool IPAddrInRange(const TIPAddr& address, const TIPAddr& first, const TIPAddr& last) {
    return IsKnownFamily(address) && address.Family == first.Family &&
           address.Family == last.Family && CompareSameFamily(first, address) <= 0 &&
           CompareSameFamily(address, last) <= 0;
}

// A reversed pair, an unspecified end, or an end of unknown family fails; a mixed pair passes when
// First is IPv4 and Last is IPv6.
bool IsValidIPAddrPair(const TIPAddrPair& pair) {
    return !IsUnspecifiedIPAddr(pair.First) && !IsUnspecifiedIPAddr(pair.Last) &&
           (IPAddrLess(pair.First, pair.Last) || SameIPAddr(pair.First, pair.Last));
}

bool SameHWAddr(const THWAddr& a, const THWAddr& b) {
    return a.Bytes == b.Bytes;
}

bool IsZeroHWAddr(const THWAddr& address) {
    return SameHWAddr(address, NoHWAddr);
}

bool IsUnspecifiedIPAddr(const TIPAddr& address) {
    // Compares with a default TIPAddr, whose bytes are all 0, over the length of the address's own
    // family.
    return IsKnownFamily(address) && CompareSameFamily(address, TIPAddr()) == 0;
}

bool IsLoopbackIPAddr(const TIPAddr& address) {
    // Function-local statics, built on the first call.
    static const TIPAddr loopback4 = V4(127, 0, 0, 1);
    static const TIPAddr loopback6 = [] {
        TIn6_addr bytes{};
        bytes[15] = 1;
        return IPv6Addr(bytes);
    }();
    return SameIPAddr(address, loopback4) || SameIPAddr(address, loopback6);
}

bool IsPrivateIPAddr(const TIPAddr& address) {
    return InAnyRange(address, kPrivateRanges);
}

bool IsLinkLocalIPAddr(const TIPAddr& address) {
    return InAnyRange(address, kLinkLocalRanges);
}

bool IsBroadcastIPAddr(const TIPAddr& address) {
    switch (address.Family) {
    case atIPv4:
        // Byte 3 is the last dotted number.
        return V4Byte(address, 3) == 255;
    case atIPv6:
        // Checks bytes 0, 1 and 15 only; the twelve bytes between them are not read.
        return address.V6[0] == 0xFF && address.V6[1] == 0x02 && address.V6[15] == 0x01;
    }
    return false;
}

bool IsMulticastIPAddr(const TIPAddr& address) {
    switch (address.Family) {
    case atIPv4:
        // A first byte of 224 to 239 is the IPv4 multicast block.
        return V4Byte(address, 0) >= 224 && V4Byte(address, 0) <= 239;
    case atIPv6:
        return address.V6[0] == 0xFF;
    }
    return false;
}

bool IsPublicIPAddr(const TIPAddr& address) {
    return !IsUnspecifiedIPAddr(address) && !IsLoopbackIPAddr(address) &&
           !IsPrivateIPAddr(address) && !IsLinkLocalIPAddr(address) &&
           !IsBroadcastIPAddr(address) && !IsMulticastIPAddr(address);
}

QString TIfItem::GetDescription() const {
    return Description.isEmpty() ? Name : Description;
}

QString TIfItem::ToString() const {
    // GetSSID is called only for wireless interfaces.
    const QString ssid = Wireless ? GetSSID() : QString();
    if (ssid.isEmpty())
        return GetDescription();
    // Gives, for example, "Wireless LAN (wlan0) → Home".
    return QStringLiteral("%1 → %2").arg(GetDescription(), ssid);
}

// Searches linearly for an exact, case-sensitive name, and the first match wins. A new item comes
// from NewItem and is kept on the heap, so the reference survives later additions but not Clear or
// Refresh.
TIfItem& TIfList::FindOrAdd(const QString& name) {
    const auto found = std::find_if(fItems.begin(), fItems.end(),
                                    [&](const auto& item) { return item->Name == name; });
    if (found != fItems.end())
        return **found;
    return *fItems.emplace_back(NewItem(name));
}
