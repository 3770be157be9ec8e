/*
 * Checks the cross-process lock behind TMultiSync, under which at most one holder of a lock path
 * is active at a time and a waiting one takes over when the active one ends. Each test gets its
 * own temporary folder and lock path in fPath. Some tests start a helper program contending for
 * the same path, which prints a line once it is active. Others run TMultiSync in this process and
 * poll Active() through WaitFor with a deadline. Further tests cover a leftover lock file, file
 * modes under a strict creation mask, paths that cannot be opened, close-on-exec and replacing the
 * process-wide instance.
 */
#include "Core.MultiSync.h"
#include "SystemSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits until the condition holds; returns how long that took, or nothing on time-out.
std::optional<milliseconds> WaitFor(const std::function<bool()>& condition, milliseconds limit) {
    // Sleeps 5 ms between polls. The limit is only checked after a failed poll, so a condition
    // that already holds returns zero even with a zero limit.
    auto start = Clock::now();
    while (!condition()) {
        if (Clock::now() - start > limit)
            return std::nullopt;
        QThread::msleep(5);
    }
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// A takeover happens at the next retry: a second, plus slack for a loaded machine.
constexpr milliseconds kTakeover{2500};
// This is longer than the one-second retry, so a contender that stays inactive this long has had
// at least one retry and still lost.
constexpr milliseconds kSettle{1300};

class MultiSync : public testing::Test {
protected:
    // Construction already opens the lock file; the unopenable-path test shows it throws from the
    // constructor. start() then begins contending.
    std::unique_ptr<TMultiSync> Started() {
        auto sync = std::make_unique<TMultiSync>(fPath);
        sync->start();
        return sync;
    }

    // Another copy of the program, contending for the same lock file.
    std::unique_ptr<QProcess> StartedHolder() {
        auto holder = std::make_unique<QProcess>();
        // A cross build's tests run under an emulator, and so must the helper.
        const QString emulator = QStringLiteral(VQ_TEST_EMULATOR);
        // With no emulator the helper runs directly with the lock path as its only argument.
        // Otherwise the helper's path becomes the emulator's first argument.
        if (emulator.isEmpty())
            holder->start(QStringLiteral(VQ_MULTISYNC_HOLDER), {fPath});
        else
            holder->start(emulator, {QStringLiteral(VQ_MULTISYNC_HOLDER), fPath});
        // This is EXPECT rather than ASSERT because a gtest ASSERT cannot return from a function
        // that returns a value.
        EXPECT_TRUE(holder->waitForStarted(5000));
        return holder;
    }

    // A line already buffered counts at once. Otherwise it waits up to waitMs for output and
    // checks that a whole line arrived.
    static bool HolderActive(QProcess& holder, int waitMs) {
        return holder.canReadLine() || (holder.waitForReadyRead(waitMs) && holder.canReadLine());
    }

    // fDir must be declared before fPath, because fPath's initializer asks fDir for a path.
    QTemporaryDir fDir;
    QString fPath = fDir.filePath(QStringLiteral("velquar"));
};

TEST_F(MultiSync, OnlyOneProcessIsActiveAndAWaitingOneTakesOverWhenItEnds) {
    VQ_SKIP_IF_MISSING(ProgramsCannotStart());
    std::unique_ptr<QProcess> first = StartedHolder();
    // The helper must be active before the in-process instance starts, so the second one is the
    // one that waits.
    ASSERT_TRUE(HolderActive(*first, 5000));

    std::unique_ptr<TMultiSync> second = Started();
    QThread::msleep(kSettle.count());
    EXPECT_FALSE(second->Active());

    first->kill(); // a crash releases the lock as well
    first->waitForFinished(5000);
    std::optional<milliseconds> takeover = WaitFor([&] { return second->Active(); }, kTakeover);
    ASSERT_TRUE(takeover) << "the waiting copy did not take over";

    // Now the in-process instance holds the lock and the new helper is the waiting one.
    std::unique_ptr<QProcess> third = StartedHolder();
    EXPECT_FALSE(HolderActive(*third, kSettle.count()));
    second.reset(); // an orderly end hands over too
    EXPECT_TRUE(HolderActive(*third, kTakeover.count()));
    // Closing the helper's input is followed by an expectation that it exits within five seconds.
    third->closeWriteChannel();
    EXPECT_TRUE(third->waitForFinished(5000));
}

TEST_F(MultiSync, QuittingAWaitingInstanceDoesNotWaitForTheLock) {
    std::unique_ptr<TMultiSync> active = Started();
    ASSERT_TRUE(WaitFor([&] { return active->Active(); }, kTakeover));
    std::unique_ptr<TMultiSync> waiting = Started();
    // The short pause lets the second instance begin waiting before it is destroyed.
    QThread::msleep(50);

    auto start = Clock::now();
    // Destroying a waiting instance must return well inside the one-second retry, so the wait is
    // cut short, not finished. The active instance must be unaffected.
    waiting.reset();
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    EXPECT_TRUE(active->Active());
}

// The file is made by hand with three bytes and mode 0600, like a file left behind by an earlier
// run.
TEST_F(MultiSync, ALeftoverLockFileDoesNotBlock) {
    QFile leftover(fPath);
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.write("old");
    leftover.close();
    ASSERT_EQ(chmod(QFile::encodeName(fPath).constData(), 0600), 0);

    std::unique_ptr<TMultiSync> sync = Started();
    EXPECT_TRUE(WaitFor([&] { return sync->Active(); }, kTakeover));
    // ReadUser and WriteUser match the owner bits for a file this process made, so this is exactly
    // mode 0600.
    EXPECT_EQ(QFileInfo(fPath).size(), 3); // neither truncated nor re-shared
    EXPECT_EQ(QFileInfo(fPath).permissions(),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
}

TEST_F(MultiSync, ANewLockFileIsSharedWhateverTheFileCreationMask) {
    // A 077 mask would strip every group and other bit from a plain create.
    mode_t previous = umask(077);
    std::unique_ptr<TMultiSync> sync = Started();
    bool active = WaitFor([&] { return sync->Active(); }, kTakeover).has_value();
    // Restoring the mask returns the one in force during the run. That shows TMultiSync left it at
    // 077 when it finished.
    mode_t during = umask(previous);
    ASSERT_TRUE(active);
    EXPECT_EQ(during, 077u); // the process mask was never changed

    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(fPath).constData(), &info), 0);
    // The new file still has all six read and write bits despite the mask.
    EXPECT_EQ(info.st_mode & 0777, 0666u);
}

