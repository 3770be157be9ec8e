/*
 * Converts between Qt key values and the one-byte key codes kept in shortcut words, and provides a
 * field that records a pressed key combination as such a word. keyPressEvent maps the key through
 * KeyCodeOfQtKey and ShortCutOf, and keeps the result only when ShortcutText can name it;
 * ShortcutText maps the code back through QtKeyOfKeyCode, so only codes that survive the round
 * trip are stored. paintEvent shows the same text. event() claims every combination but Tab before
 * window shortcuts can act on it.
 */
#include "HotKey.h"

#include <QKeyEvent>
#include <QKeySequence>
#include <QPainter>
#include <QRegularExpression>
#include <QStyle>

#include <array>
#include <utility>

namespace {

// Left padding of the shortcut text; sizeHint also adds it on both sides and above and below.
constexpr int kTextIndent = 5;
// X position of the one-pixel caret bar drawn while the field has focus.
constexpr int kCaretLeft = 2;

// Key codes that are not letters or digits (which equal their Qt keys), with their Qt keys.
// A key code may appear with several Qt keys (the shifted symbols of a US keyboard); the
// first one names it.
constexpr std::array<std::pair<uint8_t, int>, 60> kKeyCodes = {{
    {0x08, Qt::Key_Backspace},    {0x09, Qt::Key_Tab},        {0x0D, Qt::Key_Return},
    {0x0D, Qt::Key_Enter},        {0x13, Qt::Key_Pause},      {0x1B, Qt::Key_Escape},
    {0x20, Qt::Key_Space},        {0x21, Qt::Key_PageUp},     {0x22, Qt::Key_PageDown},
    {0x23, Qt::Key_End},          {0x24, Qt::Key_Home},       {0x25, Qt::Key_Left},
    {0x26, Qt::Key_Up},           {0x27, Qt::Key_Right},      {0x28, Qt::Key_Down},
    {0x2C, Qt::Key_Print},        {0x2D, Qt::Key_Insert},     {0x2E, Qt::Key_Delete},
    {0x6A, Qt::Key_Asterisk},     {0x6B, Qt::Key_Plus},       {0x6D, Qt::Key_Minus},
    {0x6F, Qt::Key_Slash},        {0xBA, Qt::Key_Semicolon},  {0xBA, Qt::Key_Colon},
    {0xBB, Qt::Key_Equal},        {0xBC, Qt::Key_Comma},      {0xBC, Qt::Key_Less},
    {0xBE, Qt::Key_Period},       {0xBE, Qt::Key_Greater},    {0xBF, Qt::Key_Question},
    {0xC0, Qt::Key_QuoteLeft},    {0xC0, Qt::Key_AsciiTilde}, {0xDB, Qt::Key_BracketLeft},
    {0xDB, Qt::Key_BraceLeft},    {0xDC, Qt::Key_Backslash},  {0xDC, Qt::Key_Bar},
    {0xDD, Qt::Key_BracketRight}, {0xDD, Qt::Key_BraceRight}, {0xDE, Qt::Key_Apostrophe},
    {0xDE, Qt::Key_QuoteDbl},     {0x31, Qt::Key_Exclam},     {0x32, Qt::Key_At},
    {0x33, Qt::Key_NumberSign},   {0x34, Qt::Key_Dollar},     {0x35, Qt::Key_Percent},
    {0x36, Qt::Key_AsciiCircum},  {0x37, Qt::Key_Ampersand},  {0x38, Qt::Key_Asterisk},
    {0x39, Qt::Key_ParenLeft},    {0x30, Qt::Key_ParenRight}, {0xBD, Qt::Key_Underscore},
    {0x90, Qt::Key_NumLock},      {0x91, Qt::Key_ScrollLock}, {0x14, Qt::Key_CapsLock},
    {0x5D, Qt::Key_Menu},         {0xA6, Qt::Key_Back},       {0xA7, Qt::Key_Forward},
    {0xAD, Qt::Key_VolumeMute},   {0xAE, Qt::Key_VolumeDown}, {0xAF, Qt::Key_VolumeUp},
}};

// The function keys map to consecutive codes starting at kF1, one per key, for kFunctionKeys keys;
// for example Key_F5 maps to kF1 + 4.
constexpr uint8_t kF1 = 0x70;
constexpr int kFunctionKeys = 24;

} // namespace

// Letters and digits pass through unchanged, function keys are offset from kF1, and any other key
// is looked up in kKeyCodes, where the first pair holding the key wins. Key_Asterisk is listed
// twice, so it always gets the code of its earlier pair. A key found nowhere, such as Key_Shift
// pressed alone, gives 0.
uint8_t KeyCodeOfQtKey(int key) {
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))
        return static_cast<uint8_t>(key);
    if (key >= Qt::Key_F1 && key < Qt::Key_F1 + kFunctionKeys)
        return static_cast<uint8_t>(kF1 + (key - Qt::Key_F1));
    for (const auto& [code, qtKey] : kKeyCodes)
        if (qtKey == key)
            return code;
    return 0;
}

// The inverse lookup also takes the first matching pair, so a code shared by several Qt keys
// yields the one listed first; the code paired with Key_Return and Key_Enter yields Key_Return.
int QtKeyOfKeyCode(uint8_t keyCode) {
    if ((keyCode >= 'A' && keyCode <= 'Z') || (keyCode >= '0' && keyCode <= '9'))
        return keyCode;
    if (keyCode >= kF1 && keyCode < kF1 + kFunctionKeys)
        return Qt::Key_F1 + (keyCode - kF1);
    for (const auto& [code, qtKey] : kKeyCodes)
        if (code == keyCode)
            return qtKey;
    return 0;
}

