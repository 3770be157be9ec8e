#pragma once

// Base of the tests that run on two network namespaces made by the test (fA and fB, deleted
// again in TearDown). SetUp skips without root or the ip program; a subclass's SetUp calls
// it first and returns when IsSkipped().
#include "TestNamespaces.h"

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <gtest/gtest.h>

#include <optional>
#include <unistd.h>

class NetNamespaceTest : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "creating network namespaces needs root";
        fIp = QStandardPaths::findExecutable(QStringLiteral("ip"),
                                             {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
        if (fIp.isEmpty())
            GTEST_SKIP() << "the ip program (iproute2) is missing";
        for (QString* ns : {&fA, &fB}) {
            *ns =
                TestNamespaceName(ns == &fA ? QStringLiteral("vqns-a") : QStringLiteral("vqns-b"));
            if (!Ip({"netns", "add", *ns}))
                GTEST_SKIP() << "cannot create a network namespace: " << fError.toStdString();
            fCreated << *ns;
        }
    }

    void TearDown() override {
        for (const QString& ns : fCreated)
            Ip({"netns", "delete", ns});
    }

    // Runs ip; its output, or nothing with fError set.
    std::optional<QByteArray> Ip(const QStringList& arguments) { return Run(fIp, arguments); }

    std::optional<QByteArray> Run(const QString& program, const QStringList& arguments) {
        QProcess process;
        process.start(program, arguments);
        if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            fError = QString::fromLocal8Bit(process.readAllStandardError()) + process.errorString();
            return std::nullopt;
        }
        return process.readAllStandardOutput();
    }

    // Runs each ip command, failing the test at the first that fails.
    void IpAll(const QList<QStringList>& commands) {
        for (const QStringList& command : commands)
            ASSERT_TRUE(Ip(command))
                << command.join(' ').toStdString() << ": " << fError.toStdString();
    }

    QString fIp, fA, fB, fError;
    QStringList fCreated;
};
