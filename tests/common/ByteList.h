#pragma once

#include <QByteArray>

#include <initializer_list>

// The bytes a test writes out one by one.
inline QByteArray Bytes(std::initializer_list<int> values) {
    QByteArray bytes;
    for (int value : values)
        bytes.append(char(value));
    return bytes;
}
