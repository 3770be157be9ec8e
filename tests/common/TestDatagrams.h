#pragma once

// Sends UDP datagrams of a given size to port 9 (discard) of an IPv4 address, for tests that
// make traffic on interfaces of their own; nothing needs to answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

inline void SendDatagrams(const char* address, int count, int payloadSize) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    ::inet_pton(AF_INET, address, &target.sin_addr);
    const std::vector<char> payload(static_cast<size_t>(payloadSize), 'v');
    for (int i = 0; i < count; ++i)
        ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target),
                 sizeof target);
    ::close(fd);
}
