#include "Core.Dialogs.h"
#include "GUI.ProgramLooks.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <gtest/gtest.h>

namespace {

TEST(ProgramLooks, FormsScaleOnlyAbove120PixelsPerInch) {
    // 120 is the last value without scaling and 121 the first with it.
    for (const auto& [ppi, scaled] :
         {std::pair{72, false}, {96, false}, {120, false}, {121, true}, {144, true}, {192, true}})
        EXPECT_EQ(FormScalingOn(ppi), scaled) << ppi;
}

TEST(ProgramLooks, ReadsXftDpiAsQtDoes) {
    // Not accepted: an empty text, keys that only look alike ("Xft.dpix", "*.dpi"), zero and a
    // fractional value. Spaces instead of a tab are accepted, and so is a missing line end.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"Xft.dpi:\t120\n", 120},
        {"Xcursor.size:\t24\nXft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 144},
        {"Xft.dpi: 121", 121},
        {"", std::nullopt},
        {"Xft.dpix:\t120\n*.dpi:\t120\n", std::nullopt},
        {"Xft.dpi:\t0\n", std::nullopt},
        {"Xft.dpi:\t96.5\n", std::nullopt},
    };
    for (const auto& [resources, dpi] : cases)
        EXPECT_EQ(XftDpiOf(resources), dpi) << resources;
}

// A desktop theme that asks for glyphs on dialog buttons, as Qt's X platform does.
class TGlyphDesktopStyle : public QProxyStyle {
public:
    // Every other hint comes from Fusion, so only the button icon hint differs from the normal
    // look.
    TGlyphDesktopStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// Buttons of a message box and of a button box: "text: glyph" for each.
QStringList ButtonGlyphs() {
    QStringList glyphs;
    const auto note = [&](const QList<QAbstractButton*>& buttons) {
        for (QAbstractButton* button : buttons)
            glyphs << button->text() + (button->icon().isNull() ? ": none" : ": glyph");
    };
    // An OK/Cancel message box gives two buttons and the button box three, which is why five
    // entries are expected below.
    note(NewMessageBox(TMessageBoxKind::mbOkCancel, QStringLiteral("Sure?"))->buttons());
    QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    note(box.buttons());
    return glyphs;
}

TEST(ProgramLooks, DialogButtonsShowNoGlyphsWhateverTheDesktopAsks) {
    // QApplication takes ownership of the style passed in.
    QApplication::setStyle(new TGlyphDesktopStyle);
    // Without this check, the expectation of no glyphs below could pass even if the style never
    // asked for them.
    ASSERT_TRUE(ButtonGlyphs().join(u' ').contains(QStringLiteral("glyph")))
        << "the stand-in desktop gives glyphs";
    HideButtonGlyphs();
    const QStringList glyphs = ButtonGlyphs();
    ASSERT_EQ(glyphs.size(), 5);
    for (const QString& glyph : glyphs)
        EXPECT_TRUE(glyph.endsWith(QStringLiteral(": none"))) << glyph.toStdString();
    // The style is set back to Fusion so that later tests in the same process do not inherit the
    // glyph style.
    QApplication::setStyle(QStringLiteral("Fusion"));
}

} // namespace
