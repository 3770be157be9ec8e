#pragma once

#include <QRect>
#include <QTranslator>

class QObject;
class QWidget;

// Every window carries a first-show marker: the hook that runs before a window is first
// shown widens it for the language and translates it while the marker is fsNotShown, only
// translates it while it is fsTranslateAgain, and then sets fsDone.
enum TFirstShowMarker { fsNotShown = 0, fsTranslateAgain = 1, fsDone = 2 };

int FirstShowMarker(const QWidget& form);
void SetFirstShowMarker(QWidget& form, int marker);

// The hook: widens (once) and translates a window by its marker.
void FormFirstShow(QWidget& form);
// Widens a window by the current language's window scale; the welcome window always by the
// largest scale of all languages, so that every language fits it.
void ScaleForLanguage(QWidget& form);
// The window grows by the factor equally to both sides (rounded half to even); its controls
// follow through its layout.
QRect ScaledFormGeometry(const QRect& geometry, double factor);
// The box moved into the area, and cut to the area's size where it is larger.
QRect FitInto(const QRect& box, const QRect& area);
// Widens a window (fixed-size ones too) and keeps it inside the screen's available area; a
// window that was not placed yet is only widened, and placed as it comes up.
void ScaleControls(double factor, QWidget& form);

// Puts a window with its frame in the middle of the primary screen, once more when the window
// manager has framed it; one larger than the screen's available area is cut to it (or, when its
// size is fixed, put at its top), so that its title bar stays within reach.
void CentreOnScreen(QWidget& window);
// Run as a window is shown: a dialog the program does not place comes up with its frame centred
// on its owner's frame (on the screen when it has no owner shown), once more when the window
// manager has framed it.
void CentreDialog(QWidget& form);

// Shows a window the user opened, raised and with the focus. Only graph windows stay on top
// of other programs' windows.
void BringUp(QWidget& window);

// Translates the root and every object it owns: window titles, captions, action texts and
// hints, menu titles, group titles, tab texts, combo box items (keeping the selection) and
// the hints shown in empty edits. What the user typed into an edit is left as it is.
void TranslateControls(QObject& root);
// Titles the window with a name (an adapter's, say), which translating never touches.
void SetTitleToName(QWidget& window, const QString& name);
void TranslateComponent(QObject& component);

// The key names Qt writes for shortcuts in menus ("Num", "Left", ...) from the program's
// dictionary, so that they follow the program's language.
class TKeyNameTranslator : public QTranslator {
public:
    using QTranslator::QTranslator;
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char* disambiguation,
                      int n) const override;
};
