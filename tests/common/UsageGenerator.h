#pragma once

#include "Core.DB.h"
#include "Core.DateTime.h"

#include <QString>

#include <random>

// Fills a usage database with hourly traffic of random amounts: every hour of every day up to
// and including LastDay, for every adapter and user. Adapters are "eth0", "eth1", ...
// (active), users "user0", "user1", ...
struct TUsageGenerator {
    int Days = 3650;
    int Adapters = 5;
    int Users = 1;
    TDateTime LastDay = 0;
    uint32_t Seed = 23;
    // Amounts up to this many bytes per hour, received and sent alike.
    int64_t MaxBytes = int64_t(1) << 30;

    void Fill(TVelquarDB& db) const {
        TDBLock lock(db);
        db.InTransaction([&] {
            for (int a = 0; a < Adapters; ++a)
                db.ExecSQL(QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) "
                                          "VALUES (%1, 'eth%2', 0, 'Ethernet %2', 1)")
                               .arg(a + 1)
                               .arg(a));
            for (int u = 0; u < Users; ++u)
                db.ExecSQL(QStringLiteral("INSERT INTO USER (ID, NAME) VALUES (%1, 'user%2')")
                               .arg(u + 1)
                               .arg(u));
            FillUsage(db);
        });
    }

private:
    void FillUsage(TVelquarDB& db) const {
        std::mt19937_64 random(Seed);
        std::uniform_int_distribution<int64_t> amount(0, MaxBytes);
        db.WithStatement(QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, "
                                        "DATA_IN, DATA_OUT) VALUES (?, ?, ?, ?, ?, ?)"),
                         [&] {
                             for (int back = Days - 1; back >= 0; --back) {
                                 db.BindDate(3, LastDay - back);
                                 for (int hour = 0; hour < 24; ++hour)
                                     for (int a = 1; a <= Adapters; ++a)
                                         for (int u = 1; u <= Users; ++u) {
                                             db.BindInteger(1, a);
                                             db.BindInteger(2, u);
                                             db.BindInteger(4, hour);
                                             db.BindInt64(5, amount(random));
                                             db.BindInt64(6, amount(random));
                                             db.Execute();
                                         }
                             }
                         });
    }
};
