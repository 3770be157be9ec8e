/*
 * Maps image names to indexes in a growing list. Each name is loaded through the virtual LoadImage
 * the first time it is asked for, and the index it got is cached. TSVGImageList renders named SVG
 * resources centred at the list's size and scale factor.
 */
#include "Core.ImageList.h"

#include "GUI.SVGRenderer.h"

TDynamicImageList::TDynamicImageList(QSize imageSize, double scaleFactor)
    : fImageSize(imageSize), fScaleFactor(scaleFactor) {}

int TDynamicImageList::GetImageIndex(const QString& name) {
    auto found = Names.constFind(name);
    if (found != Names.constEnd())
        return *found;
    QImage image;
    // A failed load or a null image gets the default index (-1 unless a subclass overrides it),
    // and that index is cached as well.
    int index = LoadImage(name, image) && !image.isNull() ? AddImage(image) : GetDefaultIndex();
    Names.insert(name, index);
    return index;
}

QImage TDynamicImageList::Image(int index) const {
    return index >= 0 && index < fImages.size() ? fImages[index] : QImage();
}

int TDynamicImageList::AddImage(const QImage& image) {
    fImages.append(image);
    // Images are only appended, so an index, once returned, keeps naming the same image.
    return int(fImages.size()) - 1;
}

bool TSVGImageList::LoadImage(const QString& name, QImage& image) {
    if (!TSVGRenderer::Exists(name))
        return false;
    image = SVGRenderer().RenderToImage(name, ImageSize(), false, THorzAlign::Center,
                                        TVertAlign::Center, GetScaleFactor());
    return true;
}
