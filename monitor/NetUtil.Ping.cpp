/*
 * Creates a new platform pinger with NewPing on every call, so each ping or neighbour lookup owns
 * its own object and no state is shared between calls. FindInPath searches the PATH variable.
 */
#include "NetUtil.Ping.h"

#include <QFileInfo>

bool PingHost(const TIPAddr& address, uint32_t timeoutMs, uint32_t& replyTimeMs, int32_t& ttl) {
    return NewPing()->Ping(address, timeoutMs, replyTimeMs, ttl);
}

bool PingHost(const TIPAddr& address, uint32_t timeoutMs, uint32_t& replyTimeMs) {
    // The reply's TTL is received here and then dropped.
    int32_t ttl = 0;
    return PingHost(address, timeoutMs, replyTimeMs, ttl);
}

bool ResolveHWAddr(const TIPAddr& address, THWAddr& hwAddress, uint32_t ifIndex) {
    return NewPing()->GetHWAddr(address, hwAddress, ifIndex);
}

QString FindInPath(const QString& programName) {
    const QString path = qEnvironmentVariable("PATH");
    for (const QString& entry : path.split(QLatin1Char(':'))) {
        const QString candidate = entry + QLatin1Char('/') + programName;
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return {};
}
