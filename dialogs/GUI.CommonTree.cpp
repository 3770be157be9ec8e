/*
 * A virtual string tree built on QTreeView. Nodes live in a tree of TVirtualNode owned by the
 * model, while texts, images, comparisons, painting tweaks and menus come from callback members on
 * the tree. TVirtualTreeModel maps nodes to Qt indexes through internal pointers, turns changes
 * made between BeginUpdate and EndUpdate into one reset, and passes nodes to OnFreeNode children
 * first. TTreeDelegate wraps the default cell painting between before and after callbacks. The
 * tree also fits columns to its width by sharing out spare pixels, draws proportional cell bars,
 * filters rows, and adds copy and save commands that export the shown rows through a report
 * writer.
 */
#include "GUI.CommonTree.h"

#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.Settings.h"
#include "General.NaturalSort.h"
#include "OSUtil.Linux.h"
#include "Reporting.HTML.h"
#include "Reporting.Writers.h"

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QSaveFile>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

namespace {

// Minimum header height in pixels, set in Setup.
constexpr int kHeaderHeight = 17;
// The expand button is 9 pixels square. Its strokes are inset 3 pixels at each end, so each stroke
// runs from left+3 to left+5, three pixels long.
constexpr int kButtonSize = 9;
constexpr int kButtonStrokeInset = 3;
// Percentages passed to DarkenColor or LightenColor: the smaller one for the bar's outline, the
// larger one for its fill.
constexpr int kBarPenPercent = 60;
constexpr int kBarFillPercent = 75;
constexpr qreal kBarRadius = 2;
// Captions and patterns alternate, separated by '|'. ExportReportToFile translates them part by
// part.
const QString kExportFilter =
    QStringLiteral("Plain text|*.txt|CSV|*.csv|HTML|*.htm|XML|*.xml|JSON|*.json");

bool IsBlankOrControl(QChar c) {
    // Code points 0 to 32: the space and all C0 control characters.
    return c.unicode() <= 32;
}

QString TrimmedRight(const QString& text) {
    qsizetype end = text.size();
    while (end > 0 && IsBlankOrControl(text[end - 1]))
        --end;
    return text.left(end);
}

// The whole text as an unsigned 64-bit decimal number.
std::optional<uint64_t> UnsignedNumber(const QString& text) {
    // Only unsigned decimal digits qualify, so signs, spaces and separators make the text stay
    // text.
    if (text.isEmpty() || !std::all_of(text.begin(), text.end(), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        }))
        return std::nullopt;
    bool ok = false;
    const uint64_t value = text.toULongLong(&ok);
    // A number above the 64-bit range makes toULongLong fail; for example, 18446744073709551616
    // gives nullopt.
    return ok ? std::optional(value) : std::nullopt;
}

[[noreturn]] void RaiseFileError(const QFileDevice& file) {
    // The message is the file name, a colon, and Qt's error text for the file.
    throw EVelquarError(file.fileName() + QStringLiteral(": ") + file.errorString());
}

// Trims both ends with the same rule as TrimmedRight, meaning only code points up to 32, rather
// than QString's Unicode whitespace.
QString Trimmed(const QString& text) {
    const QString right = TrimmedRight(text);
    qsizetype start = 0;
    while (start < right.size() && IsBlankOrControl(right[start]))
        ++start;
    return right.mid(start);
}

void Renumber(TVirtualNode& parent) {
    // Index must equal a node's position among its siblings, because IndexOf uses it as the row
    // number. Every sort or erase therefore renumbers.
    for (size_t i = 0; i < parent.Children.size(); ++i)
        parent.Children[i]->Index = static_cast<int>(i);
}

// Visits in pre-order, each parent before its children; the parent passed in is not visited
// itself.
template <class Visit> void ForEachNode(TVirtualNode& parent, const Visit& visit) {
    for (const auto& child : parent.Children) {
        visit(child.get());
        ForEachNode(*child, visit);
    }
}

// Children before their parent, so a handler never sees a row whose children are gone.
template <class Visit> void ForEachNodeChildrenFirst(TVirtualNode& parent, const Visit& visit) {
    for (const auto& child : parent.Children) {
        ForEachNodeChildrenFirst(*child, visit);
        visit(child.get());
    }
}

} // namespace

// The rows and columns of one tree; texts come from the tree's OnGetText.
class TVirtualTreeModel : public QAbstractItemModel {
public:
    // Parented to the tree, so Qt deletes the model together with the tree.
    explicit TVirtualTreeModel(TLazVirtualStringTree& tree)
        : QAbstractItemModel(&tree), fTree(tree) {}

    // An invisible node whose children are the top-level rows; an invalid index stands for it.
    TVirtualNode Root;
    std::vector<TVirtualTreeColumn> Columns;
    bool CheckBoxes = false;

    PVirtualNode NodeOf(const QModelIndex& index) const {
        // createIndex stores the node itself as the internal pointer, so this just reads it back.
        return index.isValid() ? static_cast<PVirtualNode>(index.internalPointer())
                               : const_cast<PVirtualNode>(&Root);
    }

