#include "GUI.ProgramLooks.h"

#include <QApplication>
#include <QProxyStyle>

#include <memory>
#include <xcb/xcb.h>

namespace {

// A larger reply than any resource database; Qt reads the same property in slices as well.
constexpr uint32_t kSliceLongs = 8192;

struct TConnectionCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

// The platform Qt will pick: the first one QT_QPA_PLATFORM names, X when it names none.
bool QtUsesX() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM").split(';').value(0).trimmed();
    return platform.isEmpty() || platform.startsWith("xcb");
}

// The root window's RESOURCE_MANAGER text of the display's default screen, where xrdb and
// the desktop keep the X resources.
std::optional<QByteArray> ReadXResources() {
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, TConnectionCloser> connection(
        xcb_connect(nullptr, &screenNumber));
    if (xcb_connection_has_error(connection.get()))
        return std::nullopt;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0)
        return std::nullopt;
    QByteArray resources;
    for (uint32_t offset = 0;;) {
        const xcb_get_property_cookie_t cookie =
            xcb_get_property(connection.get(), false, screens.data->root, XCB_ATOM_RESOURCE_MANAGER,
                             XCB_ATOM_STRING, offset, kSliceLongs);
        std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> reply(
            xcb_get_property_reply(connection.get(), cookie, nullptr), &free);
        if (!reply || reply->format != 8)
            break;
        const int length = xcb_get_property_value_length(reply.get());
        resources.append(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
        if (reply->bytes_after == 0)
            break;
        offset += static_cast<uint32_t>(length) / 4;
    }
    return resources;
}

std::optional<int>& StartPpi() {
    static std::optional<int> ppi;
    return ppi;
}

// Answers the button-glyph question with no, and everything else as the style beneath.
class TNoButtonGlyphsStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

bool FormScalingOn(int pixelsPerInch) {
    return pixelsPerInch > 120;
}

std::optional<int> XftDpiOf(const QByteArray& resources) {
    static const QByteArray key = QByteArrayLiteral("Xft.dpi:");
    std::optional<int> dpi;
    for (const QByteArray& line : resources.split('\n')) {
        if (!line.startsWith(key))
            continue;
        bool valid = false;
        const int value = line.mid(key.size()).trimmed().toInt(&valid);
        if (valid && value > 0)
            dpi = value;
    }
    return dpi;
}

std::optional<int> XDesktopPixelsPerInch() {
    if (!QtUsesX())
        return std::nullopt;
    const std::optional<QByteArray> resources = ReadXResources();
    if (!resources)
        return std::nullopt;
    return XftDpiOf(*resources).value_or(96);
}

void ApplyFormScaling() {
    const std::optional<int> ppi = XDesktopPixelsPerInch();
    StartPpi() = ppi;
    if (ppi && !FormScalingOn(*ppi))
        QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
            Qt::HighDpiScaleFactorRoundingPolicy::Floor);
}

std::optional<int> StartPixelsPerInch() {
    return StartPpi();
}

void HideButtonGlyphs() {
    // The proxy takes the present style over, and the application the proxy.
    QApplication::setStyle(new TNoButtonGlyphsStyle(QApplication::style()));
}
