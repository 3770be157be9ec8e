#pragma once

#include "Core.GeoLocation.h"
#include "Core.ImageList.h"

// Country flags of IP addresses: draws each country's flag once from the ":/svg/FLAG_XX"
// resources, at the list's size and scale. The list's names are lower-case country codes.
// No database, an address without a known country and a country without a flag all give the
// default index (-1).
class TGeoLocationCache : public TSVGImageList {
public:
    // folder: where the country database lies; empty for the program's own folder.
    explicit TGeoLocationCache(QSize imageSize = {16, 16}, double scaleFactor = 1.0,
                               const QString& folder = {});

    // The flag index of the address's country (hides the list's lookup by name).
    int GetImageIndex(const QString& addressText);
    bool HasDatabase() const { return fLocation.HasDatabase(); }
    QString DatabaseFile() const { return fLocation.DatabaseFile(); }

protected:
    bool LoadImage(const QString& code, QImage& image) override;

private:
    TGeoLocation fLocation;
};
