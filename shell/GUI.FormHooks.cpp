#include "GUI.FormHooks.h"

#include "Core.Lang.h"
#include "GUI.Welcome.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

constexpr const char* kFirstShowMarker = "FirstShowMarker";
constexpr const char* kTitleIsName = "TitleIsName";

int RoundHalfEven(double value) {
    return static_cast<int>(std::nearbyint(value));
}

QString Tr(const QString& text) {
    return Language().Translate(text);
}

void TranslateComboBox(QComboBox& combo) {
    const QSignalBlocker blocker(combo);
    const int selected = combo.currentIndex();
    for (int i = 0; i < combo.count(); ++i)
        combo.setItemText(i, Tr(combo.itemText(i)));
    combo.setCurrentIndex(selected);
    // The box keeps the width of its first texts unless told that its contents changed.
    const QComboBox::SizeAdjustPolicy policy = combo.sizeAdjustPolicy();
    combo.setSizeAdjustPolicy(policy == QComboBox::AdjustToContents
                                  ? QComboBox::AdjustToContentsOnFirstShow
                                  : QComboBox::AdjustToContents);
    combo.setSizeAdjustPolicy(policy);
}

void TranslateWidget(QWidget& widget) {
    if (widget.isWindow() && !qobject_cast<QMenu*>(&widget) &&
        !widget.property(kTitleIsName).toBool())
        widget.setWindowTitle(Tr(widget.windowTitle()));
    if (!widget.toolTip().isEmpty())
        widget.setToolTip(Tr(widget.toolTip()));
    if (auto* menu = qobject_cast<QMenu*>(&widget))
        menu->setTitle(Tr(menu->title()));
    else if (auto* button = qobject_cast<QAbstractButton*>(&widget))
        button->setText(Tr(button->text()));
    else if (auto* label = qobject_cast<QLabel*>(&widget))
        label->setText(Tr(label->text()));
    else if (auto* group = qobject_cast<QGroupBox*>(&widget))
        group->setTitle(Tr(group->title()));
    else if (auto* edit = qobject_cast<QLineEdit*>(&widget))
        edit->setPlaceholderText(Tr(edit->placeholderText()));
    else if (auto* combo = qobject_cast<QComboBox*>(&widget))
        TranslateComboBox(*combo);
    else if (auto* tabs = qobject_cast<QTabWidget*>(&widget))
        for (int i = 0; i < tabs->count(); ++i)
            tabs->setTabText(i, Tr(tabs->tabText(i)));
    else if (auto* spin = qobject_cast<QAbstractSpinBox*>(&widget))
        spin->setSpecialValueText(Tr(spin->specialValueText()));
}

// The usable part of the screen the window is on (the primary screen when it is on none).
QRect AvailableArea(const QWidget& form) {
    const QScreen* screen = form.screen() ? form.screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(form.pos(), form.size());
}

// Makes the window that wide. A window sized by its layout gets a strut, so that it stays
// sized by the layout (its height follows its contents) at the new width.
void SetWindowWidth(QWidget& form, int width) {
    auto* column = qobject_cast<QVBoxLayout*>(form.layout());
    if (column && column->sizeConstraint() == QLayout::SetFixedSize) {
        const QMargins margins = column->contentsMargins();
        column->addStrut(width - margins.left() - margins.right());
        column->activate();
        return;
    }
    if (form.minimumWidth() == form.maximumWidth())
        form.setFixedWidth(width);
    else
        form.resize(width, form.height());
}

// Gives the window the size its translated texts need at once, so that it is placed (centred
// over its owner, say) at the size it is shown at.
void FitToTexts(QWidget& form) {
    if (QLayout* layout = form.layout())
        layout->activate();
    if (!form.testAttribute(Qt::WA_Resized))
        form.adjustSize();
}

// The margins of the frame around the window as the window system has them now. The widget's
// own figure is updated only when the window moves, so a window the window manager frames after
// its last move would read as unframed for good.
QMargins FrameMargins(const QWidget& window) {
    if (const QWindow* handle = window.windowHandle())
        return handle->frameMargins();
    const QRect frame = window.frameGeometry(), client = window.geometry();
    return {client.left() - frame.left(), client.top() - frame.top(),
            frame.right() - client.right(), frame.bottom() - client.bottom()};
}

QRect FrameOf(const QWidget& window) {
    return window.geometry().marginsAdded(FrameMargins(window));
}

// Whether the window knows the frame the window manager put around it.
bool Framed(const QWidget& window) {
    const QRect frame = FrameOf(window);
    return frame != window.geometry() && frame.contains(window.geometry());
}

// Where a window is centred: on a box, and inside an area.
struct TCentring {
    QRect Around, Area;
};
using TCentringOf = std::function<TCentring()>;

