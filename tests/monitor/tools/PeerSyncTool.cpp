// Run by the LAN synchronisation tests inside the network namespaces they create:
//   vq_peersync_tool run DIR NAME SECONDS
// runs the synchroniser on the database in DIR, announcing every second under the computer
// name NAME (set in a UTS namespace of its own), until SECONDS have passed or standard input
// ends; then stops it and waits for its transfers.
#include "Core.DB.h"
#include "Core.PeerSync.h"
#include "OSUtil.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace {

int Run(const char* dir, const char* name, int seconds) {
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(name, std::strlen(name)) != 0) {
        std::perror("cannot set the computer name");
        return 1;
    }
    TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(QString::fromLocal8Bit(dir)));
    TOSUtil::Instance();
    {
        TPeerSync sync(TPeerSyncOptions{.AnnounceEveryPasses = 1});
        sync.SetActive(true);
        pollfd input{STDIN_FILENO, POLLIN, 0};
        poll(&input, 1, seconds * 1000);
    }
    TVelquarDB::FreeInstance();
    TOSUtil::FreeInstance();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 5 && std::strcmp(argv[1], "run") == 0)
        return Run(argv[2], argv[3], std::stoi(argv[4]));
    std::fprintf(stderr, "usage: %s run DIR NAME SECONDS\n", argv[0]);
    return 2;
}
