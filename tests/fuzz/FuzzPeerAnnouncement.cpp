// LAN sync announcements: UDP datagrams anyone on the network can send.
#include "Core.PeerSync.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray datagram(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        EncodeAnnouncement(DecodeAnnouncement(datagram));
    } catch (const EPeerSyncError&) {
    }
    return 0;
}
