/*
 * Builds the button row of a dialog. Buttons sit on an inner panel, in a right-to-left box layout
 * that ends in a stretch. Each time AppendButton adds a button, it keeps the stretch last and sets
 * the tab order again across the whole row.
 */
#include "GUI.ModalButtonsFrame.h"

#include <QBoxLayout>
#include <QPushButton>

TfmModalButtons::TfmModalButtons(QWidget* parent) : QWidget(parent) {
    fpFlowPanel = new QWidget(this);
    // In a RightToLeft layout, index 0 is at the right edge. Cancel is added first, so it lands
    // rightmost, and each later button lands further left.
    fFlow = new QBoxLayout(QBoxLayout::RightToLeft, fpFlowPanel);
    fFlow->setContentsMargins(0, 0, 0, 0);
    fFlow->setSpacing(kButtonSpacing);
    fFlow->addStretch(1);

    btCancel = new QPushButton(QStringLiteral("Cancel"), fpFlowPanel);
    AppendButton(btCancel);
    btOK = new QPushButton(QStringLiteral("OK"), fpFlowPanel);
    btOK->setDefault(true);
    AppendButton(btOK);

    auto* frame = new QBoxLayout(QBoxLayout::TopToBottom, this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->addWidget(fpFlowPanel);
}

QPushButton* TfmModalButtons::AddButton(const QString& caption) {
    const QSize okSize = btOK->size().expandedTo(btOK->sizeHint());
    auto* button = new QPushButton(caption, fpFlowPanel);
    button->setMinimumSize(okSize);
    AppendButton(button);
    return button;
}

void TfmModalButtons::AppendButton(QPushButton* button) {
    // With auto-default off, a button that takes focus does not become the Enter button, so OK
    // keeps that role.
    button->setAutoDefault(false);
    // The stretch stays last, at the left end of the row.
    fFlow->insertWidget(fFlow->count() - 1, button);
    // Tab goes through the row as it reads, from the left.
    for (int i = fFlow->count() - 2; i > 0; --i)
        setTabOrder(fFlow->itemAt(i)->widget(), fFlow->itemAt(i - 1)->widget());
}
