#pragma once

#include "Core.Common.h"

#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

// Height in pixels of a bar showing position out of maximum in a client of that height:
// empty for a maximum of 0, full for a position above the maximum.
int AnimatedBarHeight(uint64_t position, uint64_t maximum, int clientHeight);

// Moves a value to its target in equal steps. While the value moves, the thread wakes every
// period / steps milliseconds and queues one step to the user-interface thread; at rest it
// sleeps until a new target is set. The step itself, and every change of the target, runs
// there. A step still queued when the mover is freed is dropped.
class TProgressBarMover : public TWaitableThread {
    Q_OBJECT
public:
    static constexpr int kPeriodMs = 1000;
    static constexpr int kSteps = 5;

    using TStepEvent = std::function<void(TProgressBarMover& mover, uint64_t position)>;

    TProgressBarMover();
    ~TProgressBarMover() override;

    // Called with each new position; an empty event makes steps do nothing.
    TStepEvent OnStep;

    // Moves from the previous target to the new one; the step counter runs on.
    void SetTarget(uint64_t value);
    uint64_t From() const { return fFrom; }
    uint64_t Target() const { return fTarget; }
    int32_t Counter() const { return fCounter; }
    // The steps the thread queued so far.
    int32_t Queued() const { return fQueued.load(); }

    // One step toward the target; every kSteps-th step lands on it.
    void Step();

protected:
    void DoExecute() override;

private:
    // Waits one step's time, however often woken; false once termination was requested.
    bool WaitForStep();

    uint64_t fFrom = 0;
    uint64_t fTarget = 0;
    int32_t fCounter = 0;
    // The value is on its way to the target: the thread queues steps.
    std::atomic<bool> fMoving{false};
    std::atomic<int32_t> fQueued{0};
};

// One vertical bar growing from the bottom.
class TAnimatedBar : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

    TColor Color() const { return fColor; }
    uint64_t Maximum() const { return fMaximum; }
    uint64_t Position() const { return fPosition; }
    void SetColor(TColor value);
    void SetMaximum(uint64_t value);
    void SetPosition(uint64_t value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TColor fColor = 0;
    uint64_t fMaximum = 0;
    uint64_t fPosition = 0;
};

// A narrow panel with the received bar on the left and the sent bar on the right, each
// gliding to its new value through its own mover.
class TBarPanel : public QWidget {
    Q_OBJECT
public:
    explicit TBarPanel(QWidget* parent = nullptr);
    ~TBarPanel() override;

    void SetBackColor(TColor value);
    void SetGradientColor(TColor value);
    void SetGradient(bool value);
    void SetRecvColor(TColor value);
    void SetSendColor(TColor value);
    // A maximum equal to the last one is ignored.
    void SetRecvMax(uint64_t value);
    void SetSendMax(uint64_t value);
    // New targets of the bars' movers.
    void SetRecvValue(uint64_t value);
    void SetSendValue(uint64_t value);

    TAnimatedBar& RecvBar() const { return *fRecvBar; }
    TAnimatedBar& SendBar() const { return *fSendBar; }
    TProgressBarMover& RecvMover() const { return *fRecvMover; }
    TProgressBarMover& SendMover() const { return *fSendMover; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void MoveBar(TAnimatedBar& bar, uint64_t position);
    void PlaceBars();

    TColor fBackColor = 0xFFFFFF;
    TColor fGradientColor = 0xFFFFFF;
    bool fGradient = false;
    uint64_t fRecvMax = 0;
    uint64_t fSendMax = 0;
    TAnimatedBar* fRecvBar;
    TAnimatedBar* fSendBar;
    std::unique_ptr<TProgressBarMover> fRecvMover;
    std::unique_ptr<TProgressBarMover> fSendMover;
};
