#pragma once

#include <QCoreApplication>
#include <QEvent>

// Frees the windows that closed themselves with deleteLater.
inline void DeleteClosedWindows() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
