#include "NetUtil.PhysMap.Linux.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr size_t kReceiveSize = 32768;
constexpr size_t kMessageHeaderSize = 16;
constexpr size_t kNeighbourHeaderSize = 12;

template <class T> T Read(const uint8_t* data) {
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

size_t Align4(size_t length) {
    return (length + 3) & ~size_t(3);
}

// The attributes of one neighbour message, after its two headers.
void ParseNeighbour(const uint8_t* data, size_t size, TPhysMap& map) {
    const uint8_t* header = data + kMessageHeaderSize;
    const int32_t ifIndex = Read<int32_t>(header + 4);
    const uint16_t state = Read<uint16_t>(header + 8);
    const uint8_t type = header[11];
    const bool usable =
        state == NUD_REACHABLE || state == NUD_STALE || state == NUD_DELAY || state == NUD_PROBE;
    if (!usable || type != RTN_UNICAST)
        return;
    TIPAddr address = IPv4Addr(0);
    THWAddr hwAddress = NoHWAddr;
    size_t offset = kMessageHeaderSize + kNeighbourHeaderSize;
    while (offset + 4 <= size) {
        const uint16_t length = Read<uint16_t>(data + offset);
        const uint16_t kind = Read<uint16_t>(data + offset + 2);
        if (length < 4 || offset + length > size)
            break;
        const uint8_t* value = data + offset + 4;
        if (kind == NDA_DST && length == 8) {
            address = IPv4Addr(Read<uint32_t>(value));
        } else if (kind == NDA_DST && length == 20) {
            TIn6_addr bytes;
            std::memcpy(bytes.data(), value, bytes.size());
            address = IPv6Addr(bytes);
        } else if (kind == NDA_LLADDR && length >= 4 + 6) {
            std::memcpy(hwAddress.Bytes.data(), value, hwAddress.Bytes.size());
        }
        offset += Align4(length);
    }
    map.Add(address, hwAddress, ifIndex);
}

class TNetlinkSocket {
public:
    TNetlinkSocket() : fDescriptor(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~TNetlinkSocket() {
        if (fDescriptor >= 0)
            close(fDescriptor);
    }
    TNetlinkSocket(const TNetlinkSocket&) = delete;
    TNetlinkSocket& operator=(const TNetlinkSocket&) = delete;
    int Get() const { return fDescriptor; }

private:
    int fDescriptor;
};

bool SendDumpRequest(int descriptor, TAddrType family) {
    uint8_t request[kMessageHeaderSize + kNeighbourHeaderSize] = {};
    const uint32_t length = sizeof request;
    const uint16_t type = RTM_GETNEIGH;
    const uint16_t flags = NLM_F_REQUEST | NLM_F_ROOT;
    std::memcpy(request, &length, 4);
    std::memcpy(request + 4, &type, 2);
    std::memcpy(request + 6, &flags, 2);
    request[kMessageHeaderSize] = family == atIPv4 ? AF_INET : AF_INET6;
    return send(descriptor, request, sizeof request, 0) == static_cast<ssize_t>(sizeof request);
}

} // namespace

bool ParseNeighbourMessages(const uint8_t* data, size_t size, TPhysMap& map) {
    size_t offset = 0;
    while (offset + kMessageHeaderSize <= size) {
        const uint32_t length = Read<uint32_t>(data + offset);
        const uint16_t type = Read<uint16_t>(data + offset + 4);
        if (type != RTM_NEWNEIGH || length < kMessageHeaderSize + kNeighbourHeaderSize ||
            length > size - offset)
            return false;
        ParseNeighbour(data + offset, length, map);
        offset += Align4(length);
    }
    return true;
}

void TPlatformPhysMap::Fill() {
    const TNetlinkSocket socket;
    if (socket.Get() < 0 || !SendDumpRequest(socket.Get(), Family))
        return;
    std::vector<uint8_t> buffer(kReceiveSize);
    for (;;) {
        const ssize_t size = recv(socket.Get(), buffer.data(), buffer.size(), 0);
        if (size <= 0 || !ParseNeighbourMessages(buffer.data(), static_cast<size_t>(size), *this))
            return;
    }
}
