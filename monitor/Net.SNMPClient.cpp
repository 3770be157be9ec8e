/*
 * Encodes and decodes SNMP messages of versions 1, 2c and 3, and runs one request at a time over
 * UDP. SendRequest chooses SendCommunity or SendV3. Each builds a datagram and passes it to
 * TExchange::Transact, which waits for replies and hands each one to an accept callback that
 * decodes it and matches it by request id or message id. Version 3 first sends a discovery probe
 * without authentication; its reply fills the sender's engine id, boots and time. Keys are then
 * localized to that engine, the query is built by BuildV3, and AcceptV3 authenticates and decrypts
 * the reply before storing it in Reply. The engine fields, keys, message ids and salt are state on
 * TSNMPSender that these steps read and update in that order.
 */
#include "Net.SNMPClient.h"

#include "Net.UdpSocket.h"

#include <QStringList>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <functional>
#include <map>

namespace {

constexpr int32_t kMaxMessageSize = 65507;
constexpr uint8_t kFlagAuth = 0x01;
constexpr uint8_t kFlagPriv = 0x02;
// Every version 3 message sets this flag, so the agent may answer a failure with a Report PDU,
// which AcceptV3 stores like any reply.
constexpr uint8_t kFlagReportable = 0x04;
constexpr int kSecurityModelUsm = 3;
// Longest single wait in Receive, so Aborted is asked at least this often while a reply is
// pending.
constexpr std::chrono::milliseconds kAbortSlice{50};
// Report binding name that SendV3 treats as a clock mismatch and answers with one retry.
const QString kNotInTimeWindow = QStringLiteral("1.3.6.1.6.3.15.1.1.2.0");

// Turns a decoded value into the text form of TSNMPBinding: numbers in decimal, identifiers
// dotted, addresses as a.b.c.d.
QByteArray ValueText(const TBerElement& value) {
    switch (value.Tag) {
    case btInteger:
        return QByteArray::number(static_cast<qlonglong>(value.ToInteger()));
    case btCounter32:
    case btGauge32:
    case btTimeTicks:
    case btCounter64:
        return QByteArray::number(static_cast<qulonglong>(value.ToUnsigned()));
    case btObjectId:
        return value.ToObjectId().toLatin1();
    case btIpAddress: {
        if (value.Content.size() != 4)
            throw EBerError(QStringLiteral("IP address of %1 bytes").arg(value.Content.size()));
        QStringList parts;
        for (const char c : value.Content)
            parts << QString::number(static_cast<uint8_t>(c));
        return parts.join(u'.').toLatin1();
    }
    // NULL and the three exception tags carry no value, so the binding's text stays empty and only
    // ValueType tells them apart.
    case btNull:
    case btNoSuchObject:
    case btNoSuchInstance:
    case btEndOfMibView:
        return {};
    // Octet strings, Opaque and unknown tags keep their raw content bytes.
    default:
        return value.Content.toByteArray();
    }
}

// Inverse of ValueText: parses the binding's text according to ValueType and encodes it with that
// tag.
QByteArray EncodeValue(const TSNMPBinding& binding) {
    switch (binding.ValueType) {
    case btInteger:
        return BerInteger(binding.Value.toLongLong());
    case btCounter32:
    case btGauge32:
    case btTimeTicks:
    case btCounter64:
        // Unsigned types are parsed as unsigned and cast to int64, and the type's own tag is
        // passed so that they keep their application tag.
        return BerInteger(static_cast<int64_t>(binding.Value.toULongLong()), binding.ValueType);
    case btObjectId:
        return BerObjectId(QString::fromLatin1(binding.Value));
    case btIpAddress: {
        QByteArray bytes;
        for (const QByteArray& part : binding.Value.split('.'))
            bytes.append(static_cast<char>(part.toUInt()));
        return BerTLV(btIpAddress, bytes);
    }
    default:
        return BerTLV(binding.ValueType, binding.Value);
    }
}

// Accepts every tag from 0xA0 to 0xA8, including those between that TSNMPPduType does not name.
bool IsPduTag(uint8_t tag) {
    return tag >= ptGet && tag <= ptReport;
}

// Only the first binding's name is looked up; a name missing from the table is quoted as it
// stands.
QString ReportText(const TSNMPPdu& report) {
    static const std::map<QString, QString> texts = {
        {QStringLiteral("1.3.6.1.6.3.15.1.1.1.0"),
         QStringLiteral("The agent does not support this security level")},
        {kNotInTimeWindow, QStringLiteral("The request was outside the agent's time window")},
        {QStringLiteral("1.3.6.1.6.3.15.1.1.3.0"), QStringLiteral("Unknown user name")},
        {QStringLiteral("1.3.6.1.6.3.15.1.1.4.0"), QStringLiteral("Unknown engine")},
        {QStringLiteral("1.3.6.1.6.3.15.1.1.5.0"),
         QStringLiteral("Wrong authentication password or protocol")},
        {QStringLiteral("1.3.6.1.6.3.15.1.1.6.0"),
         QStringLiteral("Wrong privacy password or protocol")},
    };
    if (report.Bindings.empty())
        return QStringLiteral("The agent sent an empty report");
    const auto found = texts.find(report.Bindings.front().Name);
    if (found != texts.end())
        return found->second;
    return QStringLiteral("The agent reported %1").arg(report.Bindings.front().Name);
}

} // namespace

