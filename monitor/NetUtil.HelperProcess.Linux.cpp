/*
 * Finds helper programs installed with the executable, runs one with a socket pair's end as its
 * standard input, and ends it. Spawn first ends any earlier helper; End closes the program's end
 * of the channel and then reaps the child, so the helper sees its channel close before it is
 * waited on.
 */
#include "NetUtil.HelperProcess.Linux.h"

#include <array>
#include <csignal>
#include <ctime>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

std::string FindHelperProgram(const std::string& name, const std::string& executablePath) {
    // With no '/' in the path, rfind gives npos and npos + 1 is 0, so the folder is empty and the
    // candidates are relative to the working directory.
    const std::string folder = executablePath.substr(0, executablePath.rfind('/') + 1);
    for (const std::string& candidate : {folder + name, folder + "../libexec/velquar/" + name}) {
        if (IsRegularFile(candidate))
            return candidate;
    }
    return {};
}

std::string FindHelperProgram(const std::string& name) {
    std::array<char, 4096> executable{};
    // readlink does not end the text with a null, so only the returned length is used.
    const ssize_t length = readlink("/proc/self/exe", executable.data(), executable.size() - 1);
    return length > 0 ? FindHelperProgram(name, std::string(executable.data(), size_t(length)))
                      : "";
}

bool IsHelperChannel(int channel) {
    struct stat info {};
    return fstat(channel, &info) == 0 && S_ISSOCK(info.st_mode);
}

bool THelperProcess::Spawn(const std::string& path) {
    End();
    std::array<int, 2> pair{};
    if (path.empty() || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()) != 0)
        return false;
    TDescriptor ours(pair[0]), theirs(pair[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on standard input loses SOCK_CLOEXEC and survives exec, while both original
    // descriptors close in the child.
    posix_spawn_file_actions_adddup2(&actions, theirs.Get(), STDIN_FILENO);
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    char* const envp[] = {nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, path.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    fPid = child;
    fChannel = std::move(ours);
    return true;
}

void THelperProcess::End() {
    fChannel = TDescriptor();
    if (fPid <= 0)
        return;
    // The helper ends when its channel closes; one that does not within a second is ended.
    for (int waited = 0; waitpid(fPid, nullptr, WNOHANG) == 0; waited += 10) {
        if (waited == 1000)
            kill(fPid, SIGKILL);
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    fPid = 0;
}
