/*
 * Resolves a host name or address, opens a datagram socket connected to the first address
 * getaddrinfo returns, and exchanges whole datagrams with that peer through send and recv. Receive
 * waits in poll until a steady-clock deadline and recomputes the time left after each
 * interruption. Failures become EVelquarError exceptions that carry the system's error text.
 */
#include "Net.UdpSocket.h"

#include "Core.Common.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The UDP length field is 16 bits, so a buffer of this size holds any datagram and recv never cuts
// one short.
constexpr int kMaxDatagram = 65535;

// Reads errno, so it must run before any other call that could overwrite it.
QString SystemError(const QString& what) {
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
}

struct TAddrInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

} // namespace

TUdpSocket::TUdpSocket(const QString& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // The port goes in as a decimal service string (161 becomes "161"). AF_UNSPEC lets a name
    // resolve to IPv4 or IPv6.
    const int rc = getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(),
                               &hints, &found);
    if (rc != 0)
        throw EVelquarError(QStringLiteral("Cannot resolve \"%1\": %2")
                                .arg(host, QString::fromLocal8Bit(gai_strerror(rc))));
    // The owner frees the list on every exit, including the throws below; only the first entry is
    // tried.
    std::unique_ptr<addrinfo, TAddrInfoDeleter> addresses(found);
    fSocket = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fSocket < 0)
        throw EVelquarError(SystemError(QStringLiteral("Cannot open a UDP socket")));
    // Connecting a UDP socket fixes the peer, so Send needs no address and the kernel drops
    // datagrams from any other source.
    if (connect(fSocket, found->ai_addr, found->ai_addrlen) != 0) {
        // The message is built before close, which may change errno.
        const QString error = SystemError(QStringLiteral("Cannot reach \"%1\"").arg(host));
        close(fSocket);
        throw EVelquarError(error);
    }
}

TUdpSocket::~TUdpSocket() {
    close(fSocket);
}

void TUdpSocket::Send(const QByteArray& datagram) {
    if (send(fSocket, datagram.constData(), datagram.size(), 0) != datagram.size())
        throw EVelquarError(SystemError(QStringLiteral("Cannot send a datagram")));
}

std::optional<QByteArray> TUdpSocket::Receive(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        // Recomputed on every pass, so a retry after EINTR never stretches the wait. With the
        // deadline 150 ms away and an interruption after 100 ms, the next poll waits 50 ms.
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd entry{fSocket, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        // Allocated at full size, then truncated to the length recv reports.
        QByteArray datagram(kMaxDatagram, Qt::Uninitialized);
        const ssize_t size = recv(fSocket, datagram.data(), datagram.size(), 0);
        if (size < 0 && errno == EINTR)
            continue;
        // A refused datagram (nothing listens there) ends the wait like a time-out.
        if (size < 0)
            return std::nullopt;
        datagram.truncate(size);
        return datagram;
    }
}

uint16_t TUdpSocket::LocalPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    getsockname(fSocket, reinterpret_cast<sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}
