#pragma once

#include "NetUtil.NetStat.h"

#include <QByteArray>
#include <QHash>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include <linux/types.h>

struct inet_diag_msg;

// The socket table of this machine: the sockets from a socket-diagnostics netlink dump,
// their owners found through the descriptors of the processes under the /proc root.
class TPlatformNetStat final : public TNetStat {
public:
    explicit TPlatformNetStat(const QString& procRoot = QStringLiteral("/proc"));
    ~TPlatformNetStat() override;

    // Socket inode -> the processes holding it, in the order the /proc root lists them.
    void BuildInodePidMap();
    const std::unordered_map<uint64_t, std::vector<uint32_t>>& InodePids() const {
        return fInodePids;
    }

protected:
    // Never throws: a failure keeps what was added until then.
    void Fill() override;

private:
    void DumpSockets(uint8_t family, uint8_t protocol);
    bool SendDumpRequest(uint8_t family, uint8_t protocol) const;
    void DrainPending() const;
    void AddSocket(const inet_diag_msg& record, TNetProtocol protocol);
    // The cached executable path of a process, read once per refresh.
    QString ProcessPath(uint32_t pid);

    QString fProcRoot;
    // AF_NETLINK socket of NETLINK_SOCK_DIAG; -1 when it could not be opened.
    int fNetlinkSocket;
    QHash<uint32_t, QString> fPidNames;
    std::unordered_map<uint64_t, std::vector<uint32_t>> fInodePids;
};

// The target of procRoot/pid/exe; empty when it cannot be read.
QString ReadProcessExePath(const QString& procRoot, uint32_t pid);

// Walks the netlink messages of one received block and hands every socket record to
// visit. False when a message of another type (the end of the dump or an error) ended the
// dump; true when the block is used up and the next one is to be received. Messages too
// short for a socket record are skipped.
bool WalkSockDiagMessages(const uint8_t* data, size_t length,
                          const std::function<void(const inet_diag_msg&)>& visit);

// The address of a socket-diagnostics record's source or destination words.
TIPAddr DiagAddressOf(uint8_t family, const __be32 (&words)[4]);

// The last part of a path: the file name of an executable.
QString FileNameOf(const QString& path);
