/*
 * Derives SNMPv3 user-based security keys from passwords and runs message authentication and
 * privacy with OpenSSL. A password is hashed over a megabyte of its repetition, then localized by
 * hashing it around the agent's engine id; PrivacyKey extends that key when the cipher needs more
 * bytes. AuthDigest produces the truncated HMAC that the client places in and checks against a
 * message. Encrypt and Decrypt choose the cipher from CipherInfo, build the IV either from the
 * pre-IV part of the key and the salt or from boots, time and salt, and run the cipher without
 * padding.
 */
#include "Net.SNMPUsm.h"

#include "Core.Common.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <memory>

namespace {

// The password is repeated to fill 1 MiB, hashed in 16384 blocks of 64 bytes.
constexpr int kExpandedPasswordSize = 1024 * 1024;

const EVP_MD* Digest(TSNMPAuthProtocol auth) {
    return auth == apSHA1 ? EVP_sha1() : EVP_md5();
}

// The digest is written to a buffer of maximal size and cut to the length OpenSSL reports, 16
// bytes for MD5 and 20 for SHA-1.
QByteArray Hash(TSNMPAuthProtocol auth, QByteArrayView data) {
    QByteArray out(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &size,
                   Digest(auth), nullptr) != 1)
        throw EVelquarError(QStringLiteral("Message digest failed"));
    out.truncate(size);
    return out;
}

QByteArray PasswordToKey(TSNMPAuthProtocol auth, QByteArrayView password) {
    if (password.isEmpty())
        throw EVelquarError(QStringLiteral("Empty SNMPv3 password"));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), Digest(auth), nullptr);
    QByteArray block(64, Qt::Uninitialized);
    qsizetype index = 0;
    // index continues across blocks, so the pattern runs on: for "abc", 64 mod 3 = 1, so the
    // second block begins with "bca".
    for (int done = 0; done < kExpandedPasswordSize; done += block.size()) {
        for (char& c : block)
            c = password[index++ % password.size()];
        EVP_DigestUpdate(context.get(), block.constData(), block.size());
    }
    QByteArray key(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char*>(key.data()), &size);
    key.truncate(size);
    return key;
}

// Hashes key, engine id, key, so the same password gives a different key for each engine.
QByteArray Localize(TSNMPAuthProtocol auth, const QByteArray& key, QByteArrayView engineId) {
    return Hash(auth, key + engineId.toByteArray() + key);
}

// Name is the OpenSSL cipher name; Block marks the CBC ciphers, whose data must be a multiple of 8
// bytes.
struct TCipherInfo {
    const char* Name;
    int KeySize;
    bool Block;
};

TCipherInfo CipherInfo(TSNMPPrivProtocol priv) {
    switch (priv) {
    case ppDES:
        return {"DES-CBC", 8, true};
    case pp3DES:
        return {"DES-EDE3-CBC", 24, true};
    case ppAES:
        return {"AES-128-CFB", 16, false};
    case ppAES192:
        return {"AES-192-CFB", 24, false};
    case ppAES256:
        return {"AES-256-CFB", 32, false};
    }
    throw EVelquarError(QStringLiteral("Unknown privacy protocol"));
}

// Key material the protocol needs: the key, then for DES and 3DES eight bytes of pre-IV.
int KeyMaterialSize(TSNMPPrivProtocol priv) {
    const TCipherInfo info = CipherInfo(priv);
    return info.Block ? info.KeySize + 8 : info.KeySize;
}

// DES lives in OpenSSL's legacy provider; loaded once, kept for the process.
void LoadLegacyProvider() {
    // Static locals run the loads once; the default provider is loaded by hand, because once a
    // provider is loaded explicitly OpenSSL no longer loads the default one itself.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)standard;
}

using TCipher = std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)>;

TCipher FetchCipher(TSNMPPrivProtocol priv) {
    if (priv == ppDES)
        LoadLegacyProvider();
    TCipher cipher(EVP_CIPHER_fetch(nullptr, CipherInfo(priv).Name, nullptr), EVP_CIPHER_free);
    if (!cipher)
        throw EVelquarError(QStringLiteral("The privacy cipher %1 is not available")
                                .arg(QLatin1String(CipherInfo(priv).Name)));
    return cipher;
}

