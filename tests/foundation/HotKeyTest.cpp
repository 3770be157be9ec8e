/*
 * Tests the Linux hot-key grabber and its helpers. Fake keyboards are FIFOs in a temporary folder
 * laid out like /dev/input/by-path, and the test writes raw input_event records into them; when
 * the test runs as root, a real virtual keyboard is also made through uinput. After each write the
 * test waits until the grabber's reading thread has drained the FIFO, so steps on different
 * keyboards reach the grabber in order. FiredAfter runs the Qt event loop until the OnHotKey
 * counter reaches a target. Further tests cover FindKeyboards, the split of the shortcut word into
 * key and modifier bits, and the KeyCodeToVirtualKey table.
 */
#include "OSUtil.Linux.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// 71 is the virtual key that the table at the end expects from KeyCodeToVirtualKey for KEY_G
// ('G'). The shortcut word keeps this key in its low byte and ORs the modifier bits above it.
constexpr uint16_t kKeyG = 71;
constexpr uint16_t kCtrlShiftG = THotKeyGrabber::kCtrlBit | THotKeyGrabber::kShiftBit | kKeyG;
// 123 is what KeyCodeToVirtualKey gives for KEY_F12, so this word is Alt+F12.
constexpr uint16_t kAltF12 = THotKeyGrabber::kAltBit | 123;
// Both sides of every modifier. SendSentinel releases all of them so that no modifier a case left
// held can stop the closing Ctrl+Shift+G from matching.
constexpr int kModifierCodes[] = {KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTSHIFT, KEY_RIGHTSHIFT,
                                  KEY_LEFTALT,  KEY_RIGHTALT,  KEY_LEFTMETA,  KEY_RIGHTMETA};

// One event of a keyboard.
struct TKeyStep {
    // Index into TFakeKeyboards' writers, so it must be below the count the keyboards were made
    // with.
    int keyboard;
    uint16_t type;
    uint16_t code;
    // 1 for a press, 0 for a release and 2 for auto-repeat, as Press, Release and Repeat set it.
    int32_t value;
};

TKeyStep Press(uint16_t code, int keyboard = 0) {
    return {keyboard, EV_KEY, code, 1};
}
TKeyStep Release(uint16_t code, int keyboard = 0) {
    return {keyboard, EV_KEY, code, 0};
}
TKeyStep Repeat(uint16_t code, int keyboard = 0) {
    return {keyboard, EV_KEY, code, 2};
}

// Builds the bytes that a kernel event device delivers: the event itself, followed by an EV_SYN
// record whose code and value stay 0. Both timestamps are zero.
QByteArray Encode(const TKeyStep& step) {
    input_event event{};
    event.type = step.type;
    event.code = step.code;
    event.value = step.value;
    input_event sync{};
    sync.type = EV_SYN;
    return QByteArray(reinterpret_cast<const char*>(&event), sizeof event) +
           QByteArray(reinterpret_cast<const char*>(&sync), sizeof sync);
}

// A folder laid out like /dev/input/by-path whose keyboards are FIFOs: by-path/*-event-kbd
// links to ../eventN, into which the test writes key events.
class TFakeKeyboards {
public:
    // Makes the eventN FIFOs at the top of the folder and relative by-path links to them. The
    // links resolve only because by-path sits one level below the FIFOs. Each writer slot starts
    // closed, as -1.
    explicit TFakeKeyboards(int count) {
        QDir(fDir.path()).mkdir(QStringLiteral("by-path"));
        for (int i = 0; i < count; ++i) {
            QString device = QStringLiteral("event%1").arg(i);
            mkfifo(QFile::encodeName(fDir.filePath(device)).constData(), 0600);
            QFile::link(QStringLiteral("../") + device,
                        ByPath() + QStringLiteral("/platform-i8042-serio-%1-event-kbd").arg(i));
            fWriters.push_back(-1);
        }
    }
    // Closes any open writing ends in the destructor body, which runs before fDir removes the
    // folder.
    ~TFakeKeyboards() { Disconnect(); }

    QString ByPath() const { return fDir.filePath(QStringLiteral("by-path")); }
    QString Device(int keyboard) const {
        return fDir.filePath(QStringLiteral("event%1").arg(keyboard));
    }

