/*
 * Tests TMMDBReader on databases built byte by byte with the Encode and TestDatabase helpers, then
 * on files from a Perl writer checked against mmdblookup. The hand-built files cover a
 * single-record lookup, decoding of each value type, following pointers, and the exact error text
 * FailureOf gets for each malformed layout. Address parsing is tested on its own through the
 * static ParseAddress. The tool comparison skips itself when perl, its writer module or mmdblookup
 * is absent. Otherwise our value is printed in mmdblookup's text form so the two outputs compare
 * as strings.
 */
#include "ByteList.h"
#include "General.MaxMind.h"
#include "MaxMindTestFiles.h"
#include "NetTestUtil.h"

#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Holds the bytes and a read-only QBuffer over them. Data is declared before Buffer, so it exists
// before the buffer points at it and is destroyed after it.
struct TReaderOverBytes {
    explicit TReaderOverBytes(const QByteArray& bytes) : Buffer(&Data) {
        Data = bytes;
        Buffer.open(QIODevice::ReadOnly);
    }
    QByteArray Data;
    QBuffer Buffer;
};

// The error text of creating a reader over the bytes and looking the address up.
QString FailureOf(const QByteArray& file, const QString& address = QStringLiteral("1.2.3.4")) {
    // Only EMMDBError is caught, so any other exception leaves the test. When construction and
    // lookup both succeed, the result is "no error" whether the lookup hit or missed.
    TReaderOverBytes stream(file);
    try {
        TMMDBReader reader(stream.Buffer);
        QJsonValue value;
        reader.Lookup(address, value);
    } catch (const EMMDBError& e) {
        return e.Message();
    }
    return QStringLiteral("no error");
}

TEST(MaxMindReader, FindsTheRecordOfAHandMadeDatabase) {
    // The record is the second argument. The left half of the helper's tree leads to it.
    TReaderOverBytes stream(TestDatabase({}, Encode::Map({{"iso", Encode::String("DE")}})));
    TMMDBReader reader(stream.Buffer);
    QJsonValue value;
    ASSERT_TRUE(reader.Lookup(QStringLiteral("1.2.3.4"), value));
    EXPECT_EQ(value.toObject().value("iso").toString(), "DE");
    // The right half of the tree is the empty record.
    EXPECT_FALSE(reader.Lookup(QStringLiteral("200.1.1.1"), value));
    // These expectations pin the helper's defaults: one node, 24-bit records and an IPv4 tree.
    EXPECT_EQ(reader.NodeCount(), 1u);
    EXPECT_EQ(reader.RecordSize(), 24);
    EXPECT_EQ(reader.IPVersion(), 4);
}

