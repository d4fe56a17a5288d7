/*
 * Splits form text into decoded name and value pairs and parses single values, refusing malformed
 * input instead of mending it. Decode fills a Params, Find looks a field up, and the parsers turn
 * its text into a bool or a number, with an empty optional for text they do not accept. Nothing
 * here depends on the locale or keeps state between calls.
 */
#include "alpaca/params.h"

#include <limits>

namespace alpaca {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass, so decoded bytes are not decoded again: "a%2Bb+c" gives "a+b c" and "%2541" gives
// "%41".
bool Unescape(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      // Both digits must be there: "%4" has size 2, and 0 + 2 >= 2 refuses it.
      if (i + 2 >= in.size()) return false;
      const int hi = HexDigit(in[i + 1]);
      const int lo = HexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// False for empty text, which also makes ParseInt32 refuse a lone sign.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Cuts at '&' and '=' before unescaping, so %26 or %3D inside a value stays data. Fields gather in
// a local result and reach `out` only when all of them have decoded.
bool Params::Decode(std::string_view text, Params* out) {
  out->fields_.clear();
  Params result;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view field = text.substr(start, end - start);
    if (!field.empty()) {
      // Empty fields, as in "a=1&&b=2", are skipped and not counted; the 65th other one fails.
      if (result.fields_.size() == kMaxFields) return false;
      const size_t eq = field.find('=');
      std::string name;
      std::string value;
      if (!Unescape(field.substr(0, eq), &name)) return false;
      if (eq != std::string_view::npos && !Unescape(field.substr(eq + 1), &value)) return false;
      result.fields_.emplace_back(std::move(name), std::move(value));
    }
    start = end + 1;
  }
  *out = std::move(result);
  return true;
}

const std::string* Params::Find(std::string_view name, bool anyCase) const {
  for (const auto& [key, value] : fields_) {
    if (anyCase ? EqualsIgnoreCase(key, name) : key == name) return &value;
  }
  return nullptr;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string Printable(std::string_view text, size_t limit) {
  std::string out;
  for (char c : text.substr(0, limit)) out.push_back((c >= 0x20 && c < 0x7f) ? c : '?');
  if (text.size() > limit) out += "...";
  return out;
}

std::optional<bool> ParseBool(std::string_view text) {
  if (EqualsIgnoreCase(text, "true")) return true;
  if (EqualsIgnoreCase(text, "false")) return false;
  return std::nullopt;
}

std::optional<int32_t> ParseInt32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (!AllDigits(text)) return std::nullopt;
  // Accumulate in 64 bits and stop as soon as int32 is left behind, so any
  // number of digits is safe.
  const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : std::numeric_limits<int32_t>::max();
  int64_t value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    // "-2147483648" passes, as its limit is 2147483648; the same digits without the sign exceed
    // 2147483647 and give nullopt.
    if (value > limit) return std::nullopt;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

std::optional<uint32_t> ParseUint32(std::string_view text) {
  if (!AllDigits(text)) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so "4294967296" stops here and the 64-bit value cannot overflow.
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace alpaca
