/*
 * Wraps netlink sockets for the socket-diagnostics and routing families. TNetlinkSocket opens its
 * descriptor on demand, sends one request and receives whole datagrams into a buffer of
 * fBlockSize. Dump keeps receiving until the block reader says stop, while Ask reads one reply.
 * Any send or receive failure drops the descriptor, so the next call opens a new one. Link notices
 * and 64-bit link counters are parsed from routing messages. TLinkStatsReader drops its socket
 * when a dump breaks off, and TRouteChangeWatch drains a non-blocking socket bound to routing
 * multicast groups.
 */
#include "NetUtil.Netlink.Linux.h"

#include <algorithm>
#include <cerrno>
#include <linux/if_link.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

// A netlink socket whose receives give up after the time-out; invalid when either failed.
TDescriptor OpenNetlinkSocket(int protocol) {
    TDescriptor socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol));
    // The millisecond time-out is split into seconds and microseconds. For example, 1500 gives {1,
    // 500000}.
    const timeval timeout{kNetlinkReceiveTimeoutMs / 1000,
                          (kNetlinkReceiveTimeoutMs % 1000) * 1000};
    // If the time-out cannot be set, the socket is given up, so a receive can never block without
    // end.
    if (socket.Valid() &&
        setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0)
        return TDescriptor();
    return socket;
}

bool SendRequest(int socket, uint16_t type, uint16_t flags, const void* body, size_t size) {
    // NLMSG_LENGTH is the aligned header length plus the body size. The body is copied right
    // behind NLMSG_HDRLEN.
    std::vector<uint8_t> message(NLMSG_LENGTH(size));
    nlmsghdr header{};
    header.nlmsg_len = uint32_t(message.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    std::memcpy(message.data(), &header, sizeof(header));
    std::memcpy(message.data() + NLMSG_HDRLEN, body, size);
    // A partial send counts as a failure.
    return send(socket, message.data(), message.size(), 0) == ssize_t(message.size());
}

// The first four counters of the kernel's rtnl_link_stats64, in its order.
struct TStats64Head {
    // The fields mirror the first four of rtnl_link_stats64: packets come before bytes.
    // TLinkCounters is filled bytes first.
    uint64_t RxPackets;
    uint64_t TxPackets;
    uint64_t RxBytes;
    uint64_t TxBytes;
};

TLinkNotice LinkNotice(uint16_t type, const uint8_t* body, size_t size) {
    ifinfomsg link;
    // Callers pass a body of at least sizeof(ifinfomsg); ReadLinkNotices checks this.
    std::memcpy(&link, body, sizeof(link));
    TLinkNotice notice;
    notice.Deleted = type == RTM_DELLINK;
    // The kernel announces a link that registers as changed in every respect.
    notice.Registered = !notice.Deleted && link.ifi_change == ~0U;
    notice.Index = uint32_t(link.ifi_index);
    // Attributes start at the aligned end of ifinfomsg. A body with nothing behind it yields only
    // index and flags.
    const size_t attributes = NLMSG_ALIGN(sizeof(link));
    if (size <= attributes)
        return notice;
    WalkNetlinkAttributes(
        body + attributes, size - attributes,
        [&](uint16_t kind, const uint8_t* value, size_t length) {
            // The mask strips the nested and byte-order flag bits from the attribute type.
            switch (kind & NLA_TYPE_MASK) {
            case IFLA_NEW_NETNSID:
                notice.Moved = true;
                break;
            case IFLA_IFNAME:
                // strnlen bounds the name by the attribute length, so a name without a terminating
                // zero is still read within it.
                notice.Name.assign(reinterpret_cast<const char*>(value),
                                   strnlen(reinterpret_cast<const char*>(value), length));
                break;
            case IFLA_ADDRESS:
                // At most HWAddr's size is copied. A shorter address leaves the remaining bytes as
                // they were.
                std::memcpy(notice.HWAddr.data(), value, std::min(length, notice.HWAddr.size()));
                break;
            case IFLA_STATS64:
                // A shorter stats attribute is ignored and leaves Counters unset.
                if (length >= sizeof(TStats64Head)) {
                    TStats64Head stats;
                    std::memcpy(&stats, value, sizeof(stats));
                    notice.Counters = TLinkCounters{stats.RxBytes, stats.TxBytes, stats.RxPackets,
                                                    stats.TxPackets};
                }
                break;
            default:
                break;
            }
        });
    return notice;
}

void AddLinkStats(const uint8_t* body, size_t size, std::vector<TLinkStats>& links) {
    if_stats_msg message;
    // WalkNetlinkBlock is given sizeof(if_stats_msg) as the least body size, so this copy stays
    // within the body.
    std::memcpy(&message, body, sizeof(message));
    const size_t attributes = NLMSG_ALIGN(sizeof(message));
    if (size < attributes)
        return;
    WalkNetlinkAttributes(body + attributes, size - attributes,
                          [&](uint16_t type, const uint8_t* value, size_t length) {
                              // Each 64-bit link counters attribute adds one entry, under the
                              // message's interface index.
                              if (type != IFLA_STATS_LINK_64 || length < sizeof(TStats64Head))
                                  return;
                              TStats64Head stats;
                              std::memcpy(&stats, value, sizeof(stats));
                              links.push_back({message.ifindex, stats.RxBytes, stats.TxBytes,
                                               stats.RxPackets, stats.TxPackets});
                          });
}

} // namespace

