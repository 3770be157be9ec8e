/*
 * Shows the connection-monitor tool window: a checkbox that turns monitoring on or off, a painted
 * box with the current connection state, and a tree of per-day summaries read from the uptime and
 * downtime tables. Each day's star rating is the lower of a ping grade and a downtime grade. The
 * window registers itself as a listener on TUptime, so every notification rereads the days through
 * Refresh, while a one-second timer only repaints the status box so its elapsed clock advances.
 * The tree's menu opens a day's details, clears both tables, or exports the raw hourly ping rows
 * or the downtime rows through a report writer. ShowUptime keeps at most one window alive.
 */
#include "GUI.Uptime.h"

#include "Core.Color.h"
#include "Core.DB.h"
#include "Core.DateFormat.h"
#include "Core.DateTime.h"
#include "Core.Dialogs.h"
#include "Core.Formatter.h"
#include "Core.Lang.h"
#include "Core.Settings.h"
#include "Core.Uptime.h"
#include "GUI.CommonTree.h"
#include "GUI.Downtime.h"
#include "GUI.FormHooks.h"
#include "GUI.SVGRenderer.h"
#include "Reporting.Base.h"

#include <QAction>
#include <QCheckBox>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kStatusHeight = 66;
constexpr int kStatusMargin = 10;
constexpr int kStarInset = 3;
constexpr int kHeaderHeight = 29;

QString Tr(const char* text) {
    // The caption keys passed here are ASCII literals, so a Latin-1 conversion is enough.
    return Language().Translate(QString::fromLatin1(text));
}

// For example, 42 becomes "42 ms", with the unit translated.
QString MsText(int32_t value) {
    return QString::number(value) + QLatin1Char(' ') + Tr("ms");
}

// Only operator< is used, so any ordered type works. The result is -1, 0 or 1, as the tree's
// comparator callbacks expect.
template <class T> int CompareValues(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// The difference is in days: it is rounded to whole milliseconds, then integer-divided to seconds.
// Half a day gives 43200000 ms, which is 43200 s; a negative difference truncates toward zero.
int64_t SecondsSince(TDateTime time) {
    return std::llround((Now() - time) * 86400000.0) / 1000;
}

} // namespace

// Under 20 ms gives 5, 20–49 gives 4, 50–99 gives 3, and 100–150 gives 2, the bound being
// inclusive. So 150 gives 2 and 151 gives 1, as does any negative value.
int PingRating(int32_t meanPingMs) {
    if (meanPingMs < 0)
        return 1;
    if (meanPingMs < 20)
        return 5;
    if (meanPingMs < 50)
        return 4;
    if (meanPingMs < 100)
        return 3;
    if (meanPingMs <= 150)
        return 2;
    return 1;
}

// In seconds: 0–29 gives 5, 30–119 gives 4, 120–299 gives 3, 300–599 gives 2, and 600 or more
// gives 1; negative values also give 1.
int DowntimeRating(int32_t downtimeSeconds) {
    if (downtimeSeconds < 0)
        return 1;
    if (downtimeSeconds < 30)
        return 5;
    if (downtimeSeconds < 120)
        return 4;
    if (downtimeSeconds < 300)
        return 3;
    if (downtimeSeconds < 600)
        return 2;
    return 1;
}

// The weaker grade wins: a 15 ms mean ping grades 5, but 200 s of downtime grades 3, so the day
// rates 3.
int DayRating(const TUptimeItem& item) {
    return std::min(PingRating(item.MeanPing), DowntimeRating(item.Downtime));
}

// One row per day, newest first. Each row holds the lowest hourly best ping, the average of each
// hour's total divided by its count, and a correlated subquery summing that day's downtime
// durations. The database lock is held for the whole statement.
std::vector<TUptimeItem> ReadUptimeDays(TSQLiteDBEx& db) {
    std::vector<TUptimeItem> items;
    TDBLock lock(db);
    db.WithStatement(
        QStringLiteral("SELECT DAY, MIN(BEST_PING) AS BEST_PING, AVG(PING_TOTAL / PING_COUNT) AS "
                       "MEAN_PING, (SELECT SUM(DURATION) FROM DOWNTIME D WHERE D.DAY = U.DAY) AS "
                       "DOWNTIME FROM UPTIME U GROUP BY DAY ORDER BY DAY DESC"),
        [&] {
            // Field positions 0 to 3 follow the SELECT list and are passed in that order to the
            // item's initializer.
            while (db.Next())
                items.push_back({db.FieldAsDate(0), db.FieldAsInteger(1), db.FieldAsInteger(2),
                                 db.FieldAsInteger(3)});
        });
    return items;
}

