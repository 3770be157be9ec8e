/*
 * Shows the tray icon through an app-indicator library loaded at run time, with a GTK menu that
 * mirrors the program's QMenu. LoadAppIndicator opens one of two library names and resolves every
 * name in kIndicatorEntryNames into gLibrary. It then initialises GTK and, where the indicator
 * class has the expected layout, puts this file's XEmbed fallback in place of the library's.
 * TTrayIcon saves each picture as a PNG under a fresh random name in a private folder and points
 * the indicator at that name. TGtkMenuMirror keeps the GtkMenu in step with the QMenu's actions,
 * and changes are followed by WakeGLibLoop so the GLib side acts on them.
 */
#include "TrayIcon.Linux.h"

#include "GLibLoop.Linux.h"
#include "GUI.ProgramLooks.h"
#include "OSUtil.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPolygonF>
#include <QScreen>
#include <QUuid>

#include <array>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Indexed by TIndicatorEntry, so the order must match that enum, since Entry reads
// gLibrary.entries by the enum value; a single missing name makes LoadAppIndicatorFrom refuse the
// library.
const char* const kIndicatorEntryNames[ieEntryCount] = {
    "app_indicator_get_type",
    "app_indicator_new",
    "app_indicator_new_with_path",
    "app_indicator_set_status",
    "app_indicator_set_attention_icon",
    "app_indicator_set_menu",
    "app_indicator_set_icon",
    "app_indicator_set_title",
    "app_indicator_set_label",
    "app_indicator_set_icon_theme_path",
    "app_indicator_set_ordering_index",
    "app_indicator_get_id",
    "app_indicator_get_category",
    "app_indicator_get_status",
    "app_indicator_get_icon",
    "app_indicator_get_icon_theme_path",
    "app_indicator_get_attention_icon",
    "app_indicator_get_menu",
    "app_indicator_get_label",
    "app_indicator_get_label_guide",
    "app_indicator_get_ordering_index",
    "gtk_init_check",
    "gtk_menu_new",
    "gtk_menu_item_new_with_label",
    "gtk_check_menu_item_new_with_label",
    "gtk_separator_menu_item_new",
    "gtk_menu_item_set_submenu",
    "gtk_menu_item_set_label",
    "gtk_check_menu_item_set_active",
    "gtk_widget_set_sensitive",
    "gtk_widget_set_visible",
    "gtk_widget_show",
    "gtk_widget_destroy",
    "gtk_menu_shell_append",
    "g_signal_connect_data",
    "g_signal_handler_block",
    "g_signal_handler_unblock",
    "g_object_ref_sink",
    "g_object_unref",
    "g_object_get_type",
    "g_type_query",
    "g_type_class_ref",
    "g_signal_handlers_disconnect_matched",
    "gtk_status_icon_new",
    "gtk_status_icon_set_title",
    "gtk_status_icon_set_tooltip_text",
    "gtk_status_icon_set_from_file",
    "gtk_status_icon_set_visible",
    "gtk_menu_popup_at_pointer",
    "gtk_image_menu_item_new_with_label",
    "gtk_image_menu_item_set_image",
    "gtk_image_menu_item_set_always_show_image",
    "gtk_image_new",
    "gtk_image_set_from_pixbuf",
    "gdk_pixbuf_new_from_data",
};

