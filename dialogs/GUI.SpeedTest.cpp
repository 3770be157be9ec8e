/*
 * Runs the speed meter window: a two-line panel with the client address and test server, a painted
 * gauge for the running test, an average/maximum switch and a sortable log of past results read
 * from the SPEEDTEST table. The window registers with the four TAutoSpeedTest listener lists, so
 * starts, results, errors and server details reach it as they happen. A 500 ms timer also repaints
 * the gauge and re-enables the actions, because rate and elapsed time are polled rather than
 * pushed. ShowSpeedTest keeps at most one window open, and each window deletes itself when closed.
 */
#include "GUI.SpeedTest.h"

#include "Core.Color.h"
#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.Dialogs.h"
#include "Core.Formatter.h"
#include "Core.Lang.h"
#include "Core.Settings.h"
#include "GUI.CommonTree.h"
#include "GUI.FormHooks.h"
#include "GUI.SchedSpeedTest.h"
#include "Graphics.StateSwitch.h"

#include <QAction>
#include <QCloseEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyle>
#include <QSvgRenderer>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <cmath>

namespace {

QString Tr(const char* text) {
    return Language().Translate(QString::fromUtf8(text));
}

// Guarded pointer to the one open window; it returns to null when the window deletes itself on
// close, so ShowSpeedTest then builds a new one.
QPointer<TfmSpeedTest>& OpenWindow() {
    static QPointer<TfmSpeedTest> window;
    return window;
}

// Bytes per second to whole megabits, rounded: 1,250,000 B/s is 1,250,000 × 8 / 1,000,000 = 10
// Mbit/s.
int WholeMbits(uint64_t bytesPerSecond) {
    return static_cast<int>(std::nearbyint(static_cast<double>(bytesPerSecond) * 8 / 1000000));
}

// A negative ping or one above 150 ms grades 1; otherwise 15 ms gives 5, 30 gives 4, 75 gives 3
// and 120 gives 2. A ping of 0 falls under 20 and grades 5.
int PingGrade(int32_t ping) {
    if (ping < 0 || ping > 150)
        return 1;
    return ping < 20 ? 5 : ping < 50 ? 4 : ping < 100 ? 3 : 2;
}

// Mbit/s thresholds 5, 20, 50 and 100: 4 grades 1, 30 grades 3, 100 or more grades 5.
int DownloadGrade(int mbits) {
    return mbits < 5 ? 1 : mbits < 20 ? 2 : mbits < 50 ? 3 : mbits < 100 ? 4 : 5;
}

// Upload thresholds are lower, at 1, 5, 10 and 20 Mbit/s: 7 grades 3.
int UploadGrade(int mbits) {
    return mbits < 1 ? 1 : mbits < 5 ? 2 : mbits < 10 ? 3 : mbits < 20 ? 4 : 5;
}

// Three-way result for the tree's sort callback: -1, 0 or 1.
template <class T> int Compare(T a, T b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

} // namespace

// --- TConnInfo -------------------------------------------------------------------------------

TConnInfo::TConnInfo(QWidget* parent) : QWidget(parent) {
    // Four 16-pixel rows plus a 4-pixel margin give 68 pixels; paintEvent splits the 64 inner
    // pixels into two 32-pixel lines.
    setFixedHeight(4 * 16 + 4);
}

void TConnInfo::SetAddressText(const QString& text) {
    FAddressText = text;
    update();
}

void TConnInfo::SetServerText(const QString& text) {
    FServerText = text;
    update();
}

void TConnInfo::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(palette().color(QPalette::Base));
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    const QRect area = rect().adjusted(0, 2, 0, -2);
    const int half = area.height() / 2;
    const int iconSize = 16;
    const QIcon icons[] = {style()->standardIcon(QStyle::SP_ComputerIcon),
                           style()->standardIcon(QStyle::SP_DriveNetIcon)};
    const QString* texts[] = {&FAddressText, &FServerText};
    painter.setPen(palette().color(QPalette::Text));
    for (int line = 0; line < 2; ++line) {
        const QRect part(area.left(), area.top() + line * half, area.width(), half);
        // An empty line is skipped entirely, icon included, so a failed lookup shows only the
        // error on the first line.
        if (texts[line]->isEmpty())
            continue;
        icons[line].paint(&painter, QRect(5, part.center().y() - iconSize / 2, iconSize, iconSize));
        // The text starts after the icon, a gap and a margin: 16 + 8 + 5 = 29 pixels from the
        // left.
        const int textLeft = iconSize + static_cast<int>(std::nearbyint(1.5 * 5)) + 5;
        painter.drawText(part.adjusted(textLeft, 0, -5, 0), Qt::AlignVCenter | Qt::TextSingleLine,
                         *texts[line]);
    }
}

