#include "GLibLoop.Linux.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <dlfcn.h>
#include <map>
#include <optional>
#include <poll.h>
#include <type_traits>
#include <vector>

namespace {

// GLib's main-context calls, resolved at run time. A GPollFD has the layout of a pollfd.
struct TGLibContextCalls {
    void* (*contextDefault)() = nullptr;
    int (*acquire)(void* context) = nullptr;
    void (*release)(void* context) = nullptr;
    int (*prepare)(void* context, int* priority) = nullptr;
    int (*query)(void* context, int maxPriority, int* timeoutMs, pollfd* fds, int count) = nullptr;
    int (*check)(void* context, int maxPriority, pollfd* fds, int count) = nullptr;
    void (*dispatch)(void* context) = nullptr;

    // Empty when GLib cannot be loaded.
    static std::optional<TGLibContextCalls> Load() {
        // Never closed: GLib stays loaded with the libraries that use it.
        void* glib = dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!glib)
            return std::nullopt;
        TGLibContextCalls calls;
        const auto resolve = [glib](auto& entry, const char* name) {
            entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(glib, name));
            return entry != nullptr;
        };
        if (!(resolve(calls.contextDefault, "g_main_context_default") &&
              resolve(calls.acquire, "g_main_context_acquire") &&
              resolve(calls.release, "g_main_context_release") &&
              resolve(calls.prepare, "g_main_context_prepare") &&
              resolve(calls.query, "g_main_context_query") &&
              resolve(calls.check, "g_main_context_check") &&
              resolve(calls.dispatch, "g_main_context_dispatch")))
            return std::nullopt;
        return calls;
    }
};

// Runs GLib's default context from Qt's loop: its descriptors are watched by socket notifiers
// and its next timeout by a timer, and one GLib iteration runs when either fires or when Wake
// is called. The loop owns the context while it lives, so sources added by other threads (the
// D-Bus worker's) wake it.
class TGLibLoop : public QObject {
public:
    TGLibLoop(const TGLibContextCalls& calls, QObject* parent)
        : QObject(parent), fCalls(calls), fContext(calls.contextDefault()) {
        fCalls.acquire(fContext);
        fNext.setSingleShot(true);
        connect(&fNext, &QTimer::timeout, this, &TGLibLoop::Iterate);
        Wake();
    }
    ~TGLibLoop() override {
        fNotifiers.clear();
        fCalls.release(fContext);
    }
    TGLibLoop(const TGLibLoop&) = delete;
    TGLibLoop& operator=(const TGLibLoop&) = delete;

    void Wake() { fNext.start(0); }

private:
    void Iterate();
    std::vector<pollfd> Query(int maxPriority, int& timeoutMs);
    void Watch(const std::vector<pollfd>& fds);
    void AddNotifier(int fd, QSocketNotifier::Type type);

    TGLibContextCalls fCalls;
    void* fContext;
    QTimer fNext;
    std::vector<pollfd> fWatched;
    std::vector<std::unique_ptr<QSocketNotifier>> fNotifiers;
    bool fIterating = false;
};

QPointer<TGLibLoop> gLoop;

// One iteration as GLib's own loop makes it, with a poll that does not wait: the waiting is
// Qt's, on the descriptors and the timeout the iteration leaves.
void TGLibLoop::Iterate() {
    // A GLib callback that runs a nested Qt loop: the outer iteration looks again when done.
    if (fIterating)
        return;
    fIterating = true;
    int maxPriority = 0;
    fCalls.prepare(fContext, &maxPriority);
    int timeoutMs = -1;
    std::vector<pollfd> fds = Query(maxPriority, timeoutMs);
    ::poll(fds.data(), nfds_t(fds.size()), 0);
    const bool ready = fCalls.check(fContext, maxPriority, fds.data(), int(fds.size())) != 0;
    if (ready)
        fCalls.dispatch(fContext);
    fIterating = false;
    Watch(fds);
    // What ran may have added sources or made others ready.
    if (ready || timeoutMs == 0)
        Wake();
    else if (timeoutMs > 0)
        fNext.start(timeoutMs);
    else
        fNext.stop();
}

std::vector<pollfd> TGLibLoop::Query(int maxPriority, int& timeoutMs) {
    std::vector<pollfd> fds(std::max<size_t>(fWatched.size(), 8));
    for (;;) {
        const int count =
            fCalls.query(fContext, maxPriority, &timeoutMs, fds.data(), int(fds.size()));
        const bool fits = size_t(count) <= fds.size();
        fds.resize(size_t(count));
        if (fits)
            return fds;
    }
}

// Notifiers for the descriptors GLib waits on, one per descriptor and kind; each, once it
// fired, rests until the iteration it asked for ran.
void TGLibLoop::Watch(const std::vector<pollfd>& fds) {
    std::map<int, short> wanted;
    for (const pollfd& fd : fds)
        wanted[fd.fd] |= fd.events;
    std::vector<pollfd> watched;
    for (const auto& [fd, events] : wanted)
        watched.push_back({fd, events, 0});
    const auto same = [](const pollfd& a, const pollfd& b) {
        return a.fd == b.fd && a.events == b.events;
    };
    if (!std::equal(watched.begin(), watched.end(), fWatched.begin(), fWatched.end(), same)) {
        fNotifiers.clear();
        fWatched = std::move(watched);
        for (const pollfd& fd : fWatched) {
            if (fd.events & (POLLIN | POLLPRI | POLLERR | POLLHUP))
                AddNotifier(fd.fd, QSocketNotifier::Read);
            if (fd.events & POLLOUT)
                AddNotifier(fd.fd, QSocketNotifier::Write);
        }
    }
    for (const auto& notifier : fNotifiers)
        notifier->setEnabled(true);
}

void TGLibLoop::AddNotifier(int fd, QSocketNotifier::Type type) {
    auto notifier = std::make_unique<QSocketNotifier>(fd, type);
    QSocketNotifier* fired = notifier.get();
    connect(fired, &QSocketNotifier::activated, this, [this, fired] {
        fired->setEnabled(false);
        Wake();
    });
    fNotifiers.push_back(std::move(notifier));
}

bool QtLoopRunsGLib() {
    const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    return dispatcher && dispatcher->inherits("QEventDispatcherGlib");
}

} // namespace

std::unique_ptr<QApplication> NewApplicationOnQtLoop(int& argc, char** argv) {
    // Qt picks its loop from QT_NO_GLIB as the application object is made; a choice the user
    // made stays.
    const bool choose = !qEnvironmentVariableIsSet("QT_NO_GLIB");
    if (choose)
        qputenv("QT_NO_GLIB", "1");
    auto application = std::make_unique<QApplication>(argc, argv);
    if (choose)
        qunsetenv("QT_NO_GLIB");
    if (!QtLoopRunsGLib())
        if (const std::optional<TGLibContextCalls> calls = TGLibContextCalls::Load())
            gLoop = new TGLibLoop(*calls, application.get());
    return application;
}

void WakeGLibLoop() {
    if (gLoop)
        gLoop->Wake();
}
