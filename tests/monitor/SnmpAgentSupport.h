#pragma once

// Real and fake SNMP agents on loopback for the router client tests.

#include "Net.SNMPClient.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

// A net-snmp agent on a free loopback port with a v1/v2c community and v3 users, one per
// security level and protocol. Stopped when destroyed.
class SnmpdProcess {
public:
    static constexpr const char* kCommunity = "vq-community";
    static constexpr const char* kAuthPass = "vq-auth-pass";
    static constexpr const char* kPrivPass = "vq-priv-pass";
    static constexpr const char* kSysName = "velquar-test";
    static constexpr const char* kSysContact = "tester";
    static constexpr const char* kSysLocation = "loopback";

    SnmpdProcess();
    ~SnmpdProcess();

    // Why the agent is not running; empty once it answers.
    QString Failure;
    uint16_t Port = 0;
    qint64 ProcessId() const { return fProcess.processId(); }

private:
    QTemporaryDir fDir;
    QProcess fProcess;
};

// A free UDP port on 127.0.0.1.
uint16_t FreeLoopbackPort();

// Answers SNMP datagrams on a loopback port from a thread: the handler gets each request
// and returns the datagram to send back, or none.
class FakeAgent {
public:
    using THandler = std::function<std::optional<QByteArray>(const QByteArray& request)>;

    explicit FakeAgent(THandler handler);
    ~FakeAgent();

    uint16_t Port() const { return fPort; }

private:
    void Serve();

    THandler fHandler;
    int fSocket = -1;
    uint16_t fPort = 0;
    std::atomic<bool> fStop{false};
    std::thread fThread;
};

// A version 1/2c agent over an ordered table of objects: Get, GetNext and GetBulk as the
// standard says, with requests logged.
class TableAgent {
public:
    struct TRequest {
        uint8_t Type;
        int32_t MaxRepetitions;
        std::vector<QString> Names;
    };

    // Starts with an uptime, as every real agent has.
    TableAgent();

    // The agent's sysUpTime.0; none: the agent has no uptime.
    void SetUptime(std::optional<uint32_t> hundredths);
    // Adds an interface row with its index, description and counters.
    void AddInterface(int index, const QByteArray& description, uint32_t inOctets,
                      uint32_t outOctets, uint32_t inUcast, uint32_t inNUcast, uint32_t outUcast,
                      uint32_t outNUcast, int operStatus = 1);
    // Removes every column of the interface's row.
    void RemoveInterface(int index);
    // Version 1 answers a Get of a missing object with the error noSuchName, as agents of
    // that version do; later versions with noSuchInstance values.
    std::optional<QByteArray> Answer(const QByteArray& request);
    // Answer the GetBulk requests with this error status instead.
    int32_t BulkErrorStatus = 0;
    // Answer the GetNext requests with this error status instead.
    int32_t NextErrorStatus = 0;
    std::vector<TRequest> Requests;

private:
    std::optional<TSNMPBinding> After(const QString& name) const;
    TSNMPBinding Exact(const QString& name) const;

    // Keyed by the identifier's numbers so the order is the MIB's.
    std::map<std::vector<uint32_t>, TSNMPBinding> fObjects;
};
