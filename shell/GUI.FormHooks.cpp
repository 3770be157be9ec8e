#include "GUI.FormHooks.h"

#include "Core.Lang.h"
#include "GUI.Welcome.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>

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

// The window's frame in the middle of the primary screen, cut to the screen's available area.
QRect MiddleFrame(const QWidget& window) {
    QRect frame = FrameOf(window);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        frame.moveCenter(area.center());
        frame = FitInto(frame, area);
    }
    return frame;
}

// Places the window's client area, so that where the frame ends up does not depend on what
// the widget believes its frame to be.
void SetFrame(QWidget& window, const QRect& frame) {
    window.setGeometry(frame.marginsRemoved(FrameMargins(window)));
}

// Centres its window again, at its size then, whenever it is shown, painted, moved or resized
// with the frame the window manager put around it and away from the middle, until the window
// system reports the frame in the middle (or after a few tries, so that the window stays where
// the user then takes it).
class TCentreWhenFramed : public QObject {
public:
    static constexpr const char* kName = "CentreWhenFramed";
    explicit TCentreWhenFramed(QWidget& window) : QObject(&window) {
        setObjectName(kName);
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = qobject_cast<QWidget*>(watched);
        if (!window || !Settling(event->type()) || !window->isVisible() ||
            window->size().isEmpty() || !Framed(*window))
            return false;
        const QRect middle = MiddleFrame(*window);
        const bool away = middle != FrameOf(*window);
        if (away)
            SetFrame(*window, middle);
        // Once the window system itself reports the frame in the middle, it stays there.
        const bool reported = event->spontaneous() && event->type() != QEvent::Paint;
        if (away ? ++fTries == kMaxTries : reported) {
            window->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }

private:
    static constexpr int kMaxTries = 4;
    static bool Settling(QEvent::Type type) {
        return type == QEvent::Show || type == QEvent::Paint || type == QEvent::Move ||
               type == QEvent::Resize;
    }
    int fTries = 0;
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
    if (!window.size().isEmpty())
        SetFrame(window, MiddleFrame(window));
    // Until the window manager frames the window, its frame is taken for the window itself.
    if (!Framed(window) &&
        !window.findChild<QObject*>(TCentreWhenFramed::kName, Qt::FindDirectChildrenOnly))
        new TCentreWhenFramed(window);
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
