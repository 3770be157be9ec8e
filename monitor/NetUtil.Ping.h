#pragma once

#include "NetUtil.h"

#include <QString>

#include <cstdint>
#include <memory>

// One ICMP echo to an address with a time-out. An object is used by one thread at a time;
// several threads may ping at once with their own objects.
class TPing {
public:
    TPing() = default;
    virtual ~TPing() = default;
    TPing(const TPing&) = delete;
    TPing& operator=(const TPing&) = delete;

    // True when the address answered within timeoutMs. replyTimeMs receives the time
    // measured last (also when the answer is false), ttl the reply's TTL where known (0 for
    // echo sockets, which do not report it). False for an address of another family.
    virtual bool Ping(const TIPAddr& address, uint32_t timeoutMs, uint32_t& replyTimeMs,
                      int32_t& ttl) = 0;
    // Why the last Ping could send no echo at all (in English, a translation key); empty
    // when it could, whether or not an answer came.
    virtual QString CannotPingReason() const { return {}; }
    // The hardware address of a neighbour in a usable state (reachable, stale, delay or
    // probe) from the neighbour table of the address's family, on the interface of that
    // index (on any with 0: a link-local IPv6 router has the same address on every link);
    // false when there is none.
    virtual bool GetHWAddr(const TIPAddr& address, THWAddr& hwAddress, uint32_t ifIndex) = 0;
};

// A new pinger for this platform; the caller owns it.
std::unique_ptr<TPing> NewPing();
// One echo with a pinger made for it.
bool PingHost(const TIPAddr& address, uint32_t timeoutMs, uint32_t& replyTimeMs);
bool PingHost(const TIPAddr& address, uint32_t timeoutMs, uint32_t& replyTimeMs, int32_t& ttl);

// The hardware address of a neighbour (on the interface of that index, any with 0), through
// a pinger made for it.
bool ResolveHWAddr(const TIPAddr& address, THWAddr& hwAddress, uint32_t ifIndex = 0);

// Start-up of the network services: sets the soft limit of open files to the smaller of
// its hard limit and kOpenFileLimit (lowering a higher one too). main() calls it once.
inline constexpr uint64_t kOpenFileLimit = 10240;
void SetOpenFileLimit();

// The first PATH entry, in order, holding a file of that name, joined with it by "/";
// empty when none does.
QString FindInPath(const QString& programName);
