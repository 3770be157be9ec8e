/*
 * Removes the kernel's deleted mark from executable paths and builds display names from them.
 * Icons for a path come from the cache's image index, and fIcons builds one QIcon per index and
 * then reuses it.
 */
#include "GUI.ProcessIcons.h"

#include <QPixmap>

namespace {

const QLatin1String kDeletedMark(" (deleted)");

} // namespace

QString LiveExecutablePath(const QString& path) {
    return path.endsWith(kDeletedMark) ? path.chopped(kDeletedMark.size()) : path;
}

QString ProcessDisplayName(const QString& name, const QString& path) {
    if (!name.isEmpty())
        return LiveExecutablePath(name);
    const QString live = LiveExecutablePath(path);
    // Without a slash, lastIndexOf gives -1 and mid(0) keeps the whole text; "/usr/bin/foo" gives
    // "foo".
    return live.mid(live.lastIndexOf(u'/') + 1);
}

TProcessIcons::TProcessIcons(QSize imageSize, double scaleFactor)
    : fImages(imageSize, scaleFactor) {}

int TProcessIcons::ImageIndex(const QString& path) {
    return fImages.GetImageIndex(LiveExecutablePath(path));
}

QIcon TProcessIcons::Icon(const QString& path) {
    return IconAt(ImageIndex(path));
}

QIcon TProcessIcons::IconAt(int index) {
    if (index < 0 || index >= fImages.Count())
        return {};
    auto icon = fIcons.constFind(index);
    if (icon == fIcons.constEnd())
        icon = fIcons.insert(index, QIcon(QPixmap::fromImage(fImages.Image(index))));
    return *icon;
}