// Reads the fields in the fixed order of a version 3 message; Expect throws EBerError as soon as a
// tag differs, so field order is part of the check.
TV3Message DecodeV3(QByteArrayView datagram) {
    TBerReader top(datagram);
    TBerReader message = top.Enter(top.Expect(btSequence, "message"));
    if (message.Expect(btInteger, "version").ToInteger() != svV3)
        throw EBerError(QStringLiteral("Reply of another SNMP version"));
    TV3Message result;
    TBerReader header = message.Enter(message.Expect(btSequence, "message header"));
    result.MessageId = header.Expect(btInteger, "message id").ToInt32();
    // Read only to move past it; its value is not used.
    header.Expect(btInteger, "maximum size");
    const TBerElement flags = header.Expect(btOctetString, "message flags");
    if (flags.Content.size() != 1)
        throw EBerError(QStringLiteral("Message flags of %1 bytes").arg(flags.Content.size()));
    result.Flags = static_cast<uint8_t>(flags.Content[0]);
    if (header.Expect(btInteger, "security model").ToInteger() != kSecurityModelUsm)
        throw EBerError(QStringLiteral("Unknown security model"));
    TBerReader octets = message.Enter(message.Expect(btOctetString, "security parameters"));
    TBerReader security = octets.Enter(octets.Expect(btSequence, "security parameters"));
    result.EngineId = security.Expect(btOctetString, "engine id").Content.toByteArray();
    result.Boots = security.Expect(btInteger, "engine boots").ToInt32();
    result.Time = security.Expect(btInteger, "engine time").ToInt32();
    result.UserName = security.Expect(btOctetString, "user name").Content.toByteArray();
    // Kept as a view into the datagram so that Verify can find the position of the digest bytes
    // from the pointer.
    result.AuthParams = security.Expect(btOctetString, "authentication parameters").Content;
    result.PrivParams = security.Expect(btOctetString, "privacy parameters").Content.toByteArray();
    // Encrypted data arrives as an octet string, plain data as the scoped PDU sequence itself;
    // Data holds the content of either.
    const bool encrypted = (result.Flags & kFlagPriv) != 0;
    result.Data = message.Expect(encrypted ? btOctetString : btSequence, "scoped PDU").Content;
    return result;
}

// Both context fields are read only to skip them; the next element must then be a PDU.
TSNMPPdu DecodeScopedPdu(QByteArrayView scoped) {
    TBerReader reader(scoped);
    reader.Expect(btOctetString, "context engine id");
    reader.Expect(btOctetString, "context name");
    return DecodePdu(reader.Next());
}

// Each binding becomes a sequence of its name and value; the PDU is request id, error status,
// error index and the binding list, tagged with pdu.Type.
QByteArray EncodePdu(const TSNMPPdu& pdu) {
    QByteArray bindings;
    for (const TSNMPBinding& binding : pdu.Bindings)
        bindings.append(BerTLV(btSequence, BerObjectId(binding.Name) + EncodeValue(binding)));
    return BerTLV(pdu.Type, BerInteger(pdu.RequestId) + BerInteger(pdu.ErrorStatus) +
                                BerInteger(pdu.ErrorIndex) + BerTLV(btSequence, bindings));
}

TSNMPPdu DecodePdu(const TBerElement& element) {
    if (!IsPduTag(element.Tag))
        throw EBerError(QStringLiteral("Unknown PDU type 0x%1").arg(element.Tag, 2, 16));
    TSNMPPdu pdu;
    pdu.Type = element.Tag;
    // Starts at depth 1 so that the PDU's own level counts against the reader's nesting limit.
    TBerReader reader(element.Content, 1);
    pdu.RequestId = reader.Expect(btInteger, "request id").ToInt32();
    pdu.ErrorStatus = reader.Expect(btInteger, "error status").ToInt32();
    pdu.ErrorIndex = reader.Expect(btInteger, "error index").ToInt32();
    TBerReader list = reader.Enter(reader.Expect(btSequence, "variable bindings"));
    while (!list.AtEnd()) {
        TBerReader entry = list.Enter(list.Expect(btSequence, "variable binding"));
        TSNMPBinding binding;
        binding.Name = entry.Expect(btObjectId, "binding name").ToObjectId();
        // The value may have any tag; ValueText decides how it reads.
        const TBerElement value = entry.Next();
        binding.ValueType = value.Tag;
        binding.Value = ValueText(value);
        pdu.Bindings.push_back(std::move(binding));
    }
    return pdu;
}

