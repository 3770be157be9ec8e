/*
 * Checks the icon renderer and the image lists built on it. Each named icon must render visible
 * pixels, a square icon must keep its proportions and follow the requested alignment, and a scale
 * factor must multiply the pixel size. Greying must keep translucent pixels bright and drop all
 * colour. The lists must cache indices by name. OpaqueColumns finds the drawn area, so a test can
 * check where an icon landed without comparing whole images.
 */
#include "Core.ImageList.h"
#include "GUI.ProcessIcon.h"
#include "GUI.SVGRenderer.h"

#include <QPainter>
#include <gtest/gtest.h>

namespace {

// Columns of the image that hold any visible pixel.
std::pair<int, int> OpaqueColumns(const QImage& image) {
    // Both values stay -1 when no pixel has alpha above zero, which the render tests read as an
    // empty image.
    int first = -1, last = -1;
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (qAlpha(image.pixel(x, y)) > 0) {
                if (first < 0)
                    first = x;
                last = x;
                // One visible pixel is enough to mark a column, so the inner loop stops there and
                // moves to the next x; last ends as the rightmost such column.
                break;
            }
    return {first, last};
}

const char* const kIcons[] = {"MAIN_ICON", "MAIN_ICON_MONO_DARK", "MAIN_ICON_MONO_LIGHT", "CLOSE",
                              "SERVICE",   "WELCOME_WINDOWS"};

TEST(SVGRenderer, EveryNamedIconRenders) {
    for (const char* name : kIcons) {
        ASSERT_TRUE(TSVGRenderer::Exists(name)) << name;
        QImage image = SVGRenderer().RenderToImage(name, QSizeF(32, 32), false, THorzAlign::Center,
                                                   TVertAlign::Center, 1);
        // A first column of -1 would mean nothing visible was drawn for that name.
        EXPECT_NE(OpaqueColumns(image).first, -1) << name;
    }
}

TEST(SVGRenderer, KeepsProportionsAndAligns) {
    // The main icon is square: in a 100 x 50 box it fills a 50 x 50 square.
    QImage centred = SVGRenderer().RenderToImage("MAIN_ICON", QSizeF(100, 50), false,
                                                 THorzAlign::Center, TVertAlign::Center, 1);
    auto [left, right] = OpaqueColumns(centred);
    // Centred, the 50-wide square starts at (100 - 50) / 2 = 25 and ends by 74.
    EXPECT_GE(left, 25);
    EXPECT_LE(right, 74);
    // Together with the bound above, this leaves up to four columns of slack for transparent edges
    // of the drawing.
    EXPECT_LE(left, 29);
    QImage atLeft = SVGRenderer().RenderToImage("MAIN_ICON", QSizeF(100, 50), false,
                                                THorzAlign::Left, TVertAlign::Bottom, 1);
    // Left-aligned, the square spans columns 0 to 49, so nothing may reach past 49.
    EXPECT_LE(OpaqueColumns(atLeft).second, 49);
}

TEST(SVGRenderer, ScaleRendersInDevicePixels) {
    QImage image = SVGRenderer().RenderToImage("MAIN_ICON", QSizeF(16, 16), false,
                                               THorzAlign::Center, TVertAlign::Center, 2);
    // 16 x 16 logical at scale 2 gives a 32 x 32 image whose device pixel ratio is 2, so Qt paints
    // it at 16 x 16 logical size.
    EXPECT_EQ(image.size(), QSize(32, 32));
    EXPECT_EQ(image.devicePixelRatio(), 2);
}

// Half-transparent white stays half-transparent white: edges do not darken.
TEST(SVGRenderer, GreyingKeepsTheBrightnessOfTranslucentPixels) {
    QImage image(2, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, qRgba(255, 255, 255, 128));
    image.setPixel(1, 0, qRgba(255, 0, 0, 255));
    ToGrey(image);
    const QColor edge = image.pixelColor(0, 0);
    // Alpha must stay 128, and red must stay within 2 of 255 to allow for rounding.
    EXPECT_EQ(edge.alpha(), 128);
    EXPECT_GE(edge.red(), 253) << "multiplied by alpha twice";
    // An opaque red pixel becomes qGray(255, 0, 0) in all three channels at full alpha.
    EXPECT_EQ(image.pixelColor(1, 0), QColor(qGray(255, 0, 0), qGray(255, 0, 0), qGray(255, 0, 0)));
}

TEST(SVGRenderer, GreyedHasNoColour) {
    QImage image = SVGRenderer().RenderToImage("MAIN_ICON", QSizeF(32, 32), true,
                                               THorzAlign::Center, TVertAlign::Center, 1);
    // The centre of a 32 x 32 render is sampled; grey means red, green and blue are equal.
    QRgb middle = image.pixel(16, 16);
    EXPECT_EQ(qRed(middle), qGreen(middle));
    EXPECT_EQ(qGreen(middle), qBlue(middle));
}

TEST(ImageList, CachesByNameIncludingFailures) {
    TSVGImageList list;
    int close = list.GetImageIndex("CLOSE");
    // Indices are handed out in order of first request: the first name gets 0 and the second gets
    // 1.
    EXPECT_EQ(close, 0);
    EXPECT_EQ(list.GetImageIndex("SERVICE"), 1);
    EXPECT_EQ(list.GetImageIndex("CLOSE"), close);
    // An unknown name gives -1 and adds no image, which is why Count stays 2.
    EXPECT_EQ(list.GetImageIndex("NO_SUCH_ICON"), -1);
    EXPECT_EQ(list.Count(), 2);
    // Index -1 yields a null image, and each stored image is 16 x 16.
    EXPECT_TRUE(list.Image(-1).isNull());
    EXPECT_EQ(list.Image(close).size(), QSize(16, 16));
}

TEST(ProcessIconCache, EveryApplicationGetsTheServiceImage) {
    TProcessIconCache icons;
    // Two different executable paths both map to index 0, and only one image is stored.
    EXPECT_EQ(icons.GetImageIndex("/usr/bin/firefox"), 0);
    EXPECT_EQ(icons.GetImageIndex("/usr/bin/curl"), 0);
    EXPECT_EQ(icons.Count(), 1);
}

} // namespace
