// LAN sync announcements: UDP datagrams anyone on the network can send. One that reads has a
// whole day and a name that keeps the name rules, and is written again and must read the same.
#include "Core.PeerNames.h"
#include "Core.PeerSync.h"
#include "FuzzCheck.h"
#include "FuzzPeerDay.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

// Unicode's control characters (category Cc).
bool IsControl(QChar c) {
    return c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F);
}

// The name is the bytes sent, as UTF-8, and something of it shows.
bool KeepsNameRules(const QString& name, const QByteArray& sent) {
    return !name.isEmpty() && name.toUtf8() == sent &&
           std::none_of(name.begin(), name.end(), IsControl) && !IsBlankPeerName(name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray datagram(reinterpret_cast<const char*>(data), qsizetype(size));
    TPeerAnnouncement announcement;
    try {
        announcement = DecodeAnnouncement(datagram);
    } catch (const EPeerSyncError&) {
        return 0;
    }
    FuzzCheck(IsPeerDay(announcement.LastDay));
    FuzzCheck(
        KeepsNameRules(announcement.Name, datagram.mid(25, static_cast<uint8_t>(datagram[24]))));
    const QByteArray again = EncodeAnnouncement(announcement);
    FuzzCheck(again.size() == datagram.size());
    const TPeerAnnouncement read = DecodeAnnouncement(again);
    FuzzCheck(read.Instance == announcement.Instance && read.LastDay == announcement.LastDay &&
              read.Name == announcement.Name);
    return 0;
}
