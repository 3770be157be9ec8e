/*
 * Checks TGeoLocation, which picks a country database from the fixture's folder and turns address
 * texts into lower-case two-letter codes. Each test writes its files before building the location,
 * since the database is chosen on construction. Every failure gives an empty code, from a missing
 * or malformed file to a refused address or an odd code. A fault in the file that only shows
 * during a lookup also drops the database.
 */
#include "Core.GeoLocation.h"
#include "MaxMindTestFiles.h"

#include <gtest/gtest.h>

namespace {

using GeoLocation = CountryDatabaseFolder;

TEST_F(GeoLocation, WithoutADatabaseNoAddressHasACountry) {
    TGeoLocation location(Folder());
    EXPECT_FALSE(location.HasDatabase());
    EXPECT_EQ(location.CountryCode(QStringLiteral("81.2.69.160")), QString());
}

TEST_F(GeoLocation, GivesTheLowerCaseCodeOfTheAddressesCountry) {
    WriteCountry("geo.mmdb", "DE");
    TGeoLocation location(Folder());
    ASSERT_TRUE(location.HasDatabase());
    EXPECT_EQ(location.CountryCode(QStringLiteral("81.2.69.160")), "de");
    // Both addresses start with a zero bit, so they fall in the left half of the one-node tree and
    // reach the same record.
    EXPECT_EQ(location.CountryCode(QStringLiteral("1.1.1.1")), "de");
    // Beyond the database's records: no country.
    EXPECT_EQ(location.CountryCode(QStringLiteral("200.1.1.1")), QString());
}

TEST_F(GeoLocation, AddressesTheReaderCannotTakeHaveNoCountry) {
    WriteCountry("geo.mmdb", "DE");
    TGeoLocation location(Folder());
    for (const char* text : {"::ffff:10.0.0.1", "2001:db8::1", "not an address", ""})
        EXPECT_EQ(location.CountryCode(QString::fromLatin1(text)), QString()) << text;
    // Refused addresses leave the database in place, unlike the out-of-file record in the last
    // test.
    EXPECT_TRUE(location.HasDatabase());
}

TEST_F(GeoLocation, CodesThatAreNotTwoLettersAreNoCountry) {
    WriteCountry("geo.mmdb", "../GB");
    TGeoLocation location(Folder());
    EXPECT_EQ(location.CountryCode(QStringLiteral("10.0.0.1")), QString());
}

TEST_F(GeoLocation, TheFirstDatabaseBySortedNameIsUsed) {
    WriteCountry("b.mmdb", "DE");
    WriteCountry("a.mmdb", "FR");
    WriteCountry("c.mmdb", "GB");
    TGeoLocation location(Folder());
    // The alphabetically first file wins even though it was written second.
    EXPECT_TRUE(location.DatabaseFile().endsWith(QLatin1String("/a.mmdb")));
    EXPECT_EQ(location.CountryCode(QStringLiteral("10.0.0.1")), "fr");
}

TEST_F(GeoLocation, AMalformedDatabaseGivesNoCountries) {
    Write("broken.mmdb", QByteArray(100, 'x'));
    TGeoLocation location(Folder());
    EXPECT_FALSE(location.HasDatabase());
    EXPECT_EQ(location.CountryCode(QStringLiteral("10.0.0.1")), QString());
}

TEST_F(GeoLocation, ARecordBeyondTheFileDropsTheDatabase) {
    // The last argument sets the left record, and 5000 points past the end of the data.
    // Construction accepts the file, so the fault only appears on the first lookup.
    Write("geo.mmdb", TestDatabase({}, {}, {}, 5000));
    TGeoLocation location(Folder());
    ASSERT_TRUE(location.HasDatabase());
    EXPECT_EQ(location.CountryCode(QStringLiteral("10.0.0.1")), QString());
    EXPECT_FALSE(location.HasDatabase());
}

} // namespace
