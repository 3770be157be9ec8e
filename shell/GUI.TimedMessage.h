#pragma once

#include <QApplication>
#include <QWidget>

#include <functional>

class QLabel;
class QTimer;
class QVBoxLayout;

// A notice for when nobody may be at the machine: stays on top of all windows, counts down
// once a second and closes itself at 0. It frees itself when closed.
class TfmTimedMessage : public QWidget {
    Q_OBJECT
public:
    explicit TfmTimedMessage(QWidget* parent = nullptr);

    void SetText(const QString& text);
    // The text composed now and anew at each language switch.
    void SetText(std::function<QString()> compose);
    // Counts one second down, shows the rest and closes the window when it reached 0.
    void CountDown();

    // Seconds left, shown after the next CountDown.
    int Remaining = 0;

    QLabel* lbInfo;
    QLabel* lbCountDown;
    QTimer* tmCountdown;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Where subclasses add their controls, between the message and the countdown.
    QVBoxLayout* ContentLayout() const { return fContent; }

private:
    void ShowRemaining();

    QVBoxLayout* fContent;
    std::function<QString()> fCompose;
};

// A visible window of that class or of a subclass; null when none is open.
template <class TWindow> TWindow* FindOpenWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<TWindow*>(widget); window && window->isVisible())
            return window;
    return nullptr;
}

// Shows the text in a new window of that class counting down the seconds; does nothing (and
// gives null) while a window of that class or of a subclass is open. The text is a QString,
// or a function that composes it in the language of the moment.
template <class TWindow, class TText> TWindow* ShowTimedMessage(int seconds, TText&& text) {
    if (FindOpenWindow<TWindow>())
        return nullptr;
    auto* window = new TWindow; // deletes itself on close
    window->Remaining = seconds + 1;
    window->SetText(std::forward<TText>(text));
    window->show();
    return window;
}
