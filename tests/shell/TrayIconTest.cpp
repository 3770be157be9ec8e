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
    bool sensitive = true, visible = true, active = false, blocked = false;
    void (*callback)(void*, void*) = nullptr;
    void* data = nullptr;
    std::vector<FakeWidget*> children;
    // An image item's GtkImage and whether it is shown whatever the desktop's setting; an
    // image's picture.
    FakeWidget* image = nullptr;
    bool alwaysShowImage = false;
    QImage picture;
};

struct FakeIndicator {
    int created = 0, status = -1;
    std::string icon, themePath, title;
    void* menu = nullptr;
    std::deque<FakeWidget> widgets;
    std::set<std::string> missing;
    // Files GTK's icon theme knows of: listed at the last rescan, as GTK caches folders.
    std::set<std::string> themeFiles;
    bool iconKnownToTheme = false;
    int rescans = 0;
    // The indicator's "connection-changed" handler, while connected.
    void (*connectionChanged)(void*, int, void*) = nullptr;
    void* connectionData = nullptr;

    FakeWidget* NewWidget(const char* label = "") {
        widgets.emplace_back().label = label ? label : "";
        return &widgets.back();
    }
    FakeWidget* Find(const std::string& label) {
        for (auto& widget : widgets)
            if (widget.label == label)
                return &widget;
        return nullptr;
    }
};

FakeIndicator fake;

void* NewWithPath(const char*, const char*, int, const char* path) {
    ++fake.created;
    fake.themePath = path;
    return &fake;
}
void SetStatus(void*, int status) {
    fake.status = status;
}
void SetIcon(void*, const char* name) {
    fake.icon = name;
    fake.iconKnownToTheme = fake.themeFiles.count(fake.icon + ".png") > 0;
}
int RescanTheme(void*) {
    ++fake.rescans;
    fake.themeFiles.clear();
    for (const QString& file : QDir(QString::fromStdString(fake.themePath)).entryList(QDir::Files))
        fake.themeFiles.insert(file.toStdString());
    return 1;
}
void SetTitle(void*, const char* title) {
    fake.title = title;
}
void SetMenu(void*, void* menu) {
    fake.menu = menu;
}
int InitCheck(int*, char***) {
    return 1;
}
void* MenuNew() {
    return fake.NewWidget();
}
void* ItemNew(const char* label) {
    return fake.NewWidget(label);
}
void* SeparatorNew() {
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
    if (w == &fake) {
        EXPECT_STREQ(signal, "connection-changed");
        fake.connectionChanged = reinterpret_cast<void (*)(void*, int, void*)>(cb);
        fake.connectionData = data;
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
void Disconnect(void* instance, unsigned long) {
    if (instance == &fake)
        fake.connectionChanged = nullptr;
}
void Destroy(void* w) {
    static_cast<FakeWidget*>(w)->callback = nullptr;
}
void* Identity(void* p) {
    return p;
}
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
        {"g_signal_handler_disconnect", reinterpret_cast<void*>(&Disconnect)},
        {"gtk_widget_destroy", reinterpret_cast<void*>(&Destroy)},
        {"g_object_ref_sink", reinterpret_cast<void*>(&Identity)},
        {"gtk_icon_theme_rescan_if_needed", reinterpret_cast<void*>(&RescanTheme)},
    };
    if (fake.missing.count(name))
        return nullptr;
    auto found = known.find(name);
    return found != known.end() ? found->second : reinterpret_cast<void*>(&Nothing);
}

QImage Picture(QRgb color) {
    QImage image(22, 22, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

QStringList Pngs(const QString& dir) {
    return QDir(dir).entryList({"*.png", ".*.tmp"}, QDir::Files | QDir::Hidden);
}

class TrayIconTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake = FakeIndicator();
        setenv("USER", "TestUser", 1);
        ASSERT_TRUE(LoadAppIndicatorFrom(&ResolveFake));
    }
    void TearDown() override { UnloadAppIndicator(); }

    QTemporaryDir root;
};

