#pragma once

#include "Core.ImageList.h"

// Application icons for the per-application lists. This platform has no per-application
// icons, so every application shows the "SERVICE" image (index 0).
class TProcessIconCache : public TDynamicImageList {
public:
    explicit TProcessIconCache(QSize imageSize = {16, 16}, double scaleFactor = 1.0);

protected:
    int GetDefaultIndex() const override { return 0; }
    bool LoadImage(const QString&, QImage&) override { return false; }
};
