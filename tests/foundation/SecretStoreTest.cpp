// The desktop secret store against real secret services on a private D-Bus session:
// gnome-keyring-daemon with its keyrings in a temporary directory, and one that never
// answers; and the worker that keeps the user-interface thread from waiting for them.
#include "Core.DB.h"
#include "Core.Lang.h"
#include "Core.SecretStore.h"
#include "Core.Settings.h"
#include "FixedSettingsSources.h"
#include "PromptingSecretStore.h"
#include "SystemSupport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Waits in steps of up to 50 ms until a whole line is buffered or `ms` has passed, then returns
// that line trimmed. If no line came in time, readLine has nothing to give and the result is
// empty.
QString FirstLine(QProcess& process, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!process.canReadLine() && timer.elapsed() < ms)
        process.waitForReadyRead(50);
    return QString::fromUtf8(process.readLine()).trimmed();
}

// A session bus without service activation, so that only the daemon started here can serve
// the secrets (an activated one would use the real home directory).
const char kBusConfig[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Starts a private session bus and points this process's libsecret at it; an empty
// address when it could not be started.
QString StartPrivateBus(QProcess& bus, const QTemporaryDir& home) {
    // Callers skip the test on an empty address, so a missing dbus-daemon skips the test rather
    // than failing it.
    if (QStandardPaths::findExecutable("dbus-daemon").isEmpty())
        return {};
    QFile config(home.filePath("bus.conf"));
    if (!config.open(QIODevice::WriteOnly))
        return {};
    config.write(kBusConfig);
    config.close();
    // With --nofork the daemon stays a child that Stop can end. --print-address=1 writes the bus
    // address to standard output, and FirstLine waits up to 10 s for it.
    bus.start("dbus-daemon",
              {"--config-file=" + config.fileName(), "--nofork", "--print-address=1"});
    QString address = FirstLine(bus, 10000);
    // libsecret connects to the session bus of this process on its first call.
    if (!address.isEmpty())
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    return address;
}

// Asks the process to end, and kills it only if it is still running after 3 s. The second wait
// lets the kill finish before the QProcess is destroyed.
void Stop(QProcess& process) {
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

// Settings on a usage database in `dir`, with the desktop's secret store, whose calls wait
// at most `timeoutMs`.
TSettingsSources DesktopSources(int timeoutMs, QStringList& notices) {
    // Each notice the settings raise is appended to `notices`. The lambda holds it by reference,
    // so the list must outlive the returned sources.
    TSettingsSources sources = FixedSettingsSources(NewDesktopSecretStore());
    sources.SecretStoreTimeoutMs = timeoutMs;
    sources.Notice = [&notices](const QString& text) {
        notices << text;
    };
    return sources;
}

void StoreOldPassword(TVelquarDB& db, const QString& password) {
    // Under the database lock, writes the password in the clear as a CONFIG row, the form the
    // settings are expected to move into the secret store.
    TDBLock lock(db);
    db.ExecSQL("INSERT OR REPLACE INTO CONFIG VALUES ('SmtpPass', '" + password + "')");
}

// Gives nullopt when there is no SmtpPass row, so tests can tell a deleted row from one holding an
// empty text.
std::optional<QString> OldPassword(TVelquarDB& db) {
    TDBLock lock(db);
    std::optional<QString> value;
    db.WithStatement("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'SmtpPass'", [&] {
        if (db.Next())
            value = db.FieldAsString(0);
    });
    return value;
}

bool Settle(const TSettings& settings) {
    // qWaitFor runs the event loop while it polls, and that is how the worker's answers reach the
    // settings. The result is false if the worker is still busy after 10 s.
    return QTest::qWaitFor([&] { return !settings.SecretStoreBusy(); }, 10000);
}

class DesktopSecretStore : public ::testing::Test {
protected:
    // The bus comes first because the keyring daemon needs its address. HOME and the XDG
    // directories point into the temporary directory, so the real keyrings are never read or
    // changed.
    void SetUp() override {
        VQ_SKIP_IF_MISSING(ProgramsCannotStart());
        if (QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty())
            GTEST_SKIP() << "gnome-keyring-daemon is not installed";
        QString address = StartPrivateBus(bus, home);
        if (address.isEmpty())
            GTEST_SKIP() << "no D-Bus session could be started";

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        env.insert("HOME", home.path());
        env.insert("XDG_DATA_HOME", home.path() + "/data");
        env.insert("XDG_RUNTIME_DIR", home.path());
        keyring.setProcessEnvironment(env);
        // With --unlock the daemon reads the unlock password from standard input. Closing the
        // write channel afterwards ends that input.
        keyring.start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
        if (!keyring.waitForStarted(5000))
            GTEST_SKIP() << "gnome-keyring-daemon could not be started";
        keyring.write("test-password");
        keyring.waitForBytesWritten(5000);
        keyring.closeWriteChannel();
        // The skip message carries the last store error and the daemon's output, to show why the
        // service never came up.
        if (!WaitForService())
            GTEST_SKIP() << "the secret service did not come up: " << lastError.toStdString()
                         << keyring.readAllStandardError().toStdString()
                         << keyring.readAllStandardOutput().toStdString();
    }
    // The keyring daemon is a client of the private bus, so it is stopped before the bus.
    void TearDown() override {
        Stop(keyring);
        Stop(bus);
    }

    // The service is ready once the daemon has made the login keyring and answers on the bus.
    bool Ready() {
        if (!QFile::exists(home.filePath("data/keyrings/login.keyring")))
            return false;
        try {
            // A read of a key that is never written: any answer, even nullopt, shows the service
            // is serving. An ESecretStoreError keeps its message for the skip reason.
            store->Read("probe");
            return true;
        } catch (const ESecretStoreError& e) {
            lastError = e.Message();
            return false;
        }
    }
    // Polls Ready every 100 ms and gives up once more than 10 s have passed.
    bool WaitForService() {
        QElapsedTimer timer;
        timer.start();
        while (!Ready()) {
            if (timer.elapsed() > 10000)
                return false;
            QThread::msleep(100);
        }
        return true;
    }

    QTemporaryDir home;
    QProcess bus, keyring;
    QString lastError;
    // Made before SetUp sets DBUS_SESSION_BUS_ADDRESS. Its first call, the probe in Ready, comes
    // after that, and that call is what binds it to the private bus.
    std::unique_ptr<TSecretStore> store = NewDesktopSecretStore();
};

// Writing the empty string removes the item, so the read afterwards gives nullopt and not "".
// Non-ASCII text and a trailing space come back unchanged, and the "Other" item survives every
// change to "SmtpPass".
TEST_F(DesktopSecretStore, StoresReplacesAndRemovesItems) {
    EXPECT_EQ(store->Read("SmtpPass"), std::nullopt);
    store->Write("SmtpPass", "first");
    store->Write("Other", "untouched");
    EXPECT_EQ(store->Read("SmtpPass"), "first");
    store->Write("SmtpPass", "ünïcode & spaces ");
    EXPECT_EQ(store->Read("SmtpPass"), "ünïcode & spaces ");
    store->Write("SmtpPass", "");
    EXPECT_EQ(store->Read("SmtpPass"), std::nullopt);
    EXPECT_EQ(store->Read("Other"), "untouched");
}

// Load reads the old row at once, so SmtpPass has its value before Settle. Copying it into the
// keyring and deleting the row happen on the worker, so both are checked only after Settle. After
// a later save the row must still be absent, and no notice may have been raised.
TEST_F(DesktopSecretStore, AnOldRowMovesIntoTheKeyringAndIsDeletedOnceItIsThere) {
    TVelquarDB db(home.path());
    StoreOldPassword(db, "from-an-earlier-version");
    QStringList notices;
    TSettings settings(DesktopSources(10000, notices));
    settings.Load(db);
    EXPECT_EQ(settings.SmtpPass, "from-an-earlier-version");
    ASSERT_TRUE(Settle(settings));
    EXPECT_EQ(store->Read("SmtpPass"), "from-an-earlier-version");
    EXPECT_EQ(OldPassword(db), std::nullopt);

    settings.Modify([](TSettingsValues& v) { v.SmtpPass = "changed"; });
    settings.Save(db);
    ASSERT_TRUE(Settle(settings));
    EXPECT_EQ(store->Read("SmtpPass"), "changed");
    EXPECT_EQ(OldPassword(db), std::nullopt) << "never in the clear";
    EXPECT_TRUE(notices.isEmpty());
}

// A secret service that takes every call and answers none, as one does while its unlock
// prompt waits for the user: its object lives on a thread that never runs.
class SilentSecretService : public ::testing::Test {
protected:
    // The object is moved to a thread that is never started before it is exported. Calls to it
    // therefore queue and are never answered, and each client call runs until its own time-out.
    void SetUp() override {
        VQ_SKIP_IF_MISSING(ProgramsCannotStart());
        QString address = StartPrivateBus(bus, home);
        if (address.isEmpty())
            GTEST_SKIP() << "no D-Bus session could be started";
        silent.moveToThread(&neverStarted);
        // A named connection apart from the process's default session bus, so TearDown can close
        // exactly this one by name.
        QDBusConnection connection = QDBusConnection::connectToBus(address, kConnection);
        ASSERT_TRUE(connection.isConnected());
        ASSERT_TRUE(connection.registerObject("/org/freedesktop/secrets", &silent,
                                              QDBusConnection::ExportAllContents));
        ASSERT_TRUE(connection.registerService("org.freedesktop.secrets"));
    }
    void TearDown() override {
        QDBusConnection::disconnectFromBus(kConnection);
        Stop(bus);
    }

    static constexpr const char* kConnection = "silent-secret-service";
    QTemporaryDir home;
    QProcess bus;
    QThread neverStarted;
    QObject silent;
};

// Load and Save must return in under half the time-out, with the store calls left to the worker.
// The read at load and the write at save each wait their full time-out in turn, so settling takes
// at least 2 × 1000 = 2000 ms. Meanwhile a 10 ms ticker must count at least 20 ticks. The typed
// password stays for the session, and the old row stays because the store never accepted the
// password.
TEST_F(SilentSecretService, StartUpAndSavingGoOnWhileTheServiceDoesNotAnswer) {
    TVelquarDB db(home.path());
    StoreOldPassword(db, "old");
    QStringList notices;
    constexpr int kTimeoutMs = 1000;
    TSettings settings(DesktopSources(kTimeoutMs, notices));
    Language(); // made once per process, not part of what is timed
    QElapsedTimer timer;
    timer.start();
    settings.Load(db);
    settings.Modify([](TSettingsValues& v) { v.SmtpPass = "typed"; });
    settings.Save(db);
    EXPECT_LT(timer.elapsed(), kTimeoutMs / 2) << "the user-interface thread waited";

    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    ASSERT_TRUE(Settle(settings));
    EXPECT_GE(timer.elapsed(), 2 * kTimeoutMs) << "both calls waited for their time-out";
    EXPECT_GE(ticks, 20) << "the event loop ran while the service was asked";
    EXPECT_EQ(settings.SmtpPass, "typed");
    EXPECT_EQ(OldPassword(db), "old") << "kept until the store accepted the password";
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0].contains("did not answer in time")) << notices[0].toStdString();
}

