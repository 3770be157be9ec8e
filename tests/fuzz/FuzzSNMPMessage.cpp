// SNMP v1/v2c replies as an agent (or anyone on the network) sends them.
#include "Net.BER.h"
#include "Net.SNMPClient.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const TCommunityMessage message = DecodeCommunityMessage(bytes);
        EncodeCommunityMessage(message);
    } catch (const EBerError&) {
    }
    return 0;
}
