#include "Core.IfSnapshot.h"

#include "NetUtil.Descriptor.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A netlink socket subscribed to the kernel's link, address and route changes.
class TChangeWatch {
public:
    TChangeWatch()
        : fSocket(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups =
            RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE;
        if (fSocket.Valid() &&
            ::bind(fSocket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fSocket = TDescriptor();
    }

    // True when a change arrived since the last call, or when changes cannot be watched.
    bool Changed() {
        if (!fSocket.Valid())
            return true;
        bool changed = false;
        std::array<char, 8192> buffer;
        for (;;) {
            const ssize_t received = ::recv(fSocket.Get(), buffer.data(), buffer.size(), 0);
            if (received > 0 || (received < 0 && errno == ENOBUFS))
                changed = true;
            else if (received < 0 && errno == EINTR)
                continue;
            else
                return changed;
        }
    }

private:
    TDescriptor fSocket;
};

// Reads a sysfs counter file from its start: a decimal 64-bit number, whose low 32 bits
// are kept.
bool ReadCounter(const TDescriptor& file, uint32_t& value) {
    std::array<char, 32> text;
    const ssize_t length = ::pread(file.Get(), text.data(), text.size(), 0);
    if (length <= 0)
        return false;
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + length, number);
    if (error != std::errc() || end == text.data())
        return false;
    value = static_cast<uint32_t>(number);
    return true;
}

constexpr std::array<const char*, 4> kCounterFiles = {"rx_bytes", "tx_bytes", "rx_packets",
                                                      "tx_packets"};
using TCounterFiles = std::array<TDescriptor, 4>;

class TWatchedIfSnapshot final : public TIfSnapshotSource {
public:
    const TIfList& Take() override {
        if (fWatch.Changed() || !fList || !ReadCounters())
            Rescan();
        return *fList;
    }

private:
    void Rescan() {
        fList = NewIfList();
        fFiles.clear();
        for (const auto& item : *fList) {
            const QByteArray folder = "/sys/class/net/" + item->Name.toUtf8() + "/statistics/";
            TCounterFiles& files = fFiles.emplace_back();
            for (size_t i = 0; i < kCounterFiles.size(); ++i)
                files[i] = TDescriptor(::open(folder + kCounterFiles[i], O_RDONLY | O_CLOEXEC));
        }
    }

    bool ReadCounters() {
        for (int i = 0; i < fList->Count(); ++i) {
            TIfItem& item = (*fList)[i];
            const TCounterFiles& files = fFiles[i];
            if (!ReadCounter(files[0], item.RxBytes) || !ReadCounter(files[1], item.TxBytes) ||
                !ReadCounter(files[2], item.RxPackets) || !ReadCounter(files[3], item.TxPackets))
                return false;
        }
        return true;
    }

    TChangeWatch fWatch;
    std::unique_ptr<TIfList> fList;
    std::vector<TCounterFiles> fFiles;
};

} // namespace

std::unique_ptr<TIfSnapshotSource> NewIfSnapshotSource() {
    return std::make_unique<TWatchedIfSnapshot>();
}
