/*
 * Tests the Linux tray icon by loading it through ResolveFake, which maps each indicator, GTK, GDK
 * and GObject entry-point name to a local function that records the call in the global fake. The
 * tests then inspect fake's widgets, signal handlers, status icon and class block, and use Emit to
 * call a recorded handler with the signal's arguments. SetUp resets fake and loads before each
 * test and TearDown unloads, so each test starts from an empty record. The cases cover the
 * per-user icon folder and its files, the status-icon path used without a notifier host, menu
 * mirroring, and two free helpers.
 */
#include "Core.Common.h"
#include "TrayIcon.Linux.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// A stand-in for the indicator library: records what the tray icon asks of it.
struct FakeWidget {
    std::string label;
    // active is the check state. blocked is set between g_signal_handler_block and unblock, and
    // while it is set SetActive does not call back.
    bool sensitive = true, visible = true, active = false, blocked = false;
    // Each widget holds one connected handler; Connect overwrites callback and data, and Destroy
    // clears the callback.
    void (*callback)(void*, void*) = nullptr;
    void* data = nullptr;
    std::vector<FakeWidget*> children;
    // An image item's GtkImage and whether it is shown whatever the desktop's setting; an
    // image's picture.
    FakeWidget* image = nullptr;
    bool alwaysShowImage = false;
    QImage picture;
};

// Signal handlers by signal name: the callback and its data.
using FakeHandlers = std::map<std::string, std::pair<void (*)(), void*>>;

// Calls the handler connected to that signal of the instance, if any.
template <class... Args>
void Emit(const FakeHandlers& handlers, void* instance, const std::string& signal, Args... args) {
    // The handler is stored as a bare function pointer and cast back to take the instance, then
    // the signal's arguments, then its data; a signal with no handler is ignored.
    auto found = handlers.find(signal);
    if (found != handlers.end())
        reinterpret_cast<void (*)(void*, Args..., void*)>(found->second.first)(
            instance, args..., found->second.second);
}

// The tray icon made without a status-notifier host.
struct FakeStatusIcon {
    std::string file;
    // shownPixel is pixel (5, 5) of the last file set, so a test can tell which picture is on
    // show.
    QRgb shownPixel = 0;
    bool visible = true;
    // Set to 1 on creation and lowered only by Unref.
    int references = 0;
    FakeHandlers handlers;
};

// GLib's GTypeQuery.
struct FakeTypeQuery {
    // TypeQuery fills only classSize.
    size_t type;
    const char* typeName;
    unsigned classSize;
    unsigned instanceSize;
};

// The indicator class's overridable functions, after GObjectClass and eight signal slots.
struct FakeClassHooks {
    void* (*fallback)(void*);
    void (*unfallback)(void*, void*);
};
constexpr size_t kObjectType = 80, kIndicatorType = 81;
// The indicator class block is 128 bytes larger than the object class.
constexpr unsigned kObjectClassSize = 136, kIndicatorClassSize = kObjectClassSize + 16 * 8;

struct FakeIndicator {
    // status starts at -1, so a test can tell it was never set.
    int created = 0, status = -1;
    std::string icon, themePath, title;
    void* menu = nullptr;
    // A deque, so pointers returned by NewWidget stay valid as more widgets are added.
    std::deque<FakeWidget> widgets;
    // Entry-point names that ResolveFake reports as absent.
    std::set<std::string> missing;
    FakeHandlers handlers;
    FakeStatusIcon statusIcon;
    // The menu passed to the last pop-up call.
    void* poppedUp = nullptr;
    // Handed out as the indicator class; aligned for the function pointers the hooks hold.
    alignas(void*) std::array<char, kIndicatorClassSize> indicatorClass{};

    FakeClassHooks& Hooks() {
        // The hooks sit kObjectClassSize + 64 bytes into the block, where the code under test
        // stores its functions.
        return *reinterpret_cast<FakeClassHooks*>(&indicatorClass[kObjectClassSize + 8 * 8]);
    }

    FakeWidget* NewWidget(const char* label = "") {
        // A null label is stored as empty.
        widgets.emplace_back().label = label ? label : "";
        return &widgets.back();
    }
    // Returns the first widget with exactly that label, or nullptr.
    FakeWidget* Find(const std::string& label) {
        for (auto& widget : widgets)
            if (widget.label == label)
                return &widget;
        return nullptr;
    }
};

