// Encrypted scoped PDUs of SNMPv3 replies: decryption with every privacy protocol.
#include "Net.BER.h"
#include "Net.SNMPUsm.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One protocol byte and eight salt bytes leave at least one encrypted byte.
    if (size < 10)
        return 0;
    const auto priv = static_cast<TSNMPPrivProtocol>(data[0] % 5);
    const QByteArrayView salt(reinterpret_cast<const char*>(data + 1), 8);
    const QByteArrayView encrypted(reinterpret_cast<const char*>(data + 9), qsizetype(size - 9));
    // Made on the first call only, from that input's protocol: a DES or 3DES key for those, else
    // AES-256.
    static const QByteArray key =
        PrivacyKey(apSHA1, priv == ppDES || priv == pp3DES ? priv : ppAES256, "privacy-pass",
                   QByteArray::fromHex("800000090300000c29000001"));
    try {
        // Refused input throws EVelquarError, which is ignored.
        Decrypt(priv, key, 1, 100, salt, encrypted);
    } catch (const EVelquarError&) {
    }
    return 0;
}
