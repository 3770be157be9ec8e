#pragma once

#include "Core.AdapterList.h"
#include "Core.History.h"

#include <QKeySequence>
#include <QList>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QActionGroup;
class QHBoxLayout;
class QMenu;
class QTimer;
class QToolBar;
class TBarPanel;
class THistogram;
class TSQLiteDBEx;

// A graph window's stored place in its adapter's ADAPTER row; a value is unset when it was
// never saved or the row is missing.
struct TGraphBounds {
    std::optional<int> Left;
    std::optional<int> Top;
    std::optional<int> Width;
    std::optional<int> Height;
};

// A graph window's stored options.
struct TGraphOptions {
    double FontScale = 1.0;
    bool Pinned = false; // opens when monitoring starts
    bool Locked = false; // cannot be moved or resized
};

// Each call takes the database lock for its statement.
TGraphBounds LoadGraphBounds(TSQLiteDBEx& db, const QString& adapterName);
void SaveGraphBounds(TSQLiteDBEx& db, const QString& adapterName, const QRect& bounds);
// Defaults when the row is missing; a stored font scale out of range is brought into range.
TGraphOptions LoadGraphOptions(TSQLiteDBEx& db, const QString& adapterName);
void SaveGraphOptions(TSQLiteDBEx& db, const QString& adapterName, const TGraphOptions& options);

// Where a graph window opens: the stored box when it is wholly set and lies within the desktop
// grown by 50 pixels on every side; otherwise half the primary screen wide and a quarter high,
// centred on it.
QRect PlaceGraphWindow(const TGraphBounds& stored, const QRect& desktop, const QRect& primary);

constexpr double kMinFontScale = 0.4;
constexpr double kMaxFontScale = 5.4;
constexpr double kFontScaleStep = 0.2;
// Within the bounds, rounded to one decimal.
double ClampFontScale(double scale);
// One step up (direction 1) or down (-1).
double StepFontScale(double scale, int direction);

// How close, in pixels, a dragged window's edge comes to an edge before it snaps to it.
constexpr int kSnapDistance = 10;
// Where a dragged window's box goes: each of its edges within the distance of a screen edge
// (from inside) or of another window's edge (from outside, where the two overlap across)
// meets that edge; the nearest wins, horizontally and vertically on their own.
QPoint SnapWindow(const QRect& box, const QList<QRect>& screens, const QList<QRect>& windows,
                  int distance = kSnapDistance);

constexpr int kMinAlpha = 25;
constexpr int kMaxAlpha = 255;
constexpr int kAlphaStep = 25;
// The window alpha of an opacity in per cent.
int OpacityAlpha(int percent);
// One step up (direction 1) or down (-1), kept within the bounds.
int StepAlpha(int alpha, int direction);

struct TSettingsValues;

// The applications mode's list of the programs that transfer data now, with their rates and
// the commands on the focused one. It is one of the program's tree views, which live in a
// higher layer: the start-up hands the graph window a maker (SetApplicationListFactory).
class TApplicationList {
public:
    virtual ~TApplicationList() = default;
    // Parented to the graph window, which frees it.
    virtual QWidget& Widget() = 0;
    // Once a second in applications mode: the current rates of the per-application store.
    virtual void Refresh() = 0;
    // Column order, fonts and colours.
    virtual void ApplySettings(const TSettingsValues& settings) = 0;
    virtual bool HasFocusedRow() const = 0;
    // Commands on the application of the focused row.
    virtual void ShowProperties() = 0;
    virtual void OpenLocation() = 0;
    virtual void SearchWeb() = 0;
    // Called when the focused row changes.
    std::function<void()> OnFocusChanged;
};

// Makes the list as a child of the window, with the menu of the application commands.
using TApplicationListFactory = std::function<TApplicationList*(QWidget& parent, QMenu& menu)>;

// The small floating window with one adapter's live graph (graph mode) or, while applications
// are tracked, the list of the applications that transfer data now (applications mode) and,
// when the setting asks for it, a panel of two animated bars at its right edge. It stores its
// place, size, font scale and options in the adapter's ADAPTER row, and can be dragged by its graph
// and toolbar, which lets the user move it without a title bar.
class TfmGraph : public QWidget {
    Q_OBJECT
public:
    // The window has no parent; `adapterName` is the key of its ADAPTER row.
    explicit TfmGraph(const QString& adapterName);
    ~TfmGraph() override;

