/*
 * Turns a recipient list, a subject, body lines and optional files into one MIME message and hands
 * it to curl over SMTP. SendMail first takes a place in a process-wide hourly count (TMailSlot),
 * then picks the server and sender from the settings or the build's relay account, parses the
 * recipients, builds the headers and a plain or multipart body, and transmits. The slot's
 * destructor gives the place back unless the send marked it sent. Failures on the way are raised
 * as exceptions, and SendMail turns them into errorText. SendMailAsync runs the same send on a
 * task thread and queues the completion to the main thread.
 */
#include "Core.Email.h"

#include "Core.BuildSettings.h"
#include "Core.DateTime.h"
#include "Core.Settings.h"
#include "Core.TaskThreads.h"
#include "Core.Transfer.h"
#include "OSUtil.h"

#include <QRegularExpression>
#include <QUuid>

#include <mutex>

namespace {

// The limit TMailCounter::Reserve enforces: the eleventh reservation within one clock hour raises.
constexpr int kMailsPerHour = 10;
// Used only with the relay account, together with connection 1 (STARTTLS) in ServerOf.
constexpr int kRelayPort = 587;
// The MIME limit for encoded lines; Base64Lines cuts at this width.
constexpr qsizetype kBase64LineLength = 76;
// UTF-8 bytes per encoded word, so that a word stays within 75 characters.
constexpr qsizetype kEncodedWordBytes = 45;
// Longest header text written as it is.
constexpr qsizetype kPlainHeaderLength = 900;
constexpr const char* kCRLF = "\r\n";

// Encodes everything first and then cuts the text, so 100 bytes become 136 Base64 characters: one
// line of 76 and one of 60, each ending in CRLF. Empty data gives an empty result.
QByteArray Base64Lines(const QByteArray& data) {
    QByteArray encoded = data.toBase64();
    QByteArray lines;
    for (qsizetype at = 0; at < encoded.size(); at += kBase64LineLength)
        lines += encoded.mid(at, kBase64LineLength) + kCRLF;
    return lines;
}

// Space through tilde only; empty text counts as printable.
bool IsPrintableAscii(QStringView text) {
    return std::all_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() >= 0x20 && c.unicode() <= 0x7E; });
}

// With the 45-byte cap, a word is 60 Base64 characters plus the 12 of "=?utf-8?B?" and "?=": 72,
// within the 75 allowed.
QByteArray EncodedWord(const QByteArray& utf8) {
    return "=?utf-8?B?" + utf8.toBase64() + "?=";
}

// The messages sent in the current clock hour. A send takes its place before it starts, so
// parallel senders cannot pass the limit together, and gives it back when it fails.
class TMailCounter {
public:
    // The hour key is the day number times 24 plus the hour, so each clock hour of each day is
    // distinct. A new key restarts the count, and the key is returned so that a later Release
    // cannot lower the count of a different hour.
    int64_t Reserve() {
        std::lock_guard lock(fLock);
        TDateTime now = Now();
        int64_t hour = static_cast<int64_t>(DateOf(now)) * 24 + HourOf(now);
        if (hour != fHour) {
            fHour = hour;
            fCount = 0;
        }
        // Raises before counting, so a refused send takes no place.
        if (fCount >= kMailsPerHour)
            throw EMailError(QStringLiteral("Too many e-mails sent in 1 hour :-("));
        ++fCount;
        return hour;
    }
    void Release(int64_t hour) {
        std::lock_guard lock(fLock);
        if (hour == fHour && fCount > 0)
            --fCount;
    }
    // A key of -1 makes the next Reserve begin a fresh count.
    void Reset() {
        std::lock_guard lock(fLock);
        fHour = -1;
        fCount = 0;
    }

private:
    std::mutex fLock;
    int64_t fHour = -1;
    int fCount = 0;
};

// One counter per process, shared by every sending thread through its mutex.
TMailCounter gMailCounter;

// One message's place in the hourly count, given back unless the message went out.
class TMailSlot {
public:
    // When Reserve raises, no slot exists, so its destructor never runs and nothing is released.
    TMailSlot() : fHour(gMailCounter.Reserve()) {}
    ~TMailSlot() {
        if (!fSent)
            gMailCounter.Release(fHour);
    }
    TMailSlot(const TMailSlot&) = delete;
    TMailSlot& operator=(const TMailSlot&) = delete;
    void MarkSent() { fSent = true; }

private:
    int64_t fHour;
    bool fSent = false;
};

[[noreturn]] void Abort() {
    throw EMailError(QStringLiteral("Operation aborted"));
}

