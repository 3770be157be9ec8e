// The program itself, started as a user would under a virtual X server and a private D-Bus
// session with a fresh home folder whose database already knows a machine interface: the
// tray item appears with the program's menu, and Exit or the end of the session (SIGTERM)
// ends the program cleanly, removing its icon file.
#include "Core.DB.h"
#include "IndicatorSession.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <memory>

namespace {

class ProgramIntegration : public IndicatorSession {
protected:
    void SetUp() override {
        IndicatorSession::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(home.isValid());
        TVelquarDB db(home.filePath(".config/Harrowgleam/Velquar"));
        TDBLock lock(db);
        db.ExecSQL("INSERT INTO ADAPTER (NAME, DESC, KIND, ACTIVE) VALUES ('test0', 'Test', 0, 1)");
    }

    // Starts the program and waits for its tray item and icon file; false when no tray item
    // appears.
    bool StartProgram(const QString& connectionName) {
        connection = QDBusConnection::connectToBus(address, connectionName);
        EXPECT_TRUE(StartWatcher(connection));
        item = StartTrayProgram(connection, home.path());
        EXPECT_NE(probe.error(), QProcess::FailedToStart) << "the program did not start";
        if (!item)
            return false;
        auto iconFileName = [&] {
            return item->property("IconThemePath").toString() +
                   item->property("IconName").toString() + ".png";
        };
        EXPECT_TRUE(WaitFor([&] { return QFileInfo::exists(iconFileName()); }, kStartUpMs));
        iconFile = iconFileName();
        return true;
    }

    // The program ended by itself, normally and successfully, with no GTK or GLib complaint, and
    // took its icon file along.
    void ExpectCleanEnd() {
        ASSERT_TRUE(probe.waitForFinished(15000));
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
        const QByteArray errors = probe.readAllStandardError();
        EXPECT_EQ(probe.exitCode(), 0) << errors.toStdString();
        ExpectNoGLibMessages(errors);
        EXPECT_FALSE(QFileInfo::exists(iconFile));
    }

    QTemporaryDir home;
    QDBusConnection connection{QString()};
    std::unique_ptr<QDBusInterface> item;
    QString iconFile;
};

TEST_F(ProgramIntegration, TrayMenuExitEndsTheProgramAndRemovesTheIcon) {
    if (!StartProgram("program-exit"))
        GTEST_SKIP() << "no tray item appeared (is the indicator library installed?)";
    EXPECT_EQ(item->property("Title").toString(), "Velquar");
    EXPECT_TRUE(iconFile.contains("/appindicators-velquartester/")) << iconFile.toStdString();
    std::map<QString, int> ids = MenuItems(connection, *item);
    for (const char* label : {"Test", "Usage Report", "Quota...", "Settings...", "About Velquar",
                              "English", "German", "Open File...", "Exit"})
        EXPECT_TRUE(ids.count(label)) << label;
    ClickMenuItem(connection, *item, ids["Exit"]);
    ExpectCleanEnd();
    EXPECT_TRUE(QDir(QFileInfo(iconFile).path()).exists());
}

// The desktop receives the adapter's graph item with the graph picture (a window with a blue
// title strip), and the commands without one.
TEST_F(ProgramIntegration, TrayMenuShowsTheGraphPictureOnTheAdaptersItem) {
    if (!StartProgram("program-pictures"))
        GTEST_SKIP() << "no tray item appeared (is the indicator library installed?)";
    std::map<QString, int> ids = MenuItems(connection, *item);
    ASSERT_TRUE(ids.count("Test") && ids.count("Usage Report") && ids.count("Exit"));
    const QImage picture = QImage::fromData(
        MenuItemProperty(connection, *item, ids["Test"], "icon-data").toByteArray(), "PNG");
    ASSERT_FALSE(picture.isNull()) << "the graph item carries a picture";
    EXPECT_EQ(QColor(picture.pixel(8, 3)), QColor(0x2f, 0x80, 0xed));
    for (const char* command : {"Usage Report", "Exit"})
        EXPECT_FALSE(MenuItemProperty(connection, *item, ids[command], "icon-data").isValid())
            << command;
    ClickMenuItem(connection, *item, ids["Exit"]);
    ExpectCleanEnd();
}

TEST_F(ProgramIntegration, EndOfSessionSignalEndsTheProgramCleanly) {
    if (!StartProgram("program-term"))
        GTEST_SKIP() << "no tray item appeared (is the indicator library installed?)";
    probe.terminate();
    ExpectCleanEnd();
}

} // namespace