// --- TfmSpeedTest ----------------------------------------------------------------------------

TfmSpeedTest::TfmSpeedTest(QWidget* parent) : QWidget(parent, Qt::Window) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(Tr("Speed Meter"));
    // The starting size doubles as the minimum, through setMinimumSize below.
    resize(690, 600);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(15, 15, 15, 15);
    auto* intro =
        new QLabel(Tr("This tool lets you measure the speed of your Internet connection."), this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* toolBar = new QToolBar(this);
    toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolBar->setIconSize(QSize(24, 24));
    auto addAction = [this, toolBar](const char* caption, const char* hint,
                                     QStyle::StandardPixmap icon) {
        auto* action = toolBar->addAction(style()->standardIcon(icon), Tr(caption));
        action->setToolTip(Tr(hint));
        return action;
    };
    acStart = addAction("Start", "Start", QStyle::SP_MediaPlay);
    acSave = addAction("Save", "Save to file", QStyle::SP_DialogSaveButton);
    acSchedule =
        addAction("Schedule", "Run speed tests automatically", QStyle::SP_FileDialogDetailedView);
    acRefresh = addAction("Refresh", "Refresh server and IP address", QStyle::SP_BrowserReload);
    layout->addWidget(toolBar);

    FConnInfo = new TConnInfo(this);
    layout->addWidget(FConnInfo);
    pbGauge = new QWidget(this);
    pbGauge->setFixedHeight(40);
    // pbGauge is a plain widget; eventFilter catches its paint events and draws it through
    // pbGaugePaint.
    pbGauge->installEventFilter(this);
    layout->addWidget(pbGauge);

    FSpeedSwitch = new TStateSwitch(this);
    FSpeedSwitch->setFixedHeight(35);
    FSpeedSwitch->SetItems({Tr("Average Speed"), Tr("Maximum Speed")});
    // Item 0 shows average rates, item 1 maximum rates; the log opens on maximum.
    FSpeedSwitch->SetItemIndex(1);
    layout->addWidget(FSpeedSwitch);

    stSpeedTest = new TLazVirtualStringTree(this);
    stSpeedTest->AddColumn(QStringLiteral("Time"), 150);
    stSpeedTest->AddColumn(QStringLiteral("Ping"), 80, Qt::AlignRight | Qt::AlignVCenter);
    stSpeedTest->AddColumn(QStringLiteral("Download"), 140, Qt::AlignRight | Qt::AlignVCenter);
    stSpeedTest->AddColumn(QStringLiteral("Upload"), 140, Qt::AlignRight | Qt::AlignVCenter);
    // Centred, so that its title keeps clear of the right-aligned rate title beside it.
    stSpeedTest->AddColumn(QStringLiteral("Rating"), 100, Qt::AlignCenter);
    acClear = new QAction(Tr("Clear Log"), this);
    auto* menu = new QMenu(stSpeedTest);
    menu->addAction(acClear);
    stSpeedTest->SetPopupMenu(menu);
    stSpeedTest->Setup(sfSortableHeader | sfCopyCommands | sfMultiSelect | sfHeader);
    layout->addWidget(stSpeedTest, 1);

    // Text, sort values, bars and stars all read the switch, so the whole tree is redrawn when it
    // changes.
    FSpeedSwitch->OnClick = [this] {
        stSpeedTest->Invalidate();
    };
    // Rows whose timestamp is later than this moment are drawn bold by OnPaintText, marking tests
    // run while this window was open.
    FOpenedAt = Now();
    Subscribe();
    setMinimumSize(size());
    stSpeedTest->OnGetText = [this](PVirtualNode node, int column, TVSTTextType type) {
        return GetText(*stSpeedTest->GetNodeObject<TSpeedTestItem>(node), column, type);
    };
    stSpeedTest->OnCompareNodes = [this](PVirtualNode a, PVirtualNode b, int column) {
        const auto& x = *stSpeedTest->GetNodeObject<TSpeedTestItem>(a);
        const auto& y = *stSpeedTest->GetNodeObject<TSpeedTestItem>(b);
        switch (column) {
        case colTime:
            return Compare(x.FTimestamp, y.FTimestamp);
        case colPing:
            return Compare(x.FPing, y.FPing);
        case colDownload:
            return Compare(DownloadValue(x), DownloadValue(y));
        case colUpload:
            return Compare(UploadValue(x), UploadValue(y));
        // The rating column, and any other, sorts by the star count computed from the values the
        // switch currently selects.
        default:
            return Compare(Rating(x.FPing, DownloadValue(x), UploadValue(x)),
                           Rating(y.FPing, DownloadValue(y), UploadValue(y)));
        }
    };
    stSpeedTest->OnBeforeCellPaint = [this](QPainter& painter, PVirtualNode node, int column,
                                            const QRect& cell) {
        const auto& item = *stSpeedTest->GetNodeObject<TSpeedTestItem>(node);
        const TSettingsValues settings = TSettings::Instance().Snapshot();
        // Bars are drawn before the text and scaled against the largest value of the whole history
        // for the chosen kind of rate.
        if (column == colDownload)
            TLazVirtualStringTree::DrawCellBar(painter, cell, DownloadValue(item),
                                               DownloadMaximum(), settings.RecvColor);
        else if (column == colUpload)
            TLazVirtualStringTree::DrawCellBar(painter, cell, UploadValue(item), UploadMaximum(),
                                               settings.SendColor);
    };
    stSpeedTest->OnAfterCellPaint = [this](QPainter& painter, PVirtualNode node, int column,
                                           const QRect& cell) {
        // Stars are painted after the cell, since GetText leaves the rating column blank on
        // screen.
        if (column == colRating)
            PaintStars(painter, *stSpeedTest->GetNodeObject<TSpeedTestItem>(node), cell);
    };
    stSpeedTest->OnPaintText = [this](PVirtualNode node, int, QFont& font, QColor&) {
        font.setBold(stSpeedTest->GetNodeObject<TSpeedTestItem>(node)->FTimestamp > FOpenedAt);
    };
    connect(acSave, &QAction::triggered, this,
            [this] { Guarded([this] { stSpeedTest->SaveToFile(); }); });
    connect(acStart, &QAction::triggered, this, [this] { Guarded([this] { acStartExecute(); }); });
    connect(acRefresh, &QAction::triggered, this,
            [this] { Guarded([this] { acRefreshExecute(); }); });
    connect(acClear, &QAction::triggered, this, [this] { Guarded([this] { acClearExecute(); }); });
    connect(acSchedule, &QAction::triggered, this,
            [this] { Guarded([this] { ScheduleSpeedTests(this); }); });

    LoadHistory();
    FStarImage = std::make_unique<QSvgRenderer>(QStringLiteral(":/svg/STAR"));
    // With display order 1 the Upload column is moved in front of Download.
    if (TSettings::Instance().DisplayOrder == 1)
        stSpeedTest->header()->moveSection(colUpload, colDownload);
    ShowState();

    tmState = new QTimer(this);
    tmState->setInterval(500);
    // Each tick advances the ping dots, repaints the gauge and refreshes which actions are
    // enabled.
    connect(tmState, &QTimer::timeout, this, [this] {
        ++FTick;
        pbGauge->update();
        UpdateActions();
    });
    tmState->start();
}

