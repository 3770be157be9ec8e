// SNMPv3 replies: the message with its USM parameters, then the scoped PDU (decrypted first
// when the message says it is encrypted).
#include "Net.BER.h"
#include "Net.SNMPClient.h"
#include "Net.SNMPUsm.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    static const QByteArray key =
        PrivacyKey(apSHA1, ppAES, "privacy-pass", QByteArray::fromHex("800000090300000c29000001"));
    try {
        const TV3Message message = DecodeV3(bytes);
        AuthDigest(apSHA1, key, bytes);
        if (message.Flags & 0x02)
            DecodeScopedPdu(
                Decrypt(ppAES, key, message.Boots, message.Time, message.PrivParams, message.Data));
        else
            DecodeScopedPdu(message.Data);
    } catch (const EVelquarError&) {
    }
    return 0;
}
