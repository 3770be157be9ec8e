#pragma once

#include "Core.Common.h"

#include <QStringList>
#include <QWidget>

#include <vector>

// A row of items of which exactly one is selected; a press on another item selects it and
// fires OnClick.
class TStateSwitch : public QWidget {
    Q_OBJECT
public:
    explicit TStateSwitch(QWidget* parent = nullptr);

    QStringList Items() const { return fItems; }
    void SetItems(const QStringList& items);
    int ItemIndex() const { return fItemIndex; }
    // Raises "Invalid item index" outside the items; does not fire OnClick.
    void SetItemIndex(int index);

    TColor BorderColor;
    int BorderWidth = 2;
    std::function<void()> OnClick;

    // The parts of a client rectangle for count items; empty when a part would be narrower
    // than one pixel.
    static std::vector<QRect> ItemRects(const QRect& client, int count, int borderWidth);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QStringList fItems;
    int fItemIndex = 0;
    std::vector<QRect> fItemRects;
};
