/*
 * Pings one address and looks up hardware addresses on Linux. Ping first tries an unprivileged
 * ICMP or ICMPv6 datagram socket: it sends a 72-byte echo request whose sequence comes from a
 * per-family counter shared by all threads, then waits for the reply carrying that sequence. When
 * no such socket opens, or the option is off, it runs the ping program once and reads reply time
 * and TTL from its output. GetHWAddr reads a fresh neighbour table and looks for the address
 * there.
 */
#include "NetUtil.Ping.Linux.h"

#include "NetUtil.Descriptor.h"
#include "NetUtil.PhysMap.Linux.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

namespace {

// An 8-byte ICMP header followed by the payload; the reply buffer in AwaitReply has this size too,
// so a longer reply is cut to it.
constexpr int kEchoSize = 72;
constexpr int kPayloadSize = kEchoSize - 8;
// How long the program may run beyond its own time-out before it is stopped.
constexpr int kProgramGraceMs = 5000;

// Echo sequence counters of IPv4 and IPv6, shared by every thread.
std::atomic<uint32_t> gSequence[2];

int64_t MonotonicMs() {
    using namespace std::chrono;
    // A steady clock, so a change of wall time cannot shorten or stretch the waits measured with
    // it.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool SetReceiveTimeout(int descriptor, uint32_t timeoutMs) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeoutMs / 1000);
    // Example: 2500 ms gives 2 s and 500000 µs.
    value.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
    return setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

bool SendEcho(int descriptor, const TIPAddr& address, uint16_t sequence) {
    const QByteArray request = EchoRequest(address.Family, sequence);
    if (address.Family == atIPv4) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = address.V4;
        // True only when the whole request went out as one datagram.
        return sendto(descriptor, request.constData(), request.size(), 0,
                      reinterpret_cast<const sockaddr*>(&target), sizeof target) == request.size();
    }
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    std::copy(address.V6.begin(), address.V6.end(), target.sin6_addr.s6_addr);
    return sendto(descriptor, request.constData(), request.size(), 0,
                  reinterpret_cast<const sockaddr*>(&target), sizeof target) == request.size();
}

bool IsReplyTo(const uint8_t* reply, ssize_t size, TAddrType family, uint16_t sequence) {
    // Echo reply types are 0 for ICMP and 129 for ICMPv6, with code 0; bytes 6 and 7 hold the
    // sequence high byte first, as EchoRequest wrote it.
    const uint8_t replyType = family == atIPv4 ? 0 : 129;
    return size >= 8 && reply[0] == replyType && reply[1] == 0 &&
           reply[6] == static_cast<uint8_t>(sequence >> 8) &&
           reply[7] == static_cast<uint8_t>(sequence & 0xFF);
}

// Waits for the reply carrying the sequence; replies to other echoes are skipped within
// the remaining time.
bool AwaitReply(int descriptor, TAddrType family, uint16_t sequence, uint32_t timeoutMs,
                uint32_t& replyTimeMs) {
    const int64_t start = MonotonicMs();
    // A receive time-out of 0 would wait for ever.
    uint32_t waitMs = std::max<uint32_t>(timeoutMs, 1);
    if (!SetReceiveTimeout(descriptor, waitMs))
        return false;
    for (;;) {
        uint8_t reply[kEchoSize];
        const ssize_t size = recv(descriptor, reply, sizeof reply, 0);
        // Taken before the result is checked, so the caller gets the elapsed time on failure too.
        replyTimeMs = static_cast<uint32_t>(MonotonicMs() - start);
        // An expired receive time-out also ends here, as a failed recv.
        if (size < 0)
            return false;
        if (IsReplyTo(reply, size, family, sequence))
            return true;
        // Example: with timeoutMs 1000, a foreign reply at 300 ms makes the next wait 700 ms; one
        // at 1000 ms or later ends the wait.
        if (replyTimeMs >= timeoutMs)
            return false;
        if (timeoutMs - replyTimeMs != waitMs) {
            waitMs = timeoutMs - replyTimeMs;
            if (!SetReceiveTimeout(descriptor, waitMs))
                return false;
        }
    }
}

} // namespace

QByteArray EchoRequest(TAddrType family, uint16_t sequence) {
    QByteArray request(kEchoSize, '\0');
    // Type 8 is the ICMP echo request, 128 the ICMPv6 one; the code stays 0.
    request[0] = static_cast<char>(family == atIPv4 ? 8 : 128);
    request[6] = static_cast<char>(sequence >> 8);
    request[7] = static_cast<char>(sequence & 0xFF);
    // 64 payload bytes cycling through the letters A to Z.
    for (int i = 0; i < kPayloadSize; ++i)
        request[8 + i] = static_cast<char>('A' + i % 26);
    return request;
}

QStringList PingProgramArguments(const TIPAddr& address, uint32_t timeoutMs) {
    // -W 0 would let the program wait for ever.
    const uint32_t seconds = std::max<uint32_t>((timeoutMs + 999) / 1000, 1);
    return {address.Family == atIPv4 ? QStringLiteral("-4") : QStringLiteral("-6"),
            QStringLiteral("-c 1"), QStringLiteral("-W %1").arg(seconds), IPAddrToStr(address)};
}

