/*
 * Checks how a process is named and where its executable lies, and the image list that gives
 * programs their icons. Each table case feeds a name and a path to ProcessDisplayName and the same
 * path to LiveExecutablePath, then compares both results. A path ending in " (deleted)" loses that
 * mark, and the name falls back to the last path part when the given name is empty. The icon tests
 * expect every path to map to index 0 and one shared icon, with no icon for indexes outside the
 * list.
 */
#include "GUI.ProcessIcons.h"
#include "TestNames.h"

#include <gtest/gtest.h>

namespace {

struct DisplayNameCase {
    const char* Name;
    const char* name;
    const char* path;
    const char* shown;
    const char* live;
};

class ProcessDisplayNameTable : public testing::TestWithParam<DisplayNameCase> {};

TEST_P(ProcessDisplayNameTable, NameAndLivePath) {
    const DisplayNameCase& c = GetParam();
    const QString path = QString::fromUtf8(c.path);
    EXPECT_EQ(ProcessDisplayName(QString::fromUtf8(c.name), path), QString::fromUtf8(c.shown));
    EXPECT_EQ(LiveExecutablePath(path), QString::fromUtf8(c.live));
}

// The " (deleted)" mark only counts at the very end: "/srv/x (deleted)/y" stays as it is and is
// shown as "y", while "/usr/sbin/sshd (deleted)" becomes "/usr/sbin/sshd", shown as "sshd".
INSTANTIATE_TEST_SUITE_P(
    Programs, ProcessDisplayNameTable,
    testing::Values(
        DisplayNameCase{"OwnName", "firefox-esr", "/usr/lib/firefox-esr/firefox-esr", "firefox-esr",
                        "/usr/lib/firefox-esr/firefox-esr"},
        DisplayNameCase{"NameFromPath", "", "/usr/bin/curl", "curl", "/usr/bin/curl"},
        DisplayNameCase{"ReplacedExecutable", "sshd (deleted)", "/usr/sbin/sshd (deleted)", "sshd",
                        "/usr/sbin/sshd"},
        DisplayNameCase{"ReplacedWithoutName", "", "/opt/app/run (deleted)", "run", "/opt/app/run"},
        DisplayNameCase{"MarkOnlyAtTheEnd", "", "/srv/x (deleted)/y", "y", "/srv/x (deleted)/y"},
        DisplayNameCase{"NoSlash", "", "tool", "tool", "tool"},
        DisplayNameCase{"Nothing", "", "", "", ""}),
    ParamName());

TEST(ProcessIcons, EveryProgramSharesTheServiceIcon) {
    TProcessIcons icons;
    EXPECT_EQ(icons.ImageIndex(QStringLiteral("/usr/bin/curl")), 0);
    EXPECT_EQ(icons.ImageIndex(QStringLiteral("/usr/sbin/sshd (deleted)")), 0);
    const QIcon curl = icons.Icon(QStringLiteral("/usr/bin/curl"));
    ASSERT_FALSE(curl.isNull());
    // An equal cacheKey means curl and wget get the very same icon object, not two equal copies.
    EXPECT_EQ(curl.cacheKey(), icons.Icon(QStringLiteral("/usr/bin/wget")).cacheKey());
    EXPECT_EQ(curl.pixmap(16, 16).toImage().size(), QSize(16, 16));
    // Asking for several paths still leaves one image in the list.
    EXPECT_EQ(icons.Images().Count(), 1);
}

TEST(ProcessIcons, IndexesOutsideTheListHaveNoIcon) {
    TProcessIcons icons;
    EXPECT_TRUE(icons.IconAt(-1).isNull());
    // Count() is one past the last valid index, so both ends of the range are probed.
    EXPECT_TRUE(icons.IconAt(icons.Images().Count()).isNull());
}

} // namespace