void ClearUptimeLog(TSQLiteDBEx& db) {
    TDBLock lock(db);
    // Both tables are emptied in one call while the lock is held.
    db.ExecSQL(QStringLiteral("DELETE FROM UPTIME; DELETE FROM DOWNTIME"));
}

// Writes one row per stored hour, in day and then hour order. The header uses translated captions
// for human-readable output and fixed lower-case keys otherwise.
void WritePingData(TReportWriter& writer, TSQLiteDBEx& db, const QString& caption) {
    writer.BeginTable(QStringLiteral("export"), caption);
    writer.WriteHeader(
        writer.HumanReadable()
            ? QStringList{Tr("Date"), Tr("Time"), Tr("Best ping"), Tr("Average ping")}
            : QStringList{QStringLiteral("date"), QStringLiteral("time"),
                          QStringLiteral("ping-best"), QStringLiteral("ping-average")});
    {
        // The lock lives in its own block, so it is released before EndTable.
        TDBLock lock(db);
        db.WithStatement(QStringLiteral("SELECT * FROM UPTIME ORDER BY DAY, HOUR"), [&] {
            while (db.Next()) {
                // For example, a total of 250 over a count of 3 is 83.33, which is written as 83.
                const int64_t count = db.FieldAsInt64ByName(QStringLiteral("PING_COUNT"));
                const int64_t total = db.FieldAsInt64ByName(QStringLiteral("PING_TOTAL"));
                writer.BeginRow();
                writer.WriteDate(db.FieldAsDateByName(QStringLiteral("DAY")));
                // The hour is written as its caption text, not as a time value.
                writer.WriteValue(HourCaption(db.FieldAsIntegerByName(QStringLiteral("HOUR"))));
                writer.WriteInteger(db.FieldAsIntegerByName(QStringLiteral("BEST_PING")));
                // A row without samples (never written by the monitor) averages 0.
                writer.WriteInt64(count > 0 ? static_cast<int64_t>(std::nearbyint(
                                                  static_cast<double>(total) / count))
                                            : 0);
                writer.EndRow();
            }
        });
    }
    writer.EndTable();
}

// Same layout as the ping export, but with one row per downtime record and its duration in
// seconds.
void WriteDowntimeData(TReportWriter& writer, TSQLiteDBEx& db, const QString& caption) {
    writer.BeginTable(QStringLiteral("export"), caption);
    writer.WriteHeader(
        writer.HumanReadable()
            ? QStringList{Tr("Date"), Tr("Time"), Tr("Duration") + QStringLiteral(", ") + Tr("s")}
            : QStringList{QStringLiteral("date"), QStringLiteral("time"),
                          QStringLiteral("duration")});
    {
        TDBLock lock(db);
        db.WithStatement(QStringLiteral("SELECT * FROM DOWNTIME ORDER BY DAY, STARTED"), [&] {
            while (db.Next()) {
                writer.BeginRow();
                writer.WriteDate(db.FieldAsDateByName(QStringLiteral("DAY")));
                writer.WriteTime(db.FieldAsTimeByName(QStringLiteral("STARTED")));
                writer.WriteInteger(db.FieldAsIntegerByName(QStringLiteral("DURATION")));
                writer.EndRow();
            }
        });
    }
    writer.EndTable();
}

