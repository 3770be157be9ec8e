/*
 * Tests the layer under report output. It covers text encodings and their bytes, byte order marks
 * written only at the start of an empty device, and write failures raised as EStreamWriteError. It
 * also covers markup escaping, indented tags that close when the writer is destroyed, and column
 * keys. TValueRecorder stubs every table hook of TReportWriter and keeps only the strings its
 * typed Write methods pass to WriteValue. That way the formatting of dates, times and integers can
 * be checked in data and human-readable modes without a real report format.
 */
#include "ByteList.h"
#include "Core.DateTime.h"
#include "Reporting.Base.h"
#include "ReportingTestUtil.h"
#include "TestNames.h"

#include <QFile>
#include <QLocale>
#include <gtest/gtest.h>

#include <langinfo.h>
#include <limits>

namespace {

// Mark holds the expected byte order mark, which is empty for a code page, and LineFeed the
// encoded "\n".
struct TBomCase {
    const TEncoding* Encoding;
    QByteArray Mark;
    QByteArray LineFeed;
};

void PrintTo(const TBomCase& c, std::ostream* os) {
    *os << c.Encoding->Name().constData();
}

class BOMStreamWriterTest : public testing::TestWithParam<TBomCase> {};

TEST_P(BOMStreamWriterTest, MarksOnlyAnEmptyStream) {
    const TBomCase& c = GetParam();
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    {
        // On the empty buffer the first writer puts the mark before its line break.
        TBOMStreamWriter writer(buffer, *c.Encoding);
        writer.WriteLineBreak();
    }
    EXPECT_EQ(buffer.data(), c.Mark + c.LineFeed);
    {
        // The second writer starts on a buffer that already holds data, so it adds only the line
        // feed and no second mark.
        TBOMStreamWriter writer(buffer, *c.Encoding); // positioned at the end
        writer.WriteLineBreak();
    }
    EXPECT_EQ(buffer.data(), c.Mark + c.LineFeed + c.LineFeed);
}

// A code page with no byte order mark; the euro sign is 0xA4 in it, as WritesEachEncodingsBytes
// shows.
const TEncoding kLatin9("ISO-8859-15");

INSTANTIATE_TEST_SUITE_P(
    Encodings, BOMStreamWriterTest,
    testing::Values(TBomCase{&TEncoding::UTF8(), Bytes({0xEF, 0xBB, 0xBF}), "\n"},
                    TBomCase{&TEncoding::UTF16LE(), Bytes({0xFF, 0xFE}), QByteArray("\n\0", 2)},
                    TBomCase{&kLatin9, {}, "\n"}),
    NamedBy([](const TBomCase& c) { return c.Encoding->Name().toStdString(); }));

TEST(EncodingTest, WritesEachEncodingsBytes) {
    QString text = QStringLiteral("é€");
    EXPECT_EQ(TEncoding::UTF8().Encode(text), Bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC}));
    // UTF-16LE writes U+00E9 and U+20AC low byte first: E9 00, AC 20.
    EXPECT_EQ(TEncoding::UTF16LE().Encode(text), Bytes({0xE9, 0x00, 0xAC, 0x20}));
    EXPECT_EQ(kLatin9.Encode(text), Bytes({0xE9, 0xA4}));
}

TEST(EncodingTest, RefusesWhatACodePageCannotHold) {
    for (const char* name : {"ISO-8859-1", "ISO-8859-15"}) {
        SCOPED_TRACE(name);
        // A character the code page lacks must throw rather than be silently replaced.
        EXPECT_THROW(TEncoding(name).Encode(u"東京"), EVelquarError);
    }
}

