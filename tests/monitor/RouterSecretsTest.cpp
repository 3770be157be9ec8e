#include "AdapterTestSupport.h"
#include "Core.Monitoring.h"
#include "Core.RouterSecrets.h"

#include <QFile>

#include <gtest/gtest.h>

#include <mutex>

namespace {

const QString kOlderRow =
    QStringLiteral(R"({"wanifname":"ppp%1","target":"192.0.2.1","version":3,"username":"admin",)"
                   R"("authpass":"older-auth-secret","privpass":"older-priv-secret","authpriv":2,)"
                   R"("authtype":1,"privtype":2})");

// Router passwords go to a memory store while the object lives.
struct TRouterSecrets {
    TRouterSecrets() {
        SetRouterSecretStoreFactory([this] { return std::shared_ptr<TSecretStore>(Store); });
    }
    ~TRouterSecrets() { SetRouterSecretStoreFactory(nullptr); }
    std::shared_ptr<TMemorySecretStore> Store = std::make_shared<TMemorySecretStore>();
};

// Rows an older version wrote hold SNMPv3 passwords: when the database is opened they move to
// the secret store, rows of inactive routers as well, and the file keeps no trace of them.
// A store that cannot be reached leaves the rows as they are, so nothing is lost.
TEST(RouterSecrets, OlderRowsMoveToTheSecretStoreWhenTheDatabaseIsOpened) {
    for (const bool available : {true, false}) {
        TRouterSecrets secrets;
        secrets.Store->Available = available;
        TTestDatabase db;
        db.InsertAdapter(kOlderRow.arg(0), akSNMP, QStringLiteral("active"), true);
        db.InsertAdapter(kOlderRow.arg(1), akSNMP, QStringLiteral("inactive"), false);
        const QString v2 = QStringLiteral(
            R"({"wanifname":"ppp2","target":"192.0.2.1","version":2,"community":"public"})");
        db.InsertAdapter(v2, akSNMP, QStringLiteral("v2"), false);

        MoveStoredRouterPasswords(db.DB());
        const QStringList names = db.AdapterNames();
        ASSERT_EQ(names.size(), 3);
        EXPECT_EQ(names[2], v2);
        QFile file(db.DB().FileName());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        if (!available) {
            EXPECT_EQ(names[0], kOlderRow.arg(0));
            EXPECT_EQ(names[1], kOlderRow.arg(1));
            continue;
        }
        EXPECT_FALSE(bytes.contains("older-auth-secret"));
        EXPECT_FALSE(bytes.contains("older-priv-secret"));
        for (int i = 0; i < 2; ++i) {
            const QString key = RouterSecretKey(names[i]);
            ASSERT_FALSE(key.isEmpty()) << names[i].toStdString();
            TSNMPConfig config;
            ASSERT_TRUE(config.LoadFromJSON(names[i]));
            EXPECT_EQ(config.WanIfName, QStringLiteral("ppp%1").arg(i));
            ASSERT_TRUE(config.TakePasswordsSecret(secrets.Store->Items.value(key)));
            EXPECT_EQ(config.CommInfo.AuthPass, QStringLiteral("older-auth-secret"));
            EXPECT_EQ(config.CommInfo.PrivPass, QStringLiteral("older-priv-secret"));
        }
    }
}

} // namespace
