#pragma once

// What this system offers the tests beyond plain system calls. Emulators (qemu-user running a
// cross build's tests) lack some kernel interfaces; a test that needs one skips with the
// reason these checks give. Each returns an empty text when the interface works.

#include <QString>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace system_support_detail {

inline QString Refused(const char* what, int error) {
    return QStringLiteral("%1 fails here (%2): the system or its emulator lacks it")
        .arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(error)));
}

// Qt starts programs with clone(CLONE_PIDFD) wherever the kernel knows process descriptors.
inline QString CheckProcessStart() {
    int descriptor = -1;
    const long child =
        syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, &descriptor, nullptr, nullptr);
    if (child < 0)
        return Refused("clone with CLONE_PIDFD, which QProcess uses to start programs,", errno);
    if (child == 0)
        _exit(0);
    waitpid(static_cast<pid_t>(child), nullptr, 0);
    if (descriptor >= 0)
        close(descriptor);
    return {};
}

} // namespace system_support_detail

// Why QProcess cannot start programs here; checked once.
inline QString ProgramsCannotStart() {
    static const QString reason = system_support_detail::CheckProcessStart();
    return reason;
}

// Why the kernel's socket table cannot be read through netlink socket diagnostics here.
inline QString SocketDiagnosticsMissing() {
    const int probe = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (probe < 0)
        return system_support_detail::Refused("A netlink socket-diagnostics socket", errno);
    close(probe);
    return {};
}

// Why a UDP socket cannot choose the interface its multicast leaves through here.
inline QString MulticastInterfaceMissing() {
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return system_support_detail::Refused("A UDP socket", errno);
    in_addr loopback{htonl(INADDR_LOOPBACK)};
    const int result = setsockopt(probe, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    const int error = errno;
    close(probe);
    return result == 0 ? QString() : system_support_detail::Refused("IP_MULTICAST_IF", error);
}

// Skips the running test with the reason a check gives, if it gives one.
#define VQ_SKIP_IF_MISSING(check)                                                                  \
    if (const QString missingReason = (check); !missingReason.isEmpty())                           \
    GTEST_SKIP() << missingReason.toStdString()
