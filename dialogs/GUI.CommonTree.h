#pragma once

#include "Core.Common.h"

#include <QFlags>
#include <QIcon>
#include <QTreeView>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QMenu;
class QPainter;
class TReportWriter;
class TVirtualTreeModel;

// What a cell text is asked for: painting, sorting and filtering (ttNormal), copying and
// readable exports (ttExport), machine-readable exports (ttExportRaw: plain numbers).
enum TVSTTextType { ttNormal = 0, ttStatic = 1, ttExport = 2, ttExportRaw = 3 };

enum TTreeSetupFlag : uint8_t {
    sfSortableHeader = 1, // header shown, a click on a title sorts by that column
    sfCopyCommands = 2,   // "Copy Row" and "Copy All" on the context menu
    sfSaveCommand = 4,    // "Save to File" on the context menu
    sfCheckBoxes = 8,     // a check box on every row
    sfMultiSelect = 16,   // several rows selectable; a right click in the selection keeps it
    sfHeader = 32,        // header shown, no sorting by click
    sfTree = 64,          // rows with children: expand buttons at the root level
};
Q_DECLARE_FLAGS(TTreeSetupFlags, TTreeSetupFlag)
Q_DECLARE_OPERATORS_FOR_FLAGS(TTreeSetupFlags)

// One row. The tree owns the rows; what a row's data refers to stays the window's.
struct TVirtualNode {
    TVirtualNode* Parent = nullptr;
    std::vector<std::unique_ptr<TVirtualNode>> Children;
    // Position among the parent's children.
    int Index = 0;
    // An object reference or a plain integer, set by the window.
    uint64_t Data = 0;
    Qt::CheckState CheckState = Qt::Unchecked;
    bool Filtered = false;
    // Shows an expand button before any child was added (children read on expansion).
    bool HasChildren = false;
};
using PVirtualNode = TVirtualNode*;

struct TVirtualTreeColumn {
    // English; the header shows its translation.
    QString Text;
    Qt::Alignment Alignment = Qt::AlignLeft | Qt::AlignVCenter;
    int MinWidth = 10;
    int MaxWidth = 10000;
};

// Spreads delta pixels over columns as evenly as their minimum and maximum widths allow;
// columns that reach a bound drop out and the rest share what is left.
std::vector<int> DistributeWidth(std::vector<int> widths, const std::vector<int>& minWidths,
                                 const std::vector<int>& maxWidths, int delta);

// The bar of DrawCellBar: the cell less one pixel per side, as wide as value is of maximum
// (rounded half to even, at most the full width); empty when nothing is drawn.
QRect CellBarRect(const QRect& cell, uint64_t value, uint64_t maximum);

// Asks for a file (the report formats offered, ".txt" by default) and writes a report into
// it with the writer its name ends in; HTML pages are titled title. False when cancelled;
// throws when the file cannot be written, leaving any file of that name as it was.
bool ExportReportToFile(const QString& title,
                        const std::function<void(TReportWriter& writer)>& write);

// The list view behind every list and tree of the program's windows. Rows carry one value
// each and no texts: the window answers OnGetText whenever a text is painted, sorted,
// filtered, copied or exported. Setup() gives every list the same look and adds the "Copy
// Row", "Copy All" and "Save to File" commands to its context menu.
class TLazVirtualStringTree : public QTreeView {
    Q_OBJECT
public:
    explicit TLazVirtualStringTree(QWidget* parent = nullptr);
    ~TLazVirtualStringTree() override;

    // Once, after the window has made its columns and context menu.
    void Setup(TTreeSetupFlags flags);
    TTreeSetupFlags Flags() const { return fFlags; }

    // Columns; their display order and visibility are the header's.
    int AddColumn(const QString& text, int width,
                  Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter);
    int ColumnCount() const;
    TVirtualTreeColumn& Column(int index);
    void SetColumnVisible(int index, bool visible);
    bool IsColumnVisible(int index) const;
    // Visible columns by display position.
    QList<int> VisibleColumnsInDisplayOrder() const;

    // Rows.
    PVirtualNode AddChild(PVirtualNode parent = nullptr);
    // Removes a row with its children; OnFreeNode runs for each, children first.
    void DeleteNode(PVirtualNode node);
    // Removes every row (OnFreeNode for each). Windows that keep objects in rows call it
    // before they go; the tree's own destruction runs no handler.
    void Clear();
    // Rows added and sorted between them reach the view at once, at EndUpdate.
    void BeginUpdate();
    void EndUpdate();
    int RootNodeCount() const;
    int ChildCount(PVirtualNode parent) const;
    PVirtualNode Child(PVirtualNode parent, int index) const;
    static int Level(PVirtualNode node);
    QModelIndex IndexOf(PVirtualNode node, int column = 0) const;
    PVirtualNode NodeAt(const QModelIndex& index) const;

    bool Expanded(PVirtualNode node) const;
    void SetExpanded(PVirtualNode node, bool expanded);
    bool Selected(PVirtualNode node) const;
    void SetSelected(PVirtualNode node, bool selected);
    PVirtualNode FocusedNode() const;
    Qt::CheckState CheckState(PVirtualNode node) const { return node->CheckState; }
    void SetCheckState(PVirtualNode node, Qt::CheckState state);
    // Repaints after the window's data changed.
    void InvalidateNode(PVirtualNode node);
    void Invalidate();
    // Sorts again by the current sort column (after rows were added or changed).
    void Resort();

