#pragma once

// Readable names for parameterised tests, for INSTANTIATE_TEST_SUITE_P's name generator.

#include <QString>
#include <gtest/gtest.h>

#include <concepts>
#include <functional>
#include <string>
#include <type_traits>

// The text with every character outside [A-Za-z0-9] made '_'.
inline std::string PlainName(const std::string& text) {
    std::string name;
    for (const char c : text) {
        const bool plain =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        name += plain ? c : '_';
    }
    return name;
}

// The parameter's `Name` or `label` member, every character outside [A-Za-z0-9] made '_';
// a text that needed changing, or none at all, gets the case's index appended, so names
// stay unique.
struct ParamName {
    template <class T> std::string operator()(const testing::TestParamInfo<T>& info) const {
        std::string text;
        if constexpr (requires { info.param.Name; })
            text = Text(info.param.Name);
        else if constexpr (requires { info.param.label; })
            text = Text(info.param.label);
        const std::string name = PlainName(text);
        const bool changed = text.empty() || name != text;
        return changed ? name + "_" + std::to_string(info.index) : name;
    }

private:
    static std::string Text(const QString& text) { return text.toStdString(); }
    static std::string Text(const char* text) { return text ? text : ""; }
    static std::string Text(const std::string& text) { return text; }
};

// The text a parameter value gives for a test name.
inline std::string NameText(const QString& text) {
    return text.toStdString();
}
inline std::string NameText(const char* text) {
    return text ? text : "null";
}
inline std::string NameText(const std::string& text) {
    return text;
}
template <class Number>
requires std::is_arithmetic_v<Number> || std::is_enum_v<Number> std::string
NameText(Number number) {
    if constexpr (std::is_enum_v<Number>)
        return std::to_string(static_cast<std::underlying_type_t<Number>>(number));
    else
        return std::to_string(number);
}

// Names each case after what `describe` (a member pointer or a function of the parameter)
// gives: a text, or a number; every character outside [A-Za-z0-9] made '_' and the case's
// index appended, so names stay unique and never a bare number.
template <class Describe> auto NamedBy(Describe describe) {
    return [describe](const auto& info) {
        const std::string name = PlainName(NameText(std::invoke(describe, info.param)));
        return (name.empty() ? std::string("empty") : name) + "_" + std::to_string(info.index);
    };
}
