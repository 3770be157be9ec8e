/*
 * Draws a bordered row of equal-width parts, one per item, with the selected item highlighted, and
 * lets a left press on another part select it. paintEvent works out the part rectangles from the
 * current size and keeps them in fItemRects, which mousePressEvent then hit-tests, so a press
 * always maps to what was last painted. SetItems and SetItemIndex only store their value and
 * schedule a repaint. OnClick is run only from the mouse path, through Guarded, so an exception it
 * raises goes to the exception handler instead of the event loop.
 */
#include "Graphics.StateSwitch.h"

#include "Core.Color.h"

#include <QMouseEvent>
#include <QPainter>

TStateSwitch::TStateSwitch(QWidget* parent)
    : QWidget(parent), BorderColor(ColorToRGB(clWindowText)) {}

void TStateSwitch::SetItems(const QStringList& items) {
    fItems = items;
    update();
}

void TStateSwitch::SetItemIndex(int index) {
    // An index equal to the current one returns before the range check, so it is accepted even
    // when the item list no longer reaches it, for example the default 0 with no items.
    if (index == fItemIndex)
        return;
    if (index < 0 || index >= fItems.size())
        throw EVelquarError(QStringLiteral("Invalid item index"));
    fItemIndex = index;
    update();
}

std::vector<QRect> TStateSwitch::ItemRects(const QRect& client, int count, int borderWidth) {
    if (count <= 0)
        return {};
    // The area is inset by the border on each side, plus one more pixel on the left and top. For a
    // 100 by 20 client with border 2, the area runs from x 3 to 97, which is 95 pixels wide and 15
    // high.
    const QRect area =
        client.adjusted(1 + borderWidth, 1 + borderWidth, -borderWidth, -borderWidth);
    const int width = area.width() / count;
    // An area narrower than count pixels gives no parts, so nothing is painted inside the border
    // and no press can hit an item.
    if (width < 1)
        return {};
    std::vector<QRect> rects;
    for (int i = 0; i < count; ++i) {
        QRect part(area.left() + i * width, area.top(), width, area.height());
        // The last part takes the remainder of the integer division. With 95 pixels and 3 items,
        // the parts start at 3, 34 and 65; the first two are 31 wide and the last is 33.
        if (i == count - 1)
            part.setRight(area.right());
        rects.push_back(part);
    }
    return rects;
}

void TStateSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(QPen(ToQColor(BorderColor), BorderWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect().adjusted(1, 1, -1, -1));
    // The rectangles are rebuilt on every paint, so hit-testing follows resizes and item changes
    // once they have been painted.
    fItemRects = ItemRects(rect(), static_cast<int>(fItems.size()), BorderWidth);
    for (size_t i = 0; i < fItemRects.size(); ++i) {
        const bool selected = static_cast<int>(i) == fItemIndex;
        const QRect& part = fItemRects[i];
        painter.fillRect(part, palette().color(selected ? QPalette::Highlight : QPalette::Window));
        painter.setPen(
            palette().color(selected ? QPalette::HighlightedText : QPalette::WindowText));
        // Text longer than its part is cut with an ellipsis at the right, so it never spills into
        // a neighbour.
        const QString text = painter.fontMetrics().elidedText(fItems[static_cast<qsizetype>(i)],
                                                              Qt::ElideRight, part.width());
        painter.drawText(part, Qt::AlignCenter | Qt::TextSingleLine, text);
    }
}

void TStateSwitch::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    for (size_t i = 0; i < fItemRects.size(); ++i) {
        // The already selected part is skipped, so pressing it neither fires OnClick nor repaints.
        if (static_cast<int>(i) == fItemIndex ||
            !fItemRects[i].contains(event->position().toPoint()))
            continue;
        // The index is set before OnClick runs, so the handler reads the new selection through
        // ItemIndex.
        fItemIndex = static_cast<int>(i);
        if (OnClick)
            Guarded(OnClick);
        update();
        return;
    }
}
