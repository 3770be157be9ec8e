#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QThread;

// Threads that each run one piece of work (an e-mail, an automatic report) and end. The
// group owns them, frees finished ones as new ones start, and waits for all of them before
// it goes, so nothing they use may be freed while they run.
class TTaskThreads {
public:
    TTaskThreads() = default;
    ~TTaskThreads();
    TTaskThreads(const TTaskThreads&) = delete;
    TTaskThreads& operator=(const TTaskThreads&) = delete;

    // Runs the body on a new thread with a 4 MiB stack; an exception ends it silently.
    void Start(std::function<void()> body);
    // Waits until every thread started so far has ended.
    void WaitAll();

private:
    std::mutex fLock;
    std::vector<std::unique_ptr<QThread>> fThreads;
};

// The process-wide group, created on first use.
TTaskThreads& TaskThreads();
// Ends the transfers under way, waits for every task thread and frees the group; main()
// calls it before the objects the tasks use (database, settings, formatter) are freed.
void FreeTaskThreads();

// Runs the call on the user-interface thread later, guarded; dropped when the application
// object is gone by then.
void QueueToMainThread(std::function<void()> call);