QByteArray EncodeCommunityMessage(const TCommunityMessage& message) {
    return BerTLV(btSequence, BerInteger(message.Version) + BerOctets(message.Community) +
                                  EncodePdu(message.Pdu));
}

// The version is taken as received; callers match the reply by request id only.
TCommunityMessage DecodeCommunityMessage(QByteArrayView datagram) {
    TBerReader top(datagram);
    TBerReader reader = top.Enter(top.Expect(btSequence, "message"));
    TCommunityMessage message;
    message.Version = static_cast<int>(reader.Expect(btInteger, "version").ToInteger());
    message.Community = reader.Expect(btOctetString, "community").Content.toByteArray();
    message.Pdu = DecodePdu(reader.Next());
    return message;
}

// One socket to the agent and the reading of replies.
class TSNMPSender::TExchange {
public:
    // Each exchange opens its own socket to the target; the sender must outlive the exchange.
    explicit TExchange(TSNMPSender& sender)
        : fSender(sender), fSocket(sender.TargetHost, sender.TargetPort) {}

    // Sends the datagram and reads replies until one is accepted or the time is up. Replies
    // that cannot be read are skipped; the reason stays in LastError.
    bool Transact(const QByteArray& datagram, const std::function<bool(QByteArrayView)>& accept) {
        // Cleared so that only errors from this transaction remain once it ends.
        fSender.LastError.clear();
        fSocket.Send(datagram);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(fSender.TimeoutMs);
        while (const auto reply = Receive(deadline)) {
            try {
                // False means a reply to another request; the loop keeps reading until the same
                // deadline.
                if (accept(*reply))
                    return true;
            } catch (const EVelquarError& e) {
                // The bad reply is skipped; a later good one can still be accepted.
                fSender.LastError = QStringLiteral("Unreadable reply: %1").arg(e.Message());
            }
        }
        // A recorded read error takes precedence over the plain time-out text.
        if (fSender.LastError.isEmpty())
            fSender.LastError = QStringLiteral("No reply from %1").arg(fSender.TargetHost);
        return false;
    }

    // A version 3 message with the sender's security settings (none for discovery).
    QByteArray BuildV3(const TSNMPPdu& pdu, int32_t messageId, bool discovery) {
        // Discovery always goes out without authentication or privacy, with zero boots and time
        // and an empty engine id and user name.
        const TSNMPSecLevel level = discovery ? slNoAuthNoPriv : fSender.SecLevel;
        uint8_t flags = kFlagReportable;
        if (level >= slAuthNoPriv)
            flags |= kFlagAuth;
        if (level == slAuthPriv)
            flags |= kFlagPriv;
        const int32_t boots = discovery ? 0 : fSender.fEngineBoots;
        const int32_t time = discovery ? 0 : fSender.EngineTimeNow();
        // The context engine id is fEngineId, which SendV3 clears before discovery, so the probe
        // carries it empty.
        QByteArray scoped =
            BerTLV(btSequence, BerOctets(fSender.fEngineId) + BerOctets({}) + EncodePdu(pdu));
        QByteArray salt;
        if (level == slAuthPriv) {
            // Each encrypted message uses the next salt value; detach copies the eight bytes so
            // the salt no longer refers to fSalt.
            salt = QByteArray::fromRawData(reinterpret_cast<const char*>(&++fSender.fSalt), 8);
            salt.detach();
            // Encryption comes before the digest, because the digest covers the encrypted message.
            scoped = BerOctets(
                Encrypt(fSender.PrivProtocol, fSender.fPrivKey, boots, time, salt, scoped));
        }
        // Zero bytes hold the digest's place; the digest is computed over the message with them in
        // it.
        const QByteArray authPlaceholder(level >= slAuthNoPriv ? kAuthParamsSize : 0, '\0');
        const QByteArray beforeAuth = BerOctets(discovery ? QByteArray() : fSender.fEngineId) +
                                      BerInteger(boots) + BerInteger(time) +
                                      BerOctets(discovery ? QByteArray() : fSender.UserName);
        const QByteArray securityContent =
            beforeAuth + BerOctets(authPlaceholder) + BerOctets(salt);
        const QByteArray security = BerTLV(btSequence, securityContent);
        const QByteArray securityOctets = BerOctets(security);
        const QByteArray header =
            BerTLV(btSequence, BerInteger(messageId) + BerInteger(kMaxMessageSize) +
                                   BerOctets(QByteArray(1, static_cast<char>(flags))) +
                                   BerInteger(kSecurityModelUsm));
        const QByteArray body = BerInteger(svV3) + header + securityOctets + scoped;
        QByteArray message = BerTLV(btSequence, body);
        if (level >= slAuthNoPriv) {
            // Adds up the encoded bytes in front of the digest: the outer header, the version, the
            // header, the heads of the octet string and the sequence, the fields before the
            // digest, and 2 for the placeholder's tag and length. With an outer head of 3, version
            // 3, header 17, heads of 2 and 2 and beforeAuth 20, the digest starts at
            // 3+3+17+2+2+20+2 = 49.
            const qsizetype offset = (message.size() - body.size()) + BerInteger(svV3).size() +
                                     header.size() + (securityOctets.size() - security.size()) +
                                     (security.size() - securityContent.size()) +
                                     beforeAuth.size() + 2;
            message.replace(offset, kAuthParamsSize,
                            AuthDigest(fSender.AuthProtocol, fSender.fAuthKey, message));
        }
        return message;
    }