namespace {

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

// handle stays set after a load whose symbols or GTK init failed, so a later LoadAppIndicator
// returns that stored result instead of trying again.
struct TIndicatorLibrary {
    void* handle = nullptr;
    std::array<void*, ieEntryCount> entries{};
    bool available = false;
};

TIndicatorLibrary gLibrary;

// Casts without checking, so it may be reached only after LoadAppIndicatorFrom resolved every
// entry.
template <class Fn> Fn Entry(TIndicatorEntry entry) {
    return reinterpret_cast<Fn>(gLibrary.entries[entry]);
}

// GLib's generic callback type; each signal's handler is cast to it and back.
using TGCallback = void (*)();
using TGSignalConnect = unsigned long (*)(void*, const char*, TGCallback, void*, void*, int);

// GTK probes OpenGL while it opens the display, which loads the system's GL driver (tens of
// megabytes resident) for menus that never draw with it. Unless the user set GDK_GL, it is
// switched off for the call; the variable goes again so programs started later do not inherit
// it.
class TGtkWithoutGL {
public:
    // fSet records whether this object set the variable, so a GDK_GL the user set is neither
    // overwritten nor removed.
    TGtkWithoutGL() : fSet(qEnvironmentVariableIsEmpty("GDK_GL")) {
        if (fSet)
            qputenv("GDK_GL", "disable");
    }
    ~TGtkWithoutGL() {
        if (fSet)
            qunsetenv("GDK_GL");
    }
    TGtkWithoutGL(const TGtkWithoutGL&) = delete;
    TGtkWithoutGL& operator=(const TGtkWithoutGL&) = delete;

private:
    bool fSet;
};

// GTK's X error handlers replace Qt's; keep Qt's in place around gtk_init_check.
bool InitGtkKeepingXHandlers() {
    using XHandler = void* (*)(void*);
    // Looked up among the libraries already loaded; where no X library is loaded both are null and
    // the handlers are left alone.
    auto setError = reinterpret_cast<XHandler>(dlsym(RTLD_DEFAULT, "XSetErrorHandler"));
    auto setIOError = reinterpret_cast<XHandler>(dlsym(RTLD_DEFAULT, "XSetIOErrorHandler"));
    // Setting a null handler returns the current one, which is put straight back; these saved
    // values are restored after GTK's init.
    void* oldError = setError ? setError(nullptr) : nullptr;
    void* oldIOError = setIOError ? setIOError(nullptr) : nullptr;
    if (setError)
        setError(oldError);
    if (setIOError)
        setIOError(oldIOError);
    bool ok = false;
    {
        TGtkWithoutGL withoutGL;
        // No command-line arguments are passed to GTK's init.
        ok = Entry<int (*)(int*, char***)>(ieGtkInitCheck)(nullptr, nullptr) != 0;
    }
    // Whatever handlers GTK installed are replaced by the saved ones, whether the init succeeded
    // or not.
    if (setError)
        setError(oldError);
    if (setIOError)
        setIOError(oldIOError);
    return ok;
}

constexpr int kMenuPictureSize = 16;
constexpr int kColorspaceRgb = 0;

// The picture of an item whose action has an icon. Menu items with a picture take no check
// box, so a checked action's picture carries a check mark in its lower right corner.
QImage MenuPicture(const QAction& action) {
    QImage picture(kMenuPictureSize, kMenuPictureSize, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    action.icon().paint(&painter, picture.rect());
    // The mark is an 8 by 8 disc in the highlight colour over the 16 by 16 picture's lower-right
    // quarter, with a white tick inside it.
    if (action.isCheckable() && action.isChecked()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QApplication::palette().color(QPalette::Highlight));
        painter.drawEllipse(QRectF(8, 8, 8, 8));
        painter.setPen(QPen(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPolyline(QPolygonF({QPointF(10, 12), QPointF(11.5, 13.5), QPointF(14, 10)}));
    }
    painter.end();
    // Straight, non-premultiplied RGBA bytes, the form gdk_pixbuf_new_from_data takes with the RGB
    // colourspace, alpha on and 8 bits per sample.
    return picture.convertToFormat(QImage::Format_RGBA8888);
}

// A GdkPixbuf holding its own copy of the picture (straight RGBA), with one reference.
void* NewPixbuf(const QImage& picture) {
    // gdk_pixbuf_new_from_data wraps the buffer without copying it; the destroy callback frees the
    // buffer when the pixbuf's last reference goes.
    auto* pixels = new uchar[picture.sizeInBytes()];
    std::memcpy(pixels, picture.constBits(), picture.sizeInBytes());
    using TDestroy = void (*)(uchar*, void*);
    const TDestroy freePixels = [](uchar* data, void*) {
        delete[] data;
    };
    return Entry<void* (*)(const uchar*, int, int, int, int, int, int, TDestroy, void*)>(
        ieGdkPixbufNewFromData)(pixels, kColorspaceRgb, 1, 8, picture.width(), picture.height(),
                                int(picture.bytesPerLine()), freePixels, nullptr);
}

// Removes Qt's mnemonic markers. A doubled && is parked as \x01 so that removing single &
// characters spares it, then it is restored as one literal &. For example, "Save && &Quit" becomes
// "Save & Quit".
QString MenuText(const QAction& action) {
    QString text = action.text();
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text;
}

// Without a status-notifier host the indicator falls back to an icon in the XEmbed tray. The
// library's own gives that icon a name (gtk_status_icon_set_name), and GTK, to change the
// window class of the tray window it realised already, takes that window down and up again: a
// Gdk-CRITICAL at every start. This one keeps the window class GTK gave it (the program's
// name), takes the indicator's identifier as title, and reads the picture file itself, so no
// icon theme has to know each new name.
QString IndicatorIconFile(void* indicator) {
    // The theme path joined with the indicator's current icon name plus ".png"; empty when either
    // of them is unset.
    const char* dir = Entry<const char* (*)(void*)>(ieGetIconThemePath)(indicator);
    const char* name = Entry<const char* (*)(void*)>(ieGetIcon)(indicator);
    if (!dir || !name)
        return {};
    return QDir(QFile::decodeName(dir)).filePath(QFile::decodeName(name) + QStringLiteral(".png"));
}

void ShowIndicatorState(void* indicator, void* statusIcon) {
    const QString file = IndicatorIconFile(indicator);
    // The picture changes only when its file exists; visibility follows the indicator's status, so
    // the icon is hidden while it is passive.
    if (!file.isEmpty() && QFileInfo::exists(file))
        Entry<void (*)(void*, const char*)>(ieGtkStatusIconSetFromFile)(
            statusIcon, QFile::encodeName(file).constData());
    Entry<void (*)(void*, int)>(ieGtkStatusIconSetVisible)(
        statusIcon, Entry<int (*)(void*)>(ieGetStatus)(indicator) != kStatusPassive);
}

// Two wrappers, because the two indicator signals pass different arguments; in both, the data
// pointer is the status icon.
void OnIndicatorIcon(void* indicator, void* statusIcon) {
    ShowIndicatorState(indicator, statusIcon);
}

void OnIndicatorStatus(void* indicator, const char*, void* statusIcon) {
    ShowIndicatorState(indicator, statusIcon);
}

void PopUpIndicatorMenu(void* indicator) {
    if (void* menu = Entry<void* (*)(void*)>(ieGetMenu)(indicator))
        Entry<void (*)(void*, const void*)>(ieGtkMenuPopupAtPointer)(menu, nullptr);
}

// A click and a menu request both pop up the indicator's own menu at the pointer; the button and
// time arguments of popup-menu are unused.
void OnStatusIconActivate(void*, void* indicator) {
    PopUpIndicatorMenu(indicator);
}

void OnStatusIconPopupMenu(void*, unsigned, unsigned, void* indicator) {
    PopUpIndicatorMenu(indicator);
}

void Connect(void* instance, const char* signal, TGCallback handler, void* data) {
    // Connected with no destroy notifier and no flags.
    Entry<TGSignalConnect>(ieGSignalConnectData)(instance, signal, handler, data, nullptr, 0);
}

// Called through the indicator class when it falls back to the XEmbed tray. It returns a new
// status icon that the indicator's new-icon and new-status signals keep in step, and a click on it
// opens the indicator's menu.
void* FallbackStatusIcon(void* indicator) {
    void* statusIcon = Entry<void* (*)()>(ieGtkStatusIconNew)();
    const char* id = Entry<const char* (*)(void*)>(ieGetId)(indicator);
    Entry<void (*)(void*, const char*)>(ieGtkStatusIconSetTitle)(statusIcon, id);
    Entry<void (*)(void*, const char*)>(ieGtkStatusIconSetTooltipText)(statusIcon, id);
    Connect(indicator, "new-icon", reinterpret_cast<TGCallback>(&OnIndicatorIcon), statusIcon);
    Connect(indicator, "new-status", reinterpret_cast<TGCallback>(&OnIndicatorStatus), statusIcon);
    Connect(statusIcon, "activate", reinterpret_cast<TGCallback>(&OnStatusIconActivate), indicator);
    Connect(statusIcon, "popup-menu", reinterpret_cast<TGCallback>(&OnStatusIconPopupMenu),
            indicator);
    ShowIndicatorState(indicator, statusIcon);
    return statusIcon;
}

// Undoes FallbackStatusIcon: the handlers on the indicator whose data is this status icon (matched
// by data, the 1 << 4 mask) are disconnected, the icon is hidden and the reference from
// gtk_status_icon_new is dropped.
void UnfallbackStatusIcon(void* indicator, void* statusIcon) {
    constexpr unsigned kSignalMatchData = 1 << 4;
    Entry<unsigned (*)(void*, unsigned, unsigned, unsigned, void*, void*, void*)>(
        ieGSignalHandlersDisconnectMatched)(indicator, kSignalMatchData, 0, 0, nullptr, nullptr,
                                            statusIcon);
    Entry<void (*)(void*, int)>(ieGtkStatusIconSetVisible)(statusIcon, 0);
    Entry<void (*)(void*)>(ieGObjectUnref)(statusIcon);
}

// Laid out like GLib's GTypeQuery so that g_type_query can fill it.
struct TGTypeQuery {
    size_t type;
    const char* typeName;
    unsigned classSize;
    unsigned instanceSize;
};

// The indicator's class structure after its GObjectClass part: eight signal slots, the two
// overridable fallback functions and six reserved slots.
struct TIndicatorClassTail {
    // Sixteen pointers in all, 128 bytes on a 64-bit system; the layout check below relies on that
    // size.
    std::array<void*, 8> signals;
    void* (*fallback)(void* indicator);
    void (*unfallback)(void* indicator, void* statusIcon);
    std::array<void*, 6> reserved;
};

// Installs the fallback above in the indicator class; a class of another layout keeps the
// library's own.
void OverrideStatusIconFallback() {
    auto query = Entry<void (*)(size_t, TGTypeQuery*)>(ieGTypeQuery);
    const size_t indicatorType = Entry<size_t (*)()>(ieGetType)();
    TGTypeQuery object{}, indicator{};
    query(Entry<size_t (*)()>(ieGObjectGetType)(), &object);
    query(indicatorType, &indicator);
    // The indicator class must be exactly the GObject class plus the tail; a zero GObject class
    // size means the query gave nothing.
    if (object.classSize == 0 ||
        indicator.classSize != object.classSize + sizeof(TIndicatorClassTail))
        return;
    // g_type_class_ref keeps the class alive, so the two pointers written here apply to every
    // indicator created afterwards.
    auto* indicatorClass =
        static_cast<char*>(Entry<void* (*)(size_t)>(ieGTypeClassRef)(indicatorType));
    auto* tail = reinterpret_cast<TIndicatorClassTail*>(indicatorClass + object.classSize);
    tail->fallback = &FallbackStatusIcon;
    tail->unfallback = &UnfallbackStatusIcon;
}

} // namespace

// Takes any resolver, not only dlsym. The first missing name stops the loading, with available
// false; GTK is initialised only once every entry is resolved.
bool LoadAppIndicatorFrom(const std::function<void*(const char*)>& resolve) {
    gLibrary.available = false;
    for (int i = 0; i < ieEntryCount; ++i) {
        gLibrary.entries[i] = resolve(kIndicatorEntryNames[i]);
        if (!gLibrary.entries[i])
            return false;
    }
    gLibrary.available = InitGtkKeepingXHandlers();
    if (gLibrary.available)
        OverrideStatusIconFallback();
    return gLibrary.available;
}

bool LoadAppIndicator() {
    // A handle from an earlier call, even one whose load then failed, returns the stored result
    // without retrying.
    if (gLibrary.handle)
        return gLibrary.available;
    for (const char* name : {"libappindicator3.so.1", "libayatana-appindicator3.so.1"}) {
        // The names are tried in order; RTLD_NOW makes a library with unresolvable dependencies
        // fail here rather than at its first call.
        gLibrary.handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (gLibrary.handle)
            break;
    }
    if (!gLibrary.handle)
        return false;
    return LoadAppIndicatorFrom([](const char* symbol) { return dlsym(gLibrary.handle, symbol); });
}

void UnloadAppIndicator() {
    // GTK objects may outlive the indicator; the library stays mapped until the process ends.
    gLibrary.available = false;
}

bool AppIndicatorAvailable() {
    return gLibrary.available;
}

// Mirrors a QMenu into a GtkMenu: items are updated in place when their actions change and
// rebuilt when actions are added or removed. Activating an item queues QAction::trigger,
// since GTK callbacks also run inside nested Qt loops.
class TGtkMenuMirror : public QObject {
public:
    // The new menu's floating reference is sunk, so the mirror owns it; the destructor destroys
    // the menu and then drops that reference.
    explicit TGtkMenuMirror(QMenu& menu) : fMenu(&menu) {
        fGtkMenu = Entry<void* (*)()>(ieGtkMenuNew)();
        Entry<void* (*)(void*)>(ieGObjectRefSink)(fGtkMenu);
        Rebuild();
    }
    ~TGtkMenuMirror() override {
        Clear();
        Entry<void (*)(void*)>(ieGtkWidgetDestroy)(fGtkMenu);
        Entry<void (*)(void*)>(ieGObjectUnref)(fGtkMenu);
    }

    void* GtkMenu() const { return fGtkMenu; }

protected:
    // Added and removed actions are coalesced: fRebuildPending and a queued call give one rebuild
    // per burst, after control returns to the event loop. A changed action only re-syncs the items
    // in place. The event is never swallowed.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::ActionAdded:
        case QEvent::ActionRemoved:
            fRebuildPending = true;
            QMetaObject::invokeMethod(
                this, [this] { RebuildIfPending(); }, Qt::QueuedConnection);
            break;
        case QEvent::ActionChanged:
            SyncAll();
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // Held by unique_ptr so that its address, given to GTK as the activate handler's data, stays
    // fixed while fItems grows; the QPointer becomes null when the action is deleted.
    struct TItem {
        QPointer<QAction> action;
        void* widget = nullptr;
        unsigned long handler = 0;
        bool checkable = false;
        // The item's GtkImage when its action has an icon, and what the image shows.
        void* image = nullptr;
        qint64 pictureKey = 0;
        bool pictureChecked = false;
    };

    // Queued, so the action runs from Qt's loop after the GTK callback has returned; an item whose
    // action was deleted triggers nothing.
    static void OnActivate(void*, void* data) {
        auto* item = static_cast<TItem*>(data);
        if (item->action)
            QMetaObject::invokeMethod(item->action.data(), &QAction::trigger, Qt::QueuedConnection);
    }

    void RebuildIfPending() {
        if (fRebuildPending && fMenu)
            Rebuild();
    }

    // Drops every GTK item and every event filter, then builds again from the menu's current
    // actions.
    void Rebuild() {
        fRebuildPending = false;
        Clear();
        Append(*fMenu, fGtkMenu);
        WakeGLibLoop();
    }

    // The filter goes on each menu and submenu, so changes in nested menus are seen too; fWatched
    // lets Clear remove it again.
    void Append(QMenu& menu, void* gtkMenu) {
        menu.installEventFilter(this);
        fWatched.push_back(&menu);
        for (QAction* action : menu.actions())
            AppendItem(*action, gtkMenu);
    }

    void AppendItem(QAction& action, void* gtkMenu) {
        auto item = std::make_unique<TItem>();
        item->action = &action;
        item->checkable = action.isCheckable();
        QByteArray label = MenuText(action).toUtf8();
        // An action with both an icon and a submenu becomes a plain item without a picture; a
        // checkable action with an icon gets its check mark drawn into the picture instead of a
        // check box.
        if (action.isSeparator())
            item->widget = Entry<void* (*)()>(ieGtkSeparatorMenuItemNew)();
        else if (!action.icon().isNull() && !action.menu())
            AddPicture(*item, label);
        else if (item->checkable)
            item->widget = Entry<void* (*)(const char*)>(ieGtkCheckMenuItemNewWithLabel)(label);
        else
            item->widget = Entry<void* (*)(const char*)>(ieGtkMenuItemNewWithLabel)(label);
        // Items with a submenu and separators get no activate handler, so their handler stays 0.
        if (QMenu* submenu = action.menu()) {
            void* gtkSubmenu = Entry<void* (*)()>(ieGtkMenuNew)();
            Append(*submenu, gtkSubmenu);
            Entry<void (*)(void*, void*)>(ieGtkMenuItemSetSubmenu)(item->widget, gtkSubmenu);
        } else if (!action.isSeparator()) {
            item->handler = Entry<TGSignalConnect>(ieGSignalConnectData)(
                item->widget, "activate", reinterpret_cast<TGCallback>(&OnActivate), item.get(),
                nullptr, 0);
        }
        Entry<void (*)(void*, void*)>(ieGtkMenuShellAppend)(gtkMenu, item->widget);
        // Syncing at once applies the action's enabled and visible state and its check or picture
        // state to the new widget.
        Sync(*item);
        fItems.push_back(std::move(item));
    }

    // An item with a picture, shown whatever the desktop's setting for menu pictures.
    static void AddPicture(TItem& item, const QByteArray& label) {
        item.widget = Entry<void* (*)(const char*)>(ieGtkImageMenuItemNewWithLabel)(label);
        item.image = Entry<void* (*)()>(ieGtkImageNew)();
        Entry<void (*)(void*, void*)>(ieGtkImageMenuItemSetImage)(item.widget, item.image);
        Entry<void (*)(void*, int)>(ieGtkImageMenuItemSetAlwaysShowImage)(item.widget, 1);
    }

    static void SyncPicture(TItem& item) {
        const QAction& action = *item.action;
        const bool checked = action.isCheckable() && action.isChecked();
        // The picture is redrawn only when the icon's cache key or the shown check state has
        // changed.
        if (item.pictureKey == action.icon().cacheKey() && item.pictureChecked == checked)
            return;
        item.pictureKey = action.icon().cacheKey();
        item.pictureChecked = checked;
        void* pixbuf = NewPixbuf(MenuPicture(action));
        Entry<void (*)(void*, void*)>(ieGtkImageSetFromPixbuf)(item.image, pixbuf);
        // The reference NewPixbuf gave is dropped, leaving the image as the pixbuf's holder.
        Entry<void (*)(void*)>(ieGObjectUnref)(pixbuf);
    }

    void Sync(TItem& item) {
        if (!item.action)
            return;
        QAction& action = *item.action;
        if (!action.isSeparator())
            Entry<void (*)(void*, const char*)>(ieGtkMenuItemSetLabel)(
                item.widget, MenuText(action).toUtf8().constData());
        // GTK takes these as integer booleans, so the bool converts to 0 or 1.
        Entry<void (*)(void*, int)>(ieGtkWidgetSetSensitive)(item.widget, action.isEnabled());
        Entry<void (*)(void*, int)>(ieGtkWidgetSetVisible)(item.widget, action.isVisible());
        if (item.image) {
            SyncPicture(item);
        } else if (item.checkable) {
            // Setting the check state emits "activate": keep it from triggering the action.
            Entry<void (*)(void*, unsigned long)>(ieGSignalHandlerBlock)(item.widget, item.handler);
            Entry<void (*)(void*, int)>(ieGtkCheckMenuItemSetActive)(item.widget,
                                                                     action.isChecked());
            Entry<void (*)(void*, unsigned long)>(ieGSignalHandlerUnblock)(item.widget,
                                                                           item.handler);
        }
    }

    void SyncAll() {
        for (auto& item : fItems)
            Sync(*item);
        WakeGLibLoop();
    }

    void Clear() {
        // fWatched holds QPointers, so a menu deleted meanwhile is skipped.
        for (QMenu* menu : fWatched)
            if (menu)
                menu->removeEventFilter(this);
        fWatched.clear();
        for (auto& item : fItems)
            Entry<void (*)(void*)>(ieGtkWidgetDestroy)(item->widget);
        fItems.clear();
    }

    QPointer<QMenu> fMenu;
    void* fGtkMenu = nullptr;
    std::vector<std::unique_ptr<TItem>> fItems;
    std::vector<QPointer<QMenu>> fWatched;
    bool fRebuildPending = false;
};

int TrayIconSizeForPpi(double ppi) {
    // Scales the 22-pixel icon of 96 ppi. Example: 144 ppi gives 33, and 120 ppi gives 27.5, which
    // nearbyint under the default rounding mode makes 28.
    return static_cast<int>(std::nearbyint(22 * ppi / 96));
}

// Creates root/appindicators- followed by the lowercased user name. The folder is used only if it
// is a real folder owned by the effective user, and its mode is then forced to 0700. Returns the
// path with a trailing slash, or an empty string.
QString PrepareIconDir(const QString& root, const QString& userName) {
    QString dir = root + QStringLiteral("/appindicators-") + userName.toLower();
    QByteArray path = QFile::encodeName(dir);
    if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat info {};
    // A folder someone else planted (or a link to one) is never used.
    if (lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
        return {};
    chmod(path.constData(), 0700);
    return dir + QLatin1Char('/');
}

namespace {

QString IconUserName() {
    // USER takes precedence; the system's user name is used only when USER is empty.
    QString user = qEnvironmentVariable("USER");
    return user.isEmpty() ? TOSUtil::Instance().UserName() : user;
}

QString NewIconName() {
    // A fresh UUID each call, so every Update points the indicator at a name it has not shown
    // before.
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

TTrayIcon::TTrayIcon(QObject* owner, const QString& iconRoot)
    : TCustomTrayIcon(owner), FIconRoot(iconRoot), FIconName(NewIconName()) {}

TTrayIcon::~TTrayIcon() {
    // Hidden first, then the indicator and the menu mirror are released, and finally the picture
    // file is removed.
    SetVisible(false);
    if (Indicator)
        Entry<void (*)(void*)>(ieGObjectUnref)(Indicator);
    Indicator = nullptr;
    fMenu.reset();
    DeleteIconFile();
}

QSize TTrayIcon::GetIconSize() const {
    // Qt's logical resolution is 96 once it scales the windows: the desktop's own counts.
    double ppi = 96;
    // Example: a desktop set to 144 ppi gives a 33 by 33 icon; with neither source, 96 ppi gives
    // 22.
    if (const std::optional<int> desktop = StartPixelsPerInch())
        ppi = *desktop;
    else if (QScreen* screen = QGuiApplication::primaryScreen())
        ppi = screen->logicalDotsPerInch();
    const int size = TrayIconSizeForPpi(ppi);
    return {size, size};
}

bool TTrayIcon::EnsureIconDir() {
    // The configured root is tried first, then XDG_RUNTIME_DIR; FIconDir ends empty when both
    // fail, and CreateIndicator then does nothing.
    FIconDir = PrepareIconDir(FIconRoot, IconUserName());
    QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (FIconDir.isEmpty() && !runtimeDir.isEmpty())
        FIconDir = PrepareIconDir(runtimeDir, IconUserName());
    return !FIconDir.isEmpty();
}

void TTrayIcon::CreateIndicator() {
    // The application name serves as the indicator's identifier, first icon name and title, and
    // the prepared folder as its icon theme path.
    if (Indicator || !EnsureIconDir())
        return;
    QByteArray name = QApplication::applicationName().toUtf8();
    QByteArray themePath = QFile::encodeName(FIconDir);
    Indicator = Entry<void* (*)(const char*, const char*, int, const char*)>(ieNewWithPath)(
        name, name, kCategoryApplicationStatus, themePath);
    if (!Indicator)
        return;
    // The menu is mirrored only if FPopupMenu was set before the indicator was created.
    if (FPopupMenu) {
        fMenu = std::make_unique<TGtkMenuMirror>(*FPopupMenu);
        Entry<void (*)(void*, void*)>(ieSetMenu)(Indicator, fMenu->GtkMenu());
    }
    Entry<void (*)(void*, const char*)>(ieSetTitle)(Indicator, name);
}

void TTrayIcon::SetVisible(bool value) {
    // An unchanged value or a missing library is ignored; hiding only sets the passive status and
    // keeps the indicator.
    if (value == FVisible || !IsAvailable())
        return;
    if (value) {
        CreateIndicator();
        // The picture is written before the status becomes active, so the indicator appears with
        // it.
        Update();
        if (Indicator)
            Entry<void (*)(void*, int)>(ieSetStatus)(Indicator, kStatusActive);
    } else if (Indicator) {
        Entry<void (*)(void*, int)>(ieSetStatus)(Indicator, kStatusPassive);
    }
    FVisible = value;
    WakeGLibLoop();
}

void TTrayIcon::DeleteIconFile() const {
    if (!FIconDir.isEmpty())
        QFile::remove(IconFileName());
}

void TTrayIcon::Update() {
    // Without an indicator or a picture there is nothing to write.
    if (!Indicator || FIconImage.isNull())
        return;
    // The previous file is removed before a new name is drawn, so the previous picture's file
    // never stays behind.
    DeleteIconFile();
    FIconName = NewIconName();
    // A folder removed under the running program (a cleaned /tmp) is made again.
    if (!WriteIconFile() && !(RemakeIconDir() && WriteIconFile()))
        throw EVelquarError(
            QStringLiteral("Cannot write the tray icon file %1").arg(IconFileName()));
    Entry<void (*)(void*, const char*)>(ieSetIcon)(Indicator, FIconName.toUtf8().constData());
    WakeGLibLoop();
}

// Written under a temporary name and renamed only when all of it was written, so the panel
// never reads half a file, and a full disk is an error rather than a cut picture.
bool TTrayIcon::WriteIconFile() const {
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !FIconImage.save(&buffer, "PNG"))
        return false;
    // A hidden name in the same folder, so the rename replaces the file within one file system.
    const QString temporary = FIconDir + QLatin1Char('.') + FIconName + QStringLiteral(".tmp");
    QFile file(temporary);
    // Unbuffered, so a short or failed write shows in write's result instead of only at close.
    const bool written =
        file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && file.write(png) == png.size();
    file.close();
    if (written && QFile::rename(temporary, IconFileName()))
        return true;
    QFile::remove(temporary);
    return false;
}

bool TTrayIcon::RemakeIconDir() const {
    // cleanPath drops the trailing slash so that path() yields the parent; success requires the
    // same folder as before, so a fallback to another root does not count.
    const QString root = QFileInfo(QDir::cleanPath(FIconDir)).path();
    return PrepareIconDir(root, IconUserName()) == FIconDir;
}

std::unique_ptr<TCustomTrayIcon> NewTrayIcon(QObject* owner) {
    return std::make_unique<TTrayIcon>(owner);
}
