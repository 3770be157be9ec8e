#pragma once

// Hand-made MaxMind DB files for the reader's tests: a one-node IPv4 tree whose left record
// (addresses 0.0.0.0 to 127.255.255.255) leads to one record and whose right record is empty.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace Encode {

// A control byte (and the extended type byte) for a type and a size below 65821.
inline QByteArray Control(int type, uint32_t size) {
    QByteArray bytes;
    const int typeBits = type <= 7 ? type << 5 : 0;
    if (size < 29)
        bytes.append(char(typeBits | int(size)));
    else if (size < 285)
        bytes.append(char(typeBits | 29));
    else
        bytes.append(char(typeBits | 30));
    if (type > 7)
        bytes.append(char(type - 7));
    if (size >= 285) {
        bytes.append(char((size - 285) >> 8));
        bytes.append(char((size - 285) & 0xFF));
    } else if (size >= 29) {
        bytes.append(char(size - 29));
    }
    return bytes;
}

inline QByteArray String(const QByteArray& text) {
    return Control(2, uint32_t(text.size())) + text;
}

inline QByteArray UInt32(uint32_t value) {
    QByteArray digits;
    for (; value; value >>= 8)
        digits.prepend(char(value & 0xFF));
    return Control(6, uint32_t(digits.size())) + digits;
}

inline QByteArray Map(const QList<std::pair<QByteArray, QByteArray>>& entries) {
    QByteArray bytes = Control(7, uint32_t(entries.size()));
    for (const auto& [key, value] : entries)
        bytes += String(key) + value;
    return bytes;
}

} // namespace Encode

// The file: metadata (with overrides of its numbers), a one-node tree whose left record
// leads to the record stored after dataPrefix in the data section, unless rawLeft gives the
// left record's raw value.
inline QByteArray TestDatabase(const QList<std::pair<QByteArray, uint32_t>>& metadataOverrides,
                               const QByteArray& record, const QByteArray& dataPrefix = {},
                               int64_t rawLeft = -1) {
    QList<std::pair<QByteArray, uint32_t>> numbers = {{"binary_format_major_version", 2},
                                                      {"binary_format_minor_version", 0},
                                                      {"node_count", 1},
                                                      {"record_size", 24},
                                                      {"ip_version", 4}};
    for (const auto& [key, value] : metadataOverrides)
        for (auto& number : numbers)
            if (number.first == key)
                number.second = value;
    const uint32_t nodeCount = numbers[2].second;
    const uint32_t left =
        rawLeft >= 0 ? uint32_t(rawLeft) : nodeCount + 16 + uint32_t(dataPrefix.size());
    QByteArray file;
    for (uint32_t value : {left, nodeCount})
        for (int shift : {16, 8, 0})
            file.append(char((value >> shift) & 0xFF));
    file += QByteArray(16, '\0') + dataPrefix + record;
    QList<std::pair<QByteArray, QByteArray>> metadata;
    for (const auto& [key, value] : numbers)
        metadata.append({key, Encode::UInt32(value)});
    metadata.append({"database_type", Encode::String("Velquar-Test")});
    return file + QByteArrayLiteral("\xAB\xCD\xEFMaxMind.com") + Encode::Map(metadata);
}

// A folder holding database files: every address below 128.0.0.0 is in the given country.
class CountryDatabaseFolder : public testing::Test {
protected:
    void Write(const QString& name, const QByteArray& bytes) {
        QFile file(fDir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    void WriteCountry(const QString& name, const QByteArray& code) {
        Write(name,
              TestDatabase({}, Encode::Map({{"country",
                                             Encode::Map({{"iso_code", Encode::String(code)}})}})));
    }
    QString Folder() const { return fDir.path(); }

private:
    QTemporaryDir fDir;
};