    // Opens the writing ends; fails when no keyboard thread has the device open.
    bool Connect() {
        // Closes the ends from an earlier call, so that calling Connect again (as after SetHotKey)
        // reopens them instead of leaving the old descriptors open.
        Disconnect();
        for (size_t i = 0; i < fWriters.size(); ++i) {
            // Opening a FIFO write-only with O_NONBLOCK fails while no process holds it open for
            // reading, so Connect doubles as a probe of whether the grabber holds every device. On
            // a failure, the slots after it stay -1.
            fWriters[i] = open(QFile::encodeName(Device(int(i))).constData(),
                               O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fWriters[i] < 0)
                return false;
        }
        return true;
    }
    void Disconnect() {
        for (size_t i = 0; i < fWriters.size(); ++i)
            Unplug(int(i));
    }
    // Closing the only writer makes the grabber's read end see end of file and a hang-up, as it
    // would for an unplugged device.
    void Unplug(int keyboard) {
        if (fWriters[keyboard] >= 0)
            close(fWriters[keyboard]);
        fWriters[keyboard] = -1;
    }

    // Writes the event and waits until the keyboard thread has read it, so that events of
    // different keyboards are seen in the order of the steps.
    void Send(const TKeyStep& step) {
        QByteArray data = Encode(step);
        int fd = fWriters[step.keyboard];
        // Because SetUp ignores SIGPIPE, a write to a FIFO whose reader has left returns -1 and
        // fails this assertion instead of ending the process.
        ASSERT_EQ(write(fd, data.constData(), data.size()), data.size());
        auto deadline = std::chrono::steady_clock::now() + 5s;
        int pending = 0;
        // FIONREAD on the FIFO gives the bytes not yet read. The loop ends once the reader has
        // taken both records, or when the ioctl itself fails.
        while (ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the keyboard is not read";
            std::this_thread::sleep_for(1ms);
        }
    }
    void Send(std::initializer_list<TKeyStep> steps) {
        for (const TKeyStep& step : steps)
            Send(step);
    }

private:
    // Deleted together with its FIFOs and links when the object goes away, after the destructor
    // has closed the writers.
    QTemporaryDir fDir;
    // One writing end per keyboard; -1 while closed.
    std::vector<int> fWriters;
};

class HotKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Writing to a FIFO whose reader went away must fail, not end the test.
        signal(SIGPIPE, SIG_IGN);
    }

    // A grabber on the keyboards of a by-path folder that counts its hot-key events.
    std::unique_ptr<TPlatformHotKeyGrabber> MakeGrabber(const QString& byPath) {
        // FindKeyboards turns the by-path links into the device paths the grabber opens. The
        // handler only counts into fFired, which FiredAfter watches while it processes Qt events.
        auto grabber = std::make_unique<TPlatformHotKeyGrabber>(FindKeyboards(byPath));
        grabber->OnHotKey = [this](THotKeyGrabber&) {
            ++fFired;
        };
        return grabber;
    }

    // A grabber listening for Ctrl+Shift+G on the fake keyboards, whose writing ends are open.
    std::unique_ptr<TPlatformHotKeyGrabber> Listen(TFakeKeyboards& keyboards) {
        auto grabber = MakeGrabber(keyboards.ByPath());
        // Setting a hot key makes the grabber open the keyboards. That must happen before Connect,
        // which succeeds only once every FIFO has a reader.
        grabber->SetHotKey(kCtrlShiftG);
        EXPECT_TRUE(grabber->Listening());
        EXPECT_TRUE(keyboards.Connect());
        return grabber;
    }

    // Waits until at least the given number of hot keys arrived; then gives their count.
    int FiredAfter(int expected) {
        // The result of the wait is dropped, and the count is returned instead. A caller can then
        // tell too many from too few: a case that should fire 0 times but fires once gives 2
        // against the expected 1.
        static_cast<void>(QTest::qWaitFor([&] { return fFired >= expected; }, 5000));
        return fFired;
    }

    // Clears every modifier, then types Ctrl+Shift+G, which must fire.
    static void SendSentinel(TFakeKeyboards& keyboards) {
        // Modifiers that are not down get a release as well, so the expected counts rely on the
        // grabber taking such releases without effect.
        for (int code : kModifierCodes)
            keyboards.Send(Release(uint16_t(code)));
        keyboards.Send({Press(KEY_LEFTCTRL), Press(KEY_LEFTSHIFT), Press(KEY_G)});
    }

    // Written only by the OnHotKey handler that MakeGrabber installs.
    int fFired = 0;
};