bool ParsePingOutput(const QString& output, uint32_t& replyTimeMs, int32_t& ttl) {
    static const QRegularExpression reply(
        QStringLiteral(R"(icmp_seq=(\d+)\s+ttl=(\d+)\s+time=(\d+))"));
    // Only the first matching line counts, and only the integer part of time= is captured:
    // time=12.7 reads as 12.
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = reply.match(line);
        if (!match.hasMatch())
            continue;
        bool ttlRead = false;
        bool timeRead = false;
        const int32_t ttlValue = match.captured(2).toInt(&ttlRead);
        const uint32_t timeValue = match.captured(3).toUInt(&timeRead);
        // An unreadable number on the first matching line fails the parse; later lines are not
        // tried.
        if (!ttlRead || !timeRead)
            return false;
        ttl = ttlValue;
        replyTimeMs = timeValue;
        return true;
    }
    return false;
}

const QString& PingProgram() {
    // Looked up once, on the first call; a program installed later is not seen.
    static const QString program = FindInPath(QStringLiteral("ping"));
    return program;
}

class TPlatformPing::TICMPSender {
public:
    explicit TICMPSender(TPingOptions options) : fOptions(std::move(options)) {}

    bool Ping(const TIPAddr& address, uint32_t timeoutMs, uint32_t& replyTimeMs, int32_t& ttl) {
        // Cleared on every call, so the reason describes only the latest attempt.
        fCannotPing.clear();
        // Other families take neither path and leave the outputs untouched.
        if (address.Family != atIPv4 && address.Family != atIPv6)
            return false;
        if (fOptions.UseEchoSocket) {
            const TDescriptor socket(
                address.Family == atIPv4
                    ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP)
                    : ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMPV6));
            // Only a socket the system refuses falls through to the program; once one opens, a
            // failed send or wait is the answer.
            if (socket.Valid())
                return SocketEcho(socket.Get(), address, timeoutMs, replyTimeMs, ttl);
        }
        return ProgramEcho(address, timeoutMs, replyTimeMs, ttl);
    }

    const QString& CannotPingReason() const { return fCannotPing; }

private:
    static bool SocketEcho(int descriptor, const TIPAddr& address, uint32_t timeoutMs,
                           uint32_t& replyTimeMs, int32_t& ttl) {
        // The atomic increment gives concurrent echoes of a family distinct values; only the low
        // 16 bits are sent, so sequences repeat after 65536 echoes.
        const auto sequence = static_cast<uint16_t>(++gSequence[address.Family]);
        if (!SendEcho(descriptor, address, sequence) ||
            !AwaitReply(descriptor, address.Family, sequence, timeoutMs, replyTimeMs))
            return false;
        // The socket path reads no TTL and reports 0.
        ttl = 0;
        return true;
    }

    bool ProgramEcho(const TIPAddr& address, uint32_t timeoutMs, uint32_t& replyTimeMs,
                     int32_t& ttl) {
        if (fOptions.Program.isEmpty()) {
            fCannotPing = QString::fromLatin1(kNoPingPermission);
            return false;
        }
        QProcess process;
        process.setProgram(fOptions.Program);
        process.setArguments(PingProgramArguments(address, timeoutMs));
        // Only standard output is read, so input and errors are discarded.
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start();
        if (!process.waitForStarted()) {
            fCannotPing = QString::fromLatin1(kPingProgramFailed);
            return false;
        }
        // The time-out is capped at one hour so the int cannot overflow, plus one second for the
        // rounding of -W and the grace; 2000 ms gives 8000 ms.
        const int limitMs =
            static_cast<int>(std::min<uint32_t>(timeoutMs, 3600000)) + 1000 + kProgramGraceMs;
        if (!process.waitForFinished(limitMs)) {
            // Killed and waited for before QProcess is destroyed; fCannotPing stays empty, so this
            // reads as no reply.
            process.kill();
            process.waitForFinished();
            return false;
        }
        // An abnormal end or a non-zero exit code counts as no reply even when output was written.
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 &&
               ParsePingOutput(QString::fromLocal8Bit(process.readAllStandardOutput()), replyTimeMs,
                               ttl);
    }

    TPingOptions fOptions;
    QString fCannotPing;
};

TPlatformPing::TPlatformPing(TPingOptions options)
    : fSender(std::make_unique<TICMPSender>(std::move(options))) {}

TPlatformPing::~TPlatformPing() = default;

bool TPlatformPing::Ping(const TIPAddr& address, uint32_t timeoutMs, uint32_t& replyTimeMs,
                         int32_t& ttl) {
    return fSender->Ping(address, timeoutMs, replyTimeMs, ttl);
}

QString TPlatformPing::CannotPingReason() const {
    return fSender->CannotPingReason();
}

bool TPlatformPing::GetHWAddr(const TIPAddr& address, THWAddr& hwAddress, uint32_t ifIndex) {
    // A fresh table is read on every call; an address not yet in the kernel's neighbour table
    // gives false.
    TPlatformPhysMap map;
    map.Family = address.Family;
    map.Refresh();
    for (const TPhysMapItem& item : map)
        if (SameIPAddr(item.Addr, address) && (ifIndex == 0 || uint32_t(item.IfIndex) == ifIndex)) {
            hwAddress = item.HWAddr;
            return true;
        }
    return false;
}

std::unique_ptr<TPing> NewPing() {
    // Default options: echo socket first, the program found on PATH as fallback.
    return std::make_unique<TPlatformPing>();
}

void SetOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // The soft limit is set to kOpenFileLimit capped by the hard limit, which also lowers it when
    // it was higher; a failed call leaves the limit unchanged.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kOpenFileLimit);
    setrlimit(RLIMIT_NOFILE, &limit);
}
