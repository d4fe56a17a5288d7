/*
 * Converts fault scripts between their text form and a list of FaultItem. ParseFault splits the
 * text at commas and gives each piece to ParseItem, which separates the scope, looks up the name
 * in kKinds and checks the arguments. FormatFault uses the same table the other way round and
 * picks a notation that ParseFault can read back. Parsing is all or nothing: one bad item rejects
 * the script.
 */
#include "sim/fault.h"

#include <cstdio>

namespace sim {
namespace {

// Longest pause or delay a script may ask for: long enough for every driver
// time-out, short enough that a typo cannot stall a session for good.
constexpr int32_t kMaxDelayMs = 60000;
constexpr int32_t kMaxCount = 1000;

// arguments is the number of ":" separated parts that must follow the name.
struct KindName {
  std::string_view name;
  FaultKind kind;
  int arguments;
};

// Searched by name when parsing and by kind when formatting, so a new kind needs a row here, and
// also a case in both switches if it takes arguments.
constexpr KindName kKinds[] = {
    {"silence", FaultKind::kSilence, 0},
    {"wrong-byte", FaultKind::kWrongByte, 1},
    {"ack-at", FaultKind::kAckAt, 1},
    {"short", FaultKind::kShort, 1},
    {"late", FaultKind::kLate, 1},
    {"lower-p", FaultKind::kLowerP, 0},
    {"no-digits", FaultKind::kNoDigits, 0},
    {"split", FaultKind::kSplit, 2},
    {"garbage", FaultKind::kGarbage, 0},
    {"hangup-after", FaultKind::kHangupAfter, 1},
    {"never-complete", FaultKind::kNeverComplete, 0},
};

constexpr std::string_view kScopes[] = {"FMMODE", "FFMODE", "FPOSRO", "FAMODE",
                                        "FBMODE", "FTMPRO", "MOVE"};

bool ParseCount(std::string_view text, int32_t minimum, int32_t maximum, int32_t* out) {
  // Six digits, at most 999999, cannot overflow int32_t. Signs are refused as non-digits.
  if (text.empty() || text.size() > 6) return false;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < minimum || value > maximum) return false;
  *out = value;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A single character stands for itself, so "5" is the character 5 and not the value 5; "0x3d"
// gives "=".
bool ParseByte(std::string_view text, char* out) {
  if (text.size() == 1) {
    *out = text[0];
    return true;
  }
  if (text.size() == 4 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const int high = HexValue(text[2]);
    const int low = HexValue(text[3]);
    if (high < 0 || low < 0) return false;
    *out = static_cast<char>(high * 16 + low);
    return true;
  }
  return false;
}

// Yields at least one part, even for empty text, so parts[0] exists for callers. A trailing
// separator adds an empty part: "silence," gives "silence" and "", and the empty item is then
// refused as an unknown fault.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text = text.substr(at + 1);
  }
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool ParseItem(std::string_view text, FaultItem* item, std::string* error) {
  // The scope is cut off first, at the first "@". The byte "@" must therefore be written 0x40:
  // "wrong-byte:@" would be read as an empty scope and refused.
  const size_t at = text.find('@');
  if (at != std::string_view::npos) {
    const std::string_view scope = text.substr(at + 1);
    bool known = false;
    for (std::string_view s : kScopes) known = known || s == scope;
    if (!known) {
      *error = "unknown scope \"" + std::string(scope) +
               "\" (FMMODE, FFMODE, FPOSRO, FAMODE, FBMODE, FTMPRO, MOVE)";
      return false;
    }
    item->scope = std::string(scope);
    text = text.substr(0, at);
  }
  // The byte of wrong-byte may itself be ":".
  std::vector<std::string_view> parts;
  if (text.substr(0, 11) == "wrong-byte:") {
    // "wrong-byte::" gives the argument ":" here; Split would find two empty arguments and the
    // count check would refuse it.
    parts = {text.substr(0, 10), text.substr(11)};
  } else {
    parts = Split(text, ':');
  }
  const KindName* kind = nullptr;
  for (const KindName& k : kKinds) {
    if (k.name == parts[0]) kind = &k;
  }
  if (kind == nullptr) {
    *error = "unknown fault \"" + std::string(parts[0]) + "\"";
    return false;
  }
  item->kind = kind->kind;
  // The switch below relies on this check when it indexes parts[1] and parts[2].
  if (static_cast<int>(parts.size()) - 1 != kind->arguments) {
    *error = "fault \"" + std::string(kind->name) + "\" takes " + std::to_string(kind->arguments) +
             " argument(s)";
    return false;
  }
  bool good = true;
  switch (kind->kind) {
    case FaultKind::kWrongByte:
      good = ParseByte(parts[1], &item->byte);
      if (!good) *error = "wrong-byte takes one character or 0xNN";
      break;
    case FaultKind::kAckAt:
      // Attempts are numbered from 1, while the byte counts below may be 0.
      good = ParseCount(parts[1], 1, kMaxCount, &item->count);
      if (!good) *error = "ack-at takes an attempt number from 1";
      break;
    case FaultKind::kShort:
    case FaultKind::kHangupAfter:
      good = ParseCount(parts[1], 0, kMaxCount, &item->count);
      if (!good) *error = std::string(kind->name) + " takes a byte count";
      break;
    case FaultKind::kLate:
      good = ParseCount(parts[1], 0, kMaxDelayMs, &item->count);
      if (!good) *error = "late takes milliseconds, 0 to 60000";
      break;
    case FaultKind::kSplit:
      good = ParseCount(parts[1], 0, kMaxCount, &item->count) &&
             ParseCount(parts[2], 0, kMaxDelayMs, &item->pauseMs);
      if (!good) *error = "split takes a byte count and milliseconds, 0 to 60000";
      break;
    // Kinds without arguments have nothing left to parse.
    default:
      break;
  }
  return good;
}

}  // namespace