struct TFireCase {
    // Used as the suffix of the test's name and by PrintTo.
    const char* name;
    std::vector<TKeyStep> steps;
    // Hot keys that the steps alone must produce; the sentinel adds one more.
    int fires;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const TFireCase& fireCase, std::ostream* out) {
    *out << fireCase.name;
}

class HotKeyFireTest : public HotKeyTest, public ::testing::WithParamInterface<TFireCase> {};

// Each case runs on two keyboards with the hot key Ctrl+Shift+G; a Ctrl+Shift+G typed after
// the case's steps proves that every event before it has been handled.
TEST_P(HotKeyFireTest, CountsHotKeys) {
    // Two keyboards let cases spread their keys over both; a step that gives no keyboard goes to
    // keyboard 0.
    TFakeKeyboards keyboards(2);
    auto grabber = Listen(keyboards);
    for (const TKeyStep& step : GetParam().steps)
        keyboards.Send(step);
    SendSentinel(keyboards);
    // Waiting for fires + 1 and then comparing for equality catches both missed and extra hot
    // keys. The sentinel is the last event sent, so once its hot key has been counted, every
    // earlier step has been handled.
    EXPECT_EQ(FiredAfter(GetParam().fires + 1), GetParam().fires + 1);
}

// The cases pin down the matching rules. Either side's modifier counts. Any extra modifier held
// (Alt or Meta) prevents a match. A modifier released before G no longer counts. Auto-repeat
// (value 2) does not fire again, but a release followed by a new press does. A release of G,
// another key, or an EV_MSC event carrying G's code never fires. Modifier state is shared across
// keyboards, so the modifiers can be on one keyboard and G on the other.
const TFireCase kFireCases[] = {
    {"CtrlShiftG", {Press(KEY_LEFTCTRL), Press(KEY_LEFTSHIFT), Press(KEY_G)}, 1},
    {"RightHandModifiers", {Press(KEY_RIGHTSHIFT), Press(KEY_RIGHTCTRL), Press(KEY_G)}, 1},
    {"AltHeldAsWell",
     {Press(KEY_LEFTCTRL), Press(KEY_LEFTSHIFT), Press(KEY_LEFTALT), Press(KEY_G)},
     0},
    {"MetaHeldAsWell",
     {Press(KEY_LEFTCTRL), Press(KEY_LEFTSHIFT), Press(KEY_RIGHTMETA), Press(KEY_G)},
     0},
    {"ShiftMissing", {Press(KEY_LEFTCTRL), Press(KEY_G)}, 0},
    {"CtrlReleasedBeforeG",
     {Press(KEY_LEFTCTRL), Press(KEY_LEFTSHIFT), Release(KEY_LEFTCTRL), Press(KEY_G)},
     0},
    {"AutoRepeatDoesNotRepeat",
     {Press(KEY_LEFTCTRL), Press(KEY_LEFTSHIFT), Press(KEY_G), Repeat(KEY_G), Repeat(KEY_G)},
     1},
    {"PressedTwice",
     {Press(KEY_LEFTCTRL), Press(KEY_LEFTSHIFT), Press(KEY_G), Release(KEY_G), Press(KEY_G)},
     2},
    {"ReleaseOfGOnly", {Press(KEY_LEFTCTRL), Press(KEY_LEFTSHIFT), Release(KEY_G)}, 0},
    {"OtherKey", {Press(KEY_LEFTCTRL), Press(KEY_LEFTSHIFT), Press(KEY_H)}, 0},
    {"NotAKeyEvent", {Press(KEY_LEFTCTRL), Press(KEY_LEFTSHIFT), TKeyStep{0, EV_MSC, KEY_G, 1}}, 0},
    {"ModifiersOnOneKeyboardGOnTheOther",
     {Press(KEY_LEFTCTRL, 0), Press(KEY_LEFTSHIFT, 0), Press(KEY_G, 1)},
     1},
    {"ModifiersSplitOverKeyboards",
     {Press(KEY_LEFTCTRL, 1), Press(KEY_LEFTSHIFT, 0), Press(KEY_G, 0)},
     1},
};

