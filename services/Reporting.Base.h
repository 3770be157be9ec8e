#pragma once

#include "Core.Common.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

// A stream took fewer bytes than it was given (a full disk, a closed device).
class EStreamWriteError : public EVelquarError {
public:
    using EVelquarError::EVelquarError;
};

// A text encoding of the output layer. The three shared instances live for the whole
// process; writers only refer to them.
class TEncoding {
public:
    static const TEncoding& UTF8();
    static const TEncoding& UTF16LE();
    // The code page of the process's locale: UTF-8 on most systems.
    static const TEncoding& Default();
    // The encoding of a locale's code set: UTF-8 for UTF-8 and for a code set Qt cannot
    // encode.
    static TEncoding ForCodeset(const QByteArray& codeset);
    // A single- or multi-byte code page by its name (e.g. "ISO-8859-1").
    explicit TEncoding(QByteArray name);

    const QByteArray& Name() const { return fName; }
    // The byte-order mark: EF BB BF for UTF-8, FF FE for UTF-16 LE, none for a code page.
    QByteArray Preamble() const;
    // Throws when the text holds a character the encoding cannot represent.
    QByteArray Encode(QStringView text) const;

private:
    bool IsUnicode() const;

    QByteArray fName;
};

// Turns text into the bytes of one encoding on a stream. Neither the stream nor the
// encoding is owned. A short write raises EStreamWriteError; a buffered QFile reports a
// full disk only when flushed, so producers check flush() or open the file Unbuffered.
class TStreamWriter {
public:
    TStreamWriter(QIODevice& stream, const TEncoding& encoding);
    virtual ~TStreamWriter() = default;
    TStreamWriter(const TStreamWriter&) = delete;
    TStreamWriter& operator=(const TStreamWriter&) = delete;

    void WriteBytes(const QByteArray& bytes);
    void WriteString(QStringView text);
    void WriteLineBreak();
    // The text and a line feed in one write.
    void WriteLine(QStringView text);
    // True once the stream holds any byte, a byte-order mark included.
    bool StreamHoldsData() const;

private:
    QIODevice& fStream;
    const TEncoding& fEncoding;
};

// A stream writer that starts an empty stream with the encoding's byte-order mark.
class TBOMStreamWriter : public TStreamWriter {
public:
    TBOMStreamWriter(QIODevice& stream, const TEncoding& encoding);
};

// Output of nested containers: markup tags, JSON objects and arrays.
class TNestingWriter {
public:
    virtual ~TNestingWriter() = default;
    virtual int Depth() const = 0;
    virtual void CloseInnermost() = 0;
    // Closes containers, innermost first, until `depth` remain open.
    void CloseTo(int depth);
    void CloseAll() { CloseTo(0); }

protected:
    // For destructors, which cannot report a write error: producers call CloseAll()
    // themselves to see it.
    void CloseAllQuietly() noexcept;
};

// Writes indented markup, one blank per open tag, keeping a stack of the open tags.
// Names and attribute texts are written unchanged; content goes through Escape().
// Destruction closes what is still open.
class TTagStreamWriter : public TStreamWriter, public TNestingWriter {
public:
    using TStreamWriter::TStreamWriter;
    ~TTagStreamWriter() override { CloseAllQuietly(); }

    void OpenTag(const QString& name, const QString& attributes = {});
    // A tag that has no closing tag (the HTML meta tag).
    void WriteVoidTag(const QString& name, const QString& attributes = {});
    void WriteElement(const QString& name, QStringView content, const QString& attributes = {});
    void CloseTag();
    // Opens "table" with the id attribute when the id is not empty, then writes the
    // caption element when the caption is not empty.
    void OpenTable(const QString& id, const QString& caption);
    int Depth() const override { return static_cast<int>(fOpenTags.size()); }
    void CloseInnermost() override { CloseTag(); }

