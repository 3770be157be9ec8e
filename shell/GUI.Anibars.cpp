/*
 * Animates two bars, one for received and one for sent amounts. TBarPanel places two TAnimatedBar
 * widgets side by side and gives each its own TProgressBarMover. SetRecvValue and SetSendValue set
 * a mover's target. The mover's thread waits one step period, then queues Step onto the
 * user-interface thread. Step reports a position part of the way from the previous target to the
 * new one through OnStep, which moves the bar while the panel is visible. A bar fills from the
 * bottom in proportion to position over maximum.
 */
#include "GUI.Anibars.h"

#include "Core.Color.h"

#include <QDeadlineTimer>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kBarGap = 2;

} // namespace

// With position 50, maximum 200 and height 40, the result is 10. The clamp draws a position above
// the maximum at full height, and a maximum of zero draws an empty bar instead of dividing by
// zero.
int AnimatedBarHeight(uint64_t position, uint64_t maximum, int clientHeight) {
    if (maximum == 0 || clientHeight <= 0)
        return 0;
    const double h = std::nearbyint(double(position) / double(maximum) * clientHeight);
    return int(std::clamp(h, 0.0, double(clientHeight)));
}

// from moved by the fraction f of the way to target, rounded; both directions stay unsigned.
static uint64_t Interpolate(uint64_t from, uint64_t target, double f) {
    // The larger value always comes first in the subtraction, so the unsigned difference cannot
    // wrap. From 100 toward 40 with f = 0.25, the result is 100 - round(60 * 0.25) = 85.
    if (target >= from)
        return from + uint64_t(std::nearbyint(double(target - from) * f));
    return from - uint64_t(std::nearbyint(double(from - target) * f));
}

// Stores a value that the widget shows and schedules its repaint.
template <class T> static void Repaint(QWidget& widget, T& field, T value) {
    field = value;
    widget.update();
}

TProgressBarMover::TProgressBarMover() = default;

TProgressBarMover::~TProgressBarMover() {
    TerminateAndWait();
}

void TProgressBarMover::SetTarget(uint64_t value) {
    // A new move starts from the previous target, not from the position last drawn.
    fFrom = fTarget;
    fTarget = value;
    // exchange returns the old flag, so the thread is woken only when the mover goes from idle to
    // moving. Targets set during a move just redirect it.
    if (fFrom != fTarget && !fMoving.exchange(true))
        Wake();
}

void TProgressBarMover::Step() {
    if (fFrom == fTarget) {
        fMoving = false;
        return;
    }
    // Without a callback (the panel clears it in its destructor), the counter does not advance and
    // nothing is drawn.
    if (!OnStep)
        return;
    ++fCounter;
    // The phase runs 1, 2, ... up to kSteps - 1, then 0. Were kSteps 4, phases 1 to 3 would show
    // 1/4, 2/4 and 3/4 of the way, and phase 0 the target itself, which ends the move.
    const int phase = fCounter % kSteps;
    if (phase == 0) {
        fFrom = fTarget;
        fMoving = false;
        OnStep(*this, fTarget);
        return;
    }
    OnStep(*this, Interpolate(fFrom, fTarget, double(phase) / kSteps));
}

void TProgressBarMover::DoExecute() {
    while (!Terminated()) {
        // An idle thread waits with no deadline until SetTarget's Wake starts the next pass.
        if (!fMoving) {
            WaitForNextPass(-1);
            continue;
        }
        // A false result means the thread was terminated while waiting, so the loop ends.
        if (!WaitForStep())
            return;
        // The mover object lives on the user-interface thread, so it runs the queued step
        // there and drops it once freed.
        ++fQueued;
        QMetaObject::invokeMethod(
            this, [this] { Guarded([this] { Step(); }); }, Qt::QueuedConnection);
    }
}

bool TProgressBarMover::WaitForStep() {
    // Each step lasts kPeriodMs / kSteps, so a whole move takes about kPeriodMs. An early wake-up,
    // such as one from SetTarget, goes back to waiting for the remaining time instead of
    // shortening the step. The minimum of 1 keeps the wait from being 0.
    const QDeadlineTimer due(kPeriodMs / kSteps);
    while (!due.hasExpired())
        if (!WaitForNextPass(int(std::max<qint64>(1, due.remainingTime()))))
            return false;
    return !Terminated();
}

