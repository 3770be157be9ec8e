#pragma once

#include "Core.AdapterList.h"
#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.Settings.h"
#include "GUI.UsageFrame.h"

#include <QLocale>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// A real usage database file made the process-wide one, with active adapters "eth0" and
// "wlan0", an inactive "old0", users "alice" and "bob", English (UK) formats and the clock at
// Wednesday 17 January 2024 10:30. Peak hours are 9:00 to 23:59 (the default grid).
class UsageDBTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fDir.isValid());
        fLocale = QLocale();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
        SetClockForTesting([] { return QDateTime(QDate(2024, 1, 17), QTime(10, 30)); });
        fSettings = TSettings::Instance().Snapshot();
        TSettings::Instance().Modify([](TSettingsValues& s) {
            s.WeekStartsOn = 1;
            s.MonthStartsOn = 1;
            s.SlidingWindowHours = 24;
            s.DisplayOrder = 0;
            s.UserPass.clear();
        });
        TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(fDir.path()));
        ASSERT_FALSE(DB().InMemory()) << DB().FallbackReason().toStdString();
        Exec("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES "
             "(1, 'eth0', 0, 'Wired', 1), (2, 'wlan0', 0, 'Wireless', 1), "
             "(3, 'old0', 0, 'Gone', 0);"
             "INSERT INTO USER (ID, NAME) VALUES (1, 'alice'), (2, 'bob')");
    }
    void TearDown() override {
        AdapterList().Clear();
        TVelquarDB::SetInstanceForTesting(nullptr);
        SetClockForTesting(nullptr);
        QLocale::setDefault(fLocale);
        TSettings::Instance().Modify([this](TSettingsValues& s) { s = fSettings; });
    }

    static TVelquarDB& DB() { return TVelquarDB::Instance(); }
    static void Exec(const QString& sql) {
        TDBLock lock(DB());
        DB().ExecSQL(sql);
    }
    static void AddUsage(int adapter, int user, const QDate& day, int hour, int64_t in,
                         int64_t out) {
        Exec(QString("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                     "VALUES (%1, %2, '%3', %4, %5, %6)")
                 .arg(adapter)
                 .arg(user)
                 .arg(day.toString(Qt::ISODate))
                 .arg(hour)
                 .arg(in)
                 .arg(out));
    }
    static int64_t QueryInt(const QString& sql) {
        TDBLock lock(DB());
        int64_t value = 0;
        DB().WithStatement(sql, [&] {
            if (DB().Next())
                value = DB().FieldAsInt64(0);
        });
        return value;
    }
    // A few weeks of traffic for both users on both adapters, busier in the evening.
    static void AddSampleWeeks(int days) {
        const QDate today(2024, 1, 17);
        for (int back = 0; back < days; ++back) {
            const QDate day = today.addDays(-back);
            for (int hour = 7; hour <= 22; hour += 3) {
                const int64_t base = (back % 7 + 1) * (hour + 1) * int64_t(1024 * 1024);
                AddUsage(1, 1, day, hour, base * 3, base / 2);
                AddUsage(2, 2, day, hour, base, base / 4);
            }
        }
    }

    QTemporaryDir fDir;
    QLocale fLocale;
    TSettingsValues fSettings;
};

// The rows of a usage list below parent in their order: label, received and sent bytes.
inline QStringList UsageRows(TfmUsageFrame& frame, PVirtualNode parent = nullptr) {
    QStringList rows;
    TLazVirtualStringTree& list = *frame.stUsage;
    for (int i = 0; i < list.ChildCount(parent); ++i) {
        const PVirtualNode node = list.Child(parent, i);
        rows << list.CellText(node, 0, ttExportRaw) + ' ' + list.CellText(node, 1, ttExportRaw) +
                    ' ' + list.CellText(node, 2, ttExportRaw);
    }
    return rows;
}
