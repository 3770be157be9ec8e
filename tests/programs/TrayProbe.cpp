// Shows a tray icon with a small menu through the real indicator library and reports on
// stdout which actions get triggered; the tray integration test drives it over D-Bus.
// With "--report-gl" after the icon folder it only reports whether starting the indicator
// loaded an OpenGL driver and what GDK_GL holds afterwards; with "--idle-iterations" it shows
// the icon, lets its event loop pass every 50 ms for two seconds, and reports how often GLib's
// default context was iterated meanwhile and how many passes there were.
#include "GLibLoop.Linux.h"
#include "TrayIcon.Linux.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QRegularExpression>
#include <QTextStream>
#include <QTimer>

#include <dlfcn.h>

namespace {

bool GLDriverLoaded() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) &&
           QString::fromLatin1(maps.readAll())
               .contains(QRegularExpression(QStringLiteral("_dri\\.so|libLLVM")));
}

// A GLib source that only counts how often GLib's default context is iterated: each
// iteration asks every source whether it is ready.
struct TGSourceFuncs {
    int (*prepare)(void* source, int* timeoutMs);
    int (*check)(void* source);
    int (*dispatch)(void* source, void* callback, void* data);
    void (*finalize)(void* source);
    void* closureCallback;
    void* closureMarshal;
};
int gIterations = 0;

bool AttachIterationCounter() {
    static TGSourceFuncs funcs{[](void*, int* timeoutMs) {
                                   ++gIterations;
                                   *timeoutMs = -1;
                                   return 0;
                               },
                               [](void*) { return 0; },
                               [](void*, void*, void*) { return 1; },
                               nullptr,
                               nullptr,
                               nullptr};
    // GLib comes with Qt's core library; a struct size above GSource's is allowed.
    auto sourceNew =
        reinterpret_cast<void* (*)(TGSourceFuncs*, unsigned)>(dlsym(RTLD_DEFAULT, "g_source_new"));
    auto attach =
        reinterpret_cast<unsigned (*)(void*, void*)>(dlsym(RTLD_DEFAULT, "g_source_attach"));
    return sourceNew && attach && attach(sourceNew(&funcs, 256), nullptr) != 0;
}

// Counts GLib's iterations in two seconds of idle passes, once the start-up settled.
void ReportIdleIterations(QTextStream& out) {
    if (!AttachIterationCounter()) {
        out << "no GLib" << Qt::endl;
        return;
    }
    auto* pass = new QTimer(QCoreApplication::instance());
    int passes = 0;
    QObject::connect(pass, &QTimer::timeout, [&passes] { ++passes; });
    QTimer::singleShot(1000, [&out, pass, &passes] {
        gIterations = 0;
        passes = 0;
        pass->start(50);
        QTimer::singleShot(2000, [&out, pass, &passes] {
            pass->stop();
            out << "glib-iterations " << gIterations << " passes " << passes << Qt::endl;
            QApplication::quit();
        });
    });
}

} // namespace

int main(int argc, char** argv) {
    const std::unique_ptr<QApplication> application = NewApplicationOnQtLoop(argc, argv);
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
    if (argc > 2 && QByteArray(argv[2]) == "--idle-iterations")
        ReportIdleIterations(out);
    return QApplication::exec();
}