TEST(DesktopSecretStoreMissing, UnreachableBusRaises) {
    QTemporaryDir empty;
    // Points the session address at a socket path in an empty directory, where nothing listens.
    // qputenv changes it for the whole process.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + empty.path().toUtf8() + "/no-bus");
    auto store = NewDesktopSecretStore();
    EXPECT_THROW(store->Read("SmtpPass"), ESecretStoreError);
    EXPECT_THROW(store->Write("SmtpPass", "x"), ESecretStoreError);
}

// An empty write removes the item. Once Available is false, both Read and Write throw.
TEST(MemorySecretStore, KeepsItemsUntilUnavailable) {
    TMemorySecretStore store;
    store.Write("a", "1");
    EXPECT_EQ(store.Read("a"), "1");
    store.Write("a", "");
    EXPECT_EQ(store.Read("a"), std::nullopt);
    store.Available = false;
    EXPECT_THROW(store.Read("a"), ESecretStoreError);
    EXPECT_THROW(store.Write("a", "2"), ESecretStoreError);
}

TEST(AsyncSecretStore, AStoreThatWaitsForTheUserNeverHoldsUpTheCaller) {
    auto prompting = std::make_shared<PromptingSecretStore>();
    // The prompting store never answers within the 100 ms time-out. Run must return within 50 ms
    // with Busy true, and the answer delivered later carries the time-out text and no secret.
    TAsyncSecretStore store(prompting, 100);
    std::optional<TSecretResult> answer;
    QElapsedTimer timer;
    timer.start();
    store.Run([](TSecretStore& s) { return s.Read("SmtpPass"); },
              [&](const TSecretResult& result) { answer = result; });
    EXPECT_LT(timer.elapsed(), 50);
    EXPECT_TRUE(store.Busy());
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 5000));
    EXPECT_FALSE(store.Busy());
    EXPECT_EQ(answer->Error, "The secret store did not answer in time");
    EXPECT_EQ(answer->Secret, std::nullopt);
}

