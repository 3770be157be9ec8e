/*
 * Tests the SMTP sender: SendMail and SendMailAsync against a real SMTP server on loopback, and
 * the address, header and host helpers without a server. The fixture starts the server script in
 * plain, STARTTLS or TLS mode; the server reports each accepted message as a JSON record of
 * envelope, headers, parts and raw text, which the tests read through Message and Part. The clock
 * is fixed and the mail counter reset around each test, because successful sends are limited per
 * clock hour and would otherwise count in the next test. A last test checks that FreeTaskThreads
 * ends a send waiting on a server that never answers.
 */
#include "Core.DateTime.h"
#include "Core.Email.h"
#include "Core.Settings.h"
#include "Core.TaskThreads.h"
#include "Core.Transfer.h"
#include "NetTestUtil.h"
#include "OSUtil.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The sender puts this name in brackets before every subject, and at the end of the text part of a
// message with files.
QString ComputerName() {
    return TOSUtil::Instance().ComputerName();
}

// A real SMTP server on loopback and the clock at 10:15 on 5 March 2024.
class EmailTest : public ::testing::Test {
protected:
    // GTEST_SKIP in SetUp also skips the test body. The fixed time of 10:15 makes every send count
    // in the 10:00 hour.
    void SetUp() override {
        QString missing = MissingTestPeers();
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
        SetTime(QDate(2024, 3, 5), QTime(10, 15));
        ResetMailCounterForTesting();
    }
    void TearDown() override {
        SetClockForTesting(nullptr);
        ResetMailCounterForTesting();
    }

    static void SetTime(QDate day, QTime time) {
        SetClockForTesting([day, time] { return QDateTime(day, time); });
    }
    // Starts the server in the mode (plain, starttls, tls), with a test CA for TLS.
    void StartServer(const QString& mode, const QStringList& extra = {}) {
        QStringList arguments{QStringLiteral("--mode"), mode};
        if (mode != QLatin1String("plain")) {
            QString failed = certificates.Make();
            ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
            SetTransferCAFileForTesting(certificates.CAFile());
            arguments << QStringLiteral("--cert") << certificates.CertFile()
                      << QStringLiteral("--key") << certificates.KeyFile();
        }
        QString failed = server.Start("smtp_server.py", arguments + extra);
        ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
    }
    // In these tests connection 0, 1 and 2 go with the plain, starttls and tls modes; the port is
    // always the server's own, never the connection's default.
    TSmtpSettings Server(uint8_t connection = 0, const QString& host = "127.0.0.1") const {
        TSmtpSettings smtp;
        smtp.SmtpHost = host + ':' + QString::number(server.Port());
        smtp.SmtpConn = connection;
        smtp.SmtpAddr = QStringLiteral("me@example.test");
        return smtp;
    }
    // The body lines are "line one" and "Zürich", the second checking the UTF-8 charset; errorText
    // receives the reason for a failure.
    bool Send(const TSmtpSettings& smtp, const QString& recipients = "you@example.test",
              const QString& subject = "Hello", const std::vector<TMailFile>& files = {},
              bool alternative = false) {
        return SendMail(smtp, {QStringLiteral("line one"), QStringLiteral("Zürich")}, recipients,
                        subject, files, alternative, errorText);
    }
    static QJsonObject Message(const QJsonObject& record) { return record["message"].toObject(); }
    // An index past the last part yields an undefined value and hence an empty object.
    static QJsonObject Part(const QJsonObject& record, int index) {
        return Message(record)["parts"].toArray().at(index).toObject();
    }

    TTestCertificates certificates;
    TTestServer server;
    QString errorText;
};