    // The row's value: an object reference or an integer of up to 64 bits.
    void SetNodeObject(PVirtualNode node, const void* object);
    void SetNodeValue(PVirtualNode node, uint64_t value);
    // Marks a row as having children that are added when it is expanded.
    void SetHasChildren(PVirtualNode node, bool value);
    void* GetNodeObject(PVirtualNode node) const;
    template <class T> T* GetNodeObject(PVirtualNode node) const {
        return static_cast<T*>(GetNodeObject(node));
    }
    uint64_t GetNodeValue(PVirtualNode node) const { return node->Data; }

    // Shows only rows with a column whose text contains text (any case); empty shows all.
    void ApplyFilter(const QString& text);

    // Rows in tree order: every selected row (collapsed ones included), and every shown
    // row (not filtered, all parents expanded and shown).
    std::vector<PVirtualNode> SelectedNodes() const;
    std::vector<PVirtualNode> ShownNodes() const;
    // Rows as tab-separated lines, each indented one blank per level; what the copy
    // commands put on the clipboard.
    QString RowsAsText(const std::vector<PVirtualNode>& nodes) const;
    QString CellText(PVirtualNode node, int column, TVSTTextType textType) const;

    // Paints a bar for value out of maximum into a cell, in shades of colour.
    static void DrawCellBar(QPainter& painter, const QRect& cell, uint64_t value, uint64_t maximum,
                            TColor colour, bool darkMode);
    // The same with the DarkMode setting.
    static void DrawCellBar(QPainter& painter, const QRect& cell, uint64_t value, uint64_t maximum,
                            TColor colour);

    // The context menu the window gives the tree; Setup adds the commands to it.
    void SetPopupMenu(QMenu* menu) { fPopupMenu = menu; }
    QMenu* PopupMenu() const { return fPopupMenu; }

    // The commands; null until they were added to a menu.
    QAction* acCopyRow = nullptr;
    QAction* acCopyAll = nullptr;
    QAction* acSaveToFile = nullptr;
    void CopyRow();
    void CopyAll();
    // Asks for a file and writes the shown rows into it as a report in the format its
    // name ends in. Throws when the file cannot be written.
    void SaveToFile();
    // The shown rows as one table "export": visible columns in display order, readable
    // texts for people's formats and raw ones for data formats, numbers as numbers.
    void WriteReport(TReportWriter& writer, const QString& caption) const;

    // Window events.
    std::function<QString(PVirtualNode node, int column, TVSTTextType textType)> OnGetText;
    // Negative, 0 or positive; without it rows compare by their ttNormal texts in natural order.
    std::function<int(PVirtualNode a, PVirtualNode b, int column)> OnCompareNodes;
    std::function<void(PVirtualNode node)> OnFreeNode;
    std::function<void(PVirtualNode node, int column)> OnNodeDblClick;
    std::function<void(PVirtualNode node)> OnChecked;
    std::function<void(QPainter& painter, PVirtualNode node, int column, const QRect& cell)>
        OnBeforeCellPaint;
    // Paints over a cell once its background and text are drawn.
    std::function<void(QPainter& painter, PVirtualNode node, int column, const QRect& cell)>
        OnAfterCellPaint;
    // The font and text colour of a cell, changed before it is painted.
    std::function<void(PVirtualNode node, int column, QFont& font, QColor& color)> OnPaintText;
    // The image shown before a cell's text; a null icon for none.
    std::function<QIcon(PVirtualNode node, int column)> OnGetImage;
    // A menu for the row under the mouse when the tree has no context menu of its own.
    std::function<QMenu*(PVirtualNode node, int column)> OnGetPopupMenu;
    // Runs on every resize, before the columns are fitted to the width.
    std::function<void()> OnResize;

    // Spreads the width beside a vertical scroll bar over the visible columns, each within
    // its minimum and maximum width.
    void FitColumns();
    // Whether a point of the viewport lies on the check box of a row.
    bool IsOnCheckBox(const QPoint& point) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void drawBranches(QPainter* painter, const QRect& rect,
                      const QModelIndex& index) const override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    friend class TVirtualTreeModel;

    void AddCommandsTo(QMenu& menu);
    QAction* AddCommand(QMenu& menu, const char* caption, void (TLazVirtualStringTree::*run)());
    void UpdateCommands();
    int Compare(PVirtualNode a, PVirtualNode b, int column) const;
    bool MatchesFilter(PVirtualNode node, const QString& text) const;
    // Visible columns in display order; column 0 alone for a tree without columns.
    QList<int> ExportColumns() const;
    void CollectShown(PVirtualNode parent, std::vector<PVirtualNode>& nodes) const;
    PVirtualNode RootNode() const;
    PVirtualNode ParentOrRoot(PVirtualNode parent) const;

    TVirtualTreeModel* fModel;
    TTreeSetupFlags fFlags;
    bool fMenuBuilt = false;
    bool fRightClickSelect = true;
    QMenu* fPopupMenu = nullptr;
    QMenu* fOwnPopupMenu = nullptr;
};
