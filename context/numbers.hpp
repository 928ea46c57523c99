// Number notation shared by every reader of the program: decimal numbers with an optional sign,
// point and exponent, and "inf", "infinity" or "nan" in any case. No hexadecimal, no comma,
// independent of the locale. A value too large for a double reads as +-Inf, one too small as +-0.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvor {

struct NumberScan {
  double value;
  std::size_t length;  // bytes of the text that the number took
};

// The longest prefix of `text` that is a number, or empty when it does not start with one.
// Blanks are not skipped: "1,5" scans 1 (length 1), " 1" scans nothing.
std::optional<NumberScan> scanNumber(std::string_view text);

// The value when `text`, after surrounding blanks (space, tab, CR, LF), is exactly one number;
// otherwise empty.
std::optional<double> parseNumberText(std::string_view text);

// As parseNumberText, with NaN for a text that is not a number (the empty text included).
double parseNumber(std::string_view text);

// The value when `token` is a number whose value is finite and integral ("3", "3.0", "3e0").
std::optional<double> parseWholeNumber(std::string_view token);

// The text of v in messages: the shortest text that reads back as v when `digits` is 0, else
// printf's "%.<digits>g" ("inf", "-inf", "nan" for those).
std::string numberText(double v, int digits = 0);

// The blanks that surround a number: space, tab, CR, LF.
bool isBlank(char c);
// White space between the entries of a number stream: the blanks plus vertical tab and form feed.
bool isWhiteSpace(char c);

}  // namespace kelvor
