#pragma once

#include "Core.ImageList.h"

#include <QString>

#include <memory>

class QFile;
class TMMDBReader;

// Country flags of IP addresses: finds an address's country in the first "*.mmdb" file
// (by sorted name) of a folder, and draws each country's flag once from the ":/svg/FLAG_XX"
// resources, at the list's size and scale. The list's names are lower-case country codes.
// No database, an address it cannot answer and a country without a flag all give the
// default index (-1); a malformed database is reported once and then left unused.
class TGeoLocationCache : public TSVGImageList {
public:
    // folder: where the database lies; empty for the program's own folder.
    explicit TGeoLocationCache(QSize imageSize = {16, 16}, double scaleFactor = 1.0,
                               const QString& folder = {});
    ~TGeoLocationCache() override;

    // The flag index of the address's country (hides the list's lookup by name).
    int GetImageIndex(const QString& addressText);
    bool HasDatabase() const { return fReader != nullptr; }
    // The database file in use; empty without one.
    QString DatabaseFile() const;

    // The database a folder offers: its first "*.mmdb" file by name; empty when none.
    static QString FindDatabase(const QString& folder);

protected:
    bool LoadImage(const QString& code, QImage& image) override;

private:
    void OpenDatabase(const QString& fileName);
    void DropDatabase(const QString& message);

    std::unique_ptr<QFile> fStream;
    std::unique_ptr<TMMDBReader> fReader;
};
