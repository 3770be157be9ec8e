/*
 * Tests TLazVirtualStringTree, the tree and list view the windows use: its setup flags and popup
 * commands, copying rows as text, saving to text, CSV, JSON, XML and HTML, filtering, natural and
 * window-defined sorting, fitting column widths (with DistributeWidth), clicks, node data and
 * freeing, and the painted cell bar and expand button. The CommonTree fixture builds a
 * three-column tree whose text callback reads TRow objects the fixture owns and counts requests
 * per text kind. TreeExport puts a tree in a titled window, stores row numbers as node values, and
 * answers the save dialog through a recording sink, so Export can read back the written file.
 */
#include "ColumnTitles.h"
#include "Core.Color.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "GUI.CommonTree.h"
#include "OSUtil.Linux.h"
#include "TestNames.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <map>

namespace {

// Texts holds one entry per column; a column beyond its end reads as empty.
struct TRow {
    QStringList Texts;
    // What ttExportRaw gives for the size column.
    QString Raw;
};

// A tree whose rows are TRow objects of the fixture; ttExport and ttNormal give the texts.
class CommonTree : public ::testing::Test {
protected:
    // Column 1 is right-aligned. The text callback gives Raw only for ttExportRaw in column 1;
    // every other kind and column gets Texts.value(column), which is an empty string past the
    // list's end. It also counts each request by kind. The resize gives the tree a size before any
    // test shows it.
    void SetUp() override {
        Tree.AddColumn(QStringLiteral("Name"), 80);
        Tree.AddColumn(QStringLiteral("Size"), 60, Qt::AlignRight | Qt::AlignVCenter);
        Tree.AddColumn(QStringLiteral("Note"), 60);
        Tree.OnGetText = [this](PVirtualNode node, int column, TVSTTextType kind) {
            const TRow* row = Tree.GetNodeObject<TRow>(node);
            ++TextRequests[kind];
            if (kind == ttExportRaw && column == 1)
                return row->Raw;
            return row->Texts.value(column);
        };
        Tree.resize(400, 300);
    }

    // The fixture owns the TRow and the node keeps only a pointer to it, so the rows must outlive
    // the tree's use of them.
    PVirtualNode Add(const QStringList& texts, PVirtualNode parent = nullptr,
                     const QString& raw = {}) {
        Rows.push_back(std::make_unique<TRow>(TRow{texts, raw}));
        PVirtualNode node = Tree.AddChild(parent);
        Tree.SetNodeObject(node, Rows.back().get());
        return node;
    }

    // Root rows are read through Child in their current view position, so the list shows the
    // result of a sort and not the order of adding.
    QStringList Column0InViewOrder() const {
        QStringList texts;
        for (int row = 0; row < Tree.RootNodeCount(); ++row)
            texts.append(Tree.GetNodeObject<TRow>(Tree.Child(nullptr, row))->Texts.value(0));
        return texts;
    }

