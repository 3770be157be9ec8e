/*
 * Checks TGeoLocationCache over one-country databases that the CountryDatabaseFolder fixture
 * writes: each test writes a file, builds the cache over the fixture's folder with an icon size
 * and scale, then maps addresses to flag indexes. A flag is drawn once per country, and -1 means
 * no database, no record or no flag.
 */
#include "GUI.CountryFlags.h"
#include "MaxMindTestFiles.h"

#include <gtest/gtest.h>

namespace {

using GeoLocationCache = CountryDatabaseFolder;

TEST_F(GeoLocationCache, WithoutADatabaseEveryAddressGetsNoFlag) {
    TGeoLocationCache flags({16, 16}, 1.0, Folder());
    EXPECT_FALSE(flags.HasDatabase());
    EXPECT_EQ(flags.GetImageIndex(QStringLiteral("81.2.69.160")), -1);
}

TEST_F(GeoLocationCache, AddressesOfOneCountryShareOneDrawnFlag) {
    WriteCountry("geo.mmdb", "DE");
    TGeoLocationCache flags({16, 16}, 1.0, Folder());
    ASSERT_TRUE(flags.HasDatabase());
    const int first = flags.GetImageIndex(QStringLiteral("81.2.69.160"));
    EXPECT_EQ(first, 0);
    // A second address of the same country reuses index 0, so only one flag is drawn.
    EXPECT_EQ(flags.GetImageIndex(QStringLiteral("1.1.1.1")), first);
    EXPECT_EQ(flags.Count(), 1);
    // Beyond the database's records: no flag.
    EXPECT_EQ(flags.GetImageIndex(QStringLiteral("200.1.1.1")), -1);
    // Black, red and gold from top to bottom, the 4:3 flag centred in the square.
    const QImage flag = flags.Image(first).convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(flag.size(), QSize(16, 16));
    // A 4:3 flag in 16 by 16 pixels is 16 by 12 with 2 clear rows above and below, so row 0 is
    // transparent and the three 4-row bands cover rows 2-5, 6-9 and 10-13, checked at rows 3, 8
    // and 12.
    EXPECT_EQ(qAlpha(flag.pixel(8, 0)), 0);
    EXPECT_LT(qGray(flag.pixel(8, 3)), 40);
    EXPECT_GT(qRed(flag.pixel(8, 8)), 180);
    EXPECT_LT(qGreen(flag.pixel(8, 8)), 60);
    EXPECT_GT(qGreen(flag.pixel(8, 12)), 150);
    EXPECT_LT(qBlue(flag.pixel(8, 12)), 60);
}

TEST_F(GeoLocationCache, DrawsAtTheScreenScale) {
    WriteCountry("geo.mmdb", "FR");
    TGeoLocationCache flags({16, 16}, 1.5, Folder());
    const QImage flag = flags.Image(flags.GetImageIndex(QStringLiteral("9.9.9.9")));
    // 16 logical pixels at scale 1.5 make 24 device pixels.
    EXPECT_EQ(flag.size(), QSize(24, 24));
}

TEST_F(GeoLocationCache, CountryWithoutFlagIsRememberedAsNoFlag) {
    WriteCountry("geo.mmdb", "ZZ");
    TGeoLocationCache flags({16, 16}, 1.0, Folder());
    EXPECT_EQ(flags.GetImageIndex(QStringLiteral("10.0.0.1")), -1);
    // The second lookup gets the remembered -1 and still draws nothing.
    EXPECT_EQ(flags.GetImageIndex(QStringLiteral("10.0.0.2")), -1);
    EXPECT_EQ(flags.Count(), 0);
}

TEST_F(GeoLocationCache, EveryCodeOfTheProgramHasAFlag) {
    for (const char* code : {"ad", "ea", "gb", "us", "xk", "xx", "zw"}) {
        WriteCountry(QStringLiteral("%1.mmdb").arg(code), QByteArray(code).toUpper());
        TGeoLocationCache flags({16, 16}, 1.0, Folder());
        EXPECT_GE(flags.GetImageIndex(QStringLiteral("10.0.0.1")), 0) << code;
        // Removing the file lets the next code's cache find only its own database.
        QFile::remove(flags.DatabaseFile());
    }
}

} // namespace
