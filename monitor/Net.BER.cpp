/*
 * Encodes and decodes BER with definite lengths and single-byte tags. The builders return whole
 * tag-length-content byte strings. TBerReader walks a buffer one element at a time, and Enter
 * opens a constructed element as a nested reader counted against kMaxDepth. TBerElement turns
 * content into signed or unsigned numbers or a dotted object identifier. Reading accepts length
 * fields of at most 4 bytes; identifiers have 2 to 128 arcs, each within 32 bits.
 */
#include "Net.BER.h"

#include <QStringList>

#include <vector>

namespace {

constexpr int kMaxLengthBytes = 4;
constexpr int kMaxSubIds = 128;

// Below 0x80 the short form is one byte. Otherwise the form is big-endian bytes after 0x80 plus
// their count: 300 gives 82 01 2C.
QByteArray EncodeLength(qsizetype length) {
    QByteArray bytes;
    if (length < 0x80) {
        bytes.append(static_cast<char>(length));
        return bytes;
    }
    while (length > 0) {
        bytes.prepend(static_cast<char>(length & 0xFF));
        length >>= 8;
    }
    bytes.prepend(static_cast<char>(0x80 | bytes.size()));
    return bytes;
}

// Big-endian base 128, the high bit set on every byte but the last: 300 gives 82 2C, and 0 gives
// 00.
void AppendSubId(QByteArray& bytes, uint32_t value) {
    QByteArray base128;
    base128.prepend(static_cast<char>(value & 0x7F));
    for (value >>= 7; value > 0; value >>= 7)
        base128.prepend(static_cast<char>(0x80 | (value & 0x7F)));
    bytes.append(base128);
}

// toUInt rejects empty parts ("1..2") and out-of-range values. The '+' test rejects a leading
// plus, which toUInt accepts. "1" alone fails the count.
std::optional<std::vector<uint32_t>> ParseObjectId(const QString& dotted) {
    const QStringList parts = dotted.split(u'.');
    if (parts.size() < 2 || parts.size() > kMaxSubIds)
        return std::nullopt;
    std::vector<uint32_t> ids;
    for (const QString& part : parts) {
        bool ok = false;
        const uint value = part.toUInt(&ok);
        if (!ok || part.startsWith(u'+'))
            return std::nullopt;
        ids.push_back(value);
    }
    return ids;
}

} // namespace

QByteArray BerTLV(uint8_t tag, QByteArrayView content) {
    QByteArray bytes(1, static_cast<char>(tag));
    bytes.append(EncodeLength(content.size()));
    bytes.append(content);
    return bytes;
}

// Eight big-endian bytes, then trimmed: 200 keeps 00 C8 because C8 has its top bit set; -1 becomes
// FF; 0 becomes 00.
QByteArray BerInteger(int64_t value, uint8_t tag) {
    QByteArray content;
    for (int i = 7; i >= 0; --i)
        content.append(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF));
    // Minimal two's complement: drop leading bytes that only repeat the sign.
    while (content.size() > 1) {
        const auto first = static_cast<uint8_t>(content[0]);
        const auto second = static_cast<uint8_t>(content[1]);
        if (!((first == 0x00 && second < 0x80) || (first == 0xFF && second >= 0x80)))
            break;
        content.remove(0, 1);
    }
    return BerTLV(tag, content);
}

QByteArray BerOctets(QByteArrayView value) {
    return BerTLV(btOctetString, value);
}

QByteArray BerNull() {
    return BerTLV(btNull, {});
}

QByteArray BerObjectId(const QString& dotted) {
    const auto ids = ParseObjectId(dotted);
    // First arc 0 to 2, second at most 39 under arcs 0 and 1. The second arc is capped so
    // first*40+second fits 32 bits: 1.3.6 encodes its first sub-id as 43.
    if (!ids || (*ids)[0] > 2 || ((*ids)[0] < 2 && (*ids)[1] > 39) || (*ids)[1] > UINT32_MAX - 80)
        throw EBerError(QStringLiteral("Invalid object identifier \"%1\"").arg(dotted));
    QByteArray content;
    AppendSubId(content, (*ids)[0] * 40 + (*ids)[1]);
    for (size_t i = 2; i < ids->size(); ++i)
        AppendSubId(content, (*ids)[i]);
    return BerTLV(btObjectId, content);
}

int64_t TBerElement::ToInteger() const {
    if (Content.isEmpty() || Content.size() > 8)
        throw EBerError(QStringLiteral("Integer of %1 bytes").arg(Content.size()));
    // The first byte is sign-extended, then bytes shift in through uint64 to avoid shifting a
    // negative value: FF 38 gives -200.
    int64_t value = static_cast<int8_t>(Content[0]);
    for (qsizetype i = 1; i < Content.size(); ++i)
        value = static_cast<int64_t>(static_cast<uint64_t>(value) << 8) |
                static_cast<uint8_t>(Content[i]);
    return value;
}