bool TNetlinkSocket::Send(uint16_t type, uint16_t flags, const void* body, size_t size) {
    if (!fSocket.Valid())
        fSocket = OpenNetlinkSocket(fProtocol);
    if (!fSocket.Valid() || !SendRequest(fSocket.Get(), type, flags, body, size)) {
        Drop();
        return false;
    }
    // The buffer is sized before every request, so Receive always has fBlockSize bytes to fill.
    fBuffer.resize(fBlockSize);
    return true;
}

size_t TNetlinkSocket::Receive() {
    // MSG_TRUNC answers the datagram's whole length, so a block cut short shows.
    const ssize_t received = recv(fSocket.Get(), fBuffer.data(), fBuffer.size(), MSG_TRUNC);
    // A time-out, an error, an empty read or a datagram larger than the buffer all drop the socket
    // and return 0.
    if (received > 0 && size_t(received) <= fBuffer.size())
        return size_t(received);
    Drop();
    return 0;
}

bool TNetlinkSocket::Dump(uint16_t type, const void* body, size_t size,
                          const TNetlinkBlockReader& block) {
    // NLM_F_ROOT asks for every entry instead of one.
    if (!Send(type, NLM_F_REQUEST | NLM_F_ROOT, body, size))
        return false;
    for (;;) {
        const size_t received = Receive();
        if (received == 0)
            return false;
        // Returns true once the reader stops the dump, and false only when sending or receiving
        // failed.
        if (!block(fBuffer.data(), received))
            return true;
    }
}

bool TNetlinkSocket::Ask(uint16_t type, const void* body, size_t size,
                         const TNetlinkBlockReader& answer) {
    if (!Send(type, NLM_F_REQUEST, body, size))
        return false;
    const size_t received = Receive();
    if (received == 0)
        return false;
    // Only one datagram is read, and the reader's result is not used.
    answer(fBuffer.data(), received);
    return true;
}

void NetlinkDump(int protocol, uint16_t type, const void* body, size_t size,
                 const TNetlinkBlockReader& block) {
    // Each dump uses a socket of its own, opened and given up within this call.
    TNetlinkSocket(protocol).Dump(type, body, size, block);
}

TNetlinkBlockEnd ReadLinkStatsMessages(const uint8_t* data, size_t size,
                                       std::vector<TLinkStats>& links) {
    return WalkNetlinkBlock(
        data, size, RTM_NEWSTATS, sizeof(if_stats_msg),
        [&](const uint8_t* body, size_t length) { AddLinkStats(body, length, links); });
}

void ReadLinkNotices(const uint8_t* data, size_t size, std::vector<TLinkNotice>& notices) {
    // Returning true walks on past messages of any other type.
    WalkNetlinkHeaders(data, size, [&](const nlmsghdr& header, const uint8_t* body, size_t length) {
        const bool link = header.nlmsg_type == RTM_NEWLINK || header.nlmsg_type == RTM_DELLINK;
        if (link && length >= sizeof(ifinfomsg)) {
            ifinfomsg message;
            std::memcpy(&message, body, sizeof(message));
            // Only family-independent link messages (AF_UNSPEC) are turned into notices.
            if (message.ifi_family == AF_UNSPEC)
                notices.push_back(LinkNotice(header.nlmsg_type, body, length));
        }
        return true;
    });
}

bool TLinkStatsReader::Read(std::vector<TLinkStats>& links) {
    links.clear();
    if_stats_msg request{};
    // The filter asks only for the 64-bit link counters.
    request.filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
    // end starts as Broken, so a request that could not be sent, where the reader never ran, also
    // counts as broken off.
    TNetlinkBlockEnd end = TNetlinkBlockEnd::Broken;
    const bool received = fSocket.Dump(RTM_GETSTATS, &request, sizeof(request),
                                       [&](const uint8_t* block, size_t size) {
                                           end = ReadLinkStatsMessages(block, size, links);
                                           return end == TNetlinkBlockEnd::More;
                                       });
    // Done means the kernel ended the dump, and the result tells whether every receive worked. A
    // failed receive in the middle leaves More and falls through to the drop.
    if (end == TNetlinkBlockEnd::Done)
        return received;
    // Broken off: what the kernel still holds of this dump must not reach the next one.
    fSocket.Drop();
    return false;
}

TRouteChangeWatch::TRouteChangeWatch(uint32_t groups)
    : fSocket(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE)),
      fBuffer(8192) {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    // If bind fails, the socket is given up and Changed then always reports a change.
    if (fSocket.Valid() &&
        ::bind(fSocket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fSocket = TDescriptor();
}

bool TRouteChangeWatch::Changed(const std::function<void(const uint8_t*, size_t)>& notices) {
    // Without a socket nothing can be watched, so callers are told to re-read every time.
    if (!fSocket.Valid())
        return true;
    bool changed = false;
    for (;;) {
        const ssize_t received = ::recv(fSocket.Get(), fBuffer.data(), fBuffer.size(), 0);
        if (received > 0) {
            changed = true;
            if (notices)
                notices(fBuffer.data(), size_t(received));
        } else if (received < 0 && errno == ENOBUFS) {
            changed = true;
        } else if (!(received < 0 && errno == EINTR)) {
            return changed;
        }
    }
}
