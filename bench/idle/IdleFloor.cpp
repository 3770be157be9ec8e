#include <QApplication>
#include <QTimer>

// The floor for idle measurements: a Qt Widgets program that does nothing but wake once a
// second, as the monitor's heartbeat does.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QTimer tick;
    tick.setInterval(1000);
    tick.start();
    return app.exec();
}
