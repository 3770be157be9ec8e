/*
 * Reads a MaxMind DB file through a seekable device. The constructor finds the last metadata
 * marker in the file's final 128 KiB, decodes the metadata map after it and derives the search
 * tree's size. The data section therefore lies between the tree plus a 16-byte separator and the
 * marker. Lookup turns address text into 4 or 16 bytes and walks the tree one bit at a time with
 * ReadNode. On reaching a data record it decodes it with a TDecoder bounded to the data section.
 * Every byte passes through ReadAt, which checks the range against the file size.
 */
#include "General.MaxMind.h"

#include <QIODevice>
#include <QJsonArray>
#include <QStringList>

#include <bit>
#include <cstring>
#include <functional>
#include <limits>

namespace {

constexpr int64_t kMetadataWindow = 131072;
const QByteArray kMetadataMarker = QByteArrayLiteral("\xAB\xCD\xEFMaxMind.com");
constexpr int64_t kDataSeparator = 16;

enum TDataType : uint32_t {
    dtPointer = 1,
    dtString = 2,
    dtDouble = 3,
    dtUInt16 = 5,
    dtUInt32 = 6,
    dtMap = 7,
    dtUInt64 = 9,
    dtUInt128 = 10,
    dtArray = 11,
    dtBoolean = 14,
};

// Every structural fault raises EMMDBInvalidDatabase, the subclass that marks the whole file as
// unusable.
[[noreturn]] void Malformed(const char* what) {
    throw EMMDBInvalidDatabase(QStringLiteral("Invalid database: ") + QLatin1String(what));
}

// Reads the bytes most significant first; an empty array gives 0, and 0x01 0x02 gives 258.
uint64_t BigEndian(const QByteArray& bytes) {
    uint64_t value = 0;
    for (char byte : bytes)
        value = value << 8 | uint8_t(byte);
    return value;
}

// All 64 bits kept: values above the largest signed one read back as quint64(toInteger()).
QJsonValue UnsignedValue(uint64_t value) {
    return QJsonValue(static_cast<qint64>(value));
}

// Decodes the values of one section (the data section or the metadata): pointers are
// offsets from the section's start and may not leave it.
class TDecoder {
public:
    using TReadAt = std::function<QByteArray(int64_t position, int64_t count)>;

    TDecoder(TReadAt readAt, int64_t start, int64_t end)
        : fReadAt(std::move(readAt)), fStart(start), fEnd(end) {}

    // Reads one value at position and moves position past it. The top three bits of the control
    // byte give the type. Type 0 is extended: its real type is 7 plus the next byte, so 0x00 0x04
    // is type 11, an array. fValues counts across the whole decoder, so one record cannot exceed
    // kMaxValues however deeply it nests.
    QJsonValue Decode(int64_t& position, int depth) {
        if (depth > TMMDBReader::kMaxDepth)
            Malformed("values nested too deeply");
        if (++fValues > TMMDBReader::kMaxValues)
            Malformed("too many values in one record");
        const uint8_t control = Byte(position);
        uint32_t type = control >> 5;
        if (type == dtPointer)
            return FollowPointer(control, position, depth);
        if (type == 0)
            type = 7 + Byte(position);
        const uint32_t size = Size(control, position);
        return DecodeOfType(type, size, position, depth);
    }

private:
    uint8_t Byte(int64_t& position) { return uint8_t(Bytes(position, 1)[0]); }

    // Checks the range against the section rather than the file. The check is written as count >
    // fEnd - position so a huge count cannot overflow. Position advances only after the read
    // succeeds.
    QByteArray Bytes(int64_t& position, int64_t count) {
        if (position < fStart || count > fEnd - position)
            Malformed("data beyond the end of its section");
        QByteArray bytes = fReadAt(position, count);
        position += count;
        return bytes;
    }

    // The low five bits are the size up to 28. The values 29, 30 and 31 read one, two or three
    // more bytes and add them to 29, 285 and 65821. For example, 30 followed by 0x01 0x00 gives
    // 285 + 256 = 541.
    uint32_t Size(uint8_t control, int64_t& position) {
        const uint32_t size = control & 0x1F;
        if (size < 29)
            return size;
        if (size == 29)
            return 29 + Byte(position);
        if (size == 30)
            return 285 + uint32_t(BigEndian(Bytes(position, 2)));
        return 65821 + uint32_t(BigEndian(Bytes(position, 3)));
    }

