/*
 * Runs the per-adapter graph window: a frameless or framed tool window holding a toolbar, the
 * histogram, an optional application list and an optional bar panel. OpenGraphWindow makes the
 * window, hands it the traffic histories and the close callback, and shows it. The first show
 * loads the bounds and options kept in the adapter's ADAPTER row, and each Tick then feeds the
 * histories to the histogram (or refreshes the application list) and to the bars. Moves and
 * resizes restart a one-second timer that saves the bounds, and closing saves bounds and options
 * once and frees the window later. Function-local statics hold the extra menu actions, the
 * monitoring gate, the application-list factory and the registry of open windows, all shared by
 * every window.
 */
#include "GUI.Graph.h"

#include "Core.Color.h"
#include "Core.DB.h"
#include "Core.Settings.h"
#include "GUI.Anibars.h"
#include "GUI.FormHooks.h"
#include "GUI.Histogram.h"
#include "GUI.SVGRenderer.h"
#include "General.SQLiteDB.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

// Rows are matched by adapter name; only the first matching row is read.
const QString kSelectAdapter = QStringLiteral("SELECT * FROM ADAPTER WHERE NAME = :NAME");

// A NULL column reads as nullopt, so an unset value stays apart from a stored 0.
std::optional<int> OptionalInteger(TSQLiteDB& db, const QString& column) {
    if (db.FieldIsNullByName(column))
        return std::nullopt;
    return db.FieldAsIntegerByName(column);
}

// Runs the body on the adapter's row, when there is one.
template <class Body> void WithAdapterRow(TSQLiteDBEx& db, const QString& adapterName, Body body) {
    // The lock is held across the whole statement, the body included.
    TDBLock lock(db);
    db.WithStatement(kSelectAdapter, [&] {
        db.BindTextByName(QStringLiteral("NAME"), adapterName);
        // When there is no row the body never runs, and the caller keeps its defaults.
        if (db.Next())
            body();
    });
}

// "UPDATE ADAPTER SET <assignments> WHERE NAME = :NAME" with the body's binds.
template <class Binds>
void UpdateAdapterRow(TSQLiteDBEx& db, const QString& adapterName, const QString& assignments,
                      Binds binds) {
    TDBLock lock(db);
    // The assignment text is spliced into the SQL; the values themselves arrive through the body's
    // binds.
    db.WithStatement(QStringLiteral("UPDATE ADAPTER SET ") + assignments +
                         QStringLiteral(" WHERE NAME = :NAME"),
                     [&] {
                         binds();
                         db.BindTextByName(QStringLiteral("NAME"), adapterName);
                         db.Execute();
                     });
}

double RoundToTenth(double value) {
    // Rounds to the nearest tenth, ties to even: 1.25 gives 12.5, then 12, then 1.2.
    return std::nearbyint(value * 10) / 10;
}

} // namespace

TGraphBounds LoadGraphBounds(TSQLiteDBEx& db, const QString& adapterName) {
    TGraphBounds bounds;
    WithAdapterRow(db, adapterName, [&] {
        bounds.Left = OptionalInteger(db, QStringLiteral("GRAPH_LEFT"));
        bounds.Top = OptionalInteger(db, QStringLiteral("GRAPH_TOP"));
        bounds.Width = OptionalInteger(db, QStringLiteral("GRAPH_WIDTH"));
        bounds.Height = OptionalInteger(db, QStringLiteral("GRAPH_HEIGHT"));
    });
    return bounds;
}

void SaveGraphBounds(TSQLiteDBEx& db, const QString& adapterName, const QRect& bounds) {
    UpdateAdapterRow(db, adapterName,
                     QStringLiteral("GRAPH_WIDTH = :GRAPH_WIDTH, GRAPH_HEIGHT = :GRAPH_HEIGHT, "
                                    "GRAPH_LEFT = :GRAPH_LEFT, GRAPH_TOP = :GRAPH_TOP"),
                     [&] {
                         db.BindIntegerByName(QStringLiteral("GRAPH_WIDTH"), bounds.width());
                         db.BindIntegerByName(QStringLiteral("GRAPH_HEIGHT"), bounds.height());
                         db.BindIntegerByName(QStringLiteral("GRAPH_LEFT"), bounds.left());
                         db.BindIntegerByName(QStringLiteral("GRAPH_TOP"), bounds.top());
                     });
}