TEST_F(EmailTest, ATextMessageCarriesTheBodyTheSubjectAndTheEnvelope) {
    StartServer("plain");
    ASSERT_TRUE(Send(Server())) << errorText.toStdString();
    EXPECT_TRUE(errorText.isEmpty());
    QJsonObject record = server.Single();
    EXPECT_EQ(record["mail_from"].toString(), "me@example.test");
    EXPECT_EQ(record["rcpt_tos"].toArray(), QJsonArray{"you@example.test"});
    EXPECT_FALSE(record["tls"].toBool());
    // A null login means no AUTH took place.
    EXPECT_TRUE(record["login"].isNull());
    QJsonObject message = Message(record);
    EXPECT_EQ(message["subject"].toString(), '[' + ComputerName() + "] Hello");
    EXPECT_EQ(message["from"].toString(), "me@example.test");
    EXPECT_EQ(message["content_type"].toString(), "text/plain");
    EXPECT_TRUE(message["header_names"].toArray().contains("mime-version"));
    EXPECT_EQ(Part(record, 0)["charset"].toString(), "utf-8");
    // A message without files joins the body lines with CRLF.
    EXPECT_EQ(Part(record, 0)["content"].toString(), "line one\r\nZürich");
}

TEST_F(EmailTest, WithoutASenderAddressTheFirstRecipientSends) {
    StartServer("plain");
    TSmtpSettings smtp = Server();
    smtp.SmtpAddr.clear();
    // The comma inside the quotes does not split; the semicolon separates the two recipients.
    ASSERT_TRUE(Send(smtp, "\"Doe, Jane\" <jane@example.test>; bob@example.test"))
        << errorText.toStdString();
    QJsonObject record = server.Single();
    // Without a sender address the envelope sender is the first recipient's bare address, while
    // the To header keeps the display name.
    EXPECT_EQ(record["mail_from"].toString(), "jane@example.test");
    EXPECT_EQ(record["rcpt_tos"].toArray(), (QJsonArray{"jane@example.test", "bob@example.test"}));
    EXPECT_EQ(Message(record)["to"].toArray().at(0).toString(),
              "\"Doe, Jane\" <jane@example.test>");
}

TEST_F(EmailTest, StartTLSOnThePortOfTheServerTextWithLogin) {
    // The password contains a blank, which must survive the login.
    StartServer("starttls", {"--auth", "mailer:s3cret pass"});
    TSmtpSettings smtp = Server(1, "localhost");
    smtp.SmtpUser = QStringLiteral("mailer");
    smtp.SmtpPass = QStringLiteral("s3cret pass");
    ASSERT_TRUE(Send(smtp)) << errorText.toStdString();
    QJsonObject record = server.Single();
    EXPECT_TRUE(record["tls"].toBool());
    EXPECT_EQ(record["login"].toString(), "mailer");
}

TEST_F(EmailTest, AUserNameWithoutPasswordSendsWithoutLogin) {
    StartServer("starttls");
    TSmtpSettings smtp = Server(1);
    smtp.SmtpUser = QStringLiteral("mailer");
    // A user name with an empty password skips AUTH, yet STARTTLS still runs.
    ASSERT_TRUE(Send(smtp)) << errorText.toStdString();
    EXPECT_TRUE(server.Single()["login"].isNull());
    EXPECT_TRUE(server.Single()["tls"].toBool());
}

TEST_F(EmailTest, AWrongPasswordFailsWithTheServersAnswer) {
    StartServer("starttls", {"--auth", "mailer:right"});
    TSmtpSettings smtp = Server(1);
    smtp.SmtpUser = QStringLiteral("mailer");
    smtp.SmtpPass = QStringLiteral("wrong");
    // The server's refusal of the login ends the send before any message.
    EXPECT_FALSE(Send(smtp));
    EXPECT_FALSE(errorText.isEmpty());
    EXPECT_TRUE(server.Received().isEmpty());
}

TEST_F(EmailTest, AnIPv6LiteralServerKeepsItsBracketsAndPort) {
    // The server listens on ::1, and the host is given with brackets.
    StartServer(QStringLiteral("plain"), {QStringLiteral("--host"), QStringLiteral("::1")});
    ASSERT_TRUE(Send(Server(0, QStringLiteral("[::1]")))) << errorText.toStdString();
    EXPECT_EQ(server.Received().size(), 1);
}