    // Bits 3–4 choose one to four offset bytes, and the low three bits head the offset except in
    // the 4-byte form. The 2- and 3-byte forms add 2048 and 526336, so each form starts where the
    // shorter one ends. For example, control 0x28 (size bits 1, high bits 0) with bytes 0x00 0x10
    // gives 16 + 2048 = 2064, counted from the section start.
    QJsonValue FollowPointer(uint8_t control, int64_t& position, int depth) {
        const uint32_t sizeBits = (control >> 3) & 3;
        const uint64_t high = control & 7;
        uint64_t target = 0;
        switch (sizeBits) {
        case 0:
            target = high << 8 | BigEndian(Bytes(position, 1));
            break;
        case 1:
            target = (high << 16 | BigEndian(Bytes(position, 2))) + 2048;
            break;
        case 2:
            target = (high << 24 | BigEndian(Bytes(position, 3))) + 526336;
            break;
        default:
            target = BigEndian(Bytes(position, 4));
            break;
        }
        if (target >= uint64_t(fEnd - fStart))
            Malformed("pointer beyond the end of its section");
        int64_t at = fStart + int64_t(target);
        if (Peek(at) >> 5 == dtPointer)
            Malformed("pointer to a pointer");
        // Decodes from a copy, so the caller's position stays just after the pointer bytes, and
        // each pointer followed counts as one level of depth.
        return Decode(at, depth + 1);
    }

    // Takes the position by value, so looking at the control byte leaves the caller's position
    // unchanged.
    uint8_t Peek(int64_t position) { return Byte(position); }

    QJsonValue DecodeOfType(uint32_t type, uint32_t size, int64_t& position, int depth) {
        switch (type) {
        case dtString:
            return QString::fromUtf8(Bytes(position, size));
        case dtDouble: {
            if (size != 8)
                Malformed("double of a size other than 8");
            return std::bit_cast<double>(BigEndian(Bytes(position, 8)));
        }
        case dtUInt16:
            return UnsignedValue(UnsignedOfSize(size, 2, position));
        case dtUInt32:
            return UnsignedValue(UnsignedOfSize(size, 4, position));
        case dtUInt64:
            return UnsignedValue(UnsignedOfSize(size, 8, position));
        // Up to 16 bytes; any beyond the last eight form the high half, so size 10 reads 2 high
        // bytes and 8 low ones. The result is a two-element array, low half first.
        case dtUInt128: {
            if (size > 16)
                Malformed("integer longer than its type");
            const int64_t highBytes = std::max<int64_t>(0, int64_t(size) - 8);
            const uint64_t high = BigEndian(Bytes(position, highBytes));
            const uint64_t low = BigEndian(Bytes(position, size - highBytes));
            return QJsonArray{UnsignedValue(low), UnsignedValue(high)};
        }
        case dtMap:
            return DecodeMap(size, position, depth);
        case dtArray:
            return DecodeArray(size, position, depth);
        // The boolean's value is carried in the size field itself, with no data bytes after the
        // control byte.
        case dtBoolean:
            if (size > 1)
                Malformed("boolean other than 0 or 1");
            return size == 1;
        default:
            // An unknown type raises plain EMMDBError rather than EMMDBInvalidDatabase.
            throw EMMDBError(QStringLiteral("Unknown data type %1").arg(type));
        }
    }

    uint64_t UnsignedOfSize(uint32_t size, uint32_t maxSize, int64_t& position) {
        if (size > maxSize)
            Malformed("integer longer than its type");
        return BigEndian(Bytes(position, size));
    }

    // Every entry takes at least one byte: a count beyond the section is malformed before
    // anything is decoded.
    void CheckCount(uint32_t count, int64_t position) const {
        if (int64_t(count) > fEnd - position)
            Malformed("more entries than bytes left");
    }

    // Keys must decode to strings, directly or through a pointer; a repeated key keeps the later
    // value, since QJsonObject::insert replaces.
    QJsonValue DecodeMap(uint32_t size, int64_t& position, int depth) {
        CheckCount(size, position);
        QJsonObject map;
        for (uint32_t i = 0; i < size; ++i) {
            const QJsonValue key = Decode(position, depth + 1);
            if (!key.isString())
                Malformed("map key that is not a string");
            map.insert(key.toString(), Decode(position, depth + 1));
        }
        return map;
    }

    QJsonValue DecodeArray(uint32_t size, int64_t& position, int depth) {
        CheckCount(size, position);
        QJsonArray array;
        for (uint32_t i = 0; i < size; ++i)
            array.append(Decode(position, depth + 1));
        return array;
    }

