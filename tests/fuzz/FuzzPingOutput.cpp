// The output of the external ping program.
#include "NetUtil.Ping.Linux.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t replyTime = 0;
    int32_t ttl = 0;
    ParsePingOutput(QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)),
                    replyTime, ttl);
    return 0;
}