TEST(AsyncSecretStore, AnswersComeBackOnTheCallersThreadInTheOrderAsked) {
    auto memory = std::make_shared<TMemorySecretStore>();
    TAsyncSecretStore store(memory, 5000);
    QStringList answers;
    auto collect = [&](const TSecretResult& result) {
        EXPECT_EQ(QThread::currentThread(), qApp->thread());
        answers << result.Error.value_or(result.Secret.value_or("<none>"));
    };
    auto write = [](const QString& secret) {
        return [secret](TSecretStore& s) {
            s.Write("SmtpPass", secret);
            return std::optional<QString>();
        };
    };
    auto read = [](TSecretStore& s) {
        return s.Read("SmtpPass");
    };
    store.Run(read, collect);
    store.Run(write("first"), collect);
    store.Run(read, collect);
    store.Run(write("second"), collect);
    store.Run(read, collect);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.Busy(); }, 5000));
    EXPECT_EQ(answers, QStringList({"<none>", "<none>", "first", "<none>", "second"}));

    memory->Available = false;
    store.Run(read, collect);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.Busy(); }, 5000));
    EXPECT_EQ(answers.last(), "The secret store is not available");
}

TEST(AsyncSecretStore, WithoutAStoreEveryCallFails) {
    // With a null store, the call still answers through the callback, and it answers with an
    // error.
    TAsyncSecretStore store(nullptr, 5000);
    std::optional<TSecretResult> answer;
    store.Run([](TSecretStore& s) { return s.Read("SmtpPass"); },
              [&](const TSecretResult& result) { answer = result; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 5000));
    EXPECT_TRUE(answer->Error.has_value());
}

// The store is destroyed before the event loop runs, so its queued answer must be dropped;
// processEvents afterwards must not reach the callback.
TEST(AsyncSecretStore, AnswersNotYetTakenInAreDroppedWithTheStore) {
    bool called = false;
    {
        TAsyncSecretStore store(std::make_shared<TMemorySecretStore>(), 5000);
        store.Run([](TSecretStore& s) { return s.Read("SmtpPass"); },
                  [&](const TSecretResult&) { called = true; });
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

} // namespace
