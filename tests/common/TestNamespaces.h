#pragma once

// Names of the network namespaces a test makes with `ip netns add`. A name carries the process
// id and is registered when handed out: besides the test's own clean-up, the namespace is
// removed when the process ends early (exit, a fatal signal, a sanitizer's report). A run
// killed outright (SIGKILL, a CTest time-out) leaves its namespaces behind; the next name handed
// out removes those whose process is gone and that no process uses.

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace TestNamespaceRegistry {

inline constexpr const char* kFolder = "/run/netns";
inline constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL,
                                        SIGTERM, SIGINT,  SIGHUP, SIGQUIT};

struct TState {
    pid_t Owner = 0;
    std::array<std::array<char, 128>, 32> Paths{};
    std::array<struct sigaction, NSIG> Previous{};
};

inline TState& State() {
    static TState state;
    return state;
}

// What `ip netns delete` does, with calls that are safe in a signal handler; only in the
// process that registered the names (not in a forked child).
inline void RemoveAll() {
    TState& state = State();
    if (getpid() != state.Owner)
        return;
    for (auto& path : state.Paths) {
        if (!path[0])
            continue;
        umount2(path.data(), MNT_DETACH);
        unlink(path.data());
        path[0] = '\0';
    }
}

inline void OnFatalSignal(int signal, siginfo_t* info, void*) {
    RemoveAll();
    sigaction(signal, &State().Previous[signal], nullptr);
    // A fault repeats on return and reaches the previous handler (a sanitizer's report); a
    // sent signal is sent again, delivered once this handler returns.
    const bool fault =
        signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL;
    if (!fault || info->si_code <= 0)
        raise(signal);
}

inline void InstallOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        State().Owner = getpid();
        std::atexit(RemoveAll);
#if defined(__SANITIZE_ADDRESS__)
        __sanitizer_set_death_callback(RemoveAll);
#endif
        struct sigaction action {};
        action.sa_sigaction = OnFatalSignal;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        for (int signal : kFatalSignals)
            sigaction(signal, &action, &State().Previous[signal]);
    });
}

inline void Register(const QString& path) {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    const QByteArray bytes = path.toLocal8Bit();
    TState& state = State();
    for (const auto& registered : state.Paths)
        if (bytes == registered.data())
            return;
    for (auto& free : state.Paths)
        if (!free[0] && size_t(bytes.size()) < free.size()) {
            std::memcpy(free.data(), bytes.constData(), size_t(bytes.size()) + 1);
            return;
        }
}

// Some process's network namespace is the one bound at the path.
inline bool InUse(const QString& path) {
    struct stat bound {};
    if (stat(path.toLocal8Bit().constData(), &bound) != 0)
        return false;
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& process : processes) {
        struct stat own {};
        if (stat(("/proc/" + process + "/ns/net").toLocal8Bit().constData(), &own) == 0 &&
            own.st_dev == bound.st_dev && own.st_ino == bound.st_ino)
            return true;
    }
    return false;
}

// Removes the namespaces "vq…-<pid>" of processes that are gone and that no process uses.
inline void RemoveLeftOvers() {
    static const QRegularExpression testName(QStringLiteral("\\Avq.*-(\\d+)\\z"));
    const QStringList names = QDir(QLatin1String(kFolder)).entryList(QDir::Files | QDir::System);
    for (const QString& name : names) {
        const QRegularExpressionMatch match = testName.match(name);
        const pid_t pid = match.hasMatch() ? match.captured(1).toInt() : 0;
        if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        if (!InUse(QLatin1String(kFolder) + '/' + name))
            QProcess::execute(QStringLiteral("ip"), {"netns", "delete", name});
    }
}

} // namespace TestNamespaceRegistry

// "<prefix>-<pid>" for `ip netns add`, removed again however this process ends (see above).
inline QString TestNamespaceName(const QString& prefix) {
    TestNamespaceRegistry::InstallOnce();
    TestNamespaceRegistry::RemoveLeftOvers();
    const QString name = QStringLiteral("%1-%2").arg(prefix).arg(getpid());
    TestNamespaceRegistry::Register(QLatin1String(TestNamespaceRegistry::kFolder) + '/' + name);
    return name;
}