TEST_F(EmailTest, TLSFromTheStart) {
    StartServer("tls");
    // Connection 2 speaks TLS from the first byte.
    ASSERT_TRUE(Send(Server(2))) << errorText.toStdString();
    EXPECT_TRUE(server.Single()["tls"].toBool());
}

// The server's certificate is checked in both TLS modes: signed by a CA that is not
// trusted, nothing goes out.
TEST_F(EmailTest, AServerCertificateFromAnUntrustedCAIsRefused) {
    // For each TLS mode, the server's certificate comes from the fixture's CA while the client
    // trusts only the other CA.
    for (uint8_t connection : {1, 2}) {
        TTestServer tlsServer;
        TTestCertificates other;
        ASSERT_TRUE(certificates.Make().isEmpty() && other.Make().isEmpty());
        QString failed = tlsServer.Start(
            "smtp_server.py", {"--mode", connection == 1 ? "starttls" : "tls", "--cert",
                               certificates.CertFile(), "--key", certificates.KeyFile()});
        ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
        SetTransferCAFileForTesting(other.CAFile());
        TSmtpSettings smtp = Server(connection);
        // Points at this loop's server, not the fixture's.
        smtp.SmtpHost = "127.0.0.1:" + QString::number(tlsServer.Port());
        EXPECT_FALSE(Send(smtp)) << int(connection);
        EXPECT_TRUE(errorText.contains("certificate", Qt::CaseInsensitive))
            << errorText.toStdString();
        EXPECT_TRUE(tlsServer.Received().isEmpty());
    }
}

struct TAbortCase {
    const char* Name;
    const char* Recipients;
    const char* Subject;
    bool NoServer;
};

class EmailAbortTest : public EmailTest, public ::testing::WithParamInterface<TAbortCase> {};

// The fixture's server runs, so its empty record list shows nothing was sent; NoServer clears the
// host instead.
TEST_P(EmailAbortTest, SendsNothingAndSaysOperationAborted) {
    StartServer("plain");
    TSmtpSettings smtp = Server();
    if (GetParam().NoServer)
        smtp.SmtpHost.clear();
    EXPECT_FALSE(Send(smtp, GetParam().Recipients, GetParam().Subject));
    EXPECT_EQ(errorText, "Operation aborted");
    EXPECT_TRUE(server.Received().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, EmailAbortTest,
                         ::testing::Values(TAbortCase{"NoRecipients", "", "Hello", false},
                                           TAbortCase{"OnlySeparators", " ; , ", "Hello", false},
                                           TAbortCase{"NoSubject", "you@example.test", "", false},
                                           TAbortCase{"NoServer", "you@example.test", "Hello",
                                                      true}),
                         [](const auto& param) { return std::string(param.param.Name); });

// Ten sends at 10:15 fill the 10:00 hour and the eleventh is refused; at 11:00 a new hour starts,
// so eleven messages arrive in all.
TEST_F(EmailTest, TheEleventhMessageOfAClockHourIsRefused) {
    StartServer("plain");
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(Send(Server())) << i << errorText.toStdString();
    EXPECT_FALSE(Send(Server()));
    EXPECT_EQ(errorText, "Too many e-mails sent in 1 hour :-(");
    SetTime(QDate(2024, 3, 5), QTime(11, 0));
    EXPECT_TRUE(Send(Server())) << errorText.toStdString();
    EXPECT_EQ(server.Received().size(), 11);
}

// The hour is counted with its date, so 10:15 on the next day starts afresh.
TEST_F(EmailTest, TheSameHourOfTheNextDayIsANewHour) {
    StartServer("plain");
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(Send(Server())) << i;
    SetTime(QDate(2024, 3, 6), QTime(10, 15));
    EXPECT_TRUE(Send(Server())) << errorText.toStdString();
}

// Five refused connections and five aborted sends leave the hour's ten sends untouched.
TEST_F(EmailTest, FailedAndAbortedSendsDoNotCount) {
    StartServer("plain");
    TSmtpSettings refused = Server();
    refused.SmtpHost = QStringLiteral("127.0.0.1:1");
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(Send(refused));
        EXPECT_FALSE(Send(Server(), ""));
    }
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(Send(Server())) << i << errorText.toStdString();
}

