#pragma once

#include "Core.Common.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>

class QIODevice;

// A MaxMind DB file is malformed or cannot answer the request.
class EMMDBError : public EVelquarError {
public:
    using EVelquarError::EVelquarError;
};

// The database file is malformed: no lookup in it can be trusted.
class EMMDBInvalidDatabase : public EMMDBError {
public:
    using EMMDBError::EMMDBError;
};

// A text is not a number.
class EConvertError : public EVelquarError {
public:
    using EVelquarError::EVelquarError;
};

// The stream ended before the bytes asked for.
class EStreamReadError : public EVelquarError {
public:
    using EVelquarError::EVelquarError;
};

// Looks IP addresses up in a MaxMind DB file (format 2.0) and returns the record found as a
// JSON value. Every offset, pointer and size is checked against the file; nesting and the
// number of values decoded for one record are capped, so a malformed or hostile file ends
// in an EMMDBError, never in a read outside the file or a runaway decode.
//
// Unsigned 64-bit numbers (and the halves of 128-bit ones) become JSON integers holding all
// 64 bits: QJsonValue has no unsigned integer, so values above the largest signed 64-bit
// integer read back exactly as quint64(value.toInteger()) (never as doubles, which would
// round them).
//
// The reader moves the stream's position: one thread at a time.
class TMMDBReader {
public:
    static constexpr int kMaxDepth = 64;
    static constexpr int kMaxValues = 1 << 16;

    // Reads the metadata at once; raises when the stream holds no usable database. The
    // stream stays the caller's and must outlive the reader.
    explicit TMMDBReader(QIODevice& stream);

    // True and the record for the address; false when the database holds none. Raises
    // EMMDBError on a malformed address or database, EConvertError on a part that is not a
    // number. EMMDBInvalidDatabase and EStreamReadError mean the file itself is unusable.
    bool Lookup(const QString& addressText, QJsonValue& value);

    const QJsonObject& Metadata() const { return fMetadata; }
    uint32_t NodeCount() const { return fNodeCount; }
    uint16_t RecordSize() const { return fRecordSize; }
    uint16_t IPVersion() const { return fIPVersion; }

    // 4 bytes for text holding ".", else 16 for text holding ":" (see the header comment
    // of Lookup for the errors).
    static QByteArray ParseAddress(const QString& text);

private:
    struct TSection;

    void FindMetadata();
    void ReadMetadata();
    uint32_t ReadNode(uint32_t node, bool right);
    QByteArray ReadAt(int64_t position, int64_t count) const;
    QJsonValue DecodeValue(int64_t offset);

    QIODevice& fStream;
    int64_t fSize = 0;
    int64_t fMetadataOffset = 0;
    QJsonObject fMetadata;
    uint32_t fNodeCount = 0;
    uint16_t fRecordSize = 0;
    uint16_t fIPVersion = 0;
    int fNodeBytes = 0;
    int64_t fTreeSize = 0;
};
