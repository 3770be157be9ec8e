#pragma once

#include "Reporting.Base.h"

#include <QBuffer>
#include <QStringList>

#include <functional>
#include <memory>
#include <ostream>

// A label for a test parameter that CTest can take into a test name: letters, digits and
// "-" kept, everything else as "_".
inline std::string Label(const QString& text) {
    std::string label;
    for (QChar c : text)
        label +=
            c.unicode() < 0x80 && (c.isLetterOrNumber() || c == u'-') ? char(c.unicode()) : '_';
    return label.empty() ? "empty" : label;
}

// Text of awkward values that a device name or a user may hold.
inline const QStringList kAwkwardValues = {
    QString(),
    QStringLiteral("plain"),
    QStringLiteral("two words"),
    QStringLiteral("say \"hi\""),
    QStringLiteral("a<b>&c'd"),
    QStringLiteral("line one\nline two"),
    QStringLiteral("cr\r\nlf"),
    QStringLiteral("tab\there"),
    QStringLiteral("back\\slash"),
    QStringLiteral("comma,semi;colon"),
    QStringLiteral("Zürich Ωμέγα 東京 🙂"),
    QStringLiteral("]]> </root> --> {\"x\": [1]}"),
    QStringLiteral("0042"),
    QStringLiteral("-"),
};

// A writer made on an empty memory stream, the report written by `write`, the writer
// finished and freed; returns the bytes.
template <class Writer> QByteArray Render(const std::function<void(TReportWriter&)>& write) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    {
        Writer writer(buffer);
        write(writer);
    }
    return buffer.data();
}

// One table: header, rows, optional summary.
struct TTable {
    QString Id;
    QString Caption;
    QStringList Header;
    QList<QStringList> Rows;
    QStringList Summary; // none when empty
};

inline void WriteTable(TReportWriter& writer, const TTable& table) {
    writer.BeginTable(table.Id, table.Caption);
    writer.WriteHeader(table.Header);
    for (const QStringList& row : table.Rows) {
        writer.BeginRow();
        for (const QString& value : row)
            writer.WriteValue(value);
        writer.EndRow();
    }
    if (!table.Summary.isEmpty()) {
        writer.BeginSummary();
        for (const QString& value : table.Summary)
            writer.WriteValue(value);
        writer.EndSummary();
    }
    writer.EndTable();
}

template <class Writer> QByteArray RenderTables(const QList<TTable>& tables) {
    return Render<Writer>([&](TReportWriter& writer) {
        for (const TTable& table : tables)
            WriteTable(writer, table);
    });
}

// One table of the awkward values: each one a row of (name, value), in a column whose
// title is awkward too.
inline TTable AwkwardTable() {
    TTable table{QStringLiteral("id \"x\" <&>"),
                 QStringLiteral("Caption <&> \"'"),
                 {QStringLiteral("Name"), QStringLiteral("Value")},
                 {},
                 {}};
    for (qsizetype i = 0; i < kAwkwardValues.size(); ++i)
        table.Rows.append({QStringLiteral("row %1").arg(i), kAwkwardValues[i]});
    table.Summary = {QStringLiteral("Total"), kAwkwardValues.last()};
    return table;
}

// A device that takes at most `capacity` bytes in all, then refuses.
class TLimitedDevice : public QIODevice {
public:
    explicit TLimitedDevice(qint64 capacity) : fCapacity(capacity) { open(WriteOnly); }
    const QByteArray& Data() const { return fData; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override {
        qint64 taken = std::min(size, fCapacity - fData.size());
        fData.append(data, taken);
        return taken;
    }

private:
    qint64 fCapacity;
    QByteArray fData;
};
