/*
 * Checks that a network namespace made by a test is removed however that test ends. The parent
 * test reruns its own binary with only the disabled child test selected, and tells it through an
 * environment variable how to end. The child makes a namespace with TestNamespaceName and "ip
 * netns add", prints its name, then ends that way. The parent reads the name from the child's
 * output and checks that /run/netns holds no entry for it, deleting any it finds.
 */
#include "TestNamespaces.h"
#include "TestNames.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>

namespace {

constexpr const char* kEndVariable = "VQ_NAMESPACE_CHILD_END";

struct TEarlyEnd {
    const char* Name;
    // Keeps the namespace until the next name is handed out.
    bool Killed = false;
};

class NamespaceOfAnEndedTest : public testing::TestWithParam<TEarlyEnd> {};

// A child test makes a namespace and ends as the case says; afterwards the namespace is gone.
TEST_P(NamespaceOfAnEndedTest, IsRemoved) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making network namespaces needs root";
    if (QStandardPaths::findExecutable(QStringLiteral("ip"), {"/usr/sbin", "/sbin", "/usr/bin"})
            .isEmpty())
        GTEST_SKIP() << "the ip program (iproute2) is missing";
#if !defined(__SANITIZE_ADDRESS__)
    // __SANITIZE_ADDRESS__ is defined only in builds with the address sanitizer, so these ends are
    // skipped elsewhere.
    if (const QByteArray end = GetParam().Name;
        end == "sanitizer_report" || end == "undefined_behaviour")
        GTEST_SKIP() << "needs a build with the sanitizers";
#endif
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(kEndVariable), QLatin1String(GetParam().Name));
    child.setProcessEnvironment(environment);
    // --gtest_also_run_disabled_tests is needed because the child's name starts with DISABLED_,
    // which keeps it out of ordinary runs.
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests",
                 "--gtest_filter=NamespaceOfAnEndedTestChild.DISABLED_MakesOneAndEnds"});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    const qsizetype at = output.indexOf(QLatin1String("namespace "));
    ASSERT_GE(at, 0) << output.toStdString();
    // 10 is the length of "namespace ". The name runs from there to the end of that line.
    const QString name = output.mid(at + 10).section(QLatin1Char('\n'), 0, 0).trimmed();
    const QString path = QStringLiteral("/run/netns/") + name;
    // A killed child runs no cleanup, so the namespace must still exist. The next name handed out,
    // here with the vqsweep prefix, is what has to remove it.
    if (GetParam().Killed) {
        ASSERT_TRUE(QFile::exists(path)) << "nothing runs in a killed process";
        TestNamespaceName(QStringLiteral("vqsweep"));
    }
    const bool left = QFile::exists(path);
    // A leftover namespace is deleted even when the test fails, so it does not stay on the
    // machine.
    if (left)
        QProcess::execute(QStringLiteral("ip"), {"netns", "delete", name});
    EXPECT_FALSE(left) << name.toStdString() << " left behind; the child said:\n"
                       << output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Ends, NamespaceOfAnEndedTest,
                         testing::Values(TEarlyEnd{"fatal_assertion"}, TEarlyEnd{"exit"},
                                         TEarlyEnd{"abort"}, TEarlyEnd{"terminated"},
                                         TEarlyEnd{"segmentation_fault"},
                                         TEarlyEnd{"sanitizer_report"},
                                         TEarlyEnd{"undefined_behaviour"},
                                         TEarlyEnd{"killed", true}),
                         ParamName());

// Run by the test above: makes a namespace the way the namespace tests do and ends early.
TEST(NamespaceOfAnEndedTestChild, DISABLED_MakesOneAndEnds) {
    const QByteArray end = qgetenv(kEndVariable);
    ASSERT_FALSE(end.isEmpty()) << "runs only as the child of the test above";
    const QString name = TestNamespaceName(QStringLiteral("vqended"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("ip"), {"netns", "add", name}), 0);
    std::printf("namespace %s\n", qPrintable(name));
    // The line is flushed before the child ends, because buffered output is lost when the process
    // aborts or is killed.
    std::fflush(stdout);
    if (end == "fatal_assertion") {
        // ASSERT_TRUE leaves the test body, and the child then ends through gtest's normal path.
        ASSERT_TRUE(false) << "a failing test";
    }
    if (end == "exit")
        std::exit(3);
    if (end == "abort")
        std::abort();
    if (end == "terminated")
        raise(SIGTERM);
    if (end == "killed")
        raise(SIGKILL);
    if (end == "segmentation_fault") {
        // The array lives in read-only memory; volatile keeps the write from being removed, so it
        // faults.
        static const char readOnly[] = "x";
        const_cast<volatile char*>(readOnly)[0] = 'y';
    }
    if (end == "undefined_behaviour") {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
    if (end == "sanitizer_report") {
        // The write through dangling happens after the array is freed, which the address sanitizer
        // reports.
        auto freed = std::make_unique<int[]>(4);
        volatile int* dangling = freed.get();
        freed.reset();
        dangling[1] = 1;
    }
}

} // namespace
