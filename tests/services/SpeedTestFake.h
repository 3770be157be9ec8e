/*
 * Starts a local HTTPS speed-test service for tests and points the client's configuration at it.
 * The constructor makes a CA of its own and a server certificate signed by it with the openssl
 * command line, in a temporary directory. It then writes the caller's JSON settings, plus the
 * certificate, key and log paths, to config.json and runs the python script on it. The script's
 * first line of output is taken as its port, which Config and QuickRunConfig put into the base
 * URL. Any setup step that fails leaves its cause in Reason so callers can skip, and Requests
 * reads back the logged requests.
 */
#pragma once

// The local speed-test service for tests: a test CA and server certificate made with openssl
// and the fake HTTPS server of speedtest_fake.py on 127.0.0.1.

#include "Core.SpeedTest.h"
#include "SystemSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

// Runs the event loop until the condition holds or the time-out passes.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 60000) {
    // The loop processes events in slices of up to 20 ms with a 5 ms sleep between them, so queued
    // signals and timers of the code under test get to run on this thread.
    const uint64_t deadline = GetTickCount64() + timeoutMs;
    while (!condition() && GetTickCount64() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    // The condition is checked once more after the loop, so a condition that turned true during
    // the last slice still counts as success.
    return condition();
}

class TSpeedTestFake {
public:
    // Empty when the fake could not be started; the reason says why.
    QString Reason;

