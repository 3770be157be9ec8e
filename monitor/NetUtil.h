#pragma once

#include <QString>

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

// Address family of a TIPAddr. The byte may hold another value; every function below then
// treats the record as no address at all.
enum TAddrType : uint8_t { atIPv4 = 0, atIPv6 = 1 };

using TIn6_addr = std::array<uint8_t, 16>;

// An IPv4 or IPv6 address. Every byte of the record is a member (no padding) and the
// constructors below zero it first, so equal addresses are equal byte for byte and
// connection tuples holding them may be hashed as raw bytes.
struct TIPAddr {
    TAddrType Family = atIPv4;
    uint8_t Reserved[3] = {};
    union {
        // Network byte order; bytes 4..15 stay 0.
        TIn6_addr V6{};
        uint32_t V4;
    };
};
static_assert(sizeof(TIPAddr) == 20, "TIPAddr must have no padding");

using THWBytes = std::array<uint8_t, 6>;

// An Ethernet hardware address, the first byte being the first one written in text.
struct THWAddr {
    THWBytes Bytes{};
};

// An inclusive range of addresses.
struct TIPAddrPair {
    TIPAddr First;
    TIPAddr Last;
};

using TIPAddrList = std::vector<TIPAddr>;
using TIPAddrPairList = std::vector<TIPAddrPair>;

inline constexpr THWAddr NoHWAddr{};
inline constexpr THWAddr BroadcastHWAddr{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

// Byte order of ports and IPv4 addresses.
constexpr uint16_t HostToNet16(uint16_t value) {
    return std::endian::native == std::endian::big ? value : __builtin_bswap16(value);
}
constexpr uint32_t HostToNet32(uint32_t value) {
    return std::endian::native == std::endian::big ? value : __builtin_bswap32(value);
}
constexpr uint16_t NetToHost16(uint16_t value) {
    return HostToNet16(value);
}
constexpr uint32_t NetToHost32(uint32_t value) {
    return HostToNet32(value);
}

// Construction and conversion.
TIPAddr IPv4Addr(uint32_t networkOrder);
TIPAddr IPv6Addr(const TIn6_addr& bytes);
TIPAddrPair IPAddrPair(const TIPAddr& first, const TIPAddr& last);
// Dotted IPv4 first (four decimal fields; more are not read), then IPv6 text (up to eight
// hexadecimal fields around one gap; no embedded IPv4); false (address undefined) when
// neither reads.
bool StrToIPAddr(const QString& text, TIPAddr& address);
// Dotted IPv4 or compressed lower-case IPv6; empty for any other family.
QString IPAddrToStr(const TIPAddr& address);
// Ignores "-", "." and ":"; NoHWAddr unless 12 characters remain, of which a pair that is
// not hexadecimal gives a 0 byte.
THWAddr StrToHWAddr(const QString& text);
// Upper-case hexadecimal pairs, `separator` between them unless it is NUL.
QString HWAddrToStr(const THWAddr& address, QChar separator);
// The six bytes as a 48-bit big-endian number.
uint64_t HWAddrToUInt64(const THWAddr& address);

// Comparison. Every IPv4 address sorts below every IPv6 address; another family value is
// equal to nothing and ordered against nothing.
bool SameIPAddr(const TIPAddr& a, const TIPAddr& b);
bool IPAddrLess(const TIPAddr& a, const TIPAddr& b);
bool IPAddrGreater(const TIPAddr& a, const TIPAddr& b);
// 1, -1 or 0.
int CompareIPAddr(const TIPAddr& a, const TIPAddr& b);
// All three of one family and first <= address <= last.
bool IPAddrInRange(const TIPAddr& address, const TIPAddr& first, const TIPAddr& last);
// Both ends specified, and First below Last (an IPv4 address is below every IPv6 one) or
// equal to it.
bool IsValidIPAddrPair(const TIPAddrPair& pair);
bool SameHWAddr(const THWAddr& a, const THWAddr& b);
bool IsZeroHWAddr(const THWAddr& address);

// Classification; each is false for a family value other than the two.
bool IsUnspecifiedIPAddr(const TIPAddr& address);
// Exactly 127.0.0.1 or ::1.
bool IsLoopbackIPAddr(const TIPAddr& address);
bool IsPrivateIPAddr(const TIPAddr& address);
bool IsLinkLocalIPAddr(const TIPAddr& address);
// IPv4: last dotted number 255 whatever the mask; IPv6: ff02::...:01.
bool IsBroadcastIPAddr(const TIPAddr& address);
bool IsMulticastIPAddr(const TIPAddr& address);
// None of the six kinds above: traffic to the outside world.
bool IsPublicIPAddr(const TIPAddr& address);

// One running, non-loopback interface of a snapshot.
class TIfItem {
public:
    explicit TIfItem(const QString& name) : Name(name) {}
    virtual ~TIfItem() = default;
    TIfItem(const TIfItem&) = delete;
    TIfItem& operator=(const TIfItem&) = delete;

    QString Name;
    // "Ethernet (name)", "Wireless LAN (name)" or empty.
    QString Description;
    uint32_t Index = 0;
    THWAddr HWAddr = NoHWAddr;
    bool Wireless = false;
    // The kernel's cumulative 64-bit counters.
    uint64_t RxBytes = 0;
    uint64_t TxBytes = 0;
    uint64_t RxPackets = 0;
    uint64_t TxPackets = 0;
    // Network byte order; IPv4Masks[i] is the netmask of IPv4Addrs[i].
    std::vector<uint32_t> IPv4Addrs;
    std::vector<uint32_t> IPv4Masks;
    std::vector<TIn6_addr> IPv6Addrs;
    // Default gateways through this interface, the IPv4 ones first.
    TIPAddrList Gateways;

    // Description, or Name when it is empty.
    QString GetDescription() const;
    // The network name of a wireless interface, or empty.
    virtual QString GetSSID() const = 0;
    // "description → SSID" for an associated wireless interface, else the description.
    virtual QString ToString() const;
};

// A snapshot of the running, non-loopback interfaces. Owns its items. Made by NewIfList.
class TIfList {
public:
    TIfList() = default;
    virtual ~TIfList() = default;
    TIfList(const TIfList&) = delete;
    TIfList& operator=(const TIfList&) = delete;

    // Clears the list and takes a new snapshot (the base only clears).
    virtual void Refresh() { Clear(); }
    // The item named exactly `name`, or a new empty one appended.
    TIfItem& FindOrAdd(const QString& name);
    void Clear() { fItems.clear(); }

    int Count() const { return static_cast<int>(fItems.size()); }
    TIfItem& operator[](int index) const { return *fItems.at(index); }
    auto begin() const { return fItems.begin(); }
    auto end() const { return fItems.end(); }

protected:
    // A new platform item for FindOrAdd.
    virtual std::unique_ptr<TIfItem> NewItem(const QString& name) const = 0;

private:
    std::vector<std::unique_ptr<TIfItem>> fItems;
};

// A fresh snapshot of this machine's interfaces; the caller owns it.
std::unique_ptr<TIfList> NewIfList();