// The middle of the primary screen's available area.
TCentring ScreenCentring() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    return {area, area};
}

// Over the owner's frame, on the owner's screen.
TCentring OwnerCentring(const QWidget& owner) {
    return {FrameOf(owner), AvailableArea(owner)};
}

// The frame around the window with these margins, centred and cut to the area.
QRect CentredFrame(const QWidget& window, const QMargins& margins, const TCentring& centring) {
    QRect frame = window.geometry().marginsAdded(margins);
    if (centring.Area.isEmpty())
        return frame;
    frame.moveCenter(centring.Around.center());
    return FitInto(frame, centring.Area);
}

// Places the window's client area, so that where the frame ends up does not depend on what
// the widget believes its frame to be.
void SetFrame(QWidget& window, const QRect& frame, const QMargins& margins) {
    window.setGeometry(frame.marginsRemoved(margins));
}

// Centres its window again, at its size then, with the frame the window manager put around it,
// whenever the window is shown, painted, moved or resized away from the place and every tenth of
// a second: the window system may tell the frame only after the window's last event. It ends
// once the frame has stayed in place for a few looks, after a few tries (so that the window
// stays where the user then takes it), or a while after it began. A window the program did not
// place stays free to be placed by Qt when it is shown again.
class TCentreWhenFramed : public QObject {
public:
    static constexpr const char* kName = "CentreWhenFramed";
    TCentreWhenFramed(QWidget& window, TCentringOf centring, bool placedByProgram)
        : QObject(&window), fWindow(window), fCentring(std::move(centring)),
          fPlacedByProgram(placedByProgram) {
        setObjectName(kName);
        window.installEventFilter(this);
        startTimer(kLookMs);
        fAge.start();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (Settling(event->type()))
            Look();
        return false;
    }
    void timerEvent(QTimerEvent*) override {
        if (Look() && ++fInPlace == kLooksInPlace)
            End();
        else if (fAge.hasExpired(kLifetimeMs))
            End();
    }

private:
    static constexpr int kLookMs = 100, kLooksInPlace = 3, kMaxTries = 4, kLifetimeMs = 10000;
    static bool Settling(QEvent::Type type) {
        return type == QEvent::Show || type == QEvent::Paint || type == QEvent::Move ||
               type == QEvent::Resize;
    }
    // Whether the window is framed and in place, once moved there when it was not.
    bool Look() {
        if (fEnded || !fWindow.isVisible() || fWindow.size().isEmpty() || !Framed(fWindow))
            return false;
        const QMargins margins = FrameMargins(fWindow);
        const QRect place = CentredFrame(fWindow, margins, fCentring());
        if (place == FrameOf(fWindow))
            return true;
        fInPlace = 0;
        SetFrame(fWindow, place, margins);
        if (!fPlacedByProgram)
            fWindow.setAttribute(Qt::WA_Moved, false);
        if (++fTries == kMaxTries)
            End();
        return false;
    }
    void End() {
        fEnded = true;
        fWindow.removeEventFilter(this);
        deleteLater();
    }

    QWidget& fWindow;
    const TCentringOf fCentring;
    const bool fPlacedByProgram;
    QElapsedTimer fAge;
    int fTries = 0, fInPlace = 0;
    bool fEnded = false;
};

// Centres the window by its frame, at once and again once the window manager has framed it. An
// unframed window's frame is taken to be like its owner's (or none).
void Centre(QWidget& window, const TCentringOf& centring, const QWidget* owner,
            bool placedByProgram) {
    const QMargins margins =
        !Framed(window) && owner && Framed(*owner) ? FrameMargins(*owner) : FrameMargins(window);
    if (!window.size().isEmpty())
        SetFrame(window, CentredFrame(window, margins, centring()), margins);
    if (!placedByProgram)
        window.setAttribute(Qt::WA_Moved, false);
    delete window.findChild<QObject*>(TCentreWhenFramed::kName, Qt::FindDirectChildrenOnly);
    if (!Framed(window))
        new TCentreWhenFramed(window, centring, placedByProgram);
}

// Centres a dialog that Qt has just placed (over its owner, or on the screen) by its frame, as
// its window is about to be mapped: Qt guesses the frame from other windows' and centres the
// owner's client area, not its frame.
class TCentreOnMapping : public QObject {
public:
    static constexpr const char* kName = "CentreOnMapping";
    TCentreOnMapping(QDialog& dialog, QWindow& handle) : QObject(&handle), fDialog(&dialog) {
        setObjectName(kName);
        handle.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show)
            return false;
        watched->removeEventFilter(this);
        setObjectName(QString());
        deleteLater();
        if (fDialog && !fDialog->testAttribute(Qt::WA_Moved)) {
            const QWidget* owner =
                fDialog->parentWidget() ? fDialog->parentWidget()->window() : nullptr;
            const TCentringOf centring = [owner = QPointer<const QWidget>(owner)] {
                return owner && owner->isVisible() ? OwnerCentring(*owner) : ScreenCentring();
            };
            Centre(*fDialog, centring, owner, false);
        }
        return false;
    }