    // The config is taken by value, so the paths inserted below never reach the caller's object.
    // Each failing step sets Reason and returns, which leaves fPort at 0.
    explicit TSpeedTestFake(QJsonObject config) {
        // Any non-empty answer from ProgramsCannotStart stops setup before the tools are even
        // looked for.
        if (Reason = ProgramsCannotStart(); !Reason.isEmpty())
            return;
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty()) {
            Reason = QStringLiteral("openssl and python3 are needed for the fake service");
            return;
        }
        if (!MakeCertificates())
            return;
        // The server gets the certificate and key signed by the test CA, and the log path that
        // Requests reads back later.
        config.insert(QStringLiteral("cert"), Path("server.pem"));
        config.insert(QStringLiteral("key"), Path("server.key"));
        config.insert(QStringLiteral("log"), Path("requests.log"));
        QFile file(Path("config.json"));
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(config).toJson()) < 0) {
            Reason = QStringLiteral("cannot write the fake's configuration");
            return;
        }
        file.close();
        // Runs python3 on the script named by VQ_SPEEDTEST_FAKE, with the configuration file just
        // written as its only argument.
        fServer.start(QStringLiteral("python3"),
                      {QStringLiteral(VQ_SPEEDTEST_FAKE), file.fileName()});
        // Waits up to 10 s for the first output. If none arrives, the server's error output is
        // appended to Reason so the skip message shows why.
        if (!fServer.waitForReadyRead(10000)) {
            Reason = QStringLiteral("the fake service did not start: ") +
                     QString::fromUtf8(fServer.readAllStandardError());
            return;
        }
        // The first stdout line is the port, for example "43817\n" gives 43817. A line that is not
        // a number gives 0.
        fPort = QString::fromLatin1(fServer.readLine()).trimmed().toInt();
    }

    // Kills the server and waits up to 5 s for it, so it does not outlive the test that made it.
    ~TSpeedTestFake() {
        fServer.kill();
        fServer.waitForFinished(5000);
    }

    // Trusts only the test CA's ca.pem and connects to the address that the server certificate's
    // subjectAltName names. Both time-outs are 5 s so that failures surface quickly in tests.
    TSpeedTestConfig Config() const {
        TSpeedTestConfig config;
        config.BaseURL = QStringLiteral("https://127.0.0.1:%1").arg(fPort);
        config.PingTarget = QStringLiteral("127.0.0.1");
        config.CAFile = Path("ca.pem");
        config.ConnectTimeoutSeconds = 5;
        config.StallTimeoutSeconds = 5;
        return config;
    }

    // A run of a few seconds: transfers of 2, 4 and 8 MiB at kQuickRate, the later ones over
    // one second even with the kernel's buffers, and
    // a ping that answers pingMs, or never when negative.
    TSpeedTestConfig QuickRunConfig(int pingMs = 12) const {
        // Caps transfers at 8 MiB, which is 8388608 bytes. The run test checks this as the last
        // download's size.
        TSpeedTestConfig config = Config();
        config.MaxTransferSize = 8 * 1024 * 1024;
        // Replaces the real ping. For example, pingMs -1 stores a reply of 0 and returns false,
        // which reports no answer.
        config.Ping = [pingMs](const QString&, uint32_t, uint32_t& reply) {
            reply = static_cast<uint32_t>(std::max(pingMs, 0));
            return pingMs >= 0;
        };
        return config;
    }
    // 4 MiB/s, which is 4194304 bytes per second. The run tests pass it to the fake as its "rate"
    // setting.
    static constexpr int kQuickRate = 4 * 1024 * 1024;

    // Every file of this fake, including certificates, keys, config and log, lives in the
    // temporary directory.
    QString Path(const char* name) const { return fDir.filePath(QLatin1String(name)); }

    // Returns one entry per non-empty log line. If the log does not exist, for example because no
    // request reached the server, the list is empty.
    QStringList Requests() const {
        QFile log(Path("requests.log"));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // A CA of its own that signed no server certificate of this fake.
    bool MakeStrangerCA(const QString& fileName) const {
        // Its key goes into the fake's directory and its certificate to fileName. Because it
        // signed nothing the server presents, verification against it must fail.
        return OpenSSL({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=Stranger CA", "-keyout", Path("stranger.key"), "-out", fileName});
    }

private:
    // Waits up to 30 s for openssl. A time-out or a non-zero exit code counts as failure, and
    // openssl's error output is stored in Reason even though the method is const.
    bool OpenSSL(const QStringList& arguments) const {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"), arguments);
        if (openssl.waitForFinished(30000) && openssl.exitCode() == 0)
            return true;
        const_cast<TSpeedTestFake*>(this)->Reason =
            QStringLiteral("openssl failed: ") + QString::fromUtf8(openssl.readAllStandardError());
        return false;
    }

    bool MakeCertificates() {
        QFile extensions(Path("server.ext"));
        if (!extensions.open(QIODevice::WriteOnly))
            return false;
        extensions.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
        extensions.close();
        return OpenSSL({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=Velquar Test CA", "-keyout", Path("ca.key"), "-out",
                        Path("ca.pem")}) &&
               OpenSSL({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                        Path("server.key"), "-out", Path("server.csr")}) &&
               OpenSSL({"x509", "-req", "-in", Path("server.csr"), "-CA", Path("ca.pem"), "-CAkey",
                        Path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
                        Path("server.ext"), "-out", Path("server.pem")});
    }

    // Declared before fServer, so it is destroyed after it. The server process is therefore gone
    // before its certificate and log files are removed.
    QTemporaryDir fDir;
    QProcess fServer;
    int fPort = 0;
};

// Builds the fake's /meta reply as compact JSON with the fields colo, clientIp and asOrganization.
inline QString MetaJson(const QString& colo = QStringLiteral("AMS"),
                        const QString& clientIp = QStringLiteral("198.51.100.7"),
                        const QString& isp = QStringLiteral("Example Net")) {
    QJsonObject meta{{"colo", colo}, {"clientIp", clientIp}, {"asOrganization", isp}};
    return QString::fromUtf8(QJsonDocument(meta).toJson(QJsonDocument::Compact));
}

// The second entry's code is written in lower case on purpose. The lookup test uses it to check
// that "AMS" matches "ams".
inline QString LocationsJson() {
    return QStringLiteral(R"([{"iata":"FRA","city":"Frankfurt","cca2":"DE"},)"
                          R"({"iata":"ams","city":"Amsterdam","cca2":"NL"}])");
}