void TAnimatedBar::SetColor(TColor value) {
    Repaint(*this, fColor, value);
}

void TAnimatedBar::SetMaximum(uint64_t value) {
    Repaint(*this, fMaximum, value);
}

void TAnimatedBar::SetPosition(uint64_t value) {
    Repaint(*this, fPosition, value);
}

void TAnimatedBar::paintEvent(QPaintEvent*) {
    const int h = AnimatedBarHeight(fPosition, fMaximum, height());
    if (h == 0)
        return;
    QPainter painter(this);
    // The bar is drawn up from the bottom edge, h pixels tall.
    painter.fillRect(0, height() - h, width(), h, ToQColor(fColor));
}

TBarPanel::TBarPanel(QWidget* parent)
    : QWidget(parent), fRecvBar(new TAnimatedBar(this)), fSendBar(new TAnimatedBar(this)),
      fRecvMover(std::make_unique<TProgressBarMover>()),
      fSendMover(std::make_unique<TProgressBarMover>()) {
    // The callbacks capture the panel, which is why the destructor clears them before it frees the
    // movers.
    fRecvMover->OnStep = [this](TProgressBarMover&, uint64_t position) {
        MoveBar(*fRecvBar, position);
    };
    fSendMover->OnStep = [this](TProgressBarMover&, uint64_t position) {
        MoveBar(*fSendBar, position);
    };
    PlaceBars();
    fRecvMover->start();
    fSendMover->start();
}

TBarPanel::~TBarPanel() {
    // With the callbacks gone, steps already queued call no callback and leave the bars untouched.
    // Resetting the movers then stops and waits for their threads.
    fRecvMover->OnStep = nullptr;
    fSendMover->OnStep = nullptr;
    fRecvMover.reset();
    fSendMover.reset();
}

void TBarPanel::MoveBar(TAnimatedBar& bar, uint64_t position) {
    // A hidden panel skips the repaint, but the mover still moves on toward its target.
    if (isVisible())
        bar.SetPosition(position);
}

// The sent bar stands 2 pixels to the right of the received bar, which leaves 2 (or, for an odd
// width, 3) pixels at the right edge.
void TBarPanel::PlaceBars() {
    // For a width of 20, each bar is 20 / 2 - 2 = 8 pixels wide: received covers 0 to 7 and sent
    // covers 10 to 17. The max keeps the width at 0 on panels narrower than 4 pixels.
    const int barWidth = std::max(0, width() / 2 - kBarGap);
    fRecvBar->setGeometry(0, 0, barWidth, height());
    fSendBar->setGeometry(barWidth + kBarGap, 0, barWidth, height());
}

void TBarPanel::resizeEvent(QResizeEvent*) {
    PlaceBars();
}

void TBarPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Without the gradient flag, the panel is one flat colour. With it, the gradient colour at the
    // top fades into the back colour at the bottom.
    if (!fGradient) {
        painter.fillRect(rect(), ToQColor(fBackColor));
        return;
    }
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, ToQColor(fGradientColor));
    gradient.setColorAt(1, ToQColor(fBackColor));
    painter.fillRect(rect(), gradient);
}

void TBarPanel::SetBackColor(TColor value) {
    Repaint(*this, fBackColor, value);
}

void TBarPanel::SetGradientColor(TColor value) {
    Repaint(*this, fGradientColor, value);
}

void TBarPanel::SetGradient(bool value) {
    Repaint(*this, fGradient, value);
}

void TBarPanel::SetRecvColor(TColor value) {
    fRecvBar->SetColor(value);
}

void TBarPanel::SetSendColor(TColor value) {
    fSendBar->SetColor(value);
}

void TBarPanel::SetRecvMax(uint64_t value) {
    // An unchanged maximum returns early, so the bar is not repainted for nothing.
    if (value == fRecvMax)
        return;
    fRecvMax = value;
    fRecvBar->SetMaximum(value);
}

void TBarPanel::SetSendMax(uint64_t value) {
    if (value == fSendMax)
        return;
    fSendMax = value;
    fSendBar->SetMaximum(value);
}

void TBarPanel::SetRecvValue(uint64_t value) {
    fRecvMover->SetTarget(value);
}

void TBarPanel::SetSendValue(uint64_t value) {
    fSendMover->SetTarget(value);
}