    QModelIndex IndexOf(PVirtualNode node, int column) const {
        // The root maps to the invalid index. Any other node's row is its Index, so Index has to
        // be current.
        return node == &Root ? QModelIndex() : createIndex(node->Index, column, node);
    }

    // At least one column, so a tree without defined columns still shows column 0 with text from
    // OnGetText.
    int EffectiveColumnCount() const { return std::max<int>(1, static_cast<int>(Columns.size())); }

    QModelIndex index(int row, int column, const QModelIndex& parent) const override {
        const PVirtualNode node = NodeOf(parent);
        // Out-of-range rows or columns give an invalid index instead of reading past Children.
        if (row < 0 || row >= static_cast<int>(node->Children.size()) || column < 0 ||
            column >= EffectiveColumnCount())
            return {};
        return createIndex(row, column, node->Children[row].get());
    }

    QModelIndex parent(const QModelIndex& child) const override {
        if (!child.isValid())
            return {};
        return IndexOf(NodeOf(child)->Parent, 0);
    }

    int rowCount(const QModelIndex& parent) const override {
        // Only column 0 has children, as Qt's tree views expect.
        if (parent.column() > 0)
            return 0;
        return static_cast<int>(NodeOf(parent)->Children.size());
    }

    int columnCount(const QModelIndex&) const override { return EffectiveColumnCount(); }

    bool hasChildren(const QModelIndex& parent) const override {
        if (parent.column() > 0)
            return false;
        const PVirtualNode node = NodeOf(parent);
        // HasChildren lets a node show an expand button before any children have been added.
        return node->HasChildren || !node->Children.empty();
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid())
            return {};
        const PVirtualNode node = NodeOf(index);
        switch (role) {
        case Qt::DisplayRole:
            return fTree.CellText(node, index.column(), ttNormal);
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(AlignmentOf(index.column()));
        case Qt::DecorationRole:
            if (fTree.OnGetImage)
                return fTree.OnGetImage(node, index.column());
            return {};
        case Qt::CheckStateRole:
            // A check state is reported only for column 0, and only when check boxes are on.
            if (CheckBoxes && index.column() == 0)
                return node->CheckState;
            return {};
        default:
            return {};
        }
    }

    bool setData(const QModelIndex& index, const QVariant& value, int role) override {
        // Only check-state edits are accepted; all other editing is refused.
        if (!index.isValid() || role != Qt::CheckStateRole || !CheckBoxes)
            return false;
        SetCheckState(NodeOf(index), static_cast<Qt::CheckState>(value.toInt()));
        return true;
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        if (!index.isValid())
            return Qt::NoItemFlags;
        Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        if (CheckBoxes && index.column() == 0)
            result |= Qt::ItemIsUserCheckable;
        return result;
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || section < 0 ||
            section >= static_cast<int>(Columns.size()))
            return {};
        switch (role) {
        case Qt::DisplayRole:
            // Titles are translated each time the header asks, so they follow the current
            // language.
            return Language().Translate(Columns[section].Text);
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(AlignmentOf(section));
        case Qt::InitialSortOrderRole:
            return Qt::AscendingOrder;
        default:
            return {};
        }
    }

    void sort(int column, Qt::SortOrder order) override {
        if (column < 0 || column >= EffectiveColumnCount())
            return;
        // While an update is open, the reset at EndUpdate rebuilds the view anyway, so the layout
        // signals and the index remapping are skipped.
        if (fUpdating > 0) {
            SortChildren(Root, column, order);
            return;
        }
        Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        // Persistent indexes, such as the current and selected rows, are saved as nodes before
        // sorting. They are rebuilt afterwards from each node's new Index, so they stay on the
        // same rows.
        const QModelIndexList before = persistentIndexList();
        std::vector<PVirtualNode> nodes;
        for (const QModelIndex& index : before)
            nodes.push_back(NodeOf(index));
        SortChildren(Root, column, order);
        QModelIndexList after;
        for (size_t i = 0; i < nodes.size(); ++i)
            after.append(IndexOf(nodes[i], before[static_cast<qsizetype>(i)].column()));
        changePersistentIndexList(before, after);
        Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }

    // Rows added and sorted between them reach the view as one reset at the end.
    void BeginUpdate() {
        // Nested calls are counted, and only the outermost pair resets the model. Two BeginUpdate
        // calls followed by two EndUpdate calls give one beginResetModel and one endResetModel.
        if (fUpdating++ == 0)
            beginResetModel();
    }
    void EndUpdate() {
        if (--fUpdating == 0)
            endResetModel();
    }

    PVirtualNode AddChild(PVirtualNode parent) {
        const int row = static_cast<int>(parent->Children.size());
        // Inside an update no insert signals are sent; the final reset covers the new rows.
        if (fUpdating == 0)
            beginInsertRows(IndexOf(parent, 0), row, row);
        auto node = std::make_unique<TVirtualNode>();
        node->Parent = parent;
        // The new node is appended, so its Index is the old child count.
        node->Index = row;
        const PVirtualNode added = node.get();
        parent->Children.push_back(std::move(node));
        if (fUpdating == 0)
            endInsertRows();
        return added;
    }

    void DeleteNode(PVirtualNode node) {
        const PVirtualNode parent = node->Parent;
        // OnFreeNode sees the subtree children first and then the node itself, before the row is
        // removed.
        FreeNodes(*node);
        FreeNode(node);
        beginRemoveRows(IndexOf(parent, 0), node->Index, node->Index);
        // Erasing the owning pointer destroys the node and its subtree. Renumber then moves the
        // later siblings' Index down by one.
        parent->Children.erase(parent->Children.begin() + node->Index);
        Renumber(*parent);
        endRemoveRows();
    }

    void Clear() {
        // Wrapped in an update, so the view gets one reset. Every node is passed to OnFreeNode
        // before it is destroyed.
        BeginUpdate();
        FreeNodes(Root);
        Root.Children.clear();
        EndUpdate();
    }

    void SetCheckState(PVirtualNode node, Qt::CheckState state) {
        // Setting an unchanged state sends no signal and no OnChecked, so OnChecked fires only on
        // a real change.
        if (node->CheckState == state)
            return;
        node->CheckState = state;
        const QModelIndex index = IndexOf(node, 0);
        Q_EMIT dataChanged(index, index, {Qt::CheckStateRole});
        if (fTree.OnChecked)
            fTree.OnChecked(node);
    }

    void RowChanged(PVirtualNode node) {
        // Repaints the whole row, from column 0 to the last column.
        Q_EMIT dataChanged(IndexOf(node, 0), IndexOf(node, EffectiveColumnCount() - 1));
    }

    void ColumnsChanged() {
        // An empty reset makes the view ask again for the column count and the header data.
        beginResetModel();
        endResetModel();
    }

