#pragma once

#include "NetUtil.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

// The ip program of iproute2, or empty.
inline QString IpProgram() {
    return QStandardPaths::findExecutable(QStringLiteral("ip"),
                                          {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
}

// Runs the ip program with each step's arguments in turn; says which step failed, or
// returns an empty text.
inline QString RunIpSteps(const QList<QStringList>& steps) {
    for (const QStringList& step : steps)
        if (QProcess::execute(IpProgram(), step) != 0)
            return QStringLiteral("ip %1 failed").arg(step.join(QLatin1Char(' ')));
    return QString();
}

// Which groups may open unprivileged echo sockets in the current network namespace ("1 0":
// none).
inline bool SetEchoSocketGroups(const char* range) {
    QFile file(QStringLiteral("/proc/sys/net/ipv4/ping_group_range"));
    return file.open(QIODevice::WriteOnly) && file.write(range) > 0;
}

// Moves this test process into a new, empty network namespace (CTest runs every test in its
// own process). Returns why it could not, or an empty text.
inline QString UnshareNetwork() {
    if (geteuid() != 0)
        return QStringLiteral("a network namespace of its own needs root");
    if (IpProgram().isEmpty())
        return QStringLiteral("the ip program (iproute2) is missing");
    if (unshare(CLONE_NEWNET) != 0)
        return QStringLiteral("unshare(CLONE_NEWNET) failed");
    return QString();
}

// Moves this test process into a network namespace of its own: loopback up, unprivileged echo sockets allowed for every group, and a
// veth pair whose end 10.201.0.1/24 leads to a peer without an address, so nothing else on
// that subnet ever answers.
// Returns why it could not, or an empty text.
inline QString EnterPrivateNetwork() {
    static QString failure = [] {
        if (QString failed = UnshareNetwork(); !failed.isEmpty())
            return failed;
        const QList<QStringList> steps = {
            {"link", "set", "lo", "up"},
            {"link", "add", "vqsilent0", "type", "veth", "peer", "name", "vqsilent1"},
            {"addr", "add", "10.201.0.1/24", "dev", "vqsilent0"},
            {"link", "set", "vqsilent0", "up"},
            {"link", "set", "vqsilent1", "up"},
        };
        if (QString failed = RunIpSteps(steps); !failed.isEmpty())
            return failed;
        if (!SetEchoSocketGroups("0 2147483647"))
            return QStringLiteral("cannot allow echo sockets in the namespace");
        return QString();
    }();
    return failure;
}

// An address of the namespace's veth subnet: routed, never answered.
inline constexpr const char* kSilentAddress = "10.201.0.2";

inline TIPAddr TestAddr(const char* text) {
    TIPAddr address;
    EXPECT_TRUE(StrToIPAddr(QString::fromLatin1(text), address)) << text;
    return address;
}
