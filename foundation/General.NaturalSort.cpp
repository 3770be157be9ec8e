#include "General.NaturalSort.h"

#include <QLocale>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

struct TNumberRules {
    bool decimalNumbers;
    std::string decimalSeparator; // UTF-8
    std::string thousandSeparator;
};

// A number read from a text, kept as digit strings so that any length compares exactly.
struct TNumberRun {
    std::string integer;  // without leading zeros
    std::string fraction; // without trailing zeros
    size_t length = 0;    // bytes read, separators included
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int Sign(int value) {
    return (value > 0) - (value < 0);
}

bool StartsWithAt(std::string_view text, size_t pos, std::string_view part) {
    return !part.empty() && text.substr(pos, part.size()) == part;
}

bool ThreeDigitsAt(std::string_view text, size_t pos) {
    return pos + 3 <= text.size() && IsDigit(text[pos]) && IsDigit(text[pos + 1]) &&
           IsDigit(text[pos + 2]);
}

bool IsThousandSeparatorAt(std::string_view text, size_t pos, const TNumberRules& rules) {
    return pos > 0 && IsDigit(text[pos - 1]) && StartsWithAt(text, pos, rules.thousandSeparator) &&
           ThreeDigitsAt(text, pos + rules.thousandSeparator.size());
}

TNumberRun ReadNumber(std::string_view text, size_t& pos, const TNumberRules& rules) {
    TNumberRun number;
    size_t start = pos;
    bool inFraction = false;
    while (pos < text.size()) {
        if (IsDigit(text[pos])) {
            (inFraction ? number.fraction : number.integer) += text[pos++];
        } else if (!rules.decimalNumbers || inFraction) {
            break;
        } else if (StartsWithAt(text, pos, rules.decimalSeparator)) {
            inFraction = true;
            pos += rules.decimalSeparator.size();
        } else if (IsThousandSeparatorAt(text, pos, rules)) {
            pos += rules.thousandSeparator.size();
        } else {
            break;
        }
    }
    number.integer.erase(0, number.integer.find_first_not_of('0'));
    number.fraction.erase(number.fraction.find_last_not_of('0') + 1);
    number.length = pos - start;
    return number;
}

int CompareValues(const TNumberRun& a, const TNumberRun& b) {
    if (a.integer.size() != b.integer.size())
        return a.integer.size() < b.integer.size() ? -1 : 1;
    if (int byDigits = Sign(a.integer.compare(b.integer)))
        return byDigits;
    return Sign(a.fraction.compare(b.fraction));
}

size_t SkipBlanks(std::string_view text, size_t& pos) {
    size_t start = pos;
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    return pos - start;
}

std::string ReadTextRun(std::string_view text, size_t& pos) {
    size_t start = pos;
    while (pos < text.size() && !IsDigit(text[pos]))
        ++pos;
    return std::string(text.substr(start, pos - start));
}

bool IsSevenBit(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The C library's collation of the current locale: byte strings for 7-bit text, wide
// characters otherwise. Texts it holds equal are ordered by their code points (UTF-8 bytes
// sort in code point order), so only equal texts compare 0.
int Collate(const std::string& a, const std::string& b) {
    int result = 0;
    if (IsSevenBit(a) && IsSevenBit(b)) {
        result = std::strcoll(a.c_str(), b.c_str());
    } else {
        std::wstring wideA = QString::fromUtf8(a).toStdWString();
        std::wstring wideB = QString::fromUtf8(b).toStdWString();
        result = std::wcscoll(wideA.c_str(), wideB.c_str());
    }
    return result != 0 ? Sign(result) : Sign(a.compare(b));
}

// The first difference met walking both texts; a text that ends (blanks aside) where the
// other goes on sorts first. 0 when both end with no difference met.
int FirstDifference(std::string_view a, std::string_view b, bool fewerCharsFirst,
                    const TNumberRules& rules) {
    size_t posA = 0;
    size_t posB = 0;
    while (true) {
        size_t blanksA = SkipBlanks(a, posA);
        size_t blanksB = SkipBlanks(b, posB);
        const bool endA = posA == a.size();
        const bool endB = posB == b.size();
        if (endA || endB)
            return int(endB) - int(endA);
        if (IsDigit(a[posA]) && IsDigit(b[posB])) {
            TNumberRun numberA = ReadNumber(a, posA, rules);
            TNumberRun numberB = ReadNumber(b, posB, rules);
            if (int byValue = CompareValues(numberA, numberB))
                return byValue;
            size_t lengthA = blanksA + numberA.length;
            size_t lengthB = blanksB + numberB.length;
            if (lengthA != lengthB)
                return (lengthA < lengthB) == fewerCharsFirst ? -1 : 1;
            continue;
        }
        // A text at a digit leaves an empty run here, which sorts before any other.
        std::string runA = ReadTextRun(a, posA);
        std::string runB = ReadTextRun(b, posB);
        if (runA != runB)
            return Collate(runA, runB);
    }
}

// Texts that walk alike (" 1" and "01") are ordered by length, then by collation and code
// points, so that the order is total.
int CompareUtf8(std::string_view a, std::string_view b, bool fewerCharsFirst,
                const TNumberRules& rules) {
    if (int difference = FirstDifference(a, b, fewerCharsFirst, rules))
        return difference;
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return Collate(std::string(a), std::string(b));
}

TNumberRules LocaleRules(bool decimalNumbers) {
    QLocale locale;
    return {decimalNumbers, locale.decimalPoint().toStdString(),
            locale.groupSeparator().toStdString()};
}

} // namespace

int NaturalCompare(const QString& a, const QString& b, bool fewerCharsFirst, bool decimalNumbers,
                   QChar decimalSeparator, QChar thousandSeparator) {
    TNumberRules rules{decimalNumbers, QString(decimalSeparator).toStdString(),
                       QString(thousandSeparator).toStdString()};
    return CompareUtf8(a.toStdString(), b.toStdString(), fewerCharsFirst, rules);
}

int NaturalCompareStr(const QString& a, const QString& b) {
    return CompareUtf8(a.toStdString(), b.toStdString(), false, LocaleRules(false));
}

int CompareTextNatural(const QString& a, const QString& b) {
    // The natural comparison already puts an empty text first.
    return NaturalCompareStr(a, b);
}

int CompareTextIgnoringAsciiCase(const QString& a, const QString& b) {
    const auto fold = [](char16_t c) {
        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    };
    const qsizetype length = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t ca = fold(a.at(i).unicode());
        const char16_t cb = fold(b.at(i).unicode());
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

void NaturalSortStrings(QStringList& list, int mode) {
    if (mode != nsmIntegers && mode != nsmDecimals)
        return;
    TNumberRules rules = LocaleRules(mode == nsmDecimals);
    std::vector<std::pair<std::string, QString>> keyed;
    keyed.reserve(list.size());
    for (const QString& item : std::as_const(list))
        keyed.emplace_back(item.toStdString(), item);
    // A stable merge sort stays in bounds even where locale collation is not a strict order.
    std::stable_sort(keyed.begin(), keyed.end(), [&rules](const auto& a, const auto& b) {
        return CompareUtf8(a.first, b.first, true, rules) < 0;
    });
    for (qsizetype i = 0; i < list.size(); ++i)
        list[i] = std::move(keyed[i].second);
}
