/*
 * A countdown window with a one-second timer. Each tick calls CountDown, which lowers Remaining,
 * shows it and closes the window at 0 or below. Closing stops the timer, and WA_DeleteOnClose
 * frees the window. The text is either fixed or recomposed by a function at each language change.
 * The program's own show() sets the translated title, centres the window and runs one CountDown at
 * once.
 */
#include "GUI.TimedMessage.h"

#include "Core.Lang.h"
#include "GUI.FormHooks.h"

#include <QCloseEvent>
#include <QLabel>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kBorderWidth = 15;
constexpr int kMessageWidth = 320;
constexpr int kTickMs = 1000;

} // namespace

TfmTimedMessage::TfmTimedMessage(QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::WindowStaysOnTopHint) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Velquar %s"));

    lbInfo = new QLabel(this);
    lbInfo->setTextFormat(Qt::PlainText);
    lbInfo->setAlignment(Qt::AlignCenter);
    lbInfo->setWordWrap(true);
    lbInfo->setMinimumWidth(kMessageWidth);
    lbCountDown = new QLabel(this);
    lbCountDown->setAlignment(Qt::AlignRight | Qt::AlignBottom);

    fContent = new QVBoxLayout;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kBorderWidth, kBorderWidth, kBorderWidth, kBorderWidth);
    layout->addWidget(lbInfo, 1);
    layout->addLayout(fContent);
    layout->addWidget(lbCountDown);
    // With a fixed-size constraint, the window always takes its layout's size hint, so new text
    // resizes it and the user cannot.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    tmCountdown = new QTimer(this);
    tmCountdown->setInterval(kTickMs);
    connect(tmCountdown, &QTimer::timeout, this, [this] { Guarded([this] { CountDown(); }); });
    tmCountdown->start();
}

void TfmTimedMessage::SetText(const QString& text) {
    // Dropping the composer stops a later language change from overwriting this fixed text.
    fCompose = nullptr;
    lbInfo->setText(text);
}

void TfmTimedMessage::SetText(std::function<QString()> compose) {
    fCompose = std::move(compose);
    lbInfo->setText(fCompose());
}

void TfmTimedMessage::CountDown() {
    --Remaining;
    ShowRemaining();
    if (Remaining <= 0)
        close();
}

void TfmTimedMessage::ShowRemaining() {
    const TLanguage& language = TLanguage::Instance();
    lbCountDown->setText(
        FormatText(QStringLiteral("%d %s"), {QString::number(Remaining), language.Translate("s")}));
}

void TfmTimedMessage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system. Only the program's own show() retitles,
    // centres and counts.
    if (event->spontaneous())
        return;
    // The window system adds the program's name to the title.
    setWindowTitle(TLanguage::Instance().Translate(QStringLiteral("Notification")));
    CentreOnScreen(*this);
    // This is why ShowTimedMessage starts at seconds + 1. With 5 seconds, Remaining is 6, showing
    // makes it "5 s", and five ticks later it reaches 0 and closes.
    if (tmCountdown->isActive())
        CountDown();
}

void TfmTimedMessage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::LanguageChange)
        return;
    Guarded([this] {
        if (fCompose)
            lbInfo->setText(fCompose());
        // The countdown label stays empty until the first CountDown, so there is nothing to
        // retranslate before then.
        if (!lbCountDown->text().isEmpty())
            ShowRemaining();
    });
}

void TfmTimedMessage::closeEvent(QCloseEvent* event) {
    // Stopping the timer here means no tick can reach the window after it closed and before it is
    // freed.
    tmCountdown->stop();
    QWidget::closeEvent(event);
}
