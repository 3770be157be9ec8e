#pragma once

#include "Core.TaskThreads.h"
#include "GUI.MainView.h"

#include <QDialog>
#include <QObject>
#include <QString>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QLabel;
class QPushButton;

enum TUpdateCheckResult { ucUpToDate, ucNewVersion, ucLocalError, ucRemoteError, ucError };

// The program's own version could not be read.
class ECannotReadLocal : public EVelquarError {
public:
    using EVelquarError::EVelquarError;
};

// The published version could not be fetched: network, status other than 200, empty reply.
class ECannotReadRemote : public EVelquarError {
public:
    using EVelquarError::EVelquarError;
};

// Asks a web server for the latest version of the program and tells the user: the update
// dialog for another version (also after a silent check), boxes for "up to date" and the
// failures (not after a silent check). Each check runs on its own thread, one at a time: a
// check asked for while another is under way (or its outcome still shown) joins that one,
// which then shows its outcome unless both were silent. The version file is fetched over
// verified HTTPS only.
class TOnlineUpdate : public QObject, public TUpdateChecker {
    Q_OBJECT
public:
    static constexpr int32_t kAutoCheckDays = 8;
    static constexpr qsizetype kMaxReply = 4096;

    // An empty version-file URL means the check is not configured in this build.
    TOnlineUpdate(QString versionURL, QString downloadURL);
    // Ends the checks under way and waits for their threads.
    ~TOnlineUpdate() override;

    void SetAutoCheck(bool enabled, int32_t lastCheck) override;
    int32_t LastCheck() const override { return FLastCheck; }
    void AutoCheck() override;
    void Check(bool silent) override;

    // The program's version ("ProductVersion").
    static QString GetLocalVersion();
    // The version text the server publishes for the URL, trimmed; raises ECannotReadRemote.
    static QString GetRemoteVersion(const QString& versionURL, const QString& localVersion,
                                    const std::atomic<bool>* stop = nullptr);
    // Different texts (ignoring the case of A to Z) mean a new version.
    static TUpdateCheckResult CompareVersions(const QString& local, const QString& remote);

    QString DownloadURL() const { return FDownloadURL; }

    // Seams for tests: the local version, and the update dialog (modal by default).
    std::function<QString()> LocalVersion = &GetLocalVersion;
    std::function<void(const QString& local, const QString& remote)> ShowUpdateDialog;

    bool FAutoCheck = false;
    int32_t FLastCheck = 0;

Q_SIGNALS:
    // After the outcome was shown.
    void CheckFinished(int result);

private:
    void CheckDone(TUpdateCheckResult result, const QString& local, const QString& remote);
    void ShowOutcome(TUpdateCheckResult result, const QString& local, const QString& remote);

    QString FVersionURL;
    QString FDownloadURL;
    std::atomic<bool> fStopping{false};
    bool fChecking = false;
    bool fSilent = false;
    TTaskThreads fThreads;
};

// The "Update Found" dialog: the program's icon and title, both versions and the
// "Download Now" button that opens the download page and closes the dialog.
class TfmUpdateFound : public QDialog {
    Q_OBJECT
public:
    TfmUpdateFound(const QString& localVersion, const QString& remoteVersion, QUrl downloadPage,
                   QWidget* parent = nullptr);

    // Opens the download page; the desktop's handler unless a test sets another.
    std::function<void(const QUrl&)> OpenUrl;
    QLabel* lbTitle;
    QLabel* lbNewVersion;
    QLabel* lbYourVersion;
    QPushButton* btDownload;

private:
    void DownloadClick();

    QUrl fDownloadPage;
};
