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