TfmSpeedTest::~TfmSpeedTest() {
    // Leaves all four listener lists that Subscribe joined, so no callback reaches the window
    // after it is freed.
    for (auto* list : {&TAutoSpeedTest::StartedListeners, &TAutoSpeedTest::FinishedListeners,
                       &TAutoSpeedTest::ErrorListeners, &TAutoSpeedTest::ServerInfoListeners})
        list->Remove(this);
}

void TfmSpeedTest::closeEvent(QCloseEvent* event) {
    // Always accepted, so a close succeeds even during a test and, with WA_DeleteOnClose, deletes
    // the window.
    event->accept();
}

void TfmSpeedTest::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        Guarded([this] { Retranslate(); });
}

void TfmSpeedTest::Retranslate() {
    FSpeedSwitch->SetItems({Tr("Average Speed"), Tr("Maximum Speed")});
    // ShowState rebuilds the address and server lines, which are composed with translated labels.
    ShowState();
}

void TfmSpeedTest::Subscribe() {
    TAutoSpeedTest::StartedListeners.Add(this, [this](TSpeedTest*) { TestStarted(); });
    TAutoSpeedTest::FinishedListeners.Add(this,
                                          [this](TSpeedTest* sender) { TestFinished(sender); });
    TAutoSpeedTest::ErrorListeners.Add(this,
                                       [this](TSpeedTest* sender) { ServerInfoFailed(sender); });
    TAutoSpeedTest::ServerInfoListeners.Add(
        this, [this](TSpeedTest* sender) { ServerInfoReady(sender); });
    // Called only for its result: obtaining the shared test object here, after the listeners are
    // in place.
    AutoSpeedTest();
}