    // Reads a version 3 reply to the message; false for a reply to another message.
    bool AcceptV3(QByteArrayView datagram, int32_t messageId) {
        // Returning false for another message id lets Transact keep waiting for the matching
        // reply.
        const TV3Message message = DecodeV3(datagram);
        if (message.MessageId != messageId)
            return false;
        // Privacy without authentication is refused before anything is decrypted.
        if ((message.Flags & kFlagPriv) && !(message.Flags & kFlagAuth))
            throw EBerError(QStringLiteral("Encrypted reply without authentication"));
        const bool authenticated = (message.Flags & kFlagAuth) != 0;
        if (authenticated)
            Verify(datagram, message);
        QByteArray plain;
        QByteArrayView scoped = message.Data;
        // Decryption needs the key from discovery; a reply that is encrypted although none was
        // asked for is refused.
        if (message.Flags & kFlagPriv) {
            if (fSender.fPrivKey.isEmpty())
                throw EVelquarError(QStringLiteral("Encrypted reply to a plain request"));
            plain = Decrypt(fSender.PrivProtocol, fSender.fPrivKey, message.Boots, message.Time,
                            message.PrivParams, message.Data);
            // Block ciphers leave padding after the scoped PDU.
            TBerReader reader(plain);
            scoped = reader.Expect(btSequence, "scoped PDU").Content;
        }
        TSNMPPdu pdu = DecodeScopedPdu(scoped);
        // An unauthenticated reply is taken only when no security was asked for, or when it is a
        // report such as a discovery answer.
        if (!authenticated && fSender.SecLevel != slNoAuthNoPriv && pdu.Type != ptReport)
            throw EVelquarError(QStringLiteral("Unauthenticated reply"));
        // Engine state is taken from authenticated replies, or from any reply while no engine is
        // known yet, as in discovery.
        if (authenticated || fSender.fEngineId.isEmpty()) {
            fSender.fEngineId = message.EngineId;
            fSender.fEngineBoots = message.Boots;
            fSender.fEngineTime = message.Time;
            fSender.fEngineTimeTaken = std::chrono::steady_clock::now();
        }
        fSender.Reply = std::move(pdu);
        // A report still counts as a reply: the call returns true and LastError explains it.
        if (fSender.Reply.Type == ptReport)
            fSender.LastError = ReportText(fSender.Reply);
        return true;
    }

private:
    // The next datagram, waiting in short slices so that an abort ends the wait soon.
    std::optional<QByteArray> Receive(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (fSender.Aborted && fSender.Aborted())
                return std::nullopt;
            // With a 1000 ms time-out, about twenty 50 ms slices run; the last one is cut at the
            // deadline.
            const auto slice = std::min(deadline, std::chrono::steady_clock::now() + kAbortSlice);
            if (auto reply = fSocket.Receive(slice))
                return reply;
            if (slice >= deadline)
                return std::nullopt;
        }
    }

    void Verify(QByteArrayView datagram, const TV3Message& message) {
        if (fSender.fAuthKey.isEmpty())
            throw EVelquarError(QStringLiteral("Authenticated reply to a plain request"));
        if (message.AuthParams.size() != kAuthParamsSize)
            throw EBerError(QStringLiteral("Authentication parameters of %1 bytes")
                                .arg(message.AuthParams.size()));
        QByteArray copy = datagram.toByteArray();
        // The digest's offset is its pointer minus the datagram's start; zeroing it restores the
        // bytes the sender's digest was computed over.
        copy.replace(message.AuthParams.data() - datagram.data(), kAuthParamsSize,
                     QByteArray(kAuthParamsSize, '\0'));
        const QByteArray digest = AuthDigest(fSender.AuthProtocol, fSender.fAuthKey, copy);
        // The comparison takes the same time however many bytes match.
        if (CRYPTO_memcmp(digest.constData(), message.AuthParams.data(), kAuthParamsSize) != 0)
            throw EVelquarError(QStringLiteral("Reply failed authentication"));
    }

    TSNMPSender& fSender;
    TUdpSocket fSocket;
};

