/*
 * Supplies the Linux side of the platform services: account, host, config folder, disk space, file
 * times, environment expansion, colour conversions and a global hot key read straight from
 * keyboard input devices. The keyboards are looked up once and cached.
 * TPlatformHotKeyGrabber::Register replaces its TKeyboardThread, which polls the open devices and
 * a wake pipe and tracks the modifier keys. That thread maps kernel key codes through a constant
 * table and posts DoHotKey to the grabber as a queued call when the key and the exact set of
 * modifiers match. Terminate writes to the pipe to end the blocking poll, so the destructor can
 * join the thread before closing the descriptors.
 */
#include "OSUtil.Linux.h"

#include "Core.DateTime.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <linux/input.h>
#include <map>
#include <poll.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace {

const passwd* OwnPasswordEntry() {
    return getpwuid(geteuid());
}

QString OwnExecutableName() {
    QString path = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return QFileInfo(path).fileName();
}

// Splits each entry at its first '='. Entries with no '=' or an empty name are skipped. A repeated
// name keeps its first value, since emplace does not overwrite.
std::map<QString, QString> Environment() {
    std::map<QString, QString> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        QString text = QString::fromLocal8Bit(*entry);
        qsizetype equals = text.indexOf(QLatin1Char('='));
        if (equals > 0)
            variables.emplace(text.left(equals), text.mid(equals + 1));
    }
    return variables;
}

uint8_t ToChannel(double value) {
    // Rounds to the nearest step and clamps to 0..255, so a value slightly off the 0..1 range from
    // floating-point error cannot wrap around.
    return static_cast<uint8_t>(std::clamp(std::nearbyint(value * 255), 0.0, 255.0));
}

// The same flags serve the probe in CanOpenForReading and the thread's real opens, so a device
// that passes the probe opens the same way later.
constexpr int kDeviceFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
constexpr size_t kEventsPerRead = 64;

bool CanOpenForReading(const QString& path) {
    int fd = open(QFile::encodeName(path).constData(), kDeviceFlags);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

const QStringList& MachineKeyboards() {
    // Built once on first use; keyboards plugged in later are not seen until the program restarts.
    static const QStringList keyboards = FindKeyboards(QString::fromLatin1(kInputByPath));
    return keyboards;
}

// row stores each character's code at consecutive positions from code, run stores count
// consecutive values from key, and the single pairs are set last. Positions no step touches stay
// 0, which KeyCodeToVirtualKey reports as no key.
constexpr std::array<uint8_t, 127> MakeKeyTable() {
    std::array<uint8_t, 127> table{};
    auto row = [&table](size_t code, std::string_view keys) {
        for (char key : keys)
            table[code++] = uint8_t(key);
    };
    auto run = [&table](size_t code, uint8_t key, int count) {
        while (count-- > 0)
            table[code++] = key++;
    };
    row(2, "1234567890");
    row(16, "QWERTYUIOP");
    row(30, "ASDFGHJKL");
    row(44, "ZXCVBNM");
    run(59, 112, 10); // F1..F10
    run(71, 103, 3);  // keypad 7 8 9
    run(75, 100, 3);  // keypad 4 5 6
    run(79, 97, 3);   // keypad 1 2 3
    const std::pair<size_t, uint8_t> single[] = {
        {0, 12},   {1, 27},   {28, 13},   {29, 162}, {97, 163}, {42, 160}, {54, 161},
        {55, 106}, {56, 164}, {100, 165}, {57, 32},  {58, 20},  {87, 122}, {88, 123},
        {69, 144}, {70, 145}, {74, 109},  {78, 107}, {82, 96},  {83, 110}, {98, 111},
        {99, 44},  {102, 36}, {103, 38},  {104, 33}, {105, 37}, {106, 39}, {107, 35},
        {108, 40}, {109, 34}, {110, 45},  {111, 46}, {119, 19}, {125, 91}, {126, 92}};
    for (auto [code, key] : single)
        table[code] = key;
    return table;
}

constexpr std::array<uint8_t, 127> kKeyTable = MakeKeyTable();

// The modifier bit that a kernel key code holds down, 0 for other keys.
uint8_t ModifierBit(uint16_t code) {
    switch (code) {
    case KEY_LEFTCTRL:
    case KEY_RIGHTCTRL:
        return THotKeyGrabber::kCtrl;
    case KEY_LEFTSHIFT:
    case KEY_RIGHTSHIFT:
        return THotKeyGrabber::kShift;
    case KEY_LEFTALT:
    case KEY_RIGHTALT:
        return THotKeyGrabber::kAlt;
    case KEY_LEFTMETA:
    case KEY_RIGHTMETA:
        return THotKeyGrabber::kMeta;
    default:
        return 0;
    }
}

} // namespace

