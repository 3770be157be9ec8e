/*
 * Tests TAutoStart, which keeps an autostart desktop entry inside a home folder, and
 * DesktopExecValue, which turns a program path into the Exec value of such an entry. The fixture
 * gives each test an empty temporary home and an entry for a fixed program path, so the file on
 * disk is the only state that enabling, disabling and IsEnabled share. The tests cover creating
 * and removing the entry, leaving an existing file alone, symbolic links, failures reported as
 * EVelquarError, finding the home without HOME, the quoting rules as a table, and a real launch
 * through gio.
 */
#include "Core.AutoStart.h"
#include "Core.Common.h"
#include "SystemSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file that cannot be opened reads as an empty array, so a missing entry shows up as a mismatch
// in the caller's comparison.
QByteArray ReadFile(const QString& fileName) {
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ASSERT_TRUE here returns from this helper only; the failure is recorded and the calling test
// goes on.
void WriteFile(const QString& fileName, const QByteArray& data) {
    QFile file(fileName);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
}

class AutoStartEntry : public ::testing::Test {
protected:
    // Declared before Entry, so it is constructed first and Entry receives a valid path.
    QTemporaryDir Home;
    TAutoStart Entry{Home.path(), QStringLiteral("/usr/bin/velquar")};
};

TEST_F(AutoStartEntry, LivesInTheAutostartFolderOfHome) {
    EXPECT_EQ(Entry.EntryFolder(), Home.path() + QStringLiteral("/.config/autostart"));
    EXPECT_EQ(Entry.EntryFileName(),
              Home.path() + QStringLiteral("/.config/autostart/Velquar.desktop"));
}

// Disabling deletes the entry file but leaves the autostart folder in place.
TEST_F(AutoStartEntry, EnablingCreatesTheFolderAndTheEightLines) {
    EXPECT_FALSE(Entry.IsEnabled());
    Entry.SetEnabled(true);
    EXPECT_TRUE(Entry.IsEnabled());
    EXPECT_EQ(ReadFile(Entry.EntryFileName()), QByteArray("[Desktop Entry]\n"
                                                          "Type=Application\n"
                                                          "Exec=/usr/bin/velquar\n"
                                                          "Hidden=false\n"
                                                          "NoDisplay=false\n"
                                                          "X-GNOME-Autostart-enabled=true\n"
                                                          "Name=Velquar\n"
                                                          "Comment=Velquar\n"));
    Entry.SetEnabled(false);
    EXPECT_FALSE(Entry.IsEnabled());
    EXPECT_TRUE(QFileInfo(Entry.EntryFolder()).isDir());
}

// The entry is already present and points at another program; enabling must not rewrite it.
TEST_F(AutoStartEntry, AnExistingEntryIsLeftAsItIs) {
    ASSERT_TRUE(QDir().mkpath(Entry.EntryFolder()));
    const QByteArray other("[Desktop Entry]\nExec=/opt/other/velquar\n");
    WriteFile(Entry.EntryFileName(), other);
    Entry.SetEnabled(true);
    EXPECT_EQ(ReadFile(Entry.EntryFileName()), other);
}

// With nothing to remove, disabling neither throws nor creates the autostart folder.
TEST_F(AutoStartEntry, DisablingWithoutAnEntryDoesNothing) {
    EXPECT_NO_THROW(Entry.SetEnabled(false));
    EXPECT_FALSE(QFileInfo::exists(Entry.EntryFolder()));
}

// IsEnabled follows symbolic links. A link to an existing file counts as an entry; once its target
// is removed, the dangling link does not.
TEST_F(AutoStartEntry, ALinkToAnEntryCounts) {
    ASSERT_TRUE(QDir().mkpath(Entry.EntryFolder()));
    const QString target = Home.filePath(QStringLiteral("real.desktop"));
    WriteFile(target, "[Desktop Entry]\n");
    ASSERT_TRUE(QFile::link(target, Entry.EntryFileName()));
    EXPECT_TRUE(Entry.IsEnabled());
    ASSERT_TRUE(QFile::remove(target));
    EXPECT_FALSE(Entry.IsEnabled()) << "a dangling link starts nothing";
}

// Root may write anywhere, so the failures are made with a file where a folder must be.
TEST_F(AutoStartEntry, AFolderThatCannotBeMadeIsReported) {
    // A plain file named .config blocks the folder, so enabling throws and nothing gets enabled.
    WriteFile(Home.filePath(QStringLiteral(".config")), "not a folder");
    EXPECT_THROW(Entry.SetEnabled(true), EVelquarError);
    EXPECT_FALSE(Entry.IsEnabled());
}

TEST_F(AutoStartEntry, AnEntryThatCannotBeRemovedIsReported) {
    // The entry path is made a folder. IsEnabled still sees something at the path, and once the
    // folder holds a file it cannot be removed, so disabling throws and the entry stays.
    ASSERT_TRUE(QDir().mkpath(Entry.EntryFileName()));
    EXPECT_TRUE(Entry.IsEnabled());
    WriteFile(Entry.EntryFileName() + QStringLiteral("/keep"), "x");
    EXPECT_THROW(Entry.SetEnabled(false), EVelquarError);
    EXPECT_TRUE(Entry.IsEnabled());
}

// The instance is freed before AutoStart() so that it is built while HOME is unset, and freed
// again so that no instance made this way reaches other tests. HOME is restored before the
// expectation, so a failure cannot leave it unset.
TEST(AutoStartInstance, WithoutHomeUsesTheAccountsHomeDirectory) {
    const passwd* account = getpwuid(geteuid());
    ASSERT_NE(account, nullptr);
    const QByteArray savedHome = qgetenv("HOME");
    qunsetenv("HOME");
    TAutoStart::FreeInstance();
    const QString folder = AutoStart().EntryFolder();
    TAutoStart::FreeInstance();
    qputenv("HOME", savedHome);
    EXPECT_EQ(folder, QDir(QString::fromLocal8Bit(account->pw_dir))
                          .filePath(QStringLiteral(".config/autostart")));
}

// The expected values are C++ literals, so each doubled backslash is one character. A plain path
// stays bare. A space, $, quote, backslash or newline puts the value in double quotes: $, quote
// and backslash are preceded by two backslashes, and a newline becomes backslash-n. A '%' is
// doubled, with or without quotes.
TEST(DesktopExecValue, QuotesAndEscapesByTheDesktopEntryRules) {
    const struct {
        const char* Path;
        const char* Exec;
    } cases[] = {
        {"/usr/bin/velquar", "/usr/bin/velquar"},
        {"/opt/my apps/velquar", "\"/opt/my apps/velquar\""},
        {"/opt/a$b/velquar", "\"/opt/a\\\\$b/velquar\""},
        {"/opt/say \"hi\"/v", "\"/opt/say \\\\\"hi\\\\\"/v\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/100%/velquar", "/opt/100%%/velquar"},
        {"/opt/line\nbreak", "\"/opt/line\\nbreak\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopExecValue(QString::fromUtf8(c.Path)), QString::fromUtf8(c.Exec)) << c.Path;
}

// The desktop's own launcher reads the entry back: a program in an awkward folder starts.
// (GLib looks for the program before it undoes "%%", so the folder holds no '%'.)
TEST(DesktopEntryLaunch, TheDesktopLauncherStartsTheProgramAtThatPath) {
    // The test is skipped where ProgramsCannotStart reports that no program can be started, or
    // where gio is not installed.
    VQ_SKIP_IF_MISSING(ProgramsCannotStart());
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty())
        GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
    QTemporaryDir dir;
    // The folder name holds a space, $, double quotes, parentheses, an apostrophe, a backslash and
    // backticks, all of which need quoting or escaping in the Exec value.
    const QString folder = dir.filePath(QStringLiteral("my $apps \"q\" (it's) \\ `x`"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString program = folder + QStringLiteral("/velquar");
    const QString marker = dir.filePath(QStringLiteral("started"));
    // The script only creates the marker file; mode 0755 lets it run.
    WriteFile(program, "#!/bin/sh\ntouch \"" + marker.toUtf8() + "\"\n");
    ASSERT_EQ(chmod(QFile::encodeName(program).constData(), 0755), 0);

    TAutoStart entry(dir.path(), program);
    entry.SetEnabled(true);
    QProcess launch;
    // gio may finish before the started program has run, so its exit code only shows that the
    // launch worked.
    launch.start(gio, {QStringLiteral("launch"), entry.EntryFileName()});
    ASSERT_TRUE(launch.waitForFinished(10000));
    ASSERT_EQ(launch.exitCode(), 0) << launch.readAllStandardError().toStdString();
    // The marker is polled every 20 ms for up to 5 seconds before the final check.
    QDeadlineTimer deadline(5000);
    while (!QFileInfo::exists(marker) && !deadline.hasExpired())
        QThread::msleep(20);
    EXPECT_TRUE(QFileInfo::exists(marker));
}

} // namespace
