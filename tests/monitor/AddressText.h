#pragma once

#include "NetUtil.h"

#include <gtest/gtest.h>

// The address a test writes as text; a text that does not parse fails the test.
inline TIPAddr Addr(const char* text) {
    TIPAddr address;
    EXPECT_TRUE(StrToIPAddr(QString::fromLatin1(text), address)) << text;
    return address;
}
