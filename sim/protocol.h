// The focuser's side of the line protocol: recognising commands in the byte
// stream and forming the replies. Pure functions; the simulator's serving
// thread feeds them.
//
// Commands have no terminator. "FI"/"FO" take four digits, or five for counts
// of 10000 or more, so a move whose four digits end the input may still grow:
// the scanner reports that and the caller waits a few byte-times before
// scanning again with `final` set. Bytes that cannot start or continue a
// command are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class CommandKind {
  kSerialMode,   // "FMMODE"
  kFreeMode,     // "FFMODE"
  kPosition,     // "FPOSRO"
  kMoveIn,       // "FI" + digits
  kMoveOut,      // "FO" + digits
  kProfileA,     // "FAMODE"
  kProfileB,     // "FBMODE"
  kTemperature,  // "FTMPRO"
};

struct Command {
  CommandKind kind;
  int32_t steps = 0;  // moves only
  std::string text;   // as received
  size_t end = 0;     // offset one past its last byte in the scanned input
};

struct ScanResult {
  std::vector<Command> commands;
  // Bytes dealt with (commands and skipped bytes); the rest is an unfinished
  // command to keep until more bytes arrive.
  size_t consumed = 0;
  std::string skipped;  // bytes ignored as not belonging to any command
  // The input ends in a four-digit move that a fifth digit could extend.
  bool awaitingDigit = false;
};

// `final`: no further byte is coming soon, so a four-digit move at the end of
// the input stands as it is.
ScanResult ScanCommands(std::string_view input, bool final);

// Name a fault script can be scoped to: the six-letter command, or "MOVE" for
// both move commands and their completion byte.
std::string_view ScopeName(CommandKind kind);

// The position reply: "P=" ("p=" when `lower`), the position in decimal
// filled with zeros to `width` digits, spaces up to `length` bytes (when
// longer than the rest), then `end`.
struct PositionFrame {
  int width = 4;
  std::string end = "\r\n";
  size_t length = 0;
  bool lower = false;

  bool operator==(const PositionFrame& other) const {
    return width == other.width && end == other.end && length == other.length &&
           lower == other.lower;
  }
};

// Frame text: comma-separated items "width=N" (1..6),
// "end=crlf|cr|lf|lfcr|none", "length=N" (0..32), "lower" (the reply begins
// "p="); a bare end name or a bare number stands for "end=" or "length=".
// Empty text is the default frame.
struct FrameParse {
  bool ok = false;
  PositionFrame frame;
  std::string error;
};
FrameParse ParsePositionFrame(std::string_view text);

// With `noDigits` the number is left out ("P=" then the end).
std::string PositionReply(int32_t position, const PositionFrame& frame, bool noDigits = false);

// Exactly 9 bytes: "T=", the temperature with sign, two integer digits and two
// decimals (limited to -99.99..+99.99), then CR: "T=+21.50\r".
std::string TemperatureReply(double celsius);
inline constexpr size_t kTemperatureReplyLength = 9;

}  // namespace sim
