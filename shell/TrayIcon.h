#pragma once

#include <QImage>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSize>

#include <memory>

class QMenu;

// The platform-neutral tray icon: owns the picture, knows the icon size and whether a tray
// is available, and republishes the icon whenever the picture changes.
class TCustomTrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TCustomTrayIcon(QObject* owner = nullptr);
    ~TCustomTrayIcon() override = default;

    bool Visible() const { return FVisible; }
    virtual void SetVisible(bool value) = 0;

    QMenu* PopupMenu() const { return FPopupMenu; }
    void SetPopupMenu(QMenu* menu) { FPopupMenu = menu; }

    const QImage& IconImage() const { return FIconImage; }
    // A picture other than the one shown republishes the icon; the same one again costs
    // nothing unless showing it failed.
    void SetIconImage(const QImage& image);

    virtual QSize GetIconSize() const { return {IconWidth, IconHeight}; }
    virtual bool IsAvailable() const { return true; }

protected:
    virtual void Update() = 0;

    bool FVisible = false;
    int IconWidth = 16;
    int IconHeight = 16;
    QPointer<QMenu> FPopupMenu;
    QImage FIconImage;

private:
    bool fIconImageShown = false;
};

// The platform's tray icon, hidden at first.
std::unique_ptr<TCustomTrayIcon> NewTrayIcon(QObject* owner = nullptr);