private:
    Qt::Alignment AlignmentOf(int column) const {
        // Columns beyond the defined list, such as the implicit single column, are aligned left
        // and centred vertically.
        if (column < static_cast<int>(Columns.size()))
            return Columns[column].Alignment;
        return Qt::AlignLeft | Qt::AlignVCenter;
    }

    void SortChildren(TVirtualNode& parent, int column, Qt::SortOrder order) {
        // A stable sort keeps equal rows in their current order. Descending order flips the test
        // instead of reversing the result, so ties keep their order in both directions.
        std::stable_sort(parent.Children.begin(), parent.Children.end(),
                         [&](const auto& a, const auto& b) {
                             const int result = fTree.Compare(a.get(), b.get(), column);
                             return order == Qt::AscendingOrder ? result < 0 : result > 0;
                         });
        Renumber(parent);
        // Each level is sorted, then the sort recurses into every child's children.
        for (const auto& child : parent.Children)
            SortChildren(*child, column, order);
    }

    void FreeNode(PVirtualNode node) {
        if (fTree.OnFreeNode)
            fTree.OnFreeNode(node);
    }

    void FreeNodes(TVirtualNode& parent) {
        // The root itself is never passed to OnFreeNode.
        ForEachNodeChildrenFirst(parent, [this](PVirtualNode node) { FreeNode(node); });
    }

    TLazVirtualStringTree& fTree;
    // How deeply BeginUpdate calls are nested; zero means changes are signalled row by row.
    int fUpdating = 0;
};

namespace {

// Paints cells without a focus rectangle, between the window's OnBeforeCellPaint and
// OnAfterCellPaint.
class TTreeDelegate : public QStyledItemDelegate {
public:
    // Parented to the tree, so it is deleted together with it.
    explicit TTreeDelegate(TLazVirtualStringTree& tree) : QStyledItemDelegate(&tree), fTree(tree) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        if (fTree.OnBeforeCellPaint) {
            // Save and restore let the callback change the pen, brush or clip without affecting
            // the default painting.
            painter->save();
            fTree.OnBeforeCellPaint(*painter, fTree.NodeAt(index), index.column(), option.rect);
            painter->restore();
        }
        // No focus rectangle, and the selection as visible when the tree loses the focus.
        QStyleOptionViewItem plain(option);
        plain.state &= ~QStyle::State_HasFocus;
        plain.state |= QStyle::State_Active;
        if (fTree.OnPaintText) {
            // OnPaintText can change this cell's font and text colour; the colour goes back into
            // the palette's Text role.
            QColor color = plain.palette.color(QPalette::Text);
            fTree.OnPaintText(fTree.NodeAt(index), index.column(), plain.font, color);
            plain.palette.setColor(QPalette::Text, color);
        }
        QStyledItemDelegate::paint(painter, plain, index);
        if (fTree.OnAfterCellPaint) {
            painter->save();
            // The after-paint callback gets the original cell rectangle, the same one the
            // before-paint callback got.
            fTree.OnAfterCellPaint(*painter, fTree.NodeAt(index), index.column(), option.rect);
            painter->restore();
        }
    }

    QRect CheckBoxRect(const QStyleOptionViewItem& option, const QModelIndex& index) const {
        QStyleOptionViewItem item(option);
        initStyleOption(&item, index);
        // Qt sets HasCheckIndicator only when the model returns check-state data, so cells without
        // a check box give an empty rectangle.
        if (!(item.features & QStyleOptionViewItem::HasCheckIndicator))
            return {};
        const QStyle* style = item.widget ? item.widget->style() : QApplication::style();
        return style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &item, item.widget);
    }

