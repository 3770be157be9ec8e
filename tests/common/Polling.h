#pragma once

#include <QElapsedTimer>
#include <QThread>

// Reads a condition every 20 ms on this thread, without running its event loop, until it
// holds or the time is up; the answer is the condition's last reading.
template <class Condition> bool WaitFor(Condition condition, int timeoutMs = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() >= timeoutMs)
            return condition();
        QThread::msleep(20);
    }
    return true;
}