    // Declared before Tree, so the tree is destroyed first and never reads a freed row.
    std::vector<std::unique_ptr<TRow>> Rows;
    // A std::map keyed by text kind, so count() can tell whether a kind was ever requested;
    // operator[] in the callback creates an entry at its first request.
    std::map<TVSTTextType, int> TextRequests;
    TLazVirtualStringTree Tree;
};

QString Clipboard() {
    return QApplication::clipboard()->text();
}

// The expected state after Setup with Flags: header, sorting, selection mode, root decoration,
// check boxes, and the menu commands in order.
struct TSetupCase {
    TTreeSetupFlags Flags;
    bool HeaderShown;
    bool Sortable;
    QAbstractItemView::SelectionMode Selection;
    bool RootButtons;
    bool CheckBoxes;
    QStringList Commands;
};

class TreeSetup : public ::testing::TestWithParam<TSetupCase> {};

// The menu is handed over before Setup, which adds its commands to it. The row exists so that the
// model can report item flags such as the check box.
TEST_P(TreeSetup, FlagsGiveTheLookAndTheCommands) {
    const TSetupCase& expected = GetParam();
    TLazVirtualStringTree tree;
    tree.AddColumn(QStringLiteral("A"), 50);
    QMenu menu;
    tree.SetPopupMenu(&menu);
    tree.Setup(expected.Flags);
    tree.OnGetText = [](PVirtualNode, int, TVSTTextType) {
        return QStringLiteral("x");
    };
    const PVirtualNode node = tree.AddChild();

    // A sortable tree must also have clickable header sections; every setup selects whole rows.
    EXPECT_EQ(!tree.isHeaderHidden(), expected.HeaderShown);
    EXPECT_EQ(tree.isSortingEnabled(), expected.Sortable);
    EXPECT_EQ(tree.header()->sectionsClickable(), expected.Sortable);
    EXPECT_EQ(tree.selectionMode(), expected.Selection);
    EXPECT_EQ(tree.selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(tree.rootIsDecorated(), expected.RootButtons);
    EXPECT_EQ(tree.model()->flags(tree.IndexOf(node)).testFlag(Qt::ItemIsUserCheckable),
              expected.CheckBoxes);
    QStringList commands;
    for (const QAction* action : menu.actions())
        commands.append(action->text());
    EXPECT_EQ(commands, expected.Commands);
}

// Copy commands alone, and the same commands with Save to File after them.
const QStringList kCopy{QStringLiteral("Copy Row"), QStringLiteral("Copy All")};
const QStringList kAll{QStringLiteral("Copy Row"), QStringLiteral("Copy All"),
                       QStringLiteral("Save to File")};

// The flag values the windows pass.
INSTANTIATE_TEST_SUITE_P(
    Windows, TreeSetup,
    ::testing::Values(TSetupCase{TTreeSetupFlags::fromInt(51), true, true,
                                 QAbstractItemView::ExtendedSelection, false, false, kCopy},
                      TSetupCase{TTreeSetupFlags::fromInt(55), true, true,
                                 QAbstractItemView::ExtendedSelection, false, false, kAll},
                      TSetupCase{TTreeSetupFlags::fromInt(50), true, false,
                                 QAbstractItemView::ExtendedSelection, false, false, kCopy},
                      TSetupCase{TTreeSetupFlags::fromInt(40),
                                 true,
                                 false,
                                 QAbstractItemView::SingleSelection,
                                 false,
                                 true,
                                 {}},
                      TSetupCase{TTreeSetupFlags::fromInt(103), true, true,
                                 QAbstractItemView::SingleSelection, true, false, kAll},
                      TSetupCase{TTreeSetupFlags::fromInt(0),
                                 false,
                                 false,
                                 QAbstractItemView::SingleSelection,
                                 false,
                                 false,
                                 {}}),
    NamedBy([](const TSetupCase& c) { return c.Commands.join('_'); }));

// German is current while the tree is built and set up, and English is restored before any check,
// so a failing check cannot leave German for later tests. Both the save command and the column
// title must differ from their English text and be non-empty.
TEST(TreeTranslation, CommandsAndColumnTitlesAreTranslated) {
    Language().SetLanguage(QStringLiteral("German"));
    TLazVirtualStringTree tree;
    tree.AddColumn(QStringLiteral("Received"), 50);
    QMenu menu;
    tree.SetPopupMenu(&menu);
    tree.Setup(sfSaveCommand);
    const QString title = tree.model()->headerData(0, Qt::Horizontal).toString();
    Language().SetLanguage(QStringLiteral("English"));
    ASSERT_NE(tree.acSaveToFile, nullptr);
    for (const auto& [shown, english] :
         {std::pair{tree.acSaveToFile->text(), "Save to File"}, std::pair{title, "Received"}}) {
        EXPECT_NE(shown, QString::fromLatin1(english));
        EXPECT_FALSE(shown.isEmpty());
    }
}

// aboutToShow updates which commands are enabled. Copy Row needs a selection; Copy All needs only
// rows.
TEST_F(CommonTree, CopyRowCopiesTheSelectedRowsAndNeedsASelection) {
    QMenu menu;
    Tree.SetPopupMenu(&menu);
    Tree.Setup(sfCopyCommands | sfMultiSelect);
    const PVirtualNode first = Add({QStringLiteral("a"), QStringLiteral("1")});
    Add({QStringLiteral("b"), QStringLiteral("2")});
    const PVirtualNode third = Add({QStringLiteral("c"), QStringLiteral("3")});
    const PVirtualNode fourth = Add({QStringLiteral("d"), QStringLiteral("4")});
    Q_EMIT menu.aboutToShow();
    EXPECT_FALSE(Tree.acCopyRow->isEnabled());
    EXPECT_TRUE(Tree.acCopyAll->isEnabled());

    // The rows are selected out of order, yet the copy lists them top to bottom, with tabs between
    // cells and newlines between rows and no final newline.
    for (const PVirtualNode node : {fourth, first, third})
        Tree.SetSelected(node, true);
    EXPECT_TRUE(Tree.acCopyRow->isEnabled());
    Tree.acCopyRow->trigger();
    EXPECT_EQ(Clipboard(), QStringLiteral("a\t1\nc\t3\nd\t4")) << "top to bottom";
}

// The commands follow the row count as it changes, without the menu being shown.
TEST_F(CommonTree, CopyCommandsAreOffOnAnEmptyTree) {
    QMenu menu;
    Tree.SetPopupMenu(&menu);
    Tree.Setup(sfCopyCommands | sfSaveCommand);
    EXPECT_FALSE(Tree.acCopyAll->isEnabled());
    EXPECT_FALSE(Tree.acSaveToFile->isEnabled());
    Add({QStringLiteral("a")});
    EXPECT_TRUE(Tree.acCopyAll->isEnabled());
    EXPECT_TRUE(Tree.acSaveToFile->isEnabled());
}

// Each depth adds one leading space. Empty cells between texts stay as empty fields
// ("eth0\t\tup"), while trailing empty cells are dropped ("wlan0"). Copying asks for ttExport
// texts only, never ttExportRaw.
TEST_F(CommonTree, CopyAllIndentsChildrenAndCutsTrailingEmptyCells) {
    Tree.Setup(sfCopyCommands | sfTree);
    const PVirtualNode parent = Add({QStringLiteral("eth0"), QString(), QStringLiteral("up")});
    Add({QStringLiteral("day"), QStringLiteral("5 MB")}, parent);
    const PVirtualNode second = Add({QStringLiteral("wlan0"), QString(), QString()});
    const PVirtualNode grandParent = Add({QStringLiteral("hour"), QStringLiteral("1 KB")}, second);
    Add({QStringLiteral("minute"), QStringLiteral("")}, grandParent);
    Tree.SetExpanded(parent, true);
    Tree.SetExpanded(second, true);
    Tree.SetExpanded(grandParent, true);
    Tree.CopyAll();
    EXPECT_EQ(Clipboard(), QStringLiteral("eth0\t\tup\n day\t5 MB\nwlan0\n hour\t1 KB\n  minute"));
    EXPECT_GT(TextRequests[ttExport], 0);
    EXPECT_EQ(TextRequests.count(ttExportRaw), 0u);
}

// The first given row loses its indentation, but the sibling at the same depth keeps its single
// space.
TEST_F(CommonTree, CopyStartingWithAChildLosesItsIndentation) {
    Tree.Setup(sfCopyCommands | sfTree);
    const PVirtualNode parent = Add({QStringLiteral("eth0")});
    const PVirtualNode child = Add({QStringLiteral("day"), QStringLiteral("5")}, parent);
    const PVirtualNode sibling = Add({QStringLiteral("week"), QStringLiteral("9")}, parent);
    Tree.SetExpanded(parent, true);
    EXPECT_EQ(Tree.RowsAsText({child, sibling}), QStringLiteral("day\t5\n week\t9"));
}

// The filter is matched ignoring case, so "lo" is left out. The child of eth0 is skipped because
// eth0 is collapsed.
TEST_F(CommonTree, CopyAllSkipsFilteredRowsAndChildrenOfCollapsedRows) {
    Tree.Setup(sfCopyCommands | sfTree);
    const PVirtualNode parent = Add({QStringLiteral("eth0")});
    Add({QStringLiteral("eth0 child")}, parent);
    Add({QStringLiteral("lo")});
    Add({QStringLiteral("eth1")});
    Tree.ApplyFilter(QStringLiteral("ETH"));
    Tree.CopyAll();
    EXPECT_EQ(Clipboard(), QStringLiteral("eth0\neth1"));
}

// "xABCx" matches "abc" ignoring case; "ab c" does not. The parent is hidden even though its child
// matches, and the child's own row is not hidden.
TEST_F(CommonTree, FilterMatchesAnyColumnIgnoringCaseAndEmptyShowsAll) {
    Tree.Setup(sfHeader);
    const PVirtualNode kept = Add({QStringLiteral("one"), QStringLiteral("xABCx")});
    const PVirtualNode hidden = Add({QStringLiteral("two"), QStringLiteral("ab c")});
    const PVirtualNode parent = Add({QStringLiteral("three")});
    const PVirtualNode child = Add({QStringLiteral("abc child")}, parent);
    Tree.ApplyFilter(QStringLiteral("abc"));
    // The view is asked with the row's index under its parent's model index.
    const auto isHidden = [this](PVirtualNode node) {
        return Tree.isRowHidden(node->Index, Tree.IndexOf(node->Parent));
    };
    EXPECT_FALSE(isHidden(kept));
    EXPECT_TRUE(isHidden(hidden));
    EXPECT_TRUE(isHidden(parent));
    EXPECT_FALSE(isHidden(child)) << "collapsed and hidden parents are searched too";

    // An empty filter shows every row again.
    Tree.ApplyFilter({});
    for (const PVirtualNode node : {kept, hidden, parent, child})
        EXPECT_FALSE(isHidden(node));
}

// Natural order puts file9 before file10, and the empty text comes first.
TEST_F(CommonTree, SortsInNaturalOrderWithEmptyTextsFirst) {
    Tree.Setup(sfSortableHeader);
    for (const char* name : {"file10", "file9", "", "file1"})
        Add({QString::fromLatin1(name)});
    Tree.sortByColumn(0, Qt::AscendingOrder);
    EXPECT_EQ(Column0InViewOrder(),
              (QStringList{QString(), QStringLiteral("file1"), QStringLiteral("file9"),
                           QStringLiteral("file10")}));
    Tree.sortByColumn(0, Qt::DescendingOrder);
    EXPECT_EQ(Column0InViewOrder().front(), QStringLiteral("file10"));
    Add({QStringLiteral("file11")});
    // A row added after sorting stays at the end until Resort sorts it in.
    Tree.Resort();
    EXPECT_EQ(Column0InViewOrder().front(), QStringLiteral("file11")) << "added rows sort in";
}

// The window's comparison is used instead of the text order. It pads the raw byte counts to 12
// characters so that string comparison orders them as numbers: "10000" comes before "9000000".
// Sorting keeps the selection on the same node, and the node's Index follows its new position.
TEST_F(CommonTree, TheWindowsComparisonDecidesAndSortingKeepsTheSelection) {
    Tree.Setup(sfSortableHeader);
    const PVirtualNode big =
        Add({QStringLiteral("a"), QStringLiteral("9 MB")}, nullptr, QStringLiteral("9000000"));
    Add({QStringLiteral("b"), QStringLiteral("10 KB")}, nullptr, QStringLiteral("10000"));
    Tree.OnCompareNodes = [this](PVirtualNode a, PVirtualNode b, int column) {
        EXPECT_EQ(column, 1);
        return QString::compare(Tree.CellText(a, column, ttExportRaw).rightJustified(12),
                                Tree.CellText(b, column, ttExportRaw).rightJustified(12));
    };
    Tree.SetSelected(big, true);
    Tree.sortByColumn(1, Qt::AscendingOrder);
    EXPECT_EQ(Column0InViewOrder(), (QStringList{QStringLiteral("b"), QStringLiteral("a")}));
    EXPECT_EQ(Tree.SelectedNodes(), std::vector<PVirtualNode>{big});
    EXPECT_EQ(big->Index, 1);
}

// The hidden column keeps its width while the two visible ones fill the contents width less a
// scroll bar, at both a wide and a narrow size. Showing it again restores its old width.
TEST_F(CommonTree, ColumnsFillTheWidthBesideAScrollBarAndHiddenColumnsKeepTheirs) {
    Tree.Setup(sfHeader);
    const int hiddenWidth = Tree.header()->sectionSize(2);
    Tree.SetColumnVisible(2, false);
    Tree.show();
    const int scrollBar = Tree.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &Tree);
    for (const int width : {500, 260}) {
        Tree.resize(width, 200);
        const int filled = Tree.header()->sectionSize(0) + Tree.header()->sectionSize(1);
        EXPECT_EQ(filled, Tree.contentsRect().width() - scrollBar) << width;
    }
    Tree.header()->showSection(2);
    EXPECT_EQ(Tree.header()->sectionSize(2), hiddenWidth);
}

// Fitting keeps every column within its own minimum and maximum width, whatever room its
// title would take.
TEST(TreeColumnWidths, StayWithinTheirMinimumAndMaximumOnly) {
    // The ping column is fixed at 60 pixels, narrower than its title. At both tree widths it stays
    // 60, and the date column takes all the remaining room.
    TLazVirtualStringTree tree;
    tree.AddColumn(QStringLiteral("Date"), 200);
    const int ping = tree.AddColumn(QStringLiteral("Average ping of the day"), 20);
    tree.Column(ping).MinWidth = 60;
    tree.Column(ping).MaxWidth = 60;
    tree.Setup(sfSortableHeader);
    tree.show();
    const int scrollBar = tree.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &tree);
    for (const int width : {300, 420}) {
        tree.resize(width, 200);
        EXPECT_EQ(tree.header()->sectionSize(ping), 60) << width;
        EXPECT_LT(tree.header()->sectionSize(ping), TitleWidth(tree, ping));
        EXPECT_EQ(tree.header()->sectionSize(0), tree.contentsRect().width() - scrollBar - 60)
            << width;
    }
}

