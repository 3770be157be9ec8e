#pragma once

#include "Reporting.Base.h"

#include <memory>

// An XML document: the declaration at construction, then the open "root" element, which
// stays open until CloseAll() or destruction.
class TXMLWriter : public TTagStreamWriter {
public:
    explicit TXMLWriter(QIODevice& stream);

    // The column key as a valid element name: every character a name cannot hold becomes
    // "_", and "_" goes first when the key does not start like a name.
    static QString ElementName(const QString& key);
};

// One "table" element per table with its caption, its "records" (one "record" each, a
// cell element per column named by the column key) and its "summary".
class TXMLReportWriter : public TKeyedReportWriter<TXMLWriter> {
public:
    explicit TXMLReportWriter(QIODevice& stream);

    void BeginTable(const QString& id, const QString& caption) override;
    void BeginRow() override;
    void BeginSummary() override;

protected:
    void WriteCell(const QString& key, const QString& value) override;
};
