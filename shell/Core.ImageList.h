#pragma once

#include <QHash>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

// An image list addressed by name; images are loaded on first use and the name cache only
// grows (a name that failed to load keeps the default index and is not tried again).
class TDynamicImageList {
public:
    explicit TDynamicImageList(QSize imageSize = {16, 16}, double scaleFactor = 1.0);
    virtual ~TDynamicImageList() = default;
    TDynamicImageList(const TDynamicImageList&) = delete;
    TDynamicImageList& operator=(const TDynamicImageList&) = delete;

    int GetImageIndex(const QString& name);
    // The image at an index, or a null image for -1 and other unknown indexes.
    QImage Image(int index) const;
    int Count() const { return int(fImages.size()); }
    QSize ImageSize() const { return fImageSize; }
    double GetScaleFactor() const { return fScaleFactor; }

protected:
    virtual int GetDefaultIndex() const { return -1; }
    // Fills image (of ImageSize() x GetScaleFactor() device pixels) for a name.
    virtual bool LoadImage(const QString& name, QImage& image) = 0;
    int AddImage(const QImage& image);

private:
    QSize fImageSize;
    double fScaleFactor;
    QHash<QString, int> Names;
    QList<QImage> fImages;
};

// Named SVG resources as list images.
class TSVGImageList : public TDynamicImageList {
public:
    using TDynamicImageList::TDynamicImageList;

protected:
    bool LoadImage(const QString& name, QImage& image) override;
};
