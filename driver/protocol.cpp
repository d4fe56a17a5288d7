#include "driver/protocol.h"

#include "driver/protocol_chars.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>

namespace protocol {

MoveCommand FormatMoveCommand(int32_t difference) {
  MoveCommand command{};
  // Widened so that the magnitude of INT32_MIN is representable.
  const long long steps = difference;
  const int written = difference < 0
                          ? std::snprintf(command.text, sizeof command.text, "FI%04lld", -steps)
                          : std::snprintf(command.text, sizeof command.text, "FO%04lld", steps);
  command.length = written > 0 ? static_cast<uint32_t>(written) : 0;
  return command;
}

int32_t ParseInteger(const char* text) {
  const char* p = text;
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // In 64 bits, where the magnitude of INT32_MIN fits.
  const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : std::numeric_limits<int32_t>::max();
  int64_t magnitude = 0;
  for (; IsDigit(*p); ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > limit) {
      magnitude = limit;
      // Remaining digits cannot bring it back into range.
      while (IsDigit(p[1])) ++p;
    }
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

bool ParsePositionReply(const char* text, int32_t* position) {
  if ((text[0] != 'P' && text[0] != 'p') || text[1] != '=') return false;
  *position = ParseInteger(text + 2);
  return true;
}

float ParseDecimal(const char* data, size_t length) {
  size_t end = 0;
  while (end < length && data[end] != '\0') ++end;
  size_t i = 0;
  while (i < end && IsSpace(data[i])) ++i;
  bool negative = false;
  if (i < end && (data[i] == '+' || data[i] == '-')) negative = data[i++] == '-';
  const size_t start = i;
  size_t mantissaDigits = 0;
  while (i < end && IsDigit(data[i])) ++i, ++mantissaDigits;
  if (i < end && data[i] == '.') {
    ++i;
    while (i < end && IsDigit(data[i])) ++i, ++mantissaDigits;
  }
  if (mantissaDigits == 0) return 0.0f;
  bool exponentNegative = false;
  if (i < end && (data[i] == 'e' || data[i] == 'E')) {
    size_t j = i + 1;
    bool expNegative = false;
    if (j < end && (data[j] == '+' || data[j] == '-')) expNegative = data[j++] == '-';
    if (j < end && IsDigit(data[j])) {
      while (j < end && IsDigit(data[j])) ++j;
      exponentNegative = expNegative;
      i = j;
    }
  }
  float value = 0.0f;
  const auto result = std::from_chars(data + start, data + i, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    value = exponentNegative ? 0.0f : std::numeric_limits<float>::infinity();
  } else if (result.ec != std::errc()) {
    value = 0.0f;
  }
  return negative ? -value : value;
}

float ParseTemperatureReply(const char* reply, size_t length, float fallback) {
  if (length < 1 || reply[0] != 'T') return fallback;
  // Copied so that the parse can never look past the bytes received.
  char text[kTemperatureReplyBytes + 1] = {};
  const size_t count = length < kTemperatureReplyBytes ? length : kTemperatureReplyBytes;
  for (size_t i = 2; i < count; ++i) text[i - 2] = reply[i];
  return ParseDecimal(text, count > 2 ? count - 2 : 0);
}

}  // namespace protocol
