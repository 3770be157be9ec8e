// Run by the LAN synchronisation tests inside the network namespaces they create:
//   vq_peersync_tool run DIR NAME SECONDS [TODAY]
// runs the synchroniser on the database in DIR, announcing every second under the computer
// name NAME (set in a UTS namespace of its own), until SECONDS have passed or standard input
// ends; then stops it and waits for its transfers. A line "skip MS" on standard input moves
// the synchroniser's steady clock MS milliseconds ahead, answered by the line "skipped MS". TODAY
// (a day number) fixes the clock at noon of that day. Meanwhile a save like the program's own
// writes to the database every 20 ms; at the end the longest of them and the peak resident memory
// go to standard output:
//   longest save: N ms
//   peak memory: N kB
//   written: N kB
// VQ_REWRITE_WINDOW_MS in the environment sets the window of a name's history replacements,
// VQ_GIVE_WAY_MS how long a kept computer may be silent before it gives way to a new one.
#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.PeerSync.h"
#include "OSUtil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Writes a setting in a transaction of its own every 20 ms until told to stop; the longest
// write, waiting for the lock included.
class TSaveProbe {
public:
    TSaveProbe() : fThread([this] { Run(); }) {}
    ~TSaveProbe() {
        fStop = true;
        fThread.join();
    }
    qint64 LongestMs() const { return fLongest; }

private:
    void Run() {
        TVelquarDB& db = TVelquarDB::Instance();
        for (int round = 0; !fStop; ++round) {
            QElapsedTimer took;
            took.start();
            {
                TDBLock lock(db);
                db.InTransaction([&] {
                    db.ExecSQL(QStringLiteral("INSERT OR REPLACE INTO CONFIG (PARAM_NAME, "
                                              "PARAM_VALUE) VALUES ('SaveProbe', %1)")
                                   .arg(round));
                });
            }
            fLongest = std::max<qint64>(fLongest, took.elapsed());
            QThread::msleep(20);
        }
    }

    std::atomic<bool> fStop{false};
    std::atomic<qint64> fLongest{0};
    std::thread fThread;
};

// The value after the key in a /proc/self file, "unknown" when there is none.
QByteArray ProcValue(const char* file, const QByteArray& key) {
    QFile status(QStringLiteral("/proc/self/") + QLatin1String(file));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith(key))
                return line.mid(key.size()).simplified();
    return "unknown";
}

// Reads standard input until it ends or the seconds have passed, moving the clock ahead as
// its lines ask.
void FollowInput(int seconds, std::atomic<int64_t>& ahead) {
    QElapsedTimer running;
    running.start();
    std::string pending;
    for (;;) {
        const qint64 left = seconds * 1000LL - running.elapsed();
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (left <= 0 || poll(&input, 1, int(left)) <= 0)
            return;
        char buffer[256];
        const ssize_t size = read(STDIN_FILENO, buffer, sizeof buffer);
        if (size <= 0)
            return;
        pending.append(buffer, size_t(size));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;
             pending.erase(0, end + 1)) {
            long long skip = 0;
            if (std::sscanf(pending.c_str(), "skip %lld", &skip) == 1) {
                ahead += skip;
                std::printf("skipped %lld\n", skip);
                std::fflush(stdout);
            }
        }
    }
}

int Run(const char* dir, const char* name, int seconds) {
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(name, std::strlen(name)) != 0) {
        std::perror("cannot set the computer name");
        return 1;
    }
    TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(QString::fromLocal8Bit(dir)));
    TOSUtil::Instance();
    qint64 longestSave = 0;
    {
        TSaveProbe save;
        TPeerSyncOptions options{.AnnounceEveryPasses = 1};
        if (const QByteArray window = qgetenv("VQ_REWRITE_WINDOW_MS"); !window.isEmpty())
            options.RewriteWindowMs = window.toLongLong();
        if (const QByteArray giveWay = qgetenv("VQ_GIVE_WAY_MS"); !giveWay.isEmpty())
            options.GiveWayAfterMs = giveWay.toLongLong();
        std::atomic<int64_t> ahead{0};
        QElapsedTimer steady;
        steady.start();
        options.Clock = [&] {
            return steady.elapsed() + ahead;
        };
        TPeerSync sync(options);
        sync.SetActive(true);
        FollowInput(seconds, ahead);
        longestSave = save.LongestMs();
    }
    TVelquarDB::FreeInstance();
    TOSUtil::FreeInstance();
    // Bytes handed to write calls: the database's pages and journal, beside a few answers.
    const QByteArray written = ProcValue("io", "wchar:");
    std::printf("longest save: %lld ms\npeak memory: %s\nwritten: %lld kB\n", longestSave,
                ProcValue("status", "VmHWM:").constData(), written.toLongLong() / 1024);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "run") == 0) {
        if (argc == 6) {
            const QDate today = ToQDate(std::stoi(argv[5]));
            SetClockForTesting([today] { return QDateTime(today, QTime(12, 0)); });
        }
        return Run(argv[2], argv[3], std::stoi(argv[4]));
    }
    std::fprintf(stderr, "usage: %s run DIR NAME SECONDS [TODAY]\n", argv[0]);
    return 2;
}
