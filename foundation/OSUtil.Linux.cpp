#include "OSUtil.Linux.h"

#include "Core.DateTime.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <pwd.h>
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
    return static_cast<uint8_t>(std::clamp(std::nearbyint(value * 255), 0.0, 255.0));
}

} // namespace

std::unique_ptr<TOSUtil> NewOSUtil() {
    return std::make_unique<TPlatformOSUtil>();
}

bool TPlatformOSUtil::IsAdmin() const {
    return geteuid() == 0;
}

bool TPlatformOSUtil::IsDarkTheme() const {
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
    available = uint64_t(info.f_bavail) * uint64_t(info.f_bsize);
    total = uint64_t(info.f_blocks) * uint64_t(info.f_bsize);
    return true;
}

bool TPlatformOSUtil::IsDirWritable(const QString& dir) const {
    QString probe =
        dir + QLatin1Char('/') + OwnExecutableName().left(3) + QStringLiteral(".XXXXXX");
    QByteArray name = QFile::encodeName(probe);
    int fd = mkstemp(name.data());
    if (fd < 0)
        return false;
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
            qsizetype length = std::min(longestName, text.size() - pos - 1);
            for (; length > 0; --length) {
                auto found = variables.find(text.mid(pos + 1, length));
                if (found != variables.end()) {
                    result += found->second;
                    pos += 1 + length;
                    break;
                }
            }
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
    changed = UnixToLocalDateTime(info.st_ctim.tv_sec);
    modified = UnixToLocalDateTime(info.st_mtim.tv_sec);
    size = info.st_size;
    return true;
}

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
    THSL hsl = ColorToHSL(background & 0xFFFFFF);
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
    int weight = std::clamp(static_cast<int>(std::nearbyint(2.55 * percentOfFirst)), 0, 255);
    auto mix = [weight](int x, int y) {
        return uint8_t((((x - y) * weight) >> 8) + y);
    };
    return RGBToColor(mix(Red(a), Red(b)), mix(Green(a), Green(b)), mix(Blue(a), Blue(b)));
}

TColor LightenColor(TColor color, int percent) {
    auto lighten = [percent](int c) {
        return uint8_t(c + (255 - c) * percent / 100);
    };
    return RGBToColor(lighten(Red(color)), lighten(Green(color)), lighten(Blue(color)));
}

TColor DarkenColor(TColor color, int percent) {
    auto darken = [percent](int c) {
        return uint8_t(c - c * percent / 100);
    };
    return RGBToColor(darken(Red(color)), darken(Green(color)), darken(Blue(color)));
}