// Parallel senders share the limit: of 14 sent at once, exactly 10 go out.
TEST_F(EmailTest, ParallelSendersCannotPassTheLimitTogether) {
    StartServer("plain");
    // Shared by all tasks; atomic so their increments do not race.
    std::atomic<int> sent{0};
    TTaskThreads threads;
    TSmtpSettings smtp = Server();
    // The tasks capture by reference, which stays valid because WaitAll below waits for all of
    // them before the scope ends.
    for (int i = 0; i < 14; ++i)
        threads.Start([&] {
            QString error;
            if (SendMail(smtp, {"x"}, "you@example.test", "Hi", {}, false, error))
                ++sent;
        });
    threads.WaitAll();
    // Exactly 10: no two tasks passed the limit check on the same count.
    EXPECT_EQ(sent, 10);
    EXPECT_EQ(server.Received().size(), 10);
}

// Values that go into headers cannot start a header of their own.
TEST_F(EmailTest, LineBreaksInTheSubjectAndNamesStayInsideTheirHeader) {
    StartServer("plain");
    QString subject = QStringLiteral("Hi\r\nBcc: evil@example.test");
    ASSERT_TRUE(Send(Server(), "\"Eve\r\nBcc: evil@example.test\" <you@example.test>", subject))
        << errorText.toStdString() << server.Received().size();
    QJsonObject record = server.Single();
    // The Bcc address inside the name never reaches the envelope.
    EXPECT_EQ(record["rcpt_tos"].toArray(), QJsonArray{"you@example.test"});
    QJsonArray headers = Message(record)["header_names"].toArray();
    // No bcc header: the line breaks stayed inside the encoded subject and name.
    EXPECT_FALSE(headers.contains("bcc"));
    // The subject decodes back to the exact original, line break included.
    EXPECT_EQ(Message(record)["subject"].toString(), '[' + ComputerName() + "] " + subject);
}

TEST_F(EmailTest, UnusableAddressesAreRefusedBeforeAnythingIsSent) {
    StartServer("plain");
    // Each is refused by the address check: a line break with a header, no @, text after the
    // brackets, two @.
    for (const char* recipients : {"you@example.test\r\nBcc: evil@example.test",
                                   "you at example.test", "<you@example.test> trailing", "a@b@c"}) {
        EXPECT_FALSE(Send(Server(), recipients)) << recipients;
        EXPECT_TRUE(errorText.startsWith("Invalid e-mail address")) << errorText.toStdString();
    }
    TSmtpSettings smtp = Server();
    // A sender address with a line break is refused too.
    smtp.SmtpAddr = QStringLiteral("me@example.test\nBcc: evil@example.test");
    EXPECT_FALSE(Send(smtp));
    std::vector<TMailFile> files;
    QBuffer data;
    data.open(QIODevice::ReadWrite);
    // A content type carrying a line break fails with its own message.
    files.push_back(TMailFile::Init(data, "a.htm", "text/html\r\nBcc: evil@example.test"));
    EXPECT_FALSE(Send(Server(), "you@example.test", "Hi", files));
    EXPECT_TRUE(errorText.startsWith("Invalid content type")) << errorText.toStdString();
    // None of these sends reached the server.
    EXPECT_TRUE(server.Received().isEmpty());
}