    // The five markup characters as entities, a carriage return as a character reference
    // and every character that markup cannot carry (other control characters, lone
    // surrogates, U+FFFE, U+FFFF) as U+FFFD; everything else unchanged.
    static QString Escape(QStringView text);
    // The attribute text id="..." with the value escaped.
    static QString IdAttribute(QStringView id);

private:
    // Indentation, "<", the name, the attributes after a blank, ">".
    QString StartTag(const QString& name, const QString& attributes) const;
    QString Indentation() const { return QString(Depth(), QLatin1Char(' ')); }

    std::vector<QString> fOpenTags;
};

// A value beyond the last column of the header.
[[noreturn]] void RaiseColumnIndexError(uint32_t index);

// The column keys of a data format: each header name lower-cased with its blanks as "-".
// Hands out the key of the column that receives the next value.
class TColumnKeys {
public:
    static QString KeyOf(const QString& name);

    void Reset(const QStringList& names);
    // The key for the next value; throws when the row already has a value per column.
    const QString& Next();
    void Rewind() { fIndex = 0; }

private:
    QStringList fKeys;
    uint32_t fIndex = 0;
};

// A report as a sequence of tables, each a header, rows and an optional summary row,
// turned into one file format by a subclass. Call order: BeginTable, WriteHeader, then
// per row BeginRow, one value per column, EndRow; optionally BeginSummary, one value per
// column, EndSummary; EndTable. Finish() (or destruction) completes the document.
class TReportWriter {
public:
    virtual ~TReportWriter() = default;
    TReportWriter() = default;
    TReportWriter(const TReportWriter&) = delete;
    TReportWriter& operator=(const TReportWriter&) = delete;

    virtual void BeginTable(const QString& id, const QString& caption) = 0;
    virtual void EndTable() = 0;
    virtual void BeginRow() = 0;
    virtual void EndRow() = 0;
    virtual void BeginSummary() = 0;
    virtual void EndSummary() = 0;
    virtual void WriteHeader(const QStringList& names) = 0;
    virtual void WriteValue(const QString& value) = 0;
    // True for formats read by people (plain text, HTML), false for data formats.
    virtual bool HumanReadable() const = 0;
    // Writes what the document still owes (closing tags and brackets). Destruction does
    // the same but cannot report a write error, so producers call this first.
    virtual void Finish() {}

    // Locale short date, or yyyy-mm-dd in a data format.
    void WriteDate(TDateTime value);
    // Locale long time, or hh:nn:ss (24-hour) in a data format.
    void WriteTime(TDateTime value);
    void WriteInteger(int32_t value);
    void WriteInt64(int64_t value);
    void WriteQWord(uint64_t value);
};

// A report writer over a nesting writer that it owns: a table ends by closing whatever it
// left open, and the document ends by closing everything.
template <class TWriter> class TNestedReportWriter : public TReportWriter {
public:
    void EndTable() override { fWriter->CloseTo(fTableDepth); }
    void Finish() override { fWriter->CloseAll(); }

protected:
    explicit TNestedReportWriter(std::unique_ptr<TWriter> writer)
        : fWriter(std::move(writer)), fTableDepth(fWriter->Depth()) {}
    TWriter& Writer() const { return *fWriter; }
    // Called when a table opens, at the depth where it opens.
    void MarkTableStart() { fTableDepth = fWriter->Depth(); }

private:
    std::unique_ptr<TWriter> fWriter;
    int fTableDepth;
};

// A data format's writer: each value is a cell named by its column key.
template <class TWriter> class TKeyedReportWriter : public TNestedReportWriter<TWriter> {
public:
    void WriteHeader(const QStringList& names) override { fKeys.Reset(names); }
    void EndRow() override { CloseRecord(); }
    void EndSummary() override { CloseRecord(); }
    void WriteValue(const QString& value) override { WriteCell(fKeys.Next(), value); }
    bool HumanReadable() const override { return false; }

protected:
    using TNestedReportWriter<TWriter>::TNestedReportWriter;
    virtual void WriteCell(const QString& key, const QString& value) = 0;

private:
    void CloseRecord() {
        this->Writer().CloseInnermost();
        fKeys.Rewind();
    }

    TColumnKeys fKeys;
};
