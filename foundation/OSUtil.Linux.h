#pragma once

#include "OSUtil.h"

#include "Core.Color.h"

#include <QStringList>
#include <QThread>

#include <atomic>
#include <vector>

struct input_event;

class TPlatformOSUtil final : public TOSUtil {
public:
    bool IsAdmin() const override;
    bool IsDarkTheme() const override;
    QString UserName() const override;
    QString ComputerName() const override;
    QString ConfigDir() const override;
    QSize SmallIconSize() const override { return {16, 16}; }
    int FirstDayOfWeek() const override { return 1; }
    bool GetDiskSpace(const QString& path, uint64_t& available, uint64_t& total) const override;
    bool IsDirWritable(const QString& dir) const override;
    QString ExpandEnvVars(const QString& text) const override;
    bool GetFileInfo(const QString& path, TDateTime& changed, TDateTime& modified,
                     int64_t& size) const override;
};

// Hue in degrees 0..360, saturation and lightness in percent 0..100.
struct THSL {
    double Hue = 0;
    double Saturation = 0;
    double Lightness = 0;
};

THSL ColorToHSL(TColor color);
TColor HSLToColor(const THSL& hsl);
TColor DeriveGradientColor(TColor background);
TColor BlendColors(TColor first, TColor second, int percentOfFirst);
TColor LightenColor(TColor color, int percent);
TColor DarkenColor(TColor color, int percent);

// Where the keyboards of this machine are listed.
inline constexpr const char* kInputByPath = "/dev/input/by-path";

// The keyboard event devices of a folder laid out like /dev/input/by-path: the real paths of
// the entries named "*-kbd" that can be opened for reading, each once, in name order.
QStringList FindKeyboards(const QString& byPathFolder);

// The kernel's key code as the key code of a shortcut word; 0 for keys that have none.
uint8_t KeyCodeToVirtualKey(uint16_t code);

// Watches keyboards for one hot key: when the key goes down with exactly the wanted modifiers
// held (on any of the keyboards), the receiver's DoHotKey is queued to the receiver's thread.
class TKeyboardThread final : public QThread {
    Q_OBJECT
public:
    // Opens the devices, skipping those that fail, and starts at once.
    TKeyboardThread(const QStringList& devices, uint8_t key, uint8_t modifiers,
                    THotKeyGrabber& receiver);
    // Stops and waits for the thread, then closes the devices.
    ~TKeyboardThread() override;

    // Requests termination and wakes the thread at once.
    void Terminate();

private:
    void run() override;
    void Watch();
    // Handles what the device holds; false when the device is gone.
    bool ReadEvents(int device);
    void HandleEvent(const input_event& event);

    const uint8_t fKey;
    const uint8_t fModifiers;
    THotKeyGrabber& fReceiver;
    std::vector<int> fDevices;
    int fWakeRead = -1;
    int fWakeWrite = -1;
    std::atomic<bool> fTerminated{false};
    // Held modifiers of all keyboards together.
    uint8_t fModifierState = 0;
};

// Reads the keyboards directly: the user needs read access to their event devices.
class TPlatformHotKeyGrabber final : public THotKeyGrabber {
    Q_OBJECT
public:
    // keyboards: the devices to watch (FindKeyboards).
    explicit TPlatformHotKeyGrabber(QStringList keyboards);
    ~TPlatformHotKeyGrabber() override;

    void Register() override;
    // Whether a keyboard thread watches for the shortcut.
    bool Listening() const { return fThread != nullptr; }

private:
    const QStringList fKeyboards;
    std::unique_ptr<TKeyboardThread> fThread;
};
