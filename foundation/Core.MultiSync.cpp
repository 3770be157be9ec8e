#include "Core.MultiSync.h"

#include <QDebug>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kShared = 0666; // copies run by other users must open it too

std::unique_ptr<TMultiSync>& InstanceSlot() {
    static std::unique_ptr<TMultiSync> instance;
    return instance;
}

} // namespace

TMultiSync::TMultiSync(QString lockPath) : fLockPath(std::move(lockPath)) {
    fDescriptor = OpenLockFile();
    if (fDescriptor < 0)
        throw EVelquarError(fLockPath + QStringLiteral(": ") +
                            QString::fromLocal8Bit(strerror(errno)));
}

TMultiSync::~TMultiSync() {
    TerminateAndWait();
    if (fDescriptor >= 0)
        close(fDescriptor);
}

int TMultiSync::OpenLockFile() const {
    QByteArray path = QFile::encodeName(fLockPath);
    // An existing file is opened without O_CREAT, which sticky /tmp refuses for files of
    // other users when protected_regular is on.
    int fd = open(path.constData(), kOpenFlags);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = open(path.constData(), kOpenFlags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return errno == EEXIST ? open(path.constData(), kOpenFlags) : -1;
    // Set on the descriptor, so the process-wide file-creation mask is never touched.
    if (fchmod(fd, kShared) != 0)
        qWarning().noquote() << "Cannot share" << fLockPath << ":" << strerror(errno);
    return fd;
}

void TMultiSync::ReportFailure(int error) {
    if (error == fLastError)
        return;
    fLastError = error;
    qWarning().noquote() << "Standing by: cannot lock" << fLockPath << ":" << strerror(error);
}

bool TMultiSync::TryLock() {
    if (flock(fDescriptor, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno != EWOULDBLOCK)
        ReportFailure(errno);
    return false;
}

void TMultiSync::DoExecute() {
    do {
        if (TryLock()) {
            fActive = true;
            return; // the descriptor keeps the lock until the object is freed
        }
    } while (WaitForNextPass(kRetryMs));
}

TMultiSync& TMultiSync::Instance() {
    auto& instance = InstanceSlot();
    if (!instance) {
        instance = std::make_unique<TMultiSync>();
        instance->start();
    }
    return *instance;
}

void TMultiSync::SetInstance(std::unique_ptr<TMultiSync> sync) {
    InstanceSlot() = std::move(sync);
}

void TMultiSync::FreeInstance() {
    InstanceSlot().reset();
}
