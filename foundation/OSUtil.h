#pragma once

#include "Core.Common.h"

#include <QObject>
#include <QSize>
#include <QString>

#include <functional>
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

// A keyboard shortcut that works in any application. The shortcut word holds the key code
// in the low byte plus Shift $2000, Ctrl $4000, Alt $8000 and Meta $1000.
class THotKeyGrabber : public QObject {
    Q_OBJECT
public:
    static constexpr uint16_t kShiftBit = 0x2000;
    static constexpr uint16_t kCtrlBit = 0x4000;
    static constexpr uint16_t kAltBit = 0x8000;
    static constexpr uint16_t kMetaBit = 0x1000;
    // Bits of Modifiers().
    static constexpr uint8_t kShift = 1;
    static constexpr uint8_t kAlt = 2;
    static constexpr uint8_t kCtrl = 4;
    static constexpr uint8_t kMeta = 0x80;

    using TEvent = std::function<void(THotKeyGrabber& sender)>;

    // Both run on the user-interface thread.
    TEvent OnHotKey;
    // The shortcut is taken by another program (never raised where that goes undetected).
    TEvent OnError;

    uint16_t ShortCut() const { return fShortCut; }
    // 0 for none.
    uint8_t Key() const { return fKey; }
    uint8_t Modifiers() const { return fModifiers; }

    // Stores the shortcut and listens for it; 0 removes the hot key.
    void SetHotKey(uint16_t shortCut);
    // (Re)starts listening for the current shortcut.
    virtual void Register() = 0;
    // Calls OnHotKey; the platform half queues it to the user-interface thread.
    void DoHotKey();

    // Whether global hot keys work on this machine; the first call looks for the devices.
    static bool IsSupported();

private:
    uint16_t fShortCut = 0;
    uint8_t fKey = 0;
    uint8_t fModifiers = 0;
};

// Made by the platform half: a new idle grabber on this machine's keyboards.
std::unique_ptr<THotKeyGrabber> CreateHotKeyGrabber();
// Made by the platform half: the answer of THotKeyGrabber::IsSupported.
bool PlatformHotKeysSupported();
