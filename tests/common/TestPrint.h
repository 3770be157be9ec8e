#pragma once

// Readable test parameters and values. GoogleTest prints a value it has no printer for as
// a byte dump ("32-byte object <00-00 ...>"). The build includes this header first in every
// test file: a test file's own aggregates (table cases declared in its unnamed namespace)
// print as the list of their fields, and Qt's text, time, geometry and JSON types as what
// they hold.

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>
#include <QString>
#include <QTime>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <ostream>
#include <type_traits>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << testing::PrintToString(text.toStdString());
}
inline void PrintTo(const QDate& date, std::ostream* os) {
    *os << date.toString(Qt::ISODate).toStdString();
}
inline void PrintTo(const QTime& time, std::ostream* os) {
    *os << time.toString(Qt::ISODateWithMs).toStdString();
}
inline void PrintTo(const QDateTime& moment, std::ostream* os) {
    *os << moment.toString(Qt::ISODateWithMs).toStdString();
}
inline void PrintTo(const QPoint& point, std::ostream* os) {
    *os << "(" << point.x() << ", " << point.y() << ")";
}
inline void PrintTo(const QSize& size, std::ostream* os) {
    *os << size.width() << "x" << size.height();
}
inline void PrintTo(const QRect& rect, std::ostream* os) {
    PrintTo(rect.topLeft(), os);
    *os << " ";
    PrintTo(rect.size(), os);
}
inline void PrintTo(const QJsonObject& object, std::ostream* os) {
    *os << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}
inline void PrintTo(const QJsonArray& array, std::ostream* os) {
    *os << QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString();
}

namespace test_print {

// Converts to any field type, so brace-initialising an aggregate with N of these tells
// whether it has at least N fields.
struct AnyField {
    template <class T> operator T() const;
};

template <class T, class... Fields> constexpr std::size_t FieldCount() {
    if constexpr (requires { T{Fields{}..., AnyField{}}; })
        return FieldCount<T, Fields..., AnyField>();
    else
        return sizeof...(Fields);
}

template <class T>
concept PlainAggregate = std::is_class_v<T> && std::is_aggregate_v<T> && !requires(const T& value) {
    value.begin();
};

template <class T>
concept HasPrinter = requires(const T& value, std::ostream* os) {
    PrintTo(value, os);
}
|| requires(const T& value, std::ostream& os) {
    os << value;
};

template <class T> constexpr bool kIsFunction = false;
template <class Signature> constexpr bool kIsFunction<std::function<Signature>> = true;

template <class T> void PrintFields(const T& value, std::ostream& os);

template <class T> void PrintField(const T& value, std::ostream& os) {
    if constexpr (std::is_enum_v<T>)
        os << static_cast<std::underlying_type_t<T>>(value);
    else if constexpr (kIsFunction<T>)
        os << (value ? "(function)" : "(no function)");
    else if constexpr (std::is_member_pointer_v<T>)
        os << (value ? "(member)" : "(no member)");
    else if constexpr (PlainAggregate<T> && !HasPrinter<T>)
        PrintFields(value, os);
    else
        os << testing::PrintToString(value);
}

template <class... Fields> void PrintList(std::ostream& os, const Fields&... fields) {
    os << "{ ";
    const char* separator = "";
    ((os << separator, PrintField(fields, os), separator = ", "), ...);
    os << " }";
}

template <class T> void PrintFields(const T& value, std::ostream& os) {
    constexpr std::size_t count = FieldCount<T>();
    static_assert(count <= 10, "give this type a PrintTo of its own");
    if constexpr (count == 0) {
        os << "{}";
    } else if constexpr (count == 1) {
        const auto& [a] = value;
        PrintList(os, a);
    } else if constexpr (count == 2) {
        const auto& [a, b] = value;
        PrintList(os, a, b);
    } else if constexpr (count == 3) {
        const auto& [a, b, c] = value;
        PrintList(os, a, b, c);
    } else if constexpr (count == 4) {
        const auto& [a, b, c, d] = value;
        PrintList(os, a, b, c, d);
    } else if constexpr (count == 5) {
        const auto& [a, b, c, d, e] = value;
        PrintList(os, a, b, c, d, e);
    } else if constexpr (count == 6) {
        const auto& [a, b, c, d, e, f] = value;
        PrintList(os, a, b, c, d, e, f);
    } else if constexpr (count == 7) {
        const auto& [a, b, c, d, e, f, g] = value;
        PrintList(os, a, b, c, d, e, f, g);
    } else if constexpr (count == 8) {
        const auto& [a, b, c, d, e, f, g, h] = value;
        PrintList(os, a, b, c, d, e, f, g, h);
    } else if constexpr (count == 9) {
        const auto& [a, b, c, d, e, f, g, h, i] = value;
        PrintList(os, a, b, c, d, e, f, g, h, i);
    } else {
        const auto& [a, b, c, d, e, f, g, h, i, j] = value;
        PrintList(os, a, b, c, d, e, f, g, h, i, j);
    }
}

} // namespace test_print

// In each including file's own unnamed namespace, where argument-dependent lookup finds it
// for the file's table cases.
namespace {
template <class T>
requires test_print::PlainAggregate<T> std::ostream& operator<<(std::ostream& os, const T& value) {
    test_print::PrintFields(value, os);
    return os;
}
} // namespace
