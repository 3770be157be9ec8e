/*
 * Drives the real graph window, TfmGraph, through Qt events and its actions. The tests check how
 * it opens and where it is placed, which keys and drags change it, what it saves in the usage
 * database, and how the settings and the adapter registry act on it. Before each test,
 * GraphWindowTest installs a database in a temporary directory as the shared instance, adds the
 * adapter's row and fixes the settings. TearDown frees the window first, then the settings, then
 * the database. GraphClearTest adds an adapter item and a monitoring gate, and GraphHandleTest
 * adds an item and a window factory. The two-screen placement test runs in a child process of this
 * same test binary, on an offscreen platform configured with two screens.
 */
#include "Core.AdapterList.h"
#include "Core.DB.h"
#include "Core.Lang.h"
#include "Core.Settings.h"
#include "GUI.Anibars.h"
#include "GUI.FormHooks.h"
#include "GUI.Graph.h"
#include "GUI.Histogram.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// Matches the row that SetUp inserts, so the window's loads and saves find a row to use.
const QString kAdapter = QStringLiteral("vqgraph0");

// A window on a usage database file with the adapter's row, with settings as a new user has
// them, and with a history source the test fills.
class GraphWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed as the shared instance, so Exec, Count and the load and save calls all use
        // this temporary file.
        TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(dir.path()));
        Exec(
            "INSERT INTO ADAPTER (NAME, KIND, DESC, ACTIVE) VALUES ('vqgraph0', 0, 'Ethernet', 1)");
        // Fixed values keep the flag and pixel checks predictable:
        // HoveredToolbarButtonKeepsItsPicture relies on the dark back colour and the white text
        // colour.
        Settings([](TSettingsValues& s) {
            s.GraphTitleBar = true;
            s.GraphToolbar = true;
            s.AlwaysOnTop = true;
            s.BackColor = 0x202020;
            s.RecvColor = 0xFF0000;
            s.SendColor = 0x00FF00;
            s.TextColor = 0xFFFFFF;
            s.GraphLineStep = 1;
        });
    }
    void TearDown() override {
        // Teardown runs in the reverse of setup order, so the window goes while the settings and
        // the database it was opened with still exist.
        window.reset();
        TSettings::FreeInstance();
        TVelquarDB::SetInstanceForTesting(nullptr);
    }

    static void Exec(const char* sql) {
        TDBLock lock(TVelquarDB::Instance());
        TVelquarDB::Instance().ExecSQL(QString::fromLatin1(sql));
    }
    template <class Change> static void Settings(Change change) {
        TSettings::Instance().Modify(change);
    }
    static int Count(const char* sql) {
        TSQLiteDBEx& db = TVelquarDB::Instance();
        TDBLock lock(db);
        int value = -1;
        db.WithStatement(QString::fromLatin1(sql), [&] {
            if (db.Next())
                value = db.FieldAsInteger(0);
        });
        return value;
    }
    // The box a never-saved window gets on the real screens, computed with the same rule, so tests
    // compare against it instead of fixed numbers.
    static QRect Centred() {
        const QScreen* screen = QGuiApplication::primaryScreen();
        return PlaceGraphWindow({}, screen->virtualGeometry(), screen->geometry());
    }

    TfmGraph& Open() {
        window = std::make_unique<TfmGraph>(kAdapter);
        // The histories are attached before show, because the first show ticks once and reads
        // them.
        window->RecvHistory = &received;
        window->SendHistory = &sent;
        window->show();
        // The window must be exposed and active before the tests send it key clicks.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return *window;
    }
    void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, int times = 1) {
        for (int i = 0; i < times; ++i)
            QTest::keyClick(window.get(), key, modifiers);
    }
    // A left-button drag on the graph by a distance in screen pixels.
    void Drag(QPoint distance) {
        QWidget& graph = window->Graph();
        // Starts 20 px inside the graph. The move is sent in two halves, so the window sees the
        // drag in progress and not only its end.
        const QPoint start = graph.mapToGlobal(QPoint(20, 20));
        Mouse(graph, QEvent::MouseButtonPress, start, Qt::LeftButton);
        Mouse(graph, QEvent::MouseMove, start + distance / 2, Qt::NoButton);
        Mouse(graph, QEvent::MouseMove, start + distance, Qt::NoButton);
        Mouse(graph, QEvent::MouseButtonRelease, start + distance, Qt::LeftButton);
    }
    static void Mouse(QWidget& target, QEvent::Type type, QPoint global, Qt::MouseButton button) {
        // The position is local to the target. The left button counts as held for the press and
        // the moves, and as released in the release event.
        QMouseEvent event(type, target.mapFromGlobal(global), global, button,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                          Qt::NoModifier);
        // sendEvent delivers synchronously, so the window has moved by the time Drag returns.
        QApplication::sendEvent(&target, &event);
    }

    QTemporaryDir dir;
    TSpeedHistory received;
    TSpeedHistory sent;
    std::unique_ptr<TfmGraph> window;
};