// Each case's name becomes part of the test name, so names must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Keyboards, HotKeyFireTest, ::testing::ValuesIn(kFireCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(HotKeyTest, NewShortcutReplacesTheOldOne) {
    TFakeKeyboards keyboards(1);
    auto grabber = Listen(keyboards);
    // The shortcut is replaced while the grabber is listening. Connect is repeated afterwards and
    // succeeds only if the grabber holds the FIFO for reading after the change.
    grabber->SetHotKey(kAltF12);
    ASSERT_TRUE(keyboards.Connect());
    // The old Ctrl+Shift+G must no longer fire.
    keyboards.Send({Press(KEY_LEFTCTRL), Press(KEY_LEFTSHIFT), Press(KEY_G)});
    // Ctrl and Shift are released first, because the new shortcut has Alt only and any extra held
    // modifier prevents a match. Right Alt stands in for Alt.
    keyboards.Send({Release(KEY_LEFTCTRL), Release(KEY_LEFTSHIFT), Press(KEY_RIGHTALT)});
    // F12 is pressed, released and pressed again, which fires twice and gives the count of 2
    // below.
    keyboards.Send({Press(KEY_F12), Release(KEY_F12), Press(KEY_F12)});
    EXPECT_EQ(FiredAfter(2), 2);
}

TEST_F(HotKeyTest, ZeroStopsListeningAndClosesTheKeyboards) {
    TFakeKeyboards keyboards(2);
    auto grabber = Listen(keyboards);
    // 0 clears the shortcut, and Key() then reads 0 as well.
    grabber->SetHotKey(0);
    EXPECT_FALSE(grabber->Listening());
    EXPECT_EQ(grabber->Key(), 0);
    keyboards.Disconnect();
    // With the test's own writers closed, a successful open would mean some reader (only the
    // grabber here) still holds a FIFO.
    EXPECT_FALSE(keyboards.Connect()) << "a keyboard is still open";
}

TEST_F(HotKeyTest, UnpluggedKeyboardIsDroppedWithoutSpinning) {
    TFakeKeyboards keyboards(2);
    auto grabber = Listen(keyboards);
    // From now on, keyboard 0's reader sees a lasting hang-up; the grabber must drop it instead of
    // waking up on it over and over.
    keyboards.Unplug(0);

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    // qWait keeps the event loop running for 300 ms, and the whole process's CPU time is measured
    // around it.
    QTest::qWait(300);
    getrusage(RUSAGE_SELF, &after);
    // Adds user and system time in milliseconds. For example, 0 s 40000 µs of user time plus 0 s
    // 15000 µs of system time gives 55.
    auto cpuMs = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000 +
               (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000;
    };
    EXPECT_LT(cpuMs(after) - cpuMs(before), 100) << "the keyboard thread spins on a hang-up";

    // The keyboard that is still plugged in must keep working after the other one was dropped.
    keyboards.Send({Press(KEY_LEFTCTRL, 1), Press(KEY_LEFTSHIFT, 1), Press(KEY_G, 1)});
    EXPECT_EQ(FiredAfter(1), 1);
}

TEST_F(HotKeyTest, RecordedEventsInAFile) {
    QTemporaryDir dir;
    // A regular file of recorded events stands in for a FIFO. Its reader gets the three presses
    // and then end of file.
    QFile recording(dir.filePath("event0"));
    ASSERT_TRUE(recording.open(QIODevice::WriteOnly));
    for (const TKeyStep& step : {Press(KEY_LEFTCTRL), Press(KEY_LEFTSHIFT), Press(KEY_G)})
        recording.write(Encode(step));
    recording.close();
    // The link points at an absolute path and its name ends in -event-kbd. The temporary folder
    // itself serves as the by-path folder below.
    QFile::link(recording.fileName(), dir.filePath("usb-recorded-event-kbd"));

    auto grabber = MakeGrabber(dir.path());
    // The events are already in the file, and they are read once SetHotKey has the grabber open
    // the file.
    grabber->SetHotKey(kCtrlShiftG);
    EXPECT_EQ(FiredAfter(1), 1);
}

TEST_F(HotKeyTest, PendingHotKeyIsDroppedWithTheGrabber) {
    TFakeKeyboards keyboards(1);
    auto grabber = Listen(keyboards);
    // Send returns only after the thread has read the G press, so the hot key is detected before
    // the reset.
    keyboards.Send({Press(KEY_LEFTCTRL), Press(KEY_LEFTSHIFT), Press(KEY_G)});
    grabber.reset(); // the thread has queued the call before it stops
    // Delivers any calls still queued; the handler must not run, because the grabber has already
    // been destroyed.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(fFired, 0);
}