// The weakest of the three grades: ping 30 ms (4), download 1,250,000 B/s = 10 Mbit/s (2) and
// upload 625,000 B/s = 5 Mbit/s (3) give 2 stars.
int TfmSpeedTest::Rating(int32_t ping, uint64_t download, uint64_t upload) {
    return std::min(
        {PingGrade(ping), DownloadGrade(WholeMbits(download)), UploadGrade(WholeMbits(upload))});
}

// One step per second of about a thirtieth of the width, so the bar fills in roughly 30 seconds:
// width 600 gives step 20, 10 s gives 200 and 40 s is capped at 600. Widths under 15 round the
// step to 0, leaving no bar.
int TfmSpeedTest::GaugeBarLength(uint64_t elapsedSeconds, int areaWidth) {
    const auto step = static_cast<uint64_t>(std::nearbyint(areaWidth / 30.0));
    return static_cast<int>(
        std::min<uint64_t>(elapsedSeconds * step, static_cast<uint64_t>(areaWidth)));
}

uint64_t TfmSpeedTest::DownloadValue(const TSpeedTestItem& item) const {
    return FSpeedSwitch->ItemIndex() == 0 ? item.FAvgIn : item.FMaxIn;
}

uint64_t TfmSpeedTest::UploadValue(const TSpeedTestItem& item) const {
    return FSpeedSwitch->ItemIndex() == 0 ? item.FAvgOut : item.FMaxOut;
}

uint64_t TfmSpeedTest::DownloadMaximum() const {
    return FSpeedSwitch->ItemIndex() == 0 ? FMaxAvgIn : FMaxMaxIn;
}

uint64_t TfmSpeedTest::UploadMaximum() const {
    return FSpeedSwitch->ItemIndex() == 0 ? FMaxAvgOut : FMaxMaxOut;
}