bool TSNMPSender::SendRequest() {
    LastError.clear();
    const bool bulk = Query.Type == ptGetBulk;
    Query.ErrorStatus = 0;
    // GetBulk sends non-repeaters in ErrorStatus (always zero here) and max-repetitions in
    // ErrorIndex; other PDUs send both as zero.
    Query.ErrorIndex = bulk ? MaxRepetitions : 0;
    try {
        // Any exception, including malformed data or a failed key derivation, becomes LastError
        // and a false result.
        return Version == svV3 ? SendV3() : SendCommunity();
    } catch (const std::exception& e) {
        LastError = ExceptionText(e);
        return false;
    }
}

bool TSNMPSender::SendCommunity() {
    TExchange exchange(*this);
    const QByteArray request = EncodeCommunityMessage({Version, Community, Query});
    // Replies with another request id are skipped; the first one that matches is stored in Reply.
    return exchange.Transact(request, [this](QByteArrayView datagram) {
        TCommunityMessage reply = DecodeCommunityMessage(datagram);
        if (reply.Pdu.RequestId != Query.RequestId)
            return false;
        Reply = std::move(reply.Pdu);
        return true;
    });
}

// Agent time plus whole seconds since it was learned: a time of 5000 read 12.7 s ago gives 5012.
int32_t TSNMPSender::EngineTimeNow() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - fEngineTimeTaken);
    return fEngineTime + static_cast<int32_t>(elapsed.count());
}

bool TSNMPSender::SendV3() {
    // On the first version 3 request, the message id and the salt are seeded from random bytes;
    // later calls keep counting from there.
    if (fNextMessageId == 0) {
        RAND_bytes(reinterpret_cast<unsigned char*>(&fNextMessageId), sizeof(fNextMessageId));
        RAND_bytes(reinterpret_cast<unsigned char*>(&fSalt), sizeof(fSalt));
        // The mask and +1 keep the id between 1 and 2^30, so it is positive and never again zero.
        fNextMessageId = (fNextMessageId & 0x3FFFFFFF) + 1;
    }
    TExchange exchange(*this);
    // Every request runs discovery again and derives keys only afterwards, so no old engine or key
    // is reused.
    fEngineId.clear();
    fAuthKey.clear();
    fPrivKey.clear();
    // The probe is an empty Get that carries the query's request id.
    TSNMPPdu probe;
    probe.RequestId = Query.RequestId;
    const int32_t probeId = fNextMessageId++;
    if (!exchange.Transact(exchange.BuildV3(probe, probeId, true),
                           [&](QByteArrayView d) { return exchange.AcceptV3(d, probeId); }))
        return false;
    if (fEngineId.isEmpty())
        throw EVelquarError(QStringLiteral("The agent did not name its engine"));
    if (SecLevel >= slAuthNoPriv)
        fAuthKey = LocalizedKey(AuthProtocol, AuthPassword, fEngineId);
    if (SecLevel == slAuthPriv)
        fPrivKey = PrivacyKey(AuthProtocol, PrivProtocol, PrivPassword, fEngineId);
    // A request outside the time window is answered with the agent's clock: one retry.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int32_t messageId = fNextMessageId++;
        if (!exchange.Transact(exchange.BuildV3(Query, messageId, false),
                               [&](QByteArrayView d) { return exchange.AcceptV3(d, messageId); }))
            return false;
        // Only a report naming the time window triggers the retry, which is built with the engine
        // time that AcceptV3 stored last; after two attempts Reply holds whatever came last.
        const bool outOfTime = Reply.Type == ptReport && !Reply.Bindings.empty() &&
                               Reply.Bindings.front().Name == kNotInTimeWindow;
        if (!outOfTime)
            break;
    }
    return true;
}
