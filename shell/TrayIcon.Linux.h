#pragma once

#include "TrayIcon.h"

#include <QString>

#include <functional>
#include <memory>

// Entry points of the application-indicator library and of the GTK/GLib functions the menu
// needs (reached through the indicator library's own dependencies).
enum TIndicatorEntry {
    // The indicator library's 21 entry points.
    ieGetType,
    ieNew,
    ieNewWithPath,
    ieSetStatus,
    ieSetAttentionIcon,
    ieSetMenu,
    ieSetIcon,
    ieSetTitle,
    ieSetLabel,
    ieSetIconThemePath,
    ieSetOrderingIndex,
    ieGetId,
    ieGetCategory,
    ieGetStatus,
    ieGetIcon,
    ieGetIconThemePath,
    ieGetAttentionIcon,
    ieGetMenu,
    ieGetLabel,
    ieGetLabelGuide,
    ieGetOrderingIndex,
    // GTK and GLib.
    ieGtkInitCheck,
    ieGtkMenuNew,
    ieGtkMenuItemNewWithLabel,
    ieGtkCheckMenuItemNewWithLabel,
    ieGtkSeparatorMenuItemNew,
    ieGtkMenuItemSetSubmenu,
    ieGtkMenuItemSetLabel,
    ieGtkCheckMenuItemSetActive,
    ieGtkWidgetSetSensitive,
    ieGtkWidgetSetVisible,
    ieGtkWidgetShow,
    ieGtkWidgetDestroy,
    ieGtkMenuShellAppend,
    ieGSignalConnectData,
    ieGSignalHandlerBlock,
    ieGSignalHandlerUnblock,
    ieGObjectRefSink,
    ieGObjectUnref,
    ieGObjectGetType,
    ieGTypeQuery,
    ieGTypeClassRef,
    ieGSignalHandlersDisconnectMatched,
    ieGtkStatusIconNew,
    ieGtkStatusIconSetTitle,
    ieGtkStatusIconSetTooltipText,
    ieGtkStatusIconSetFromFile,
    ieGtkStatusIconSetVisible,
    ieGtkMenuPopupAtPointer,
    ieGtkImageMenuItemNewWithLabel,
    ieGtkImageMenuItemSetImage,
    ieGtkImageMenuItemSetAlwaysShowImage,
    ieGtkImageNew,
    ieGtkImageSetFromPixbuf,
    ieGdkPixbufNewFromData,
    ieEntryCount
};

extern const char* const kIndicatorEntryNames[ieEntryCount];

// Resolves the entry points through a lookup (dlsym of the loaded library, or a test's
// fakes). Available only when every entry point resolved and GTK initialised.
bool LoadAppIndicatorFrom(const std::function<void*(const char*)>& resolve);
// Loads "libappindicator3.so.1", else "libayatana-appindicator3.so.1". Call once after
// the QApplication exists.
bool LoadAppIndicator();
void UnloadAppIndicator();
bool AppIndicatorAvailable();

class TGtkMenuMirror;

// The tray icon through the application indicator: each new picture becomes a PNG file of
// a new name in the per-user icon folder, which the indicator reads.
class TTrayIcon : public TCustomTrayIcon {
    Q_OBJECT
public:
    // iconRoot is where the per-user folder "appindicators-<user>" is made.
    explicit TTrayIcon(QObject* owner = nullptr, const QString& iconRoot = QStringLiteral("/tmp"));
    ~TTrayIcon() override;

    void SetVisible(bool value) override;
    QSize GetIconSize() const override;
    bool IsAvailable() const override { return AppIndicatorAvailable(); }

    QString IconDir() const { return FIconDir; }
    QString IconName() const { return FIconName; }
    QString IconFileName() const { return FIconDir + FIconName + QStringLiteral(".png"); }

protected:
    void Update() override;

private:
    bool EnsureIconDir();
    void CreateIndicator();
    void DeleteIconFile() const;
    bool WriteIconFile() const;
    // Makes the icon folder again where it was; false when that cannot be done.
    bool RemakeIconDir() const;

    QString FIconRoot;
    QString FIconDir;
    QString FIconName;
    void* Indicator = nullptr;
    std::unique_ptr<TGtkMenuMirror> fMenu;
};

// width = height = round(22 x ppi / 96), halves to even.
int TrayIconSizeForPpi(double ppi);
// The per-user icon folder under root, made with mode 0700; empty when it is a symlink or
// belongs to someone else.
QString PrepareIconDir(const QString& root, const QString& userName);