void TfmSpeedTest::LoadHistory() {
    // The tree is cleared before FItems because its nodes hold raw pointers into the items FItems
    // owns.
    stSpeedTest->Clear();
    FItems.clear();
    // The four maxima are rebuilt from the rows and scale the cell bars.
    FMaxAvgIn = FMaxAvgOut = FMaxMaxIn = FMaxMaxOut = 0;
    TVelquarDB& db = TVelquarDB::Instance();
    {
        TDBLock lock(db);
        // Newest first; the nodes are added in this order.
        db.WithStatement(QStringLiteral("SELECT * FROM SPEEDTEST ORDER BY TIMESTAMP DESC"), [&] {
            while (db.Next()) {
                auto item = std::make_unique<TSpeedTestItem>();
                item->FTimestamp = db.FieldAsDateTimeByName(QStringLiteral("TIMESTAMP"));
                item->FPing = db.FieldAsIntegerByName(QStringLiteral("PING"));
                // Negative figures in the file count as none.
                auto rate = [&db](const char* column) {
                    return static_cast<uint64_t>(
                        std::max<int64_t>(db.FieldAsInt64ByName(QString::fromLatin1(column)), 0));
                };
                item->FAvgIn = rate("AVG_IN");
                item->FAvgOut = rate("AVG_OUT");
                item->FMaxIn = rate("MAX_IN");
                item->FMaxOut = rate("MAX_OUT");
                item->FIPAddress = db.FieldAsStringByName(QStringLiteral("IP_ADDRESS"));
                item->FLocation = db.FieldAsStringByName(QStringLiteral("LOCATION"));
                FMaxAvgIn = std::max(FMaxAvgIn, item->FAvgIn);
                FMaxAvgOut = std::max(FMaxAvgOut, item->FAvgOut);
                FMaxMaxIn = std::max(FMaxMaxIn, item->FMaxIn);
                FMaxMaxOut = std::max(FMaxMaxOut, item->FMaxOut);
                FItems.push_back(std::move(item));
            }
        });
    }
    for (const auto& item : FItems)
        stSpeedTest->SetNodeObject(stSpeedTest->AddChild(), item.get());
    UpdateActions();
}

void TfmSpeedTest::DeleteHistory() {
    TVelquarDB& db = TVelquarDB::Instance();
    TDBLock lock(db);
    db.ExecSQL(QStringLiteral("DELETE FROM SPEEDTEST"));
}

QString TfmSpeedTest::GetText(const TSpeedTestItem& item, int column, int textType) const {
    const TFormatter& formatter = TFormatter::Instance();
    const bool raw = textType == ttExportRaw;
    auto rateText = [&](uint64_t rate) {
        if (raw)
            return QString::number(TSettings::Instance().DisplayUnit == 1 ? rate * 8 : rate);
        return formatter.FormatSpeed(rate);
    };
    const int rating = Rating(item.FPing, DownloadValue(item), UploadValue(item));
    switch (column) {
    case colTime:
        if (raw)
            return ToQDateTime(item.FTimestamp).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        // The second argument is true only for on-screen text, not for the export kinds.
        return formatter.FormatDateAndTime(item.FTimestamp, textType == ttNormal);
    case colPing:
        if (raw)
            return QString::number(item.FPing);
        // On screen a ping of 0 or below is blank, while the raw export writes the number as
        // stored.
        return item.FPing > 0 ? QString::number(item.FPing) + QLatin1Char(' ') + Tr("ms")
                              : QString();
    case colDownload:
        return rateText(DownloadValue(item));
    case colUpload:
        return rateText(UploadValue(item));
    default:
        if (raw)
            return QString::number(rating);
        // The export repeats the star character once per grade; on screen the cell stays empty for
        // PaintStars.
        return textType == ttExport ? QString(rating, QChar(0x2605)) : QString();
    }
}