TEST_F(HotKeyTest, HandlerExceptionStaysInTheHandler) {
    // With an empty keyboard list no thread is involved, and DoHotKey is called straight from the
    // test.
    TPlatformHotKeyGrabber grabber({});
    grabber.OnHotKey = [](THotKeyGrabber&) {
        throw EVelquarError("handler failed");
    };
    QString reported;
    // Receives the text of the exception thrown by OnHotKey. It is reset to nullptr afterwards so
    // that no later test writes into this test's local.
    SetExceptionHandler([&](const QString& text) { reported = text; });
    EXPECT_NO_THROW(grabber.DoHotKey());
    SetExceptionHandler(nullptr);
    EXPECT_EQ(reported, "handler failed");
}

// The device number in a sysfs "dev" file ("major:minor"), 0 when it cannot be read.
dev_t SysfsDeviceNumber(const QString& devFile) {
    QFile file(devFile);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // For example, "12:34\n" is trimmed to "12:34" and split into 12 and 34. Text without exactly
    // one colon gives 0.
    QList<QByteArray> parts = file.readAll().trimmed().split(':');
    return parts.size() == 2 ? makedev(parts[0].toUInt(), parts[1].toUInt()) : 0;
}

// A character device node made in the test's own folder; false when the system refuses.
bool MakeNode(const QString& path, dev_t number) {
    // A 0 number means the sysfs file could not be read, so no node is attempted. mknod for a
    // character device needs privileges, hence the test's root check.
    return number != 0 && mknod(QFile::encodeName(path).constData(), S_IFCHR | 0600, number) == 0;
}

// A virtual keyboard made through the kernel's uinput device, reached through nodes in a
// folder of the test; the machine's own device nodes are left alone.
class TVirtualKeyboard {
public:
    // The only keys declared to uinput in Create. The test types them in this order, so Ctrl and
    // Shift are down before Pause.
    static constexpr uint16_t kKeys[] = {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_PAUSE};

    explicit TVirtualKeyboard(const QTemporaryDir& dir) {
        QString node = dir.filePath("uinput");
        // The node is made in the test folder from the number in sysfs, so the device is reached
        // without going through /dev.
        if (!MakeNode(node, SysfsDeviceNumber("/sys/class/misc/uinput/dev"))) {
            fFailure = "the kernel's uinput device is not available";
            return;
        }
        fInput = open(QFile::encodeName(node).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fInput < 0 || !Create()) {
            fFailure = "uinput refused a virtual keyboard";
            return;
        }
        // The event device appears some time after UI_DEV_CREATE, which is why EventName polls
        // sysfs.
        QString event = EventName();
        QDir(dir.path()).mkdir("by-path");
        if (event.isEmpty() ||
            !MakeNode(dir.filePath(event), SysfsDeviceNumber(fSysfs + "/" + event + "/dev")))
            fFailure = "the virtual keyboard has no event device";
        else
            QFile::link("../" + event, dir.filePath("by-path/virtual-test-event-kbd"));
    }
    ~TVirtualKeyboard() {
        // Destroys the uinput device only if Create made it; the descriptor is closed whenever the
        // open succeeded.
        if (fCreated)
            ioctl(fInput, UI_DEV_DESTROY);
        if (fInput >= 0)
            close(fInput);
    }

    // Empty when the keyboard is ready.
    const QString& Failure() const { return fFailure; }

    void Type(uint16_t code, int32_t value) {
        input_event events[2]{};
        events[0].type = EV_KEY;
        events[0].code = code;
        events[0].value = value;
        events[1].type = EV_SYN;
        events[1].code = SYN_REPORT;
        // The key event and its SYN_REPORT go out in one write, so the kernel passes them on as
        // one report.
        ASSERT_EQ(write(fInput, events, sizeof events), ssize_t(sizeof events));
    }

private:
    bool Create() {
        // The event type and each key must be enabled before UI_DEV_SETUP and UI_DEV_CREATE.
        if (ioctl(fInput, UI_SET_EVBIT, EV_KEY) != 0)
            return false;
        for (uint16_t key : kKeys)
            if (ioctl(fInput, UI_SET_KEYBIT, key) != 0)
                return false;
        uinput_setup setup{};
        setup.id.bustype = BUS_VIRTUAL;
        // Copying at most UINPUT_MAX_NAME_SIZE - 1 bytes keeps the zeroed last byte as the
        // terminator.
        strncpy(setup.name, "Velquar test keyboard", UINPUT_MAX_NAME_SIZE - 1);
        fCreated = ioctl(fInput, UI_DEV_SETUP, &setup) == 0 && ioctl(fInput, UI_DEV_CREATE) == 0;
        char name[64]{};
        // UI_GET_SYSNAME gives the device's directory name under /sys/devices/virtual/input, where
        // its eventN child appears. Asking for one byte less than the buffer keeps the buffer
        // NUL-terminated.
        if (fCreated && ioctl(fInput, UI_GET_SYSNAME(sizeof name - 1), name) >= 0)
            fSysfs = QStringLiteral("/sys/devices/virtual/input/") + QString::fromLatin1(name);
        // Creation also fails when the name could not be fetched, because EventName needs fSysfs.
        return fCreated && !fSysfs.isEmpty();
    }

