// LAN sync announcements: UDP datagrams anyone on the network can send. One that reads is
// written again and must read the same.
#include "Core.PeerSync.h"
#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray datagram(reinterpret_cast<const char*>(data), qsizetype(size));
    TPeerAnnouncement announcement;
    try {
        announcement = DecodeAnnouncement(datagram);
    } catch (const EPeerSyncError&) {
        return 0;
    }
    const QByteArray again = EncodeAnnouncement(announcement);
    FuzzCheck(again.size() == datagram.size());
    const TPeerAnnouncement read = DecodeAnnouncement(again);
    FuzzCheck(read.Instance == announcement.Instance && read.LastDay == announcement.LastDay &&
              read.Name == announcement.Name);
    return 0;
}