void TfmSpeedTest::PaintStars(QPainter& painter, const TSpeedTestItem& item, const QRect& cell) {
    // Rows without a positive ping get no stars, matching their blank ping text.
    if (item.FPing <= 0 || !FStarImage)
        return;
    const QRect area = cell.adjusted(3, 3, -3, -3);
    // Stars are spaced so that five fit in the width: a 100 × 22 cell leaves 94 × 16, and the slot
    // is min(19, 18) = 18 pixels. Each star is a square as tall as the area.
    const int slot = std::min(area.height() + 3, area.width() / 5);
    const int stars = Rating(item.FPing, DownloadValue(item), UploadValue(item));
    for (int i = 0; i < stars; ++i)
        FStarImage->render(
            &painter, QRectF(area.left() + slot * i, area.top(), area.height(), area.height()));
}

void TfmSpeedTest::ShowState() {
    TAutoSpeedTest& test = AutoSpeedTest();
    // Server details that arrived before the window existed are shown at once instead of waiting
    // for a listener call.
    if (test.FServerInfoReady) {
        ServerInfoReady(&test);
    } else if (test.FServerInfoFailed) {
        ServerInfoFailed(&test);
    }
    // The button reads Stop while a phase runs or the test is busy.
    SetStartCaption(test.Phase() != spIdle || test.FBusy);
    UpdateActions();
}

void TfmSpeedTest::UpdateActions() {
    TAutoSpeedTest& test = AutoSpeedTest();
    // Start stays disabled until server details are ready; Refresh is enabled only while idle.
    acStart->setEnabled(test.FServerInfoReady);
    acRefresh->setEnabled(test.Phase() == spIdle);
    acClear->setEnabled(!FItems.empty());
    acSave->setEnabled(!FItems.empty());
}

void TfmSpeedTest::SetStartCaption(bool running) {
    const QString caption = running ? Tr("Stop") : Tr("Start");
    acStart->setText(caption);
    acStart->setToolTip(caption);
    acStart->setIcon(style()->standardIcon(running ? QStyle::SP_MediaStop : QStyle::SP_MediaPlay));
}

void TfmSpeedTest::acStartExecute() {
    TAutoSpeedTest& test = AutoSpeedTest();
    // The same action stops a busy test or starts a ready one; otherwise it does nothing.
    if (test.FBusy)
        test.Cancel();
    else if (test.IsReady())
        test.Start();
}

void TfmSpeedTest::acRefreshExecute() {
    // Placeholders stay until the restarted test reports server details or an error.
    FConnInfo->SetAddressText(QStringLiteral("..."));
    FConnInfo->SetServerText(QStringLiteral("..."));
    RestartAutoSpeedTest();
    // Subscribe runs again after the restart; it also obtains the shared test object.
    Subscribe();
    ShowState();
}

void TfmSpeedTest::acClearExecute() {
    if (!AskOkCancelCaptioned(Tr("Clear all records?"), windowTitle()))
        return;
    DeleteHistory();
    LoadHistory();
}

void TfmSpeedTest::TestStarted() {
    FTick = 0;
    SetStartCaption(true);
    UpdateActions();
    pbGauge->update();
}

void TfmSpeedTest::TestFinished(TSpeedTest* sender) {
    // The history is reloaded first, so a stored result shows as a new bold row.
    LoadHistory();
    SetStartCaption(false);
    UpdateActions();
    pbGauge->update();
    // The sender is treated as the shared TAutoSpeedTest to read whether its result was stored.
    auto* test = static_cast<TAutoSpeedTest*>(sender);
    // A retry is offered only when no result was stored and the user did not cancel; Yes starts
    // again through acStartExecute.
    if (!test->FResultStored && !test->Cancelled() &&
        AskYesNo(Tr("Last speed test was unsuccessful. Do you want to try again?")))
        acStartExecute();
}

