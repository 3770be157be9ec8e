/*
 * Builds the "update found" dialog at a fixed size scaled from 96-dpi design units, then fills its
 * labels through ShowTexts, which changeEvent calls again on a language switch so the composed
 * texts follow it. The button click goes through DownloadClick, which passes the stored download
 * page to OpenUrl and then accepts the dialog. OpenUrl is set to the desktop URL handler in the
 * constructor and can be replaced afterwards.
 */
#include "GUI.UpdateFound.h"

#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "GUI.FormHooks.h"
#include "GUI.SVGRenderer.h"

#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

constexpr int kDesignDpi = 96;
constexpr int kDialogWidth = 300;
constexpr int kDialogHeight = 220;
constexpr int kMargin = 10;
constexpr int kButtonHeight = 40;
constexpr int kIconSize = 48;

QString Tr(const char* text) {
    return Language().Translate(QString::fromUtf8(text));
}

QString ApplicationTitle() {
    return QStringLiteral("Velquar");
}

} // namespace

TfmUpdateFound::TfmUpdateFound(const QString& localVersion, const QString& remoteVersion,
                               QUrl downloadPage, QWidget* parent)
    : QDialog(parent), fLocalVersion(localVersion), fRemoteVersion(remoteVersion),
      fDownloadPage(std::move(downloadPage)) {
    // Assigned first, so a click always has a callable even if nobody replaces it.
    OpenUrl = [](const QUrl& url) {
        QDesktopServices::openUrl(url);
    };
    setWindowTitle(Tr("Update Found"));
    // Design units become device-independent pixels: at 144 dpi the scale is 1.5, so the 300 by
    // 220 dialog becomes 450 by 330, with nearbyint rounding each result.
    const double scale = logicalDpiY() / double(kDesignDpi);
    const auto px = [scale](int design) {
        return int(std::nearbyint(design * scale));
    };
    setFixedSize(px(kDialogWidth), px(kDialogHeight));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(px(kMargin), px(kMargin), px(kMargin), px(kMargin));
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(this);
    // The icon size does not go through px, so it stays 48 units at any dpi; only the device pixel
    // ratio is passed to the renderer.
    icon->setPixmap(QPixmap::fromImage(SVGRenderer().RenderToImage(
        QStringLiteral("MAIN_ICON"), QSizeF(kIconSize, kIconSize), false, THorzAlign::Center,
        TVertAlign::Center, devicePixelRatioF())));
    icon->setAlignment(Qt::AlignTop);
    top->addWidget(icon);
    lbTitle = new QLabel(this);
    // Plain text makes any markup characters in the title or the version strings show literally.
    lbTitle->setTextFormat(Qt::PlainText);
    lbTitle->setWordWrap(true);
    lbTitle->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    QFont bold = lbTitle->font();
    bold.setBold(true);
    lbTitle->setFont(bold);
    top->addWidget(lbTitle, 1);
    layout->addLayout(top, 1);

    lbNewVersion = new QLabel(this);
    lbYourVersion = new QLabel(this);
    for (QLabel* version : {lbNewVersion, lbYourVersion})
        version->setTextFormat(Qt::PlainText);
    layout->addWidget(lbNewVersion);
    layout->addWidget(lbYourVersion);
    btDownload = new QPushButton(Tr("Download Now"), this);
    btDownload->setFixedHeight(px(kButtonHeight));
    layout->addWidget(btDownload);
    connect(btDownload, &QPushButton::clicked, this,
            [this] { Guarded([this] { DownloadClick(); }); });
    // Texts are set only after every label exists, and the dialog is centred after its fixed size
    // is known, so the final size is what gets centred.
    ShowTexts();
    CentreOnScreen(*this);
}

void TfmUpdateFound::changeEvent(QEvent* event) {
    // The base class handles the event first; only a language change redraws the texts.
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ShowTexts();
}

void TfmUpdateFound::ShowTexts() {
    // The %s placeholder in the translated pattern receives the application title.
    lbTitle->setText(Language().TranslateFormat(QStringLiteral("New version of %s is available!"),
                                                {ApplicationTitle()}));
    lbNewVersion->setText(Tr("New version") + QStringLiteral(": ") + fRemoteVersion);
    lbYourVersion->setText(Tr("Your version") + QStringLiteral(": ") + fLocalVersion);
}

void TfmUpdateFound::DownloadClick() {
    // The dialog closes as accepted whatever the opener did with the URL.
    OpenUrl(fDownloadPage);
    accept();
}
