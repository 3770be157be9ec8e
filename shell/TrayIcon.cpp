/*
 * Shared tray icon base: takes its starting size from the system's small icon size and republishes
 * each new picture through Update.
 */
#include "TrayIcon.h"

#include "OSUtil.h"

TCustomTrayIcon::TCustomTrayIcon(QObject* owner) : QObject(owner) {
    QSize size = TOSUtil::Instance().SmallIconSize();
    IconWidth = size.width();
    IconHeight = size.height();
}

void TCustomTrayIcon::SetIconImage(const QImage& image) {
    if (fIconImageShown && image == FIconImage)
        return;
    FIconImage = image;
    // Cleared before Update and set again only after it returns, so when Update throws the flag
    // stays false and offering the very same picture again calls Update once more instead of being
    // skipped.
    fIconImageShown = false;
    Update();
    fIconImageShown = true;
}
