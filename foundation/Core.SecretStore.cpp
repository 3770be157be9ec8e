#include "Core.SecretStore.h"

#include <libsecret/secret.h>

namespace {

void CheckAvailable(bool available) {
    if (!available)
        throw ESecretStoreError(QStringLiteral("The secret store is not available"));
}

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
    QString message = QString::fromUtf8(error->message);
    g_error_free(error);
    throw ESecretStoreError(QStringLiteral("The secret store failed: ") + message);
}

class TDesktopSecretStore final : public TSecretStore {
public:
    TDesktopSecretStore() : fCancel(g_cancellable_new()) {}
    ~TDesktopSecretStore() override { g_object_unref(fCancel); }
    TDesktopSecretStore(const TDesktopSecretStore&) = delete;
    TDesktopSecretStore& operator=(const TDesktopSecretStore&) = delete;

    void Cancel() override { g_cancellable_cancel(fCancel); }

    std::optional<QString> Read(const QString& key) override {
        GError* error = nullptr;
        QByteArray keyUtf8 = key.toUtf8();
        gchar* secret =
            secret_password_lookup_sync(&VelquarSchema(), fCancel, &error, "application",
                                        kApplication, "key", keyUtf8.constData(), nullptr);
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
        if (secret.isEmpty()) {
            secret_password_clear_sync(&VelquarSchema(), fCancel, &error, "application",
                                       kApplication, "key", keyUtf8.constData(), nullptr);
        } else {
            QByteArray label = QByteArray(kApplication) + ' ' + keyUtf8;
            QByteArray secretUtf8 = secret.toUtf8();
            secret_password_store_sync(&VelquarSchema(), SECRET_COLLECTION_DEFAULT,
                                       label.constData(), secretUtf8.constData(), fCancel, &error,
                                       "application", kApplication, "key", keyUtf8.constData(),
                                       nullptr);
            secretUtf8.fill('\0');
        }
        RaiseOnError(error);
    }

private:
    GCancellable* fCancel;
};

} // namespace

TTimedSecretStore::TTimedSecretStore(std::shared_ptr<TSecretStore> store, int timeoutMs)
    : fStore(std::move(store)), fTimeoutMs(timeoutMs) {}

TTimedSecretStore::~TTimedSecretStore() {
    if (fLate.valid()) {
        fStore->Cancel();
        fLate.wait();
    }
}

template <class Result> Result TTimedSecretStore::Call(std::function<Result()> body) {
    if (fLate.valid()) {
        if (fLate.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            throw ESecretStoreError(
                QStringLiteral("The secret store is still waiting for an earlier request"));
        fLate = {};
    }
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(body));
    std::future<Result> result = task->get_future();
    // The store is shared with the worker, so a late call never outlives what it uses.
    std::future<void> running =
        std::async(std::launch::async, [task, store = fStore] { (*task)(); });
    if (result.wait_for(std::chrono::milliseconds(fTimeoutMs)) != std::future_status::ready) {
        fLate = std::move(running);
        throw ESecretStoreError(QStringLiteral("The secret store did not answer in time"));
    }
    return result.get();
}

std::optional<QString> TTimedSecretStore::Read(const QString& key) {
    return Call<std::optional<QString>>([store = fStore, key] { return store->Read(key); });
}

void TTimedSecretStore::Write(const QString& key, const QString& secret) {
    Call<void>([store = fStore, key, secret] { store->Write(key, secret); });
}

std::optional<QString> TMemorySecretStore::Read(const QString& key) {
    CheckAvailable(Available);
    auto found = Items.constFind(key);
    if (found == Items.constEnd())
        return std::nullopt;
    return *found;
}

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