TEST_F(TrayIconTest, FolderIsPerUserInLowerCase) {
    TTrayIcon icon(nullptr, root.path());
    icon.SetVisible(true);
    EXPECT_EQ(icon.IconDir(), root.path() + "/appindicators-testuser/");
    EXPECT_EQ(fake.themePath, icon.IconDir().toStdString());
    EXPECT_EQ(fake.status, 1);
    EXPECT_EQ(QFileInfo(icon.IconDir()).permissions() & QFileDevice::ReadOther, 0);
}

TEST_F(TrayIconTest, EachPictureReplacesTheFileUnderANewName) {
    auto icon = std::make_unique<TTrayIcon>(nullptr, root.path());
    icon->SetVisible(true);
    icon->SetIconImage(Picture(qRgb(255, 0, 0)));
    QString first = icon->IconName();
    icon->SetIconImage(Picture(qRgb(0, 255, 0)));
    QString dir = icon->IconDir();
    EXPECT_NE(icon->IconName(), first);
    EXPECT_EQ(Pngs(dir), QStringList{icon->IconName() + ".png"});
    EXPECT_EQ(fake.icon, icon->IconName().toStdString());
    // A tray without a notifier host looks names up in GTK's cached icon theme.
    EXPECT_TRUE(fake.iconKnownToTheme);
    EXPECT_EQ(QImage(icon->IconFileName()).pixel(5, 5), qRgb(0, 255, 0));

    icon.reset();
    EXPECT_TRUE(Pngs(dir).isEmpty());
    EXPECT_TRUE(QDir(dir).exists());
    EXPECT_EQ(fake.status, 0);
}

// A status-notifier host reads each file itself; GTK's icon theme is rescanned only while the
// indicator has fallen back to an embedded tray icon.
TEST_F(TrayIconTest, TheIconThemeIsRescannedOnlyWithoutANotifierHost) {
    auto icon = std::make_unique<TTrayIcon>(nullptr, root.path());
    icon->SetVisible(true);
    ASSERT_NE(fake.connectionChanged, nullptr);
    fake.connectionChanged(&fake, 1, fake.connectionData);
    const int rescans = fake.rescans;
    icon->SetIconImage(Picture(qRgb(255, 0, 0)));
    icon->SetIconImage(Picture(qRgb(0, 255, 0)));
    EXPECT_EQ(fake.rescans, rescans);

    fake.connectionChanged(&fake, 0, fake.connectionData);
    EXPECT_EQ(fake.themeFiles.count(fake.icon + ".png"), 1u) << "the current file at once";
    icon->SetIconImage(Picture(qRgb(0, 0, 255)));
    EXPECT_TRUE(fake.iconKnownToTheme);

    icon.reset();
    EXPECT_EQ(fake.connectionChanged, nullptr);
}

// A cleaned /tmp takes the folder away under the running program; a path that cannot be a
// folder fails the picture until it is cleared.
TEST_F(TrayIconTest, ARemovedFolderIsMadeAgainAndABlockedOneRaises) {
    TTrayIcon icon(nullptr, root.path());
    icon.SetVisible(true);
    const QString dir = icon.IconDir();
    ASSERT_TRUE(QDir(dir).removeRecursively());
    icon.SetIconImage(Picture(qRgb(255, 0, 0)));
    EXPECT_EQ(Pngs(dir), QStringList{icon.IconName() + ".png"});
    EXPECT_EQ(QFileInfo(dir).permissions() & QFileDevice::ReadOther, 0);

    ASSERT_TRUE(QDir(dir).removeRecursively());
    QFile blocker(QDir::cleanPath(dir));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_THROW(icon.SetIconImage(Picture(qRgb(0, 255, 0))), EVelquarError);
    ASSERT_TRUE(blocker.remove());
    icon.SetIconImage(Picture(qRgb(0, 0, 255)));
    EXPECT_EQ(QImage(icon.IconFileName()).pixel(5, 5), qRgb(0, 0, 255));
    EXPECT_EQ(fake.icon, icon.IconName().toStdString());
}

