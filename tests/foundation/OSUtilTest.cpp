/*
 * Tests the Linux platform utilities through one shared TPlatformOSUtil and TOSUtil's static
 * helpers. The areas covered are environment-variable expansion, the config directory taken from
 * HOME, directory write probes, system facts, file metadata and the colour helpers (HSL
 * conversion, blending, gradients, BGR packing). ScopedEnv changes a single variable for one test
 * and puts the earlier value back in its destructor, so tests that replace HOME do not affect
 * later tests. The table tests stream each row's input into the failure message to show which row
 * failed.
 */
#include "OSUtil.Linux.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace {

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    // Keeps the old value only if the variable exists, so an empty optional means "was unset". A
    // null value unsets the variable instead of setting it.
    ScopedEnv(const char* name, const char* value) : fName(name) {
        if (const char* old = getenv(name))
            fOld = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    // When there was no earlier value the variable is removed again, so a variable that the test
    // created does not stay behind.
    ~ScopedEnv() { fOld ? setenv(fName, fOld->c_str(), 1) : unsetenv(fName); }

private:
    const char* fName;
    std::optional<std::string> fOld;
};

// Shared by all tests here. Its methods are called on the instance, while ConfigPath is called as
// a static of TOSUtil.
TPlatformOSUtil osUtil;

struct ExpandCase {
    const char* input;
    const char* expected;
};

