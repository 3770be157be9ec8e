#pragma once
// Whether the columns of a list hold their translated titles in every built-in language.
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

// Opens the window in each built-in language, as it opens after a switch, and expects every
// shown column of the list to be as wide as its title; English is current again afterwards.
inline void ExpectColumnsHoldTheirTitlesInEveryLanguage(QWidget& window,
                                                        TLazVirtualStringTree& tree) {
    for (const QString& name : Language().GetLanguageNames()) {
        Language().SetLanguage(name);
        window.hide();
        window.show();
        for (const int column : tree.VisibleColumnsInDisplayOrder()) {
            EXPECT_GE(tree.header()->sectionSize(column), TitleWidth(tree, column))
                << name.toStdString() << ": "
                << tree.model()->headerData(column, Qt::Horizontal).toString().toStdString();
        }
    }
    Language().SetLanguage(QStringLiteral("English"));
    window.hide();
}
