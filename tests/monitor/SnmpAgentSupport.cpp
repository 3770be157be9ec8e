/*
 * Supplies the SNMP agents for the tests. SnmpdProcess writes a configuration into its temporary
 * folder and starts a real snmpd on a free loopback UDP port. It then points the client at that
 * port with SetSNMPAgentPort and polls until the agent answers, recording any reason it cannot in
 * Failure. FakeAgent runs a thread that passes each datagram on its loopback socket to a handler
 * and sends back whatever the handler returns. TableAgent's Answer can serve as that handler: it
 * decodes community messages, answers Get, GetNext and GetBulk from a map ordered by numeric
 * identifier, and logs each request.
 */
#include "SnmpAgentSupport.h"

#include "Core.SNMP.h"
#include "SystemSupport.h"

#include <QFile>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The address is zeroed, so its port is 0 and the kernel picks a free port; getsockname then reads
// that port back into the caller's variable.
int BindLoopback(uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

std::vector<uint32_t> Numbers(const QString& name) {
    std::vector<uint32_t> numbers;
    for (const QString& part : name.split(u'.'))
        numbers.push_back(part.toUInt());
    return numbers;
}

// The community is read-only and accepted only from 127.0.0.1. The v3 users cover each security
// level: vqnone without authentication, vqmd5 with MD5 authentication only, and one SHA user with
// privacy per listed protocol.
QString ConfigText() {
    QStringList lines = {
        QStringLiteral("rocommunity %1 127.0.0.1").arg(QLatin1String(SnmpdProcess::kCommunity)),
        QStringLiteral("sysName %1").arg(QLatin1String(SnmpdProcess::kSysName)),
        QStringLiteral("sysContact %1").arg(QLatin1String(SnmpdProcess::kSysContact)),
        QStringLiteral("sysLocation %1").arg(QLatin1String(SnmpdProcess::kSysLocation)),
        QStringLiteral("createUser vqnone"),
        QStringLiteral("rouser vqnone noauth"),
    };
    const char* auth = SnmpdProcess::kAuthPass;
    const char* priv = SnmpdProcess::kPrivPass;
    lines << QStringLiteral("createUser vqmd5 MD5 \"%1\"").arg(QLatin1String(auth))
          << QStringLiteral("rouser vqmd5 auth");
    for (const char* protocol : {"AES", "DES", "AES256"}) {
        // The user name is lower-cased, so "AES256" gives the user vqaes256.
        const QString user = QStringLiteral("vq%1").arg(QLatin1String(protocol)).toLower();
        lines << QStringLiteral("createUser %1 SHA \"%2\" %3 \"%4\"")
                     .arg(user, QLatin1String(auth), QLatin1String(protocol), QLatin1String(priv))
              << QStringLiteral("rouser %1 priv").arg(user);
    }
    return lines.join(u'\n') + u'\n';
}

// Asks the agent for its name until it answers or the time is up.
bool WaitForAgent() {
    TCommInfo settings;
    settings.Target = QStringLiteral("127.0.0.1");
    settings.Community = QLatin1String(SnmpdProcess::kCommunity);
    QStringList values;
    // Ten tries 200 ms apart give the agent about two seconds. This works only after
    // SetSNMPAgentPort has pointed the client at the agent's port.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (SNMPGetSystemInfo(settings, values))
            return true;
        QThread::msleep(200);
    }
    return false;
}

} // namespace

// Binds to find a port and closes the socket at once, so the port is free for another process to
// bind.
uint16_t FreeLoopbackPort() {
    uint16_t port = 0;
    close(BindLoopback(port));
    return port;
}

