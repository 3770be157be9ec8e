#pragma once

#include <QChar>
#include <QString>
#include <QStringList>

// Natural order of texts: runs of digits compare by value ("eth2" before "eth10"), other
// runs by the C library's locale collation. Blanks before a number are skipped but count as
// characters of it: of two equal values, the one written with fewer characters sorts first
// when fewerCharsFirst is set, last otherwise. With decimalNumbers a number may carry one
// decimalSeparator and, in its integer part, thousandSeparators followed by three digits.
// A text that ends (blanks aside) where the other goes on sorts first. When no run differs
// the shorter text (in UTF-8 bytes) sorts first, then the locale's collation of the whole
// texts and their code points decide, so only equal texts compare 0 and the order is total.
// Digit runs of any length compare exactly. Returns -1, 0 or 1.
int NaturalCompare(const QString& a, const QString& b, bool fewerCharsFirst, bool decimalNumbers,
                   QChar decimalSeparator, QChar thousandSeparator);

// NaturalCompare with more characters first and plain integers.
int NaturalCompareStr(const QString& a, const QString& b);

// An empty text sorts before any other; else NaturalCompareStr.
int CompareTextNatural(const QString& a, const QString& b);

// Compares UTF-16 code units with the ASCII letters A to Z folded to lower case (other
// letters keep their case); a text that begins the other sorts first. Returns -1, 0 or 1.
int CompareTextIgnoringAsciiCase(const QString& a, const QString& b);

enum TNaturalSortMode { nsmIntegers = 0, nsmDecimals = 1 };

// Sorts in place, fewer characters first, with plain integers (mode 0) or decimal numbers in
// the locale's separators (mode 1); any other mode leaves the order alone. The sort is stable.
void NaturalSortStrings(QStringList& list, int mode);
