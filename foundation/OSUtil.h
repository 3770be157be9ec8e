#pragma once

#include "Core.Common.h"

#include <QSize>
#include <QString>

#include <memory>

// What the program asks of the operating system and the desktop. Stateless; callable from
// any thread once created.
class TOSUtil {
public:
    virtual ~TOSUtil() = default;

    virtual bool IsAdmin() const = 0;
    virtual bool IsDarkTheme() const = 0;
    virtual QString UserName() const = 0;
    virtual QString ComputerName() const = 0;
    // $HOME/.config, without a trailing delimiter.
    virtual QString ConfigDir() const = 0;
    virtual QSize SmallIconSize() const = 0;
    // 1 = Monday.
    virtual int FirstDayOfWeek() const = 0;
    virtual bool GetDiskSpace(const QString& path, uint64_t& available, uint64_t& total) const = 0;
    virtual bool IsDirWritable(const QString& dir) const = 0;
    virtual QString ExpandEnvVars(const QString& text) const = 0;
    virtual bool GetFileInfo(const QString& path, TDateTime& changed, TDateTime& modified,
                             int64_t& size) const = 0;

    // The process-wide object, created on first call (from the user-interface thread).
    static TOSUtil& Instance();
    // Frees the process-wide object; main() calls it at shutdown.
    static void FreeInstance();
    // ConfigDir, then "/first" and "/second" for each part that is not empty.
    static QString ConfigPath(const QString& first, const QString& second);
};

// Made by the platform half.
std::unique_ptr<TOSUtil> NewOSUtil();
