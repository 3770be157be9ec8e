#pragma once

#include "General.SQLiteDB.h"

#include <gtest/gtest.h>

// The database layer on its own: no tables of the program.
class TPlainDB : public TSQLiteDBEx {
public:
    explicit TPlainDB(const QString& fileName) { Open(fileName); }
    void InitSchema() override {}
};

// Expects the body to raise ESQLiteException with a message starting with the prefix.
template <class Body> void ExpectRaises(Body&& body, const QString& prefix) {
    try {
        body();
        ADD_FAILURE() << "no exception, expected " << prefix.toStdString();
    } catch (const ESQLiteException& e) {
        EXPECT_TRUE(e.Message().startsWith(prefix))
            << e.Message().toStdString() << " does not start with " << prefix.toStdString();
    }
}