// Returns two lines for the up, down and cannot-ping states and an empty list for any other state,
// which the painter then skips. The elapsed time is zero-padded to at least two digits per field
// and the hours are not capped: 3725 s shows as 01:02:05, and 100000 s shows as 27:46:40.
QStringList UptimeStatusLines(int state, int32_t lastPing, int64_t secondsSinceChange,
                              const QString& cannotPingReason) {
    if (state == TUptimeMonitor::usCannotPing)
        return {Tr("Cannot ping"), Language().Translate(cannotPingReason)};
    if (state != TUptimeMonitor::usUp && state != TUptimeMonitor::usDown)
        return {};
    const bool up = state == TUptimeMonitor::usUp;
    // A clock set back shows 0 rather than a negative time.
    const int64_t seconds = std::max<int64_t>(secondsSinceChange, 0);
    const QString elapsed = QString::asprintf(
        "%.2lld:%.2lld:%.2lld", static_cast<long long>(seconds / 3600),
        static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return {up ? QStringLiteral("%1: %2 %3%4")
                     .arg(Tr("Online"), Tr("Ping"), QString::number(lastPing), Tr("ms"))
               : Tr("Offline"),
            QStringLiteral("%1: %2").arg(up ? Tr("Uptime") : Tr("Downtime"), elapsed)};
}

// Any state numerically below usDown gets the online image; usDown and everything above it,
// including usCannotPing if it sorts higher, get the offline one.
QString UptimeStatusImage(int state) {
    return state < TUptimeMonitor::usDown ? QStringLiteral("ONLINE") : QStringLiteral("OFFLINE");
}

TUptimeStatusBox::TUptimeStatusBox(QWidget* parent) : QWidget(parent) {
    setFixedHeight(kStatusHeight);
}

// Composes the box in an offscreen image sized in device pixels, then blits it with a single
// drawImage call. The half-pixel inset puts the one-pixel outline on pixel centres, so
// antialiasing keeps it sharp.
void TUptimeStatusBox::paintEvent(QPaintEvent*) {
    const double scale = devicePixelRatioF();
    QImage image((QSizeF(size()) * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setFont(font());
        const TSettings& settings = TSettings::Instance();
        painter.setPen(ToQColor(settings.TextColor));
        painter.setBrush(ToQColor(settings.BackColor));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kStatusMargin,
                                kStatusMargin);
        // Without a Monitor callback, or when it returns null, only the empty rounded frame is
        // drawn.
        if (const TUptimeMonitor* monitor = Monitor ? Monitor() : nullptr)
            PaintStatus(painter, *monitor, kStatusMargin, scale);
    }
    QPainter(this).drawImage(0, 0, image);
}

void TUptimeStatusBox::PaintStatus(QPainter& painter, const TUptimeMonitor& monitor, int margin,
                                   double scale) {
    const int state = monitor.State();
    // The image is a square filling the height inside the margins: 66 − 2 × 10 gives 46.
    const qreal side = height() - 2 * margin;
    const QRectF imageRect(margin, margin, side, side);
    // Greyed while nothing can be known about the connection.
    const bool cannotPing = state == TUptimeMonitor::usCannotPing;
    SVGRenderer().RenderToCanvas(painter, UptimeStatusImage(state), imageRect, cannotPing,
                                 THorzAlign::Center, TVertAlign::Center, scale);
    const QStringList lines =
        UptimeStatusLines(state, monitor.LastPing(), SecondsSince(monitor.ChangeTime()),
                          cannotPing ? monitor.CannotPingReason() : QString());
    if (lines.isEmpty())
        return;
    // The text area starts one margin right of the image and is split into two equal halves, one
    // per line.
    const QRectF text(imageRect.right() + margin, margin, width() - imageRect.right() - 2 * margin,
                      side);
    const QRectF top(text.left(), text.top(), text.width(), text.height() / 2);
    painter.drawText(top, Qt::AlignLeft | Qt::AlignVCenter, lines[0]);
    painter.drawText(top.translated(0, top.height()), Qt::AlignLeft | Qt::AlignVCenter, lines[1]);
}

// A tool window deleted on close; once it is deleted, ShowUptime's guarded pointer becomes null,
// so the next call creates a fresh window.
TfmUptime::TfmUptime(QWidget* parent) : QWidget(parent, Qt::Tool) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(Tr("Connection Monitor"));
    resize(700, 460);
    ShowDetails = [this](TDateTime day) {
        ShowDowntime(this, day);
    };

    auto* layout = new QVBoxLayout(this);
    cbEnableUptime = new QCheckBox(Tr("Internet connection status monitoring"), this);
    // The checkbox starts from the monitor's current active flag, not from the stored settings.
    cbEnableUptime->setChecked(TUptime::Instance().Active());
    connect(cbEnableUptime, &QCheckBox::clicked, this,
            [this] { Guarded([this] { EnableUptimeClick(); }); });
    pbStatus = new TUptimeStatusBox(this);
    pbStatus->Monitor = [] {
        return TUptime::Instance().Monitor();
    };
    stUptime = new TLazVirtualStringTree(this);
    layout->addWidget(cbEnableUptime);
    layout->addWidget(pbStatus);
    layout->addWidget(stUptime, 1);

    BuildActions();
    BuildTree();

    tmTimer = new QTimer(this);
    tmTimer->setInterval(1000);
    // The timer repaints only the status box, keeping its elapsed clock current without rereading
    // the database.
    connect(tmTimer, &QTimer::timeout, pbStatus, qOverload<>(&QWidget::update));
    tmTimer->start();

    // The listener is keyed by this window and removed in the destructor, so a notification never
    // reaches a deleted window.
    TUptime::Instance().AddListener(this, [this] { Refresh(); });
    Refresh();
}

