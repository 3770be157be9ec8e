/*
 * Maps an address to its country code and then to a flag in the SVG list. Each flag loads from the
 * resource named FLAG_ plus the upper-case code.
 */
#include "GUI.CountryFlags.h"

TGeoLocationCache::TGeoLocationCache(QSize imageSize, double scaleFactor, const QString& folder)
    : TSVGImageList(imageSize, scaleFactor), fLocation(folder) {}

int TGeoLocationCache::GetImageIndex(const QString& addressText) {
    const QString code = fLocation.CountryCode(addressText);
    return code.isEmpty() ? GetDefaultIndex() : TDynamicImageList::GetImageIndex(code);
}

bool TGeoLocationCache::LoadImage(const QString& code, QImage& image) {
    return TSVGImageList::LoadImage(QStringLiteral("FLAG_") + code.toUpper(), image);
}
