// BER elements as SNMP agents send them: every element, nested to the reader's limit.
#include "Net.BER.h"
#include "Net.SNMPClient.h"

#include <cstddef>
#include <cstdint>

namespace {

void Walk(TBerReader reader) {
    while (!reader.AtEnd()) {
        const TBerElement element = reader.Next();
        if (element.Tag & 0x20) {
            Walk(reader.Enter(element));
            continue;
        }
        if (element.Tag == btObjectId)
            element.ToObjectId();
        else if (element.Content.size() <= 8)
            element.ToInteger();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        Walk(TBerReader(bytes));
    } catch (const EBerError&) {
    }
    return 0;
}
