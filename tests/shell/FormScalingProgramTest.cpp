// The welcome window of a first run and the tray icon on X desktops of several resolutions
// (X resource "Xft.dpi"): the window unscaled up to 120 pixels per inch, scaled by the
// resolution above; the icon by the resolution.
#include "ProgramSession.h"

namespace {

class FormScalingProgram : public ProgramSession {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable("xrdb").isEmpty())
            GTEST_SKIP() << "xrdb (x11-xserver-utils) is not installed";
        if (QStandardPaths::findExecutable("openbox").isEmpty())
            GTEST_SKIP() << "openbox is not installed (it keeps the X resources alive)";
        ProgramSession::SetUp();
    }

    // The X server drops its resources when its last client leaves: the window manager
    // stays connected while they are set.
    void SetDesktopDpi(int dpi) {
        StartWindowManager();
        QProcess xrdb;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", ":" + display);
        xrdb.setProcessEnvironment(env);
        xrdb.start("xrdb", {"-nocpp", "-merge"});
        ASSERT_TRUE(xrdb.waitForStarted(10000));
        xrdb.write(QStringLiteral("Xft.dpi: %1\n").arg(dpi).toLatin1());
        xrdb.closeWriteChannel();
        ASSERT_TRUE(xrdb.waitForFinished(10000));
        ASSERT_EQ(xrdb.exitCode(), 0) << xrdb.readAllStandardError().toStdString();
    }

    // The size in screen pixels of the welcome window of a first run.
    QSize WelcomeSize(int dpi) {
        SetDesktopDpi(dpi);
        QTemporaryDir firstHome;
        QProcessEnvironment env = ChildEnvironment("VelquarTester");
        env.insert("HOME", firstHome.path());
        probe.setProcessEnvironment(env);
        probe.start(VQ_PROGRAM, {});
        const QString window = Window("Velquar");
        QTest::qWait(1000);
        Screenshot(QStringLiteral("velquar-welcome-%1dpi.png").arg(dpi));
        const QString geometry = XDoTool({"getwindowgeometry", window});
        probe.kill();
        probe.waitForFinished(5000);
        const QStringList size =
            geometry.section(QStringLiteral("Geometry: "), 1).trimmed().split(u'x');
        return size.size() == 2 ? QSize(size[0].toInt(), size[1].toInt()) : QSize();
    }

    // The size of the tray icon's picture of a program that monitors already.
    QSize TrayIconSize(int dpi) {
        SetDesktopDpi(dpi);
        SeedHome("INSERT INTO ADAPTER (ID, NAME, DESC, KIND, ACTIVE) VALUES "
                 "(1, 'test0', 'Test', 0, 1)");
        StartProgram(home->path(), QStringLiteral("tray-size-%1").arg(dpi));
        if (!item)
            return {};
        QImage picture;
        WaitFor(
            [&] {
                const QString name = item->property("IconName").toString();
                const QString folder = item->property("IconThemePath").toString();
                return !name.isEmpty() && picture.load(folder + "/" + name + ".png");
            },
            kStartUpMs);
        probe.kill();
        probe.waitForFinished(5000);
        return picture.size();
    }
};

// The tray icon is 22 pixels at 96 pixels per inch and grows with the desktop's resolution,
// also where Qt scales the windows and its own resolution reads 96.
TEST_F(FormScalingProgram, TrayIconFollowsTheDesktopsResolution) {
    for (const auto& [dpi, size] :
         {std::pair{96, 22}, std::pair{120, 28}, std::pair{132, 30}, std::pair{144, 33}}) {
        SCOPED_TRACE(dpi);
        EXPECT_EQ(TrayIconSize(dpi), QSize(size, size));
        ProgramSession::TearDown();
        IndicatorSession::SetUp();
    }
}

TEST_F(FormScalingProgram, WelcomeWindowScalesOnlyAbove120PixelsPerInch) {
    std::map<int, QSize> sizes;
    for (const int dpi : {96, 120, 121, 144}) {
        SCOPED_TRACE(dpi);
        sizes[dpi] = WelcomeSize(dpi);
        ASSERT_TRUE(sizes[dpi].isValid()) << "no welcome window";
        // Each desktop needs a window manager, a bus and an X server of its own.
        ProgramSession::TearDown();
        IndicatorSession::SetUp();
    }
    const QSize base = sizes[96];
    // At 120 the window is not scaled as a whole: its text follows the resolution and
    // widens it, its pictures and spacing keep their size (scaled, it would be 1.25 times
    // as high).
    EXPECT_GT(sizes[120].width(), base.width());
    EXPECT_LT(sizes[120].height(), base.height() * 1.25 - 20) << sizes[120].height();
    for (const auto& [dpi, factor] : {std::pair{121, 121 / 96.0}, std::pair{144, 1.5}}) {
        SCOPED_TRACE(dpi);
        EXPECT_NEAR(sizes[dpi].width(), base.width() * factor, 2);
        EXPECT_NEAR(sizes[dpi].height(), base.height() * factor, 2);
    }
}

} // namespace