    TReadAt fReadAt;
    int64_t fStart;
    int64_t fEnd;
    int fValues = 0;
};

// Base 10 only; text that toLongLong rejects, the empty string included, raises EConvertError.
int64_t ToInteger(const QString& text) {
    bool ok = false;
    const int64_t value = text.toLongLong(&ok, 10);
    if (!ok)
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return value;
}

// At most four hex digits are accepted, so a group fits 16 bits: 'ffff' gives 65535 and '10000' is
// refused.
uint16_t HexGroup(const QString& text) {
    bool ok = false;
    const uint value = text.toUInt(&ok, 16);
    if (!ok || text.size() > 4)
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return uint16_t(value);
}

// Each of the first four dot-separated parts, read in base 10, fills one byte in order.
QByteArray ParseIPv4(const QString& text) {
    QByteArray bytes(4, '\0');
    const QStringList parts = text.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < std::min<qsizetype>(parts.size(), 4); ++i)
        bytes[i] = char(ToInteger(parts[i]) & 0xFF);
    return bytes;
}

// An empty side of '::' gives no groups; '::1' splits into '' and '1', which give no groups and
// one group.
QList<uint16_t> HexGroups(const QString& text) {
    QList<uint16_t> groups;
    if (text.isEmpty())
        return groups;
    for (const QString& group : text.split(QLatin1Char(':')))
        groups.append(HexGroup(group));
    return groups;
}

// With '::', head groups fill from the front and tail groups from the back, with zeros between.
// For example, 'fe80::1' puts 0xfe80 in group 0 and 1 in group 7. Without '::' exactly eight
// groups are needed; with it, at most seven.
QByteArray ParseIPv6(const QString& text) {
    const QStringList halves = text.split(QStringLiteral("::"));
    if (halves.size() > 2)
        throw EMMDBError(QStringLiteral("Invalid address format"));
    const QList<uint16_t> head = HexGroups(halves[0]);
    const QList<uint16_t> tail = halves.size() == 2 ? HexGroups(halves[1]) : QList<uint16_t>();
    const bool compressed = halves.size() == 2;
    if ((compressed && head.size() + tail.size() > 7) || (!compressed && head.size() != 8))
        throw EMMDBError(QStringLiteral("Invalid address format"));
    QByteArray bytes(16, '\0');
    const auto put = [&bytes](qsizetype group, uint16_t value) {
        bytes[group * 2] = char(value >> 8);
        bytes[group * 2 + 1] = char(value & 0xFF);
    };
    for (qsizetype i = 0; i < head.size(); ++i)
        put(i, head[i]);
    for (qsizetype i = 0; i < tail.size(); ++i)
        put(8 - tail.size() + i, tail[i]);
    return bytes;
}

} // namespace

// Order matters: FindMetadata needs fSize, and ReadMetadata needs the offset that FindMetadata
// sets.
TMMDBReader::TMMDBReader(QIODevice& stream) : fStream(stream) {
    fSize = fStream.size();
    FindMetadata();
    ReadMetadata();
}

// The range is checked before the seek, in a form that cannot overflow; a zero count reads nothing
// and returns an empty array.
QByteArray TMMDBReader::ReadAt(int64_t position, int64_t count) const {
    if (position < 0 || count < 0 || count > fSize - position)
        Malformed("data beyond the end of the file");
    QByteArray bytes(count, Qt::Uninitialized);
    if (count > 0 && (!fStream.seek(position) || fStream.read(bytes.data(), count) != count))
        throw EStreamReadError(QStringLiteral("Stream read error"));
    return bytes;
}

// Searches only the last 128 KiB, or the whole file when it is smaller, and takes the last marker
// found there.
void TMMDBReader::FindMetadata() {
    const int64_t window = std::min(fSize, kMetadataWindow);
    const QByteArray tail = ReadAt(fSize - window, window);
    const qsizetype marker = tail.lastIndexOf(kMetadataMarker);
    if (marker < 0)
        throw EMMDBError(QStringLiteral("Cannot find metadata"));
    fMetadataOffset = fSize - window + marker;
}