// The handler shrinks column 0 to 1 pixel. The tree's own fitting runs after it, so the final
// width is larger.
TEST_F(CommonTree, ResizeRunsTheWindowsHandlerFirst) {
    Tree.Setup(sfHeader);
    Tree.show();
    Tree.OnResize = [this] {
        Tree.header()->resizeSection(0, 1);
    };
    Tree.resize(500, 200);
    EXPECT_GT(Tree.header()->sectionSize(0), 1);
}

// Current widths, per-column minimum and maximum, the amount to add (negative to shrink), and the
// widths expected back.
struct TWidthCase {
    std::vector<int> Widths, Min, Max;
    int Delta;
    std::vector<int> Expected;
};

class WidthDistribution : public ::testing::TestWithParam<TWidthCase> {};

TEST_P(WidthDistribution, SpreadsWithinBounds) {
    const TWidthCase& c = GetParam();
    EXPECT_EQ(DistributeWidth(c.Widths, c.Min, c.Max, c.Delta), c.Expected);
}

// Worked cases: 31 over three columns gives 10 each, and the leftover pixel goes to the first
// column (61, 60, 60). If the first column is capped at 55, it takes 5 and the second takes the
// other 35 (55, 85). Shrinking by 50 stops at the minimums 40 and 10. Shrinking by 41 takes 21 and
// 20 (29, 30). Adding 100 to a single column stops at its maximum of 60.
INSTANTIATE_TEST_SUITE_P(
    Table, WidthDistribution,
    ::testing::Values(TWidthCase{{50, 50, 50}, {10, 10, 10}, {1000, 1000, 1000}, 31, {61, 60, 60}},
                      TWidthCase{{50, 50}, {10, 10}, {55, 1000}, 40, {55, 85}},
                      TWidthCase{{50, 50}, {40, 10}, {1000, 1000}, -50, {40, 10}},
                      TWidthCase{{50, 50}, {10, 10}, {1000, 1000}, -41, {29, 30}},
                      TWidthCase{{50}, {10}, {60}, 100, {60}}),
    NamedBy([](const TWidthCase& c) { return "delta_" + std::to_string(c.Delta); }));

