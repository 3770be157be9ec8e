/*
 * Fills the image list with a single "SERVICE" picture at index 0, centred at the list's size and
 * scale.
 */
#include "GUI.ProcessIcon.h"

#include "GUI.SVGRenderer.h"

TProcessIconCache::TProcessIconCache(QSize imageSize, double scaleFactor)
    : TDynamicImageList(imageSize, scaleFactor) {
    AddImage(SVGRenderer().RenderToImage(QStringLiteral("SERVICE"), imageSize, false,
                                         THorzAlign::Center, TVertAlign::Center, scaleFactor));
}
