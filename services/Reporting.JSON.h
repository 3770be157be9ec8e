#pragma once

#include "Reporting.Base.h"

#include <memory>
#include <optional>
#include <vector>

enum TContainerType : uint8_t { ctObject = 0, ctArray = 1 };

// An open object or array of a TJsonWriter.
struct TContainer {
    bool Empty = true; // no member written into it yet
    TContainerType Kind = ctObject;
};

// Indenting JSON text, one blank per open container. Objects hold named members; arrays
// hold objects only. Destruction closes what is still open (CloseAll() reports errors).
class TJsonWriter : public TStreamWriter, public TNestingWriter {
public:
    explicit TJsonWriter(QIODevice& stream);
    ~TJsonWriter() override { CloseAllQuietly(); }

    // An empty name opens an anonymous object (an array element or the root).
    void BeginObject(const QString& name);
    void BeginArray(const QString& name);
    void CloseContainer();
    // A member of the innermost object: a decimal integer that fits 64 bits signed or
    // unsigned is written as a number, anything else as a string.
    void WriteValue(const QString& name, const QString& value);
    int Depth() const override { return static_cast<int>(fContainers.size()); }
    void CloseInnermost() override { CloseContainer(); }

    // The text as a JSON string literal.
    static QString Quote(QStringView text);
    // The value as a JSON number when it is a decimal 64-bit integer, else nothing.
    static QString IntegerText(const QString& value);

private:
    void BeginContainer(const QString& name, TContainerType kind);
    void WriteMemberStart(std::optional<QStringView> name);
    QString Indentation() const { return QString(Depth(), QLatin1Char(' ')); }

    std::vector<TContainer> fContainers;
};

// A root object with the array "tables", one object per table with "id", "caption",
// "records" (one object per row, a member per column key) and "summary".
class TJSONReportWriter : public TKeyedReportWriter<TJsonWriter> {
public:
    explicit TJSONReportWriter(QIODevice& stream);

    void BeginTable(const QString& id, const QString& caption) override;
    void BeginRow() override;
    void BeginSummary() override;

protected:
    void WriteCell(const QString& key, const QString& value) override;
};
