// Alpaca request parameters: form decoding and the strict value syntax.
//
// Pure functions, no HTTP: the dispatcher and the setup page share them, and
// they are where untrusted bytes first become values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace alpaca {

// More fields than this in one query or body is refused as malformed.
inline constexpr size_t kMaxFields = 64;

class Params {
 public:
  // Decodes application/x-www-form-urlencoded text (a query string or a PUT
  // body): fields split on '&', '+' is a space, %XX an escaped byte. False on
  // a broken escape or too many fields; `out` is then left empty.
  static bool Decode(std::string_view text, Params* out);

  // The first field called `name`: exactly (PUT bodies) or in any casing (GET
  // queries). Null when absent.
  const std::string* Find(std::string_view name, bool anyCase) const;

  size_t size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// "true" or "false" in any casing; nothing else.
std::optional<bool> ParseBool(std::string_view text);
// An optional sign and decimal digits within int32; no spaces, no junk.
std::optional<int32_t> ParseInt32(std::string_view text);
// Decimal digits within uint32; no sign, no spaces.
std::optional<uint32_t> ParseUint32(std::string_view text);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// For a log line: control and non-ASCII bytes as '?', cut after `limit` bytes.
std::string Printable(std::string_view text, size_t limit = 200);

}  // namespace alpaca
