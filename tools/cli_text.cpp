#include "tools/cli_text.h"

#include "settings/backlash.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace cli {

namespace {

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// An empty range fails, so "" and a lone "+" are not numbers.
bool AllDigits(const std::string& text, size_t from) {
  if (from >= text.size()) return false;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// A decimal number (sign, digits, point, exponent) taking the whole text.
std::optional<double> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char first = text[0];
  // strtod skips leading white space, so the first character is checked here to refuse " 5".
  if (!(first == '+' || first == '-' || first == '.' || (first >= '0' && first <= '9'))) {
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Stopping short of the end means trailing text, as in "5mm"; the finite check refuses overflow
  // such as "1e400".
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  for (char c : text) {
    // strtod also reads hexadecimal and "inf"; a user typing those means text.
    if (c == 'x' || c == 'X' || c == 'n' || c == 'N') return std::nullopt;
  }
  return value;
}

}  // namespace

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::optional<int32_t> ParseInt32(const std::string& text) {
  const size_t digits = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // Ten digits at most keep strtoll within long long, so the range check below sees the true
  // value. Leading zeros count too: "00000000001" is refused.
  if (!AllDigits(text, digits) || text.size() - digits > 10) return std::nullopt;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

std::optional<int32_t> ParseComPort(const std::string& text) {
  if (text.size() > 3 && SameText(text.substr(0, 3), "com")) {
    const std::string number = text.substr(3);
    // Refuses "COM0" and zero-padded names such as "COM01", and a sign as in "COM+1".
    if (number[0] == '0' || !AllDigits(number, 0)) return std::nullopt;
    const std::optional<int32_t> n = ParseInt32(number);
    if (!n || *n < 1 || *n > 32) return std::nullopt;
    return *n - 1;
  }
  if (!AllDigits(text, 0)) return std::nullopt;
  const std::optional<int32_t> index = ParseInt32(text);
  // No lower bound is needed, because the digits-only check has already ruled out a minus sign.
  if (!index || *index > 31) return std::nullopt;
  return index;
}

std::optional<bool> ParseOnOff(const std::string& text) {
  for (const char* t : {"on", "yes", "true", "1"}) {
    if (SameText(text, t)) return true;
  }
  for (const char* f : {"off", "no", "false", "0"}) {
    if (SameText(text, f)) return false;
  }
  return std::nullopt;
}

std::optional<int32_t> ParseModel(const std::string& text) {
  if (SameText(text, "dov-a") || text == "0") return 0;
  if (SameText(text, "riv-a3") || text == "1") return 1;
  return std::nullopt;
}

std::optional<int32_t> ParseProfile(const std::string& text) {
  if (SameText(text, "a") || text == "0") return 0;
  if (SameText(text, "b") || text == "1") return 1;
  return std::nullopt;
}

std::optional<int32_t> ParseBacklash(const std::string& text) {
  if (SameText(text, "off")) return 0;
  const std::optional<int32_t> v = ParseInt32(text);
  if (!v || *v < 0 || *v > kBacklashMax) return std::nullopt;
  return v;
}

std::optional<int32_t> ParseApproach(const std::string& text) {
  if (SameText(text, "in") || SameText(text, "inward") || text == "0") return kApproachInward;
  if (SameText(text, "out") || SameText(text, "outward") || text == "1") return kApproachOutward;
  return std::nullopt;
}

members::Value ParseArgument(const std::string& text) {
  if (SameText(text, "true") || SameText(text, "on")) return members::Value::Bool(VARIANT_TRUE);
  if (SameText(text, "false") || SameText(text, "off")) return members::Value::Bool(VARIANT_FALSE);
  // Must precede the decimal attempt, which would also accept "5". "2147483648" fails here and
  // becomes a double; "1" becomes an integer, not a boolean.
  if (const std::optional<int32_t> i = ParseInt32(text)) return members::Value::Int32(*i);
  if (const std::optional<double> d = ParseNumber(text)) return members::Value::Double(*d);
  return members::Value::String(text);
}

std::string FormatValue(const members::Value& value) {
  char buffer[64];
  switch (value.type) {
    case members::Value::Type::kBool:
      return value.b != 0 ? "true" : "false";
    case members::Value::Type::kInt32:
      return std::to_string(value.i);
    case members::Value::Type::kFloat:
      // Tries more digits until the text reads back equal: 0.1f stops at 6, 16777216 needs 8. Nine
      // digits suffice for any finite float; NaN never compares equal and leaves with the last
      // attempt.
      for (int precision = 6; precision <= 9; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, static_cast<double>(value.f));
        if (std::strtof(buffer, nullptr) == value.f) break;
      }
      return buffer;
    case members::Value::Type::kDouble:
      // Seventeen digits round-trip a double but are not the shortest form: 0.1 prints as
      // 0.10000000000000001.
      std::snprintf(buffer, sizeof buffer, "%.17g", value.d);
      return buffer;
    case members::Value::Type::kString:
      return value.s;
    case members::Value::Type::kEmpty:
      break;
  }
  return "";
}

std::string ComName(int32_t portIndex) {
  // Widened before adding 1, so the largest int32_t cannot overflow.
  return "COM" + std::to_string(static_cast<long long>(portIndex) + 1);
}

}  // namespace cli