// Factory for the platform-neutral TOSUtil interface.
std::unique_ptr<TOSUtil> NewOSUtil() {
    return std::make_unique<TPlatformOSUtil>();
}

std::unique_ptr<THotKeyGrabber> CreateHotKeyGrabber() {
    return std::make_unique<TPlatformHotKeyGrabber>(MachineKeyboards());
}

bool PlatformHotKeysSupported() {
    // False when no keyboard device was found and openable at the first lookup; the hot key then
    // cannot work.
    return !MachineKeyboards().isEmpty();
}

bool TPlatformOSUtil::IsAdmin() const {
    return geteuid() == 0;
}

bool TPlatformOSUtil::IsDarkTheme() const {
    // Dark when the window background is less luminous than the window text.
    return Luminance(clWindow) < Luminance(clWindowText);
}

QString TPlatformOSUtil::UserName() const {
    const passwd* entry = OwnPasswordEntry();
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

QString TPlatformOSUtil::ComputerName() const {
    utsname name{};
    if (uname(&name) != 0)
        return {};
    // The node name is cut to at most 64 characters.
    return QString::fromLocal8Bit(name.nodename).left(64);
}

QString TPlatformOSUtil::ConfigDir() const {
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) {
        // Without HOME the account's own home serves, never the file system root.
        const passwd* entry = OwnPasswordEntry();
        if (entry && entry->pw_dir)
            home = QString::fromLocal8Bit(entry->pw_dir);
    }
    // Trailing slashes are trimmed and a bare root becomes empty, so HOME="/home/user/" gives
    // "/home/user/.config" and HOME="/" gives "/.config", never "//.config".
    while (home.size() > 1 && home.endsWith(QLatin1Char('/')))
        home.chop(1);
    if (home == QLatin1String("/"))
        home.clear();
    return home + QStringLiteral("/.config");
}