// The metadata's section runs from just after the marker to the end of the file. A missing key
// reads as -1, which fails each check below, and the format must be exactly 2.0.
void TMMDBReader::ReadMetadata() {
    const int64_t start = fMetadataOffset + kMetadataMarker.size();
    TDecoder decoder([this](int64_t position, int64_t count) { return ReadAt(position, count); },
                     start, fSize);
    int64_t position = start;
    const QJsonValue metadata = decoder.Decode(position, 0);
    if (!metadata.isObject())
        Malformed("metadata is not a map");
    fMetadata = metadata.toObject();
    if (fMetadata.value(QLatin1String("binary_format_major_version")).toInteger(-1) != 2 ||
        fMetadata.value(QLatin1String("binary_format_minor_version")).toInteger(-1) != 0)
        throw EMMDBError(QStringLiteral("Unknown database version"));
    const qint64 nodeCount = fMetadata.value(QLatin1String("node_count")).toInteger(-1);
    const qint64 recordSize = fMetadata.value(QLatin1String("record_size")).toInteger(-1);
    const qint64 ipVersion = fMetadata.value(QLatin1String("ip_version")).toInteger(-1);
    if (nodeCount < 0 || nodeCount > std::numeric_limits<uint32_t>::max())
        Malformed("node count out of range");
    if (recordSize != 24 && recordSize != 28 && recordSize != 32)
        Malformed("record size other than 24, 28 or 32");
    if (ipVersion != 4 && ipVersion != 6)
        Malformed("IP version other than 4 or 6");
    fNodeCount = uint32_t(nodeCount);
    fRecordSize = uint16_t(recordSize);
    fIPVersion = uint16_t(ipVersion);
    // A node holds two records, so its byte size is record size × 2 / 8: 24 gives 6, 28 gives 7
    // and 32 gives 8.
    fNodeBytes = fRecordSize / 4;
    fTreeSize = int64_t(fNodeCount) * fNodeBytes;
    // The tree and the 16-byte separator must end no later than the metadata marker, which bounds
    // the data section.
    if (fTreeSize + kDataSeparator > fMetadataOffset)
        Malformed("search tree beyond the data section");
}

// Node n starts at n × fNodeBytes. With 28-bit records the middle byte is shared: its high nibble
// tops the left record and its low nibble the right.
uint32_t TMMDBReader::ReadNode(uint32_t node, bool right) {
    const QByteArray bytes = ReadAt(int64_t(node) * fNodeBytes, fNodeBytes);
    const auto byte = [&bytes](int index) {
        return uint32_t(uint8_t(bytes[index]));
    };
    switch (fRecordSize) {
    case 24:
        return right ? byte(3) << 16 | byte(4) << 8 | byte(5)
                     : byte(0) << 16 | byte(1) << 8 | byte(2);
    case 28:
        return right ? (byte(3) & 0x0F) << 24 | byte(4) << 16 | byte(5) << 8 | byte(6)
                     : (byte(3) & 0xF0) << 20 | byte(0) << 16 | byte(1) << 8 | byte(2);
    default:
        return right ? byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7)
                     : byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    }
}

// Pointers inside the record are relative to the data section, which starts after the tree and
// separator and ends at the metadata marker.
QJsonValue TMMDBReader::DecodeValue(int64_t offset) {
    TDecoder decoder([this](int64_t position, int64_t count) { return ReadAt(position, count); },
                     fTreeSize + kDataSeparator, fMetadataOffset);
    return decoder.Decode(offset, 0);
}

bool TMMDBReader::Lookup(const QString& addressText, QJsonValue& value) {
    QByteArray address = ParseAddress(addressText);
    if (address.size() == 16 && fIPVersion == 4)
        throw EMMDBError(QStringLiteral("Cannot lookup IPv6 in IPv4 database"));
    // An IPv4 address in an IPv6 database lies in the ::/96 subtree.
    if (address.size() == 4 && fIPVersion == 6)
        address.prepend(QByteArray(12, '\0'));
    uint32_t node = 0;
    // Takes one address bit per level, most significant first. A record equal to the node count
    // means no data; a smaller one is the next node. A larger one leads to data at fTreeSize +
    // (record − node count). For example, with 1000 nodes of 24-bit records (a 6000-byte tree),
    // record 1016 gives 6016, the first data byte.
    for (qsizetype bit = 0; bit < address.size() * 8; ++bit) {
        const bool right = (uint8_t(address[bit / 8]) >> (7 - bit % 8)) & 1;
        const uint32_t record = ReadNode(node, right);
        if (record == fNodeCount)
            return false;
        if (record > fNodeCount) {
            const int64_t offset = fTreeSize + int64_t(record - fNodeCount);
            if (offset < fTreeSize + kDataSeparator)
                Malformed("record pointing into the data section separator");
            value = DecodeValue(offset);
            return true;
        }
        node = record;
    }
    // Running out of address bits without reaching data means the database holds no record for it.
    return false;
}

// Checked in order: any dot chooses the IPv4 parser, otherwise any colon chooses the IPv6 one.
QByteArray TMMDBReader::ParseAddress(const QString& text) {
    if (text.contains(QLatin1Char('.')))
        return ParseIPv4(text);
    if (text.contains(QLatin1Char(':')))
        return ParseIPv6(text);
    throw EMMDBError(QStringLiteral("Invalid address format"));
}