// A full temporary folder: the picture fails whole instead of leaving a cut file behind.
TEST_F(TrayIconTest, AFullFolderRaisesInsteadOfCuttingThePicture) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    const QByteArray path = QFile::encodeName(root.path());
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", path.constData(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small file system";
    {
        TTrayIcon icon(nullptr, root.path());
        icon.SetVisible(true);
        QFile filler(root.filePath("filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        while (filler.write(QByteArray(4096, 'x')) == 4096) {
        }
        EXPECT_THROW(icon.SetIconImage(Picture(qRgb(255, 0, 0))), EVelquarError);
        EXPECT_TRUE(QDir(icon.IconDir()).entryList(QDir::Files | QDir::Hidden).isEmpty());
        filler.remove();
        icon.SetIconImage(Picture(qRgb(0, 0, 255)));
        EXPECT_EQ(QImage(icon.IconFileName()).pixel(5, 5), qRgb(0, 0, 255));
    }
    EXPECT_EQ(umount2(path.constData(), MNT_DETACH), 0);
}

TEST_F(TrayIconTest, ShowingTwiceMakesOneIndicator) {
    TTrayIcon icon(nullptr, root.path());
    icon.SetVisible(true);
    icon.SetVisible(false);
    icon.SetVisible(true);
    icon.SetVisible(true);
    EXPECT_EQ(fake.created, 1);
    EXPECT_TRUE(icon.Visible());
}

TEST_F(TrayIconTest, NoTrayWhenAnEntryPointIsMissing) {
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
    FakeWidget* exitItem = fake.Find("Exit");
    ASSERT_NE(exitItem, nullptr);
    QSignalSpy triggered(exitAction, &QAction::triggered);
    exitItem->callback(exitItem, exitItem->data);
    EXPECT_EQ(triggered.count(), 0) << "activation is queued";
    QCoreApplication::processEvents();
    EXPECT_EQ(triggered.count(), 1);

    // Checking from Qt updates the item without triggering the action again.
    QSignalSpy pinTriggered(pin, &QAction::triggered);
    pin->setChecked(true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(fake.Find("Always on top")->active);
    EXPECT_EQ(pinTriggered.count(), 0);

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

    FakeWidget* item = fake.Find("eth0");
    ASSERT_NE(item, nullptr);
    ASSERT_NE(item->image, nullptr) << "an image item";
    EXPECT_TRUE(item->alwaysShowImage);
    const QImage unchecked = item->image->picture;
    ASSERT_EQ(unchecked.size(), QSize(16, 16));
    EXPECT_EQ(unchecked.pixel(12, 12), qRgb(200, 0, 0));
    EXPECT_EQ(fake.Find("Exit")->image, nullptr) << "no picture where the action has no icon";

    QSignalSpy triggered(graph, &QAction::triggered);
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
    ASSERT_EQ(symlink(elsewhere.path().toUtf8().constData(),
                      (root.path() + "/appindicators-mallory").toUtf8().constData()),
              0);
    EXPECT_TRUE(PrepareIconDir(root.path(), "Mallory").isEmpty());
    EXPECT_FALSE(PrepareIconDir(root.path(), "alice").isEmpty());
    if (geteuid() != 0)
        return;
    QString foreign = root.path() + "/appindicators-bob";
    ASSERT_TRUE(QDir().mkdir(foreign));
    ASSERT_EQ(chown(foreign.toUtf8().constData(), 65534, 65534), 0);
    EXPECT_TRUE(PrepareIconDir(root.path(), "bob").isEmpty());
}

TEST(TrayIconSize, FollowsThePixelDensity) {
    const std::pair<double, int> cases[] = {{96, 22}, {120, 28}, {144, 33}, {192, 44}};
    for (auto [ppi, size] : cases)
        EXPECT_EQ(TrayIconSizeForPpi(ppi), size) << ppi;
}

} // namespace
