#include "Core.Common.h"
#include "TrayIcon.Linux.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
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
};

struct FakeIndicator {
    int created = 0, status = -1;
    std::string icon, themePath, title;
    void* menu = nullptr;
    std::deque<FakeWidget> widgets;
    std::set<std::string> missing;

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
void Append(void* shell, void* w) {
    static_cast<FakeWidget*>(shell)->children.push_back(static_cast<FakeWidget*>(w));
}
unsigned long Connect(void* w, const char*, void (*cb)(), void* data, void*, int) {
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
    EXPECT_EQ(QImage(icon->IconFileName()).pixel(5, 5), qRgb(0, 255, 0));

    icon.reset();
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