// A report without a chosen encoding is written in the code page of the user's locale.
TEST(EncodingTest, DefaultIsTheLocalesCodePage) {
    // Default follows the locale's codeset. ForCodeset ignores the case of the name and falls back
    // to UTF-8 for a name it does not know.
    EXPECT_EQ(TEncoding::Default().Name(), TEncoding::ForCodeset(nl_langinfo(CODESET)).Name());
    const QString text = QStringLiteral("\u00e9\u20ac"); // e acute, euro sign
    EXPECT_EQ(TEncoding::ForCodeset("UTF-8").Encode(text), Bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC}));
    EXPECT_EQ(TEncoding::ForCodeset("utf-8").Encode(text), Bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC}));
    EXPECT_EQ(TEncoding::ForCodeset("ISO-8859-15").Encode(text), Bytes({0xE9, 0xA4}));
    EXPECT_EQ(TEncoding::ForCodeset("no such code set").Name(), TEncoding::UTF8().Name());
}

TEST(StreamWriterTest, ShortWriteRaises) {
    TLimitedDevice device(4);
    TStreamWriter writer(device, TEncoding::UTF8());
    // The 3 bytes of "abc" fit, but the line that follows would take the total past the device's
    // limit of 4.
    writer.WriteString(u"abc");
    EXPECT_THROW(writer.WriteLine(u"de"), EStreamWriteError);
}

TEST(StreamWriterTest, FullDiskRaises) {
    QFile full(QStringLiteral("/dev/full"));
    // Unbuffered, so the failure of /dev/full shows up on the write itself rather than on a later
    // flush.
    if (!full.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        GTEST_SKIP() << "/dev/full cannot be opened";
    TStreamWriter writer(full, TEncoding::UTF8());
    EXPECT_THROW(writer.WriteLine(u"data"), EStreamWriteError);
}

TEST(StreamWriterTest, EmptyTextWritesNothing) {
    TLimitedDevice device(0);
    TStreamWriter writer(device, TEncoding::UTF8());
    // Empty text must not count as a short write, even on a device with a limit of 0.
    EXPECT_NO_THROW(writer.WriteString(u""));
}

struct TEscapeCase {
    QString Text;
    QString Escaped;
};

void PrintTo(const TEscapeCase& c, std::ostream* os) {
    *os << Label(c.Text);
}

class EscapeTest : public testing::TestWithParam<TEscapeCase> {};

TEST_P(EscapeTest, Escapes) {
    EXPECT_EQ(TTagStreamWriter::Escape(GetParam().Text), GetParam().Escaped);
}

// Each of the five markup characters becomes an entity, and an existing entity is escaped again.
// Non-ASCII text is kept, as are tab and line feed, while CR becomes &#13;. Other control
// characters, a lone surrogate and U+FFFF each become U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeTest,
    testing::Values(
        TEscapeCase{QStringLiteral("a\"b&c'd<e>f"),
                    QStringLiteral("a&quot;b&amp;c&apos;d&lt;e&gt;f")},
        TEscapeCase{QStringLiteral("Zürich 東京 🙂"), QStringLiteral("Zürich 東京 🙂")},
        TEscapeCase{QStringLiteral("&amp;"), QStringLiteral("&amp;amp;")},
        TEscapeCase{QStringLiteral("a\tb\nc\r"), QStringLiteral("a\tb\nc&#13;")},
        TEscapeCase{QStringLiteral("nul\x01\x1b"), QStringLiteral("nul\uFFFD\uFFFD")},
        TEscapeCase{QString(QChar(0xD800)) + QChar(0xFFFF), QStringLiteral("\uFFFD\uFFFD")},
        TEscapeCase{QString(), QString()}),
    NamedBy(&TEscapeCase::Text));

// Each open tag indents its children by one more space. CloseTag closes the innermost tag, and the
// destructor closes html, which is still open.
TEST(TagStreamWriterTest, IndentsByDepthAndClosesOnDestruction) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    {
        TTagStreamWriter writer(buffer, TEncoding::UTF8());
        writer.OpenTag(QStringLiteral("html"));
        writer.OpenTag(QStringLiteral("head"), QStringLiteral("lang=\"en\""));
        writer.WriteElement(QStringLiteral("title"), u"A & B");
        writer.CloseTag();
        EXPECT_EQ(buffer.data(), "<html>\n"
                                 " <head lang=\"en\">\n"
                                 "  <title>A &amp; B</title>\n"
                                 " </head>\n");
    }
    EXPECT_TRUE(buffer.data().endsWith(" </head>\n</html>\n"));
}

