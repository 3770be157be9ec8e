// Shows a tray icon with a small menu through the real indicator library and reports on
// stdout which actions get triggered; the tray integration test drives it over D-Bus.
// With "--report-gl" after the icon folder it only reports whether starting the indicator
// loaded an OpenGL driver and what GDK_GL holds afterwards.
#include "TrayIcon.Linux.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QRegularExpression>
#include <QTextStream>

namespace {

bool GLDriverLoaded() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) &&
           QString::fromLatin1(maps.readAll())
               .contains(QRegularExpression(QStringLiteral("_dri\\.so|libLLVM")));
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velquar"));
    QTextStream out(stdout);
    if (!LoadAppIndicator()) {
        out << "unavailable" << Qt::endl;
        return 2;
    }
    if (argc > 2 && QByteArray(argv[2]) == "--report-gl") {
        out << "gl-driver " << (GLDriverLoaded() ? "loaded" : "no")
            << " GDK_GL=" << qgetenv("GDK_GL") << Qt::endl;
        return 0;
    }
    QMenu menu;
    for (const char* text : {"Show Graph", "Usage Report", "Exit"}) {
        QAction* action = menu.addAction(QString::fromUtf8(text));
        QObject::connect(action, &QAction::triggered, [&out, action] {
            out << "triggered " << action->text() << Qt::endl;
            if (action->text() == QLatin1String("Exit"))
                QApplication::quit();
        });
    }
    TTrayIcon icon(nullptr, argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp"));
    icon.SetPopupMenu(&menu);
    QImage picture(22, 22, QImage::Format_ARGB32);
    picture.fill(Qt::darkBlue);
    icon.SetVisible(true);
    icon.SetIconImage(picture);
    out << "shown " << icon.IconDir() << ' ' << icon.IconName() << Qt::endl;
    return app.exec();
}