int32_t TBerElement::ToInt32() const {
    const int64_t value = ToInteger();
    if (value < INT32_MIN || value > INT32_MAX)
        throw EBerError(QStringLiteral("Integer out of range"));
    return static_cast<int32_t>(value);
}

uint64_t TBerElement::ToUnsigned() const {
    const int maxBits = Tag == btCounter64 ? 64 : 32;
    qsizetype start = 0;
    // One leading zero byte, a sign pad, is skipped: Counter32 00 FF FF FF FF gives 4294967295. A
    // lone 00 is kept as the value 0.
    if (Content.size() > 1 && Content[0] == 0)
        start = 1;
    const qsizetype significant = Content.size() - start;
    if (Content.isEmpty() || significant * 8 > maxBits)
        throw EBerError(QStringLiteral("Unsigned number of %1 bytes").arg(Content.size()));
    uint64_t value = 0;
    for (qsizetype i = start; i < Content.size(); ++i)
        value = (value << 8) | static_cast<uint8_t>(Content[i]);
    return value;
}

QString TBerElement::ToObjectId() const {
    QStringList parts;
    uint64_t value = 0;
    bool pending = false;
    for (const char c : Content) {
        const auto byte = static_cast<uint8_t>(c);
        value = (value << 7) | (byte & 0x7F);
        if (value > UINT32_MAX)
            throw EBerError(QStringLiteral("Object identifier part beyond 32 bits"));
        pending = (byte & 0x80) != 0;
        if (pending)
            continue;
        if (parts.isEmpty()) {
            // The first sub-id holds two arcs: 43 gives 1.3, 100 gives 2.20.
            const uint64_t first = value < 80 ? value / 40 : 2;
            parts << QString::number(first) << QString::number(value - first * 40);
        } else {
            parts << QString::number(value);
        }
        // The count includes both arcs from the first sub-id.
        if (parts.size() > kMaxSubIds)
            throw EBerError(QStringLiteral("Object identifier too long"));
        value = 0;
    }
    // A final byte with its high bit set leaves pending true, so the last sub-id was cut off.
    if (pending || parts.isEmpty())
        throw EBerError(QStringLiteral("Truncated object identifier"));
    return parts.join(u'.');
}

TBerReader::TBerReader(QByteArrayView data, int depth) : fData(data), fDepth(depth) {
    // Checked at construction, so Enter throws once nesting passes kMaxDepth.
    if (depth > kMaxDepth)
        throw EBerError(QStringLiteral("Nesting too deep"));
}

uint8_t TBerReader::Byte(const char* what) {
    if (fPos >= fData.size())
        throw EBerError(QStringLiteral("Data ends within the %1").arg(QLatin1String(what)));
    return static_cast<uint8_t>(fData[fPos++]);
}

TBerElement TBerReader::Next() {
    TBerElement element;
    element.Tag = Byte("tag");
    // Tag number 31 in the low bits marks the multi-byte tag form.
    if ((element.Tag & 0x1F) == 0x1F)
        throw EBerError(QStringLiteral("Multi-byte tag"));
    qsizetype length = Byte("length");
    if (length == 0x80)
        throw EBerError(QStringLiteral("Indefinite length"));
    if (length > 0x80) {
        const int count = static_cast<int>(length & 0x7F);
        if (count > kMaxLengthBytes)
            throw EBerError(QStringLiteral("Length of %1 bytes").arg(count));
        length = 0;
        for (int i = 0; i < count; ++i)
            length = (length << 8) | Byte("length");
    }
    // Checked against the bytes left before slicing, so an oversized length cannot read past the
    // buffer.
    if (length > fData.size() - fPos)
        throw EBerError(QStringLiteral("Length %1 beyond the end of the data").arg(length));
    element.Content = fData.sliced(fPos, length);
    fPos += length;
    return element;
}

TBerElement TBerReader::Expect(uint8_t tag, const char* what) {
    TBerElement element = Next();
    if (element.Tag != tag)
        throw EBerError(QStringLiteral("Unexpected tag 0x%1 for the %2")
                            .arg(element.Tag, 2, 16, QLatin1Char('0'))
                            .arg(QLatin1String(what)));
    return element;
}

// The nested reader covers only this element's content.
TBerReader TBerReader::Enter(const TBerElement& element) const {
    return TBerReader(element.Content, fDepth + 1);
}

std::optional<int> CompareObjectIds(const QString& a, const QString& b) {
    const auto left = ParseObjectId(a);
    const auto right = ParseObjectId(b);
    if (!left || !right)
        return std::nullopt;
    if (*left == *right)
        return 0;
    return *left < *right ? -1 : 1;
}
