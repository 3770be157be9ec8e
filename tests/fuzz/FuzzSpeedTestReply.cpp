// Speed-test service replies: the "meta" reply, then the "locations" reply searched for the
// location it named (or a fixed one when it named none).
#include "Core.SpeedTest.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    TSpeedTestServer server;
    try {
        ReadSpeedTestMeta(body, server);
    } catch (const EVelquarError&) {
        server.Colo = QStringLiteral("AMS");
    }
    try {
        ReadSpeedTestLocations(body, server);
    } catch (const EVelquarError&) {
    }
    return 0;
}
