/*
 * The window a tray click shows: frameless, on top, and not taking focus. It holds a TPopupInfo
 * that paints a bold title and coloured lines. The lines come from callbacks: Refresh resets every
 * line, asks OnGetData once, then calls OnGetLine for each index with that data. Each popup adds
 * itself to a process-wide list when built and leaves it when destroyed, so OpenPopups lists the
 * visible ones from that list alone. Tick refreshes the content until the tick limit, then closes
 * the popup, and closing frees it.
 */
#include "GUI.TrayClickPopup.h"

#include "Core.Color.h"
#include "Core.Settings.h"
#include "GUI.FormHooks.h"
#include "GUI.Histogram.h"

#include <QCursor>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kTitleGap = 4;

// The popups made and not yet freed, oldest first: the heartbeat asks for the open ones each
// second, which a scan of every top-level widget would make cost more the more windows exist.
QList<TfmTrayClickPopup*>& PopupRegistry() {
    // The list holds raw pointers. The destructor removes each one, so the list never keeps a
    // freed popup.
    static QList<TfmTrayClickPopup*> popups;
    return popups;
}

struct TPopupColors {
    QColor Back;
    QColor Gradient;
    bool EnableGradient;
    QColor Text;
};

// The colours are read from the settings at every paint, so a change shows at the next repaint.
TPopupColors PopupColors() {
    return TSettings::Instance().Read([](const TSettingsValues& values) {
        return TPopupColors{ToQColor(values.BackColor), ToQColor(values.GradientColor),
                            values.EnableGradient, ToQColor(values.TextColor)};
    });
}

QFont BoldOf(QFont font) {
    font.setBold(true);
    return font;
}

} // namespace

// Any value outside the enumeration gives 0 lines.
int PopupLineCount(TTrayPopupKind kind) {
    switch (kind) {
    case ppRate:
        return 2;
    case ppSession:
        return 4;
    case ppDay:
    case ppWeek:
    case ppMonth:
        return 3;
    case ppApplications:
        return 9;
    }
    return 0;
}