// A double click in a cell reaches OnNodeDblClick once, with that node and column.
TEST_F(CommonTree, DoubleClickReachesTheWindowOnlyOnARowAndNotOnItsCheckBox) {
    Tree.Setup(sfCheckBoxes | sfHeader);
    const PVirtualNode node = Add({QStringLiteral("row text"), QStringLiteral("1")});
    Tree.show();
    std::vector<std::pair<PVirtualNode, int>> clicks;
    Tree.OnNodeDblClick = [&](PVirtualNode n, int column) {
        clicks.emplace_back(n, column);
    };

    const QRect cell = Tree.visualRect(Tree.IndexOf(node, 1));
    QTest::mouseDClick(Tree.viewport(), Qt::LeftButton, {}, cell.center());
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0], std::make_pair(node, 1));

    const QRect first = Tree.visualRect(Tree.IndexOf(node, 0));
    QPoint box;
    // The first cell is scanned from its left edge for the first point on the check box; 2 pixels
    // further in is taken as inside it.
    for (int x = first.left(); x < first.right() && box.isNull(); ++x)
        if (Tree.IsOnCheckBox(QPoint(x, first.center().y())))
            box = QPoint(x + 2, first.center().y());
    ASSERT_FALSE(box.isNull()) << "the first column shows a check box";
    // Double clicks on the check box and on empty space below the rows must add no call.
    QTest::mouseDClick(Tree.viewport(), Qt::LeftButton, {}, box);
    QTest::mouseDClick(Tree.viewport(), Qt::LeftButton, {}, QPoint(5, first.bottom() + 40));
    EXPECT_EQ(clicks.size(), 1u);
}