TEST_F(GraphWindowTest, FirstOpenedWindowIsCentredOnThePrimaryScreen) {
    TfmGraph& graph = Open();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The expected size is the primary's width / 2 by its height / 4, the same box that Centred
    // gives.
    EXPECT_EQ(graph.geometry().size(), QSize(screen.width() / 2, screen.height() / 4));
    EXPECT_EQ(graph.geometry().center(), screen.center());
}

// Only the graph window stays on top of other programs' windows: one the user opens beside it
// gets the focus and stays a normal window.
TEST_F(GraphWindowTest, AWindowTheUserOpensGetsTheFocusAndStaysANormalWindow) {
    Open();
    // Asserted first, so the check on the second window is not met merely because neither is on
    // top.
    ASSERT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QWidget opened;
    BringUp(opened);
    EXPECT_FALSE(opened.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(QTest::qWaitForWindowActive(&opened));
}

TEST_F(GraphWindowTest, ReopensWhereItWasLeft) {
    Open().setGeometry(30, 40, 320, 140);
    window->close(); // saves and frees itself
    // Ownership is released because the window deletes itself. The QPointer turns null once the
    // pending delete runs.
    QPointer<TfmGraph> closed = window.release();
    // Runs the deferred delete that close queued, so the next Open really builds a new window from
    // the saved row.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(closed.isNull());
    EXPECT_EQ(Open().geometry(), QRect(30, 40, 320, 140));
}

// Whether any timer of the window runs.
bool TimerRuns(const QWidget& window) {
    // findChildren searches all descendants, so a timer owned by any child widget also counts.
    const QList<QTimer*> timers = window.findChildren<QTimer*>();
    return std::any_of(timers.begin(), timers.end(),
                       [](QTimer* timer) { return timer->isActive(); });
}

// A moved or resized window is saved a second later; one left in place runs no timer.
TEST_F(GraphWindowTest, MovedOrResizedWindowIsSavedWithinASecond) {
    Open();
    const auto saved = [&] {
        const TGraphBounds bounds = LoadGraphBounds(TVelquarDB::Instance(), kAdapter);
        const QRect now = window->geometry();
        return bounds.Left == now.left() && bounds.Top == now.top() &&
               bounds.Width == now.width() && bounds.Height == now.height();
    };
    for (const auto& change :
         std::initializer_list<std::function<void()>>{[&] { window->move(60, 70); },
                                                      [&] {
                                                          window->resize(333, 144);
                                                      }}) {
        // Each change starts from a window with no running timer. Its new geometry must not be
        // saved at once, must be saved within three seconds, and must leave no timer running
        // afterwards.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !TimerRuns(*window); }, 3000));
        change();
        EXPECT_FALSE(saved());
        EXPECT_TRUE(QTest::qWaitFor(saved, 3000));
        EXPECT_FALSE(TimerRuns(*window));
    }
}

TEST_F(GraphWindowTest, PlaceOffEveryScreenIsPulledBackIntoView) {
    // An x of -5000 is off every screen, so the stored box is dropped in favour of the centred
    // one.
    SaveGraphBounds(TVelquarDB::Instance(), kAdapter, QRect(-5000, 100, 300, 120));
    EXPECT_EQ(Open().geometry(), Centred());
}

TEST_F(GraphWindowTest, FontKeysStepTheScaleWithinBoundsAndSaveIt) {
    Open();
    // Sixty keypad presses stop at the 5.4 limit. The scale reaches the window, the graph widget
    // and the stored row.
    Key(Qt::Key_Plus, Qt::KeypadModifier, 60);
    EXPECT_EQ(window->FontScale(), 5.4);
    EXPECT_EQ(window->Graph().FontScale(), 5.4);
    EXPECT_EQ(LoadGraphOptions(TVelquarDB::Instance(), kAdapter).FontScale, 5.4);
    // Two steps of 0.2 down from 5.4 give 5.0.
    Key(Qt::Key_Minus, Qt::KeypadModifier, 2);
    EXPECT_EQ(window->FontScale(), 5.0);
    Key(Qt::Key_Plus); // the main keyboard's plus is not the key
    EXPECT_EQ(window->FontScale(), 5.0);
    // The keypad asterisk resets the scale to 1.0 and saves that as well.
    Key(Qt::Key_Asterisk, Qt::KeypadModifier);
    EXPECT_EQ(window->FontScale(), 1.0);
    EXPECT_EQ(LoadGraphOptions(TVelquarDB::Instance(), kAdapter).FontScale, 1.0);
}

TEST_F(GraphWindowTest, ArrowKeysScrollTheGraph) {
    Open();
    // Each press scrolls by 60: three presses give 180. Five presses right would be 300 back, but
    // the offset stops at 0.
    Key(Qt::Key_Left, Qt::NoModifier, 3);
    EXPECT_EQ(window->Graph().ScrollOffset(), 180);
    Key(Qt::Key_Right, Qt::NoModifier, 5);
    EXPECT_EQ(window->Graph().ScrollOffset(), 0);
}

TEST_F(GraphWindowTest, UpAndDownChangeOpacityOnlyWhileTranslucent) {
    Open();
    // With opacity disabled, the Down key leaves the window fully opaque.
    Key(Qt::Key_Down);
    EXPECT_DOUBLE_EQ(window->windowOpacity(), 1.0);
    Settings([](TSettingsValues& s) {
        s.EnableOpacity = true;
        s.GraphOpacity = 94; // alpha 240
    });
    window->ApplySettings();
    Key(Qt::Key_Up);
    // Alpha 240 + 25 is capped at 255, which is full opacity. The 0.004 tolerance is about one
    // alpha step, 1/255.
    EXPECT_NEAR(window->windowOpacity(), 1.0, 0.004);
    Key(Qt::Key_Down, Qt::NoModifier, 10);
    // Ten steps of 25 down from 255 would reach 5, but the alpha stops at 25.
    EXPECT_NEAR(window->windowOpacity(), 25 / 255.0, 0.004);
    window->ApplySettings(); // key changes last until then
    EXPECT_NEAR(window->windowOpacity(), 240 / 255.0, 0.004);
}

TEST_F(GraphWindowTest, DragMovesAnUnlockedWindow) {
    Open().setGeometry(100, 100, 300, 120);
    Drag(QPoint(40, 25));
    // An unlocked window moves by exactly the drag distance.
    EXPECT_EQ(window->geometry(), QRect(140, 125, 300, 120));
}

TEST_F(GraphWindowTest, DraggedWindowSnapsToTheScreenEdge) {
    Open().setGeometry(100, 100, 300, 120);
    const int frameLeft = window->frameGeometry().left();
    // Puts the frame's left edge at x = 6, within ten pixels of the screen's edge, so it snaps to
    // 0.
    Drag(QPoint(-frameLeft + 6, 0));
    EXPECT_EQ(window->frameGeometry().topLeft(), QPoint(0, frameLeft));
    Drag(QPoint(30, 0)); // away again
    // Dragging 30 px right takes it past the snap distance, so it stays at 30.
    EXPECT_EQ(window->frameGeometry().left(), 30);
}

TEST_F(GraphWindowTest, LockedWindowCannotBeResizedDraggedOrRescaled) {
    Open().setGeometry(100, 100, 300, 120);
    // Locking is saved at once and pins the minimum and maximum to the current size. Drags and the
    // font keys are ignored while locked, and the font action is disabled.
    window->acLockMode->trigger();
    EXPECT_TRUE(LoadGraphOptions(TVelquarDB::Instance(), kAdapter).Locked);
    EXPECT_EQ(window->minimumSize(), QSize(300, 120));
    EXPECT_EQ(window->maximumSize(), QSize(300, 120));
    Drag(QPoint(40, 25));
    EXPECT_EQ(window->geometry().topLeft(), QPoint(100, 100));
    EXPECT_FALSE(window->acFontPlus->isEnabled());
    Key(Qt::Key_Plus, Qt::KeypadModifier);
    EXPECT_EQ(window->FontScale(), 1.0);

    // Unlocking lifts the maximum size again and re-enables the font action.
    window->acLockMode->trigger();
    EXPECT_EQ(window->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    EXPECT_TRUE(window->acFontPlus->isEnabled());
}

TEST_F(GraphWindowTest, OptionsComeBackOnTheNextOpen) {
    Open();
    // Two steps from 1.0 give 1.4. Each option is already saved when it changes, so resetting the
    // window without closing it loses nothing.
    Key(Qt::Key_Plus, Qt::KeypadModifier, 2);
    window->acAutoOpen->trigger();
    window->acLockMode->trigger();
    window.reset();
    Open();
    EXPECT_TRUE(window->Pinned());
    EXPECT_TRUE(window->Locked());
    EXPECT_EQ(window->FontScale(), 1.4);
    EXPECT_EQ(window->Graph().FontScale(), 1.4);
}

TEST_F(GraphWindowTest, TickFeedsTheGraphAndTheBars) {
    Settings([](TSettingsValues& s) { s.DisplayAnibars = true; });
    for (uint64_t rate : {4000, 9000, 2500}) {
        // The sent rates are 400, 900 and 250. The check on GetItem(0) below expects 250, the last
        // one pushed.
        received.Push(rate);
        sent.Push(rate / 10);
    }
    Open(); // the first show ticks once
    EXPECT_EQ(window->Graph().Received().Count(), 3);
    EXPECT_EQ(window->Graph().Sent().GetItem(0), 250u);
    TBarPanel* bars = window->BarPanel();
    ASSERT_NE(bars, nullptr);
    EXPECT_EQ(bars->width(), 30);
    // The bars take the received history's recent maximum as their scale, and the latest rates,
    // 2500 and 250, as the movers' targets.
    EXPECT_EQ(bars->RecvBar().Maximum(), received.RecentMax());
    EXPECT_EQ(bars->RecvMover().Target(), 2500u);
    EXPECT_EQ(bars->SendMover().Target(), 250u);

    Settings([](TSettingsValues& s) {
        s.FixedScale = true;
        s.FixedScaleUnit = 1;
        s.FixedScaleValue = 10;
    });
    // A tick alone picks up the fixed scale, without ApplySettings: both bars then use the fixed
    // byte rate as their maximum.
    window->Tick();
    const auto fixed = uint64_t(TSettings::Instance().FixedScaleByteRate());
    EXPECT_EQ(bars->RecvBar().Maximum(), fixed);
    EXPECT_EQ(bars->SendBar().Maximum(), fixed);

    Settings([](TSettingsValues& s) { s.DisplayAnibars = false; });
    // Turning the bars off and applying the settings removes the panel altogether.
    window->ApplySettings();
    EXPECT_EQ(window->BarPanel(), nullptr);
}

TEST_F(GraphWindowTest, SettingsShapeTheWindow) {
    Open();
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(window->acClose->isVisible());
    Settings([](TSettingsValues& s) {
        s.GraphTitleBar = false;
        s.AlwaysOnTop = false;
        s.GraphToolbar = false;
    });
    window->ApplySettings();
    // Changing window flags hides a Qt widget, so this checks that applying the settings shows the
    // window again.
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window->acClose->isVisible());
    // With the toolbar turned off, it is hidden and its action is unchecked.
    EXPECT_FALSE(window->ToolBar().isVisible());
    EXPECT_FALSE(window->acToolbar->isChecked());
}

// White pictures on a dark graph: a hovered button must not turn light under them.
TEST_F(GraphWindowTest, HoveredToolbarButtonKeepsItsPicture) {
    Open();
    QWidget* button = window->ToolBar().widgetForAction(window->acFontPlus);
    ASSERT_NE(button, nullptr);
    // Sets the hover state without moving the real pointer, then renders the button.
    button->setAttribute(Qt::WA_UnderMouse, true);
    const QImage picture = button->grab().toImage();
    int white = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            white += qGray(picture.pixel(x, y)) > 200;
    const int pixels = picture.width() * picture.height();
    EXPECT_GT(white, 0) << "the picture is drawn";
    // Pixels with a gray level above 200 count as white. At least one must exist, and they must be
    // fewer than half of the button.
    EXPECT_LT(white, pixels / 2) << "the hovered button stays dark under its white picture";
}

// Applying unchanged settings leaves an open window as it is, where it is.
TEST_F(GraphWindowTest, ApplyingTheSettingsAgainKeepsTheWindowInPlace) {
    Open();
    window->setGeometry(QRect(120, 90, 300, 140));
    QApplication::processEvents();
    const QRect before = window->geometry();
    // The native window id shows whether applying the settings rebuilt the window.
    const WId native = window->winId();
    window->ApplySettings();
    QApplication::processEvents();
    EXPECT_EQ(window->winId(), native) << "not made again";
    EXPECT_EQ(window->geometry(), before);
    // Dropping the title bar changes the frame, but the window's own geometry must stay the same.
    Settings([](TSettingsValues& s) { s.GraphTitleBar = false; });
    window->ApplySettings();
    QApplication::processEvents();
    EXPECT_EQ(window->geometry(), before) << "the graph stays where it was";
}

TEST_F(GraphWindowTest, DockingIsNeverAvailable) {
    Open();
    // Emitting aboutToShow lets the menu update its items, as it does when the user opens it.
    Q_EMIT window->Menu().aboutToShow();
    const QList<QAction*> items = window->Menu().actions();
    qsizetype dock = items.indexOf(window->acDockAbove);
    ASSERT_GT(dock, 0);
    EXPECT_TRUE(items[dock - 1]->isSeparator());
    EXPECT_TRUE(items[dock - 1]->text().isEmpty());
    // The three docking items come in order right after an untitled separator, and all of them are
    // disabled.
    for (QAction* action : {window->acDockAbove, window->acDockBelow, window->acDockFloat}) {
        EXPECT_FALSE(action->isEnabled());
        EXPECT_EQ(items.indexOf(action), dock++);
    }
}

TEST_F(GraphWindowTest, ToolbarCommandFlipsTheStoredSettingForEveryWindow) {
    Open();
    // A second window, for a name with no row, shows that the toggle reaches every open window.
    TfmGraph other(QStringLiteral("other0"));
    other.show();
    window->acToolbar->trigger();
    EXPECT_FALSE(TSettings::Instance().GraphToolbar);
    // The new value is stored in the CONFIG table as 0, as well as in the in-memory settings.
    EXPECT_EQ(Count("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'GraphToolbar'"), 0);
    EXPECT_FALSE(window->ToolBar().isVisible());
    EXPECT_FALSE(other.ToolBar().isVisible());
}

// Clear empties the adapter's history; only an instance that monitors saves usage first.
class GraphClearTest : public GraphWindowTest {
protected:
    void SetUp() override {
        GraphWindowTest::SetUp();
        TAdapterItemEx& adapter = AdapterList().Add(
            std::make_unique<TAdapterItemEx>(akLocal, kAdapter, QStringLiteral("Ethernet")));
        adapter.SetActive(true);
        // After these two updates the histories hold two entries. The newest received entry is
        // 4000, the rise from 1000 to 5000, as the handle test below also reads.
        adapter.UpdateCounters(1000, 100, 10, 1);
        adapter.UpdateCounters(5000, 300, 20, 2);
        item = &adapter;
    }
    void TearDown() override {
        // The gate and the adapter list are cleared before the base teardown frees the window and
        // the database.
        TfmGraph::SetMonitoringGate(nullptr);
        FreeAdapterList();
        GraphWindowTest::TearDown();
    }
    void ClearWith(bool monitoring) {
        // The gate decides whether this instance counts as the monitoring one when Clear runs.
        TfmGraph::SetMonitoringGate([monitoring] { return monitoring; });
        // Fills the fixture's histories from the item's, so the window opens showing the same two
        // entries.
        received = item->RecvHistory();
        sent = item->SendHistory();
        Open();
        ASSERT_EQ(window->Graph().Received().Count(), 2);
        // Clear must empty both the window's graph and the item's own history, and leave no
        // pending received bytes.
        window->acClear->trigger();
        EXPECT_EQ(window->Graph().Received().Count(), 0);
        EXPECT_EQ(item->RecvHistory().Count(), 0);
        EXPECT_EQ(item->PendingIn(), 0u);
    }

    TAdapterItemEx* item = nullptr;
};

TEST_F(GraphClearTest, MonitoringInstanceSavesTheTrafficFirst) {
    ClearWith(true);
    // The 4000 bytes received before Clear end up as a usage row for this adapter.
    EXPECT_EQ(Count("SELECT SUM(DATA_IN) FROM USAGE U JOIN ADAPTER A ON A.ID = U.ADAPTER_ID "
                    "WHERE A.NAME = 'vqgraph0'"),
              4000);
}

TEST_F(GraphClearTest, StandbyInstanceWritesNoUsage) {
    ClearWith(false);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM USAGE"), 0);
}

// The adapter registry opens, raises and frees the window through its handle.
class GraphHandleTest : public GraphWindowTest {
protected:
    void SetUp() override {
        GraphWindowTest::SetUp();
        // With the factory set, ShowGraph on an item opens a real TfmGraph.
        SetGraphWindowFactory(OpenGraphWindow);
    }
    void TearDown() override {
        // The item and its window are freed while the factory is still set and before the base
        // teardown.
        item.reset();
        SetGraphWindowFactory(nullptr);
        GraphWindowTest::TearDown();
    }
    static TfmGraph* OnlyWindow() {
        // Returns null unless exactly one window is open, so a stray second window also fails the
        // tests.
        const QList<TfmGraph*> windows = TfmGraph::OpenWindows();
        return windows.size() == 1 ? windows.front() : nullptr;
    }

    std::unique_ptr<TAdapterItemEx> item =
        std::make_unique<TAdapterItemEx>(akLocal, kAdapter, QStringLiteral("Ethernet"));
    int changes = 0;
};

TEST_F(GraphHandleTest, AdapterItemOpensAndFreesItsWindow) {
    item->OnGraphChange = [this] {
        ++changes;
    };
    item->UpdateCounters(1000, 100, 10, 1);
    item->UpdateCounters(5000, 300, 20, 2);
    item->ShowGraph();
    QPointer<TfmGraph> graph = OnlyWindow();
    ASSERT_FALSE(graph.isNull());
    // The window is titled with the item's description, not the adapter's name.
    EXPECT_EQ(graph->windowTitle(), QStringLiteral("Ethernet"));
    EXPECT_TRUE(graph->isVisible());
    EXPECT_EQ(graph->Graph().Received().GetItem(0), 4000u);
    item->ShowGraph(); // only raised
    EXPECT_EQ(TfmGraph::OpenWindows().size(), 1);
    item->CloseGraph();
    EXPECT_TRUE(graph.isNull());
    // Two changes are expected over opening, raising and closing, and the raise adds no second
    // window.
    EXPECT_EQ(changes, 2);
}

// "Test" is also a key of the language resource: an adapter named so keeps its name.
TEST_F(GraphHandleTest, TitleIsTheAdapterNameInEveryLanguage) {
    const QString english = Language().LanguageName();
    // Switching the language and then translating the window must not replace the title, even
    // though "Test" is also a resource key. The original language is restored at the end.
    Language().SetLanguage(QStringLiteral("German"));
    item = std::make_unique<TAdapterItemEx>(akLocal, kAdapter, QStringLiteral("Test"));
    item->ShowGraph();
    QPointer<TfmGraph> graph = OnlyWindow();
    ASSERT_FALSE(graph.isNull());
    EXPECT_EQ(graph->windowTitle(), QStringLiteral("Test"));
    TranslateControls(*graph);
    EXPECT_EQ(graph->windowTitle(), QStringLiteral("Test"));
    item->CloseGraph();
    Language().SetLanguage(english);
}

TEST_F(GraphHandleTest, UserClosingTellsTheItem) {
    item->ShowGraph();
    QPointer<TfmGraph> graph = OnlyWindow();
    ASSERT_FALSE(graph.isNull());
    graph->acClose->trigger();
    // The item forgets the window and the open list empties at once, while the object itself lives
    // on until its deferred delete.
    EXPECT_FALSE(item->HasGraph());
    EXPECT_TRUE(TfmGraph::OpenWindows().isEmpty());
    graph->Tick(); // a tick before the window is gone reads nothing
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(graph.isNull());
}

TEST_F(GraphHandleTest, FreeingTheItemWithStepsQueuedIsSafe) {
    Settings([](TSettingsValues& s) { s.DisplayAnibars = true; });
    item->ShowGraph();
    // Starts the bar movers, so that steps are pending when the item and its window go away.
    OnlyWindow()->BarPanel()->SetRecvValue(1000);
    QThread::msleep(500); // the movers queue steps
    item.reset();
    EXPECT_TRUE(TfmGraph::OpenWindows().isEmpty());
    // Delivers any steps the movers queued, after their window is gone.
    QCoreApplication::processEvents();
}

// Runs inside GraphScreens.PlacesWindowsAcrossTwoScreens, on two configured screens.
TEST_F(GraphWindowTest, PlacesOnTwoScreens) {
    // A normal run has one screen and skips this test. Only the child process started by
    // GraphScreens has the two screens.
    if (QGuiApplication::screens().size() != 2)
        GTEST_SKIP() << "needs the two offscreen screens that GraphScreens configures";
    const QRect primary = QGuiApplication::primaryScreen()->geometry();
    ASSERT_EQ(primary, QRect(0, 0, 1280, 800));
    // The desktop spans 1280 + 1024 = 2304 by 800. The second case ends at x = 2350, 46 px past
    // that, which is inside the 50 px allowance. The fallback box is 640 x 200, centred on the
    // primary at (320, 300).
    const std::pair<QRect, QRect> cases[] = {
        {QRect(1500, 100, 400, 150), QRect(1500, 100, 400, 150)}, // on the second screen
        {QRect(2200, 700, 150, 100), QRect(2200, 700, 150, 100)}, // within 50 px of its edge
        {QRect(5000, 100, 400, 150), QRect(320, 300, 640, 200)},  // where no screen is
        {QRect(100, -400, 400, 150), QRect(320, 300, 640, 200)},  // above both
    };
    for (const auto& [stored, expected] : cases) {
        SaveGraphBounds(TVelquarDB::Instance(), kAdapter, stored);
        EXPECT_EQ(Open().geometry(), expected) << stored.x() << ',' << stored.y();
        // Each case opens a new window, so it reads the bounds that were just saved.
        window.reset();
    }
}

TEST(GraphScreens, PlacesWindowsAcrossTwoScreens) {
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("screens.json"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The offscreen platform reads this layout: a 1280 x 800 primary with a 1024 x 768 screen to
    // its right.
    file.write(R"({"screens": [
        {"name": "left", "x": 0, "y": 0, "width": 1280, "height": 800},
        {"name": "right", "x": 1280, "y": 0, "width": 1024, "height": 768}]})");
    file.close();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"),
                       QStringLiteral("offscreen:configfile=") + config);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Runs this same binary, limited to the one test that needs the two screens.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=GraphWindowTest.PlacesOnTwoScreens")});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // Looking for one passed test, and not only a zero exit code, catches a child that skipped the
    // test.
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}

} // namespace
