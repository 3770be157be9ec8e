/*
 * Checks the THotKey shortcut field from outside, with no shared state between tests, since each
 * test builds its own widget. The parameterized cases set a shortcut, send one simulated keystroke
 * and compare the stored value. The text tests cover ShortcutText and the two key-code tables. The
 * focus tests show the field in a real window to check Tab and window shortcuts, and the paint
 * test reads the grabbed pixels of the field.
 */
#include "HotKey.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

// One key-press case: the shortcut set first, the key and modifiers pressed, and the value
// expected after. Name becomes the gtest case name, so it must be unique and hold only letters,
// digits and underscores.
struct TKeyCase {
    const char* Name;
    TShortCut Before;
    Qt::Key Key;
    Qt::KeyboardModifiers Modifiers;
    TShortCut After;
};

class HotKeyPress : public ::testing::TestWithParam<TKeyCase> {};

TEST_P(HotKeyPress, SetsTheExpectedShortcut) {
    const TKeyCase& c = GetParam();
    THotKey field;
    field.SetHotKey(c.Before);
    // keyClick delivers a press and a release straight to the field, so this field is never shown
    // or focused.
    QTest::keyClick(&field, c.Key, c.Modifiers);
    // On failure the actual value is also printed as shortcut text, which reads more easily than
    // the raw number.
    EXPECT_EQ(field.HotKey(), c.After) << THotKey::ShortcutText(field.HotKey()).toStdString();
}

// Shift+Delete is stored as a shortcut while a plain Delete clears it. Backspace on an empty value
// keeps it empty. A lone Shift press must leave Ctrl+U alone. The keypad flag must add no modifier
// bit, so keypad 5 gives the same value as Ctrl+5.
INSTANTIATE_TEST_SUITE_P(
    Keys, HotKeyPress,
    ::testing::Values(
        TKeyCase{"LetterAloneTakesCtrl", 0, Qt::Key_G, Qt::NoModifier, 16455},
        TKeyCase{"ShiftDeleteIsAShortcut", 0, Qt::Key_Delete, Qt::ShiftModifier, scShift | 0x2E},
        TKeyCase{"DeleteAloneClears", scCtrl | 'G', Qt::Key_Delete, Qt::NoModifier, 0},
        TKeyCase{"BackspaceOnEmptyStaysEmpty", 0, Qt::Key_Backspace, Qt::NoModifier, 0},
        TKeyCase{"ModifierAloneKeepsTheValue", scCtrl | 'U', Qt::Key_Shift, Qt::ShiftModifier,
                 scCtrl | 'U'},
        TKeyCase{"AllModifiers", 0, Qt::Key_F5,
                 Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier,
                 scShift | scCtrl | scAlt | scMeta | 0x74},
        TKeyCase{"KeypadFlagIsNoModifier", 0, Qt::Key_5, Qt::KeypadModifier, scCtrl | '5'}),
    [](const ::testing::TestParamInfo<TKeyCase>& param) { return std::string(param.param.Name); });

TEST(HotKeyText, NamesTheCombination) {
    EXPECT_EQ(THotKey::ShortcutText(scCtrl | scShift | 'G'), QStringLiteral("Ctrl+Shift+G"));
    EXPECT_EQ(THotKey::ShortcutText(scMeta | 'U'), QStringLiteral("Cmd+U"));
    EXPECT_EQ(THotKey::ShortcutText(scAlt | 0x2E), QStringLiteral("Alt+Del"));
    // No key means no text: an empty value and a value of only modifier bits both give an empty
    // string, not a bare "Ctrl+".
    EXPECT_EQ(THotKey::ShortcutText(0), QString());
    EXPECT_EQ(THotKey::ShortcutText(scCtrl), QString()) << "modifiers without a key";
}

TEST(HotKeyText, EveryNamedKeyCodeRoundTrips) {
    // Codes that QtKeyOfKeyCode maps to 0 have no Qt key and are skipped. Every other code must
    // come back unchanged through KeyCodeOfQtKey, so the two tables stay inverse for every named
    // key.
    for (int code = 1; code < 256; ++code) {
        const int key = QtKeyOfKeyCode(static_cast<uint8_t>(code));
        if (key != 0) {
            EXPECT_EQ(KeyCodeOfQtKey(key), code) << code;
        }
    }
}

