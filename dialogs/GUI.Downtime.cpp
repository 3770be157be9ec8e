/*
 * Builds the modal window for one day's connection history: an hourly average-ping chart read from
 * UPTIME and an outage list read from DOWNTIME. The constructor lays both out under bold dividers
 * and reads the data at once, so the database must be ready when the window is created. fItems
 * owns the outages. The tree nodes hold only raw pointers to them, which CellText reads back to
 * produce display or raw-export text.
 */
#include "GUI.Downtime.h"

#include "Core.DB.h"
#include "Core.DateFormat.h"
#include "Core.DateTime.h"
#include "Core.Dialogs.h"
#include "Core.Formatter.h"
#include "Core.Lang.h"
#include "GUI.CommonTree.h"
#include "GUI.UsageChart.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// Column indices for CellText; they follow the order of the AddColumn calls.
enum TColumn { colTime, colDuration };

// A bold caption followed by a line to the right edge.
QWidget* NewDivider(const QString& caption, QWidget* parent) {
    auto* divider = new QWidget(parent);
    auto* layout = new QHBoxLayout(divider);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(caption, divider);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    auto* line = new QFrame(divider);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(label);
    layout->addWidget(line, 1);
    return divider;
}

} // namespace

QString HourCaption(int hour) {
    return FormatDateTime(QStringLiteral("t"), EncodeTime(hour, 0, 0));
}

TfmDowntime::TfmDowntime(QWidget* owner, TDateTime day, TSQLiteDBEx& db)
    : QDialog(owner), fDay(DateOf(day)) {
    setWindowTitle(Language().Translate(QStringLiteral("Downtime")));
    resize(560, 520);
    auto* layout = new QVBoxLayout(this);

    stDowntime = new TLazVirtualStringTree(this);
    stDowntime->AddColumn(QStringLiteral("Time"), 200);
    stDowntime->AddColumn(QStringLiteral("Duration"), 120);
    stDowntime->OnGetText = [this](TVirtualNode* node, int column, TVSTTextType textType) {
        return CellText(node, column, textType);
    };
    stDowntime->Setup(TTreeSetupFlags::fromInt(55));

    Chart = new TUsageChart(this);
    Chart->SetMode(chReceivedOnly);
    Chart->PlainValues = true;
    // Values are shown as a number followed by the translated "ms".
    Chart->OnValueText = [](uint64_t value) {
        return QString::number(value) + QLatin1Char(' ') +
               Language().Translate(QStringLiteral("ms"));
    };

    layout->addWidget(NewDivider(Language().Translate(QStringLiteral("Average ping")), this));
    // The chart takes half of the height, the outage list the rest.
    layout->addWidget(Chart, 1);
    layout->addWidget(NewDivider(Language().Translate(QStringLiteral("Downtime")), this));
    layout->addWidget(stDowntime, 1);

    ReadChart(db);
    ReadOutages(db);
}

TfmDowntime::~TfmDowntime() {
    // Runs before fItems is destroyed. fItems goes before the base class deletes child widgets, so
    // the tree must not keep nodes pointing at freed items.
    stDowntime->Clear();
}

void TfmDowntime::ReadChart(TSQLiteDBEx& db) {
    TDBLock lock(db);
    db.WithStatement(QStringLiteral("SELECT * FROM UPTIME WHERE DAY = :DAY ORDER BY HOUR"), [&] {
        db.BindDateByName(QStringLiteral("DAY"), fDay);
        while (db.Next()) {
            const int64_t count = db.FieldAsInt64ByName(QStringLiteral("PING_COUNT"));
            const int64_t total = db.FieldAsInt64ByName(QStringLiteral("PING_TOTAL"));
            // Rows of the monitor always count at least one sample; a damaged row shows 0.
            const int64_t mean = count > 0 ? total / count : 0;
            // A negative mean is clamped to 0 before the unsigned cast. The second value stays 0
            // because the chart shows received values only.
            Chart->AddPoint(static_cast<uint64_t>(std::max<int64_t>(mean, 0)), 0,
                            HourCaption(db.FieldAsIntegerByName(QStringLiteral("HOUR"))));
        }
    });
    Chart->update();
}

void TfmDowntime::ReadOutages(TSQLiteDBEx& db) {
    {
        TDBLock lock(db);
        db.WithStatement(
            QStringLiteral("SELECT * FROM DOWNTIME WHERE DAY = :DAY ORDER BY STARTED"), [&] {
                db.BindDateByName(QStringLiteral("DAY"), fDay);
                while (db.Next())
                    fItems.push_back(std::make_unique<TDowntimeItem>(
                        TDowntimeItem{db.FieldAsTimeByName(QStringLiteral("STARTED")),
                                      db.FieldAsIntegerByName(QStringLiteral("DURATION"))}));
            });
    }
    // Nodes are added in STARTED order, each pointing at the item that fItems still owns.
    for (const auto& item : fItems)
        stDowntime->SetNodeObject(stDowntime->AddChild(), item.get());
}

// Returns an empty string for a node without an item. Raw export gives the full date and time
// (fDay + Started) and the duration as a plain number. Otherwise it gives the short time and the
// formatter's duration text.
QString TfmDowntime::CellText(TVirtualNode* node, int column, int textType) const {
    const auto* item = stDowntime->GetNodeObject<TDowntimeItem>(node);
    if (!item)
        return {};
    const bool raw = textType == ttExportRaw;
    if (column == colTime)
        return raw ? FormatDateTime(QStringLiteral("yyyy-mm-dd hh:nn:ss"), fDay + item->Started)
                   : FormatDateTime(QStringLiteral("t"), item->Started);
    return raw ? QString::number(item->Duration)
               : TFormatter::Instance().FormatDuration(item->Duration);
}

void ShowDowntime(QWidget* owner, TDateTime day) {
    // The dialog lives on the stack, so it and its items are freed once ExecDialog returns.
    TfmDowntime window(owner, day, TVelquarDB::Instance());
    ExecDialog(window);
}
