// The temperature reply: the bytes one read delivered, of any count. The parse
// must stay within them (AddressSanitizer sees any byte beyond, since the input
// is copied to a buffer of exactly that size), never give NaN, and give the
// fallback whenever the first byte is not "T".
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "driver/protocol.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::unique_ptr<char[]> bytes(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(bytes.get(), data, size);

  constexpr float kFallback = 100.0f;
  const float t = protocol::ParseTemperatureReply(bytes.get(), size, kFallback);
  FUZZ_CHECK(!std::isnan(t));
  if (size == 0 || bytes[0] != 'T') FUZZ_CHECK(t == kFallback);

  const float d = protocol::ParseDecimal(bytes.get(), size);
  FUZZ_CHECK(!std::isnan(d));
  return 0;
}