// Rejects any blank, control or non-ASCII character, and needs exactly one "@" with text on both
// sides that holds none of the listed specials: "a@b" passes, while "a b@c" and "a@b@c" fail.
void CheckAddress(const QString& address) {
    static const QRegularExpression valid(
        QStringLiteral(R"(^[^@<>()\[\]\\,;:"]+@[^@<>()\[\]\\,;:"]+$)"));
    bool printable = std::all_of(address.begin(), address.end(),
                                 [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7F; });
    if (!printable || !valid.match(address).hasMatch())
        throw EMailError(QStringLiteral("Invalid e-mail address: %1").arg(address));
}

QString Unquoted(QString name) {
    name = name.trimmed();
    if (name.size() >= 2 && name.startsWith(u'"') && name.endsWith(u'"')) {
        name = name.mid(1, name.size() - 2);
        name.replace(QStringLiteral("\\\""), QStringLiteral("\""));
        name.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    }
    return name;
}

// Splits at the last "<", which must be closed by a ">" followed only by blanks: "Ann <a@b>" gives
// Name "Ann" and Address "a@b". Without "<", the whole item is the address.
TMailAddress ParseMailAddress(const QString& item) {
    TMailAddress result;
    qsizetype open = item.lastIndexOf(u'<');
    if (open < 0) {
        result.Address = item;
    } else {
        qsizetype close = item.indexOf(u'>', open);
        if (close < 0 || !item.mid(close + 1).trimmed().isEmpty())
            throw EMailError(QStringLiteral("Invalid e-mail address: %1").arg(item));
        result.Name = Unquoted(item.left(open));
        result.Address = item.mid(open + 1, close - open - 1).trimmed();
    }
    CheckAddress(result.Address);
    return result;
}

// The items of a list separated by "," or ";" outside quotes and angle brackets.
QStringList SplitAddressList(const QString& text) {
    QStringList items;
    QString item;
    bool quoted = false;
    bool angled = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        QChar c = text.at(i);
        // Keeps the backslash, then lets the escaped character be appended below, so an escaped
        // quote does not end the quoted part.
        if (c == u'\\' && quoted && i + 1 < text.size()) {
            item += c;
            c = text.at(++i);
        } else if (c == u'"' && !angled) {
            quoted = !quoted;
        } else if (!quoted && (c == u'<' || c == u'>')) {
            angled = c == u'<';
        } else if (!quoted && !angled && (c == u',' || c == u';')) {
            // Separators count only outside quotes and brackets: "\"Doe, J\" <j@x>, k@y" gives two
            // items. Empty items are dropped afterwards, so "a@b;;" gives one.
            items << item.trimmed();
            item.clear();
            continue;
        }
        item += c;
    }
    items << item.trimmed();
    items.removeAll(QString());
    return items;
}

// Non-ASCII names go out as encoded words. Others are quoted with escapes, so a comma in a name
// cannot split the header list.
QByteArray DisplayName(const QString& name) {
    if (!IsPrintableAscii(name))
        return EncodeHeaderText(name);
    QString quoted = name;
    quoted.replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\""));
    return '"' + quoted.toLatin1() + '"';
}

QByteArray FormatAddress(const TMailAddress& address) {
    if (address.Name.isEmpty())
        return address.Address.toLatin1();
    return DisplayName(address.Name) + " <" + address.Address.toLatin1() + '>';
}

// Each further address starts a continuation line, keeping long lists within header line limits.
QByteArray FormatAddressList(const std::vector<TMailAddress>& addresses) {
    QByteArray list;
    for (const TMailAddress& address : addresses)
        list += (list.isEmpty() ? "" : ",\r\n ") + FormatAddress(address);
    return list;
}

// Only type/subtype made of token characters is accepted, so the value cannot add parameters or
// lines to the part header.
void CheckContentType(const QString& contentType) {
    static const QRegularExpression valid(
        QStringLiteral(R"(^[A-Za-z0-9!#$&^_.+-]+/[A-Za-z0-9!#$&^_.+-]+$)"));
    if (!valid.match(contentType).hasMatch())
        throw EMailError(QStringLiteral("Invalid content type: %1").arg(contentType));
}

// Rewinds the caller's stream before reading. A null, closed or unseekable stream raises.
QByteArray ReadWhole(QIODevice* stream) {
    if (!stream || !stream->isOpen() || !stream->seek(0))
        throw EMailError(QStringLiteral("The file to send cannot be read"));
    return stream->readAll();
}

// Files points to the caller's vector, which must outlive BuildMessage.
struct TMailContent {
    QStringList Body;
    QString ComputerName;
    const std::vector<TMailFile>* Files;
    bool Alternative;
};

