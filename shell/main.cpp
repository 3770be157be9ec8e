/*
 * Runs the Velquar Qt event loop, which keeps running after its last window closes.
 */
#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velquar"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velquar"));
    QApplication::setQuitOnLastWindowClosed(false);
    return app.exec();
}
