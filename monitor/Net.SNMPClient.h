#pragma once

#include "Net.BER.h"
#include "Net.SNMPUsm.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

enum TSNMPPduType : uint8_t {
    ptGet = 0xA0,
    ptGetNext = 0xA1,
    ptResponse = 0xA2,
    ptGetBulk = 0xA5,
    ptReport = 0xA8,
};

enum TSNMPErrorStatus : int32_t { esNoError = 0, esTooBig = 1, esNoSuchName = 2, esGenErr = 5 };

// Message version numbers on the wire.
enum TSNMPVersion : uint8_t { svV1 = 0, svV2c = 1, svV3 = 3 };

enum TSNMPSecLevel : uint8_t { slNoAuthNoPriv = 0, slAuthNoPriv = 1, slAuthPriv = 2 };

// A variable binding; the value as text: numbers in decimal, octet strings as their bytes,
// identifiers dotted, IP addresses as a.b.c.d, nothing for NULL and the exception values.
struct TSNMPBinding {
    QString Name;
    uint8_t ValueType = btNull;
    QByteArray Value;
};

struct TSNMPPdu {
    uint8_t Type = ptGet;
    int32_t RequestId = 0;
    // Non-repeaters in a GetBulk request.
    int32_t ErrorStatus = 0;
    // Max-repetitions in a GetBulk request.
    int32_t ErrorIndex = 0;
    std::vector<TSNMPBinding> Bindings;

    void AddBinding(const QString& name) { Bindings.push_back({name, btNull, {}}); }
};

QByteArray EncodePdu(const TSNMPPdu& pdu);
// Throws EBerError for a malformed PDU.
TSNMPPdu DecodePdu(const TBerElement& element);

// A version 1 or 2c message.
struct TCommunityMessage {
    int Version = svV1;
    QByteArray Community;
    TSNMPPdu Pdu;
};

QByteArray EncodeCommunityMessage(const TCommunityMessage& message);
TCommunityMessage DecodeCommunityMessage(QByteArrayView datagram);

// A decoded version 3 message; the views point into the datagram.
struct TV3Message {
    int32_t MessageId = 0;
    uint8_t Flags = 0;
    QByteArray EngineId;
    int32_t Boots = 0;
    int32_t Time = 0;
    QByteArray UserName;
    QByteArrayView AuthParams;
    QByteArray PrivParams;
    // The encrypted scoped PDU, or the encoded plain one.
    QByteArrayView Data;
};

// Throws EBerError for a datagram that is no version 3 message with USM parameters.
TV3Message DecodeV3(QByteArrayView datagram);
// The PDU of a plain (or decrypted) scoped PDU; throws EBerError when it is malformed.
TSNMPPdu DecodeScopedPdu(QByteArrayView scoped);

// An SNMP client for one request at a time: Query goes out, Reply is what came back.
// Version 3 learns the agent's engine first (the discovery exchange).
class TSNMPSender {
public:
    QString TargetHost;
    uint16_t TargetPort = 161;
    int TimeoutMs = 1000;
    TSNMPVersion Version = svV1;
    QByteArray Community = "public";
    TSNMPSecLevel SecLevel = slNoAuthNoPriv;
    TSNMPAuthProtocol AuthProtocol = apMD5;
    TSNMPPrivProtocol PrivProtocol = ppDES;
    QByteArray UserName;
    QByteArray AuthPassword;
    QByteArray PrivPassword;
    // Max-repetitions sent with a GetBulk query.
    int32_t MaxRepetitions = 0;

    TSNMPPdu Query;
    TSNMPPdu Reply;
    // Why the last request got no reply, or what the agent reported; never holds secrets.
    QString LastError;
    // Asked while waiting for a reply; true ends the wait.
    std::function<bool()> Aborted;

    // True when a reply to Query arrived (Reply holds it, of any PDU type); false on time-out,
    // an unreachable target or replies that could not be read.
    bool SendRequest();

private:
    class TExchange;
    bool SendCommunity();
    bool SendV3();
    int32_t EngineTimeNow() const;

    // The agent's engine as the discovery exchange found it.
    QByteArray fEngineId;
    int32_t fEngineBoots = 0;
    int32_t fEngineTime = 0;
    std::chrono::steady_clock::time_point fEngineTimeTaken;
    QByteArray fAuthKey;
    QByteArray fPrivKey;
    int32_t fNextMessageId = 0;
    uint64_t fSalt = 0;
};