// The resolved functions are free functions with no state of their own, so they all record into
// this one object.
FakeIndicator fake;

void* NewWithPath(const char*, const char*, int, const char* path) {
    // Every indicator created is this same object; the theme path records where the icon files go.
    ++fake.created;
    fake.themePath = path;
    return &fake;
}
void SetStatus(void*, int status) {
    fake.status = status;
    // A status change is echoed to the "new-status" handler as "Active" for nonzero and "Passive"
    // for zero.
    Emit(fake.handlers, &fake, "new-status", status ? "Active" : "Passive");
}
void SetIcon(void*, const char* name) {
    fake.icon = name;
    // An icon change is echoed to the "new-icon" handler.
    Emit(fake.handlers, &fake, "new-icon");
}
const char* GetIcon(void*) {
    return fake.icon.c_str();
}
const char* GetIconThemePath(void*) {
    return fake.themePath.c_str();
}
int GetStatus(void*) {
    return fake.status;
}
void* GetMenu(void*) {
    return fake.menu;
}
const char* GetId(void*) {
    return "Velquar";
}
size_t IndicatorType() {
    return kIndicatorType;
}
size_t ObjectType() {
    return kObjectType;
}
void TypeQuery(size_t type, FakeTypeQuery* query) {
    // Reports the object class size for the object type and the larger indicator size for any
    // other type.
    query->classSize = type == kObjectType ? kObjectClassSize : kIndicatorClassSize;
}
void* ClassRef(size_t type) {
    // Only the indicator class may be asked for; the block returned is where the hooks get
    // written.
    EXPECT_EQ(type, kIndicatorType);
    return fake.indicatorClass.data();
}
void* StatusIconNew() {
    // Each status icon starts afresh with one reference and no handlers.
    fake.statusIcon = FakeStatusIcon();
    fake.statusIcon.references = 1;
    return &fake.statusIcon;
}
void StatusIconSetFromFile(void*, const char* file) {
    fake.statusIcon.file = file;
    // The file is loaded at once and sampled at (5, 5), so later checks see what the file held at
    // that moment.
    fake.statusIcon.shownPixel = QImage(QString::fromUtf8(file)).pixel(5, 5);
}
void StatusIconSetVisible(void*, int on) {
    fake.statusIcon.visible = on;
}
void PopUp(void* menu, const void*) {
    fake.poppedUp = menu;
}
void Unref(void* object) {
    // Only the status icon keeps a reference count; other objects are ignored.
    if (object == &fake.statusIcon)
        --fake.statusIcon.references;
}
unsigned DisconnectByData(void* instance, unsigned, unsigned, unsigned, void*, void*, void* data) {
    EXPECT_EQ(instance, &fake);
    // Removes every indicator handler whose data matches and returns how many went.
    return std::erase_if(fake.handlers,
                         [data](const auto& handler) { return handler.second.second == data; });
}
void SetTitle(void*, const char* title) {
    fake.title = title;
}
void SetMenu(void*, void* menu) {
    fake.menu = menu;
}
// Reports toolkit start-up as successful.
int InitCheck(int*, char***) {
    return 1;
}
void* MenuNew() {
    // Menus and images are plain widget records too; gtk_image_new resolves here as well.
    return fake.NewWidget();
}
void* ItemNew(const char* label) {
    return fake.NewWidget(label);
}
void* SeparatorNew() {
    // Separators are widgets labelled "-".
    return fake.NewWidget("-");
}
void SetLabel(void* w, const char* label) {
    static_cast<FakeWidget*>(w)->label = label;
}
void SetSensitive(void* w, int on) {
    static_cast<FakeWidget*>(w)->sensitive = on;
}
void SetVisibleW(void* w, int on) {
    static_cast<FakeWidget*>(w)->visible = on;
}
void SetActive(void* w, int on) {
    auto* widget = static_cast<FakeWidget*>(w);
    // Setting the check state calls the activate handler unless it is blocked, which lets a test
    // see whether an update from Qt comes back as a click.
    widget->active = on;
    if (!widget->blocked && widget->callback)
        widget->callback(widget, widget->data); // GTK emits "activate" here
}
void SetImage(void* item, void* image) {
    static_cast<FakeWidget*>(item)->image = static_cast<FakeWidget*>(image);
}
void SetAlwaysShowImage(void* item, int on) {
    static_cast<FakeWidget*>(item)->alwaysShowImage = on;
}
// The fake pixbuf keeps a copy of the pixels and hands the program's buffer back at once.
void* PixbufNewFromData(const uchar* data, int, int, int, int width, int height, int stride,
                        void (*destroy)(uchar*, void*), void* destroyData) {
    static std::deque<QImage> pixbufs;
    // Pixels are read as RGBA8888 and copied before destroy hands the buffer back; the static
    // deque keeps each copy at a fixed address for the returned pointer.
    pixbufs.push_back(QImage(data, width, height, stride, QImage::Format_RGBA8888).copy());
    destroy(const_cast<uchar*>(data), destroyData);
    return &pixbufs.back();
}
void SetFromPixbuf(void* image, void* pixbuf) {
    static_cast<FakeWidget*>(image)->picture = *static_cast<QImage*>(pixbuf);
}
void Append(void* shell, void* w) {
    static_cast<FakeWidget*>(shell)->children.push_back(static_cast<FakeWidget*>(w));
}
unsigned long Connect(void* w, const char* signal, void (*cb)(), void* data, void*, int) {
    // Handlers on the indicator or the status icon go into their maps by signal name and return id
    // 2; any other object is a widget with one callback slot and returns id 1.
    if (w == &fake || w == &fake.statusIcon) {
        (w == &fake ? fake.handlers : fake.statusIcon.handlers)[signal] = {cb, data};
        return 2;
    }
    static_cast<FakeWidget*>(w)->callback = reinterpret_cast<void (*)(void*, void*)>(cb);
    static_cast<FakeWidget*>(w)->data = data;
    return 1;
}
void Block(void* w, unsigned long) {
    static_cast<FakeWidget*>(w)->blocked = true;
}
void Unblock(void* w, unsigned long) {
    static_cast<FakeWidget*>(w)->blocked = false;
}
void Destroy(void* w) {
    // Destroying only drops the callback, so the widget record stays findable.
    static_cast<FakeWidget*>(w)->callback = nullptr;
}
void* Identity(void* p) {
    // Reference sinking just returns the object.
    return p;
}
// Resolves every name missing from the table, so those calls do nothing.
void Nothing() {}

