/*
 * Builds the update-found dialog from the running version, the new version and a download address,
 * checks that its title and labels show both versions, then presses the download button and
 * expects the address to be passed to OpenUrl once and the dialog to close as accepted.
 */
#include "GUI.UpdateFound.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

TEST(UpdateFoundDialog, ShowsBothVersionsAndOpensTheDownloadPage) {
    TfmUpdateFound dialog(QStringLiteral("2.1.0"), QStringLiteral("2.2.0"),
                          QUrl(QStringLiteral("https://example.test/products/velquar/?from=nver")));
    QList<QUrl> opened;
    // OpenUrl is replaced by a recorder, so the click opens nothing and the address it receives
    // can be compared below.
    dialog.OpenUrl = [&](const QUrl& url) {
        opened << url;
    };
    EXPECT_EQ(dialog.windowTitle(), "Update Found");
    EXPECT_EQ(dialog.lbTitle->text(), "New version of Velquar is available!");
    EXPECT_EQ(dialog.lbNewVersion->text(), "New version: 2.2.0");
    EXPECT_EQ(dialog.lbYourVersion->text(), "Your version: 2.1.0");
    dialog.show();
    const QString dir = qEnvironmentVariable("VQ_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        // Only when a picture directory is set does the test wait briefly for the shown dialog to
        // paint before grabbing it.
        QTest::qWait(100);
        dialog.grab().save(QDir(dir).filePath(QStringLiteral("update-found.png")));
    }
    dialog.btDownload->click();
    EXPECT_EQ(opened, QList<QUrl>{QUrl("https://example.test/products/velquar/?from=nver")});
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

} // namespace