// Expansion is a single pass. A substituted value is not scanned again, so $VQ_LOOP stays "$HOME".
// The longest defined name wins, so $HOMEDIR beats $HOME. When no full name matches, a defined
// prefix is used: $HOMEX becomes /home/a followed by X. Undefined names and a trailing $ stay as
// written, and in "$$HOME" the first $ is kept as text.
TEST(ExpandEnvVars, OnePassLongestNameFirst) {
    ScopedEnv home("HOME", "/home/a");
    ScopedEnv homedir("HOMEDIR", "/srv/h");
    ScopedEnv loop("VQ_LOOP", "$HOME");
    // A null value unsets the variable, so this row holds even if the runner's environment defines
    // it.
    ScopedEnv unsetVar("VQ_UNDEFINED", nullptr);
    const ExpandCase cases[] = {
        {"$HOME/log.csv", "/home/a/log.csv"},
        {"$HOMEDIR/x", "/srv/h/x"},
        {"$HOMEX/x", "/home/aX/x"},
        {"$VQ_UNDEFINED/x", "$VQ_UNDEFINED/x"},
        {"$VQ_LOOP", "$HOME"},
        {"a$", "a$"},
        {"$$HOME", "$/home/a"},
        {"", ""},
        {"no variables", "no variables"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(osUtil.ExpandEnvVars(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected))
            << c.input;
}

// ConfigDir must reflect HOME as changed inside the test. ConfigPath with an empty second part
// ends at the first part, with no trailing separator.
TEST(ConfigPath, FollowsHome) {
    QTemporaryDir home;
    ScopedEnv env("HOME", home.path().toUtf8().constData());
    EXPECT_EQ(TOSUtil::Instance().ConfigDir(), home.path() + "/.config");
    EXPECT_EQ(TOSUtil::ConfigPath("Harrowgleam", "Velquar"),
              home.path() + "/.config/Harrowgleam/Velquar");
    EXPECT_EQ(TOSUtil::ConfigPath("Harrowgleam", ""), home.path() + "/.config/Harrowgleam");
}

// With HOME unset the path must still end in /.config. The EXPECT_NE rules out an empty home
// prefix, so the account's home must be found some other way.
TEST(ConfigPath, WithoutHomeUsesTheAccountsHome) {
    ScopedEnv env("HOME", nullptr);
    QString dir = osUtil.ConfigDir();
    EXPECT_TRUE(dir.endsWith("/.config"));
    EXPECT_NE(dir, "/.config") << "the account of the test runner has a home directory";
}

// A successful probe must leave the directory empty. A missing directory gives false and is not
// created.
TEST(IsDirWritable, ProbesAndCleansUp) {
    QTemporaryDir dir;
    EXPECT_TRUE(osUtil.IsDirWritable(dir.path()));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    EXPECT_FALSE(osUtil.IsDirWritable(dir.path() + "/missing"));
}

// Permission bits do not stop root, so the test is skipped for uid 0. Mode 0500 allows read and
// search but not write. Restoring 0700 afterwards lets QTemporaryDir delete the directory.
TEST(IsDirWritable, ReadOnlyDirectory) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only directories";
    QTemporaryDir dir;
    chmod(dir.path().toUtf8().constData(), 0500);
    EXPECT_FALSE(osUtil.IsDirWritable(dir.path()));
    chmod(dir.path().toUtf8().constData(), 0700);
}

// Fixes the expected values: a 16x16 small icon and first weekday 1. GetDiskSpace returns false
// for a path that does not exist.
TEST(SystemFacts, Basics) {
    EXPECT_EQ(osUtil.IsAdmin(), geteuid() == 0);
    EXPECT_FALSE(osUtil.UserName().isEmpty());
    EXPECT_FALSE(osUtil.ComputerName().isEmpty());
    EXPECT_EQ(osUtil.SmallIconSize(), QSize(16, 16));
    EXPECT_EQ(osUtil.FirstDayOfWeek(), 1);
    uint64_t available = 0, total = 0;
    EXPECT_TRUE(osUtil.GetDiskSpace("/", available, total));
    EXPECT_GT(total, 0u);
    EXPECT_FALSE(osUtil.GetDiskSpace("/no/such/path", available, total));
}

// modified is a TDateTime day count; day 0 is 1899-12-30, as the SQLite date tests show. Day 45000
// falls in March 2023, so a file just written must report a later time.
TEST(GetFileInfo, ReportsSizeAndTimes) {
    QTemporaryDir dir;
    QFile file(dir.filePath("f"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("12345");
    file.close();
    TDateTime changed = 0, modified = 0;
    int64_t size = 0;
    ASSERT_TRUE(osUtil.GetFileInfo(file.fileName(), changed, modified, size));
    EXPECT_EQ(size, 5);
    EXPECT_GT(modified, 45000.0);
    EXPECT_FALSE(osUtil.GetFileInfo(dir.filePath("none"), changed, modified, size));
}

struct HSLCase {
    TColor color;
    double hue, saturation, lightness;
};

// Hue is in degrees; saturation and lightness are percents. Worked example for RGB 255,0,128: hue
// = 360 - 60 * 128/255 = 329.882. For RGB 0,0,128: lightness = (128 + 0) / 2 / 255 * 100 = 25.098.
// Every row must also convert back to the exact same colour.
TEST(Colors, ColorToHSLAndBack) {
    const HSLCase cases[] = {
        {RGBToColor(255, 0, 0), 0, 100, 50},
        {RGBToColor(0, 255, 0), 120, 100, 50},
        {RGBToColor(0, 0, 255), 240, 100, 50},
        {RGBToColor(255, 255, 255), 0, 0, 100},
        {RGBToColor(0, 0, 0), 0, 0, 0},
        {RGBToColor(255, 0, 128), 329.882, 100, 50},
        {RGBToColor(0, 0, 128), 240, 100, 25.098},
    };
    for (const auto& c : cases) {
        THSL hsl = ColorToHSL(c.color);
        // std::hex prints the packed colour in hexadecimal so a failing row is easy to read.
        EXPECT_NEAR(hsl.Hue, c.hue, 0.01) << std::hex << c.color;
        EXPECT_NEAR(hsl.Saturation, c.saturation, 0.01) << std::hex << c.color;
        EXPECT_NEAR(hsl.Lightness, c.lightness, 0.01) << std::hex << c.color;
        EXPECT_EQ(HSLToColor(hsl), c.color) << std::hex << c.color;
    }
}

// The first three cases place a grey channel exactly on .5 so the rounding rule decides the
// result. A 400 degree hue gives sector 400 / 60 = 6.67, and the result is black instead of
// wrapping to 40 degrees.
TEST(Colors, HSLToColorRoundsHalvesToEven) {
    // Lightness 50.2 % of grey: 0.502 * 255 = 128.01 -> 128; 1/510 steps land on halves.
    EXPECT_EQ(HSLToColor({0, 0, 100.0 * 0.5 / 255}), RGBToColor(0, 0, 0)); // 0.5 -> 0
    EXPECT_EQ(HSLToColor({0, 0, 100.0 * 1.5 / 255}), RGBToColor(2, 2, 2)); // 1.5 -> 2
    EXPECT_EQ(HSLToColor({0, 0, 100.0 * 2.5 / 255}), RGBToColor(2, 2, 2)); // 2.5 -> 2
    EXPECT_EQ(HSLToColor({400, 100, 50}), RGBToColor(0, 0, 0));            // outside 0..6
}

struct TwoColorCase {
    TColor first, second;
    int percent;
    TColor expected;
};

// The blend rows fit the formula (first * w + second * (256 - w)) / 256, truncated, with w =
// truncated percent * 2.55. At 50, R for the last row is 200 * 127 / 256 = 99.2, which gives 99,
// and B is 200 * 129 / 256 = 100.8, which gives 100.
TEST(Colors, BlendLightenDarken) {
    const TColor navy = 0x800000, white = 0xFFFFFF, black = 0;
    const TwoColorCase blends[] = {
        {navy, white, 0, white},
        {white, black, 100, RGBToColor(254, 254, 254)}, // weight 255 of 256
        {black, white, 100, black},
        // 2.55 * 50 is just below 127.5 in binary, so the weight is 127.
        {white, black, 50, RGBToColor(126, 126, 126)},
        {RGBToColor(200, 100, 0), RGBToColor(0, 100, 200), 50, RGBToColor(99, 100, 100)},
    };
    for (const auto& c : blends)
        EXPECT_EQ(BlendColors(c.first, c.second, c.percent), c.expected) << c.percent;
    EXPECT_EQ(LightenColor(RGBToColor(0, 100, 255), 50), RGBToColor(127, 177, 255));
    EXPECT_EQ(DarkenColor(RGBToColor(0, 100, 255), 50), RGBToColor(0, 50, 128));
    EXPECT_EQ(LightenColor(navy, 0), navy);
    EXPECT_EQ(DarkenColor(navy, 100), black);
}

// White moves down to about 90 % lightness and black moves up to about 25 %. Navy, blue 128 with
// lightness 25.1 and saturation 100, ends near 50.1 and 75.
TEST(Colors, DeriveGradientColor) {
    THSL fromWhite = ColorToHSL(DeriveGradientColor(0xFFFFFF));
    EXPECT_NEAR(fromWhite.Lightness, 90, 0.2);
    EXPECT_EQ(fromWhite.Saturation, 0);
    THSL fromBlack = ColorToHSL(DeriveGradientColor(0));
    EXPECT_NEAR(fromBlack.Lightness, 25, 0.2);
    // A dark blue gets lighter and less saturated.
    THSL fromNavy = ColorToHSL(DeriveGradientColor(0x800000));
    EXPECT_NEAR(fromNavy.Lightness, 50.1, 0.3);
    EXPECT_NEAR(fromNavy.Saturation, 75, 0.5);
}

// TColor keeps blue in the high byte, as 0x00BBGGRR, so 0x800000 is blue 128. ColorToRGB passes a
// plain colour through unchanged but maps the system colour clWindow to a different value.
TEST(Colors, TColorIsBGR) {
    EXPECT_EQ(ToQColor(0x800000), QColor(0, 0, 128));
    EXPECT_EQ(FromQColor(QColor(0, 0, 128)), 0x800000u);
    EXPECT_EQ(ColorToRGB(0x123456), 0x123456u);
    EXPECT_NE(ColorToRGB(clWindow), clWindow);
}

} // namespace
