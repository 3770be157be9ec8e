#pragma once

#include "NetUtil.Ping.h"

#include <QStringList>

// The "ping" program found on PATH when first asked; empty when there is none.
const QString& PingProgram();

// Why no echo can be sent: the system refuses echo sockets and no program can be run.
inline constexpr const char* kNoPingPermission =
    "No permission to send pings, and no ping program was found";
inline constexpr const char* kPingProgramFailed = "The ping program could not be started";

struct TPingOptions {
    // Try an unprivileged ICMP echo socket first; without one (or when the system refuses
    // it) the program runs.
    bool UseEchoSocket = true;
    // The program run instead; empty: no fallback.
    QString Program = PingProgram();
};

// Pings over an unprivileged ICMP (ICMPv6) datagram socket and, when the system refuses
// one, through the external program.
class TPlatformPing final : public TPing {
public:
    explicit TPlatformPing(TPingOptions options = {});
    ~TPlatformPing() override;
    bool Ping(const TIPAddr& address, uint32_t timeoutMs, uint32_t& replyTimeMs,
              int32_t& ttl) override;
    QString CannotPingReason() const override;
    bool GetHWAddr(const TIPAddr& address, THWAddr& hwAddress, uint32_t ifIndex) override;

private:
    class TICMPSender;
    std::unique_ptr<TICMPSender> fSender;
};

// The program's arguments: family, one echo, the time-out in whole seconds rounded up,
// the address.
QStringList PingProgramArguments(const TIPAddr& address, uint32_t timeoutMs);
// Reads TTL and whole milliseconds from the first line of the program's output that
// reports a reply; false when none does.
bool ParsePingOutput(const QString& output, uint32_t& replyTimeMs, int32_t& ttl);
// The 72-byte echo request with the sequence in network byte order; the kernel fills in
// the identifier and the checksum.
QByteArray EchoRequest(TAddrType family, uint16_t sequence);