// Every file part is Base64 with a UTF-8 charset. An alternative rendering is inline and has no
// name; an attachment carries its file name as an encoded word.
QByteArray FilePart(const QByteArray& boundary, const TMailFile& file, bool alternative) {
    CheckContentType(file.ContentType);
    QByteArray part = "--" + boundary + kCRLF + "Content-Transfer-Encoding: base64" + kCRLF +
                      "Content-Type: " + file.ContentType.toLatin1() + "; charset=\"utf-8\"";
    if (alternative)
        part += QByteArray(kCRLF) + "Content-Disposition: inline";
    else
        part += "; name=\"" + EncodedWord(file.FileName.toUtf8()) + '"' + kCRLF +
                "Content-Disposition: attachment";
    return part + kCRLF + kCRLF + Base64Lines(ReadWhole(file.Stream)) + kCRLF;
}

// Content headers and body of a message with files: the text part, then one part per file.
QByteArray MultipartBody(const TMailContent& content) {
    // The Base64 alphabet has no "-", so the hyphenated UUID cannot occur inside any encoded part.
    QByteArray boundary = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    QByteArray text;
    for (const QString& line : content.Body)
        text += line.toUtf8() + '\n';
    // Only the multipart form appends the computer name; PlainBody sends the lines alone.
    text += '\n' + content.ComputerName.toUtf8();
    QByteArray mime = QByteArray("MIME-version: 1.0") + kCRLF + "Content-Type: " +
                      (content.Alternative ? "multipart/alternative" : "multipart/mixed") +
                      "; boundary=\"" + boundary + '"' + kCRLF + kCRLF;
    mime += "--" + boundary + kCRLF + "Content-Type: text/plain; charset=\"utf-8\"" + kCRLF +
            "Content-Transfer-Encoding: base64" + kCRLF + kCRLF + Base64Lines(text) + kCRLF;
    for (const TMailFile& file : *content.Files)
        mime += FilePart(boundary, file, content.Alternative);
    return mime + "--" + boundary + "--" + kCRLF;
}

// The lines are joined by CRLF before encoding, and no trailing break is added.
QByteArray PlainBody(const QStringList& body) {
    return QByteArray("MIME-version: 1.0") + kCRLF + "Content-Type: text/plain; charset=\"utf-8\"" +
           kCRLF + "Content-Transfer-Encoding: base64" + kCRLF + kCRLF +
           Base64Lines(body.join(QStringLiteral("\r\n")).toUtf8());
}

QByteArray BuildMessage(const TMailAddress& from, const std::vector<TMailAddress>& to,
                        const QString& subject, const TMailContent& content) {
    // Everything after the last "@" of the sender address; CheckAddress has already ensured there
    // is exactly one.
    QByteArray domain = from.Address.section(u'@', -1).toLatin1();
    QByteArray headers =
        "Date: " + ToQDateTime(Now()).toString(Qt::RFC2822Date).toLatin1() + kCRLF +
        "From: " + FormatAddress(from) + kCRLF + "To: " + FormatAddressList(to) + kCRLF +
        "Subject: " + EncodeHeaderText(subject) + kCRLF + "Message-ID: <" +
        QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + '@' + domain + '>' + kCRLF;
    // No files selects the single text body; otherwise a multipart body with one part per file.
    return headers + (content.Files->empty() ? PlainBody(content.Body) : MultipartBody(content));
}

struct TSmtpServer {
    QString Host;
    int Port = 0;
    uint8_t Conn = 0;
    QString User;
    QString Pass;
};

// The relay always uses port 587 with STARTTLS. The user's server gets credentials only when both
// the user name and the password are set.
TSmtpServer ServerOf(const TSmtpSettings& smtp, const TRelayAccount& relay) {
    if (smtp.SmtpAuto) {
        if (relay.Host.isEmpty())
            throw EMailError(QStringLiteral("This build has no e-mail relay account: enter "
                                            "your own SMTP server in the e-mail settings"));
        return {relay.Host, kRelayPort, 1, relay.UserName, relay.Password};
    }
    TSmtpServer server;
    SplitSmtpHost(smtp.SmtpHost, smtp.SmtpConn, server.Host, server.Port);
    server.Conn = smtp.SmtpConn;
    if (!smtp.SmtpUser.isEmpty() && !smtp.SmtpPass.isEmpty()) {
        server.User = smtp.SmtpUser;
        server.Pass = smtp.SmtpPass;
    }
    return server;
}

