// Neighbour-table netlink replies, as one received datagram. Every neighbour kept comes, in
// order, from a usable unicast entry (reachable, stale, delay or probe) and carries that
// entry's interface, a destination and a hardware address of its own.
#include "FuzzCheck.h"
#include "NetUtil.Netlink.Linux.h"
#include "NetUtil.PhysMap.Linux.h"

#include <linux/neighbour.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Fill does nothing, so the map holds only the items ParseNeighbourMessages puts into it.
class TCollectingMap final : public TPhysMap {
public:
    void Fill() override {}
};

struct TEntry {
    ndmsg Header;
    const uint8_t* Attributes;
    size_t Size;
};

// A neighbour entry qualifies only in one of four NUD states and as unicast; any other entry must
// never reach the map.
bool Usable(const ndmsg& header) {
    return (header.ndm_state == NUD_REACHABLE || header.ndm_state == NUD_STALE ||
            header.ndm_state == NUD_DELAY || header.ndm_state == NUD_PROBE) &&
           header.ndm_type == RTN_UNICAST;
}

// Compares by family: 4 bytes for IPv4 and 16 for IPv6; a value of any other length never matches.
bool Holds(const uint8_t* value, size_t length, const TIPAddr& address) {
    return address.Family == atIPv4
               ? length == 4 && std::memcmp(value, &address.V4, 4) == 0
               : length == 16 && std::memcmp(value, address.V6.data(), 16) == 0;
}

// True when the entry has a destination equal to the item's address, a link-layer address whose
// first 6 bytes equal the item's, and the same interface index.
bool Carries(const TEntry& entry, const TPhysMapItem& item) {
    bool destination = false, hardware = false;
    const auto visit = [&](uint16_t kind, const uint8_t* value, size_t length) {
        if (kind == NDA_DST)
            destination |= Holds(value, length, item.Addr);
        else if (kind == NDA_LLADDR)
            hardware |= length >= 6 && std::memcmp(value, item.HWAddr.Bytes.data(), 6) == 0;
    };
    WalkNetlinkAttributes(entry.Attributes, entry.Size, visit);
    return destination && hardware && entry.Header.ndm_ifindex == item.IfIndex;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> datagram(data, data + size);
    TCollectingMap map;
    ParseNeighbourMessages(datagram.data(), datagram.size(), map);
    std::vector<TEntry> usable;
    WalkNetlinkMessages(datagram.data(), datagram.size(), RTM_NEWNEIGH, sizeof(ndmsg),
                        [&](const uint8_t* body, size_t length) {
                            TEntry entry{{}, body + sizeof(ndmsg), length - sizeof(ndmsg)};
                            // Copied out with memcpy, so reading the header does not depend on the
                            // body's alignment.
                            std::memcpy(&entry.Header, body, sizeof(ndmsg));
                            if (Usable(entry.Header))
                                usable.push_back(entry);
                        });
    // Each item must match a usable entry later than the one before it, so the map keeps datagram
    // order and no entry backs two items.
    auto next = usable.begin();
    for (const TPhysMapItem& item : map) {
        FuzzCheck(!IsUnspecifiedIPAddr(item.Addr) && !IsZeroHWAddr(item.HWAddr));
        while (next != usable.end() && !Carries(*next, item))
            ++next;
        FuzzCheck(next != usable.end());
        ++next;
    }
    return 0;
}
