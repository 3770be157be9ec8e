/*
 * Produces the text layer of the reports. TEncoding turns strings into the bytes of one encoding
 * and refuses text that a code page would alter. TStreamWriter writes those bytes to a device and
 * raises on a short write. TTagStreamWriter builds indented markup on that writer and keeps a
 * stack of open tags, which TNestingWriter's CloseTo and CloseAll unwind. TColumnKeys gives each
 * value of a row its column key, and TReportWriter's typed writers turn dates, times and integers
 * into text for the subclass's WriteValue.
 */
#include "Reporting.Base.h"

#include "Core.DateFormat.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <langinfo.h>

namespace {

constexpr char kUtf8Name[] = "UTF-8";
constexpr char kUtf16LEName[] = "UTF-16LE";

// Below 0x20 only tab, line feed and carriage return pass, while the surrogate range, U+FFFE and
// U+FFFF fail; U+0007 fails and U+00E9 passes.
bool AllowedInMarkup(char32_t c) {
    if (c < 0x20)
        return c == U'\t' || c == U'\n' || c == U'\r';
    if (c >= 0xD800 && c <= 0xDFFF)
        return false;
    return c != 0xFFFE && c != 0xFFFF;
}

void AppendEscaped(QString& out, char32_t c) {
    switch (c) {
    case U'"':
        out += QLatin1String("&quot;");
        return;
    case U'&':
        out += QLatin1String("&amp;");
        return;
    case U'\'':
        out += QLatin1String("&apos;");
        return;
    case U'<':
        out += QLatin1String("&lt;");
        return;
    case U'>':
        out += QLatin1String("&gt;");
        return;
    case U'\r': // a literal one would be read back as a line feed
        out += QLatin1String("&#13;");
        return;
    default:
        out += QString::fromUcs4(AllowedInMarkup(c) ? &c : U"\uFFFD", 1);
    }
}

} // namespace

TEncoding::TEncoding(QByteArray name) : fName(std::move(name)) {}

const TEncoding& TEncoding::UTF8() {
    static const TEncoding encoding(kUtf8Name);
    return encoding;
}

const TEncoding& TEncoding::UTF16LE() {
    static const TEncoding encoding(kUtf16LEName);
    return encoding;
}

const TEncoding& TEncoding::Default() {
    // The function-local static reads the locale's code set once, at the first call, so a locale
    // set later does not change it.
    static const TEncoding encoding = ForCodeset(nl_langinfo(CODESET));
    return encoding;
}

TEncoding TEncoding::ForCodeset(const QByteArray& codeset) {
    // A case-insensitive match turns e.g. "utf-8" into the exact name "UTF-8", which IsUnicode and
    // Preamble compare byte for byte; an unknown code set falls back to UTF-8.
    if (codeset.compare(kUtf8Name, Qt::CaseInsensitive) == 0 ||
        !QStringEncoder(codeset.constData()).isValid())
        return TEncoding(kUtf8Name);
    return TEncoding(codeset);
}

bool TEncoding::IsUnicode() const {
    return fName == kUtf8Name || fName == kUtf16LEName;
}

QByteArray TEncoding::Preamble() const {
    if (fName == kUtf8Name)
        return QByteArrayLiteral("\xEF\xBB\xBF");
    if (fName == kUtf16LEName)
        return QByteArrayLiteral("\xFF\xFE");
    return {};
}

QByteArray TEncoding::Encode(QStringView text) const {
    QStringEncoder encoder(fName.constData(), QStringConverter::Flag::Stateless);
    // A TEncoding built from a name Qt cannot encode fails only here, on its first Encode.
    if (!encoder.isValid())
        throw EVelquarError(QStringLiteral("Unknown text encoding %1").arg(fName));
    QByteArray bytes = encoder.encode(text);
    // A code page substitutes what it cannot represent; that would change the report.
    if (!IsUnicode() &&
        (encoder.hasError() || QString(QStringDecoder(fName.constData())(bytes)) != text))
        throw EVelquarError(QStringLiteral("The text \"%1\" cannot be written in the %2 encoding")
                                .arg(text, QString::fromLatin1(fName)));
    return bytes;
}

TStreamWriter::TStreamWriter(QIODevice& stream, const TEncoding& encoding)
    : fStream(stream), fEncoding(encoding) {}

void TStreamWriter::WriteBytes(const QByteArray& bytes) {
    if (bytes.isEmpty())
        return;
    // A device that returns -1 on error fails this size check just as one that takes fewer bytes.
    if (fStream.write(bytes) != bytes.size())
        throw EStreamWriteError(
            QStringLiteral("Stream write error: %1").arg(fStream.errorString()));
}

void TStreamWriter::WriteString(QStringView text) {
    WriteBytes(fEncoding.Encode(text));
}

void TStreamWriter::WriteLineBreak() {
    WriteString(u"\n");
}

