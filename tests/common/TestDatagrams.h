#pragma once

// Sends UDP datagrams of a given size to port 9 (discard) of an IPv4 or IPv6 address, for
// tests that make traffic on interfaces of their own; nothing needs to answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

inline void SendDatagrams(const char* address, int count, int payloadSize) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    sockaddr_in6 target6{};
    target6.sin6_family = AF_INET6;
    target6.sin6_port = htons(9);
    const bool ipv4 = ::inet_pton(AF_INET, address, &target.sin_addr) == 1;
    ASSERT_TRUE(ipv4 || ::inet_pton(AF_INET6, address, &target6.sin6_addr) == 1) << address;
    const int fd = ::socket(ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const auto* to = ipv4 ? reinterpret_cast<const sockaddr*>(&target)
                          : reinterpret_cast<const sockaddr*>(&target6);
    const socklen_t size = ipv4 ? sizeof target : sizeof target6;
    const std::vector<char> payload(static_cast<size_t>(payloadSize), 'v');
    for (int i = 0; i < count; ++i)
        ::sendto(fd, payload.data(), payload.size(), 0, to, size);
    ::close(fd);
}
