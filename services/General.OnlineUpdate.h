#pragma once

#include "Core.Common.h"
#include "Core.TaskThreads.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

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

// The online version check as the main window drives it.
class TUpdateChecker {
public:
    virtual ~TUpdateChecker() = default;
    // Automatic checks on or off, and the whole day number of the last check.
    virtual void SetAutoCheck(bool enabled, int32_t lastCheck) = 0;
    virtual int32_t LastCheck() const = 0;
    // A silent check when automatic checks are on and at least 8 days have passed.
    virtual void AutoCheck() = 0;
    // Starts a check and returns at once; a silent check shows only a new version.
    virtual void Check(bool silent) = 0;
    // Runs on the user-interface thread after each check while automatic checks are on.
    std::function<void()> OnChecked;
};

// Asks a web server for the latest version of the program and tells the user: NewVersionFound
// for another version (also after a silent check; the program connects it to the update
// window), boxes for "up to date" and the failures (not after a silent check). Each check runs on
// its own thread and completes on its own, also while another is under way. The version file is
// fetched over verified HTTPS only.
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

    // Seam for tests: the local version.
    std::function<QString()> LocalVersion = &GetLocalVersion;

    bool FAutoCheck = false;
    int32_t FLastCheck = 0;

Q_SIGNALS:
    // A published version other than the program's.
    void NewVersionFound(const QString& local, const QString& remote);
    // After the outcome was shown.
    void CheckFinished(int result);

private:
    void CheckDone(TUpdateCheckResult result, const QString& local, const QString& remote,
                   bool silent);
    void ShowOutcome(TUpdateCheckResult result, const QString& local, const QString& remote,
                     bool silent);

    QString FVersionURL;
    QString FDownloadURL;
    std::atomic<bool> fStopping{false};
    TTaskThreads fThreads;
};
