#pragma once

// Bounded reading of netlink dumps: every message header and every attribute is checked
// against the bytes received before any of it is read.

#include "NetUtil.Counters.h"
#include "NetUtil.Descriptor.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

// How the walk of one received block ended.
enum class TNetlinkBlockEnd {
    // Used up: the next block is to be received.
    More,
    // At the dump's closing NLMSG_DONE.
    Done,
    // At an error, a message of another type or a header whose length is below its own size
    // or past the block.
    Broken,
};

// Hands the header and body (the bytes after the header) of each message of one received
// block to visit(header, body, size) until it answers false. False when a header's length is
// below its own size or past the block.
template <class TVisit> bool WalkNetlinkHeaders(const uint8_t* data, size_t size, TVisit&& visit) {
    size_t offset = 0;
    // The aligned step may pass the end of the block: compare by adding, never subtracting.
    while (offset + sizeof(nlmsghdr) <= size) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof(header));
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > size - offset)
            return false;
        if (!visit(header, data + offset + NLMSG_HDRLEN, size_t(header.nlmsg_len) - NLMSG_HDRLEN))
            return true;
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return true;
}

// Walks the messages of one received block and hands the body of each message of `type` to
// visit(body, size); bodies shorter than `minBody` are skipped.
template <class TVisit>
TNetlinkBlockEnd WalkNetlinkBlock(const uint8_t* data, size_t size, uint16_t type, size_t minBody,
                                  TVisit&& visit) {
    TNetlinkBlockEnd end = TNetlinkBlockEnd::More;
    const bool whole = WalkNetlinkHeaders(
        data, size, [&](const nlmsghdr& header, const uint8_t* body, size_t length) {
            if (header.nlmsg_type != type) {
                end = header.nlmsg_type == NLMSG_DONE ? TNetlinkBlockEnd::Done
                                                      : TNetlinkBlockEnd::Broken;
                return false;
            }
            if (length >= minBody)
                visit(body, length);
            return true;
        });
    return whole ? end : TNetlinkBlockEnd::Broken;
}

// WalkNetlinkBlock that answers only whether the next block is to be received.
template <class TVisit>
bool WalkNetlinkMessages(const uint8_t* data, size_t size, uint16_t type, size_t minBody,
                         TVisit&& visit) {
    return WalkNetlinkBlock(data, size, type, minBody, std::forward<TVisit>(visit)) ==
           TNetlinkBlockEnd::More;
}

// Hands each attribute of an attribute area to visit(type, value, length). An attribute
// whose length is below its header or past the area ends the walk.
template <class TVisit>
void WalkNetlinkAttributes(const uint8_t* data, size_t size, TVisit&& visit) {
    size_t offset = 0;
    while (offset + sizeof(rtattr) <= size) {
        rtattr attribute;
        std::memcpy(&attribute, data + offset, sizeof(attribute));
        if (attribute.rta_len < RTA_LENGTH(0) || attribute.rta_len > size - offset)
            return;
        visit(attribute.rta_type, data + offset + RTA_LENGTH(0),
              size_t(attribute.rta_len) - RTA_LENGTH(0));
        offset += RTA_ALIGN(attribute.rta_len);
    }
}

using TNetlinkBlockReader = std::function<bool(const uint8_t*, size_t)>;

// Large enough for every block the kernel builds for a dump into a buffer of this size.
constexpr size_t kNetlinkBlockSize = 32768;
// The smallest block a dump may be read in: the kernel builds each block in a buffer of the
// receiving size, one this size from its small-object caches, one of kNetlinkBlockSize from
// fresh pages, which costs a reader once a second more than the rest of its read.
constexpr size_t kSmallNetlinkBlockSize = 4096;

// A netlink datagram socket of one protocol, kept open for one dump after another.
class TNetlinkSocket {
public:
    explicit TNetlinkSocket(int protocol, size_t blockSize = kNetlinkBlockSize)
        : fProtocol(protocol), fBlockSize(blockSize) {}