TfmUptime::~TfmUptime() {
    TUptime::Instance().RemoveListener(this);
    // The tree is a child widget that outlives this body, while fItems is destroyed earlier;
    // clearing first leaves no node pointing at a freed item.
    stUptime->Clear();
}

// Each action calls its member function through Guarded, and every action lands in the shared
// popup menu.
QAction* TfmUptime::AddAction(const char* caption, void (TfmUptime::*run)()) {
    auto* action = new QAction(Tr(caption), this);
    connect(action, &QAction::triggered, this,
            [this, run] { Guarded([this, run] { (this->*run)(); }); });
    pmUptime->addAction(action);
    return action;
}

void TfmUptime::BuildActions() {
    pmUptime = new QMenu(this);
    acDetails = AddAction("Details", &TfmUptime::DetailsExecute);
    acClearLog = AddAction("Clear Log", &TfmUptime::ClearLogExecute);
    pmUptime->addSeparator();
    acExportPingData = AddAction("Export Ping Data", &TfmUptime::ExportPingDataExecute);
    acExportDowntimeData = AddAction("Export Downtime Data", &TfmUptime::ExportDowntimeDataExecute);
    // Enabled states are recomputed just before the menu appears.
    connect(pmUptime, &QMenu::aboutToShow, this, &TfmUptime::UpdateActions);
}

void TfmUptime::BuildTree() {
    stUptime->AddColumn(QStringLiteral("Date"), 200);
    // The column order must match the colDate to colRating order that CellText, CompareNodes and
    // PaintRating switch on.
    for (const char* title : {"Downtime", "Best ping", "Average ping", "Rating"})
        stUptime->AddColumn(QString::fromLatin1(title), 120);
    stUptime->OnGetText = [this](TVirtualNode* node, int column, TVSTTextType textType) {
        return CellText(node, column, textType);
    };
    stUptime->OnCompareNodes = [this](TVirtualNode* a, TVirtualNode* b, int column) {
        return CompareNodes(a, b, column);
    };
    stUptime->OnAfterCellPaint = [this](QPainter& painter, TVirtualNode* node, int column,
                                        const QRect& cell) {
        PaintRating(painter, node, column, cell);
    };
    stUptime->OnNodeDblClick = [this](TVirtualNode*, int) {
        DetailsExecute();
    };
    stUptime->SetPopupMenu(pmUptime);
    stUptime->Setup(TTreeSetupFlags::fromInt(55));
    stUptime->header()->setMinimumHeight(kHeaderHeight);
    // Moving the focus also refreshes the enabled state of the Details action.
    connect(stUptime->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &TfmUptime::UpdateActions);
}

void TfmUptime::UpdateActions() {
    const bool hasRows = !fItems.empty();
    acDetails->setEnabled(stUptime->FocusedNode() != nullptr);
    acClearLog->setEnabled(hasRows);
    acExportPingData->setEnabled(hasRows);
    acExportDowntimeData->setEnabled(hasRows);
}

// With the same number of days, items are overwritten in place, keeping nodes, focus and order;
// each existing node then shows whichever day now sits at its index, and only a repaint is needed.
// With a different count, the tree is rebuilt and resorted under the current sort column.
void TfmUptime::Refresh() {
    std::vector<TUptimeItem> days = ReadUptimeDays(TVelquarDB::Instance());
    if (days.size() == fItems.size()) {
        for (size_t i = 0; i < days.size(); ++i)
            *fItems[i] = days[i];
        stUptime->Invalidate();
    } else {
        stUptime->Clear();
        fItems.clear();
        for (const TUptimeItem& day : days) {
            fItems.push_back(std::make_unique<TUptimeItem>(day));
            stUptime->SetNodeObject(stUptime->AddChild(), fItems.back().get());
        }
        stUptime->Resort();
    }
    UpdateActions();
}

