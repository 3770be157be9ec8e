#pragma once

#include "Reporting.Base.h"

#include <memory>

// The page title of the HTML writers this thread creates next; each producer sets it on
// its own thread right before it creates the writer.
extern thread_local QString HTMLPageTitle;

// An HTML page whose head (doctype, charset, title, style sheet) is written at
// construction; the body stays open until CloseAll() or destruction.
class THTMLWriter : public TTagStreamWriter {
public:
    explicit THTMLWriter(QIODevice& stream);
};

// One HTML table per report table; the summary row is set in bold.
class THTMLReportWriter : public TNestedReportWriter<THTMLWriter> {
public:
    explicit THTMLReportWriter(QIODevice& stream);

    void BeginTable(const QString& id, const QString& caption) override;
    void BeginRow() override;
    void EndRow() override;
    void BeginSummary() override;
    void EndSummary() override;
    void WriteHeader(const QStringList& names) override;
    void WriteValue(const QString& value) override;
    bool HumanReadable() const override { return true; }
};