private:
    TLazVirtualStringTree& fTree;
};

} // namespace

// Shares delta out over the columns in rounds, clamping each column to its limits. A column that
// hits a limit drops out, and later rounds give what is left to the rest. Example: widths 100,100,
// minimums 50,50, maximums 120,200, delta 60. Round one offers 30 each: column 0 stops at 120,
// column 1 gets 130, and 10 is left. Round two gives column 1 140. The result is 120,140.
std::vector<int> DistributeWidth(std::vector<int> widths, const std::vector<int>& minWidths,
                                 const std::vector<int>& maxWidths, int delta) {
    std::vector<size_t> open(widths.size());
    std::iota(open.begin(), open.end(), size_t{0});
    while (delta != 0 && !open.empty()) {
        const int count = static_cast<int>(open.size());
        // Integer division truncates toward zero, so a negative delta gives a negative remainder.
        // With delta -5 over two columns, the first loses 3 and the second 2.
        const int share = delta / count;
        int extra = delta % count;
        std::vector<size_t> stillOpen;
        for (const size_t i : open) {
            int step = share;
            // The remainder goes out one pixel at a time to the first open columns of the round.
            if (extra != 0) {
                step += extra > 0 ? 1 : -1;
                extra += extra > 0 ? -1 : 1;
            }
            const int wanted = widths[i] + step;
            const int bounded =
                std::clamp(wanted, minWidths[i], std::max(minWidths[i], maxWidths[i]));
            delta -= bounded - widths[i];
            widths[i] = bounded;
            if (bounded == wanted)
                stillOpen.push_back(i);
        }
        // Ends a round in which no column closed and the share was zero. If every column has
        // closed, any leftover delta stays unspent.
        if (stillOpen.size() == open.size() && share == 0)
            break;
        open = std::move(stillOpen);
    }
    return widths;
}

QRect CellBarRect(const QRect& cell, uint64_t value, uint64_t maximum) {
    // The bar sits one pixel inside the cell on every side.
    const QRect inner = cell.adjusted(1, 1, -1, -1);
    if (value == 0 || inner.width() <= 0)
        return {};
    // A zero maximum draws a full bar, and values above the maximum are capped at full width. With
    // an inner width of 100, a value of 30 and a maximum of 120, the bar is 25 pixels wide.
    const double share = maximum == 0 ? 1.0 : std::min(1.0, double(value) / double(maximum));
    const int width = static_cast<int>(std::nearbyint(inner.width() * share));
    // Very small shares round to zero pixels, and then no bar is drawn.
    if (width <= 0)
        return {};
    return QRect(inner.left(), inner.top(), width, inner.height());
}

TLazVirtualStringTree::TLazVirtualStringTree(QWidget* parent)
    : QTreeView(parent), fModel(new TVirtualTreeModel(*this)) {
    setModel(fModel);
    setItemDelegate(new TTreeDelegate(*this));
    // Defaults until Setup runs: no editing, uniform rows, no root decoration, a hidden header,
    // and no sorted column (section -1).
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformRowHeights(true);
    setRootIsDecorated(false);
    setHeaderHidden(true);
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(true);
    header()->setSortIndicator(-1, Qt::AscendingOrder);
    // The copy and save commands' enabled state follows row insertions, removals, resets and
    // selection changes.
    for (const auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(fModel, signal, this, &TLazVirtualStringTree::UpdateCommands);
    connect(fModel, &QAbstractItemModel::modelReset, this, &TLazVirtualStringTree::UpdateCommands);
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TLazVirtualStringTree::UpdateCommands);
}

TLazVirtualStringTree::~TLazVirtualStringTree() = default;

void TLazVirtualStringTree::Setup(TTreeSetupFlags flags) {
    fFlags = flags;
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // Single selection keeps Qt's right-click behaviour. Multi-selection turns it off, and
    // mousePressEvent then handles right clicks.
    fRightClickSelect = true;

    fModel->CheckBoxes = flags.testFlag(sfCheckBoxes);
    setRootIsDecorated(flags.testFlag(sfTree));

    const bool sortable = flags.testFlag(sfSortableHeader);
    // The header is visible when it is sortable or when sfHeader asks for it.
    setHeaderHidden(!sortable && !flags.testFlag(sfHeader));
    header()->setSectionsClickable(sortable);
    header()->setSortIndicatorShown(sortable);
    setSortingEnabled(sortable);

    if (flags.testFlag(sfMultiSelect)) {
        setSelectionMode(QAbstractItemView::ExtendedSelection);
        fRightClickSelect = false;
    } else {
        setSelectionMode(QAbstractItemView::SingleSelection);
    }

    // A popup menu assigned before Setup gets the commands now; AddCommandsTo adds them at most
    // once per tree.
    if (fPopupMenu)
        AddCommandsTo(*fPopupMenu);
    header()->setMinimumHeight(kHeaderHeight);
    FitColumns();
}

