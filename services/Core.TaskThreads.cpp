/*
 * Runs one-shot work on a group of owned threads, and posts calls back to the user-interface
 * thread. Start wraps each body in a TTaskThread, drops finished threads under the group's lock,
 * and records the new one. WaitAll keeps emptying the list and waiting, so threads started while
 * it waits are awaited too. FreeTaskThreads aborts transfers first, so the wait does not sit on
 * network I/O.
 */
#include "Core.TaskThreads.h"

#include "Core.Common.h"
#include "Core.Transfer.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>

namespace {

class TTaskThread final : public QThread {
public:
    explicit TTaskThread(std::function<void()> body) : fBody(std::move(body)) {
        setStackSize(TWaitableThread::kStackSize);
    }

private:
    // An exception may not leave run(), so any exception is dropped here and the thread simply
    // ends.
    void run() override {
        try {
            fBody();
        } catch (...) {
        }
    }

    std::function<void()> fBody;
};

std::unique_ptr<TTaskThreads>& Group() {
    static std::unique_ptr<TTaskThreads> group;
    return group;
}
std::mutex gGroupLock;

} // namespace

TTaskThreads::~TTaskThreads() {
    WaitAll();
}

void TTaskThreads::Start(std::function<void()> body) {
    auto thread = std::make_unique<TTaskThread>(std::move(body));
    std::lock_guard lock(fLock);
    std::erase_if(fThreads, [](const std::unique_ptr<QThread>& t) { return t->isFinished(); });
    thread->start();
    fThreads.push_back(std::move(thread));
}

void TTaskThreads::WaitAll() {
    for (;;) {
        std::vector<std::unique_ptr<QThread>> running;
        {
            std::lock_guard lock(fLock);
            running.swap(fThreads);
        }
        if (running.empty())
            return;
        for (auto& thread : running)
            thread->wait();
    }
}

TTaskThreads& TaskThreads() {
    std::lock_guard lock(gGroupLock);
    auto& group = Group();
    if (!group)
        group = std::make_unique<TTaskThreads>();
    return *group;
}

void FreeTaskThreads() {
    AbortTransfers();
    std::unique_ptr<TTaskThreads> group;
    {
        std::lock_guard lock(gGroupLock);
        // The group is taken out under the lock but destroyed after it, so its destructor's
        // WaitAll never holds gGroupLock; a later TaskThreads() call builds a fresh group.
        group.swap(Group());
    }
    group.reset();
}

void QueueToMainThread(std::function<void()> call) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app, [call = std::move(call)] { Guarded(call); }, Qt::QueuedConnection);
}
