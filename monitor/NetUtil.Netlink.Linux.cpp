#include "NetUtil.Netlink.Linux.h"

#include "NetUtil.Descriptor.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace {

// Large enough for every block the kernel builds for a dump into a buffer of this size.
constexpr size_t kBlockSize = 32768;

// A netlink socket whose receives give up after the time-out; invalid when either failed.
TDescriptor OpenNetlinkSocket(int protocol) {
    TDescriptor socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol));
    const timeval timeout{kNetlinkReceiveTimeoutMs / 1000,
                          (kNetlinkReceiveTimeoutMs % 1000) * 1000};
    if (socket.Valid() &&
        setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0)
        return TDescriptor();
    return socket;
}

bool SendDumpRequest(int socket, uint16_t type, const void* body, size_t size) {
    std::vector<uint8_t> message(NLMSG_LENGTH(size));
    nlmsghdr header{};
    header.nlmsg_len = uint32_t(message.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT;
    std::memcpy(message.data(), &header, sizeof(header));
    std::memcpy(message.data() + NLMSG_HDRLEN, body, size);
    return send(socket, message.data(), message.size(), 0) == ssize_t(message.size());
}

} // namespace

void NetlinkDump(int protocol, uint16_t type, const void* body, size_t size,
                 const std::function<bool(const uint8_t*, size_t)>& block) {
    const TDescriptor socket = OpenNetlinkSocket(protocol);
    if (!socket.Valid() || !SendDumpRequest(socket.Get(), type, body, size))
        return;
    std::vector<uint8_t> buffer(kBlockSize);
    for (;;) {
        // MSG_TRUNC answers the datagram's whole length, so a block cut short shows.
        const ssize_t received = recv(socket.Get(), buffer.data(), buffer.size(), MSG_TRUNC);
        if (received <= 0 || size_t(received) > buffer.size() ||
            !block(buffer.data(), size_t(received)))
            return;
    }
}