int TLazVirtualStringTree::AddColumn(const QString& text, int width, Qt::Alignment alignment) {
    TVirtualTreeColumn column;
    column.Text = text;
    column.Alignment = alignment;
    fModel->Columns.push_back(column);
    // The reset lets the view know about the new column before its section is resized.
    fModel->ColumnsChanged();
    const int index = static_cast<int>(fModel->Columns.size()) - 1;
    // The new column's header section has the same index as its position in Columns.
    header()->resizeSection(index, width);
    return index;
}

int TLazVirtualStringTree::ColumnCount() const {
    return static_cast<int>(fModel->Columns.size());
}

TVirtualTreeColumn& TLazVirtualStringTree::Column(int index) {
    // at throws std::out_of_range for an index outside the columns.
    return fModel->Columns.at(static_cast<size_t>(index));
}

void TLazVirtualStringTree::SetColumnVisible(int index, bool visible) {
    header()->setSectionHidden(index, !visible);
    FitColumns();
}

bool TLazVirtualStringTree::IsColumnVisible(int index) const {
    return !header()->isSectionHidden(index);
}

QList<int> TLazVirtualStringTree::VisibleColumnsInDisplayOrder() const {
    QList<int> columns;
    // Walks visual positions and maps each one to its logical column, so moved sections are fitted
    // and exported in the order shown.
    for (int position = 0; position < ColumnCount(); ++position) {
        const int column = header()->logicalIndex(position);
        if (IsColumnVisible(column))
            columns.append(column);
    }
    return columns;
}

PVirtualNode TLazVirtualStringTree::AddChild(PVirtualNode parent) {
    // A null parent means a top-level node.
    return fModel->AddChild(ParentOrRoot(parent));
}

void TLazVirtualStringTree::DeleteNode(PVirtualNode node) {
    fModel->DeleteNode(node);
}

void TLazVirtualStringTree::Clear() {
    fModel->Clear();
}

void TLazVirtualStringTree::BeginUpdate() {
    fModel->BeginUpdate();
}

void TLazVirtualStringTree::EndUpdate() {
    fModel->EndUpdate();
}

int TLazVirtualStringTree::RootNodeCount() const {
    return ChildCount(nullptr);
}

int TLazVirtualStringTree::ChildCount(PVirtualNode parent) const {
    return static_cast<int>(ParentOrRoot(parent)->Children.size());
}

PVirtualNode TLazVirtualStringTree::Child(PVirtualNode parent, int index) const {
    return ParentOrRoot(parent)->Children.at(static_cast<size_t>(index)).get();
}

int TLazVirtualStringTree::Level(PVirtualNode node) {
    int level = 0;
    // Counts ancestors below the invisible root: a top-level node is level 0 and its child is
    // level 1.
    for (PVirtualNode parent = node->Parent; parent && parent->Parent; parent = parent->Parent)
        ++level;
    return level;
}

QModelIndex TLazVirtualStringTree::IndexOf(PVirtualNode node, int column) const {
    // A null node maps to the root and so to the invalid index.
    return fModel->IndexOf(ParentOrRoot(node), column);
}

PVirtualNode TLazVirtualStringTree::NodeAt(const QModelIndex& index) const {
    return index.isValid() ? fModel->NodeOf(index) : nullptr;
}

bool TLazVirtualStringTree::Expanded(PVirtualNode node) const {
    return isExpanded(IndexOf(node));
}

void TLazVirtualStringTree::SetExpanded(PVirtualNode node, bool expanded) {
    setExpanded(IndexOf(node), expanded);
}

bool TLazVirtualStringTree::Selected(PVirtualNode node) const {
    return selectionModel()->isSelected(IndexOf(node));
}

void TLazVirtualStringTree::SetSelected(PVirtualNode node, bool selected) {
    // The Rows flag makes the selection cover the whole row.
    selectionModel()->select(
        IndexOf(node), (selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) |
                           QItemSelectionModel::Rows);
}

PVirtualNode TLazVirtualStringTree::FocusedNode() const {
    return NodeAt(currentIndex());
}

void TLazVirtualStringTree::SetCheckState(PVirtualNode node, Qt::CheckState state) {
    fModel->SetCheckState(node, state);
}

void TLazVirtualStringTree::InvalidateNode(PVirtualNode node) {
    fModel->RowChanged(node);
}

void TLazVirtualStringTree::Invalidate() {
    viewport()->update();
}

void TLazVirtualStringTree::Resort() {
    const int column = header()->sortIndicatorSection();
    // Sorts again by the indicated column, but only when sorting is on and a column is indicated.
    if (isSortingEnabled() && column >= 0)
        fModel->sort(column, header()->sortIndicatorOrder());
}

void TLazVirtualStringTree::SetNodeObject(PVirtualNode node, const void* object) {
    // Data is one 64-bit slot shared by SetNodeObject and SetNodeValue, so a node holds either an
    // object pointer or a plain value, not both.
    node->Data = reinterpret_cast<uintptr_t>(object);
}

void TLazVirtualStringTree::SetHasChildren(PVirtualNode node, bool value) {
    node->HasChildren = value;
}

