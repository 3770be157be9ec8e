#pragma once

#include <QEvent>
#include <QObject>

#include <functional>
#include <utility>

// Counts the events of one type an object receives, and runs a check at each, before the
// object handles it.
class TEventProbe : public QObject {
public:
    TEventProbe(QObject& watched, QEvent::Type type, std::function<void()> onEvent = {})
        : fType(type), fOnEvent(std::move(onEvent)) {
        watched.installEventFilter(this);
    }
    int Count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != fType)
            return false;
        ++Count;
        if (fOnEvent)
            fOnEvent();
        return false;
    }

private:
    QEvent::Type fType;
    std::function<void()> fOnEvent;
};