SnmpdProcess::SnmpdProcess() {
    // If ProgramsCannotStart reports a reason, it becomes Failure and nothing else is set up.
    if (Failure = ProgramsCannotStart(); !Failure.isEmpty())
        return;
    // Searches PATH first, then /usr/sbin, where snmpd is usually installed outside the ordinary
    // user's PATH.
    QString program = QStandardPaths::findExecutable(QStringLiteral("snmpd"));
    if (program.isEmpty())
        program =
            QStandardPaths::findExecutable(QStringLiteral("snmpd"), {QStringLiteral("/usr/sbin")});
    if (program.isEmpty()) {
        Failure = QStringLiteral("snmpd (Debian package snmpd) is not installed");
        return;
    }
    const QString config = fDir.filePath(QStringLiteral("snmpd.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly) || file.write(ConfigText().toUtf8()) < 0) {
        Failure = QStringLiteral("Cannot write the agent's configuration");
        return;
    }
    file.close();
    // The port is only known to have been free; snmpd binds it itself when it starts.
    Port = FreeLoopbackPort();
    // The agent writes its persistent data (the v3 users) into its own folder, never
    // over the configuration file.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SNMP_PERSISTENT_DIR"), fDir.filePath(QStringLiteral("var")));
    environment.insert(QStringLiteral("MIBS"), QString());
    fProcess.setProcessEnvironment(environment);
    // Merging stdout and stderr lets the failure message below include everything the agent
    // logged.
    fProcess.setProcessChannelMode(QProcess::MergedChannels);
    // -f keeps snmpd in the foreground, so QProcess owns it and can stop it. -Lo logs to stdout,
    // -C skips the default configuration files so only this one counts, and -p puts the pid file
    // in the temporary folder.
    fProcess.start(program, {QStringLiteral("-f"), QStringLiteral("-Lo"), QStringLiteral("-C"),
                             QStringLiteral("-c"), config, QStringLiteral("-p"),
                             fDir.filePath(QStringLiteral("snmpd.pid")),
                             QStringLiteral("udp:127.0.0.1:%1").arg(Port)});
    if (!fProcess.waitForStarted()) {
        Failure = QStringLiteral("snmpd did not start: %1").arg(fProcess.errorString());
        return;
    }
    // Must come before WaitForAgent, whose queries go to whatever port the client is set to.
    SetSNMPAgentPort(Port);
    if (!WaitForAgent())
        Failure = QStringLiteral("snmpd does not answer: %1")
                      .arg(QString::fromLocal8Bit(fProcess.readAll()));
}

SnmpdProcess::~SnmpdProcess() {
    // Restores the client to the standard SNMP port, even when the agent never started.
    SetSNMPAgentPort(161);
    if (fProcess.state() == QProcess::NotRunning)
        return;
    // Asks the agent to stop, waits up to five seconds before killing it, then waits again so the
    // process is reaped.
    fProcess.terminate();
    if (!fProcess.waitForFinished(5000))
        fProcess.kill();
    fProcess.waitForFinished();
}

FakeAgent::FakeAgent(THandler handler) : fHandler(std::move(handler)) {
    // The socket and port must be set before the thread starts, because Serve reads fSocket at
    // once.
    fSocket = BindLoopback(fPort);
    fThread = std::thread([this] { Serve(); });
}

FakeAgent::~FakeAgent() {
    // Serve sees the flag within one 50 ms poll, plus the time a running handler takes. The socket
    // is closed only after join, so the thread never uses a closed descriptor.
    fStop = true;
    fThread.join();
    close(fSocket);
}

void FakeAgent::Serve() {
    while (!fStop) {
        pollfd entry{fSocket, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0)
            continue;
        // 65535 bytes holds any UDP datagram; the buffer is then cut to the received size.
        QByteArray request(65535, Qt::Uninitialized);
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        const ssize_t size = recvfrom(fSocket, request.data(), request.size(), 0,
                                      reinterpret_cast<sockaddr*>(&peer), &length);
        if (size <= 0)
            continue;
        request.truncate(size);
        if (const auto reply = fHandler(request))
            sendto(fSocket, reply->constData(), reply->size(), 0,
                   reinterpret_cast<sockaddr*>(&peer), length);
    }
}

void TableAgent::AddInterface(int index, const QByteArray& description, uint32_t inOctets,
                              uint32_t outOctets, uint32_t inUcast, uint32_t inNUcast,
                              uint32_t outUcast, uint32_t outNUcast, int operStatus) {
    // Each column is stored at "1.3.6.1.2.1.2.2.1.<column>.<index>", for example column 10 of
    // interface 3 at "1.3.6.1.2.1.2.2.1.10.3". Adding the same index again overwrites that row.
    const auto add = [&](int column, uint8_t type, const QByteArray& value) {
        const QString name = QStringLiteral("1.3.6.1.2.1.2.2.1.%1.%2").arg(column).arg(index);
        fObjects[Numbers(name)] = {name, type, value};
    };
    // The columns are the standard ifTable ones: 2 ifDescr, 8 ifOperStatus, 10 to 12 the inbound
    // counters, and 16 to 18 the outbound ones. Values are stored as decimal text.
    add(2, btOctetString, description);
    add(8, btInteger, QByteArray::number(operStatus));
    add(10, btCounter32, QByteArray::number(inOctets));
    add(11, btCounter32, QByteArray::number(inUcast));
    add(12, btCounter32, QByteArray::number(inNUcast));
    add(16, btCounter32, QByteArray::number(outOctets));
    add(17, btCounter32, QByteArray::number(outUcast));
    add(18, btCounter32, QByteArray::number(outNUcast));
    // An object after the table, as every real agent has.
    const QString next = QStringLiteral("1.3.6.1.2.1.31.1.1.1.1.1");
    // Because this object sorts after every ifTable entry, a walk of the table ends on it rather
    // than on endOfMibView.
    fObjects[Numbers(next)] = {next, btOctetString, "x"};
}

TableAgent::TableAgent() {
    // 100000 hundredths of a second is 1000 seconds of uptime.
    SetUptime(100'000);
}

void TableAgent::SetUptime(std::optional<uint32_t> hundredths) {
    const QString name = QStringLiteral("1.3.6.1.2.1.1.3.0");
    if (hundredths)
        fObjects[Numbers(name)] = {name, btTimeTicks, QByteArray::number(*hundredths)};
    else
        fObjects.erase(Numbers(name));
}

void TableAgent::RemoveInterface(int index) {
    std::erase_if(fObjects, [&](const auto& entry) {
        const std::vector<uint32_t>& numbers = entry.first;
        // Only 11-number keys under the ifEntry prefix match, so the object that follows the table
        // (12 numbers) stays. For example, "...2.2.1.10.3" is removed for index 3.
        return numbers.size() == 11 &&
               Numbers(QStringLiteral("1.3.6.1.2.1.2.2.1")) ==
                   std::vector<uint32_t>(numbers.begin(), numbers.begin() + 9) &&
               numbers.back() == static_cast<uint32_t>(index);
    });
}

std::optional<TSNMPBinding> TableAgent::After(const QString& name) const {
    // upper_bound gives the first object strictly after the name, which is what GetNext needs; the
    // name itself does not have to exist.
    const auto found = fObjects.upper_bound(Numbers(name));
    if (found == fObjects.end())
        return std::nullopt;
    return found->second;
}

TSNMPBinding TableAgent::Exact(const QString& name) const {
    const auto found = fObjects.find(Numbers(name));
    // A missing object is answered under the requested name with a noSuchInstance value.
    if (found == fObjects.end())
        return {name, btNoSuchInstance, {}};
    return found->second;
}

std::optional<QByteArray> TableAgent::Answer(const QByteArray& request) {
    TCommunityMessage message = DecodeCommunityMessage(request);
    // A copy is taken because reply below refers to message.Pdu and clears its bindings.
    const TSNMPPdu query = message.Pdu;
    // GetBulk carries max-repetitions in the error-index field, so that is what the log records.
    // Other types log 0.
    TRequest logged{query.Type, query.Type == ptGetBulk ? query.ErrorIndex : 0, {}};
    for (const TSNMPBinding& binding : query.Bindings)
        logged.Names.push_back(binding.Name);
    Requests.push_back(logged);
    TSNMPPdu& reply = message.Pdu;
    reply.Type = ptResponse;
    reply.Bindings.clear();
    reply.ErrorIndex = 0;
    // A forced error echoes the request's bindings unchanged, as an agent reporting an error does.
    const int32_t forcedError = query.Type == ptGetBulk   ? BulkErrorStatus
                                : query.Type == ptGetNext ? NextErrorStatus
                                                          : 0;
    if (forcedError != 0) {
        reply.ErrorStatus = forcedError;
        reply.Bindings = query.Bindings;
        return EncodeCommunityMessage(message);
    }
    // Each repetition advances every name once. A GetBulk with max-repetitions 3 over ifDescr
    // gives ifDescr.1, .2 and .3 when three interfaces exist, and one with 0 gives no bindings.
    // Every type other than Get and GetBulk is answered as GetNext.
    const int repetitions = query.Type == ptGetBulk ? query.ErrorIndex : 1;
    std::vector<QString> names = logged.Names;
    for (int row = 0; row < repetitions; ++row) {
        for (QString& name : names) {
            if (query.Type == ptGet) {
                reply.Bindings.push_back(Exact(name));
                // The error index is 1-based, so a failure at the second name gives 2.
                if (message.Version == svV1 &&
                    reply.Bindings.back().ValueType == btNoSuchInstance) {
                    reply.ErrorStatus = esNoSuchName;
                    reply.ErrorIndex = static_cast<int32_t>(reply.Bindings.size());
                    reply.Bindings = query.Bindings;
                    return EncodeCommunityMessage(message);
                }
                continue;
            }
            const auto next = After(name);
            reply.Bindings.push_back(next ? *next : TSNMPBinding{name, btEndOfMibView, {}});
            // The next row continues from the object just returned. Past the last object, the name
            // stays the same, so every later row repeats endOfMibView.
            name = reply.Bindings.back().Name;
        }
    }
    return EncodeCommunityMessage(message);
}
