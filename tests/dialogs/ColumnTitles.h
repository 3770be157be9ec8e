#pragma once
// How the columns of a list fit its width in every built-in language.
#include "Core.Lang.h"
#include "GUI.CommonTree.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QStyle>
#include <gtest/gtest.h>

// The room a column's title takes: its text in the header's font between the header's margins.
inline int TitleWidth(const TLazVirtualStringTree& tree, int column) {
    const QString title = tree.model()->headerData(column, Qt::Horizontal).toString();
    const int margin =
        tree.header()->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, tree.header());
    return QFontMetrics(tree.header()->font()).horizontalAdvance(title) + 2 * margin;
}

// Opens the window in each built-in language, as it opens after a switch, and expects the
// shown columns of the list to fill its width beside a vertical scroll bar, each within its
// own minimum and maximum width; English is current again afterwards.
inline void ExpectColumnsFillTheWidthInEveryLanguage(QWidget& window, TLazVirtualStringTree& tree) {
    for (const QString& name : Language().GetLanguageNames()) {
        Language().SetLanguage(name);
        window.hide();
        window.show();
        const int scrollBar = tree.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &tree);
        int filled = 0;
        for (const int column : tree.VisibleColumnsInDisplayOrder()) {
            const int width = tree.header()->sectionSize(column);
            EXPECT_GE(width, tree.Column(column).MinWidth) << name.toStdString();
            EXPECT_LE(width, tree.Column(column).MaxWidth) << name.toStdString();
            filled += width;
        }
        EXPECT_EQ(filled, tree.contentsRect().width() - scrollBar) << name.toStdString();
    }
    Language().SetLanguage(QStringLiteral("English"));
    window.hide();
}
