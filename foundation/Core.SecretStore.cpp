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
    std::optional<QString> Read(const QString& key) override {
        GError* error = nullptr;
        QByteArray keyUtf8 = key.toUtf8();
        gchar* secret =
            secret_password_lookup_sync(&VelquarSchema(), nullptr, &error, "application",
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
            secret_password_clear_sync(&VelquarSchema(), nullptr, &error, "application",
                                       kApplication, "key", keyUtf8.constData(), nullptr);
        } else {
            QByteArray label = QByteArray(kApplication) + ' ' + keyUtf8;
            QByteArray secretUtf8 = secret.toUtf8();
            secret_password_store_sync(&VelquarSchema(), SECRET_COLLECTION_DEFAULT,
                                       label.constData(), secretUtf8.constData(), nullptr, &error,
                                       "application", kApplication, "key", keyUtf8.constData(),
                                       nullptr);
            secretUtf8.fill('\0');
        }
        RaiseOnError(error);
    }
};

} // namespace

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