// The row under a right click is the one its menu acts on; in a list of several selectable
// rows a click inside the selection keeps it whole.
TEST_F(CommonTree, RightClickSelectsTheRowItIsOnUnlessItIsInTheSelection) {
    // A right click on row 1 with a single selection, no selection, another row selected, or row 1
    // already in a multi-row selection.
    const struct {
        const char* Name;
        TTreeSetupFlags Flags;
        std::vector<int> SelectedBefore;
        std::vector<int> SelectedAfter;
    } cases[] = {
        {"single, another row", sfHeader, {0}, {1}},
        {"several, nothing selected", sfHeader | sfMultiSelect, {}, {1}},
        {"several, another row", sfHeader | sfMultiSelect, {0}, {1}},
        {"several, in the selection", sfHeader | sfMultiSelect, {0, 1}, {0, 1}},
    };
    // Each case gets a fresh tree with three rows. In every case the clicked row ends up focused.
    for (const auto& c : cases) {
        TLazVirtualStringTree tree;
        tree.AddColumn(QStringLiteral("A"), 50);
        tree.Setup(c.Flags);
        tree.OnGetText = [](PVirtualNode, int, TVSTTextType) {
            return QStringLiteral("x");
        };
        const PVirtualNode rows[] = {tree.AddChild(), tree.AddChild(), tree.AddChild()};
        tree.show();
        for (const int row : c.SelectedBefore)
            tree.SetSelected(rows[row], true);
        QTest::mouseClick(tree.viewport(), Qt::RightButton, {},
                          tree.visualRect(tree.IndexOf(rows[1])).center());
        std::vector<int> selected;
        for (int row = 0; row < 3; ++row)
            if (tree.Selected(rows[row]))
                selected.push_back(row);
        EXPECT_EQ(selected, c.SelectedAfter) << c.Name;
        EXPECT_EQ(tree.FocusedNode(), rows[1]) << c.Name;
    }
}

// Setup runs twice but adds its commands once. One separator follows the window's own Properties
// action, then Copy Row and Copy All, so Copy All is the fourth action.
TEST(TreeMenu, CommandsFollowTheWindowsActionsAfterOneSeparatorAndAreAddedOnce) {
    TLazVirtualStringTree tree;
    QMenu menu;
    menu.addAction(QStringLiteral("Properties"));
    tree.SetPopupMenu(&menu);
    tree.Setup(sfCopyCommands);
    tree.Setup(sfCopyCommands);
    const auto actions = menu.actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[3], tree.acCopyAll);
}

// Since no action of the menu is visible, no separator is added and Save to File follows the
// hidden action directly.
TEST(TreeMenu, AMenuWithNothingVisibleGetsNoSeparator) {
    TLazVirtualStringTree tree;
    QMenu menu;
    menu.addAction(QStringLiteral("Hidden"))->setVisible(false);
    tree.SetPopupMenu(&menu);
    tree.Setup(sfSaveCommand);
    ASSERT_EQ(menu.actions().size(), 2);
    EXPECT_EQ(menu.actions()[1], tree.acSaveToFile);
}

// Without a menu handed over, a context request makes a tree-owned menu only when the setup adds a
// command. Two requests still leave a single menu, holding just Save to File, which is closed
// afterwards.
TEST(TreeMenu, WithoutAMenuTheTreeMakesItsOwnOnRequestOnlyForCommands) {
    for (const TTreeSetupFlags flags :
         {TTreeSetupFlags(sfHeader), TTreeSetupFlags(sfSaveCommand)}) {
        TLazVirtualStringTree tree;
        tree.Setup(flags);
        tree.show();
        for (int request = 0; request < 2; ++request) {
            QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                                    tree.viewport()->mapToGlobal(QPoint(5, 5)));
            QApplication::sendEvent(tree.viewport(), &event);
        }
        const auto menus = tree.findChildren<QMenu*>();
        if (flags.testFlag(sfSaveCommand)) {
            ASSERT_EQ(menus.size(), 1);
            EXPECT_EQ(menus.front()->actions(), QList<QAction*>{tree.acSaveToFile});
            menus.front()->close();
        } else {
            EXPECT_TRUE(menus.isEmpty());
        }
    }
}

