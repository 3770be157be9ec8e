// SOAP replies of a gateway to a counter query.
#include "Core.UPnP.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        UPnPCounterFromReply(body, QStringLiteral("TotalBytesReceived"));
    } catch (const EVelquarError&) {
    }
    return 0;
}
