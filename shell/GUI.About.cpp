/*
 * Builds the about window in code: the logo, a bold version label that works as a link, and the
 * legal notice in a group box, all in a layout that fixes the window's size. OpenManual and clicks
 * on the version label open addresses set by the build. When the build sets none, they pass a
 * translated message saying so.
 */
#include "GUI.About.h"

#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "GUI.FormHooks.h"
#include "GUI.SVGPaintBox.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QShowEvent>
#include <QVBoxLayout>

namespace {

constexpr int kBorderWidth = 15;
constexpr int kLogoSize = 64;
constexpr int kNoticeWidth = 300;

} // namespace

void OpenManual() {
    OpenBuildAddress(
        QStringLiteral(VQ_MANUAL_URL),
        Language().Translate(QStringLiteral("The online manual is not configured in this build")));
}

TfmAbout::TfmAbout(QWidget* parent) : QWidget(parent, Qt::Dialog) {
    // The window deletes itself on close, so no caller may keep using its pointer afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("About"));
    CloseOnEscape(*this);

    imLogo =
        new TSVGPaintBox(QStringLiteral("MAIN_ICON"), THorzAlign::Center, TVertAlign::Center, this);
    imLogo->setFixedSize(kLogoSize, kLogoSize);
    lbVersion = new QLabel(VersionText(), this);
    // Plain text keeps the version string from being read as rich-text markup.
    lbVersion->setTextFormat(Qt::PlainText);
    QFont bold = lbVersion->font();
    bold.setBold(true);
    lbVersion->setFont(bold);
    lbVersion->setCursor(Qt::PointingHandCursor);
    // QLabel has no click signal, so the filter is the only way a click on the label reaches
    // lbVersionClick.
    lbVersion->installEventFilter(this);
    auto* top = new QHBoxLayout;
    top->addWidget(imLogo);
    top->addWidget(lbVersion, 1);

    auto* notice = new QGroupBox(this);
    auto* noticeText = new QLabel(QStringLiteral(VQ_LEGAL_NOTICE), notice);
    noticeText->setTextFormat(Qt::PlainText);
    noticeText->setWordWrap(true);
    noticeText->setMinimumWidth(kNoticeWidth);
    auto* noticeLayout = new QVBoxLayout(notice);
    noticeLayout->addWidget(noticeText);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kBorderWidth, kBorderWidth, kBorderWidth, kBorderWidth);
    layout->addLayout(top);
    layout->addWidget(notice);
    // The window takes the layout's size hint as its fixed size and cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

QString TfmAbout::VersionText() {
    return QStringLiteral("Velquar ") + QStringLiteral(VQ_VERSION);
}

QString TfmAbout::HomePage() {
    return QStringLiteral(VQ_HOMEPAGE_URL);
}

void TfmAbout::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example on restoring a minimized
    // window. Skipping them centres the window only when the program shows it, so a position the
    // user chose is kept.
    if (!event->spontaneous())
        CentreOnScreen(*this);
}

bool TfmAbout::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lbVersion && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        lbVersionClick();
        // Returning true consumes the release, so the label does not handle it as well.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TfmAbout::lbVersionClick() {
    OpenBuildAddress(HomePage(), Language().Translate(QStringLiteral(
                                     "The home page is not configured in this build")));
}