// OnFreeNode sees the child before its parent. The remaining root row moves to Index 0, and Clear
// frees it too.
TEST_F(CommonTree, FreeNodeRunsForEveryRemovedRowChildrenFirst) {
    const PVirtualNode parent = Add({QStringLiteral("p")});
    const PVirtualNode child = Add({QStringLiteral("c")}, parent);
    const PVirtualNode other = Add({QStringLiteral("o")});
    std::vector<PVirtualNode> freed;
    Tree.OnFreeNode = [&](PVirtualNode node) {
        freed.push_back(node);
    };
    Tree.DeleteNode(parent);
    EXPECT_EQ(freed, (std::vector<PVirtualNode>{child, parent}));
    EXPECT_EQ(Tree.RootNodeCount(), 1);
    EXPECT_EQ(other->Index, 0);
    Tree.Clear();
    EXPECT_EQ(freed.back(), other);
    EXPECT_EQ(Tree.RootNodeCount(), 0);
}

// A node holds either an object pointer or a 64-bit value in the same data; the largest 64-bit
// value comes back unchanged.
TEST(TreeNodeData, KeepsAnObjectOrA64BitInteger) {
    TLazVirtualStringTree tree;
    const PVirtualNode node = tree.AddChild();
    int object = 0;
    tree.SetNodeObject(node, &object);
    EXPECT_EQ(tree.GetNodeObject<int>(node), &object);
    tree.SetNodeValue(node, UINT64_MAX);
    EXPECT_EQ(tree.GetNodeValue(node), UINT64_MAX);
}

// The value, its maximum, and the bar width expected in a 102-pixel cell.
struct TBarCase {
    uint64_t Value, Maximum;
    int Width;
};

class CellBar : public ::testing::TestWithParam<TBarCase> {};

// Inside a one-pixel border, the 102-by-18 cell leaves 100 by 16 pixels, starting at (11, 21); an
// empty bar is checked only by its width.
TEST_P(CellBar, IsAsWideAsTheShareOfTheCellLessItsBorder) {
    const QRect cell(10, 20, 102, 18);
    const QRect bar = CellBarRect(cell, GetParam().Value, GetParam().Maximum);
    EXPECT_EQ(bar.width(), GetParam().Width);
    if (!bar.isEmpty()) {
        EXPECT_EQ(bar, QRect(11, 21, GetParam().Width, 16));
    }
}

// 50 of 100 fills 50 of the 100 pixels, and 15 of 1000 gives 2 pixels while 1 or 5 of 1000 gives
// none. A value above its maximum, and any value with a zero maximum, fills the whole bar, and so
// does the largest 64-bit value against itself.
INSTANTIATE_TEST_SUITE_P(Table, CellBar,
                         ::testing::Values(TBarCase{0, 100, 0}, TBarCase{100, 100, 100},
                                           TBarCase{1, 1000, 0}, TBarCase{5, 1000, 0},
                                           TBarCase{15, 1000, 2}, TBarCase{50, 100, 50},
                                           TBarCase{UINT64_MAX, UINT64_MAX, 100},
                                           TBarCase{300, 100, 100}, TBarCase{7, 0, 100}),
                         NamedBy([](const TBarCase& c) {
                             return std::to_string(c.Value) + "_of_" + std::to_string(c.Maximum);
                         }));

