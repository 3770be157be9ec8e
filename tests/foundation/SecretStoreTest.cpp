// The desktop secret store against a real secret service: a private D-Bus session with
// gnome-keyring-daemon, its keyrings in a temporary directory.
#include "Core.SecretStore.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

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

class DesktopSecretStore : public ::testing::Test {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty() ||
            QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty())
            GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed";
        QFile config(home.filePath("bus.conf"));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(kBusConfig);
        config.close();
        bus.start("dbus-daemon",
                  {"--config-file=" + config.fileName(), "--nofork", "--print-address=1"});
        QString address = FirstLine(bus, 10000);
        if (address.isEmpty())
            GTEST_SKIP() << "no D-Bus session could be started";
        // libsecret connects to the session bus of this process on its first call.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        env.insert("HOME", home.path());
        env.insert("XDG_DATA_HOME", home.path() + "/data");
        env.insert("XDG_RUNTIME_DIR", home.path());
        keyring.setProcessEnvironment(env);
        keyring.start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
        if (!keyring.waitForStarted(5000))
            GTEST_SKIP() << "gnome-keyring-daemon could not be started";
        keyring.write("test-password");
        keyring.waitForBytesWritten(5000);
        keyring.closeWriteChannel();
        if (!WaitForService())
            GTEST_SKIP() << "the secret service did not come up: " << lastError.toStdString()
                         << keyring.readAllStandardError().toStdString()
                         << keyring.readAllStandardOutput().toStdString();
    }
    void TearDown() override {
        for (QProcess* process : {&keyring, &bus}) {
            process->terminate();
            if (!process->waitForFinished(3000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
    }

    // The service is ready once the daemon has made the login keyring and answers on the bus.
    bool Ready() {
        if (!QFile::exists(home.filePath("data/keyrings/login.keyring")))
            return false;
        try {
            store->Read("probe");
            return true;
        } catch (const ESecretStoreError& e) {
            lastError = e.Message();
            return false;
        }
    }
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
    std::unique_ptr<TSecretStore> store = NewDesktopSecretStore();
};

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

TEST(DesktopSecretStoreMissing, UnreachableBusRaises) {
    QTemporaryDir empty;
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + empty.path().toUtf8() + "/no-bus");
    auto store = NewDesktopSecretStore();
    EXPECT_THROW(store->Read("SmtpPass"), ESecretStoreError);
    EXPECT_THROW(store->Write("SmtpPass", "x"), ESecretStoreError);
}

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

// A store that waits, as one with an unlock prompt open does, until it is cancelled.
class PromptingStore final : public TSecretStore {
public:
    std::optional<QString> Read(const QString&) override {
        Wait();
        return QStringLiteral("late");
    }
    void Write(const QString&, const QString&) override { Wait(); }
    void Cancel() override {
        std::lock_guard lock(fMutex);
        fCancelled = true;
        fCondition.notify_all();
    }
    std::atomic<int> Calls{0};

private:
    void Wait() {
        ++Calls;
        std::unique_lock lock(fMutex);
        fCondition.wait(lock, [this] { return fCancelled; });
        throw ESecretStoreError(QStringLiteral("cancelled"));
    }
    std::mutex fMutex;
    std::condition_variable fCondition;
    bool fCancelled = false;
};

TEST(TimedSecretStore, AStoreThatWaitsForTheUserNeverHoldsUpTheCaller) {
    auto inner = std::make_shared<PromptingStore>();
    QElapsedTimer timer;
    timer.start();
    {
        TTimedSecretStore store(inner, 100);
        EXPECT_THROW(store.Read("SmtpPass"), ESecretStoreError);
        EXPECT_LT(timer.elapsed(), 2000);
        // While the prompt is open, further calls fail at once instead of queueing.
        timer.restart();
        EXPECT_THROW(store.Write("SmtpPass", "x"), ESecretStoreError);
        EXPECT_LT(timer.elapsed(), 50);
        EXPECT_EQ(inner->Calls.load(), 1);
    } // cancels the waiting call and returns
}

TEST(TimedSecretStore, AnswersInTimeArePassedOn) {
    auto inner = std::make_shared<TMemorySecretStore>();
    TTimedSecretStore store(inner, 5000);
    store.Write("SmtpPass", "s3cret");
    EXPECT_EQ(store.Read("SmtpPass"), QString("s3cret"));
    inner->Available = false;
    EXPECT_THROW(store.Read("SmtpPass"), ESecretStoreError);
}

} // namespace