// The raw export gives plain numbers and an ISO-style date. The normal display leaves a zero
// downtime blank. The rating shows as a number in raw exports, as repeated characters in other
// exports, and empty on screen, because PaintRating draws the stars there.
QString TfmUptime::CellText(TVirtualNode* node, int column, int textType) const {
    const auto* item = stUptime->GetNodeObject<TUptimeItem>(node);
    if (!item)
        return {};
    const bool raw = textType == ttExportRaw;
    switch (column) {
    case colDate:
        return raw ? FormatDateTime(QStringLiteral("yyyy-mm-dd"), item->Day)
                   : TFormatter::Instance().FormatDate(item->Day, textType == ttNormal);
    case colDowntime:
        if (raw)
            return QString::number(item->Downtime);
        return item->Downtime == 0 ? QString()
                                   : TFormatter::Instance().FormatDuration(item->Downtime);
    case colBestPing:
        return raw ? QString::number(item->BestPing) : MsText(item->BestPing);
    case colMeanPing:
        return raw ? QString::number(item->MeanPing) : MsText(item->MeanPing);
    case colRating:
        if (raw)
            return QString::number(DayRating(*item));
        return textType == ttExport ? QString(DayRating(*item), QChar(0x2605)) : QString();
    default:
        return {};
    }
}

// Both nodes must carry items. Any column not listed, which includes the rating, compares the day
// ratings.
int TfmUptime::CompareNodes(TVirtualNode* a, TVirtualNode* b, int column) const {
    const auto* x = stUptime->GetNodeObject<TUptimeItem>(a);
    const auto* y = stUptime->GetNodeObject<TUptimeItem>(b);
    switch (column) {
    case colDate:
        return CompareValues(x->Day, y->Day);
    case colDowntime:
        return CompareValues(x->Downtime, y->Downtime);
    case colBestPing:
        return CompareValues(x->BestPing, y->BestPing);
    case colMeanPing:
        return CompareValues(x->MeanPing, y->MeanPing);
    default:
        return CompareValues(DayRating(*x), DayRating(*y));
    }
}

void TfmUptime::PaintRating(QPainter& painter, TVirtualNode* node, int column,
                            const QRect& cell) const {
    const auto* item = stUptime->GetNodeObject<TUptimeItem>(node);
    if (column != colRating || !item)
        return;
    // For example, a 120 by 24 cell insets to 114 by 18, so side = min(18, 22) = 18, and five
    // stars take 90 px. A cell too narrow for five stars shrinks them, and a side of zero draws
    // nothing.
    const QRect inner = cell.adjusted(kStarInset, kStarInset, -kStarInset, -kStarInset);
    const int side = std::min(inner.height(), inner.width() / 5);
    if (side <= 0)
        return;
    // The row of stars is centred vertically and aligned left.
    const int top = inner.top() + (inner.height() - side) / 2;
    const double scale = painter.device()->devicePixelRatioF();
    for (int i = 0; i < DayRating(*item); ++i)
        SVGRenderer().RenderToCanvas(painter, QStringLiteral("STAR"),
                                     QRectF(inner.left() + i * side, top, side, side), false,
                                     THorzAlign::Center, TVertAlign::Center, scale);
}

// The setting is stored, the monitor is switched, and the settings are saved; the status box
// repaints at once rather than waiting for the timer tick.
void TfmUptime::EnableUptimeClick() {
    const bool enable = cbEnableUptime->isChecked();
    TSettings::Instance().Modify([enable](TSettingsValues& s) { s.EnableUptime = enable; });
    TUptime::Instance().SetActive(enable);
    TSettings::Instance().Save();
    pbStatus->update();
}

// Does nothing when no row is focused; a double-click also comes here.
void TfmUptime::DetailsExecute() {
    if (TVirtualNode* node = stUptime->FocusedNode())
        ShowDetails(stUptime->GetNodeObject<TUptimeItem>(node)->Day);
}

// Deletes only after the user confirms, then rereads the days so the tree empties and the actions
// disable.
void TfmUptime::ClearLogExecute() {
    if (!AskOkCancel(Tr("Clear the connection uptime log?")))
        return;
    ClearUptimeLog(TVelquarDB::Instance());
    Refresh();
}

void TfmUptime::ExportPingDataExecute() {
    // The window title serves as both the export's title and the table caption.
    const QString caption = windowTitle();
    ExportReportToFile(caption, [&](TReportWriter& writer) {
        WritePingData(writer, TVelquarDB::Instance(), caption);
    });
}

void TfmUptime::ExportDowntimeDataExecute() {
    const QString caption = windowTitle();
    ExportReportToFile(caption, [&](TReportWriter& writer) {
        WriteDowntimeData(writer, TVelquarDB::Instance(), caption);
    });
}

// Reuses the live window if there is one, otherwise creates a parentless one; either way it is
// brought to the front.
TfmUptime& ShowUptime() {
    static QPointer<TfmUptime> window;
    if (!window)
        window = new TfmUptime();
    BringUp(*window);
    return *window;
}
