/*
 * Turns the bytes a driver sends into commands and forms the bytes of the replies, keeping nothing
 * between calls. ScanCommands walks the input and asks MatchAt at each 'F' whether a whole
 * command, a possible beginning or neither stands there. It stops at a possible beginning, so the
 * caller keeps what lies past `consumed` and offers it again with more bytes. For replies,
 * ParsePositionFrame turns a text into the PositionFrame that PositionReply lays out, while
 * TemperatureReply has one fixed layout.
 */
#include "sim/protocol.h"

#include <cmath>

namespace sim {
namespace {

struct FixedCommand {
  std::string_view text;
  CommandKind kind;
};

// The second letters all differ and none is 'I' or 'O', so at most one entry can match and the
// move commands never collide with these.
constexpr FixedCommand kFixedCommands[] = {
    {"FMMODE", CommandKind::kSerialMode}, {"FFMODE", CommandKind::kFreeMode},
    {"FPOSRO", CommandKind::kPosition},   {"FAMODE", CommandKind::kProfileA},
    {"FBMODE", CommandKind::kProfileB},   {"FTMPRO", CommandKind::kTemperature},
};

constexpr size_t kMinMoveDigits = 4;
// The cap also ends a move: "FI123456" is read as "FI12345" and the '6' is skipped.
constexpr size_t kMaxMoveDigits = 5;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

enum class Match { kNone, kPartial, kFull };

struct Found {
  Match match = Match::kNone;
  // Holds a real command only when `match` is kFull; `end` then counts from the start of the text
  // given to MatchAt.
  Command command{CommandKind::kSerialMode, 0, {}, 0};
  bool awaitingDigit = false;
};

// Expects `rest` to begin with 'F': the move branch looks only at the second byte.
Found MatchAt(std::string_view rest, bool final) {
  Found found;
  for (const FixedCommand& fixed : kFixedCommands) {
    if (rest.substr(0, fixed.text.size()) == fixed.text) {
      found.match = Match::kFull;
      found.command = Command{fixed.kind, 0, std::string(fixed.text), fixed.text.size()};
      return found;
    }
    // The loop goes on after a partial match, and the mark survives the early returns below: "FPO"
    // leaves as kPartial.
    if (rest.size() < fixed.text.size() && fixed.text.substr(0, rest.size()) == rest) {
      found.match = Match::kPartial;
    }
  }
  if (rest.size() < 2) return found;
  if (rest[1] != 'I' && rest[1] != 'O') return found;
  size_t digits = 0;
  while (digits < kMaxMoveDigits && 2 + digits < rest.size() && IsDigit(rest[2 + digits])) {
    ++digits;
  }
  const bool atEnd = 2 + digits == rest.size();
  if (digits < kMinMoveDigits) {
    // "FI12" may still grow, even when `final`; "FI12X" cannot, and is no match.
    if (atEnd) found.match = Match::kPartial;
    return found;
  }
  if (digits == kMinMoveDigits && atEnd && !final) {
    found.match = Match::kPartial;
    found.awaitingDigit = true;
    return found;
  }
  int32_t steps = 0;
  // Five digits give at most 99999, so the sum fits an int32_t.
  for (size_t k = 0; k < digits; ++k) steps = steps * 10 + (rest[2 + k] - '0');
  found.match = Match::kFull;
  found.command = Command{rest[1] == 'I' ? CommandKind::kMoveIn : CommandKind::kMoveOut, steps,
                          std::string(rest.substr(0, 2 + digits)), 2 + digits};
  return found;
}

}  // namespace

ScanResult ScanCommands(std::string_view input, bool final) {
  ScanResult result;
  size_t i = 0;
  while (i < input.size()) {
    if (input[i] != 'F') {
      result.skipped.push_back(input[i]);
      result.consumed = ++i;
      continue;
    }
    Found found = MatchAt(input.substr(i), final);
    if (found.match == Match::kFull) {
      // From an offset within the remainder to one within the whole input.
      found.command.end += i;
      i = found.command.end;
      result.commands.push_back(std::move(found.command));
      result.consumed = i;
      continue;
    }
    if (found.match == Match::kPartial) {
      result.awaitingDigit = found.awaitingDigit;
      break;
    }
    // Only the 'F' is given up, since a command may start right behind it: "FFPOSRO" skips one
    // byte and finds "FPOSRO".
    result.skipped.push_back(input[i]);
    result.consumed = ++i;
  }
  return result;
}

std::string_view ScopeName(CommandKind kind) {
  switch (kind) {
    case CommandKind::kSerialMode:
      return "FMMODE";
    case CommandKind::kFreeMode:
      return "FFMODE";
    case CommandKind::kPosition:
      return "FPOSRO";
    case CommandKind::kProfileA:
      return "FAMODE";
    case CommandKind::kProfileB:
      return "FBMODE";
    case CommandKind::kTemperature:
      return "FTMPRO";
    case CommandKind::kMoveIn:
    case CommandKind::kMoveOut:
      break;
  }
  return "MOVE";
}

namespace {

// Three characters at most keep the sum from overflowing; `out` is untouched on failure.
bool ParseSmallNumber(std::string_view text, int maximum, int* out) {
  if (text.empty() || text.size() > 3) return false;
  int value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  if (value > maximum) return false;
  *out = value;
  return true;
}

bool EndByName(std::string_view name, std::string* end) {
  if (name == "crlf") {
    *end = "\r\n";
  } else if (name == "cr") {
    *end = "\r";
  } else if (name == "lf") {
    *end = "\n";
  } else if (name == "lfcr") {
    *end = "\n\r";
  } else if (name == "none") {
    end->clear();
  } else {
    return false;
  }
  return true;
}

constexpr int kMaxFrameWidth = 6;
constexpr int kMaxFrameLength = 32;

}  // namespace

// Later items override earlier ones. A trailing comma is accepted, but an empty item before
// another is read as an unknown end name.
FrameParse ParsePositionFrame(std::string_view text) {
  FrameParse result;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t eq = item.find('=');
    std::string_view key = eq == std::string_view::npos ? std::string_view() : item.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? item : item.substr(eq + 1);
    if (key.empty() && value == "lower") {
      result.frame.lower = true;
      continue;
    }
    if (key.empty()) key = !value.empty() && IsDigit(value[0]) ? "length" : "end";
    int number = 0;
    if (key == "end") {
      if (!EndByName(value, &result.frame.end)) {
        result.error =
            "unknown frame end \"" + std::string(value) + "\" (crlf, cr, lf, lfcr, none)";
        return result;
      }
    } else if (key == "width") {
      if (!ParseSmallNumber(value, kMaxFrameWidth, &number) || number < 1) {
        result.error = "frame width must be 1 to 6";
        return result;
      }
      result.frame.width = number;
    } else if (key == "length") {
      if (!ParseSmallNumber(value, kMaxFrameLength, &number)) {
        result.error = "frame length must be 0 to 32";
        return result;
      }
      result.frame.length = static_cast<size_t>(number);
    } else {
      result.error = "unknown frame item \"" + std::string(item) + "\"";
      return result;
    }
  }
  result.ok = true;
  return result;
}