private:
    QPointer<QDialog> fDialog;
};

} // namespace

void SetTitleToName(QWidget& window, const QString& name) {
    window.setProperty(kTitleIsName, true);
    window.setWindowTitle(name);
}

int FirstShowMarker(const QWidget& form) {
    return form.property(kFirstShowMarker).toInt();
}

void SetFirstShowMarker(QWidget& form, int marker) {
    form.setProperty(kFirstShowMarker, marker);
}

void FormFirstShow(QWidget& form) {
    switch (FirstShowMarker(form)) {
    case fsNotShown:
        ScaleForLanguage(form);
        TranslateControls(form);
        break;
    case fsTranslateAgain:
        TranslateControls(form);
        break;
    default:
        return;
    }
    FitToTexts(form);
    SetFirstShowMarker(form, fsDone);
}

void ScaleForLanguage(QWidget& form) {
    const bool welcome = qobject_cast<TfmWelcome*>(&form) != nullptr;
    if (!Language().IsScaled() && !welcome)
        return;
    ScaleControls(welcome ? Language().MaxWindowScale() : Language().WindowScale(), form);
}

QRect ScaledFormGeometry(const QRect& geometry, double factor) {
    const int width = geometry.width();
    const int grown = RoundHalfEven(width * factor - width);
    return QRect(geometry.left() - grown / 2, geometry.top(), RoundHalfEven(width * factor),
                 geometry.height());
}

QRect FitInto(const QRect& box, const QRect& area) {
    QRect fitted(box.topLeft(), box.size().boundedTo(area.size()));
    fitted.moveLeft(
        std::clamp(fitted.left(), area.left(), area.left() + area.width() - fitted.width()));
    fitted.moveTop(
        std::clamp(fitted.top(), area.top(), area.top() + area.height() - fitted.height()));
    return fitted;
}

void ScaleControls(double factor, QWidget& form) {
    // The size the window is about to be shown at.
    if (!form.testAttribute(Qt::WA_Resized))
        form.adjustSize();
    if (QLayout* layout = form.layout())
        layout->activate();
    const QRect scaled =
        FitInto(ScaledFormGeometry(QRect(form.pos(), form.size()), factor), AvailableArea(form));
    SetWindowWidth(form, scaled.width());
    // A window not placed yet is placed as it comes up: by itself, by its dialog over its
    // window, or else by the window manager.
    if (form.testAttribute(Qt::WA_Moved))
        form.move(scaled.topLeft());
}

void CentreOnScreen(QWidget& window) {
    Centre(window, ScreenCentring, nullptr, true);
}

void CentreDialog(QWidget& form) {
    auto* dialog = qobject_cast<QDialog*>(&form);
    QWindow* handle = form.windowHandle();
    if (dialog && handle &&
        !handle->findChild<QObject*>(TCentreOnMapping::kName, Qt::FindDirectChildrenOnly))
        new TCentreOnMapping(*dialog, *handle);
}

void BringUp(QWidget& window) {
    window.show();
    window.raise();
    window.activateWindow();
}

void TranslateComponent(QObject& component) {
    if (auto* action = qobject_cast<QAction*>(&component)) {
        if (action->menu())
            return;
        // A section heading is a separator with a text.
        if (action->isSeparator()) {
            action->setText(Tr(action->text()));
            return;
        }
        // A hint of its own; else the one Qt derives from the text follows the text.
        const bool ownHint = QAction(action->text()).toolTip() != action->toolTip();
        action->setText(Tr(action->text()));
        if (ownHint)
            action->setToolTip(Tr(action->toolTip()));
        if (!action->statusTip().isEmpty())
            action->setStatusTip(Tr(action->statusTip()));
    } else if (auto* widget = qobject_cast<QWidget*>(&component)) {
        TranslateWidget(*widget);
    }
}

void TranslateControls(QObject& root) {
    TranslateComponent(root);
    for (QObject* child : root.children())
        TranslateControls(*child);
}

QString TKeyNameTranslator::translate(const char* context, const char* sourceText, const char*,
                                      int) const {
    if (qstrcmp(context, "QShortcut") != 0)
        return {};
    // A name the dictionary lists is written as it says, "Num" as "Num" included, so that a
    // key reads alike in every language that keeps it.
    const QString source = QString::fromUtf8(sourceText);
    return Language().HasEntry(source) ? Tr(source) : QString();
}
