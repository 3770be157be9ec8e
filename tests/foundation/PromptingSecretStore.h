#pragma once

#include "Core.SecretStore.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

// A store whose every call waits, as one with an unlock prompt open does, until it is
// cancelled. A cancel reaches only the call waiting at that moment, as with a real service.
class PromptingSecretStore final : public TSecretStore {
public:
    std::optional<QString> Read(const QString&) override {
        Wait();
        return QStringLiteral("late");
    }
    void Write(const QString&, const QString&) override { Wait(); }
    void Cancel() override {
        std::lock_guard lock(fMutex);
        fCancelled = fWaiting;
        fCondition.notify_all();
    }

    std::atomic<int> Calls{0};

private:
    void Wait() {
        std::unique_lock lock(fMutex);
        const int call = ++Calls;
        fWaiting = call;
        fCondition.wait(lock, [&] { return fCancelled == call; });
        fWaiting = 0;
        throw ESecretStoreError(QStringLiteral("cancelled"));
    }

    std::mutex fMutex;
    std::condition_variable fCondition;
    int fWaiting = 0;
    int fCancelled = 0;
};