// Relay sends use the build's sender with a fixed display name. Otherwise the first configured own
// address is used, and failing that the first recipient; an unparsable SmtpAddr raises.
TMailAddress SenderOf(const TSmtpSettings& smtp, const TRelayAccount& relay,
                      const std::vector<TMailAddress>& to) {
    if (smtp.SmtpAuto) {
        TMailAddress sender{QStringLiteral("Velquar"), relay.Sender};
        CheckAddress(sender.Address);
        return sender;
    }
    if (!smtp.SmtpAddr.trimmed().isEmpty()) {
        std::vector<TMailAddress> own = ParseMailAddresses(smtp.SmtpAddr);
        if (!own.empty())
            return own.front();
    }
    return to.front();
}

QByteArray SmtpURL(const TSmtpServer& server) {
    static const QRegularExpression hostName(
        QStringLiteral(R"(^([A-Za-z0-9._-]+|\[[0-9A-Fa-f:.]+\])$)"));
    if (!hostName.match(server.Host).hasMatch())
        throw EMailError(QStringLiteral("Invalid SMTP server: %1").arg(server.Host));
    return (server.Conn == 2 ? "smtps://" : "smtp://") + server.Host.toLatin1() + ':' +
           QByteArray::number(server.Port);
}

// Where the port of a server text starts: its first ":", after the closing bracket of an
// IPv6 literal; -1 without one.
qsizetype PortColon(const QString& smtpHost) {
    // "[::1]:2525" finds "]" at 4 and ":" at 5. "[::1" with no closing bracket, or a host with no
    // ":", gives -1.
    qsizetype from = 0;
    if (smtpHost.startsWith(u'[')) {
        from = smtpHost.indexOf(u']');
        if (from < 0)
            return -1;
    }
    return smtpHost.indexOf(u':', from);
}

// Data refers to the message, which must stay alive until Perform returns.
struct TUpload {
    const QByteArray& Data;
    qsizetype Position = 0;
};

// Copies at most size*count bytes from the current position. A return of 0 at the end of the data
// ends the upload.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
    auto* upload = static_cast<TUpload*>(user);
    size_t length = std::min<size_t>(size * count, upload->Data.size() - upload->Position);
    memcpy(buffer, upload->Data.constData() + upload->Position, length);
    upload->Position += static_cast<qsizetype>(length);
    return length;
}

// The URL, credential and sender byte arrays are locals that stay alive until Perform, and curl is
// handed only their pointers.
void Transmit(const TSmtpServer& server, const TMailAddress& from,
              const std::vector<TMailAddress>& to, const QByteArray& message) {
    TCurl curl;
    QByteArray url = SmtpURL(server);
    curl.Set(CURLOPT_URL, url.constData());
    curl.Set(CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Connection 1 demands TLS after STARTTLS, so a server without it fails instead of falling
    // back to plain text.
    if (server.Conn == 1)
        curl.Set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    QByteArray user = server.User.toUtf8();
    QByteArray pass = server.Pass.toUtf8();
    if (!user.isEmpty()) {
        curl.Set(CURLOPT_USERNAME, user.constData());
        curl.Set(CURLOPT_PASSWORD, pass.constData());
    }
    QByteArray mailFrom = '<' + from.Address.toLatin1() + '>';
    curl.Set(CURLOPT_MAIL_FROM, mailFrom.constData());
    TCurlList recipients;
    for (const TMailAddress& address : to)
        curl.Append(recipients, '<' + address.Address.toLatin1() + '>');
    curl.Set(CURLOPT_MAIL_RCPT, recipients.get());
    TUpload upload{message};
    curl.Set(CURLOPT_UPLOAD, 1L);
    curl.Set(CURLOPT_READFUNCTION, &ReadUpload);
    curl.Set(CURLOPT_READDATA, &upload);
    // The declared size lets curl stop reading once the whole message has gone.
    curl.Set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    curl.Perform();
}

} // namespace

TMailFile TMailFile::Init(QIODevice& stream, const QString& fileName, const QString& contentType) {
    return {&stream, fileName, contentType};
}

// Copies the six SMTP fields inside the read callback, so they form one consistent snapshot.
TSmtpSettings TSmtpSettings::Current() {
    return TSettings::Instance().Read([](const TSettingsValues& s) {
        return TSmtpSettings{s.SmtpAuto, s.SmtpHost, s.SmtpConn,
                             s.SmtpUser, s.SmtpPass, s.SmtpAddr};
    });
}

std::vector<TMailAddress> ParseMailAddresses(const QString& text) {
    std::vector<TMailAddress> addresses;
    for (const QString& item : SplitAddressList(text))
        addresses.push_back(ParseMailAddress(item));
    return addresses;
}

