#pragma once

#include <QString>

#include <memory>

class QFile;
class TMMDBReader;

// The country of IP addresses: finds an address's country in the first "*.mmdb" file (by
// sorted name) of a folder. No database and an address it cannot answer give no country; a
// malformed database is reported once and then left unused.
class TGeoLocation {
public:
    // folder: where the database lies; empty for the program's own folder.
    explicit TGeoLocation(const QString& folder = {});
    ~TGeoLocation();

    // The lower-case two-letter code of the address's country; empty when unknown.
    QString CountryCode(const QString& addressText);
    bool HasDatabase() const { return fReader != nullptr; }
    // The database file in use; empty without one.
    QString DatabaseFile() const;

    // The database a folder offers: its first "*.mmdb" file by name; empty when none.
    static QString FindDatabase(const QString& folder);

private:
    void OpenDatabase(const QString& fileName);
    void DropDatabase(const QString& message);

    std::unique_ptr<QFile> fStream;
    std::unique_ptr<TMMDBReader> fReader;
};