TEST_F(EmailTest, AnAttachmentKeepsItsNonAsciiNameAndContent) {
    StartServer("plain");
    QByteArray csv;
    // 400 rows of non-ASCII text make an attachment long enough to span many base64 lines.
    for (int i = 0; i < 400; ++i)
        csv += "row " + QByteArray::number(i) + ",Größe,12345\n";
    QBuffer data(&csv);
    data.open(QIODevice::ReadOnly);
    // The buffer is left at its end, yet the whole data must arrive, so the attachment does not
    // depend on the device's position.
    data.seek(csv.size());
    std::vector<TMailFile> files{TMailFile::Init(data, "Übersicht März.csv", "text/csv")};
    ASSERT_TRUE(Send(Server(), "you@example.test", "Hello", files)) << errorText.toStdString();
    QJsonObject record = server.Single();
    EXPECT_EQ(Message(record)["content_type"].toString(), "multipart/mixed");
    EXPECT_EQ(Part(record, 0)["content_type"].toString(), "text/plain");
    // With files the text part joins lines with LF and ends with a blank line and the computer
    // name.
    EXPECT_EQ(Part(record, 0)["content"].toString(), "line one\nZürich\n\n" + ComputerName());
    QJsonObject file = Part(record, 1);
    EXPECT_EQ(file["content_type"].toString(), "text/csv");
    EXPECT_EQ(file["disposition"].toString(), "attachment");
    EXPECT_EQ(file["filename"].toString(), "Übersicht März.csv");
    EXPECT_EQ(file["content"].toString(), QString::fromUtf8(csv));
    QString raw = record["raw"].toString();
    // The non-ASCII file name travels as a base64 encoded word in the name parameter.
    EXPECT_TRUE(
        raw.contains("name=\"=?utf-8?B?" + QString("Übersicht März.csv").toUtf8().toBase64()));
    // Lines made only of base64 characters must keep to MIME's 76-character line limit.
    static const QRegularExpression base64Line("^[A-Za-z0-9+/=]+$");
    for (const QString& line : raw.split("\r\n")) {
        if (base64Line.match(line).hasMatch()) {
            EXPECT_LE(line.size(), 76) << line.toStdString();
        }
    }
}

TEST_F(EmailTest, AlternativeFilesAreRenderingsOfTheText) {
    StartServer("plain");
    QByteArray html = "<html><body><p>Größe</p></body></html>";
    QBuffer data(&html);
    data.open(QIODevice::ReadOnly);
    std::vector<TMailFile> files{TMailFile::Init(data, "Velquar.htm", "text/html")};
    // The alternative flag makes the message multipart/alternative and the file an inline part.
    ASSERT_TRUE(Send(Server(), "you@example.test", "Hello", files, true))
        << errorText.toStdString();
    QJsonObject record = server.Single();
    EXPECT_EQ(Message(record)["content_type"].toString(), "multipart/alternative");
    EXPECT_EQ(Part(record, 1)["content_type"].toString(), "text/html");
    EXPECT_EQ(Part(record, 1)["disposition"].toString(), "inline");
    EXPECT_EQ(Part(record, 1)["content"].toString(), QString::fromUtf8(html));
}

TEST_F(EmailTest, TheRelayAccountNeedsOneInTheBuild) {
    TSmtpSettings smtp;
    smtp.SmtpAuto = true;
    // With SmtpAuto set, this build fails with a relay-account error.
    EXPECT_FALSE(Send(smtp));
    EXPECT_TRUE(errorText.contains("relay account")) << errorText.toStdString();
}