std::string PositionReply(int32_t position, const PositionFrame& frame, bool noDigits) {
  std::string reply = frame.lower ? "p=" : "P=";
  if (!noDigits) {
    std::string digits = std::to_string(position < 0 ? 0 : position);
    if (digits.size() < static_cast<size_t>(frame.width)) {
      digits.insert(0, static_cast<size_t>(frame.width) - digits.size(), '0');
    }
    reply += digits;
  }
  // Compared before subtracting, as the unsigned difference would wrap. "P=0350" with CR LF and
  // length 10 gets two spaces.
  if (reply.size() + frame.end.size() < frame.length) {
    reply.append(frame.length - reply.size() - frame.end.size(), ' ');
  }
  return reply + frame.end;
}

std::string TemperatureReply(double celsius) {
  constexpr double kLimit = 99.99;
  // Rounded before the sign is chosen, so -0.004 gives "+00.00" and not "-00.00".
  double value = std::round(celsius * 100.0) / 100.0;
  if (!(value >= -kLimit)) value = -kLimit;  // also catches NaN
  if (value > kLimit) value = kLimit;
  // 21.5 becomes 2150, whose digits are picked off one by one below.
  const int hundredths = static_cast<int>(std::lround(std::fabs(value) * 100.0)) % 10000;
  std::string text = "T=";
  text += value < 0 ? '-' : '+';
  text += static_cast<char>('0' + hundredths / 1000);
  text += static_cast<char>('0' + hundredths / 100 % 10);
  text += '.';
  text += static_cast<char>('0' + hundredths / 10 % 10);
  text += static_cast<char>('0' + hundredths % 10);
  return text + '\r';
}

}  // namespace sim
