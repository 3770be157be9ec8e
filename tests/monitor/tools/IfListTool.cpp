// Run by the namespace tests inside the namespaces they create:
//   vq_iflist_tool dump                         prints this namespace's interface list as JSON
//   vq_iflist_tool send ADDRESS PORT COUNT SIZE sends COUNT UDP datagrams of SIZE bytes
#include "NetUtil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Maps each element through toText into a JSON array, keeping the list's order; the interface's
// address, mask and gateway lists all go through it.
template <class List, class ToText> QJsonArray TextArray(const List& values, ToText toText) {
    QJsonArray array;
    for (const auto& value : values)
        array.append(toText(value));
    return array;
}

// Takes an IPv4 address as held in network byte order in the interface's lists.
QString V4Text(uint32_t networkOrder) {
    return IPAddrToStr(IPv4Addr(networkOrder));
}

// Counters and the index are cast to qint64 so QJsonValue stores them as numbers; the hardware
// address is written colon-separated.
QJsonObject ItemToJson(const TIfItem& item) {
    return {
        {"name", item.Name},
        {"description", item.GetDescription()},
        {"text", item.ToString()},
        {"index", qint64(item.Index)},
        {"hwaddr", HWAddrToStr(item.HWAddr, u':')},
        {"wireless", item.Wireless},
        {"rxBytes", qint64(item.RxBytes)},
        {"txBytes", qint64(item.TxBytes)},
        {"rxPackets", qint64(item.RxPackets)},
        {"txPackets", qint64(item.TxPackets)},
        {"ipv4", TextArray(item.IPv4Addrs, V4Text)},
        {"masks", TextArray(item.IPv4Masks, V4Text)},
        {"ipv6",
         TextArray(item.IPv6Addrs, [](const TIn6_addr& a) { return IPAddrToStr(IPv6Addr(a)); })},
        {"gateways", TextArray(item.Gateways, IPAddrToStr)},
    };
}

// Writes one compact JSON array, one object per interface in the list's order, with no trailing
// newline, and always exits 0.
int Dump() {
    const auto list = NewIfList();
    QJsonArray items;
    for (const auto& item : *list)
        items.append(ItemToJson(*item));
    const QByteArray json = QJsonDocument(items).toJson(QJsonDocument::Compact);
    std::fwrite(json.constData(), 1, json.size(), stdout);
    return 0;
}

// An address inet_pton cannot parse gives exit code 2 before any socket is opened; a socket that
// cannot be made gives 1. A COUNT of zero or less sends nothing and exits 0.
int Send(const char* address, const char* port, const char* count, const char* size) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    if (inet_pton(AF_INET, address, &target.sin_addr) != 1)
        return 2;
    const int handle = socket(AF_INET, SOCK_DGRAM, 0);
    if (handle < 0)
        return 1;
    const std::vector<char> payload(std::stoul(size), 'v');
    int failures = 0;
    // A failed sendto is only counted, so the remaining datagrams still go out; any failure makes
    // the exit code 1.
    for (int i = std::stoi(count); i > 0; --i)
        if (sendto(handle, payload.data(), payload.size(), 0,
                   reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0)
            ++failures;
    close(handle);
    return failures == 0 ? 0 : 1;
}

} // namespace

// Accepts exactly "dump" alone or "send" with four arguments; anything else prints the usage and
// exits 2.
int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "dump") == 0)
        return Dump();
    if (argc == 6 && std::strcmp(argv[1], "send") == 0)
        return Send(argv[2], argv[3], argv[4], argv[5]);
    std::fprintf(stderr, "usage: %s dump | send ADDRESS PORT COUNT SIZE\n", argv[0]);
    return 2;
}
