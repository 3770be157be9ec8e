/*
 * Implements the desktop and in-memory secret stores and the asynchronous runner. The desktop
 * store calls libsecret synchronously, tags each item with an application and a key attribute, and
 * publishes a per-call cancellable so that Cancel from another thread can abort a waiting call.
 * TAsyncSecretStore queues calls for a single worker thread, started on the first Run. The worker
 * runs each call on a further async task, polls it for time-out or shutdown, and posts the result
 * back through a private QObject living on the creating thread.
 */
#include "Core.SecretStore.h"

#include <QObject>

#include <libsecret/secret.h>

#include <future>

namespace {

// Gives the memory store's Available flag the same error an unreachable store raises.
void CheckAvailable(bool available) {
    if (!available)
        throw ESecretStoreError(QStringLiteral("The secret store is not available"));
}

// Lookups and clears match on both attributes, so only items written with the application
// attribute are touched; the null-named attribute ends the list.
const SecretSchema& VelquarSchema() {
    static const SecretSchema schema = {"com.harrowgleam.Velquar",
                                        SECRET_SCHEMA_NONE,
                                        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return schema;
}

constexpr const char* kApplication = "Velquar";

// Raises the error a libsecret call reported, if any, and frees it.
void RaiseOnError(GError* error) {
    if (!error)
        return;
    // The message is copied before the GError is freed, because the exception must not point into
    // freed memory.
    QString message = QString::fromUtf8(error->message);
    g_error_free(error);
    throw ESecretStoreError(QStringLiteral("The secret store failed: ") + message);
}

class TDesktopSecretStore final : public TSecretStore {
public:
    TDesktopSecretStore() = default;
    TDesktopSecretStore(const TDesktopSecretStore&) = delete;
    TDesktopSecretStore& operator=(const TDesktopSecretStore&) = delete;

    void Cancel() override {
        std::lock_guard lock(fMutex);
        if (fCancel)
            g_cancellable_cancel(fCancel);
    }

    std::optional<QString> Read(const QString& key) override {
        GError* error = nullptr;
        QByteArray keyUtf8 = key.toUtf8();
        TCallCancel cancel(*this);
        gchar* secret =
            secret_password_lookup_sync(&VelquarSchema(), cancel.Get(), &error, "application",
                                        kApplication, "key", keyUtf8.constData(), nullptr);
        // The owner frees the returned password on every path, including when RaiseOnError throws
        // just below.
        std::unique_ptr<gchar, decltype(&secret_password_free)> owner(secret,
                                                                      &secret_password_free);
        RaiseOnError(error);
        if (!secret)
            return std::nullopt;
        return QString::fromUtf8(secret);
    }

    void Write(const QString& key, const QString& secret) override {
        GError* error = nullptr;
        QByteArray keyUtf8 = key.toUtf8();
        TCallCancel cancel(*this);
        // An empty secret deletes the item rather than storing an empty password, matching the
        // memory store.
        if (secret.isEmpty()) {
            secret_password_clear_sync(&VelquarSchema(), cancel.Get(), &error, "application",
                                       kApplication, "key", keyUtf8.constData(), nullptr);
        } else {
            // For key "mail" the label is "Velquar mail", the name a keyring manager shows.
            QByteArray label = QByteArray(kApplication) + ' ' + keyUtf8;
            QByteArray secretUtf8 = secret.toUtf8();
            secret_password_store_sync(&VelquarSchema(), SECRET_COLLECTION_DEFAULT,
                                       label.constData(), secretUtf8.constData(), cancel.Get(),
                                       &error, "application", kApplication, "key",
                                       keyUtf8.constData(), nullptr);
            // Overwrites the UTF-8 copy so the plain secret does not linger in freed heap memory.
            secretUtf8.fill('\0');
        }
        RaiseOnError(error);
    }

private:
    // Each call gets a cancellable of its own: a cancelled one stays cancelled.
    class TCallCancel {
    public:
        // Publishing the cancellable under the mutex lets Cancel, called on another thread, reach
        // this call.
        explicit TCallCancel(TDesktopSecretStore& store)
            : fStore(store), fCancellable(g_cancellable_new()) {
            std::lock_guard lock(fStore.fMutex);
            fStore.fCancel = fCancellable;
        }
        // The slot is cleared before the unref, so a concurrent Cancel never touches a freed
        // cancellable.
        ~TCallCancel() {
            {
                std::lock_guard lock(fStore.fMutex);
                fStore.fCancel = nullptr;
            }
            g_object_unref(fCancellable);
        }
        TCallCancel(const TCallCancel&) = delete;
        TCallCancel& operator=(const TCallCancel&) = delete;
        GCancellable* Get() const { return fCancellable; }

    private:
        TDesktopSecretStore& fStore;
        GCancellable* fCancellable;
    };

    std::mutex fMutex;
    // The running call's cancellable, while one runs.
    GCancellable* fCancel = nullptr;
};

} // namespace

namespace {

// How long destruction lets calls already asked go on (a password just saved still lands).
constexpr std::chrono::milliseconds kStopGrace{2000};
// How often a running call is looked at for its time-out.
constexpr std::chrono::milliseconds kPollInterval{20};

} // namespace

TAsyncSecretStore::TAsyncSecretStore(std::shared_ptr<TSecretStore> store, int timeoutMs)
    : fReceiver(std::make_unique<QObject>()), fStore(std::move(store)), fTimeout(timeoutMs) {}

// Sets a deadline rather than stopping at once: the worker keeps taking queued jobs until the
// grace period ends, and Execute cancels the running call once GivenUp turns true. Results posted
// after this point target fReceiver, which is destroyed with this object, so Qt discards them.
TAsyncSecretStore::~TAsyncSecretStore() {
    {
        std::lock_guard lock(fMutex);
        fStopBy = std::chrono::steady_clock::now() + kStopGrace;
    }
    fWake.notify_all();
    if (fWorker.joinable())
        fWorker.join();
}

void TAsyncSecretStore::Run(TCall call, TDone done) {
    // Counted before queuing and decremented only in the posted callback, so Busy stays true until
    // the done handler has run.
    ++fUndelivered;
    {
        std::lock_guard lock(fMutex);
        fQueue.push_back({std::move(call), std::move(done)});
    }
    fWake.notify_all();
    // Work returns only after fStopBy is set, so the thread started here lives until destruction.
    if (!fWorker.joinable())
        fWorker = std::thread([this] { Work(); });
}

void TAsyncSecretStore::Work() {
    for (;;) {
        TJob job;
        {
            std::unique_lock lock(fMutex);
            fWake.wait(lock, [this] { return fStopBy || !fQueue.empty(); });
            // The queue can be empty here only once stopping; jobs still queued after the grace
            // period are abandoned.
            if (fQueue.empty() || (fStopBy && std::chrono::steady_clock::now() > *fStopBy))
                return;
            job = std::move(fQueue.front());
            fQueue.pop_front();
        }
        // Runs outside the lock, so Run and the destructor never wait for a slow store.
        TSecretResult result = Execute(job.Call);
        // Queued to fReceiver, so the lambda runs on the thread that created this object.
        QMetaObject::invokeMethod(
            fReceiver.get(),
            [this, done = std::move(job.Done), result = std::move(result)] {
                --fUndelivered;
                Guarded([&] { done(result); });
            },
            Qt::QueuedConnection);
    }
}

// Lets Execute cancel a call that the destructor would otherwise wait on past its grace period.
bool TAsyncSecretStore::GivenUp() {
    std::lock_guard lock(fMutex);
    return fStopBy && std::chrono::steady_clock::now() > *fStopBy;
}

TSecretResult TAsyncSecretStore::Execute(const TCall& call) {
    if (!fStore)
        return {std::nullopt, QStringLiteral("The secret store is not available")};
    // The call runs apart from this thread, which cancels it once it ran out of time; a
    // store may miss a cancel that comes before its call began, so it is repeated.
    std::future<std::optional<QString>> running =
        std::async(std::launch::async, [&] { return call(*fStore); });
    // The deadline counts from launch, not from queuing; with 30000 ms, a call waiting at an
    // unlock prompt is cancelled 30 s after it began.
    const auto deadline = std::chrono::steady_clock::now() + fTimeout;
    bool late = false;
    // The loop still waits until the task ends, because the task refers to call and fStore.
    while (running.wait_for(kPollInterval) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline || GivenUp()) {
            late = true;
            fStore->Cancel();
        }
    }
    try {
        std::optional<QString> secret = running.get();
        return {std::move(secret), std::nullopt};
    } catch (const std::exception& e) {
        // A call that failed after being cancelled reports the time-out, not the store's own
        // cancellation message.
        if (late)
            return {std::nullopt, QStringLiteral("The secret store did not answer in time")};
        return {std::nullopt, ExceptionText(e)};
    }
}

std::optional<QString> TMemorySecretStore::Read(const QString& key) {
    CheckAvailable(Available);
    auto found = Items.constFind(key);
    if (found == Items.constEnd())
        return std::nullopt;
    return *found;
}

// An empty secret removes the item, as the desktop store clears it.
void TMemorySecretStore::Write(const QString& key, const QString& secret) {
    CheckAvailable(Available);
    if (secret.isEmpty())
        Items.remove(key);
    else
        Items.insert(key, secret);
}

std::unique_ptr<TSecretStore> NewDesktopSecretStore() {
    return std::make_unique<TDesktopSecretStore>();
}