// Lock paths that cannot be opened, made by the test body in a folder of their own, with the
// system's error for each.
struct TUnopenable {
    const char* name;
    const char* path;
    std::function<void(const QDir& dir)> make;
    int error;
};

// The two ELOOP cases show a link is refused whether or not its target exists.
TEST_F(MultiSync, ALockFileThatCannotBeOpenedRaisesTheSystemError) {
    const TUnopenable cases[] = {
        {"link to a free lock file", "velquar",
         [](const QDir& dir) {
             QFile target(dir.filePath("elsewhere"));
             ASSERT_TRUE(target.open(QIODevice::WriteOnly));
             ASSERT_TRUE(QFile::link(target.fileName(), dir.filePath("velquar")));
         },
         ELOOP},
        {"dangling link", "velquar",
         [](const QDir& dir) {
             ASSERT_TRUE(QFile::link(dir.filePath("elsewhere"), dir.filePath("velquar")));
         },
         ELOOP},
        {"folder", "velquar", [](const QDir& dir) { ASSERT_TRUE(dir.mkdir("velquar")); }, EISDIR},
        {"missing folder", "missing/velquar", [](const QDir&) {}, ENOENT},
    };
    for (const TUnopenable& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        // A failed ASSERT inside the lambda only leaves the lambda, so this wrapper stops the loop
        // too.
        ASSERT_NO_FATAL_FAILURE(c.make(QDir(dir.path())));
        const QString path = dir.filePath(c.path);
        // QDir::System also lists links whose target is missing, so a target created through the
        // link would show up in the comparison.
        const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::System);
        try {
            TMultiSync sync(path);
            ADD_FAILURE() << "the lock file was opened";
        } catch (const EVelquarError& e) {
            // The message is the lock path, a colon and a space, and the strerror text decoded
            // from the local 8-bit encoding.
            EXPECT_EQ(e.Message(), path + ": " + QString::fromLocal8Bit(strerror(c.error)));
        }
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::System), before)
            << "nothing is made, behind a link or elsewhere";
    }
}

TEST_F(MultiSync, TheLockDescriptorIsClosedOnExec) {
    std::unique_ptr<TMultiSync> sync = Started();
    ASSERT_TRUE(WaitFor([&] { return sync->Active(); }, kTakeover));

    int found = 0;
    // On Linux, each entry in /proc/self/fd is a link named by a descriptor number and pointing at
    // the open file.
    QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QFileInfo& entry : fds.entryInfoList(QDir::Files | QDir::System)) {
        // The canonical path resolves any links in the temporary folder's path, so it matches what
        // the descriptor links show.
        if (entry.symLinkTarget() != QFileInfo(fPath).canonicalFilePath())
            continue;
        ++found;
        EXPECT_TRUE(fcntl(entry.fileName().toInt(), F_GETFD) & FD_CLOEXEC);
    }
    // Exactly one descriptor may be open on the lock file, and that one is checked for FD_CLOEXEC.
    EXPECT_EQ(found, 1);
}

// SetInstance takes ownership. FreeInstance runs before the fixture deletes its folder, so the
// process-wide object does not outlive the lock path.
TEST_F(MultiSync, TheProcessWideObjectCanBeReplaced) {
    auto own = std::make_unique<TMultiSync>(fPath);
    TMultiSync* expected = own.get();
    TMultiSync::SetInstance(std::move(own));
    EXPECT_EQ(&TMultiSync::Instance(), expected);
    EXPECT_EQ(TMultiSync::Instance().LockPath(), fPath);
    TMultiSync::FreeInstance();
}

} // namespace
