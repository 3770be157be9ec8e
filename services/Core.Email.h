#pragma once

#include "Core.Common.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

// An e-mail could not be built (an unusable address or server, the hourly limit) or sent.
class EMailError : public EVelquarError {
public:
    using EVelquarError::EVelquarError;
};

// One file to send: the caller's stream (read from its start, not owned; it must stay alive
// until the send has ended), the file name and the content type.
struct TMailFile {
    QIODevice* Stream = nullptr;
    QString FileName;
    QString ContentType;

    static TMailFile Init(QIODevice& stream, const QString& fileName, const QString& contentType);
};

// The SMTP settings a send reads.
struct TSmtpSettings {
    // Send through the build's relay account instead of the user's server.
    bool SmtpAuto = false;
    // A host name, optionally ":" and a port.
    QString SmtpHost;
    // 0 plain, 1 STARTTLS, 2 TLS from the start.
    uint8_t SmtpConn = 0;
    QString SmtpUser;
    QString SmtpPass;
    // The sender address; may be empty.
    QString SmtpAddr;

    // The stored settings, read under the settings lock (any thread).
    static TSmtpSettings Current();
};

// One address of a recipient list, with its display name when it had one.
struct TMailAddress {
    QString Name;
    QString Address;

    bool operator==(const TMailAddress&) const = default;
};

// Addresses separated by "," or ";", each "user@host", "Name <user@host>" or
// "\"Name\" <user@host>". Raises EMailError for an address that is not printable ASCII
// without blanks, or that lacks its "@".
std::vector<TMailAddress> ParseMailAddresses(const QString& text);
// A header value as is when it is short printable ASCII, else as RFC 2047 encoded words
// (UTF-8, Base64) folded onto continuation lines: line breaks in it cannot start a header.
QByteArray EncodeHeaderText(const QString& text);
// The server's host and port: the port after the first ":" (0 when missing or not a number
// gives the default of the connection: 25, 587 or 465). An IPv6 literal keeps its brackets,
// and its port follows the closing bracket: "[::1]:2525".
void SplitSmtpHost(const QString& smtpHost, uint8_t smtpConn, QString& host, int& port);
// The server text with the port replaced, or appended when it has none: "host" -> "host:587",
// "host:25:x" -> "host:587", "[::1]:25" -> "[::1]:587".
QString WithSmtpPort(const QString& smtpHost, int port);

// Completion of an e-mail: success, or failure with the error text.
using TMailDoneEvent = std::function<void(bool success, const QString& errorText)>;

// Sends one e-mail over SMTP on the calling thread, with the given or the stored SMTP
// settings. Files go as alternative renderings of the text (alternative) or as attachments.
// True when the server accepted the message; otherwise false with the error text. Never
// raises. At most 10 messages go out per clock hour, counted over every caller.
bool SendMail(const TSmtpSettings& smtp, const QStringList& body, const QString& recipients,
              const QString& subject, const std::vector<TMailFile>& files, bool alternative,
              QString& errorText);
bool SendMail(const QStringList& body, const QString& recipients, const QString& subject,
              const std::vector<TMailFile>& files, bool alternative, QString& errorText);
// The same on a task thread (Core.TaskThreads.h); onDone, when set, runs on the
// user-interface thread afterwards.
void SendMailAsync(const QStringList& body, const QString& recipients, const QString& subject,
                   const std::vector<TMailFile>& files, bool alternative, TMailDoneEvent onDone);

// Forgets the messages counted in the current hour (tests).
void ResetMailCounterForTesting();
