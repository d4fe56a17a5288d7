// The focuser's command texts and the parsing of its replies: pure functions,
// shared by the driver object and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace protocol {

inline constexpr char kSerialControl[] = "FMMODE";    // answered "!"
inline constexpr char kReleaseControl[] = "FFMODE";   // not answered
inline constexpr char kReadPosition[] = "FPOSRO";     // answered "P=<digits>..."
inline constexpr char kProfileA[] = "FAMODE";         // answered "A"
inline constexpr char kProfileB[] = "FBMODE";         // answered "B"
inline constexpr char kReadTemperature[] = "FTMPRO";  // answered with 9 bytes "T?<number>"
inline constexpr uint32_t kCommandBytes = 6;

inline constexpr char kSerialControlAck = '!';
inline constexpr char kMoveDone = '*';

inline constexpr uint32_t kPositionReplyBytes = 13;
inline constexpr uint32_t kTemperatureReplyBytes = 9;

// "FO%04i" for zero or a positive difference, "FI%04i" with the magnitude for a
// negative one; the count has at least four digits and grows beyond them.
struct MoveCommand {
  char text[16];
  uint32_t length;
};
MoveCommand FormatMoveCommand(int32_t difference);

// Decimal integer from a NUL-terminated text: white space skipped, an optional
// sign, digits up to the first non-digit. No digits give 0; a value beyond 32
// bits saturates at INT32_MIN or INT32_MAX.
int32_t ParseInteger(const char* text);

// A position reply: true when `text` (NUL-terminated) begins with "P=" or "p=",
// with the integer that follows in `position`.
bool ParsePositionReply(const char* text, int32_t* position);

// ---- Position replies ended by their framing ----
// Only the device layer reads this way; the driver object as the COM DLL uses
// it reads every reply to its fixed count or time-out.

// How a focuser ends its position reply after "P=" and the digits: with
// nothing, or with the first CR or LF that follows the digits, together with
// the other one of the two when it comes straight after. kUnknown: not a
// position reply with digits, so nothing can be learnt from it.
enum class ReplyEnd { kUnknown, kNone, kCr, kLf, kCrLf, kLfCr };

// The framing shown by a whole position reply (one read to its count or its
// time-out): `length` bytes of `bytes`, or fewer up to a NUL, as the parse
// sees them.
ReplyEnd FramingOf(const char* bytes, size_t length);

// How many bytes at the start of `bytes` make a whole position reply ended as
// `end` says, or 0 while the bytes so far do not (yet) hold one: "P=" or "p=",
// the white space, sign and digits that ParsePositionReply takes, then the
// terminator (bytes between the digits and it belong to the reply). Nothing
// after the digits can change the parse, so a reply ended here parses as the
// whole read would. kNone and kUnknown never end a reply early.
size_t FramedReplyLength(const char* bytes, size_t length, ReplyEnd end);

// A decimal number from at most `length` bytes (or up to a NUL): white space
// skipped, then an optional sign, digits, an optional point with further digits
// and an optional exponent. Independent of the process's locale. No number
// gives 0.0; a value beyond the float range gives an infinity or zero, with its
// sign.
float ParseDecimal(const char* data, size_t length);

// A 9-byte temperature reply: the number from its third byte on when the first
// is "T"; `fallback` otherwise.
float ParseTemperatureReply(const char* reply, size_t length, float fallback);

}  // namespace protocol
