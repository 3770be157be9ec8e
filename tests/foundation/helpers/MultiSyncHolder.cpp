#include "Core.MultiSync.h"

#include <QCoreApplication>

#include <cstdio>

// A second copy of the program for lock contention tests: takes the lock on the file named
// by its argument, prints "active" once it holds it, and ends when its input closes.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    TMultiSync sync(QString::fromLocal8Bit(argv[1]));
    sync.start();
    while (!sync.Active())
        QThread::msleep(10);
    std::puts("active");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}