void TfmSpeedTest::ServerInfoFailed(TSpeedTest* sender) {
    FConnInfo->SetAddressText(Language().Translate(sender->FErrorText));
    FConnInfo->SetServerText(QString());
    UpdateActions();
}

void TfmSpeedTest::ServerInfoReady(TSpeedTest* sender) {
    QString address = Tr("Your IP address") + QStringLiteral(": ") + sender->FClientIP;
    if (!sender->FISPName.isEmpty())
        address += QLatin1Char(' ') + sender->FISPName;
    QString server = Tr("Nearest testing server") + QStringLiteral(": ") + sender->ServerLocation();
    if (!sender->FCountryCode.isEmpty())
        server += QLatin1Char(' ') + sender->FCountryCode;
    FConnInfo->SetAddressText(address);
    FConnInfo->SetServerText(server);
    UpdateActions();
}

bool TfmSpeedTest::eventFilter(QObject* watched, QEvent* event) {
    if (watched == pbGauge && event->type() == QEvent::Paint) {
        Guarded([this] { pbGaugePaint(); });
        // Returning true stops the gauge widget's own painting, so only pbGaugePaint draws it.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TfmSpeedTest::pbGaugePaint() {
    const TSettingsValues settings = TSettings::Instance().Snapshot();
    QPainter painter(pbGauge);
    painter.setRenderHint(QPainter::Antialiasing);
    const int radius = 10;
    painter.setBrush(ToQColor(settings.BackColor));
    painter.setPen(ToQColor(settings.TextColor));
    painter.drawRoundedRect(QRectF(pbGauge->rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    TAutoSpeedTest& test = AutoSpeedTest();
    const TSpeedTestPhase phase = test.Phase();
    const QRect area = pbGauge->rect().adjusted(radius, 0, -radius, 0);
    // When idle only the rounded frame is drawn.
    if (phase == spIdle)
        return;
    if (phase == spPing) {
        painter.setPen(ToQColor(settings.TextColor));
        // An hourglass, "Ping" and zero to three dots that cycle with each 500 ms tick.
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                         QString::fromUtf8("\u231b ") + Tr("Ping") +
                             QString(FTick % 4, QLatin1Char('.')));
        return;
    }
    const bool upload = phase == spUpload;
    // Upload uses the send colour with an up arrow; any other running phase uses the receive
    // colour with a down arrow.
    const QColor color = ToQColor(upload ? settings.SendColor : settings.RecvColor);
    const QString text = TFormatter::Instance().FormatSpeed(
        test.CurrentRate(), QString::fromUtf8(upload ? "\u25b2" : "\u25bc"));
    painter.setPen(color);
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, text);
    const int textWidth = painter.fontMetrics().horizontalAdvance(text);
    // The bar starts on a 20-pixel grid right of the text: text width 85 with area left 10 gives
    // ceil(95 / 20) = 5, so 10 + 100 = 110.
    const int barLeft =
        radius +
        2 * radius * static_cast<int>(std::ceil((textWidth + area.left()) / (2.0 * radius)));
    // No bar when the rate text reaches the right edge.
    if (barLeft >= area.right())
        return;
    // The bar keeps the middle of the height: a 40-pixel gauge gives trim 16 and a bar 8 pixels
    // tall.
    const int trim = static_cast<int>(area.height() / 2.5);
    const QRect barArea(barLeft, area.top() + trim, area.right() - barLeft,
                        area.height() - 2 * trim);
    const int length = GaugeBarLength(test.ElapsedSeconds(), barArea.width());
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(QRect(barArea.left(), barArea.top(), length, barArea.height()), 5, 5);
}

TfmSpeedTest& ShowSpeedTest() {
    QPointer<TfmSpeedTest>& window = OpenWindow();
    // A window exists only while the pointer is set; a new one is centred on the screen, while an
    // open one keeps its place and is only raised.
    if (!window) {
        window = new TfmSpeedTest();
        CentreOnScreen(*window);
    }
    BringUp(*window);
    return *window;
}
