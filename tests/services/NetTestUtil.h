#pragma once

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "SystemSupport.h"

// Debian's Python, which carries python3-aiosmtpd (a PATH python may be another one).
inline const QString kSystemPython = QStringLiteral("/usr/bin/python3");

inline QString TestScript(const char* name) {
    return QStringLiteral(VQ_SERVICES_TEST_DIR "/") + QLatin1String(name);
}

// Why the peers of the network tests cannot run here; empty when they can.
inline QString MissingTestPeers() {
    if (QString reason = ProgramsCannotStart(); !reason.isEmpty())
        return reason;
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        return QStringLiteral("openssl is not installed");
    if (QProcess::execute(kSystemPython, {QStringLiteral("-c"), QStringLiteral("import aiosmtpd")}))
        return QStringLiteral("python3-aiosmtpd is not installed");
    return {};
}

// A test CA and a certificate it signed for localhost and 127.0.0.1, made with openssl.
class TTestCertificates {
public:
    // Empty on success, else the reason.
    QString Make() {
        if (!fDir.isValid())
            return QStringLiteral("no temporary folder");
        QString conf = Path("server.ext");
        QFile ext(conf);
        if (!ext.open(QIODevice::WriteOnly) ||
            ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n") < 0)
            return QStringLiteral("cannot write ") + conf;
        ext.close();
        const QList<QStringList> steps = {
            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
             "/CN=Velquar Test CA", "-keyout", Path("ca.key"), "-out", CAFile()},
            {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", KeyFile(),
             "-out", Path("server.csr")},
            {"x509", "-req", "-in", Path("server.csr"), "-CA", CAFile(), "-CAkey", Path("ca.key"),
             "-CAcreateserial", "-days", "2", "-extfile", conf, "-out", CertFile()},
        };
        for (const QStringList& step : steps) {
            QProcess openssl;
            openssl.start(QStringLiteral("openssl"), step);
            if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
                return QStringLiteral("openssl failed: ") + openssl.readAllStandardError();
        }
        return {};
    }
    QString CAFile() const { return Path("ca.pem"); }
    QString CertFile() const { return Path("server.pem"); }
    QString KeyFile() const { return Path("server.key"); }

private:
    QString Path(const char* name) const { return fDir.filePath(QLatin1String(name)); }

    QTemporaryDir fDir;
};

// A Python server script on a free loopback port that stores what it receives as JSON
// files, one per request, numbered in order.
class TTestServer {
public:
    ~TTestServer() {
        fProcess.kill();
        fProcess.waitForFinished(5000);
    }

    // Starts the script with the arguments after "--dir"; empty on success, else why not.
    QString Start(const char* script, const QStringList& arguments) {
        fProcess.start(kSystemPython,
                       QStringList{TestScript(script), QStringLiteral("--dir"), fDir.path()} +
                           arguments);
        if (!fProcess.waitForStarted(10000))
            return QStringLiteral("cannot start ") + QLatin1String(script);
        while (!fProcess.canReadLine() && fProcess.waitForReadyRead(10000)) {
        }
        QByteArray line = fProcess.readLine().trimmed();
        if (!line.startsWith("PORT "))
            return QLatin1String(script) + QStringLiteral(" did not start: ") +
                   fProcess.readAllStandardError();
        fPort = line.mid(5).toInt();
        return {};
    }
    int Port() const { return fPort; }
    // The requests received so far.
    QList<QJsonObject> Received() const {
        QList<QJsonObject> records;
        const QStringList names =
            QDir(fDir.path()).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
        for (const QString& name : names) {
            QFile file(fDir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                records << QJsonDocument::fromJson(file.readAll()).object();
        }
        return records;
    }
    // The only request received (empty when there is not exactly one).
    QJsonObject Single() const {
        QList<QJsonObject> records = Received();
        return records.size() == 1 ? records.front() : QJsonObject();
    }

private:
    QTemporaryDir fDir;
    QProcess fProcess;
    int fPort = 0;
};
