// The position reply as the driver reads it: up to 13 bytes from the line in a
// cleared 14-byte buffer, so the text always ends. Beyond memory safety, the
// parsed value must agree with the C library's reading of the same digits,
// saturated to 32 bits.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/protocol.h"
#include "fuzz/fuzz_check.h"

namespace {

int32_t Reference(const char* text) {
  errno = 0;
  const long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As on the line: a fixed buffer, one byte more than the read.
  char reply[protocol::kPositionReplyBytes + 1] = {};
  std::memcpy(reply, data,
              size < protocol::kPositionReplyBytes ? size : protocol::kPositionReplyBytes);
  int32_t position = -12345;
  const bool taken = protocol::ParsePositionReply(reply, &position);
  FUZZ_CHECK(taken == ((reply[0] == 'P' || reply[0] == 'p') && reply[1] == '='));
  if (taken) FUZZ_CHECK(position == Reference(reply + 2));
  if (!taken) FUZZ_CHECK(position == -12345);

  // Any NUL-terminated text of any length, as ParseInteger promises.
  const std::string text(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(protocol::ParseInteger(text.c_str()) == Reference(text.c_str()));
  return 0;
}