void* ResolveFake(const char* name) {
    static const std::map<std::string, void*> known = {
        {"app_indicator_new_with_path", reinterpret_cast<void*>(&NewWithPath)},
        {"app_indicator_set_status", reinterpret_cast<void*>(&SetStatus)},
        {"app_indicator_set_icon", reinterpret_cast<void*>(&SetIcon)},
        {"app_indicator_set_title", reinterpret_cast<void*>(&SetTitle)},
        {"app_indicator_set_menu", reinterpret_cast<void*>(&SetMenu)},
        {"gtk_init_check", reinterpret_cast<void*>(&InitCheck)},
        {"gtk_menu_new", reinterpret_cast<void*>(&MenuNew)},
        {"gtk_menu_item_new_with_label", reinterpret_cast<void*>(&ItemNew)},
        {"gtk_check_menu_item_new_with_label", reinterpret_cast<void*>(&ItemNew)},
        {"gtk_image_menu_item_new_with_label", reinterpret_cast<void*>(&ItemNew)},
        {"gtk_image_menu_item_set_image", reinterpret_cast<void*>(&SetImage)},
        {"gtk_image_menu_item_set_always_show_image", reinterpret_cast<void*>(&SetAlwaysShowImage)},
        {"gtk_image_new", reinterpret_cast<void*>(&MenuNew)},
        {"gtk_image_set_from_pixbuf", reinterpret_cast<void*>(&SetFromPixbuf)},
        {"gdk_pixbuf_new_from_data", reinterpret_cast<void*>(&PixbufNewFromData)},
        {"gtk_separator_menu_item_new", reinterpret_cast<void*>(&SeparatorNew)},
        {"gtk_menu_item_set_label", reinterpret_cast<void*>(&SetLabel)},
        {"gtk_widget_set_sensitive", reinterpret_cast<void*>(&SetSensitive)},
        {"gtk_widget_set_visible", reinterpret_cast<void*>(&SetVisibleW)},
        {"gtk_check_menu_item_set_active", reinterpret_cast<void*>(&SetActive)},
        {"gtk_menu_shell_append", reinterpret_cast<void*>(&Append)},
        {"g_signal_connect_data", reinterpret_cast<void*>(&Connect)},
        {"g_signal_handler_block", reinterpret_cast<void*>(&Block)},
        {"g_signal_handler_unblock", reinterpret_cast<void*>(&Unblock)},
        {"gtk_widget_destroy", reinterpret_cast<void*>(&Destroy)},
        {"g_object_ref_sink", reinterpret_cast<void*>(&Identity)},
        {"g_object_unref", reinterpret_cast<void*>(&Unref)},
        {"app_indicator_get_icon", reinterpret_cast<void*>(&GetIcon)},
        {"app_indicator_get_icon_theme_path", reinterpret_cast<void*>(&GetIconThemePath)},
        {"app_indicator_get_status", reinterpret_cast<void*>(&GetStatus)},
        {"app_indicator_get_menu", reinterpret_cast<void*>(&GetMenu)},
        {"app_indicator_get_id", reinterpret_cast<void*>(&GetId)},
        {"app_indicator_get_type", reinterpret_cast<void*>(&IndicatorType)},
        {"g_object_get_type", reinterpret_cast<void*>(&ObjectType)},
        {"g_type_query", reinterpret_cast<void*>(&TypeQuery)},
        {"g_type_class_ref", reinterpret_cast<void*>(&ClassRef)},
        {"g_signal_handlers_disconnect_matched", reinterpret_cast<void*>(&DisconnectByData)},
        {"gtk_status_icon_new", reinterpret_cast<void*>(&StatusIconNew)},
        {"gtk_status_icon_set_from_file", reinterpret_cast<void*>(&StatusIconSetFromFile)},
        {"gtk_status_icon_set_visible", reinterpret_cast<void*>(&StatusIconSetVisible)},
        {"gtk_menu_popup_at_pointer", reinterpret_cast<void*>(&PopUp)},
    };
    // A name listed in fake.missing resolves to null; a name neither missing nor known resolves to
    // Nothing.
    if (fake.missing.count(name))
        return nullptr;
    auto found = known.find(name);
    return found != known.end() ? found->second : reinterpret_cast<void*>(&Nothing);
}

