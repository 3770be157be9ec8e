// LAN sync transfers: the day a client asks for and the rows a server answers with.
#include "Core.PeerSync.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        DecodeDay(bytes.left(8));
    } catch (const EPeerSyncError&) {
    }
    try {
        const TDateTime since = size > 0 && data[0] % 2 ? 45292.0 : 0.0;
        EncodeUsageRecords(DecodeUsageRecords(bytes, since, 45293.0));
    } catch (const EPeerSyncError&) {
    }
    return 0;
}
