#pragma once

#include "Core.Common.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>

// Basic Encoding Rules as SNMP uses them: definite lengths, one-byte tags.

enum TBerTag : uint8_t {
    btInteger = 0x02,
    btOctetString = 0x04,
    btNull = 0x05,
    btObjectId = 0x06,
    btSequence = 0x30,
    btIpAddress = 0x40,
    btCounter32 = 0x41,
    btGauge32 = 0x42,
    btTimeTicks = 0x43,
    btOpaque = 0x44,
    btCounter64 = 0x46,
    btNoSuchObject = 0x80,
    btNoSuchInstance = 0x81,
    btEndOfMibView = 0x82,
};

// Malformed encoded data.
class EBerError : public EVelquarError {
public:
    using EVelquarError::EVelquarError;
};

// Tag, length and content.
QByteArray BerTLV(uint8_t tag, QByteArrayView content);
QByteArray BerInteger(int64_t value, uint8_t tag = btInteger);
QByteArray BerOctets(QByteArrayView value);
QByteArray BerNull();
// Throws EBerError for a text that is no dotted object identifier of at least two parts.
QByteArray BerObjectId(const QString& dotted);

// One decoded element; the views point into the buffer the reader was given.
struct TBerElement {
    uint8_t Tag = 0;
    QByteArrayView Content;

    // Signed integer of at most 8 content bytes.
    int64_t ToInteger() const;
    // Unsigned number: at most 32 bits, or 64 bits for Counter64.
    uint64_t ToUnsigned() const;
    QString ToObjectId() const;
    // Signed integer that must fit 32 bits.
    int32_t ToInt32() const;
};

// Reads the elements of one constructed value in order. Every length is checked against
// the bytes that remain; nesting deeper than kMaxDepth is refused.
class TBerReader {
public:
    static constexpr int kMaxDepth = 8;

    explicit TBerReader(QByteArrayView data, int depth = 0);
    // The reader only views its data: a temporary would be gone before it is read.
    explicit TBerReader(QByteArray&& data, int depth = 0) = delete;

    bool AtEnd() const { return fPos >= fData.size(); }
    TBerElement Next();
    // The next element, which must bear the tag.
    TBerElement Expect(uint8_t tag, const char* what);
    // A reader over the content of a constructed element.
    TBerReader Enter(const TBerElement& element) const;

private:
    uint8_t Byte(const char* what);

    QByteArrayView fData;
    qsizetype fPos = 0;
    int fDepth;
};

// Compares two dotted identifiers by their numbers; none for a text that is no identifier.
std::optional<int> CompareObjectIds(const QString& a, const QString& b);