TEST(MaxMindReader, DecodesEveryDataType) {
    const QByteArray record = Encode::Map({
        {"s", Encode::String("héllo")},
        {"d", Bytes({0x68, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0})},
        {"u16", Bytes({0xA2, 0x01, 0x02})},
        {"u32", Bytes({0xC4, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"u64", Bytes({0x08, 0x02, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"u64big", Bytes({0x08, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"u128", Bytes({0x09, 0x03, 1, 0, 0, 0, 0, 0, 0, 0, 5})},
        {"u128big", Bytes({0x10, 0x03, 0x80, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFE})},
        {"a", Bytes({0x02, 0x04, 0xA1, 0x07, 0x40})},
        {"t", Bytes({0x01, 0x07})},
        {"f", Bytes({0x00, 0x07})},
    });
    TReaderOverBytes stream(TestDatabase({}, record));
    TMMDBReader reader(stream.Buffer);
    QJsonValue value;
    ASSERT_TRUE(reader.Lookup(QStringLiteral("1.2.3.4"), value));
    const QJsonObject map = value.toObject();
    EXPECT_EQ(map.value("s").toString(), QStringLiteral("héllo"));
    EXPECT_EQ(map.value("d").toDouble(), 1.5);
    EXPECT_EQ(map.value("u16").toInteger(), 0x0102);
    EXPECT_EQ(map.value("u32").toInteger(), 4294967295LL);
    EXPECT_EQ(map.value("u64").toInteger(), INT64_MAX);
    // Unsigned 64-bit values land in a signed JSON integer, so the top-bit case reads back as
    // UINT64_MAX only after a cast to quint64.
    EXPECT_EQ(quint64(map.value("u64big").toInteger()), UINT64_MAX);
    // A 128-bit value becomes a two-element array of 64-bit halves, low half first: here the low
    // half is 5 and the high half is 1.
    EXPECT_EQ(map.value("u128").toArray(), (QJsonArray{5, 1}));
    const QJsonArray u128big = map.value("u128big").toArray();
    EXPECT_EQ(quint64(u128big.at(0).toInteger()), 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(quint64(u128big.at(1).toInteger()), 0x8000000000000001ull);
    EXPECT_EQ(map.value("a").toArray(), (QJsonArray{7, QString()}));
    EXPECT_EQ(map.value("t"), QJsonValue(true));
    EXPECT_EQ(map.value("f"), QJsonValue(false));
}

TEST(MaxMindReader, FollowsPointersAndReadsOnAfterThem) {
    // Data section: "DE" at offset 0, then the record {"a": -> "DE", "b": "x"}.
    const QByteArray shared = Encode::String("DE");
    // After resolving "a" through the pointer, the decoder must resume right after the pointer's
    // bytes, or "b" would be read from the wrong place.
    const QByteArray record = Encode::Map({{"a", Bytes({0x20, 0x00})}, {"b", Encode::String("x")}});
    TReaderOverBytes stream(TestDatabase({}, record, shared));
    TMMDBReader reader(stream.Buffer);
    QJsonValue value;
    ASSERT_TRUE(reader.Lookup(QStringLiteral("1.2.3.4"), value));
    EXPECT_EQ(value.toObject(), (QJsonObject{{"a", "DE"}, {"b", "x"}}));
}

// One malformed file and the exact message FailureOf must report for it. The name also labels the
// generated test.
struct TFailureCase {
    const char* name;
    QByteArray file;
    const char* message;
};

// Lets gtest print a case by its name instead of dumping its byte array.
std::ostream& operator<<(std::ostream& out, const TFailureCase& c) {
    return out << c.name;
}

class MaxMindFailures : public testing::TestWithParam<TFailureCase> {};

TEST_P(MaxMindFailures, RaiseOneClearError) {
    EXPECT_EQ(FailureOf(GetParam().file).toStdString(), GetParam().message);
}

// Wraps a one-string value in depth levels, each adding two bytes in front. Nested(2) is therefore
// four bytes plus the string, and depth kMaxDepth + 1 is the first one expected to fail.
QByteArray Nested(int depth) {
    QByteArray value = Encode::String("x");
    for (int i = 0; i < depth; ++i)
        value = Bytes({0x01, 0x04}) + value;
    return value;
}

// Each file breaks one rule. In the one-node tree a record of 17 is data offset 0, so in the last
// two cases a record of 5 falls between the node count and the 16-byte separator, and 5000 lies
// past the data.
INSTANTIATE_TEST_SUITE_P(
    Malformed, MaxMindFailures,
    testing::Values(
        TFailureCase{"Shorter_than_the_marker", "\xAB\xCD\xEFMax", "Cannot find metadata"},
        TFailureCase{"Without_marker", QByteArray(4096, 'x'), "Cannot find metadata"},
        TFailureCase{"Format_3_0", TestDatabase({{"binary_format_major_version", 3}}, {}),
                     "Unknown database version"},
        TFailureCase{"Format_2_1", TestDatabase({{"binary_format_minor_version", 1}}, {}),
                     "Unknown database version"},
        TFailureCase{"Signed_32_bit_record", TestDatabase({}, Bytes({0x04, 0x01, 0x05})),
                     "Unknown data type 8"},
        TFailureCase{"Bytes_record", TestDatabase({}, Bytes({0x81, 0x05})), "Unknown data type 4"},
        TFailureCase{"Record_size_20", TestDatabase({{"record_size", 20}}, {}),
                     "Invalid database: record size other than 24, 28 or 32"},
        TFailureCase{"Tree_larger_than_file", TestDatabase({{"node_count", 100000}}, {}),
                     "Invalid database: search tree beyond the data section"},
        TFailureCase{"String_past_the_section", TestDatabase({}, Bytes({0x5D, 0xFF, 'a'})),
                     "Invalid database: data beyond the end of its section"},
        TFailureCase{"Pointer_past_the_section", TestDatabase({}, Bytes({0x27, 0xFF})),
                     "Invalid database: pointer beyond the end of its section"},
        TFailureCase{"Pointer_to_itself", TestDatabase({}, Bytes({0x20, 0x00})),
                     "Invalid database: pointer to a pointer"},
        TFailureCase{"Map_count_beyond_the_file", TestDatabase({}, Bytes({0xFF, 0xFF, 0xFF, 0xFF})),
                     "Invalid database: more entries than bytes left"},
        TFailureCase{"Nesting_too_deep", TestDatabase({}, Nested(TMMDBReader::kMaxDepth + 1)),
                     "Invalid database: values nested too deeply"},
        TFailureCase{"Long_uint16", TestDatabase({}, Bytes({0xA3, 1, 2, 3})),
                     "Invalid database: integer longer than its type"},
        TFailureCase{"Record_into_the_separator", TestDatabase({}, {}, {}, 5),
                     "Invalid database: record pointing into the data section separator"},
        TFailureCase{"Record_past_the_data", TestDatabase({}, {}, {}, 5000),
                     "Invalid database: data beyond the end of its section"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(MaxMindReader, ManyPointersToOneMapStopAtTheValueBudget) {
    // Six levels, each an array of 16 pointers to the next level (34 bytes each): 16^6
    // values from a few hundred bytes.
    constexpr int kLevels = 6, kLevelBytes = 34;
    // Each level holds a 2-byte array header and 16 two-byte entries, hence 34 bytes. Level n
    // points at offset (n + 1) * 34, and the last level holds plain two-byte values instead.
    // Expanding every pointer would yield 16^6 = 16,777,216 leaves, so the reader must stop once
    // its per-record value budget runs out.
    QByteArray data;
    for (int level = 0; level < kLevels; ++level) {
        data += Bytes({0x10, 0x04});
        for (int i = 0; i < 16; ++i)
            data += level + 1 < kLevels ? Bytes({0x20, (level + 1) * kLevelBytes})
                                        : Bytes({0xA1, 0x05});
    }
    // The left record (node count 1 + separator 16) leads to the first level.
    EXPECT_EQ(FailureOf(TestDatabase({}, {}, data, 17)).toStdString(),
              "Invalid database: too many values in one record");
}

// The helper's database is IPv4, so an IPv6 text raises an error instead of being reported as a
// miss.
TEST(MaxMindReader, RefusesIPv6InAnIPv4Database) {
    EXPECT_EQ(FailureOf(TestDatabase({}, Encode::String("x")), QStringLiteral("2001:db8::1"))
                  .toStdString(),
              "Cannot lookup IPv6 in IPv4 database");
}

// An address text and the bytes ParseAddress must return for it.
struct TLookupCase {
    const char* name;
    const char* text;
    QByteArray bytes;
};

std::ostream& operator<<(std::ostream& out, const TLookupCase& c) {
    return out << c.name;
}

class MaxMindAddresses : public testing::TestWithParam<TLookupCase> {};

TEST_P(MaxMindAddresses, ParseToTheirBytes) {
    // Compared as hex so that a failure prints readable bytes.
    EXPECT_EQ(TMMDBReader::ParseAddress(QString::fromLatin1(GetParam().text)).toHex(),
              GetParam().bytes.toHex());
}

// Turns 16-bit groups into big-endian byte pairs, e.g. 0x2001 becomes 0x20, 0x01, giving 16 bytes
// for eight groups.
QByteArray V6(std::initializer_list<int> groups) {
    QByteArray bytes;
    for (int group : groups)
        bytes += Bytes({group >> 8, group & 0xFF});
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MaxMindAddresses,
    testing::Values(TLookupCase{"IPv4", "81.2.69.160", Bytes({81, 2, 69, 160})},
                    TLookupCase{"IPv4_low_8_bits", "256.1.2.3", Bytes({0, 1, 2, 3})},
                    TLookupCase{"IPv4_three_parts", "10.1.2", Bytes({10, 1, 2, 0})},
                    TLookupCase{"IPv4_five_parts", "10.1.2.3.4", Bytes({10, 1, 2, 3})},
                    TLookupCase{"Leading_compression", "::ab", V6({0, 0, 0, 0, 0, 0, 0, 0xab})},
                    TLookupCase{"Trailing_compression", "ab::", V6({0xab, 0, 0, 0, 0, 0, 0, 0})},
                    TLookupCase{"Groups_after_compression", "::1:2:3",
                                V6({0, 0, 0, 0, 0, 1, 2, 3})},
                    TLookupCase{"Groups_both_sides", "2001:db8::ff00:42",
                                V6({0x2001, 0xdb8, 0, 0, 0, 0, 0xff00, 0x42})},
                    TLookupCase{"Eight_groups", "2001:db8:0:0:0:0:ff00:42",
                                V6({0x2001, 0xdb8, 0, 0, 0, 0, 0xff00, 0x42})}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(MaxMindReader, RefusesMalformedAddressTexts) {
    // Texts of the wrong shape raise EMMDBError: no address form, empty, two "::" runs, or too
    // many or too few groups.
    for (const char* text :
         {"localhost", "", "1::2::3", "1:2:3:4:5:6:7:8:9", "1:2:3", "1:2::3:4:5:6:7:8"})
        EXPECT_THROW(TMMDBReader::ParseAddress(QString::fromLatin1(text)), EMMDBError) << text;
    // Well-shaped texts whose parts are not valid numbers raise EConvertError instead, and an
    // embedded dotted IPv4 tail counts as one of these.
    for (const char* text : {"1.x.3.4", "1..3.4", "::ffff:1.2.3.4", "12345::", "g::"})
        EXPECT_THROW(TMMDBReader::ParseAddress(QString::fromLatin1(text)), EConvertError) << text;
}

TEST(MaxMindReader, RaisesAStreamErrorWhenTheFileShrinks) {
    QTemporaryDir dir;
    const QString path = dir.filePath("shrinking.mmdb");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.write(TestDatabase({}, Encode::String("x")));
    file.flush();
    TMMDBReader reader(file);
    QJsonValue value;
    // Truncating after the reader is built makes the lookup read past the file's end. Any
    // exception is accepted.
    ASSERT_TRUE(file.resize(0));
    EXPECT_ANY_THROW(reader.Lookup(QStringLiteral("1.2.3.4"), value));
}

// The reader against files written by Debian's MaxMind::DB::Writer and read by mmdblookup.

QString MissingMMDBTools() {
    // Returns an empty string when everything is present, otherwise the first missing piece as the
    // skip reason.
    if (QString reason = ProgramsCannotStart(); !reason.isEmpty())
        return reason;
    if (QStandardPaths::findExecutable(QStringLiteral("mmdblookup")).isEmpty())
        return QStringLiteral("mmdblookup (mmdb-bin) is not installed");
    // perl exits non-zero when it cannot load the module, and QProcess::execute returns that exit
    // code. -e1 runs nothing else.
    if (QProcess::execute(QStringLiteral("perl"),
                          {QStringLiteral("-MMaxMind::DB::Writer::Tree"), QStringLiteral("-e1")}))
        return QStringLiteral("MaxMind::DB::Writer (libmaxmind-db-writer-perl) is not installed");
    return {};
}

// mmdblookup's text of one value: "VALUE <type>", or its miss line.
QString MmdbLookup(const QString& file, const QString& address, const QStringList& path) {
    QProcess process;
    // Errors are merged into the output so they show up in a failed comparison.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("mmdblookup"),
                  QStringList{"--file", file, "--ip", address} + path);
    process.waitForFinished(30000);
    const QString output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    // mmdblookup's miss line becomes "miss", the same word OurLookup returns, so misses compare
    // equal.
    if (output.startsWith(QLatin1String("Could not find an entry")))
        return QStringLiteral("miss");
    return output;
}

// The same text from our reader's value.
QString OurLookup(TMMDBReader& reader, const QString& address, const QStringList& path) {
    QJsonValue value;
    if (!reader.Lookup(address, value))
        return QStringLiteral("miss");
    // Numeric steps index arrays and all other steps are map keys, matching how mmdblookup walks
    // its path.
    for (const QString& step : path)
        value = value.isArray() ? value.toArray().at(step.toInt()) : value.toObject().value(step);
    const QString last = path.isEmpty() ? QString() : path.last();
    if (value.isString())
        return QStringLiteral("\"%1\" <utf8_string>").arg(value.toString());
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true <boolean>")
                              : QStringLiteral("false <boolean>");
    // QJsonValue does not keep the stored integer type, so numbers are formatted by the name of
    // the last path step. "list 2" and "n32" fall through to uint32.
    if (last == QLatin1String("dbl"))
        return QString::asprintf("%f <double>", value.toDouble());
    // The high half at index 1 is printed first, each half as 16 hex digits, giving one 32-digit
    // number.
    if (last == QLatin1String("n128"))
        return QString::asprintf(
            "0x%016llX%016llX <uint128>",
            static_cast<unsigned long long>(value.toArray().at(1).toInteger()),
            static_cast<unsigned long long>(value.toArray().at(0).toInteger()));
    const char* type = last == QLatin1String("n16")   ? "uint16"
                       : last == QLatin1String("n64") ? "uint64"
                                                      : "uint32";
    // The quint64 cast prints values past INT64_MAX as unsigned, as mmdblookup does.
    return QStringLiteral("%1 <%2>").arg(quint64(value.toInteger())).arg(QLatin1String(type));
}

// Database layout to generate: IP version and record size in bits.
struct TWriterCase {
    int ipVersion;
    int recordSize;
};

std::ostream& operator<<(std::ostream& out, const TWriterCase& c) {
    return out << "IPv" << c.ipVersion << " record " << c.recordSize;
}

class MaxMindAgainstMmdbLookup : public testing::TestWithParam<TWriterCase> {};

TEST_P(MaxMindAgainstMmdbLookup, AgreesOnEveryAddress) {
    const QString missing = MissingMMDBTools();
    if (!missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    QTemporaryDir dir;
    const QString file = dir.filePath("test.mmdb");
    // The Perl script writes the database to file for the case's IP version and record size. A
    // non-zero exit ends the test.
    ASSERT_EQ(QProcess::execute(QStringLiteral("perl"), {TestScript("mmdb_writer.pl"), file,
                                                         QString::number(GetParam().ipVersion),
                                                         QString::number(GetParam().recordSize)}),
              0);
    QFile stream(file);
    ASSERT_TRUE(stream.open(QIODevice::ReadOnly));
    TMMDBReader reader(stream);
    // The reader must read this layout back from the writer's metadata.
    EXPECT_EQ(reader.RecordSize(), GetParam().recordSize);
    EXPECT_EQ(reader.IPVersion(), GetParam().ipVersion);

    const QStringList gbPaths = {"country iso_code",
                                 "country names en",
                                 "country names ja",
                                 "n16",
                                 "n32",
                                 "n64",
                                 "n128",
                                 "dbl",
                                 "flag",
                                 "list 2"};
    // Each address is looked up once per listed path. IPv6 addresses are added only for IPv6
    // databases, since an IPv4 reader throws on them.
    QList<std::pair<QString, QStringList>> cases = {
        {"81.2.69.160", gbPaths},
        {"2.125.160.216", {"country iso_code", "flag"}},
        {"2.125.160.224", {}},
        {"203.0.113.255", {"country iso_code"}},
        {"8.8.8.8", {}},
        {"0.0.0.0", {}},
        {"81.2.70.9", {"n32", "n64", "n128"}},
    };
    if (GetParam().ipVersion == 6)
        cases += QList<std::pair<QString, QStringList>>{
            {"2001:db8::1", {"country iso_code", "n16"}},
            {"2a02:ff00:1::5", {"country iso_code"}},
            {"2001:db9::1", {}},
            {"::", {}},
            {"::5102:45a0", {"country iso_code"}},
            {"::ffff:5102:45a0", {"country iso_code", "n64"}},
            {"::ffff:7b7b:7b7b", {}},
            {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", {}},
        };
    for (const auto& [address, paths] : cases) {
        // An address with no paths gets one empty path, so it is still looked up and its result
        // compared.
        const QStringList steps = paths.isEmpty() ? QStringList{QString()} : paths;
        for (const QString& path : steps) {
            // A path such as "country names en" becomes the steps country, names and en.
            const QStringList parts = path.split(' ', Qt::SkipEmptyParts);
            EXPECT_EQ(OurLookup(reader, address, parts).toStdString(),
                      MmdbLookup(file, address, parts).toStdString())
                << address.toStdString() << " " << path.toStdString();
        }
    }
}

// All three record sizes for both IP versions, named like IPv4_Record24 so they can be filtered.
INSTANTIATE_TEST_SUITE_P(WriterFiles, MaxMindAgainstMmdbLookup,
                         testing::Values(TWriterCase{4, 24}, TWriterCase{4, 28}, TWriterCase{4, 32},
                                         TWriterCase{6, 24}, TWriterCase{6, 28},
                                         TWriterCase{6, 32}),
                         [](const auto& testCase) {
                             return "IPv" + std::to_string(testCase.param.ipVersion) + "_Record" +
                                    std::to_string(testCase.param.recordSize);
                         });

} // namespace