// For DES and 3DES, the eight bytes after the key are XORed with the salt. For AES, the IV is
// boots and time as big-endian words followed by the salt: boots 1 and time 300 give 00 00 00 01
// 00 00 01 2C, then the eight salt bytes.
QByteArray InitVector(TSNMPPrivProtocol priv, QByteArrayView key, int32_t boots, int32_t time,
                      QByteArrayView salt) {
    if (salt.size() != 8)
        throw EVelquarError(QStringLiteral("Privacy parameter of %1 bytes").arg(salt.size()));
    const TCipherInfo info = CipherInfo(priv);
    if (key.size() < KeyMaterialSize(priv))
        throw EVelquarError(QStringLiteral("Privacy key too short"));
    QByteArray iv;
    if (info.Block) {
        iv = key.sliced(info.KeySize, 8).toByteArray();
        for (int i = 0; i < 8; ++i)
            iv[i] = static_cast<char>(iv[i] ^ salt[i]);
        return iv;
    }
    for (int32_t word : {boots, time})
        for (int shift = 24; shift >= 0; shift -= 8)
            iv.append(static_cast<char>((static_cast<uint32_t>(word) >> shift) & 0xFF));
    iv.append(salt);
    return iv;
}

QByteArray RunCipher(TSNMPPrivProtocol priv, QByteArrayView key, const QByteArray& iv,
                     QByteArrayView input, bool encrypt) {
    const TCipher cipher = FetchCipher(priv);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
    const auto* ivBytes = reinterpret_cast<const unsigned char*>(iv.constData());
    // Padding is switched off, so the output never exceeds the input; the extra 32 bytes are only
    // headroom.
    QByteArray output(input.size() + 32, Qt::Uninitialized);
    int written = 0;
    int last = 0;
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    if (EVP_CipherInit_ex2(context.get(), cipher.get(), keyBytes, ivBytes, encrypt ? 1 : 0,
                           nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_CipherUpdate(context.get(), out, &written,
                         reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), out + written, &last) != 1)
        throw EVelquarError(encrypt ? QStringLiteral("Encryption failed")
                                    : QStringLiteral("Decryption failed"));
    output.truncate(written + last);
    return output;
}

} // namespace

QByteArray LocalizedKey(TSNMPAuthProtocol auth, QByteArrayView password, QByteArrayView engineId) {
    return Localize(auth, PasswordToKey(auth, password), engineId);
}

QByteArray PrivacyKey(TSNMPAuthProtocol auth, TSNMPPrivProtocol priv, QByteArrayView password,
                      QByteArrayView engineId) {
    // Extends the localized key until it covers KeyMaterialSize; the cipher takes only the bytes
    // it needs. SHA-1 with AES-256 grows 20 to 40 bytes, MD5 with 3DES 16 to 32, and MD5 with DES
    // needs no extension.
    QByteArray key = LocalizedKey(auth, password, engineId);
    QByteArray chunk = key;
    while (key.size() < KeyMaterialSize(priv)) {
        // 3DES extends with the localised key of the last chunk taken as password; AES-192
        // and AES-256 append the hash of the key so far.
        chunk = priv == pp3DES ? LocalizedKey(auth, chunk, engineId) : Hash(auth, key);
        key.append(chunk);
    }
    return key;
}

// HMAC over the whole message, cut to kAuthParamsSize bytes.
QByteArray AuthDigest(TSNMPAuthProtocol auth, QByteArrayView key, QByteArrayView message) {
    QByteArray out(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int size = 0;
    if (!HMAC(Digest(auth), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()),
              static_cast<size_t>(message.size()), reinterpret_cast<unsigned char*>(out.data()),
              &size))
        throw EVelquarError(QStringLiteral("Message authentication failed"));
    return out.left(kAuthParamsSize);
}

QByteArray Encrypt(TSNMPPrivProtocol priv, QByteArrayView key, int32_t boots, int32_t time,
                   QByteArrayView salt, QByteArrayView plain) {
    // Block ciphers get zero padding to a multiple of 8: 45 bytes become 48. AES in CFB mode takes
    // any length.
    QByteArray padded = plain.toByteArray();
    if (CipherInfo(priv).Block && padded.size() % 8 != 0)
        padded.append(8 - padded.size() % 8, '\0');
    return RunCipher(priv, key, InitVector(priv, key, boots, time, salt), padded, true);
}

QByteArray Decrypt(TSNMPPrivProtocol priv, QByteArrayView key, int32_t boots, int32_t time,
                   QByteArrayView salt, QByteArrayView encrypted) {
    // CBC data that is not a multiple of 8 cannot be decrypted, so it is refused before the cipher
    // runs.
    if (CipherInfo(priv).Block && encrypted.size() % 8 != 0)
        throw EVelquarError(QStringLiteral("Encrypted data of %1 bytes").arg(encrypted.size()));
    return RunCipher(priv, key, InitVector(priv, key, boots, time, salt), encrypted, false);
}
