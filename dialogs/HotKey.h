#pragma once

#include <QWidget>

#include <cstdint>

// A shortcut word: the key code in the low byte plus these modifier bits; 0 is none.
using TShortCut = uint16_t;
constexpr TShortCut scShift = 0x2000;
constexpr TShortCut scCtrl = 0x4000;
constexpr TShortCut scAlt = 0x8000;
constexpr TShortCut scMeta = 0x1000;

// The key code of a shortcut word for a Qt key; 0 when the key has none.
uint8_t KeyCodeOfQtKey(int key);
// The Qt key of a shortcut word's key code; 0 when it names no key.
int QtKeyOfKeyCode(uint8_t keyCode);
// The key code with the modifier bits of the pressed Shift, Ctrl, Alt and Meta keys.
TShortCut ShortCutOf(uint8_t keyCode, Qt::KeyboardModifiers modifiers);

// An input field that captures a keyboard shortcut: focus it and press the combination.
// A key pressed without modifiers is taken with Ctrl; Backspace or Delete alone clears it.
// Tab, with or without modifiers, is left to the window (focus, tab pages).
class THotKey : public QWidget {
    Q_OBJECT
public:
    explicit THotKey(QWidget* parent = nullptr);

    TShortCut HotKey() const { return fHotKey; }
    void SetHotKey(TShortCut value);

    // The shortcut's text, for example "Ctrl+Shift+G", with "Cmd+" for the Meta key; empty
    // when it names no key.
    static QString ShortcutText(TShortCut shortCut);

    QSize sizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    TShortCut fHotKey = 0;
};
