#include "Core.GeoLocation.h"

#include "General.MaxMind.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <algorithm>

namespace {

// Two ASCII letters: the only names the file may lead the flag lookup to.
bool IsCountryCode(const QString& text) {
    return text.size() == 2 && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                      (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
           });
}

} // namespace

TGeoLocationCache::TGeoLocationCache(QSize imageSize, double scaleFactor, const QString& folder)
    : TSVGImageList(imageSize, scaleFactor) {
    const QString fileName =
        FindDatabase(folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder);
    if (!fileName.isEmpty())
        OpenDatabase(fileName);
}

TGeoLocationCache::~TGeoLocationCache() = default;

QString TGeoLocationCache::FindDatabase(const QString& folder) {
    const QDir dir(folder);
    const QStringList names =
        dir.entryList({QStringLiteral("*.mmdb")}, QDir::Files | QDir::Readable, QDir::Name);
    return names.isEmpty() ? QString() : dir.filePath(names.front());
}

QString TGeoLocationCache::DatabaseFile() const {
    return fStream && fReader ? fStream->fileName() : QString();
}

void TGeoLocationCache::OpenDatabase(const QString& fileName) {
    fStream = std::make_unique<QFile>(fileName);
    try {
        if (!fStream->open(QIODevice::ReadOnly))
            throw EVelquarError(fStream->errorString());
        fReader = std::make_unique<TMMDBReader>(*fStream);
    } catch (const std::exception& e) {
        DropDatabase(ExceptionText(e));
    }
}

void TGeoLocationCache::DropDatabase(const QString& message) {
    qWarning("Velquar: no country flags from %s: %s", qUtf8Printable(fStream->fileName()),
             qUtf8Printable(message));
    fReader.reset();
    fStream.reset();
}

int TGeoLocationCache::GetImageIndex(const QString& addressText) {
    if (!fReader)
        return GetDefaultIndex();
    QJsonValue value;
    try {
        if (!fReader->Lookup(addressText, value))
            return GetDefaultIndex();
    } catch (const EMMDBInvalidDatabase& e) {
        DropDatabase(e.Message());
        return GetDefaultIndex();
    } catch (const EStreamReadError& e) {
        DropDatabase(e.Message());
        return GetDefaultIndex();
    } catch (const EVelquarError&) {
        // An address the reader cannot take, or a record it cannot decode: no flag.
        return GetDefaultIndex();
    }
    const QJsonValue code = value.toObject()
                                .value(QLatin1String("country"))
                                .toObject()
                                .value(QLatin1String("iso_code"));
    if (!IsCountryCode(code.toString()))
        return GetDefaultIndex();
    return TDynamicImageList::GetImageIndex(code.toString().toLower());
}

bool TGeoLocationCache::LoadImage(const QString& code, QImage& image) {
    return TSVGImageList::LoadImage(QStringLiteral("FLAG_") + code.toUpper(), image);
}
