// SNMP v1/v2c replies as an agent (or anyone on the network) sends them. A message that
// reads is written again and must read the same.
#include "FuzzCheck.h"
#include "Net.BER.h"
#include "Net.SNMPClient.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

bool SameMessage(const TCommunityMessage& a, const TCommunityMessage& b) {
    const auto sameBinding = [](const TSNMPBinding& x, const TSNMPBinding& y) {
        return x.Name == y.Name && x.ValueType == y.ValueType && x.Value == y.Value;
    };
    return a.Version == b.Version && a.Community == b.Community && a.Pdu.Type == b.Pdu.Type &&
           a.Pdu.RequestId == b.Pdu.RequestId && a.Pdu.ErrorStatus == b.Pdu.ErrorStatus &&
           a.Pdu.ErrorIndex == b.Pdu.ErrorIndex &&
           std::equal(a.Pdu.Bindings.begin(), a.Pdu.Bindings.end(), b.Pdu.Bindings.begin(),
                      b.Pdu.Bindings.end(), sameBinding);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    TCommunityMessage message;
    try {
        message = DecodeCommunityMessage(bytes);
    } catch (const EBerError&) {
        return 0;
    }
    FuzzCheck(SameMessage(DecodeCommunityMessage(EncodeCommunityMessage(message)), message));
    return 0;
}
