/*
 * Tests the online update checker against a local HTTPS server, plus the version comparison on its
 * own. Each server test first calls Serve, which skips the test when programs cannot start,
 * openssl is missing or certificates cannot be made, then trusts the test CA and starts a Python
 * script that answers with a fixed status and body. NewChecker points a checker at that server and
 * records its dialogs and OnChecked calls in fixture fields, while messages go to the recording
 * sink installed for the fixture's lifetime. TearDown resets the clock and CA hooks afterwards.
 */
#include "Core.DateTime.h"
#include "Core.Dialogs.h"
#include "Core.Transfer.h"
#include "General.OnlineUpdate.h"
#include "NetTestUtil.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Upper bound on each wait for a check's outcome; when it runs out, RunCheck returns -1 instead of
// an outcome code.
constexpr int kWaitMs = 60000;

// A local HTTPS server publishing a version file, and a checker pointed at it.
class OnlineUpdateCheck : public testing::Test {
protected:
    // Both hooks are process-wide, so the fixed clock and the test CA file would otherwise leak
    // into later tests.
    void TearDown() override {
        SetClockForTesting(nullptr);
        SetTransferCAFileForTesting(QString());
    }

    // Empty on success, else why the server cannot run here.
    QString Serve(int status, const QString& body) {
        // The preconditions are tried in order, and the first one that fails becomes the reason
        // the test skips.
        if (QString reason = ProgramsCannotStart(); !reason.isEmpty())
            return reason;
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            return QStringLiteral("openssl is not installed");
        if (QString error = fCertificates.Make(); !error.isEmpty())
            return error;
        SetTransferCAFileForTesting(fCertificates.CAFile());
        // The script answers every request with this status and body, stores each request as a
        // JSON file, and reports its port on its first output line.
        return fServer.Start("http_server.py",
                             {"--status", QString::number(status), "--reply", body, "--cert",
                              fCertificates.CertFile(), "--key", fCertificates.KeyFile()});
    }

    std::unique_ptr<TOnlineUpdate> NewChecker() {
        // The version URL takes the port the server reported; AreComparedAndShown expects the
        // checker to add ver and random query parameters to it.
        auto checker = std::make_unique<TOnlineUpdate>(
            QStringLiteral("https://127.0.0.1:%1/products/velquar/version.txt").arg(fServer.Port()),
            QStringLiteral("https://127.0.0.1/products/velquar/?from=nver"));
        // A fixed local version, so a body of "2.2.0" counts as newer and "2.1.0" as equal.
        checker->LocalVersion = [] {
            return QStringLiteral("2.1.0");
        };
        // Records each (local, remote) pair of NewVersionFound, so tests can count dialogs without
        // any window.
        QObject::connect(checker.get(), &TOnlineUpdate::NewVersionFound,
                         [this](const QString& local, const QString& remote) {
                             fDialogs << QStringList{local, remote};
                         });
        // Counted because OnChecked is expected only for automatic checks: once in
        // AutomaticChecksRunEveryEightDaysSilently, never in ASilentCheckStillShowsANewVersion.
        checker->OnChecked = [this] {
            ++fOnChecked;
        };
        return checker;
    }

    // Runs a check and waits for its outcome.
    int RunCheck(TOnlineUpdate& checker, bool silent) {
        // The spy is made before Check, so an outcome emitted during Check itself is still caught.
        QSignalSpy finished(&checker, &TOnlineUpdate::CheckFinished);
        checker.Check(silent);
        if (!finished.wait(kWaitMs))
            return -1;
        // The first argument of the first emission is the TUpdateCheckResult, carried as an int.
        return finished.first().first().toInt();
    }

    // A silent check and, while it runs, one the user asked for; the number of outcomes.
    qsizetype RunOverlappingChecks(TOnlineUpdate& checker) {
        QSignalSpy finished(&checker, &TOnlineUpdate::CheckFinished);
        checker.Check(true);
        checker.Check(false);
        // Both checks start before any waiting, so the second one begins while the first is still
        // running.
        if (!QTest::qWaitFor([&] { return finished.size() >= 2; }, kWaitMs))
            return finished.size();
        // After two outcomes it waits a little longer, so a surplus third emission would show up
        // in the count.
        QTest::qWait(300);
        return finished.size();
    }

    TTestCertificates fCertificates;
    TTestServer fServer;
    TRecordingMessageSink fSink;
    // Declared after fSink because members are built in declaration order and the scope holds a
    // reference to the sink.
    TMessageSinkScope fSinkScope{fSink};
    QList<QStringList> fDialogs;
    int fOnChecked = 0;
};