TPopupInfo::TPopupInfo(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void TPopupInfo::Refresh() {
    // Resetting first means a line the callback leaves untouched shows blank, in the default
    // colour and without a rule.
    for (TLineInfo& line : Lines)
        line = TLineInfo();
    // The data lives only for this refresh. Without OnGetData, every line gets null.
    const std::unique_ptr<TPopupData> refreshData = OnGetData ? OnGetData() : nullptr;
    if (OnGetLine)
        for (size_t i = 0; i < Lines.size(); ++i)
            OnGetLine(int(i), Lines[i], refreshData.get());
    // updateGeometry makes the layout read sizeHint again, since the lines may have changed the
    // height.
    updateGeometry();
    update();
}

bool TPopupInfo::HasRule(size_t index) const {
    // The last line never gets a rule, even when it is marked as a separator.
    return Lines[index].Separator && index + 1 < Lines.size();
}

QSize TPopupInfo::sizeHint() const {
    const QFontMetrics lineMetrics(font());
    const QFontMetrics titleMetrics(BoldOf(font()));
    // For example, a title 16 pixels high plus the 4-pixel gap, then three 14-pixel lines with a
    // rule after the first: 20 + 21 + 14 + 14 = 69. Adding 10 of margin above and below gives a
    // height of 89.
    int height = titleMetrics.height() + kTitleGap;
    for (size_t i = 0; i < Lines.size(); ++i)
        height += lineMetrics.height() + (HasRule(i) ? kRuleGap : 0);
    return {std::max(kMinWidth, titleMetrics.horizontalAdvance(Title) + 2 * kMargin),
            height + 2 * kMargin};
}

void TPopupInfo::paintEvent(QPaintEvent*) {
    const TPopupColors colors = PopupColors();
    QPainter painter(this);
    const QRect box = rect();
    if (colors.EnableGradient) {
        // The gradient runs from the gradient colour at the top to the back colour at the bottom.
        QLinearGradient gradient(box.topLeft(), box.bottomLeft());
        gradient.setColorAt(0, colors.Gradient);
        gradient.setColorAt(1, colors.Back);
        painter.fillRect(box, gradient);
    } else {
        painter.fillRect(box, colors.Back);
    }
    painter.setPen(colors.Text);
    // The rectangle is shrunk by one pixel because a one-pixel pen covers width + 1 pixels, which
    // would leave the right and bottom edges outside.
    painter.drawRect(box.adjusted(0, 0, -1, -1));

    const QFontMetrics lineMetrics(font());
    const QFont titleFont = BoldOf(font());
    const int textWidth = box.width() - 2 * kMargin;
    int top = kMargin;
    painter.setFont(titleFont);
    const int titleHeight = QFontMetrics(titleFont).height();
    painter.drawText(QRect(kMargin, top, textWidth, titleHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     Title);
    top += titleHeight + kTitleGap;
    painter.setFont(font());
    for (size_t i = 0; i < Lines.size(); ++i) {
        const TLineInfo& line = Lines[i];
        // The clDefault marker means the popup's text colour.
        painter.setPen(line.Color == clDefault ? colors.Text : ToQColor(line.Color));
        painter.drawText(QRect(kMargin, top, textWidth, lineMetrics.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, line.Text);
        top += lineMetrics.height();
        if (HasRule(i)) {
            // The rule sits in the middle of its 7-pixel gap, at top + 3.
            const int y = top + kRuleGap / 2;
            painter.setPen(colors.Text);
            painter.drawLine(kMargin, y, box.width() - kMargin - 1, y);
            top += kRuleGap;
        }
    }
}

void TPopupInfo::mouseReleaseEvent(QMouseEvent* event) {
    // Only a release inside the widget closes the popup, so pressing and then dragging out does
    // nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        window()->close();
}

TfmTrayClickPopup::TfmTrayClickPopup(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      fInfo(new TPopupInfo(this)) {
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(fInfo);
    // Showing the popup does not take focus from the window in use.
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The content is painted from texts that are already translated, and sizes the window.
    SetFirstShowMarker(*this, fsDone);
    fInfo->setFont(TSettings::Instance().Read([](const TSettingsValues& values) {
        return FontOfSettings(values.FontName, values.FontSize);
    }));
    // Registered here and removed in the destructor, so the list matches the popups that exist.
    PopupRegistry().append(this);
}

TfmTrayClickPopup::~TfmTrayClickPopup() {
    PopupRegistry().removeOne(this);
}

void TfmTrayClickPopup::Tick() {
    ++fTicks;
    if (fTicks <= kRefreshTicks) {
        fInfo->Refresh();
        // A longer line widens the window; it never shrinks while open.
        const QSize wanted = fInfo->sizeHint().expandedTo(size());
        if (wanted != size())
            resize(wanted);
    } else {
        // With WA_DeleteOnClose, closing frees the popup, and its destructor takes it out of the
        // registry.
        close();
    }
}

QList<TfmTrayClickPopup*> TfmTrayClickPopup::OpenPopups() {
    QList<TfmTrayClickPopup*> popups;
    for (TfmTrayClickPopup* popup : PopupRegistry())
        if (popup->isVisible())
            popups.append(popup);
    return popups;
}

TfmTrayClickPopup* TfmTrayClickPopup::OpenPopup() {
    const QList<TfmTrayClickPopup*> popups = OpenPopups();
    // The list is kept oldest first, so this returns the oldest visible popup.
    return popups.isEmpty() ? nullptr : popups.first();
}

void TfmTrayClickPopup::showEvent(QShowEvent* event) {
    // The refresh comes before sizing, so the first frame already has its lines. The size is then
    // taken from the hint as it stands, before placing.
    fInfo->Refresh();
    resize(fInfo->sizeHint());
    PlaceAtPointer();
    QWidget::showEvent(event);
}

void TfmTrayClickPopup::PlaceAtPointer() {
    const QPoint pointer = QCursor::pos();
    const QScreen* screen = QGuiApplication::screenAt(pointer);
    // With the pointer on no screen, the primary screen is used. With no screen at all, the popup
    // goes to the pointer as it is.
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect box(pointer, size());
    move(screen ? FitInto(box, screen->availableGeometry()).topLeft() : pointer);
}
