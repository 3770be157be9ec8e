#pragma once

#include <unistd.h>

#include <utility>

// Owns a file descriptor (a socket or an open file) and closes it when it goes out of scope.
class TDescriptor {
public:
    explicit TDescriptor(int fd = -1) : fFd(fd) {}
    TDescriptor(TDescriptor&& other) noexcept : fFd(std::exchange(other.fFd, -1)) {}
    TDescriptor& operator=(TDescriptor&& other) noexcept {
        std::swap(fFd, other.fFd);
        return *this;
    }
    ~TDescriptor() {
        if (fFd >= 0)
            ::close(fFd);
    }
    int Get() const { return fFd; }
    bool Valid() const { return fFd >= 0; }
    int Release() { return std::exchange(fFd, -1); }

private:
    int fFd;
};