struct TReplyCase {
    const char* name;
    int status;
    const char* body;
    // The outcome code that RunCheck should return for this reply.
    TUpdateCheckResult result;
    // The box of a check that is not silent; empty: the update dialog.
    const char* message;
};

// Lets gtest print a case by its name instead of by its bytes.
std::ostream& operator<<(std::ostream& out, const TReplyCase& c) {
    return out << c.name;
}

class VersionReplies : public OnlineUpdateCheck, public testing::WithParamInterface<TReplyCase> {};

TEST_P(VersionReplies, AreComparedAndShown) {
    if (QString missing = Serve(GetParam().status, QString::fromUtf8(GetParam().body));
        !missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    auto checker = NewChecker();
    EXPECT_EQ(RunCheck(*checker, false), GetParam().result);
    const QString message = QString::fromUtf8(GetParam().message);
    // An empty message means a new version: exactly one dialog with local "2.1.0" and remote
    // "2.2.0", and no message box.
    if (message.isEmpty()) {
        ASSERT_EQ(fDialogs.size(), 1);
        EXPECT_EQ(fDialogs.first(), (QStringList{"2.1.0", "2.2.0"}));
        EXPECT_TRUE(fSink.Messages.isEmpty());
    } else {
        EXPECT_TRUE(fDialogs.isEmpty());
        ASSERT_EQ(fSink.Messages.size(), 1);
        EXPECT_EQ(fSink.Messages.first().Text, message);
    }
    // Exactly one request must have reached the server, and its query names the local version.
    const QString path = fServer.Single().value("path").toString();
    EXPECT_TRUE(path.startsWith("/products/velquar/version.txt?ver=2.1.0&random="))
        << path.toStdString();
}

const char* const kUpToDate =
    "No new version is available at this time. You are using the latest version.";
const char* const kRemoteError = "Unable to read remote version information";

// A version body does not help when the status is not 200 (Not_found). An empty or blank body is a
// remote error, while a trailing line break still compares equal.
INSTANTIATE_TEST_SUITE_P(
    Server, VersionReplies,
    testing::Values(TReplyCase{"Newer", 200, "2.2.0", ucNewVersion, ""},
                    TReplyCase{"Equal", 200, "2.1.0", ucUpToDate, kUpToDate},
                    TReplyCase{"Equal_with_line_break", 200, "2.1.0\\r\\n", ucUpToDate, kUpToDate},
                    TReplyCase{"Not_found", 404, "2.2.0", ucRemoteError, kRemoteError},
                    TReplyCase{"Server_error", 500, "", ucRemoteError, kRemoteError},
                    TReplyCase{"Empty_reply", 200, "", ucRemoteError, kRemoteError},
                    TReplyCase{"Blank_reply", 200, " \\n", ucRemoteError, kRemoteError}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Any difference counts as a new version except one only in ASCII letter case, so "RC" equals "rc"
// but "Ä" and "ä" differ.
TEST(OnlineUpdate, AnyDifferenceButTheCaseOfAToZIsANewVersion) {
    EXPECT_EQ(TOnlineUpdate::CompareVersions("2.1.0", "2.0.9"), ucNewVersion);
    EXPECT_EQ(TOnlineUpdate::CompareVersions("2.1.0-RC", "2.1.0-rc"), ucUpToDate);
    EXPECT_EQ(TOnlineUpdate::CompareVersions(QStringLiteral("Ä"), QStringLiteral("ä")),
              ucNewVersion);
}

TEST_F(OnlineUpdateCheck, AnUntrustedServerIsARemoteError) {
    if (QString missing = Serve(200, "2.1.0"); !missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    // Replaces the CA that Serve set with a missing file, so the server certificate cannot be
    // verified.
    SetTransferCAFileForTesting(QStringLiteral("/nonexistent/ca.pem"));
    auto checker = NewChecker();
    EXPECT_EQ(RunCheck(*checker, false), ucRemoteError);
}

TEST_F(OnlineUpdateCheck, AMissingLocalVersionIsALocalError) {
    if (QString missing = Serve(200, "2.1.0"); !missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    auto checker = NewChecker();
    // An empty local version makes the check fail locally, with its own message.
    checker->LocalVersion = [] {
        return QString();
    };
    EXPECT_EQ(RunCheck(*checker, false), ucLocalError);
    ASSERT_EQ(fSink.Messages.size(), 1);
    EXPECT_EQ(fSink.Messages.first().Text, "Unable to read local version information");
}

TEST_F(OnlineUpdateCheck, AutomaticChecksRunEveryEightDaysSilently) {
    if (QString missing = Serve(404, ""); !missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    // A fixed clock makes Today() and the day arithmetic below the same on every run.
    const QDateTime now(QDate(2026, 12, 14), QTime(10, 0));
    SetClockForTesting([now] { return now; });
    const int32_t today = int32_t(Today());
    auto checker = NewChecker();
    QSignalSpy finished(checker.get(), &TOnlineUpdate::CheckFinished);

    // Seven days since the last check is too soon, and with automatic checks off even thirty days
    // start nothing.
    checker->SetAutoCheck(true, today - 7);
    checker->AutoCheck();
    checker->SetAutoCheck(false, today - 30);
    checker->AutoCheck();
    // Gives any wrongly started check time to reach the server or emit, before asserting that none
    // did.
    QTest::qWait(300);
    EXPECT_EQ(finished.size(), 0);
    EXPECT_TRUE(fServer.Received().isEmpty());

    // Eight days is the first interval long enough to check.
    checker->SetAutoCheck(true, today - 8);
    checker->AutoCheck();
    ASSERT_TRUE(finished.wait(kWaitMs));
    EXPECT_EQ(finished.first().first().toInt(), ucRemoteError);
    EXPECT_TRUE(fSink.Messages.isEmpty()) << "a silent check shows no error";
    // LastCheck becomes today even though the server answered 404.
    EXPECT_EQ(checker->LastCheck(), today) << "the day is recorded whatever the outcome";
    EXPECT_EQ(fOnChecked, 1);
}

TEST_F(OnlineUpdateCheck, ASilentCheckStillShowsANewVersion) {
    if (QString missing = Serve(200, "2.2.0"); !missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    auto checker = NewChecker();
    EXPECT_EQ(RunCheck(*checker, true), ucNewVersion);
    EXPECT_EQ(fDialogs.size(), 1);
    // Automatic checks were never switched on here, so OnChecked must not run.
    EXPECT_EQ(fOnChecked, 0) << "told only while automatic checks are on";
}

// A check asked for while another runs goes its own way: both ask the server and each shows
// its outcome as its own silent flag says.
struct TOverlapCase {
    // Each case gives the server reply, the expected number of dialogs, and the message texts
    // expected from both checks together.
    const char* name;
    int status;
    const char* body;
    qsizetype dialogs;
    QStringList messages;
};

std::ostream& operator<<(std::ostream& out, const TOverlapCase& c) {
    return out << c.name;
}

class OverlappingChecks : public OnlineUpdateCheck,
                          public testing::WithParamInterface<TOverlapCase> {};

TEST_P(OverlappingChecks, EachCompleteOnTheirOwn) {
    if (QString missing = Serve(GetParam().status, QString::fromUtf8(GetParam().body));
        !missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    auto checker = NewChecker();
    // Both checks must finish and both must reach the server, so the second is not folded into the
    // first.
    EXPECT_EQ(RunOverlappingChecks(*checker), 2);
    EXPECT_EQ(fServer.Received().size(), 2);
    EXPECT_EQ(fDialogs.size(), GetParam().dialogs);
    QStringList messages;
    for (const auto& message : fSink.Messages)
        messages << message.Text;
    EXPECT_EQ(messages, GetParam().messages);
}

// A new version opens a dialog for each check, even the silent one. A 404 gives one message, from
// the check that is not silent.
INSTANTIATE_TEST_SUITE_P(
    Replies, OverlappingChecks,
    testing::Values(TOverlapCase{"NewVersion", 200, "2.2.0", 2, {}},
                    TOverlapCase{"NotFound", 404, "", 0, {QString::fromUtf8(kRemoteError)}}),
    [](const auto& c) { return std::string(c.param.name); });

// Empty URLs need no server: the silent check stays quiet, while the one the user asked for
// explains why nothing happens.
TEST_F(OnlineUpdateCheck, WithoutAVersionFileTheCommandSaysItIsNotConfigured) {
    TOnlineUpdate checker({}, {});
    checker.Check(true);
    EXPECT_TRUE(fSink.Messages.isEmpty());
    checker.Check(false);
    ASSERT_EQ(fSink.Messages.size(), 1);
    EXPECT_EQ(fSink.Messages.first().Text, "Checking for updates is not configured in this build");
}

} // namespace
