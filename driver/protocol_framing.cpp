// Position replies ended by their framing: only the device layer's reads use
// them. In a file of their own so that the COM DLL, whose reads never do, links
// none of this.
#include <cstddef>

#include "driver/protocol.h"
#include "driver/protocol_chars.h"

namespace protocol {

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

}  // namespace protocol
