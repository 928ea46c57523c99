#include "context/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <system_error>

namespace kelvor {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` starts with `word`, ignoring case (word is lower case).
bool startsWithNoCase(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (lower(text[k]) != word[k]) return false;
  }
  return true;
}

// "inf", "infinity" or "nan" at the start of `text` (after the sign): the length taken, or 0.
std::size_t scanNonFiniteWord(std::string_view text, bool& isNan) {
  isNan = false;
  if (startsWithNoCase(text, "infinity")) return 8;
  if (startsWithNoCase(text, "inf")) return 3;
  if (startsWithNoCase(text, "nan")) {
    isNan = true;
    return 3;
  }
  return 0;
}

// The shape of a decimal number found at the start of a text.
struct DecimalShape {
  std::size_t length = 0;  // 0 when there is no number
  // Decimal order of the first non-zero digit (the value is about 10^(order-1) times the
  // exponent's power), saturated, so an out-of-range conversion can tell overflow from underflow.
  std::int64_t order = 0;
  bool allZero = true;
  std::int64_t exponent = 0;
};

constexpr std::int64_t kExponentCap = 1'000'000'000;

DecimalShape scanDecimal(std::string_view text) {
  DecimalShape shape;
  std::size_t pos = 0;
  std::size_t intDigits = 0;
  std::size_t fracDigits = 0;
  std::int64_t significantIntDigits = 0;
  std::int64_t leadingFracZeros = 0;
  while (pos < text.size() && isDigit(text[pos])) {
    if (text[pos] != '0' || !shape.allZero) {
      shape.allZero = false;
      ++significantIntDigits;
    }
    ++pos;
    ++intDigits;
  }
  if (pos < text.size() && text[pos] == '.') {
    std::size_t afterPoint = pos + 1;
    while (afterPoint < text.size() && isDigit(text[afterPoint])) {
      if (shape.allZero) {
        if (text[afterPoint] == '0') {
          ++leadingFracZeros;
        } else {
          shape.allZero = false;
        }
      }
      ++afterPoint;
      ++fracDigits;
    }
    if (intDigits + fracDigits > 0) pos = afterPoint;
  }
  if (intDigits + fracDigits == 0) return shape;  // a sign or a point alone is no number

  shape.order = significantIntDigits > 0 ? significantIntDigits : -leadingFracZeros;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    std::size_t e = pos + 1;
    bool negative = false;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) {
      negative = text[e] == '-';
      ++e;
    }
    if (e < text.size() && isDigit(text[e])) {
      std::int64_t exponent = 0;
      while (e < text.size() && isDigit(text[e])) {
        if (exponent < kExponentCap) exponent = exponent * 10 + (text[e] - '0');
        ++e;
      }
      shape.exponent = negative ? -exponent : exponent;
      pos = e;
    }
  }
  shape.length = pos;
  return shape;
}

double convertDecimal(std::string_view digits, const DecimalShape& shape, bool negative) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + shape.length, value,
                                   std::chars_format::general);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    const bool overflow = !shape.allZero && shape.order + shape.exponent > 0;
    value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    value = std::numeric_limits<double>::quiet_NaN();  // cannot happen for a scanned shape
  }
  return negative ? -value : value;
}

}  // namespace

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isWhiteSpace(char c) { return isBlank(c) || c == '\v' || c == '\f'; }

std::optional<NumberScan> scanNumber(std::string_view text) {
  std::size_t signLength = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    signLength = 1;
  }
  const std::string_view body = text.substr(signLength);

  bool isNan = false;
  if (std::size_t wordLength = scanNonFiniteWord(body, isNan)) {
    double value = isNan ? std::numeric_limits<double>::quiet_NaN()
                         : std::numeric_limits<double>::infinity();
    // The sign is kept on NaN too, so that "-nan" as printf writes it reads back alike.
    return NumberScan{negative ? -value : value, signLength + wordLength};
  }

  const DecimalShape shape = scanDecimal(body);
  if (shape.length == 0) return std::nullopt;
  return NumberScan{convertDecimal(body, shape, negative), signLength + shape.length};
}

std::optional<double> parseNumberText(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  const auto scan = scanNumber(text);
  if (!scan || scan->length != text.size()) return std::nullopt;
  return scan->value;
}

double parseNumber(std::string_view text) {
  return parseNumberText(text).value_or(std::numeric_limits<double>::quiet_NaN());
}

std::optional<double> parseWholeNumber(std::string_view token) {
  const auto value = parseNumberText(token);
  if (!value || !std::isfinite(*value) || std::trunc(*value) != *value) return std::nullopt;
  return value;
}

std::string numberText(double v, int digits) {
  char text[64];
  if (digits <= 0) return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
  const int n = std::snprintf(text, sizeof text, "%.*g", digits, v);
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace kelvor