    // The event device of the keyboard ("eventN"), once the kernel has made it.
    QString EventName() const {
        QStringList events;
        // Up to 100 tries 10 ms apart, which is about one second in all.
        for (int tries = 0; tries < 100 && events.isEmpty(); ++tries) {
            events = QDir(fSysfs).entryList({"event*"}, QDir::Dirs);
            if (events.isEmpty())
                std::this_thread::sleep_for(10ms);
        }
        // value(0) gives an empty string when no device appeared, and the constructor reports that
        // as a failure.
        return events.value(0);
    }

    int fInput = -1;
    bool fCreated = false;
    QString fSysfs;
    QString fFailure;
};

TEST_F(HotKeyTest, VirtualKeyboardThroughUinput) {
    // Machines that cannot make the device skip this test instead of failing it.
    if (geteuid() != 0)
        GTEST_SKIP() << "making a virtual keyboard needs root";
    QTemporaryDir dir;
    TVirtualKeyboard keyboard(dir);
    if (!keyboard.Failure().isEmpty())
        GTEST_SKIP() << keyboard.Failure().toStdString();

    auto grabber = MakeGrabber(dir.filePath("by-path"));
    // A key that desktops leave alone: Ctrl+Shift+Pause.
    grabber->SetHotKey(THotKeyGrabber::kCtrlBit | THotKeyGrabber::kShiftBit | 19);
    if (!grabber->Listening())
        GTEST_SKIP() << "the virtual keyboard's event device cannot be opened here";
    // All three keys are pressed, then all are released, so Ctrl and Shift are down when Pause
    // arrives.
    for (uint16_t key : TVirtualKeyboard::kKeys)
        keyboard.Type(key, 1);
    for (uint16_t key : TVirtualKeyboard::kKeys)
        keyboard.Type(key, 0);
    EXPECT_EQ(FiredAfter(1), 1);
}