TEST(TagStreamWriterTest, ClosingWithNothingOpenRaises) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    TTagStreamWriter writer(buffer, TEncoding::UTF8());
    // Closing with an empty tag stack must throw instead of writing a stray end tag.
    EXPECT_THROW(writer.CloseTag(), EVelquarError);
}

TEST(TagStreamWriterTest, IdAttributeIsEscaped) {
    // The value inside id="..." is escaped like any text.
    EXPECT_EQ(TTagStreamWriter::IdAttribute(u"a\"b<c"), QStringLiteral("id=\"a&quot;b&lt;c\""));
}

// Records what the typed writers hand to WriteValue.
class TValueRecorder : public TReportWriter {
public:
    explicit TValueRecorder(bool humanReadable) : fHumanReadable(humanReadable) {}
    void BeginTable(const QString&, const QString&) override {}
    void EndTable() override {}
    void BeginRow() override {}
    void EndRow() override {}
    void BeginSummary() override {}
    void EndSummary() override {}
    void WriteHeader(const QStringList&) override {}
    void WriteValue(const QString& value) override { Values.append(value); }
    // Chooses between the data format and the locale format in the typed writers.
    bool HumanReadable() const override { return fHumanReadable; }

    QStringList Values;

private:
    bool fHumanReadable;
};

// In the data format a date drops its time part and a time drops its date part. Both 64-bit
// extremes are written in full, with no digit grouping.
TEST(ReportWriterTest, TypedValuesInADataFormat) {
    TValueRecorder writer(false);
    writer.WriteDate(EncodeDate(2024, 3, 5) + EncodeTime(23, 59, 59));
    writer.WriteTime(EncodeDate(2024, 3, 5) + EncodeTime(7, 4, 9));
    writer.WriteTime(EncodeTime(19, 0, 0));
    writer.WriteQWord(std::numeric_limits<uint64_t>::max());
    writer.WriteInt64(std::numeric_limits<int64_t>::min());
    writer.WriteInteger(-5);
    writer.WriteInteger(1234567);
    EXPECT_EQ(writer.Values,
              QStringList({"2024-03-05", "07:04:09", "19:00:00", "18446744073709551615",
                           "-9223372036854775808", "-5", "1234567"}));
}

TEST(ReportWriterTest, DatesAndTimesInTheLocaleForPeople) {
    QLocale saved;
    // The default locale is restored before any ASSERT, because a failing ASSERT returns early and
    // would leave German in place for later tests.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    TValueRecorder writer(true);
    writer.WriteDate(EncodeDate(2024, 3, 5));
    writer.WriteTime(EncodeTime(7, 4, 9));
    writer.WriteQWord(1234567);
    QLocale::setDefault(saved);
    ASSERT_EQ(writer.Values.size(), 3);
    // German short date with a two-digit year; the time is only checked by prefix because the
    // locale may add to it, and the number stays ungrouped even for people.
    EXPECT_EQ(writer.Values[0], QStringLiteral("05.03.24"));
    EXPECT_TRUE(writer.Values[1].startsWith(QStringLiteral("07:04:09")))
        << writer.Values[1].toStdString();
    EXPECT_EQ(writer.Values[2], QStringLiteral("1234567"));
}

TEST(ColumnKeysTest, KeysAndTheirIndex) {
    TColumnKeys keys;
    // Keys are lowercase with spaces turned into hyphens, non-ASCII letters are lowercased too,
    // Next past the last key throws, and Rewind starts again.
    keys.Reset(
        {QStringLiteral("Best ping"), QStringLiteral("Average Ping"), QStringLiteral("ÜBER")});
    EXPECT_EQ(keys.Next(), QStringLiteral("best-ping"));
    EXPECT_EQ(keys.Next(), QStringLiteral("average-ping"));
    EXPECT_EQ(keys.Next(), QStringLiteral("über"));
    EXPECT_THROW(keys.Next(), EVelquarError);
    keys.Rewind();
    EXPECT_EQ(keys.Next(), QStringLiteral("best-ping"));
}

} // namespace