TEST(HotKeyFocus, TabMovesOnWithoutChangingTheValue) {
    QWidget window;
    // The line edit after the field gives focus somewhere to go, so a Tab that moved focus shows
    // up in next->hasFocus().
    auto* layout = new QVBoxLayout(&window);
    auto* field = new THotKey(&window);
    auto* next = new QLineEdit(&window);
    layout->addWidget(field);
    layout->addWidget(next);
    field->SetHotKey(scCtrl | 'G');
    window.show();
    // The window is made active before focus is set, so that the hasFocus check below can report
    // true.
    QApplication::setActiveWindow(&window);
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Tab);
    EXPECT_EQ(field->HotKey(), scCtrl | 'G');
    EXPECT_TRUE(next->hasFocus());
}

TEST(HotKeyFocus, AWindowShortcutIsCapturedNotRun) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new THotKey(&window);
    layout->addWidget(field);
    QAction action(&window);
    // Ctrl+O is also a shortcut of an action on the window. The field must record the key, and the
    // action's trigger count must stay at 0.
    action.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    window.addAction(&action);
    int triggered = 0;
    QObject::connect(&action, &QAction::triggered, [&] { ++triggered; });
    window.show();
    QApplication::setActiveWindow(&window);
    field->setFocus();
    QTest::keyClick(field, Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(field->HotKey(), scCtrl | 'O');
    EXPECT_EQ(triggered, 0);
}

// Columns of the field's inside (within its frame) that hold a pixel other than the base
// colour, and the darkest grey among them.
struct TInk {
    // -1 in Left and Right means no ink was found. Darkest starts at 255, the lightest grey, so
    // any ink found lowers it.
    int Left = -1;
    int Right = -1;
    int Darkest = 255;
};

TInk InkOf(QWidget& field) {
    // Converting to RGB32 gives every pixel full alpha, so it can be compared with the palette's
    // rgb() value.
    const QImage image = field.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb base = field.palette().color(QPalette::Base).rgb();
    TInk ink;
    // Both loops skip the outermost pixel on every side, where the frame lies. Scanning columns in
    // the outer loop makes Left the first column with ink and Right the last.
    for (int x = 1; x < image.width() - 1; ++x)
        for (int y = 1; y < image.height() - 1; ++y) {
            const QRgb pixel = image.pixel(x, y);
            if (pixel == base)
                continue;
            ink.Left = ink.Left < 0 ? x : ink.Left;
            ink.Right = x;
            ink.Darkest = std::min(ink.Darkest, qGray(pixel));
        }
    return ink;
}

// The field shows the whole shortcut text, greyed while disabled, and nothing when empty.
TEST(HotKeyPaint, ShowsTheWholeShortcutTextGreyedWhenDisabled) {
    THotKey field;
    field.resize(160, 28);
    EXPECT_EQ(InkOf(field).Left, -1) << "an empty field shows no text";

    field.SetHotKey(scCtrl | 'G');
    const TInk enabled = InkOf(field);
    ASSERT_GE(enabled.Left, 0);
    const int textWidth =
        field.fontMetrics().horizontalAdvance(THotKey::ShortcutText(scCtrl | 'G'));
    // The inked span must match the font's advance for the whole text within 4 pixels, so elided
    // or clipped text fails. For example, an advance of 60 accepts a span of 56 to 64.
    EXPECT_NEAR(enabled.Right - enabled.Left + 1, textWidth, 4);

    field.setEnabled(false);
    const TInk disabled = InkOf(field);
    EXPECT_EQ(disabled.Left, enabled.Left);
    // The disabled text must start in the same column, and its darkest pixel must be more than 40
    // grey levels lighter than the enabled text's darkest pixel.
    EXPECT_GT(disabled.Darkest, enabled.Darkest + 40) << "disabled text is greyed";
}

} // namespace