void TLazVirtualStringTree::SetNodeValue(PVirtualNode node, uint64_t value) {
    node->Data = value;
}

void* TLazVirtualStringTree::GetNodeObject(PVirtualNode node) const {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(node->Data));
}

void TLazVirtualStringTree::ApplyFilter(const QString& text) {
    // Repaints are paused while many rows change state. An empty text unhides every row. Otherwise
    // a row is hidden when no column contains the text, and hiding a parent hides its whole
    // subtree.
    setUpdatesEnabled(false);
    ForEachNode(*RootNode(), [&](PVirtualNode node) {
        node->Filtered = !text.isEmpty() && !MatchesFilter(node, text);
        // For a top-level node the parent is the root, which gives the invalid parent index that
        // setRowHidden expects.
        setRowHidden(node->Index, IndexOf(node->Parent), node->Filtered);
    });
    setUpdatesEnabled(true);
    UpdateCommands();
}

bool TLazVirtualStringTree::MatchesFilter(PVirtualNode node, const QString& text) const {
    for (int column = 0; column < fModel->EffectiveColumnCount(); ++column) {
        // Case-insensitive substring match over every model column, hidden ones included.
        if (CellText(node, column, ttNormal).contains(text, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

std::vector<PVirtualNode> TLazVirtualStringTree::SelectedNodes() const {
    std::vector<PVirtualNode> nodes;
    ForEachNode(*RootNode(), [&](PVirtualNode node) {
        // Pre-order traversal, so copied rows come out in tree order.
        if (Selected(node))
            nodes.push_back(node);
    });
    return nodes;
}

std::vector<PVirtualNode> TLazVirtualStringTree::ShownNodes() const {
    std::vector<PVirtualNode> nodes;
    CollectShown(RootNode(), nodes);
    return nodes;
}

void TLazVirtualStringTree::CollectShown(PVirtualNode parent,
                                         std::vector<PVirtualNode>& nodes) const {
    for (const auto& child : parent->Children) {
        // Filtered nodes are skipped together with their subtrees; children of collapsed nodes are
        // skipped too.
        if (child->Filtered)
            continue;
        nodes.push_back(child.get());
        if (Expanded(child.get()))
            CollectShown(child.get(), nodes);
    }
}

QString TLazVirtualStringTree::RowsAsText(const std::vector<PVirtualNode>& nodes) const {
    QStringList lines;
    for (const PVirtualNode node : nodes) {
        // Each row is indented one space per level, and each cell is followed by a tab. Trailing
        // blanks are cut per line, so a level-1 row with cells a and b becomes " a<tab>b".
        QString line(Level(node), QLatin1Char(' '));
        for (int column = 0; column < fModel->EffectiveColumnCount(); ++column)
            line += CellText(node, column, ttExport) + QLatin1Char('\t');
        lines.append(TrimmedRight(line));
    }
    // Trimming the whole text also removes the first line's indentation.
    return Trimmed(lines.join(QLatin1Char('\n')));
}

QString TLazVirtualStringTree::CellText(PVirtualNode node, int column,
                                        TVSTTextType textType) const {
    // Without OnGetText every cell is empty.
    return OnGetText ? OnGetText(node, column, textType) : QString();
}

int TLazVirtualStringTree::Compare(PVirtualNode a, PVirtualNode b, int column) const {
    if (OnCompareNodes)
        return OnCompareNodes(a, b, column);
    // Without OnCompareNodes, cells are compared in natural order using their normal text.
    return CompareTextNatural(CellText(a, column, ttNormal), CellText(b, column, ttNormal));
}

void TLazVirtualStringTree::DrawCellBar(QPainter& painter, const QRect& cell, uint64_t value,
                                        uint64_t maximum, TColor colour, bool darkMode) {
    const QRect bar = CellBarRect(cell, value, maximum);
    // No bar is drawn for a value of zero, a cell too small, or a width that rounds to zero.
    if (bar.isEmpty())
        return;
    // Dark mode darkens the colour and light mode lightens it, keeping the bar subtle against
    // either background.
    const auto shade = darkMode ? DarkenColor : LightenColor;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(ToQColor(shade(colour, kBarPenPercent)));
    painter.setBrush(ToQColor(shade(colour, kBarFillPercent)));
    // The pen draws on the right and bottom edges of the rectangle it is given.
    painter.drawRoundedRect(bar.adjusted(0, 0, -1, -1), kBarRadius, kBarRadius);
    painter.restore();
}

void TLazVirtualStringTree::DrawCellBar(QPainter& painter, const QRect& cell, uint64_t value,
                                        uint64_t maximum, TColor colour) {
    DrawCellBar(painter, cell, value, maximum, colour, TSettings::Instance().DarkMode);
}

void TLazVirtualStringTree::AddCommandsTo(QMenu& menu) {
    if (fMenuBuilt)
        return;
    // A separator is added only when the menu already has visible items other than separators, so
    // the commands never come first after a separator.
    if (fFlags & (sfCopyCommands | sfSaveCommand)) {
        const auto actions = menu.actions();
        if (std::any_of(actions.begin(), actions.end(),
                        [](const QAction* a) { return a->isVisible() && !a->isSeparator(); }))
            menu.addSeparator();
    }
    if (fFlags.testFlag(sfCopyCommands)) {
        acCopyRow = AddCommand(menu, "Copy Row", &TLazVirtualStringTree::CopyRow);
        acCopyAll = AddCommand(menu, "Copy All", &TLazVirtualStringTree::CopyAll);
    }
    if (fFlags.testFlag(sfSaveCommand))
        acSaveToFile = AddCommand(menu, "Save to File", &TLazVirtualStringTree::SaveToFile);
    connect(&menu, &QMenu::aboutToShow, this, &TLazVirtualStringTree::UpdateCommands);
    fMenuBuilt = true;
    UpdateCommands();
}

QAction* TLazVirtualStringTree::AddCommand(QMenu& menu, const char* caption,
                                           void (TLazVirtualStringTree::*run)()) {
    auto* action = new QAction(Language().Translate(QString::fromLatin1(caption)), this);
    connect(action, &QAction::triggered, this,
            [this, run] { Guarded([this, run] { (this->*run)(); }); });
    menu.addAction(action);
    return action;
}

void TLazVirtualStringTree::UpdateCommands() {
    const bool hasRows = RootNodeCount() > 0;
    if (acCopyRow)
        acCopyRow->setEnabled(selectionModel()->hasSelection());
    if (acCopyAll)
        acCopyAll->setEnabled(hasRows);
    if (acSaveToFile)
        acSaveToFile->setEnabled(hasRows);
}

void TLazVirtualStringTree::CopyRow() {
    QApplication::clipboard()->setText(RowsAsText(SelectedNodes()));
}

void TLazVirtualStringTree::CopyAll() {
    QApplication::clipboard()->setText(RowsAsText(ShownNodes()));
}

bool ExportReportToFile(const QString& title,
                        const std::function<void(TReportWriter& writer)>& write) {
    QString fileName;
    // The filter is translated part by part at each '|'.
    if (!SelectFile(fileName, Language().TranslateDelimited(kExportFilter, QLatin1Char('|')),
                    QStringLiteral(".txt"), {}, {}, true))
        return false;
    // Written beside and put in place only when complete: a failed export never leaves a
    // half-written file in place of the one chosen.
    QSaveFile file(fileName);
    // QSaveFile writes to a temporary file next to the target and replaces the target only when
    // commit succeeds.
    if (!file.open(QIODevice::WriteOnly))
        RaiseFileError(file);
    HTMLPageTitle = title;
    const std::unique_ptr<TReportWriter> writer = CreateReportWriterForFile(fileName, file);
    write(*writer);
    // Finish runs before commit so the writer's last output goes into the file. If writing throws,
    // commit never happens and the chosen file is not replaced.
    writer->Finish();
    if (!file.commit())
        RaiseFileError(file);
    return true;
}

void TLazVirtualStringTree::SaveToFile() {
    // The caption is the window's title, or empty when the tree is itself the window.
    const QString title = window() == this ? QString() : window()->windowTitle();
    ExportReportToFile(title, [&](TReportWriter& writer) { WriteReport(writer, title); });
}

void TLazVirtualStringTree::WriteReport(TReportWriter& writer, const QString& caption) const {
    const QList<int> columns = ExportColumns();
    QStringList titles;
    for (const int column : columns)
        titles.append(ColumnCount() > 0 ? Language().Translate(fModel->Columns[column].Text)
                                        : QString());
    writer.BeginTable(QStringLiteral("export"), caption);
    writer.WriteHeader(titles);
    // Writers meant for people get display text; the others get raw text.
    const TVSTTextType kind = writer.HumanReadable() ? ttExport : ttExportRaw;
    for (const PVirtualNode node : ShownNodes()) {
        writer.BeginRow();
        for (const int column : columns) {
            const QString text = CellText(node, column, kind);
            // Cells made only of digits are written as numbers; all other cells are written as
            // text.
            if (const auto number = UnsignedNumber(text))
                writer.WriteQWord(*number);
            else
                writer.WriteValue(text);
        }
        writer.EndRow();
    }
    writer.EndTable();
}

QList<int> TLazVirtualStringTree::ExportColumns() const {
    // With no columns defined, column 0 is exported, matching the implicit single column.
    return ColumnCount() > 0 ? VisibleColumnsInDisplayOrder() : QList<int>{0};
}

void TLazVirtualStringTree::FitColumns() {
    const QList<int> columns = VisibleColumnsInDisplayOrder();
    if (columns.isEmpty())
        return;
    // The scroll bar's width is always kept free, so columns do not overflow when a vertical
    // scroll bar appears.
    const int clientWidth =
        contentsRect().width() - style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    std::vector<int> widths, minWidths, maxWidths;
    int total = 0;
    for (const int column : columns) {
        minWidths.push_back(Column(column).MinWidth);
        maxWidths.push_back(Column(column).MaxWidth);
        // Each current width is first raised to its column's minimum.
        widths.push_back(std::max(header()->sectionSize(column), minWidths.back()));
        total += widths.back();
    }
    const std::vector<int> fitted =
        DistributeWidth(widths, minWidths, maxWidths, clientWidth - total);
    for (qsizetype i = 0; i < columns.size(); ++i)
        header()->resizeSection(columns[i], fitted[static_cast<size_t>(i)]);
}

bool TLazVirtualStringTree::IsOnCheckBox(const QPoint& point) const {
    const QModelIndex index = indexAt(point);
    if (!index.isValid())
        return false;
    QStyleOptionViewItem option;
    // The option is built the same way the view builds it for painting, so the check box rectangle
    // matches the drawn one.
    initViewItemOption(&option);
    option.rect = visualRect(index);
    // The constructor installs a TTreeDelegate, and this cast relies on that delegate still being
    // installed.
    const auto* delegate = static_cast<const TTreeDelegate*>(itemDelegate());
    return delegate->CheckBoxRect(option, index).contains(point);
}

void TLazVirtualStringTree::resizeEvent(QResizeEvent* event) {
    QTreeView::resizeEvent(event);
    // OnResize runs first, so any column changes it makes are fitted too.
    Guarded([this] {
        if (OnResize)
            OnResize();
        FitColumns();
    });
}

void TLazVirtualStringTree::showEvent(QShowEvent* event) {
    QTreeView::showEvent(event);
    // Titles are translated and the font is final by now.
    FitColumns();
}

void TLazVirtualStringTree::changeEvent(QEvent* event) {
    QTreeView::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        FitColumns();
}

void TLazVirtualStringTree::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = fPopupMenu;
    // A fixed popup menu wins. Without one, OnGetPopupMenu may supply a menu for the clicked cell.
    if (!menu && OnGetPopupMenu) {
        const QModelIndex index = indexAt(event->pos());
        menu = OnGetPopupMenu(NodeAt(index), index.column());
    }
    // Otherwise, when copy or save commands are wanted, a menu of the tree's own is made once and
    // reused.
    if (!menu && (fFlags & (sfCopyCommands | sfSaveCommand))) {
        if (!fOwnPopupMenu) {
            fOwnPopupMenu = new QMenu(this);
            AddCommandsTo(*fOwnPopupMenu);
        }
        menu = fOwnPopupMenu;
    }
    if (menu)
        menu->popup(event->globalPos());
}

void TLazVirtualStringTree::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton && !fRightClickSelect) {
        // The menu acts on the selection the click is in, else on the row clicked alone.
        const QModelIndex index = indexAt(event->position().toPoint());
        if (index.isValid())
            selectionModel()->setCurrentIndex(index, selectionModel()->isSelected(index)
                                                         ? QItemSelectionModel::NoUpdate
                                                         : QItemSelectionModel::ClearAndSelect |
                                                               QItemSelectionModel::Rows);
        event->accept();
        return;
    }
    QTreeView::mousePressEvent(event);
}

void TLazVirtualStringTree::mouseDoubleClickEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    const QModelIndex index = indexAt(point);
    // The index is taken before the base handler runs, because the base handler may expand or
    // collapse the row.
    QTreeView::mouseDoubleClickEvent(event);
    // A double click on the check box does not trigger OnNodeDblClick.
    if (index.isValid() && !IsOnCheckBox(point) && OnNodeDblClick)
        Guarded([&] { OnNodeDblClick(NodeAt(index), index.column()); });
}