// In dark mode the colours are darkened, otherwise lightened: by 75 inside the bar and by 60 on
// its edges. A value of 1 of 2 fills half of the 58 pixels inside the border, so x=29 is still the
// right edge and x=31 stays white.
TEST(CellBarPaint, UsesLightShadesOrDarkShadesInDarkMode) {
    const TColor received = RGBToColor(0, 160, 0);
    for (const bool dark : {false, true}) {
        QImage image(60, 20, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        TLazVirtualStringTree::DrawCellBar(painter, QRect(0, 0, 60, 20), 1, 2, received, dark);
        painter.end();
        const auto shade = dark ? DarkenColor : LightenColor;
        EXPECT_EQ(image.pixelColor(10, 10), ToQColor(shade(received, 75))) << dark;
        EXPECT_EQ(image.pixelColor(10, 1), ToQColor(shade(received, 60))) << dark;
        EXPECT_EQ(image.pixelColor(29, 10), ToQColor(shade(received, 60))) << "right edge";
        EXPECT_EQ(image.pixelColor(31, 10), QColor(Qt::white)) << "half of 58 pixels";
    }
}

// The button is found as the grey pixels in the indentation step left of the row's first cell. It
// must be 9 by 9 pixels. Collapsed, it shows both the vertical and the horizontal stroke through
// its centre; expanded, it stays in the same place and loses only the vertical stroke.
TEST_F(CommonTree, ExpandButtonShowsPlusWhenCollapsedAndMinusWhenExpanded) {
    Tree.Setup(sfTree | sfHeader);
    const PVirtualNode parent = Add({QStringLiteral("eth0")});
    Add({QStringLiteral("day")}, parent);
    Tree.show();
    const auto paintedButton = [this, parent] {
        const QImage image = Tree.viewport()->grab().toImage();
        const QRect row = Tree.visualRect(Tree.IndexOf(parent));
        // The button sits in the indentation step left of the row's first cell.
        const int left = row.left() - Tree.indentation();
        QRect grey;
        for (int y = row.top(); y <= row.bottom(); ++y)
            for (int x = left; x < row.left(); ++x)
                if (image.pixelColor(x, y) == QColor(128, 128, 128))
                    grey |= QRect(x, y, 1, 1);
        return std::make_pair(grey, image);
    };
    auto [collapsed, collapsedImage] = paintedButton();
    ASSERT_EQ(collapsed.size(), QSize(9, 9));
    const QPoint centre = collapsed.topLeft() + QPoint(4, 4);
    EXPECT_EQ(collapsedImage.pixelColor(centre + QPoint(0, -1)), QColor(128, 128, 128));
    EXPECT_EQ(collapsedImage.pixelColor(centre + QPoint(1, 0)), QColor(128, 128, 128));

    Tree.SetExpanded(parent, true);
    auto [expanded, expandedImage] = paintedButton();
    EXPECT_EQ(expanded, collapsed);
    EXPECT_NE(expandedImage.pixelColor(centre + QPoint(0, -1)), QColor(128, 128, 128));
    EXPECT_EQ(expandedImage.pixelColor(centre + QPoint(1, 0)), QColor(128, 128, 128));
}

// A window "Usage" with a tree of a name, a size and a note column; rows and sizes as
// shown and raw.
class TreeExport : public ::testing::Test {
protected:
    // Each node value is an index into Rows. eth0 has one child, "day", which stays collapsed. The
    // window owns both the tree and its popup menu.
    void SetUp() override {
        Window.setWindowTitle(QStringLiteral("Usage"));
        Tree = new TLazVirtualStringTree(&Window);
        Tree->AddColumn(QStringLiteral("Name"), 80);
        Tree->AddColumn(QStringLiteral("Size"), 60);
        Tree->AddColumn(QStringLiteral("Note"), 60);
        Tree->OnGetText = [this](PVirtualNode node, int column, TVSTTextType kind) {
            const auto& row = Rows[Tree->GetNodeValue(node)];
            return kind == ttExportRaw && column == 1 ? row.Raw : row.Texts.value(column);
        };
        Tree->SetPopupMenu(new QMenu(&Window));
        Tree->Setup(sfSaveCommand | sfTree);
        const PVirtualNode eth0 = Add(0);
        Add(1, eth0);
        Add(2);
        Add(3);
    }

    PVirtualNode Add(uint64_t row, PVirtualNode parent = nullptr) {
        const PVirtualNode node = Tree->AddChild(parent);
        Tree->SetNodeValue(node, row);
        return node;
    }

    // Saves through the command to a file of that name and returns its text.
    QString Export(const QString& name) {
        const QString fileName = Dir.filePath(name);
        Sink.FileAnswers.append(fileName);
        Tree->SaveToFile();
        QFile file(fileName);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        return QString::fromUtf8(file.readAll());
    }

    // "000123" is a note that reads as a number, and "a & b" needs escaping in HTML.
    const std::vector<TRow> Rows{
        {{QStringLiteral("eth0"), QStringLiteral("5 MB"), QStringLiteral("up")},
         QStringLiteral("5000000")},
        {{QStringLiteral("day"), QStringLiteral("1 KB")}, QStringLiteral("1000")},
        {{QStringLiteral("lo"), QStringLiteral("0 bytes"), QStringLiteral("000123")},
         QStringLiteral("0")},
        {{QStringLiteral("wlan0"), QStringLiteral("2 KB"), QStringLiteral("a & b")},
         QStringLiteral("2000")}};
    TRecordingMessageSink Sink;
    // Declared after Sink, so the sink exists when the scope opens and still exists when the scope
    // closes.
    TMessageSinkScope Scope{Sink};
    QTemporaryDir Dir;
    QWidget Window;
    TLazVirtualStringTree* Tree;
};

struct TFormatCase {
    const char* FileName;
    const char* Holds;
    const char* Lacks;
};

class ExportFormat : public TreeExport, public ::testing::WithParamInterface<TFormatCase> {};

// The collapsed child "day" is never written, whatever the format.
TEST_P(ExportFormat, WriterFollowsTheEndOfTheNameAndSizesFollowTheFormat) {
    const QString text = Export(QString::fromLatin1(GetParam().FileName));
    EXPECT_TRUE(text.contains(QString::fromUtf8(GetParam().Holds))) << text.toStdString();
    EXPECT_FALSE(text.contains(QString::fromUtf8(GetParam().Lacks))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("day"))) << "children of collapsed rows";
}

