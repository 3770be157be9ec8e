#pragma once

// Bounded reading of netlink dumps: every message header and every attribute is checked
// against the bytes received before any of it is read.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

// Walks the messages of one received block and hands the body (the bytes after the header)
// of each message of `type` to visit(body, size); bodies shorter than `minBody` are skipped.
// False when the dump has ended: a message of another type (the closing NLMSG_DONE or an
// error) or a header whose length is below its own size or past the block. True when the
// block is used up and the next one is to be received.
template <class TVisit>
bool WalkNetlinkMessages(const uint8_t* data, size_t size, uint16_t type, size_t minBody,
                         TVisit&& visit) {
    size_t offset = 0;
    // The aligned step may pass the end of the block: compare by adding, never subtracting.
    while (offset + sizeof(nlmsghdr) <= size) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof(header));
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > size - offset ||
            header.nlmsg_type != type)
            return false;
        const size_t body = header.nlmsg_len - NLMSG_HDRLEN;
        if (body >= minBody)
            visit(data + offset + NLMSG_HDRLEN, body);
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return true;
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

// Opens a netlink datagram socket of `protocol`, sends it a dump request of `type` followed
// by `body`, then hands each received block to `block` until it answers false. A socket that
// cannot be opened, a failed send, a receive that fails or waits longer than
// kNetlinkReceiveTimeoutMs, or a block cut short by the buffer ends the dump early: the
// blocks handed over until then stay read.
void NetlinkDump(int protocol, uint16_t type, const void* body, size_t size,
                 const std::function<bool(const uint8_t*, size_t)>& block);

template <class TBody>
void NetlinkDump(int protocol, uint16_t type, const TBody& body,
                 const std::function<bool(const uint8_t*, size_t)>& block) {
    NetlinkDump(protocol, type, &body, sizeof(body), block);
}

constexpr int kNetlinkReceiveTimeoutMs = 2000;