    // Sends a dump request of `type` followed by `body`, then hands each received block to
    // `block` until it answers false. False when the socket cannot be opened, the send fails,
    // or a receive fails, waits longer than kNetlinkReceiveTimeoutMs or is cut short by the
    // buffer: the blocks handed over until then stay read, and the socket is closed.
    bool Dump(uint16_t type, const void* body, size_t size, const TNetlinkBlockReader& block);
    // Sends a request of `type` (one object, not a dump) followed by `body` and hands the
    // kernel's one answer to `answer`. False as for Dump.
    bool Ask(uint16_t type, const void* body, size_t size, const TNetlinkBlockReader& answer);
    // Closes the socket, with what a dump left unread; the next dump opens a new one.
    void Drop() { fSocket = TDescriptor(); }

private:
    // Sends the request; false (the socket closed) when it cannot.
    bool Send(uint16_t type, uint16_t flags, const void* body, size_t size);
    // Receives one block into fBuffer; its size, or 0 (the socket closed) when it cannot.
    size_t Receive();

    int fProtocol;
    size_t fBlockSize;
    TDescriptor fSocket;
    std::vector<uint8_t> fBuffer;
};

// A dump on a socket of its own, closed again afterwards.
void NetlinkDump(int protocol, uint16_t type, const void* body, size_t size,
                 const TNetlinkBlockReader& block);

template <class TBody>
void NetlinkDump(int protocol, uint16_t type, const TBody& body, const TNetlinkBlockReader& block) {
    NetlinkDump(protocol, type, &body, sizeof(body), block);
}

constexpr int kNetlinkReceiveTimeoutMs = 2000;

// The notices that can change what an interface snapshot lists: links, their addresses and
// the IPv4 routes (gateways).
constexpr uint32_t kInterfaceChangeGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE;

// A route netlink socket subscribed to the kernel's change notices of `groups` (RTMGRP_*).
class TRouteChangeWatch {
public:
    explicit TRouteChangeWatch(uint32_t groups);

    // True when a notice arrived since the last call, or when changes cannot be watched (or
    // notices were lost). Hands each block of notices to `notices` when given.
    bool Changed(const std::function<void(const uint8_t*, size_t)>& notices = nullptr);

private:
    TDescriptor fSocket;
    std::vector<uint8_t> fBuffer;
};

// The 64-bit byte and packet counters of one link, as a link statistics dump gives them.
struct TLinkStats {
    uint32_t Index = 0;
    uint64_t RxBytes = 0;
    uint64_t TxBytes = 0;
    uint64_t RxPackets = 0;
    uint64_t TxPackets = 0;

    bool operator==(const TLinkStats&) const = default;
    TLinkCounters Counters() const { return {RxBytes, TxBytes, RxPackets, TxPackets}; }
};

// Appends the links of one received block of a link statistics dump (RTM_NEWSTATS messages
// with their IFLA_STATS_LINK_64 attribute) to `links`; a message without whole 64-bit
// statistics adds nothing. Answers how the block ended.
TNetlinkBlockEnd ReadLinkStatsMessages(const uint8_t* data, size_t size,
                                       std::vector<TLinkStats>& links);

// What a link notice of the kernel (RTM_NEWLINK or RTM_DELLINK) tells of the link.
struct TLinkNotice {
    bool Deleted = false;
    // A deletion that names the network namespace the link moved to.
    bool Moved = false;
    // A link's first notice in this namespace: made here, or moved in.
    bool Registered = false;
    uint32_t Index = 0;
    std::string Name;
    // The first six bytes of the link-layer address; zeros without one.
    std::array<uint8_t, 6> HWAddr{};
    // The counters as of the notice, when it holds them whole.
    std::optional<TLinkCounters> Counters;
};

// Appends the link notices of one received block of notices to `notices`. Notices of other
// kinds, and those of a family other than AF_UNSPEC (a bridge port's), are skipped.
void ReadLinkNotices(const uint8_t* data, size_t size, std::vector<TLinkNotice>& notices);

// One link statistics dump per call on a socket kept open, received in blocks of the size.
class TLinkStatsReader {
public:
    explicit TLinkStatsReader(size_t blockSize = kNetlinkBlockSize)
        : fSocket(NETLINK_ROUTE, blockSize) {}
    // Every link of the network namespace in the kernel's order; false unless the dump was
    // read to its end.
    bool Read(std::vector<TLinkStats>& links);

private:
    TNetlinkSocket fSocket;
};
