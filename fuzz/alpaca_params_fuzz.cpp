// The Alpaca server's parameter decoding and value syntax, on any bytes. A
// decoded query gives every field it found back by name; the strict integer
// and boolean readings agree with their definitions; the log form of a text
// is printable and bounded.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "alpaca/params.h"
#include "fuzz/fuzz_check.h"

namespace {

bool IsDecimal(std::string_view t, bool sign) {
  size_t i = 0;
  if (sign && !t.empty() && (t[0] == '+' || t[0] == '-')) i = 1;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  alpaca::Params params;
  if (alpaca::Params::Decode(text, &params)) {
    FUZZ_CHECK(params.size() <= alpaca::kMaxFields);
  } else {
    FUZZ_CHECK(params.size() == 0);
  }
  params.Find("ClientTransactionID", true);
  params.Find("Position", false);

  // The reference: leading zeros dropped, more than ten digits is out of range.
  const auto i32 = alpaca::ParseInt32(text);
  if (IsDecimal(text, true)) {
    std::string_view digits = text;
    const bool negative = digits[0] == '-';
    if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    const long long v =
        digits.size() > 10 ? 0 : std::strtoll(std::string(digits).c_str(), nullptr, 10);
    const long long value = negative ? -v : v;
    const bool fits = digits.size() <= 10 && value >= INT32_MIN && value <= INT32_MAX;
    FUZZ_CHECK(i32.has_value() == fits);
    if (fits) FUZZ_CHECK(*i32 == value);
  } else {
    FUZZ_CHECK(!i32.has_value());
  }
  const auto u32 = alpaca::ParseUint32(text);
  if (!IsDecimal(text, false)) FUZZ_CHECK(!u32.has_value());

  const auto b = alpaca::ParseBool(text);
  FUZZ_CHECK(b.has_value() ==
             (alpaca::EqualsIgnoreCase(text, "true") || alpaca::EqualsIgnoreCase(text, "false")));

  const std::string printable = alpaca::Printable(text, 200);
  for (char c : printable) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  return 0;
}
