#include "driver/protocol.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>

namespace protocol {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

MoveCommand FormatMoveCommand(int32_t difference) {
  MoveCommand command{};
  // Widened so that the magnitude of INT32_MIN is representable.
  const long long steps = difference;
  // -75 gives "FI0075" with length 6, and 12345 gives "FO12345" with length 7. The longest text,
  // "FI2147483648", has 12 characters and fits the 16-byte buffer with its NUL.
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
    // Checked after every digit, so magnitude never exceeds ten times the limit plus 9 and cannot
    // overflow 64 bits. For "99999999999" the tenth digit passes 2147483647; the value is clamped
    // and the last digit skipped.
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

namespace {

// Where the digits of a position reply end (one past the last), or 0 when the
// bytes are no position reply with digits, or their digits may still go on.
size_t DigitsEnd(const char* bytes, size_t length) {
  if (length < 3 || (bytes[0] != 'P' && bytes[0] != 'p') || bytes[1] != '=') return 0;
  size_t i = 2;
  while (i < length && bytes[i] != '\0' && IsSpace(bytes[i])) ++i;
  if (i < length && (bytes[i] == '+' || bytes[i] == '-')) ++i;
  const size_t first = i;
  while (i < length && IsDigit(bytes[i])) ++i;
  return i > first ? i : 0;
}

bool IsTerminator(char c) {
  return c == '\r' || c == '\n';
}

}  // namespace

ReplyEnd FramingOf(const char* bytes, size_t length) {
  size_t end = 0;
  while (end < length && bytes[end] != '\0') ++end;
  const size_t digits = DigitsEnd(bytes, end);
  if (digits == 0) return ReplyEnd::kUnknown;
  size_t i = digits;
  while (i < end && !IsTerminator(bytes[i])) ++i;
  if (i == end) return ReplyEnd::kNone;
  const bool cr = bytes[i] == '\r';
  const bool pair = i + 1 < end && IsTerminator(bytes[i + 1]) && bytes[i + 1] != bytes[i];
  if (cr) return pair ? ReplyEnd::kCrLf : ReplyEnd::kCr;
  return pair ? ReplyEnd::kLfCr : ReplyEnd::kLf;
}

size_t FramedReplyLength(const char* bytes, size_t length, ReplyEnd end) {
  const char* sequence = nullptr;
  switch (end) {
    case ReplyEnd::kCr:
      sequence = "\r";
      break;
    case ReplyEnd::kLf:
      sequence = "\n";
      break;
    case ReplyEnd::kCrLf:
      sequence = "\r\n";
      break;
    case ReplyEnd::kLfCr:
      sequence = "\n\r";
      break;
    case ReplyEnd::kNone:
    case ReplyEnd::kUnknown:
      return 0;
  }
  const size_t digits = DigitsEnd(bytes, length);
  // Digits that reach the end of the bytes may be followed by more.
  if (digits == 0 || digits == length) return 0;
  size_t i = digits;
  while (i < length && !IsTerminator(bytes[i])) ++i;
  for (size_t k = 0; sequence[k] != '\0'; ++k, ++i) {
    // Not here yet: wait for it. Another byte: not this framing, so the read
    // runs on to its count or time-out, as it always did.
    if (i == length) return 0;
    if (bytes[i] != sequence[k]) return 0;
  }
  return i;
}

float ParseDecimal(const char* data, size_t length) {
  size_t end = 0;
  while (end < length && data[end] != '\0') ++end;
  size_t i = 0;
  while (i < end && IsSpace(data[i])) ++i;
  bool negative = false;
  if (i < end && (data[i] == '+' || data[i] == '-')) negative = data[i++] == '-';
  // The number starts after the sign because from_chars rejects a leading "+"; the sign is applied
  // at the end, also to zero and infinity.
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
    // An "e" without digits is left out of the number: "2.5e" parses as 2.5.
    if (j < end && IsDigit(data[j])) {
      while (j < end && IsDigit(data[j])) ++j;
      exponentNegative = expNegative;
      i = j;
    }
  }
  float value = 0.0f;
  const auto result = std::from_chars(data + start, data + i, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // from_chars leaves value unmodified when out of range, so the exponent's sign picks the
    // result: "1e99" becomes infinity, "1e-99" zero.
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
  // The second byte is skipped unchecked: "T=+012.50" copies "+012.50" and yields 12.5.
  for (size_t i = 2; i < count; ++i) text[i - 2] = reply[i];
  return ParseDecimal(text, count > 2 ? count - 2 : 0);
}

}  // namespace protocol