// Short printable text passes unchanged. Other text is cut into words of at most 45 UTF-8 bytes
// without splitting a surrogate pair: 30 two-byte characters give words of 22 and 8 characters,
// joined by CRLF and a blank. Empty text returns empty.
QByteArray EncodeHeaderText(const QString& text) {
    if (IsPrintableAscii(text) && text.size() <= kPlainHeaderLength)
        return text.toLatin1();
    QByteArray words;
    QByteArray word;
    for (qsizetype i = 0; i < text.size();) {
        // A high surrogate at the very end has no partner and is taken alone.
        qsizetype length = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        QByteArray bytes = text.mid(i, length).toUtf8();
        if (word.size() + bytes.size() > kEncodedWordBytes) {
            words += (words.isEmpty() ? "" : "\r\n ") + EncodedWord(word);
            word.clear();
        }
        word += bytes;
        i += length;
    }
    return words + (words.isEmpty() ? "" : "\r\n ") + EncodedWord(word);
}

// "mail.x:abc" with connection 1 gives host "mail.x" and port 587. Port 0, non-numeric ports and
// ports above 65535 fall back to the connection's default.
void SplitSmtpHost(const QString& smtpHost, uint8_t smtpConn, QString& host, int& port) {
    qsizetype colon = PortColon(smtpHost);
    host = colon < 0 ? smtpHost : smtpHost.left(colon);
    bool isNumber = false;
    port = colon < 0 ? 0 : smtpHost.mid(colon + 1).toInt(&isNumber);
    if (!isNumber || port <= 0 || port > 65535)
        port = smtpConn == 1 ? 587 : smtpConn == 2 ? 465 : 25;
}

QString WithSmtpPort(const QString& smtpHost, int port) {
    qsizetype colon = PortColon(smtpHost);
    return (colon < 0 ? smtpHost : smtpHost.left(colon)) + u':' + QString::number(port);
}

// Clears errorText first, so a stale message never survives a success.
bool SendMail(const TSmtpSettings& smtp, const QStringList& body, const QString& recipients,
              const QString& subject, const std::vector<TMailFile>& files, bool alternative,
              QString& errorText) {
    errorText.clear();
    try {
        // The place is taken before any check; a send that aborts still gives it back when the
        // slot is destroyed.
        TMailSlot slot;
        QString computerName = TOSUtil::Instance().ComputerName();
        // An empty recipient list or subject, or a user server with no host, ends the send as
        // "Operation aborted".
        if (recipients.trimmed().isEmpty() || subject.isEmpty() ||
            (!smtp.SmtpAuto && smtp.SmtpHost.isEmpty()))
            Abort();
        TRelayAccount relay = BuildRelayAccount();
        TSmtpServer server = ServerOf(smtp, relay);
        std::vector<TMailAddress> to = ParseMailAddresses(recipients);
        if (to.empty())
            Abort();
        TMailAddress from = SenderOf(smtp, relay, to);
        TMailContent content{body, computerName, &files, alternative};
        // The subject carries the computer name in brackets, e.g. "[PC1] Report".
        QString fullSubject = '[' + computerName + QStringLiteral("] ") + subject;
        Transmit(server, from, to, BuildMessage(from, to, fullSubject, content));
        // Marked only after Transmit returns, so a failed transmission keeps no place in the
        // count.
        slot.MarkSent();
        return true;
    } catch (const std::exception& e) {
        errorText = ExceptionText(e);
    } catch (...) {
        errorText = QStringLiteral("Unexpected exception occured");
    }
    return false;
}

bool SendMail(const QStringList& body, const QString& recipients, const QString& subject,
              const std::vector<TMailFile>& files, bool alternative, QString& errorText) {
    return SendMail(TSmtpSettings::Current(), body, recipients, subject, files, alternative,
                    errorText);
}

// The lambda copies the body, recipients, subject and file list. The streams are still the
// caller's and must stay alive until the task ends; onDone is queued only when set.
void SendMailAsync(const QStringList& body, const QString& recipients, const QString& subject,
                   const std::vector<TMailFile>& files, bool alternative, TMailDoneEvent onDone) {
    TaskThreads().Start([=, onDone = std::move(onDone)] {
        QString errorText;
        bool success = SendMail(body, recipients, subject, files, alternative, errorText);
        if (onDone)
            QueueToMainThread([onDone, success, errorText] { onDone(success, errorText); });
    });
}

void ResetMailCounterForTesting() {
    gMailCounter.Reset();
}