TEST(FindKeyboards, KeepsReadableKeyboardsOnce) {
    QTemporaryDir dir;
    QDir root(dir.path());
    root.mkdir("by-path");
    QString byPath = dir.filePath("by-path");
    mkfifo(QFile::encodeName(dir.filePath("event0")).constData(), 0600);
    mkfifo(QFile::encodeName(dir.filePath("event1")).constData(), 0600);
    QFile plain(dir.filePath("event2"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();

    // A socket exists but cannot be opened, not even by root.
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    QByteArray socketPath = QFile::encodeName(dir.filePath("event3"));
    ASSERT_LT(size_t(socketPath.size()), sizeof address.sun_path);
    memcpy(address.sun_path, socketPath.constData(), socketPath.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // Two links to the same device must yield it only once.
    QFile::link("../event0", byPath + "/pci-0000:00:14.0-usb-0:1:1.0-event-kbd");
    QFile::link("../event0", byPath + "/pci-0000:00:14.0-usb-0:1:1.1-event-kbd");
    QFile::link("../event1", byPath + "/platform-i8042-serio-0-event-kbd");
    // A plain file behind a -event-mouse name is dropped for its name; a plain file behind a
    // -event-kbd name is used in RecordedEventsInAFile.
    QFile::link("../event2", byPath + "/pci-0000:00:14.0-usb-0:2:1.0-event-mouse");
    // A dangling link, since no event9 exists.
    QFile::link("../event9", byPath + "/pci-0000:00:14.0-usb-0:3:1.0-event-kbd");
    // Links to the socket, which is dropped because it cannot be opened.
    QFile::link("../event3", byPath + "/pci-0000:00:14.0-usb-0:4:1.0-event-kbd");

    // The results are resolved paths, and the temporary folder may itself be reached through a
    // link.
    QString real = QFileInfo(dir.path()).canonicalFilePath();
    EXPECT_EQ(FindKeyboards(byPath), QStringList({real + "/event0", real + "/event1"}));
    // A folder that does not exist gives an empty list.
    EXPECT_TRUE(FindKeyboards(dir.filePath("missing")).isEmpty());
    close(sock);
}

TEST_F(HotKeyTest, WithoutKeyboardsNoThreadStarts) {
    QTemporaryDir dir;
    // The folder holds nothing, so the keyboard list is empty.
    TPlatformHotKeyGrabber grabber(FindKeyboards(dir.path()));
    grabber.SetHotKey(kCtrlShiftG);
    // Without a keyboard, SetHotKey does not start listening.
    EXPECT_FALSE(grabber.Listening());
}

struct TShortCutCase {
    uint16_t shortCut;
    uint8_t key;
    uint8_t modifiers;
};

TEST(HotKeyGrabber, SplitsTheShortcutWord) {
    // The 0xF000 case expects modifiers 0x87, which shows that Modifiers() is not simply the high
    // byte copied. The kShiftBit case gives key 0 with the Shift modifier.
    const TShortCutCase cases[] = {
        {0, 0, 0},
        {kCtrlShiftG, 71, THotKeyGrabber::kCtrl | THotKeyGrabber::kShift},
        {kAltF12, 123, THotKeyGrabber::kAlt},
        {THotKeyGrabber::kMetaBit | 'U', 'U', THotKeyGrabber::kMeta},
        {0xF000 | 46, 46, 0x87},
        {THotKeyGrabber::kShiftBit, 0, THotKeyGrabber::kShift},
    };
    // One grabber is reused, so each SetHotKey must replace the previous word completely.
    TPlatformHotKeyGrabber grabber({});
    for (const auto& c : cases) {
        grabber.SetHotKey(c.shortCut);
        EXPECT_EQ(grabber.ShortCut(), c.shortCut);
        EXPECT_EQ(grabber.Key(), c.key) << std::hex << c.shortCut;
        EXPECT_EQ(grabber.Modifiers(), c.modifiers) << std::hex << c.shortCut;
    }
}

TEST(KeyCodeToVirtualKey, MapsTheKernelCodes) {
    // Code 0 maps to 12. Codes without a mapping give 0, including 127 and 0xFFFF; the latter also
    // probes a code far beyond any listed key.
    const std::pair<uint16_t, uint8_t> cases[] = {
        {0, 12},
        {KEY_ESC, 27},
        {KEY_1, '1'},
        {KEY_9, '9'},
        {KEY_0, '0'},
        {KEY_Q, 'Q'},
        {KEY_P, 'P'},
        {KEY_A, 'A'},
        {KEY_L, 'L'},
        {KEY_Z, 'Z'},
        {KEY_M, 'M'},
        {KEY_G, 'G'},
        {KEY_ENTER, 13},
        {KEY_SPACE, 32},
        {KEY_F1, 112},
        {KEY_F10, 121},
        {KEY_F11, 122},
        {KEY_F12, 123},
        {KEY_KP7, 103},
        {KEY_KP4, 100},
        {KEY_KP1, 97},
        {KEY_KP0, 96},
        {KEY_KPDOT, 110},
        {KEY_KPSLASH, 111},
        {KEY_KPMINUS, 109},
        {KEY_KPPLUS, 107},
        {KEY_KPASTERISK, 106},
        {KEY_SYSRQ, 44},
        {KEY_HOME, 36},
        {KEY_UP, 38},
        {KEY_PAGEDOWN, 34},
        {KEY_DELETE, 46},
        {KEY_PAUSE, 19},
        {KEY_LEFTCTRL, 162},
        {KEY_RIGHTALT, 165},
        {KEY_RIGHTMETA, 92},
        {KEY_MINUS, 0},
        {KEY_BACKSPACE, 0},
        {KEY_TAB, 0},
        {KEY_SEMICOLON, 0},
        {KEY_COMPOSE, 0},
        {127, 0},
        {KEY_MUTE, 0},
        {0xFFFF, 0},
    };
    for (auto [code, key] : cases)
        EXPECT_EQ(KeyCodeToVirtualKey(code), key) << code;
}

} // namespace