void TLazVirtualStringTree::drawBranches(QPainter* painter, const QRect& rect,
                                         const QModelIndex& index) const {
    // The branch area is filled with the highlight colour, so a selected row looks highlighted
    // across its indentation too.
    if (selectionModel()->isSelected(index))
        painter->fillRect(rect, palette().brush(QPalette::Active, QPalette::Highlight));
    const int step = indentation();
    // No button is drawn for a row without children, counting the HasChildren flag, or when the
    // area is narrower than one step.
    if (!model()->hasChildren(index) || rect.width() < step)
        return;
    // The button stands in the middle of the row's own indentation step.
    const int stepLeft = isRightToLeft() ? rect.left() : rect.right() + 1 - step;
    const QRect button(stepLeft + (step - kButtonSize) / 2,
                       rect.top() + (rect.height() - kButtonSize) / 2, kButtonSize, kButtonSize);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setPen(QColor(128, 128, 128));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(button.adjusted(0, 0, -1, -1));
    const int middleY = button.top() + kButtonSize / 2;
    const int middleX = button.left() + kButtonSize / 2;
    painter->drawLine(button.left() + kButtonStrokeInset, middleY,
                      button.right() - kButtonStrokeInset, middleY);
    // The horizontal stroke is always drawn, and a collapsed row adds the vertical one, which
    // turns the minus into a plus.
    if (!isExpanded(index))
        painter->drawLine(middleX, button.top() + kButtonStrokeInset, middleX,
                          button.bottom() - kButtonStrokeInset);
    painter->restore();
}

PVirtualNode TLazVirtualStringTree::RootNode() const {
    // The root is part of the model, so it is never null and lives as long as the tree.
    return &fModel->Root;
}

PVirtualNode TLazVirtualStringTree::ParentOrRoot(PVirtualNode parent) const {
    return parent ? parent : RootNode();
}
