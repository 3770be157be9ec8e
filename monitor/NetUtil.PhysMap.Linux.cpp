/*
 * Fills a neighbour map from a routing netlink dump of the kernel's neighbour table for the map's
 * family. Fill sends an RTM_GETNEIGH request through NetlinkDump and hands each received block to
 * ParseNeighbourMessages. That walks the RTM_NEWNEIGH bodies at least a neighbour header long and
 * passes each to ParseNeighbour. ParseNeighbour keeps usable unicast entries, reads the
 * destination and link-layer address from the attributes and adds them with TPhysMap::Add.
 */
#include "NetUtil.PhysMap.Linux.h"

#include "NetUtil.Netlink.Linux.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

namespace {

// The size of the neighbour header (ndmsg): interface index at 4, state at 8, type at 11. Shorter
// bodies are skipped by the walk, so the fixed reads below stay inside the body.
constexpr size_t kNeighbourHeaderSize = 12;

// Copies the bytes, so an unaligned position inside the received block can be read.
template <class T> T Read(const uint8_t* data) {
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// One neighbour message's body: its neighbour header, then its attributes.
void ParseNeighbour(const uint8_t* body, size_t size, TPhysMap& map) {
    const int32_t ifIndex = Read<int32_t>(body + 4);
    const uint16_t state = Read<uint16_t>(body + 8);
    const uint8_t type = body[11];
    const bool usable =
        state == NUD_REACHABLE || state == NUD_STALE || state == NUD_DELAY || state == NUD_PROBE;
    if (!usable || type != RTN_UNICAST)
        return;
    // Both stay zero unless an attribute sets them, and Add then drops the entry.
    TIPAddr address = IPv4Addr(0);
    THWAddr hwAddress = NoHWAddr;
    WalkNetlinkAttributes(body + kNeighbourHeaderSize, size - kNeighbourHeaderSize,
                          [&](uint16_t kind, const uint8_t* value, size_t length) {
                              if (kind == NDA_DST && length == 4) {
                                  address = IPv4Addr(Read<uint32_t>(value));
                              } else if (kind == NDA_DST && length == 16) {
                                  TIn6_addr bytes;
                                  std::memcpy(bytes.data(), value, bytes.size());
                                  address = IPv6Addr(bytes);
                              } else if (kind == NDA_LLADDR && length >= 6) {
                                  // A value of at least six bytes fills the hardware address from
                                  // its start; any further bytes are not kept.
                                  std::memcpy(hwAddress.Bytes.data(), value,
                                              hwAddress.Bytes.size());
                              }
                          });
    map.Add(address, hwAddress, ifIndex);
}

} // namespace

bool ParseNeighbourMessages(const uint8_t* data, size_t size, TPhysMap& map) {
    return WalkNetlinkMessages(
        data, size, RTM_NEWNEIGH, kNeighbourHeaderSize,
        [&](const uint8_t* body, size_t length) { ParseNeighbour(body, length, map); });
}

void TPlatformPhysMap::Fill() {
    ndmsg request{};
    // Any family but atIPv4 asks for the IPv6 table.
    request.ndm_family = Family == atIPv4 ? AF_INET : AF_INET6;
    NetlinkDump(NETLINK_ROUTE, RTM_GETNEIGH, request, [this](const uint8_t* block, size_t size) {
        return ParseNeighbourMessages(block, size, *this);
    });
}