QImage Picture(QRgb color) {
    // A 22 x 22 image of one colour; the tests read it back at pixel (5, 5).
    QImage image(22, 22, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

QStringList Pngs(const QString& dir) {
    // Finished pictures and hidden .tmp files both count, so a leftover temporary file would show
    // up.
    return QDir(dir).entryList({"*.png", ".*.tmp"}, QDir::Files | QDir::Hidden);
}

class TrayIconTest : public ::testing::Test {
protected:
    void SetUp() override {
        // fake is reset before loading, so counts and handlers from earlier tests are gone. USER
        // is fixed because the folder name is built from it.
        fake = FakeIndicator();
        setenv("USER", "TestUser", 1);
        ASSERT_TRUE(LoadAppIndicatorFrom(&ResolveFake));
    }
    // Unloading after each test lets the next SetUp load again.
    void TearDown() override { UnloadAppIndicator(); }

    // Each test's folders live under a new temporary root.
    QTemporaryDir root;
};

TEST_F(TrayIconTest, FolderIsPerUserInLowerCase) {
    TTrayIcon icon(nullptr, root.path());
    icon.SetVisible(true);
    // The folder is the root plus "/appindicators-" and the USER value in lower case, with a
    // trailing slash.
    EXPECT_EQ(icon.IconDir(), root.path() + "/appindicators-testuser/");
    EXPECT_EQ(fake.themePath, icon.IconDir().toStdString());
    EXPECT_EQ(fake.status, 1);
    // Showing the icon hands this folder to the indicator as its theme path and sets status 1; the
    // folder is not readable by others.
    EXPECT_EQ(QFileInfo(icon.IconDir()).permissions() & QFileDevice::ReadOther, 0);
}

TEST_F(TrayIconTest, EachPictureReplacesTheFileUnderANewName) {
    auto icon = std::make_unique<TTrayIcon>(nullptr, root.path());
    icon->SetVisible(true);
    icon->SetIconImage(Picture(qRgb(255, 0, 0)));
    QString first = icon->IconName();
    icon->SetIconImage(Picture(qRgb(0, 255, 0)));
    QString dir = icon->IconDir();
    // Each picture gets a new name and the old file is removed, leaving one .png; the indicator's
    // icon is the new name, and the file holds the green picture.
    EXPECT_NE(icon->IconName(), first);
    EXPECT_EQ(Pngs(dir), QStringList{icon->IconName() + ".png"});
    EXPECT_EQ(fake.icon, icon->IconName().toStdString());
    EXPECT_EQ(QImage(icon->IconFileName()).pixel(5, 5), qRgb(0, 255, 0));

    icon.reset();
    // Destroying the icon deletes its picture files, keeps the folder and sets status 0.
    EXPECT_TRUE(Pngs(dir).isEmpty());
    EXPECT_TRUE(QDir(dir).exists());
    EXPECT_EQ(fake.status, 0);
}

// A cleaned /tmp takes the folder away under the running program; a path that cannot be a
// folder fails the picture until it is cleared.
TEST_F(TrayIconTest, ARemovedFolderIsMadeAgainAndABlockedOneRaises) {
    TTrayIcon icon(nullptr, root.path());
    icon.SetVisible(true);
    const QString dir = icon.IconDir();
    ASSERT_TRUE(QDir(dir).removeRecursively());
    // After the folder is deleted, the next picture makes it again, still unreadable by others.
    icon.SetIconImage(Picture(qRgb(255, 0, 0)));
    EXPECT_EQ(Pngs(dir), QStringList{icon.IconName() + ".png"});
    EXPECT_EQ(QFileInfo(dir).permissions() & QFileDevice::ReadOther, 0);

    ASSERT_TRUE(QDir(dir).removeRecursively());
    // cleanPath drops the trailing slash, so the file sits exactly where the folder belongs.
    QFile blocker(QDir::cleanPath(dir));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // While the file blocks the path, SetIconImage throws; once it is removed, the next picture
    // succeeds and becomes the indicator's icon.
    EXPECT_THROW(icon.SetIconImage(Picture(qRgb(0, 255, 0))), EVelquarError);
    ASSERT_TRUE(blocker.remove());
    icon.SetIconImage(Picture(qRgb(0, 0, 255)));
    EXPECT_EQ(QImage(icon.IconFileName()).pixel(5, 5), qRgb(0, 0, 255));
    EXPECT_EQ(fake.icon, icon.IconName().toStdString());
}

// A full temporary folder: the picture fails whole instead of leaving a cut file behind.
TEST_F(TrayIconTest, AFullFolderRaisesInsteadOfCuttingThePicture) {
    // Making a mount namespace and mounting need root.
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    const QByteArray path = QFile::encodeName(root.path());
    // unshare gives this process its own mount namespace, and the recursive private remount keeps
    // the new mount from spreading; then a 64 KB tmpfs is mounted over the root folder so it can
    // be filled.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", path.constData(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small file system";
    {
        TTrayIcon icon(nullptr, root.path());
        icon.SetVisible(true);
        QFile filler(root.filePath("filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        // Writes 4 KB blocks unbuffered until one falls short, leaving the file system full.
        while (filler.write(QByteArray(4096, 'x')) == 4096) {
        }
        EXPECT_THROW(icon.SetIconImage(Picture(qRgb(255, 0, 0))), EVelquarError);
        // The picture throws and leaves no file behind, not even a hidden temporary one.
        EXPECT_TRUE(QDir(icon.IconDir()).entryList(QDir::Files | QDir::Hidden).isEmpty());
        filler.remove();
        // With space freed, the next picture is written whole.
        icon.SetIconImage(Picture(qRgb(0, 0, 255)));
        EXPECT_EQ(QImage(icon.IconFileName()).pixel(5, 5), qRgb(0, 0, 255));
    }
    // The block above has already destroyed the icon; the lazy detach unmounts the tmpfs even if
    // something still holds it.
    EXPECT_EQ(umount2(path.constData(), MNT_DETACH), 0);
}

// Without a status-notifier host the indicator asks its class for a tray icon: that icon shows
// each new picture file, follows the status, opens the menu on a click, and goes when a host
// takes over.
TEST_F(TrayIconTest, TheTrayIconWithoutANotifierHostFollowsTheIndicator) {
    QMenu menu;
    menu.addAction("Exit");
    TTrayIcon icon(nullptr, root.path());
    icon.SetPopupMenu(&menu);
    icon.SetVisible(true);
    icon.SetIconImage(Picture(qRgb(255, 0, 0)));
    ASSERT_NE(fake.Hooks().fallback, nullptr);
    // Calls the class's fallback hook as the indicator would without a host; it must return the
    // icon made by gtk_status_icon_new, showing the current red picture.
    void* statusIcon = fake.Hooks().fallback(&fake);
    ASSERT_EQ(statusIcon, &fake.statusIcon);
    EXPECT_EQ(fake.statusIcon.shownPixel, qRgb(255, 0, 0));
    EXPECT_TRUE(fake.statusIcon.visible);

    icon.SetIconImage(Picture(qRgb(0, 255, 0)));
    // A new picture switches the status icon to the new file.
    EXPECT_EQ(fake.statusIcon.file, icon.IconFileName().toStdString());
    EXPECT_EQ(fake.statusIcon.shownPixel, qRgb(0, 255, 0));
    // "activate" and "popup-menu" (button 3, time 0) both pop up the indicator's menu.
    Emit(fake.statusIcon.handlers, statusIcon, "activate");
    EXPECT_EQ(fake.poppedUp, fake.menu);
    fake.poppedUp = nullptr;
    Emit(fake.statusIcon.handlers, statusIcon, "popup-menu", 3u, 0u);
    EXPECT_EQ(fake.poppedUp, fake.menu);
    // The status icon's visibility follows SetVisible.
    icon.SetVisible(false);
    EXPECT_FALSE(fake.statusIcon.visible);
    icon.SetVisible(true);
    EXPECT_TRUE(fake.statusIcon.visible);

    // unfallback hides the status icon and drops its last reference; after it, new pictures are no
    // longer sent to it.
    fake.Hooks().unfallback(&fake, statusIcon);
    EXPECT_FALSE(fake.statusIcon.visible);
    EXPECT_EQ(fake.statusIcon.references, 0);
    icon.SetIconImage(Picture(qRgb(0, 0, 255)));
    EXPECT_EQ(fake.statusIcon.shownPixel, qRgb(0, 255, 0)) << "no longer follows";
}

TEST_F(TrayIconTest, ShowingTwiceMakesOneIndicator) {
    TTrayIcon icon(nullptr, root.path());
    icon.SetVisible(true);
    icon.SetVisible(false);
    icon.SetVisible(true);
    icon.SetVisible(true);
    // A hide and repeated shows create the indicator only once.
    EXPECT_EQ(fake.created, 1);
    EXPECT_TRUE(icon.Visible());
}

TEST_F(TrayIconTest, NoTrayWhenAnEntryPointIsMissing) {
    // One missing entry point fails the whole load. The icon then reports itself unavailable, and
    // showing it or setting a picture creates no indicator.
    fake.missing = {"app_indicator_get_label_guide"};
    EXPECT_FALSE(LoadAppIndicatorFrom(&ResolveFake));
    TTrayIcon icon(nullptr, root.path());
    EXPECT_FALSE(icon.IsAvailable());
    icon.SetVisible(true);
    icon.SetIconImage(Picture(qRgb(1, 2, 3)));
    EXPECT_EQ(fake.created, 0);
    EXPECT_FALSE(icon.Visible());
}

TEST_F(TrayIconTest, MenuMirrorsActionsAndTriggersThem) {
    QMenu menu;
    QAction* graph = menu.addAction("Show &Graph");
    menu.addSeparator();
    QAction* pin = menu.addAction("Always on top");
    pin->setCheckable(true);
    QAction* exitAction = menu.addAction("E&xit");
    TTrayIcon icon(nullptr, root.path());
    icon.SetPopupMenu(&menu);
    icon.SetVisible(true);

    ASSERT_NE(fake.menu, nullptr);
    // The & mnemonic marker is dropped from item labels.
    FakeWidget* exitItem = fake.Find("Exit");
    ASSERT_NE(exitItem, nullptr);
    QSignalSpy triggered(exitAction, &QAction::triggered);
    // Calls the item's callback the way GTK would on a click; the action is not triggered until
    // events are processed.
    exitItem->callback(exitItem, exitItem->data);
    EXPECT_EQ(triggered.count(), 0) << "activation is queued";
    QCoreApplication::processEvents();
    EXPECT_EQ(triggered.count(), 1);

    // Checking from Qt updates the item without triggering the action again.
    QSignalSpy pinTriggered(pin, &QAction::triggered);
    // Checking from Qt marks the item active, and SetActive would call the item's handler unless
    // it is blocked; a trigger count of 0 shows no trigger came of it.
    pin->setChecked(true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(fake.Find("Always on top")->active);
    EXPECT_EQ(pinTriggered.count(), 0);

    // Disabling and renaming the action update the same item's sensitivity and label.
    graph->setEnabled(false);
    graph->setText("Hide Graph");
    EXPECT_FALSE(fake.Find("Hide Graph")->sensitive);
}

// A language switch renames submenus as well as items.
TEST_F(TrayIconTest, SubmenuTitlesFollowTheirMenus) {
    QMenu menu;
    QMenu* language = menu.addMenu("Language");
    language->addAction("English");
    TTrayIcon icon(nullptr, root.path());
    icon.SetPopupMenu(&menu);
    icon.SetVisible(true);
    ASSERT_NE(fake.Find("Language"), nullptr);
    // Retitling the submenu relabels its item, so the old label is no longer found.
    language->setTitle("Sprache");
    EXPECT_NE(fake.Find("Sprache"), nullptr);
    EXPECT_EQ(fake.Find("Language"), nullptr);
}

// Menu items with a picture take no check box: the picture carries the check.
TEST_F(TrayIconTest, AnItemWithAnIconShowsItAsItsPictureWithTheCheckInIt) {
    QMenu menu;
    QAction* graph = menu.addAction(QIcon(QPixmap::fromImage(Picture(qRgb(200, 0, 0)))), "eth0");
    graph->setCheckable(true);
    menu.addAction("Exit");
    TTrayIcon icon(nullptr, root.path());
    icon.SetPopupMenu(&menu);
    icon.SetVisible(true);

    // A checkable action with an icon becomes an image item that always shows its picture. The
    // picture is 16 x 16, and unchecked it carries the icon colour at (12, 12).
    FakeWidget* item = fake.Find("eth0");
    ASSERT_NE(item, nullptr);
    ASSERT_NE(item->image, nullptr) << "an image item";
    EXPECT_TRUE(item->alwaysShowImage);
    const QImage unchecked = item->image->picture;
    ASSERT_EQ(unchecked.size(), QSize(16, 16));
    EXPECT_EQ(unchecked.pixel(12, 12), qRgb(200, 0, 0));
    EXPECT_EQ(fake.Find("Exit")->image, nullptr) << "no picture where the action has no icon";

    QSignalSpy triggered(graph, &QAction::triggered);
    // After activation, the action is checked, and the picture changes at (12, 12) but keeps the
    // icon colour at (2, 2). Unchecking restores the unchecked picture exactly.
    item->callback(item, item->data);
    QCoreApplication::processEvents();
    EXPECT_EQ(triggered.count(), 1);
    ASSERT_TRUE(graph->isChecked());
    EXPECT_EQ(item->image->picture.pixel(2, 2), qRgb(200, 0, 0));
    EXPECT_NE(item->image->picture.pixel(12, 12), qRgb(200, 0, 0)) << "a check mark in its corner";
    graph->setChecked(false);
    EXPECT_EQ(item->image->picture, unchecked);
}

TEST(TrayIconDir, RefusesALinkOrAForeignFolder) {
    QTemporaryDir root, elsewhere;
    // The link is named for the lower-case form of the user name passed below, so PrepareIconDir
    // meets it in place of a folder.
    ASSERT_EQ(symlink(elsewhere.path().toUtf8().constData(),
                      (root.path() + "/appindicators-mallory").toUtf8().constData()),
              0);
    // An empty result means the folder was refused; a user with no existing entry is accepted.
    EXPECT_TRUE(PrepareIconDir(root.path(), "Mallory").isEmpty());
    EXPECT_FALSE(PrepareIconDir(root.path(), "alice").isEmpty());
    // chown needs root; without it the test ends here.
    if (geteuid() != 0)
        return;
    QString foreign = root.path() + "/appindicators-bob";
    ASSERT_TRUE(QDir().mkdir(foreign));
    // The folder is handed to uid and gid 65534, not the running root, and is refused.
    ASSERT_EQ(chown(foreign.toUtf8().constData(), 65534, 65534), 0);
    EXPECT_TRUE(PrepareIconDir(root.path(), "bob").isEmpty());
}

TEST(TrayIconSize, FollowsThePixelDensity) {
    // The size is about 22 * ppi / 96: 96 gives 22, 120 gives 27.5 shown as 28, 144 gives 33 and
    // 192 gives 44.
    const std::pair<double, int> cases[] = {{96, 22}, {120, 28}, {144, 33}, {192, 44}};
    for (auto [ppi, size] : cases)
        EXPECT_EQ(TrayIconSizeForPpi(ppi), size) << ppi;
}

} // namespace
