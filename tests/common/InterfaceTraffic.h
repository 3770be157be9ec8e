#pragma once

// Helpers of the tests that send traffic over interfaces they made in network namespaces.

#include "TestDatagrams.h"

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

// Runs a program; its output on failure.
inline bool RunCommand(const QString& program, const QStringList& args, QString* output = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    const bool finished = process.waitForFinished(60'000);
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The kernel's 64-bit counter of an interface of this namespace, 0 when unreadable.
inline uint64_t ReadCounter(const QString& interface, const char* counter) {
    QFile file(QStringLiteral("/sys/class/net/%1/statistics/%2").arg(interface, counter));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().trimmed().toULongLong();
}

// Sends datagrams to an address from another network namespace, on a thread that enters it.
inline void SendDatagramsFrom(const QString& ns, const char* address, int count, int payload) {
    const QByteArray path = ("/run/netns/" + ns).toLocal8Bit();
    bool entered = false;
    std::thread sender([&] {
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            ::close(fd);
        if (entered)
            SendDatagrams(address, count, payload);
    });
    sender.join();
    ASSERT_TRUE(entered) << "cannot enter " << path.constData();
}