// CSV, JSON and XML write the raw byte count, and the ".HTM" case writes an HTML table of the
// shown sizes. A ".html" ending is not recognised: the shown sizes are written without table
// cells, as they are for a name with no ending. The .txt case must start with the given bytes.
INSTANTIATE_TEST_SUITE_P(Table, ExportFormat,
                         ::testing::Values(TFormatCase{"usage.csv", "eth0,5000000,up", "5 MB"},
                                           TFormatCase{"usage.json", "\"size\": 5000000", "5 MB"},
                                           TFormatCase{"usage.xml", "<size>5000000</size>", "5 MB"},
                                           TFormatCase{"usage.HTM", "<td>5 MB</td>", "5000000"},
                                           TFormatCase{"usage.html", "5 MB", "<td>"},
                                           TFormatCase{"usage", "5 MB", "5000000"},
                                           TFormatCase{"usage.txt", "\xEF\xBB\xBF", "000123"}),
                         NamedBy(&TFormatCase::FileName));

// Note is moved first and Name is hidden. The filter "a" removes eth0, whose note "up" therefore
// does not appear. The window title gives both the page title and the table caption, and "&" is
// escaped in the cells.
TEST_F(TreeExport, ATableOfTheWindowsCaptionWithTheVisibleColumnsInDisplayOrder) {
    Tree->header()->moveSection(2, 0);
    Tree->SetColumnVisible(0, false);
    Tree->ApplyFilter(QStringLiteral("a"));
    const QString html = Export(QStringLiteral("usage.htm"));
    EXPECT_TRUE(html.contains(QStringLiteral("<title>Usage</title>")));
    EXPECT_TRUE(html.contains(QStringLiteral("<table id=\"export\">")));
    EXPECT_TRUE(html.contains(QStringLiteral("<caption>Usage</caption>")));
    EXPECT_LT(html.indexOf(QStringLiteral("<th>Note</th>")),
              html.indexOf(QStringLiteral("<th>Size</th>")));
    EXPECT_FALSE(html.contains(QStringLiteral("<th>Name</th>")));
    EXPECT_TRUE(html.contains(QStringLiteral("<td>a &amp; b</td>")));
    EXPECT_FALSE(html.contains(QStringLiteral("<td>up</td>"))) << "filtered out";
}

// With eth0 expanded, its child is written as a plain row with an empty note. "000123" is written
// as the number 123.
TEST_F(TreeExport, RowsAreFlatAndNumbersAreWrittenAsNumbers) {
    Tree->SetExpanded(Tree->Child(nullptr, 0), true);
    const QString csv = Export(QStringLiteral("usage.csv"));
    EXPECT_TRUE(csv.contains(QStringLiteral("\nday,1000,\n"))) << csv.toStdString();
    EXPECT_TRUE(csv.contains(QStringLiteral("\nlo,0,123\n"))) << "000123 is the number 123";
}

// No answer is queued, so the dialog is cancelled: nothing is written and no message appears. The
// request asks to save with the five-format filter and the .txt default, and offers no title,
// folder or name.
TEST_F(TreeExport, AsksForAFileOnceAndCancellingWritesNothing) {
    Tree->SaveToFile();
    ASSERT_EQ(Sink.FileRequests.size(), 1);
    const TFileDialogRequest& request = Sink.FileRequests.front();
    EXPECT_TRUE(request.Save);
    EXPECT_EQ(request.Filter,
              QStringLiteral("Plain text|*.txt|CSV|*.csv|HTML|*.htm|XML|*.xml|JSON|*.json"));
    EXPECT_EQ(request.DefaultExt, QStringLiteral(".txt"));
    EXPECT_TRUE(request.Title.isEmpty() && request.InitialDir.isEmpty());
    EXPECT_TRUE(request.FileName.isEmpty()) << "no name is offered";
    EXPECT_TRUE(QDir(Dir.path()).isEmpty());
    EXPECT_TRUE(Sink.Messages.isEmpty());
}

// The path lies in a folder that does not exist. The error from the triggered action reaches the
// installed handler, with a text that starts with the path. The handler is removed before the
// checks.
TEST_F(TreeExport, AFileThatCannotBeCreatedReachesTheErrorBox) {
    QStringList errors;
    SetExceptionHandler([&](const QString& text) { errors.append(text); });
    const QString missing = Dir.filePath(QStringLiteral("no/such/usage.csv"));
    Sink.FileAnswers.append(missing);
    Tree->acSaveToFile->trigger();
    SetExceptionHandler(nullptr);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.front().startsWith(missing)) << errors.front().toStdString();
    EXPECT_FALSE(QFile::exists(missing));
}

// The 100000 bytes of 'x' are gone entirely, so the file is replaced and not written over in part.
TEST_F(TreeExport, AnExistingFileIsReplaced) {
    QFile old(Dir.filePath(QStringLiteral("usage.txt")));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(100000, 'x'));
    old.close();
    const QString text = Export(QStringLiteral("usage.txt"));
    EXPECT_FALSE(text.contains(QLatin1Char('x')));
    EXPECT_TRUE(text.contains(QStringLiteral("wlan0")));
}

} // namespace