void TStreamWriter::WriteLine(QStringView text) {
    WriteString(text.toString() + QLatin1Char('\n'));
}

bool TStreamWriter::StreamHoldsData() const {
    return fStream.size() > 0;
}

TBOMStreamWriter::TBOMStreamWriter(QIODevice& stream, const TEncoding& encoding)
    : TStreamWriter(stream, encoding) {
    // Only a stream at its start gets the mark, so a device already advanced never gets one in the
    // middle.
    if (stream.pos() == 0)
        WriteBytes(encoding.Preamble());
}

void TNestingWriter::CloseTo(int depth) {
    // The loop ends only because each CloseInnermost lowers Depth by one; a throw stops it with
    // the rest still open.
    while (Depth() > depth)
        CloseInnermost();
}

void TNestingWriter::CloseAllQuietly() noexcept {
    try {
        CloseAll();
    } catch (...) {
        // Lost here; a producer that called CloseAll() has seen it.
    }
}

QString TTagStreamWriter::StartTag(const QString& name, const QString& attributes) const {
    // Indentation is read before OpenTag pushes the name, so html sits at 0 blanks, head at 1 and
    // meta at 2.
    QString tag = Indentation() + QLatin1Char('<') + name;
    if (!attributes.isEmpty())
        tag += QLatin1Char(' ') + attributes;
    return tag + QLatin1Char('>');
}

void TTagStreamWriter::OpenTag(const QString& name, const QString& attributes) {
    WriteLine(StartTag(name, attributes));
    fOpenTags.push_back(name);
}

void TTagStreamWriter::WriteVoidTag(const QString& name, const QString& attributes) {
    WriteLine(StartTag(name, attributes));
}

void TTagStreamWriter::WriteElement(const QString& name, QStringView content,
                                    const QString& attributes) {
    WriteLine(StartTag(name, attributes) + Escape(content) + QLatin1String("</") + name +
              QLatin1Char('>'));
}

void TTagStreamWriter::CloseTag() {
    if (fOpenTags.empty())
        throw EVelquarError(QStringLiteral("No open tag to close"));
    // Popping before Indentation() is read lines the closing tag up with its opening tag.
    QString name = std::move(fOpenTags.back());
    fOpenTags.pop_back();
    WriteLine(Indentation() + QLatin1String("</") + name + QLatin1Char('>'));
}

void TTagStreamWriter::OpenTable(const QString& id, const QString& caption) {
    OpenTag(QStringLiteral("table"), id.isEmpty() ? QString() : IdAttribute(id));
    if (!caption.isEmpty())
        WriteElement(QStringLiteral("caption"), caption);
}

QString TTagStreamWriter::Escape(QStringView text) {
    QString out;
    out.reserve(text.size());
    // toUcs4 joins surrogate pairs into one code point, so AllowedInMarkup judges whole characters
    // and keeps a valid pair.
    for (char32_t c : text.toUcs4())
        AppendEscaped(out, c);
    return out;
}

QString TTagStreamWriter::IdAttribute(QStringView id) {
    return QLatin1String("id=\"") + Escape(id) + QLatin1Char('"');
}

void RaiseColumnIndexError(uint32_t index) {
    throw EVelquarError(QStringLiteral("Column index %1 is out of range").arg(index));
}

QString TColumnKeys::KeyOf(const QString& name) {
    // Only the blank becomes "-": "Start Time" gives "start-time", while a tab stays.
    return name.toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
}

void TColumnKeys::Reset(const QStringList& names) {
    fKeys.clear();
    for (const QString& name : names)
        fKeys.append(KeyOf(name));
    fIndex = 0;
}

const QString& TColumnKeys::Next() {
    // With three keys the calls return indexes 0, 1 and 2; a fourth finds fIndex 3 and throws
    // until Rewind or Reset.
    if (fIndex >= static_cast<uint32_t>(fKeys.size()))
        RaiseColumnIndexError(fIndex);
    return fKeys[fIndex++];
}

void TReportWriter::WriteDate(TDateTime value) {
    WriteValue(FormatDateTime(
        HumanReadable() ? QStringLiteral("ddddd") : QStringLiteral("yyyy-mm-dd"), value));
}

void TReportWriter::WriteTime(TDateTime value) {
    WriteValue(
        FormatDateTime(HumanReadable() ? QStringLiteral("tt") : QStringLiteral("hh:nn:ss"), value));
}

void TReportWriter::WriteInteger(int32_t value) {
    WriteValue(QString::number(value));
}

void TReportWriter::WriteInt64(int64_t value) {
    WriteValue(QString::number(value));
}

void TReportWriter::WriteQWord(uint64_t value) {
    // Digits up to 18446744073709551615; beyond the signed range the JSON writer reads them back
    // with toULongLong.
    WriteValue(QString::number(value));
}
