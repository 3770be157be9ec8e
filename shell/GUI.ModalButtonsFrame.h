#pragma once

#include <QWidget>

class QBoxLayout;
class QPushButton;

// The button row at the bottom of every OK/Cancel dialog. Buttons are laid out from the
// right: Cancel at the right edge, OK to its left, added buttons further left.
class TfmModalButtons : public QWidget {
    Q_OBJECT
public:
    // Space to the left of each button, in logical pixels.
    static constexpr int kButtonSpacing = 18;

    explicit TfmModalButtons(QWidget* parent = nullptr);

    // A new button left of the others, at least as large as OK is now; the caller connects
    // its click.
    QPushButton* AddButton(const QString& caption);

    QWidget* fpFlowPanel;
    QPushButton* btOK;
    QPushButton* btCancel;

private:
    void AppendButton(QPushButton* button);

    QBoxLayout* fFlow;
};