bool TPlatformOSUtil::GetDiskSpace(const QString& path, uint64_t& available,
                                   uint64_t& total) const {
    struct statfs info {};
    if (statfs(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    // f_bavail counts blocks free to unprivileged users. For example, 1000 blocks of 4096 bytes
    // give 4,096,000 bytes.
    available = uint64_t(info.f_bavail) * uint64_t(info.f_bsize);
    total = uint64_t(info.f_blocks) * uint64_t(info.f_bsize);
    return true;
}

bool TPlatformOSUtil::IsDirWritable(const QString& dir) const {
    // mkstemp replaces the six X's with a unique suffix and creates the file, so a successful
    // create proves write access. The prefix is the first three characters of the executable's
    // name.
    QString probe =
        dir + QLatin1Char('/') + OwnExecutableName().left(3) + QStringLiteral(".XXXXXX");
    QByteArray name = QFile::encodeName(probe);
    int fd = mkstemp(name.data());
    if (fd < 0)
        return false;
    // Cleanup failing after a successful create raises instead of returning false, since the
    // folder was writable.
    if (close(fd) != 0 || unlink(name.constData()) != 0)
        throw std::system_error(errno, std::generic_category(), name.constData());
    return true;
}

QString TPlatformOSUtil::ExpandEnvVars(const QString& text) const {
    // One left-to-right pass: at each "$" the longest defined name wins; substituted values
    // are not expanded again and undefined names stay as written.
    const std::map<QString, QString> variables = Environment();
    qsizetype longestName = 0;
    for (const auto& [name, value] : variables)
        longestName = std::max(longestName, name.size());

    QString result;
    qsizetype pos = 0;
    while (pos < text.size()) {
        if (text[pos] == QLatin1Char('$')) {
            // With HOME and HOMEDIR both defined, "$HOMEDIR/x" takes HOMEDIR. With only HOME
            // defined, "$HOMEX" becomes HOME's value followed by "X".
            qsizetype length = std::min(longestName, text.size() - pos - 1);
            for (; length > 0; --length) {
                auto found = variables.find(text.mid(pos + 1, length));
                if (found != variables.end()) {
                    result += found->second;
                    pos += 1 + length;
                    break;
                }
            }
            // length is still above 0 only when the loop broke on a match. Otherwise it is 0 and
            // the '$' itself is copied, as it is at the end of the text.
            if (length > 0)
                continue;
        }
        result += text[pos++];
    }
    return result;
}

bool TPlatformOSUtil::GetFileInfo(const QString& path, TDateTime& changed, TDateTime& modified,
                                  int64_t& size) const {
    struct stat info {};
    if (stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    // st_ctim is the inode's status change time, not a creation time. Only whole seconds are kept.
    changed = UnixToLocalDateTime(info.st_ctim.tv_sec);
    modified = UnixToLocalDateTime(info.st_mtim.tv_sec);
    size = info.st_size;
    return true;
}

// Hue comes out in degrees 0..360, with saturation and lightness in 0..100. For pure red
// (255,0,0): max 1 and min 0 give L=50, and d=1 gives S=100*1/(2-1)=100 and hue 0.
THSL ColorToHSL(TColor color) {
    double r = Red(color) / 255.0, g = Green(color) / 255.0, b = Blue(color) / 255.0;
    double max = std::max({r, g, b}), min = std::min({r, g, b});
    THSL hsl;
    hsl.Lightness = (max + min) / 2 * 100;
    if (max == min)
        return hsl;
    double d = max - min;
    hsl.Saturation = hsl.Lightness < 50 ? 100 * d / (max + min) : 100 * d / (2 - max - min);
    if (r == max) {
        hsl.Hue = 60 * ((g - b) / d);
        if (hsl.Hue < 0)
            hsl.Hue += 360;
    } else if (g == max) {
        hsl.Hue = 60 * ((b - r) / d + 2);
    } else {
        hsl.Hue = 60 * ((r - g) / d + 4);
    }
    if (hsl.Hue >= 360)
        hsl.Hue -= 360;
    return hsl;
}

TColor HSLToColor(const THSL& hsl) {
    // For H=120, S=100, L=50: c=1, h=2, x=1*(1-|0-1|)=0 and m=0, so the [2,3) branch gives
    // (0,255,0).
    double c = (1 - std::fabs(2 * hsl.Lightness / 100 - 1)) * hsl.Saturation / 100;
    double h = hsl.Hue / 60;
    double x = c * (1 - std::fabs(std::fmod(h, 2) - 1));
    double m = hsl.Lightness / 100 - c / 2;
    double r = 0, g = 0, b = 0;
    if (h >= 0 && h < 1) {
        r = c, g = x;
    } else if (h >= 1 && h < 2) {
        r = x, g = c;
    } else if (h >= 2 && h < 3) {
        g = c, b = x;
    } else if (h >= 3 && h < 4) {
        g = x, b = c;
    } else if (h >= 4 && h < 5) {
        r = x, b = c;
    } else if (h >= 5 && h < 6) {
        r = c, b = x;
    }
    return RGBToColor(ToChannel(r + m), ToChannel(g + m), ToChannel(b + m));
}

TColor DeriveGradientColor(TColor background) {
    // Only the low 24 bits take part, so any upper byte of the colour is dropped.
    THSL hsl = ColorToHSL(background & 0xFFFFFF);
    // Dark backgrounds are lightened by 25 points (L=20 becomes 45), light ones darkened by 10.
    // Both are also desaturated, with saturation floored at 0.
    if (hsl.Lightness < 50) {
        hsl.Lightness = std::min(hsl.Lightness + 25, 100.0);
        hsl.Saturation -= 25;
    } else {
        hsl.Lightness = std::max(hsl.Lightness - 10, 0.0);
        hsl.Saturation -= 20;
    }
    hsl.Saturation = std::max(hsl.Saturation, 0.0);
    return HSLToColor(hsl);
}

TColor BlendColors(TColor first, TColor second, int percentOfFirst) {
    TColor a = ColorToRGB(first), b = ColorToRGB(second);
    // The percentage is scaled to a 0..255 weight, and mix computes y+(x-y)*weight/256 by a shift.
    // At 40% the weight is 102, so x=200 and y=100 give (100*102)>>8=39, plus 100 is 139.
    int weight = std::clamp(static_cast<int>(std::nearbyint(2.55 * percentOfFirst)), 0, 255);
    auto mix = [weight](int x, int y) {
        return uint8_t((((x - y) * weight) >> 8) + y);
    };
    return RGBToColor(mix(Red(a), Red(b)), mix(Green(a), Green(b)), mix(Blue(a), Blue(b)));
}

TColor LightenColor(TColor color, int percent) {
    auto lighten = [percent](int c) {
        // Moves each channel that percent of the way to 255, with integer division: c=100 at 50%
        // gives 100+7750/100=177.
        return uint8_t(c + (255 - c) * percent / 100);
    };
    return RGBToColor(lighten(Red(color)), lighten(Green(color)), lighten(Blue(color)));
}

TColor DarkenColor(TColor color, int percent) {
    auto darken = [percent](int c) {
        // Removes that percent of each channel: c=200 at 25% gives 150.
        return uint8_t(c - c * percent / 100);
    };
    return RGBToColor(darken(Red(color)), darken(Green(color)), darken(Blue(color)));
}

QStringList FindKeyboards(const QString& byPathFolder) {
    QDir folder(byPathFolder);
    QStringList keyboards;
    const QStringList names =
        folder.entryList({QStringLiteral("*-kbd")}, QDir::AllEntries | QDir::System, QDir::Name);
    for (const QString& name : names) {
        // Several links can name one device node, so the canonical path is used to drop
        // duplicates. Only devices that open now are kept.
        QString device = QFileInfo(folder.filePath(name)).canonicalFilePath();
        if (!device.isEmpty() && !keyboards.contains(device) && CanOpenForReading(device))
            keyboards.append(device);
    }
    return keyboards;
}

uint8_t KeyCodeToVirtualKey(uint16_t code) {
    // Codes past the 127-entry table give 0.
    return code < kKeyTable.size() ? kKeyTable[code] : 0;
}

TKeyboardThread::TKeyboardThread(const QStringList& devices, uint8_t key, uint8_t modifiers,
                                 THotKeyGrabber& receiver)
    : fKey(key), fModifiers(modifiers), fReceiver(receiver) {
    // Devices that fail to open are left out without error.
    for (const QString& path : devices) {
        int fd = open(QFile::encodeName(path).constData(), kDeviceFlags);
        if (fd >= 0)
            fDevices.push_back(fd);
    }
    int wake[2];
    // If the pipe cannot be made, the read end stays unset and Watch returns at once.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        fWakeRead = wake[0];
        fWakeWrite = wake[1];
    }
    setStackSize(TWaitableThread::kStackSize);
    // Started last, so every field is set before run reads it.
    start();
}

TKeyboardThread::~TKeyboardThread() {
    // The thread is stopped and joined before the descriptors are closed, so it never polls a
    // closed or reused descriptor.
    Terminate();
    wait();
    for (int fd : fDevices)
        close(fd);
    for (int fd : {fWakeRead, fWakeWrite})
        if (fd >= 0)
            close(fd);
}

void TKeyboardThread::Terminate() {
    fTerminated = true;
    if (fWakeWrite < 0)
        return;
    const uint64_t wake = 1;
    ssize_t written = write(fWakeWrite, &wake, sizeof wake);
    (void)written; // a full pipe wakes the thread as well
}

void TKeyboardThread::run() {
    try {
        // Catches everything so no exception leaves QThread::run.
        Watch();
    } catch (...) {
        // The hot key stops working; nothing else depends on this thread.
    }
}

void TKeyboardThread::Watch() {
    if (fWakeRead < 0)
        return;
    std::vector<pollfd> watched;
    while (!fTerminated) {
        // Rebuilt on each pass because devices that failed were removed from fDevices. The wake
        // pipe is always last and is never read: it only ends the wait.
        watched.clear();
        for (int fd : fDevices)
            watched.push_back({fd, POLLIN, 0});
        watched.push_back({fWakeRead, POLLIN, 0});
        // A timeout of -1 blocks until input or the wake write. An interrupted call is retried,
        // and any other poll error ends the thread.
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The bound i+1 skips the wake pipe, the last entry.
        for (size_t i = 0; i + 1 < watched.size() && !fTerminated; ++i) {
            if (watched[i].revents == 0 || ReadEvents(watched[i].fd))
                continue;
            // An unplugged device reports a hang-up forever: stop watching it.
            close(watched[i].fd);
            std::erase(fDevices, watched[i].fd);
        }
    }
}

bool TKeyboardThread::ReadEvents(int device) {
    input_event events[kEventsPerRead];
    while (!fTerminated) {
        // Reads batches until the descriptor is drained. EAGAIN means it is empty and still
        // usable, while end-of-file or any other error returns false so Watch drops the device.
        ssize_t length = read(device, events, sizeof events);
        if (length < 0 && errno == EINTR)
            continue;
        if (length < 0)
            return errno == EAGAIN;
        if (length == 0)
            return false;
        const size_t count = size_t(length) / sizeof(input_event);
        for (size_t i = 0; i < count; ++i)
            HandleEvent(events[i]);
        // A short batch means nothing more was waiting.
        if (count < kEventsPerRead)
            return true;
    }
    return true;
}

void TKeyboardThread::HandleEvent(const input_event& event) {
    // Value 1 is a press and 0 a release.
    const bool pressed = event.value == 1;
    if (event.type != EV_KEY || (event.value != 0 && !pressed))
        return; // auto-repeat (value 2) and other event types
    if (uint8_t bit = ModifierBit(event.code)) {
        // Modifiers are tracked as bits; a release clears only its own bit, so with both Shifts
        // held, releasing one clears the Shift bit.
        fModifierState = pressed ? (fModifierState | bit) : (fModifierState & ~bit);
        return;
    }
    // The held modifiers must equal fModifiers exactly, so Ctrl+Shift does not fire a Ctrl hot
    // key. The queued call runs DoHotKey in the receiver's thread, not this one.
    if (pressed && fModifierState == fModifiers && KeyCodeToVirtualKey(event.code) == fKey)
        QMetaObject::invokeMethod(&fReceiver, &THotKeyGrabber::DoHotKey, Qt::QueuedConnection);
}

TPlatformHotKeyGrabber::TPlatformHotKeyGrabber(QStringList keyboards)
    : fKeyboards(std::move(keyboards)) {}

TPlatformHotKeyGrabber::~TPlatformHotKeyGrabber() = default;

void TPlatformHotKeyGrabber::Register() {
    // The old thread is stopped and joined first. A Key() of 0 or no keyboards leaves none
    // running, which unregisters the hot key.
    fThread.reset();
    if (!fKeyboards.isEmpty() && Key() != 0)
        fThread = std::make_unique<TKeyboardThread>(fKeyboards, Key(), Modifiers(), *this);
}