    // Called after the window has saved its state on closing; it then frees itself.
    std::function<void()> OnClosed;
    // The adapter's received and sent histories, read in place at each tick; while either is
    // unset a tick shows nothing new.
    const TSpeedHistory* RecvHistory = nullptr;
    const TSpeedHistory* SendHistory = nullptr;

    // Once a second: the newest histories into the graph and the bars.
    void Tick();
    // Takes the settings: colours, graph, title bar, stay on top, opacity, bars, toolbar.
    void ApplySettings();
    void LoadPosition();
    void SavePosition();
    void LoadOptions();
    void SaveOptions();
    void ApplyLockMode();

    const QString& AdapterName() const { return fAdapterName; }
    // Closed by the user and about to free itself.
    bool Closed() const { return fClosed; }
    double FontScale() const { return fFontScale; }
    bool Locked() const;
    bool Pinned() const;
    THistogram& Graph() const { return *fGraph; }
    TBarPanel* BarPanel() const { return fBarPanel; }
    QToolBar& ToolBar() const { return *fToolBar; }
    QMenu& Menu() const { return *pmMain; }

    // The graph windows that are open and not closing.
    static QList<TfmGraph*> OpenWindows();
    // The main window's commands that the window menu offers too, set at start-up; a null
    // entry stands for a separator.
    static void SetMainActions(QList<QAction*> actions);
    // Whether the heartbeat may sample and save now; Clear saves usage only then. Set at
    // start-up; without it Clear saves nothing.
    static void SetMonitoringGate(std::function<bool()> gate);
    // Windows made afterwards offer the applications mode while applications are tracked;
    // without a maker they show the graph only.
    static void SetApplicationListFactory(TApplicationListFactory factory);

    // Applications mode is offered (applications tracked when the window was made).
    bool ApplicationsAvailable() const { return fProcesses != nullptr; }
    bool ApplicationsMode() const;
    TApplicationList* Applications() const { return fProcesses; }
    QMenu& ApplicationMenu() const { return *pmProcesses; }

    QAction* acAutoOpen;
    QAction* acFontPlus;
    QAction* acFontMinus;
    QAction* acFontReset;
    QAction* acBackward;
    QAction* acForward;
    QAction* acAlphaPlus;
    QAction* acAlphaMinus;
    QAction* acLockMode;
    QAction* acClear;
    QAction* acToolbar;
    QAction* acClose;
    QAction* acDockAbove;
    QAction* acDockBelow;
    QAction* acDockFloat;
    QAction* acModeGraph;
    QAction* acModeProcess;
    QAction* acProperties;
    QAction* acOpenLocation;
    QAction* acSearchWeb;

protected:
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QAction* NewAction(const char* text, QKeySequence key = {});
    void CreateActions();
    void CreateModeActions();
    void CreateMenu();
    void CreateApplicationList();
    void UpdateActions();
    void ShowMode();
    void ApplyWindowFlags(const TSettingsValues& settings);
    void ApplyBarPanel(const TSettingsValues& settings);
    void UpdateBars();
    void SetFontScale(double scale);
    void SetAlpha(int alpha);
    void Clear();
    void ToggleToolbar();
    // The place is saved a second after the window last moved or changed its size.
    void DelaySave();
    void tmDelaySaveTimer();
    bool DragEvent(QMouseEvent& event);
    void DragTo(QPoint pointer);

    QString fAdapterName;
    double fFontScale = 1.0;
    int fAlpha = kMaxAlpha;
    bool fShownOnce = false;
    bool fClosed = false;
    bool fDragging = false;
    QPoint fDragStart;       // the pointer on screen when the drag began
    QPoint fDragWindowStart; // the window's place then
    QRect fSavedBounds;
    THistogram* fGraph;
    TBarPanel* fBarPanel = nullptr;
    QToolBar* fToolBar;
    QHBoxLayout* fBody;
    QMenu* pmMain;
    QMenu* pmProcesses;
    QActionGroup* fModes;
    QAction* fModeSeparator = nullptr;
    TApplicationList* fProcesses = nullptr;
    QTimer* tmDelaySave;
};

// Opens the window the adapter registry asks for; the window layer hands it to the registry
// at start-up (SetGraphWindowFactory).
std::unique_ptr<TGraphWindow> OpenGraphWindow(TGraphWindowRequest request);