// The asynchronous sender reads the stored settings and reports on the user-interface
// thread.
TEST_F(EmailTest, AsyncSendingReportsOnTheUserInterfaceThread) {
    StartServer("plain");
    TSettingsValues saved = TSettings::Instance().Snapshot();
    TSmtpSettings smtp = Server();
    // SendMailAsync takes no settings; it reads these stored values.
    TSettings::Instance().Modify([&](TSettingsValues& s) {
        s.SmtpAuto = false;
        s.SmtpHost = smtp.SmtpHost;
        s.SmtpConn = 0;
        s.SmtpAddr = smtp.SmtpAddr;
    });
    struct TOutcome {
        bool Done = false;
        bool Success = false;
        QString Error;
        QThread* Thread = nullptr;
    };
    // outcome is local to each call; the callback fills it, and the wait allows up to 30 seconds.
    auto sendAndWait = [](const QString& recipients) {
        TOutcome outcome;
        SendMailAsync({"x"}, recipients, "Hi", {}, false, [&](bool success, const QString& error) {
            outcome = {true, success, error, QThread::currentThread()};
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.Done; }, 30000));
        // The callback ran on the thread that called SendMailAsync.
        EXPECT_EQ(outcome.Thread, QThread::currentThread());
        return outcome;
    };
    TOutcome sent = sendAndWait("you@example.test");
    EXPECT_TRUE(sent.Success) << sent.Error.toStdString();
    // An empty recipient list aborts, and the callback reports that too.
    TOutcome failed = sendAndWait("");
    EXPECT_FALSE(failed.Success);
    EXPECT_EQ(failed.Error, "Operation aborted");
    EXPECT_EQ(server.Received().size(), 1);
    // Waits for the sending tasks before restoring the settings they read.
    TaskThreads().WaitAll();
    TSettings::Instance().Modify([&](TSettingsValues& s) { s = saved; });
}

struct TAddressCase {
    const char* Text;
    std::vector<TMailAddress> Expected;
};

// ";" and "," split only outside quotes and angle brackets, escaped quotes become plain quotes in
// the name, and blanks or trailing separators add no address; empty text gives none.
TEST(MailAddressTest, ListsSplitOutsideQuotesAndBrackets) {
    const TAddressCase cases[] = {
        {"a@b.test", {{"", "a@b.test"}}},
        {" a@b.test ; c@d.test,", {{"", "a@b.test"}, {"", "c@d.test"}}},
        {"\"Doe, J\" <j@d.test>, Name Two <n@t.test>",
         {{"Doe, J", "j@d.test"}, {"Name Two", "n@t.test"}}},
        {"\"Say \\\"hi\\\"\" <h@i.test>", {{"Say \"hi\"", "h@i.test"}}},
        {"", {}},
    };
    for (const TAddressCase& c : cases)
        EXPECT_EQ(ParseMailAddresses(c.Text), c.Expected) << c.Text;
}

TEST(MailAddressTest, HeaderTextIsEncodedWhenItIsNotPlainAscii) {
    EXPECT_EQ(EncodeHeaderText("Plain subject"), "Plain subject");
    // A line break makes the text not plain, so it becomes one base64 encoded word with no raw
    // line break.
    QByteArray encoded = EncodeHeaderText("a\r\nb");
    EXPECT_FALSE(encoded.contains("\r\nb"));
    EXPECT_EQ(encoded, "=?utf-8?B?" + QByteArray("a\r\nb").toBase64() + "?=");
    // 40 ü of two UTF-8 bytes each plus a four-byte emoji are too long for one 75-character
    // encoded word, so the text is folded over lines that each hold an encoded word.
    QString longText = QString(40, QChar(0x00FC)) + "🙂";
    encoded = EncodeHeaderText(longText);
    for (const QByteArray& line : encoded.split('\n')) {
        EXPECT_LE(line.trimmed().size(), 75);
        EXPECT_TRUE(line.trimmed().startsWith("=?utf-8?B?"));
    }
}

struct THostCase {
    const char* Text;
    uint8_t Connection;
    const char* Host;
    int Port;
};

