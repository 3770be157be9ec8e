/*
 * Checks that SIGTERM, SIGINT and SIGHUP are handed to a callback through the Qt event loop while
 * a TQuitSignals lives, and that the default handling returns after it is destroyed. It also
 * checks that after IgnoreBrokenPipe, a write to a pipe with no reader returns an error instead of
 * ending the process.
 */
#include "ProcessSignals.h"
#include "TestNames.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

struct TSignalCase {
    int Signal;
    const char* Name;
};

class QuitSignals : public ::testing::TestWithParam<TSignalCase> {};

TEST_P(QuitSignals, ArriveOnTheEventLoopInsteadOfEndingTheProcess) {
    std::vector<int> received;
    {
        // The block scope destroys the handler before the default disposition is checked at the
        // end.
        TQuitSignals signals([&](int signal) { received.push_back(signal); });
        ASSERT_EQ(raise(GetParam().Signal), 0);
        // A second raise shows the handler stays in place after the first signal and that both
        // arrive.
        ASSERT_EQ(raise(GetParam().Signal), 0);
        QElapsedTimer timer;
        timer.start();
        // Poll for up to five seconds, 20 ms of events at a time, until both signals arrive.
        while (received.size() < 2 && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(received, std::vector<int>(2, GetParam().Signal)) << GetParam().Name;
    struct sigaction current {};
    sigaction(GetParam().Signal, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL) << "the default comes back";
}

INSTANTIATE_TEST_SUITE_P(Table, QuitSignals,
                         ::testing::Values(TSignalCase{SIGTERM, "SIGTERM"},
                                           TSignalCase{SIGINT, "SIGINT"},
                                           TSignalCase{SIGHUP, "SIGHUP"}),
                         ParamName());

TEST(BrokenPipe, WriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
    IgnoreBrokenPipe();
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    const char byte = 'x';
    // errno is cleared so that EPIPE can only come from this write.
    errno = 0;
    EXPECT_EQ(write(ends[1], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(ends[1]);
}

} // namespace
