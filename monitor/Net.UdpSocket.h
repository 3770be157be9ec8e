#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

// A UDP socket connected to one peer: datagrams from any other address never arrive.
// Closed when destroyed.
class TUdpSocket {
public:
    // Resolves the host (name or address) and connects; throws EVelquarError on failure.
    TUdpSocket(const QString& host, uint16_t port);
    ~TUdpSocket();
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;

    // Throws EVelquarError when the datagram cannot be sent.
    void Send(const QByteArray& datagram);
    // The next datagram, or none when the deadline passed or the peer refused it.
    std::optional<QByteArray> Receive(std::chrono::steady_clock::time_point deadline);
    // The local port, for peers in tests.
    uint16_t LocalPort() const;

private:
    int fSocket = -1;
};