// A number after the colon is the port; otherwise the connection's default applies, 25 for 0, 587
// for 1 and 465 for 2. Everything from the first colon outside brackets is dropped from the host,
// and "[::1]" keeps its brackets.
TEST(SmtpHostTest, ThePortFollowsTheColonOrTheConnection) {
    const THostCase cases[] = {
        {"mail.test:2525", 1, "mail.test", 2525},
        {"mail.test", 1, "mail.test", 587},
        {"mail.test", 0, "mail.test", 25},
        {"mail.test", 2, "mail.test", 465},
        {"mail.test:x", 0, "mail.test", 25},
        {"mail.test:2525:x", 2, "mail.test", 465},
        {":25", 0, "", 25},
        {"[::1]:2525", 0, "[::1]", 2525},
        {"[::1]", 1, "[::1]", 587},
        {"[fe80::1]:x", 2, "[fe80::1]", 465},
    };
    for (const THostCase& c : cases) {
        QString host;
        int port = 0;
        SplitSmtpHost(c.Text, c.Connection, host, port);
        EXPECT_EQ(host, c.Host) << c.Text;
        EXPECT_EQ(port, c.Port) << c.Text;
    }
}

// The given port replaces whatever followed the host: "relayhost:2525:x" becomes "relayhost:587",
// empty text becomes ":587", and bracketed hosts keep their brackets.
TEST(SmtpHostTest, ChoosingAConnectionWritesItsPortIntoTheServerText) {
    const std::pair<const char*, const char*> cases[] = {
        {"relayhost", "relayhost:587"},
        {"relayhost:2525:x", "relayhost:587"},
        {"", ":587"},
        {"[::1]", "[::1]:587"},
        {"[::1]:25", "[::1]:587"},
        {"[2001:db8::5]:465", "[2001:db8::5]:587"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(WithSmtpPort(text, 587), expected) << text;
}

} // namespace

namespace {

// A loopback port whose connections the kernel accepts and nobody answers.
class TSilentServer {
public:
    // The zeroed address has port 0, so the kernel picks a free one that getsockname reads back.
    // The kernel completes connections into the listen backlog although nothing accepts them, so a
    // client connects and then waits. Any failed call leaves fPort at 0, which the test rejects.
    TSilentServer() : fSocket(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        if (bind(fSocket, raw, length) == 0 && listen(fSocket, 4) == 0 &&
            getsockname(fSocket, raw, &length) == 0)
            fPort = ntohs(address.sin_port);
    }
    // Closing the socket also drops the connections still waiting in its backlog.
    ~TSilentServer() { close(fSocket); }
    TSilentServer(const TSilentServer&) = delete;
    TSilentServer& operator=(const TSilentServer&) = delete;
    int Port() const { return fPort; }

private:
    int fSocket;
    int fPort = 0;
};

// At shutdown a send that waits for a silent server ends at once and reports so.
TEST(MailShutdownTest, FreeingTheTaskThreadsEndsASendThatWaits) {
    TSilentServer silent;
    ASSERT_NE(silent.Port(), 0);
    TSmtpSettings smtp;
    smtp.SmtpHost = "127.0.0.1:" + QString::number(silent.Port());
    bool done = false;
    QString error;
    // done and error are read only after FreeTaskThreads below, which the test expects to have
    // ended this task.
    TaskThreads().Start([&] {
        SendMail(smtp, {"x"}, "you@example.test", "Hi", {}, false, error);
        done = true;
    });
    // 300 ms lets the task connect and start waiting for an answer that never comes.
    QThread::msleep(300);
    QElapsedTimer timer;
    timer.start();
    // Must end the waiting send; the timer checks it takes less than 5 seconds.
    FreeTaskThreads();
    ResumeTransfers();
    EXPECT_TRUE(done);
    EXPECT_LT(timer.elapsed(), 5000);
    // The ended send reports an error rather than success.
    EXPECT_FALSE(error.isEmpty());
    // This test has no fixture, so it resets the counter itself.
    ResetMailCounterForTesting();
}

} // namespace