TGraphOptions LoadGraphOptions(TSQLiteDBEx& db, const QString& adapterName) {
    TGraphOptions options;
    WithAdapterRow(db, adapterName, [&] {
        // The stored font scale is clamped to the allowed range and rounded, so a damaged value
        // cannot reach the histogram.
        options.FontScale = ClampFontScale(db.FieldAsDoubleByName(QStringLiteral("GRAPH_FONT")));
        options.Pinned = db.FieldAsBooleanByName(QStringLiteral("GRAPH_PINNED"));
        options.Locked = db.FieldAsBooleanByName(QStringLiteral("GRAPH_LOCKED"));
    });
    return options;
}

void SaveGraphOptions(TSQLiteDBEx& db, const QString& adapterName, const TGraphOptions& options) {
    UpdateAdapterRow(db, adapterName,
                     QStringLiteral("GRAPH_PINNED = :GRAPH_PINNED, GRAPH_FONT = :GRAPH_FONT, "
                                    "GRAPH_DOCK = :GRAPH_DOCK, GRAPH_LOCKED = :GRAPH_LOCKED"),
                     [&] {
                         db.BindBooleanByName(QStringLiteral("GRAPH_PINNED"), options.Pinned);
                         db.BindDoubleByName(QStringLiteral("GRAPH_FONT"), options.FontScale);
                         // GRAPH_DOCK is always written as 0, since the docking actions are
                         // disabled.
                         db.BindIntegerByName(QStringLiteral("GRAPH_DOCK"), 0);
                         db.BindBooleanByName(QStringLiteral("GRAPH_LOCKED"), options.Locked);
                     });
}

QRect PlaceGraphWindow(const TGraphBounds& stored, const QRect& desktop, const QRect& primary) {
    // An unset value is 0. In 64 bits: stored values come from a file and may lie anywhere.
    const int64_t left = stored.Left.value_or(0);
    const int64_t top = stored.Top.value_or(0);
    const int64_t width = stored.Width.value_or(0);
    const int64_t height = stored.Height.value_or(0);
    // The desktop grown by 50 pixels on each side. With a desktop of (0,0,1920,1080) this is
    // (-50,-50,2020,1180), so a stored left of -40 is still accepted.
    const QRect area = desktop.adjusted(-50, -50, 50, 50);
    // Stored bounds are used only when their size is positive and the whole box lies inside that
    // grown area; the 64-bit sums cannot overflow.
    if (width >= 1 && height >= 1 && left >= area.left() && top >= area.top() &&
        left + width <= int64_t(area.left()) + area.width() &&
        top + height <= int64_t(area.top()) + area.height())
        return QRect(int(left), int(top), int(width), int(height));
    // The fallback is half the primary screen's width and a quarter of its height, centred on it:
    // a 1920x1080 screen gives 960x270 at (480,405).
    QRect centred(0, 0, primary.width() / 2, primary.height() / 4);
    centred.moveCenter(primary.center());
    return centred;
}

namespace {

// The shift that makes the nearest of the offered edge pairs meet, when any lies within the
// limit.
struct TSnap {
    int Limit;
    std::optional<int> Best;
    // Keeps the smallest gap within the limit. On a tie the earlier offer stays, since a later one
    // must be strictly smaller.
    void Offer(int from, int to) {
        const int gap = to - from;
        if (std::abs(gap) <= Limit && (!Best || std::abs(gap) < std::abs(*Best)))
            Best = gap;
    }
    int Shift() const { return Best.value_or(0); }
};

bool OverlapAcross(int lo, int hi, int otherLo, int otherHi) {
    // Closed ranges: spans that only touch count as overlapping.
    return lo <= otherHi && otherLo <= hi;
}

} // namespace

QPoint SnapWindow(const QRect& box, const QList<QRect>& screens, const QList<QRect>& windows,
                  int distance) {
    // Edges as half-open coordinates: a box ends where the next one may start.
    const int left = box.left(), right = box.left() + box.width();
    const int top = box.top(), bottom = box.top() + box.height();
    TSnap x{distance, {}}, y{distance, {}};
    for (const QRect& screen : screens) {
        // Each screen offers its own edges to the box's matching edges, so the window snaps flush
        // inside a screen.
        x.Offer(left, screen.left());
        x.Offer(right, screen.left() + screen.width());
        y.Offer(top, screen.top());
        y.Offer(bottom, screen.top() + screen.height());
    }
    // Against another window the box's left meets that window's right and its right meets that
    // window's left, but only when the two overlap vertically. The y axis works the same way with
    // the spans swapped. Example with distance 10: a box left of 7 and a screen left of 0 offer
    // -7, and a window right at 15 offers 8; -7 is nearer, so the box moves to 0.
    for (const QRect& window : windows) {
        const int wRight = window.left() + window.width();
        const int wBottom = window.top() + window.height();
        if (OverlapAcross(top, bottom, window.top(), wBottom)) {
            x.Offer(left, wRight);
            x.Offer(right, window.left());
        }
        if (OverlapAcross(left, right, window.left(), wRight)) {
            y.Offer(top, wBottom);
            y.Offer(bottom, window.top());
        }
    }
    return box.topLeft() + QPoint(x.Shift(), y.Shift());
}

