// The capture helper hands an unprivileged process a packet socket whose header filter it
// cannot remove, and refuses when it lacks the capability itself.
#include "NetUtil.CaptureSocket.Linux.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

// Child exit codes of RunAsNobody's probe.
enum TProbe { prSocketAndLockedFilter = 10, prRefusedWithPermission, prOther };

// Forks, drops to the unprivileged user and reports how OpenCaptureSocket went.
int RunAsNobody(const std::string& helper) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(prOther);
        const int socket = OpenCaptureSocket(helper);
        if (socket < 0)
            _exit(errno == EPERM ? prRefusedWithPermission : prOther);
        const int unused = 0;
        const int detached =
            setsockopt(socket, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof(unused));
        _exit(detached != 0 && errno == EPERM ? prSocketAndLockedFilter : prOther);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CaptureHelper : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to grant the helper its capability";
        ASSERT_TRUE(folder.isValid());
        // A folder every user may enter, unlike the test's temporary root on some machines.
        std::filesystem::permissions(folder.path().toStdString(), std::filesystem::perms(0755));
        helper = folder.filePath("velquar-capture").toStdString();
        std::filesystem::copy_file(VQ_CAPTURE_HELPER, helper);
        std::filesystem::permissions(helper, std::filesystem::perms(0755));
    }

    bool Grant() const {
        return QProcess::execute("setcap", {"cap_net_raw+ep", QString::fromStdString(helper)}) == 0;
    }

    QTemporaryDir folder{"/tmp/vq-capture-XXXXXX"};
    std::string helper;
};

} // namespace

TEST_F(CaptureHelper, GivesAnUnprivilegedProcessASocketWithALockedFilter) {
    if (!Grant())
        GTEST_SKIP() << "this file system keeps no file capabilities";
    EXPECT_EQ(RunAsNobody(helper), prSocketAndLockedFilter);
}

TEST_F(CaptureHelper, WithoutTheCapabilityTheRefusalIsThePermissionError) {
    EXPECT_EQ(RunAsNobody(helper), prRefusedWithPermission);
    EXPECT_EQ(RunAsNobody(""), prRefusedWithPermission);
}

TEST(CaptureHelperProgram, RefusesAStandardInputThatIsNoSocket) {
    EXPECT_EQ(RunCaptureHelper(-1), 2);
}
