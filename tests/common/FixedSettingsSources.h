#pragma once

#include "Core.Settings.h"

#include <QPointF>

#include <memory>
#include <utility>

// Settings sources that ask nothing of the desktop: a light theme, weeks starting on Monday,
// 96 pixels per inch, and the given secret store.
inline TSettingsSources FixedSettingsSources(std::shared_ptr<TSecretStore> secrets) {
    TSettingsSources sources;
    sources.IsDarkTheme = [] {
        return false;
    };
    sources.FirstDayOfWeek = [] {
        return 1;
    };
    sources.PixelsPerInch = [] {
        return QPointF(96, 96);
    };
    sources.Secrets = std::move(secrets);
    return sources;
}
