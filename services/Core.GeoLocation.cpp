/*
 * Maps an IP address text to a lower-case country code with a MaxMind reader opened over the first
 * readable "*.mmdb" file of a folder. The constructor finds the file and opens it. If the file
 * cannot be opened or the reader cannot be built, a warning is logged and both the file and the
 * reader are released, so every later lookup returns empty at once. CountryCode releases them the
 * same way when the reader reports an invalid database or a stream read error, but keeps them
 * after an error tied to one address.
 */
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
    // Both letter cases are accepted because the result is lowered afterwards. For example "DE"
    // passes, while "D1" and "DEU" fail.
    return text.size() == 2 && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                      (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
           });
}

} // namespace

TGeoLocation::TGeoLocation(const QString& folder) {
    // An empty folder argument falls back to the executable's own directory.
    const QString fileName =
        FindDatabase(folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder);
    if (!fileName.isEmpty())
        OpenDatabase(fileName);
}

TGeoLocation::~TGeoLocation() = default;

QString TGeoLocation::FindDatabase(const QString& folder) {
    const QDir dir(folder);
    const QStringList names =
        dir.entryList({QStringLiteral("*.mmdb")}, QDir::Files | QDir::Readable, QDir::Name);
    return names.isEmpty() ? QString() : dir.filePath(names.front());
}

QString TGeoLocation::DatabaseFile() const {
    return fStream && fReader ? fStream->fileName() : QString();
}

void TGeoLocation::OpenDatabase(const QString& fileName) {
    // The QFile is created before it is opened, so DropDatabase can still name it when the open or
    // the reader's construction throws.
    fStream = std::make_unique<QFile>(fileName);
    try {
        if (!fStream->open(QIODevice::ReadOnly))
            throw EVelquarError(fStream->errorString());
        fReader = std::make_unique<TMMDBReader>(*fStream);
    } catch (const std::exception& e) {
        DropDatabase(ExceptionText(e));
    }
}

void TGeoLocation::DropDatabase(const QString& message) {
    qWarning("Velquar: no countries from %s: %s", qUtf8Printable(fStream->fileName()),
             qUtf8Printable(message));
    // The reader is released before the file it was built over.
    fReader.reset();
    fStream.reset();
}

QString TGeoLocation::CountryCode(const QString& addressText) {
    if (!fReader)
        return {};
    QJsonValue value;
    try {
        if (!fReader->Lookup(addressText, value))
            return {};
    } catch (const EMMDBInvalidDatabase& e) {
        DropDatabase(e.Message());
        return {};
    } catch (const EStreamReadError& e) {
        DropDatabase(e.Message());
        return {};
    } catch (const EVelquarError&) {
        // An address the reader cannot take, or a record it cannot decode: no flag.
        return {};
    }
    // A missing or non-object "country" gives an undefined value whose text is empty, and
    // IsCountryCode rejects that.
    const QJsonValue code = value.toObject()
                                .value(QLatin1String("country"))
                                .toObject()
                                .value(QLatin1String("iso_code"));
    if (!IsCountryCode(code.toString()))
        return {};
    return code.toString().toLower();
}