FaultParse ParseFault(std::string_view text) {
  FaultParse result;
  text = Trim(text);
  if (text.empty() || text == "none") {
    result.ok = true;
    return result;
  }
  // The split comes before any item is looked at, so a comma as the wrong byte has to be written
  // 0x2c.
  for (std::string_view part : Split(text, ',')) {
    part = Trim(part);
    FaultItem item;
    if (!ParseItem(part, &item, &result.error)) {
      // Drops the items already accepted, so a failed parse carries no partial script.
      result.script.items.clear();
      return result;
    }
    result.script.items.push_back(item);
  }
  result.ok = true;
  return result;
}

std::string FormatFault(const FaultScript& script) {
  if (script.empty()) return "none";
  std::string text;
  for (const FaultItem& item : script.items) {
    if (!text.empty()) text += ',';
    for (const KindName& k : kKinds) {
      if (k.kind == item.kind) text += k.name;
    }
    switch (item.kind) {
      case FaultKind::kWrongByte: {
        // As a signed char, a byte such as 0xff would be widened to a negative int and print as
        // ffffffff.
        const auto u = static_cast<unsigned char>(item.byte);
        // Printed as itself only if ParseFault would read it back: a comma or "@" would be taken
        // as a separator and a blank would be trimmed away. Those and the non-printing bytes use
        // hex, so a blank becomes ":0x20".
        if (u > ' ' && u < 0x7f && item.byte != ',' && item.byte != '@') {
          text += ':';
          text += item.byte;
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, ":0x%02x", u);
          text += hex;
        }
        break;
      }
      case FaultKind::kAckAt:
      case FaultKind::kShort:
      case FaultKind::kLate:
      case FaultKind::kHangupAfter:
        text += ':' + std::to_string(item.count);
        break;
      case FaultKind::kSplit:
        text += ':' + std::to_string(item.count) + ':' + std::to_string(item.pauseMs);
        break;
      default:
        break;
    }
    // The scope goes last because ParseItem takes everything after "@" as its name.
    if (!item.scope.empty()) text += '@' + item.scope;
  }
  return text;
}

}  // namespace sim
