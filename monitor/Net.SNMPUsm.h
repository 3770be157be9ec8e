#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

// The user-based security model of SNMPv3: key localisation, message digests and privacy.

enum TSNMPAuthProtocol : uint8_t { apMD5 = 0, apSHA1 = 1 };
enum TSNMPPrivProtocol : uint8_t { ppDES = 0, pp3DES = 1, ppAES = 2, ppAES192 = 3, ppAES256 = 4 };

constexpr int kAuthParamsSize = 12;

// The password turned into a key (a megabyte of repeated password hashed) and localised to
// the engine.
QByteArray LocalizedKey(TSNMPAuthProtocol auth, QByteArrayView password, QByteArrayView engineId);
// The localised privacy key, extended to the length the privacy protocol needs.
QByteArray PrivacyKey(TSNMPAuthProtocol auth, TSNMPPrivProtocol priv, QByteArrayView password,
                      QByteArrayView engineId);
// The first 12 bytes of the HMAC of the message.
QByteArray AuthDigest(TSNMPAuthProtocol auth, QByteArrayView key, QByteArrayView message);

// Encrypts a scoped PDU. The salt is the privacy parameter sent with the message.
QByteArray Encrypt(TSNMPPrivProtocol priv, QByteArrayView key, int32_t boots, int32_t time,
                   QByteArrayView salt, QByteArrayView plain);
// Throws EVelquarError when the data cannot be decrypted.
QByteArray Decrypt(TSNMPPrivProtocol priv, QByteArrayView key, int32_t boots, int32_t time,
                   QByteArrayView salt, QByteArrayView encrypted);