TShortCut ShortCutOf(uint8_t keyCode, Qt::KeyboardModifiers modifiers) {
    // Modifier bits are ORed above the low byte. A key code of 0 with Ctrl gives just scCtrl,
    // which ShortcutText renders as empty.
    TShortCut shortCut = keyCode;
    if (modifiers & Qt::ShiftModifier)
        shortCut |= scShift;
    if (modifiers & Qt::ControlModifier)
        shortCut |= scCtrl;
    if (modifiers & Qt::AltModifier)
        shortCut |= scAlt;
    if (modifiers & Qt::MetaModifier)
        shortCut |= scMeta;
    return shortCut;
}

THotKey::THotKey(QWidget* parent) : QWidget(parent) {
    // StrongFocus lets the field take focus both by Tab and by click.
    setCursor(Qt::IBeamCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Input methods are turned off for the field, so key presses arrive in keyPressEvent as plain
    // keys.
    setAttribute(Qt::WA_InputMethodEnabled, false);
}

void THotKey::SetHotKey(TShortCut value) {
    // The value is stored without checks; a word that names no key paints as empty text.
    fHotKey = value;
    update();
}

QString THotKey::ShortcutText(TShortCut shortCut) {
    // Only the low byte is the key code. A word whose code has no Qt key gives empty text,
    // whatever modifier bits it carries.
    const int key = QtKeyOfKeyCode(shortCut & 0xFF);
    if (key == 0)
        return {};
    int combination = key;
    if (shortCut & scShift)
        combination |= Qt::SHIFT;
    if (shortCut & scCtrl)
        combination |= Qt::CTRL;
    if (shortCut & scAlt)
        combination |= Qt::ALT;
    if (shortCut & scMeta)
        combination |= Qt::META;
    // Built once and reused across calls. It is case-insensitive so that any casing of "Meta+"
    // becomes "Cmd+".
    static const QRegularExpression meta(QStringLiteral("Meta\\+"),
                                         QRegularExpression::CaseInsensitiveOption);
    return QKeySequence(combination)
        .toString(QKeySequence::PortableText)
        .replace(meta, QStringLiteral("Cmd+"));
}

QSize THotKey::sizeHint() const {
    // The width fits a long sample combination plus the indent on both sides.
    return {fontMetrics().horizontalAdvance(QStringLiteral("Ctrl+Shift+Alt+W")) + 2 * kTextIndent,
            fontMetrics().height() + 2 * kTextIndent};
}

bool THotKey::event(QEvent* event) {
    // Every combination but Tab is the field's own, even one that is a shortcut of the window.
    if (event->type() == QEvent::ShortcutOverride) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Accepting ShortcutOverride makes Qt deliver the combination to keyPressEvent instead of
        // firing a window shortcut bound to it.
        if (key != Qt::Key_Tab && key != Qt::Key_Backtab) {
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void THotKey::keyPressEvent(QKeyEvent* event) {
    const Qt::KeyboardModifiers modifiers =
        event->modifiers() &
        (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    const int key = event->key();
    // Tab with Ctrl belongs to the window (it turns the tab pages), as Tab alone does.
    if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
        // An ignored key event propagates to the parent, so focus movement and tab-page switching
        // still work.
        event->ignore();
        return;
    }
    // Only an unmodified Backspace or Delete clears the field; Shift+Delete, for example, goes to
    // the else branch and is recorded like any other combination.
    if ((key == Qt::Key_Backspace || key == Qt::Key_Delete) && modifiers == Qt::NoModifier) {
        fHotKey = 0;
    } else {
        // Pressing G alone records Ctrl+G. A key with no code, such as a lone modifier press,
        // gives a word with empty text, so the previous shortcut is kept.
        const TShortCut candidate = ShortCutOf(
            KeyCodeOfQtKey(key), modifiers == Qt::NoModifier ? Qt::ControlModifier : modifiers);
        if (!ShortcutText(candidate).isEmpty())
            fHotKey = candidate;
    }
    // The event is accepted even when the candidate was rejected, so the key never reaches the
    // parent.
    event->accept();
    update();
}

void THotKey::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    // Focus is taken on a click only when the policy allows focus and the field is enabled.
    if (focusPolicy() != Qt::NoFocus && isEnabled())
        setFocus(Qt::MouseFocusReason);
}

void THotKey::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // The repaint shows the caret.
    update();
}

void THotKey::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    // The repaint hides the caret.
    update();
}

void THotKey::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPalette& colours = palette();
    // The frame uses the disabled text colour in both states; only the text colour changes with
    // isEnabled.
    painter.setPen(colours.color(QPalette::Disabled, QPalette::Text));
    painter.setBrush(colours.color(QPalette::Base));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    painter.setPen(
        colours.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    // An empty field draws no text, only the frame and, while focused, the caret.
    if (fHotKey != 0)
        painter.drawText(rect().adjusted(kTextIndent, 0, 0, 0),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         ShortcutText(fHotKey));
    if (hasFocus())
        painter.fillRect(kCaretLeft, 2, 1, height() - 4, colours.color(QPalette::Text));
}
