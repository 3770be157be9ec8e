#pragma once

// Readable names for parameterised tests, for INSTANTIATE_TEST_SUITE_P's name generator.

#include <QString>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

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
        std::string name;
        bool changed = text.empty();
        for (const char c : text) {
            const bool plain =
                (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            name += plain ? c : '_';
            changed = changed || !plain;
        }
        return changed ? name + "_" + std::to_string(info.index) : name;
    }

private:
    static std::string Text(const QString& text) { return text.toStdString(); }
    static std::string Text(const char* text) { return text ? text : ""; }
    static std::string Text(const std::string& text) { return text; }
};