double ClampFontScale(double scale) {
    // NaN and infinities fall back to the default scale of 1.0.
    if (!std::isfinite(scale))
        return 1.0;
    // Clamped first, then rounded, so every result lies in range and on a tenth.
    return RoundToTenth(std::clamp(scale, kMinFontScale, kMaxFontScale));
}

double StepFontScale(double scale, int direction) {
    return ClampFontScale(scale + direction * kFontScaleStep);
}

int OpacityAlpha(int percent) {
    // Maps 0..100 percent onto 0..255 with ties to even: 50 gives 127.5 and so 128, while 80 gives
    // 204.
    return int(std::nearbyint(percent * 255.0 / 100));
}

int StepAlpha(int alpha, int direction) {
    // Each step moves alpha by kAlphaStep and stays within kMinAlpha..kMaxAlpha.
    return std::clamp(alpha + direction * kAlphaStep, kMinAlpha, kMaxAlpha);
}

namespace {

QList<QAction*>& MainActions() {
    // One list shared by every graph window; CreateMenu reads it, so only windows made after
    // SetMainActions show the actions.
    static QList<QAction*> actions;
    return actions;
}

std::function<bool()>& MonitoringGate() {
    static std::function<bool()> gate;
    return gate;
}

TApplicationListFactory& ApplicationListFactory() {
    static TApplicationListFactory factory;
    return factory;
}

// The windows made and neither closed nor freed, oldest first.
QList<TfmGraph*>& OpenRegistry() {
    static QList<TfmGraph*> windows;
    return windows;
}

// The TrackMode that counts traffic per application.
constexpr uint8_t kTrackApplications = 1;

// A toolbar picture drawn in one colour, so that it reads on the graph's own background.
QIcon ToolIcon(const char* name, TColor colour) {
    QIcon icon;
    // Renders at 1x and 2x so the icon stays sharp on high-density screens.
    for (double scale : {1.0, 2.0}) {
        QImage image = SVGRenderer().RenderToImage(QString::fromLatin1(name), QSizeF(16, 16), false,
                                                   THorzAlign::Center, TVertAlign::Center, scale);
        QPainter painter(&image);
        // SourceIn keeps the picture's alpha and replaces every pixel's colour with the given
        // colour.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), ToQColor(colour));
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

TSQLiteDBEx& Database() {
    return TVelquarDB::Instance();
}

// The toolbar's buttons on the graph's own background: hovered and checked ones get a tint of
// the text colour, so their pictures (drawn in that colour) stay visible in every scheme.
QString ToolBarStyle(TColor textColour) {
    const QColor text = ToQColor(textColour);
    const auto tint = [&](int alpha) {
        return QStringLiteral("rgba(%1, %2, %3, %4)")
            .arg(text.red())
            .arg(text.green())
            .arg(text.blue())
            .arg(alpha);
    };
    // A light tint for hovered and checked buttons and a stronger one while a button is pressed.
    return QStringLiteral("QToolButton { border: none; border-radius: 2px; background: "
                          "transparent; } QToolButton:hover, QToolButton:checked { background: "
                          "%1; } QToolButton:pressed { background: %2; }")
        .arg(tint(50), tint(90));
}

} // namespace

// The window has no parent and the Tool window type; the layout stacks the toolbar above fBody,
// which holds the graph and, when present, the application list and the bar panel.
TfmGraph::TfmGraph(const QString& adapterName)
    : QWidget(nullptr, Qt::Tool), fAdapterName(adapterName), fGraph(new THistogram(this)),
      fToolBar(new QToolBar(this)), fBody(new QHBoxLayout), pmMain(new QMenu(this)),
      pmProcesses(new QMenu(this)), fModes(new QActionGroup(this)), tmDelaySave(new QTimer(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    fToolBar->setIconSize(QSize(16, 16));
    layout->addWidget(fToolBar);
    fBody->setContentsMargins(0, 0, 0, 0);
    fBody->setSpacing(0);
    fBody->addWidget(fGraph, 1);
    layout->addLayout(fBody, 1);
    resize(400, 160);
    setAutoFillBackground(true);

    CreateActions();
    CreateModeActions();
    CreateMenu();
    // The application list exists only when traffic is counted per application and a factory was
    // set. Otherwise fProcesses stays empty and ApplicationsMode is always false.
    if (TSettings::Instance().TrackMode == kTrackApplications && ApplicationListFactory())
        CreateApplicationList();
    // Mouse presses on the toolbar and the graph reach DragEvent through eventFilter, so the
    // window can be dragged by them.
    fToolBar->installEventFilter(this);
    fGraph->installEventFilter(this);
    // Single-shot and restarted on each move or resize, so the bounds are saved one second after
    // the last change.
    tmDelaySave->setSingleShot(true);
    tmDelaySave->setInterval(1000);
    connect(tmDelaySave, &QTimer::timeout, this,
            [this] { Guarded([this] { tmDelaySaveTimer(); }); });
    fGraph->SetFontScale(fFontScale);
    ApplySettings();
    // Registered last, so OpenWindows only lists windows that are fully built.
    OpenRegistry().append(this);
}

TfmGraph::~TfmGraph() {
    // This covers windows freed without being closed; for closed ones closeEvent already removed
    // the entry, and this removal then finds nothing.
    OpenRegistry().removeOne(this);
}

QAction* TfmGraph::NewAction(const char* text, QKeySequence key) {
    auto* action = new QAction(QString::fromUtf8(text), this);
    // The menu shows check marks; the pictures are drawn for the toolbar's background.
    action->setIconVisibleInMenu(false);
    if (!key.isEmpty()) {
        action->setShortcut(key);
        // The shortcut works while this window is active, not only while a menu or the toolbar
        // holding the action has the focus.
        action->setShortcutContext(Qt::WindowShortcut);
    }
    // Added to the window itself, so actions that sit in no toolbar or menu (font reset and the
    // alpha keys) are still reachable by their keys.
    addAction(action);
    return action;
}

// Connects an action to a handler run as an event-loop entry point.
template <class Handler>
static void OnTriggered(QAction* action, QObject* context, Handler handler) {
    QObject::connect(action, &QAction::triggered, context, [handler] { Guarded(handler); });
}

void TfmGraph::CreateActions() {
    acAutoOpen = NewAction("Open at Startup");
    acFontPlus = NewAction("Increase font size", Qt::KeypadModifier | Qt::Key_Plus);
    acFontMinus = NewAction("Decrease font size", Qt::KeypadModifier | Qt::Key_Minus);
    // An empty text: this action is reached only through its key.
    acFontReset = NewAction("", Qt::KeypadModifier | Qt::Key_Asterisk);
    acBackward = NewAction("Go back", Qt::Key_Left);
    acForward = NewAction("Go forward", Qt::Key_Right);
    acAlphaPlus = NewAction("", Qt::Key_Up);
    acAlphaMinus = NewAction("", Qt::Key_Down);
    acLockMode = NewAction("Lock window position");
    acClear = NewAction("Clear");
    acToolbar = NewAction("Toolbar");
    acClose = NewAction("Close");
    acDockAbove = NewAction("Dock at Top of Screen");
    acDockBelow = NewAction("Dock at Bottom of Screen");
    acDockFloat = NewAction("Floating On Desktop");
    for (QAction* action : {acAutoOpen, acLockMode, acToolbar})
        action->setCheckable(true);
    for (QAction* action : {acDockAbove, acDockBelow, acDockFloat})
        action->setEnabled(false); // docking is not available

    OnTriggered(acAutoOpen, this, [this] {
        UpdateActions();
        SaveOptions();
    });
    // Font steps pass through StepFontScale, so repeated presses stop at the range's ends.
    OnTriggered(acFontPlus, this, [this] { SetFontScale(StepFontScale(fFontScale, +1)); });
    OnTriggered(acFontMinus, this, [this] { SetFontScale(StepFontScale(fFontScale, -1)); });
    OnTriggered(acFontReset, this, [this] { SetFontScale(1.0); });
    OnTriggered(acBackward, this, [this] { fGraph->ScrollBack(60); });
    OnTriggered(acForward, this, [this] { fGraph->ScrollForward(60); });
    OnTriggered(acAlphaPlus, this, [this] { SetAlpha(StepAlpha(fAlpha, +1)); });
    OnTriggered(acAlphaMinus, this, [this] { SetAlpha(StepAlpha(fAlpha, -1)); });
    OnTriggered(acLockMode, this, [this] {
        ApplyLockMode();
        UpdateActions();
        SaveOptions();
    });
    OnTriggered(acClear, this, [this] { Clear(); });
    OnTriggered(acToolbar, this, [this] { ToggleToolbar(); });
    OnTriggered(acClose, this, [this] { close(); });
}

void TfmGraph::CreateModeActions() {
    acModeGraph = NewAction("Graph", Qt::Key_G);
    acModeProcess = NewAction("Applications", Qt::Key_A);
    for (QAction* mode : {acModeGraph, acModeProcess}) {
        mode->setCheckable(true);
        // The group is exclusive by default, so checking one mode unchecks the other.
        fModes->addAction(mode);
        OnTriggered(mode, this, [this] {
            ShowMode();
            UpdateActions();
            // Ticks at once, so the newly shown view is filled without waiting for the next tick.
            Tick();
        });
    }
    acModeGraph->setChecked(true);
    acProperties = NewAction("Properties");
    acOpenLocation = NewAction("Open File Location");
    acSearchWeb = NewAction("Search Web");
    OnTriggered(acProperties, this, [this] { fProcesses->ShowProperties(); });
    OnTriggered(acOpenLocation, this, [this] { fProcesses->OpenLocation(); });
    OnTriggered(acSearchWeb, this, [this] { fProcesses->SearchWeb(); });
    pmProcesses->addActions({acProperties, acOpenLocation, acSearchWeb});
    connect(pmProcesses, &QMenu::aboutToShow, this, [this] { UpdateActions(); });
}

void TfmGraph::CreateApplicationList() {
    // The factory receives the window and the process menu, and returns the list that fills the
    // applications view.
    fProcesses = ApplicationListFactory()(*this, *pmProcesses);
    fProcesses->OnFocusChanged = [this] {
        UpdateActions();
    };
    // Inserted at index 0, left of the graph, with the same stretch.
    fBody->insertWidget(0, &fProcesses->Widget(), 1);
}

bool TfmGraph::ApplicationsMode() const {
    // Without an application list this is false even when the mode action is checked.
    return fProcesses && acModeProcess->isChecked();
}

void TfmGraph::ShowMode() {
    if (!fProcesses)
        return;
    fGraph->setVisible(!ApplicationsMode());
    fProcesses->Widget().setVisible(ApplicationsMode());
}

void TfmGraph::CreateMenu() {
    fToolBar->addActions({acAutoOpen, acFontPlus, acFontMinus, acBackward, acForward, acLockMode,
                          acClear, acModeGraph, acModeProcess});
    fToolBar->insertSeparator(acFontPlus);
    fToolBar->insertSeparator(acBackward);
    fToolBar->insertSeparator(acLockMode);
    // Remembered so that UpdateActions can hide it along with the mode buttons.
    fModeSeparator = fToolBar->insertSeparator(acModeGraph);
    pmMain->addActions({acAutoOpen, acLockMode});
    pmMain->addSeparator();
    pmMain->addActions({acModeGraph, acModeProcess});
    pmMain->addSeparator();
    pmMain->addActions({acFontPlus, acFontMinus, acBackward, acForward, acClear, acToolbar});
    pmMain->addSeparator();
    pmMain->addActions({acDockAbove, acDockBelow, acDockFloat});
    pmMain->addSeparator();
    // A null entry in the shared list stands for a separator.
    for (QAction* action : MainActions())
        if (action)
            pmMain->addAction(action);
        else
            pmMain->addSeparator();
    pmMain->addSeparator();
    pmMain->addAction(acClose);
    connect(pmMain, &QMenu::aboutToShow, this, [this] { UpdateActions(); });
}

void TfmGraph::UpdateActions() {
    const TSettingsValues& settings = TSettings::Instance();
    const bool graphMode = !ApplicationsMode();
    for (QAction* action : {acFontPlus, acFontMinus, acFontReset})
        action->setEnabled(graphMode && !Locked());
    for (QAction* action : {acBackward, acForward, acClear})
        action->setEnabled(graphMode);
    fModeSeparator->setVisible(ApplicationsAvailable());
    for (QAction* mode : {acModeGraph, acModeProcess}) {
        mode->setEnabled(ApplicationsAvailable());
        mode->setVisible(ApplicationsAvailable());
    }
    // Short-circuits, so fProcesses is touched only in applications mode, where it exists.
    const bool focused = ApplicationsMode() && fProcesses->HasFocusedRow();
    acProperties->setEnabled(focused);
    acOpenLocation->setEnabled(focused);
    acSearchWeb->setEnabled(focused);
    for (QAction* action : {acAlphaPlus, acAlphaMinus})
        action->setEnabled(settings.EnableOpacity);
    acClose->setVisible(!settings.GraphTitleBar);
    // The icons are drawn again on each update, in the current text colour, and the pin and lock
    // pictures follow their checked state.
    const std::pair<QAction*, const char*> icons[] = {
        {acAutoOpen, Pinned() ? "GRAPH_PINNED" : "GRAPH_PIN"},
        {acFontPlus, "GRAPH_FONT_PLUS"},
        {acFontMinus, "GRAPH_FONT_MINUS"},
        {acBackward, "GRAPH_BACK"},
        {acForward, "GRAPH_FORWARD"},
        {acLockMode, Locked() ? "GRAPH_LOCKED" : "GRAPH_UNLOCKED"},
        {acClear, "GRAPH_CLEAR"},
        {acModeGraph, "GRAPH_MODE_GRAPH"},
        {acModeProcess, "GRAPH_MODE_APPLICATIONS"}};
    for (const auto& [action, name] : icons)
        action->setIcon(ToolIcon(name, settings.TextColor));
}

bool TfmGraph::Locked() const {
    return acLockMode->isChecked();
}

bool TfmGraph::Pinned() const {
    return acAutoOpen->isChecked();
}

void TfmGraph::ApplySettings() {
    const TSettingsValues& settings = TSettings::Instance();
    QPalette colours = palette();
    // The window background takes the gradient colour while the gradient is on, and the plain back
    // colour otherwise.
    colours.setColor(QPalette::Window, ToQColor(settings.EnableGradient ? settings.GradientColor
                                                                        : settings.BackColor));
    setPalette(colours);
    ShowMode();
    fGraph->ApplySettings(settings);
    ApplyWindowFlags(settings);
    // Opacity off means fully opaque.
    SetAlpha(settings.EnableOpacity ? OpacityAlpha(settings.GraphOpacity) : kMaxAlpha);
    if (fProcesses)
        fProcesses->ApplySettings(settings);
    ApplyBarPanel(settings);
    fToolBar->setStyleSheet(ToolBarStyle(settings.TextColor));
    fToolBar->setVisible(settings.GraphToolbar);
    acToolbar->setChecked(settings.GraphToolbar);
    UpdateActions();
}

void TfmGraph::ApplyWindowFlags(const TSettingsValues& settings) {
    Qt::WindowFlags flags = Qt::Tool;
    if (!settings.GraphTitleBar)
        flags |= Qt::FramelessWindowHint;
    if (settings.AlwaysOnTop)
        flags |= Qt::WindowStaysOnTopHint;
    // Only the flags set here count: the platform may have added hints of its own.
    constexpr Qt::WindowFlags kOwnFlags =
        Qt::WindowType_Mask | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
    // Returning when nothing changed avoids setWindowFlags, which would hide the window.
    if ((windowFlags() & kOwnFlags) == flags)
        return;
    const bool visible = isVisible();
    // The graph (the client area) stays where it is; a title bar comes or goes around it.
    const QRect graph = geometry();
    setWindowFlags(flags); // hides the window
    if (!visible)
        return;
    // The client geometry saved before the flags changed is put back, and the window is shown
    // again only if it was visible.
    setGeometry(graph);
    show();
}

void TfmGraph::ApplyBarPanel(const TSettingsValues& settings) {
    if (!settings.DisplayAnibars) {
        // The panel is rebuilt from scratch when the bars are turned on again.
        delete fBarPanel;
        fBarPanel = nullptr;
        return;
    }
    if (!fBarPanel) {
        fBarPanel = new TBarPanel(this);
        // A fixed 30-pixel column appended to fBody, right of the graph.
        fBarPanel->setFixedWidth(30);
        fBody->addWidget(fBarPanel);
    }
    fBarPanel->SetGradient(settings.EnableGradient);
    fBarPanel->SetRecvColor(settings.RecvColor);
    fBarPanel->SetSendColor(settings.SendColor);
    fBarPanel->SetBackColor(settings.BackColor);
    fBarPanel->SetGradientColor(settings.GradientColor);
}

void TfmGraph::Tick() {
    // Nothing happens before OpenGraphWindow hands over the histories or after the window closed,
    // since closeEvent clears them.
    if (fClosed || !RecvHistory || !SendHistory)
        return;
    if (ApplicationsMode())
        fProcesses->Refresh();
    else
        fGraph->SetData(*RecvHistory, *SendHistory);
    UpdateBars();
}

void TfmGraph::UpdateBars() {
    if (!fBarPanel)
        return;
    const TSettingsValues& settings = TSettings::Instance();
    // A negative fixed rate becomes 0, and a maximum of 0 leaves the bars empty.
    const uint64_t fixed = uint64_t(std::max<int64_t>(0, settings.FixedScaleByteRate()));
    fBarPanel->SetRecvMax(settings.FixedScale ? fixed : RecvHistory->RecentMax());
    fBarPanel->SetSendMax(settings.FixedScale ? fixed : SendHistory->RecentMax());
    // Item 0 of each history becomes the new target of its bar's mover.
    fBarPanel->SetRecvValue(RecvHistory->GetItem(0));
    fBarPanel->SetSendValue(SendHistory->GetItem(0));
}

void TfmGraph::SetFontScale(double scale) {
    fFontScale = ClampFontScale(scale);
    fGraph->SetFontScale(fFontScale);
    // Each change of scale is written to the adapter's row at once.
    SaveOptions();
}

void TfmGraph::SetAlpha(int alpha) {
    fAlpha = alpha;
    // 255 is fully opaque; 128 gives about 0.5.
    setWindowOpacity(alpha / 255.0);
}

void TfmGraph::LoadPosition() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // The primary screen's virtual geometry spans the whole desktop, every screen included, so
    // bounds on a second screen are kept.
    fSavedBounds = PlaceGraphWindow(LoadGraphBounds(Database(), fAdapterName),
                                    screen->virtualGeometry(), screen->geometry());
    // Remembered, so the move this setGeometry causes does not save the same bounds again.
    setGeometry(fSavedBounds);
}

void TfmGraph::SavePosition() {
    SaveGraphBounds(Database(), fAdapterName, geometry());
}

void TfmGraph::tmDelaySaveTimer() {
    if (geometry() == fSavedBounds)
        return;
    // Remembered first: a failing save is tried again on the next move, not every second.
    fSavedBounds = geometry();
    SavePosition();
}

void TfmGraph::LoadOptions() {
    const TGraphOptions options = LoadGraphOptions(Database(), fAdapterName);
    fFontScale = options.FontScale;
    // setChecked does not emit triggered, so loading does not save the options straight back.
    acAutoOpen->setChecked(options.Pinned);
    acLockMode->setChecked(options.Locked);
    UpdateActions();
}

void TfmGraph::SaveOptions() {
    // Field order follows TGraphOptions: font scale, pinned, locked.
    SaveGraphOptions(Database(), fAdapterName, {fFontScale, Pinned(), Locked()});
}

void TfmGraph::ApplyLockMode() {
    if (Locked()) {
        // Locking freezes the current size; unlocking lifts both limits.
        setFixedSize(size());
        return;
    }
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

void TfmGraph::Clear() {
    TAdapterListEx& adapters = AdapterList();
    // A standby instance neither samples nor saves: that is the active instance's work.
    if (MonitoringGate() && MonitoringGate()()) {
        adapters.Refresh();
        adapters.SaveUsage();
    }
    for (const auto& item : adapters)
        if (item->Name() == fAdapterName)
            item->Reset();
    fGraph->Clear();
}

void TfmGraph::ToggleToolbar() {
    TSettings& settings = TSettings::Instance();
    // The toolbar setting is shared, so it is saved and then applied to every open window, not
    // just this one.
    settings.Modify([](TSettingsValues& values) { values.GraphToolbar = !values.GraphToolbar; });
    settings.Save();
    for (TfmGraph* window : OpenWindows())
        window->ApplySettings();
}

void TfmGraph::showEvent(QShowEvent* event) {
    // The loading runs only on the first show; showing the window again keeps the place the user
    // gave it.
    if (!fShownOnce) {
        fShownOnce = true;
        Guarded([this] {
            LoadPosition();
            LoadOptions();
            ApplyLockMode();
            Tick();
            // Applied again because LoadOptions sets fFontScale directly instead of calling
            // SetFontScale, which would also save.
            fGraph->SetFontScale(fFontScale);
        });
    }
    QWidget::showEvent(event);
}

void TfmGraph::moveEvent(QMoveEvent* event) {
    DelaySave();
    QWidget::moveEvent(event);
}

void TfmGraph::resizeEvent(QResizeEvent* event) {
    DelaySave();
    QWidget::resizeEvent(event);
}

void TfmGraph::DelaySave() {
    // Moves and resizes before the first show (such as the initial 400x160) or after closing never
    // start a save.
    if (fShownOnce && !fClosed)
        tmDelaySave->start();
}

void TfmGraph::closeEvent(QCloseEvent* event) {
    // The event is always accepted; a second close returns without saving again.
    event->accept();
    if (fClosed)
        return;
    fClosed = true;
    // Left out of the registry before saving, so a settings change made while it closes no longer
    // reaches it.
    OpenRegistry().removeOne(this);
    tmDelaySave->stop();
    Guarded([this] {
        SavePosition();
        SaveOptions();
    });
    // Clearing the histories makes every later Tick return at once.
    RecvHistory = nullptr;
    SendHistory = nullptr;
    // Freed once control returns to the event loop, which turns the handle's pointer null.
    deleteLater();
    // Moved out before the call, so the callback runs at most once even if closing happens again.
    if (auto closed = std::move(OnClosed))
        closed();
}

void TfmGraph::contextMenuEvent(QContextMenuEvent* event) {
    pmMain->popup(event->globalPos());
}

bool TfmGraph::DragEvent(QMouseEvent& event) {
    const QPoint at = event.globalPosition().toPoint();
    switch (event.type()) {
    case QEvent::MouseButtonPress:
        // A right-click or a press on a locked window is not consumed and goes on to normal
        // handling, the context menu included.
        if (event.button() != Qt::LeftButton || Locked())
            return false;
        fDragging = true;
        fDragStart = at;
        // For a top-level window pos() is the frame's corner, matching the frame size used in
        // DragTo.
        fDragWindowStart = pos();
        return true;
    case QEvent::MouseMove:
        if (!fDragging)
            return false;
        DragTo(at);
        return true;
    case QEvent::MouseButtonRelease:
        if (!fDragging || event.button() != Qt::LeftButton)
            return false;
        fDragging = false;
        return true;
    default:
        return false;
    }
}

void TfmGraph::DragTo(QPoint pointer) {
    QList<QRect> screens;
    for (const QScreen* screen : QGuiApplication::screens())
        screens.append(screen->geometry());
    QList<QRect> windows;
    // Other visible top-level windows (menus excluded) offer their frames as snap targets.
    for (const QWidget* window : QApplication::topLevelWidgets())
        if (window != this && window->isVisible() && !window->inherits("QMenu"))
            windows.append(window->frameGeometry());
    // The frame follows the pointer's travel: started at (100,100) with the pointer at (500,300),
    // a pointer now at (520,290) gives (120,90).
    const QRect box(fDragWindowStart + pointer - fDragStart, frameGeometry().size());
    move(SnapWindow(box, screens, windows));
}

bool TfmGraph::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
        // A consumed event stops here and never reaches the toolbar or the graph.
        return DragEvent(*static_cast<QMouseEvent*>(event));
    default:
        return QWidget::eventFilter(watched, event);
    }
}

void TfmGraph::mousePressEvent(QMouseEvent* event) {
    if (!DragEvent(*event))
        QWidget::mousePressEvent(event);
}

void TfmGraph::mouseMoveEvent(QMouseEvent* event) {
    if (!DragEvent(*event))
        QWidget::mouseMoveEvent(event);
}

void TfmGraph::mouseReleaseEvent(QMouseEvent* event) {
    if (!DragEvent(*event))
        QWidget::mouseReleaseEvent(event);
}

QList<TfmGraph*> TfmGraph::OpenWindows() {
    // Returns a copy, so callers can close windows while they iterate over it.
    return OpenRegistry();
}

void TfmGraph::SetMainActions(QList<QAction*> actions) {
    // These setters take effect for windows made afterwards, except the gate, which Clear reads on
    // each call.
    MainActions() = std::move(actions);
}

void TfmGraph::SetMonitoringGate(std::function<bool()> gate) {
    MonitoringGate() = std::move(gate);
}

void TfmGraph::SetApplicationListFactory(TApplicationListFactory factory) {
    ApplicationListFactory() = std::move(factory);
}

namespace {

// The registry's handle: destroying it frees a window that is still open.
class TGraphWindowHandle : public TGraphWindow {
public:
    explicit TGraphWindowHandle(TfmGraph* window) : fWindow(window) {}
    ~TGraphWindowHandle() override {
        // A closed window has already been scheduled for deletion, so only one that is still open
        // is deleted here.
        if (fWindow && !fWindow->Closed())
            delete fWindow.data();
    }
    void BringToFront() override {
        if (!fWindow)
            return;
        fWindow->show();
        fWindow->raise();
        fWindow->activateWindow();
    }

private:
    // Becomes null once the window is freed, so a handle that outlives its window does nothing.
    QPointer<TfmGraph> fWindow;
};

} // namespace

std::unique_ptr<TGraphWindow> OpenGraphWindow(TGraphWindowRequest request) {
    auto* window = new TfmGraph(request.AdapterName);
    // The title is marked as a name, so translating the window leaves it alone.
    SetTitleToName(*window, request.Caption);
    window->RecvHistory = request.RecvHistory;
    window->SendHistory = request.SendHistory;
    window->OnClosed = std::move(request.Closed);
    auto handle = std::make_unique<TGraphWindowHandle>(window);
    // Shown only after the histories are set, so the Tick in the first showEvent already has data
    // to draw.
    window->show();
    return handle;
}
