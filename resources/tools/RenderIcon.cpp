// Renders an SVG drawing into square PNG files: RenderIcon <svg> <size>:<png> ...
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char* argv[]) {
    // Fewer than two arguments after the program name prints the usage and exits with 2; every
    // other failure exits with 1.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <svg> <size>:<png>...\n", argv[0]);
        return 2;
    }
    QSvgRenderer renderer{QString::fromLocal8Bit(argv[1])};
    if (!renderer.isValid()) {
        std::fprintf(stderr, "%s: not a valid SVG drawing\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const QString target = QString::fromLocal8Bit(argv[i]);
        // The text before the first colon is the side length: "32:icons/a.png" gives 32, and text
        // that is not a number gives 0.
        const int size = target.section(':', 0, 0).toInt();
        // Starts transparent, so parts the drawing leaves empty stay see-through.
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        painter.end();
        // Files written before a failure stay on disk; the path is everything after the first
        // colon.
        if (size <= 0 || !image.save(target.section(':', 1))) {
            std::fprintf(stderr, "%s: cannot write\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
