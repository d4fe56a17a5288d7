// Fault scripts: how the simulated focuser misbehaves on demand.
//
// Text form: items separated by ",", each optionally scoped to one command
// with "@NAME" (FMMODE, FFMODE, FPOSRO, FAMODE, FBMODE, FTMPRO, or MOVE for the
// move commands and their completion byte); an unscoped item applies to every
// reply. "none" or empty text is no fault. A script stays in force until it
// is replaced, except "hangup-after", which fires once.
//
//   silence          the device ignores the commands and sends nothing
//   wrong-byte:X     the first byte of each reply is X (a character, or 0xNN)
//   ack-at:N         a handshake or mode command ("FMMODE", "FAMODE",
//                    "FBMODE") is ignored until its N-th attempt in a row;
//                    any other command starts the count again
//   short:N          replies are cut to N bytes
//   late:MS          replies start MS milliseconds late
//   lower-p          the position reply begins "p=" instead of "P="
//   no-digits        the position reply carries no digits ("P=" then the end)
//   split:N:MS       N bytes of each reply, a pause of MS ms, then the rest
//   garbage          each reply is replaced by as many bytes of line noise
//                    (never a byte the protocol uses)
//   hangup-after:N   the device hangs up after N bytes of the next reply
//   never-complete   moves run but never send "*"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class FaultKind {
  kSilence,
  kWrongByte,
  kAckAt,
  kShort,
  kLate,
  kLowerP,
  kNoDigits,
  kSplit,
  kGarbage,
  kHangupAfter,
  kNeverComplete,
};

struct FaultItem {
  FaultKind kind = FaultKind::kSilence;
  // ack-at, short, late, split (bytes), hangup-after
  int32_t count = 0;
  int32_t pauseMs = 0;  // split
  char byte = 0;        // wrong-byte
  std::string scope;    // empty: every command

  bool operator==(const FaultItem& o) const {
    return kind == o.kind && count == o.count && pauseMs == o.pauseMs && byte == o.byte &&
           scope == o.scope;
  }
};

struct FaultScript {
  std::vector<FaultItem> items;
  bool empty() const { return items.empty(); }
  bool operator==(const FaultScript& o) const { return items == o.items; }
};

struct FaultParse {
  bool ok = false;
  FaultScript script;
  std::string error;
};

FaultParse ParseFault(std::string_view text);

// The text form again ("none" for no fault); ParseFault(FormatFault(s)) == s.
std::string FormatFault(const FaultScript& script);

}  // namespace sim
