/*
 * Checks the fault-script parser in both directions: texts that must parse into a given list of
 * items and print back in one normal form, and texts that must be refused with a reason. Both
 * tests walk a table in one loop, so a new case is a new row. Expected items come from one helper
 * and are compared as whole lists, so the order of faults in a script counts.
 */
#include "sim/fault.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

// Arguments left out stay zero or empty, so a row names only what its fault carries. The delay of
// late:200 is held in count; pauseMs is filled only for split, where split:4:250 gives count 4 and
// pauseMs 250.
FaultItem Item(FaultKind kind, int32_t count = 0, int32_t pauseMs = 0, char byte = 0,
               std::string scope = {}) {
  FaultItem item;
  item.kind = kind;
  item.count = count;
  item.pauseMs = pauseMs;
  item.byte = byte;
  item.scope = std::move(scope);
  return item;
}

TEST(ParseFault, ReadsEveryKind) {
  struct Case {
    const char* text;
    std::vector<FaultItem> items;
    // Differs from text where the parser takes several spellings: the empty text prints as "none",
    // 0x2C as 0x2c, and the space after a comma is dropped.
    const char* formatted;
  };
  const Case cases[] = {
      {"none", {}, "none"},
      {"", {}, "none"},
      {"silence", {Item(FaultKind::kSilence)}, "silence"},
      {"wrong-byte:X", {Item(FaultKind::kWrongByte, 0, 0, 'X')}, "wrong-byte:X"},
      {"wrong-byte::", {Item(FaultKind::kWrongByte, 0, 0, ':')}, "wrong-byte::"},
      {"wrong-byte:0x00", {Item(FaultKind::kWrongByte, 0, 0, '\0')}, "wrong-byte:0x00"},
      {"wrong-byte:0x2C", {Item(FaultKind::kWrongByte, 0, 0, ',')}, "wrong-byte:0x2c"},
      {"ack-at:10", {Item(FaultKind::kAckAt, 10)}, "ack-at:10"},
      {"short:5", {Item(FaultKind::kShort, 5)}, "short:5"},
      {"late:200", {Item(FaultKind::kLate, 200)}, "late:200"},
      {"lower-p", {Item(FaultKind::kLowerP)}, "lower-p"},
      {"no-digits", {Item(FaultKind::kNoDigits)}, "no-digits"},
      {"split:4:250", {Item(FaultKind::kSplit, 4, 250)}, "split:4:250"},
      {"garbage", {Item(FaultKind::kGarbage)}, "garbage"},
      {"hangup-after:3", {Item(FaultKind::kHangupAfter, 3)}, "hangup-after:3"},
      {"never-complete", {Item(FaultKind::kNeverComplete)}, "never-complete"},
      {"late:100@FPOSRO, short:1",
       {Item(FaultKind::kLate, 100, 0, 0, "FPOSRO"), Item(FaultKind::kShort, 1)},
       "late:100@FPOSRO,short:1"},
      {"silence@MOVE", {Item(FaultKind::kSilence, 0, 0, 0, "MOVE")}, "silence@MOVE"},
  };
  for (const Case& c : cases) {
    const FaultParse parsed = ParseFault(c.text);
    ASSERT_TRUE(parsed.ok) << "\"" << c.text << "\": " << parsed.error;
    EXPECT_TRUE(parsed.script.items == c.items) << "items of \"" << c.text << "\"";
    EXPECT_EQ(FormatFault(parsed.script), c.formatted) << "text of \"" << c.text << "\"";
    // Compares scripts, not texts, since the printed form may differ from what was typed.
    EXPECT_TRUE(ParseFault(FormatFault(parsed.script)).script == parsed.script)
        << "round trip of \"" << c.text << "\"";
  }
}

TEST(ParseFault, RejectsBadScriptsWithAReason) {
  struct Case {
    const char* text;
    // Only a fragment of the error is matched, so the wording around it may change. "takes 1
    // argument" stands for a wrong number of arguments, "late takes" for a value that is refused.
    const char* reasonPart;
  };
  const Case cases[] = {
      {"sillence", "unknown fault"},
      {"late", "takes 1 argument"},
      {"late:abc", "late takes"},
      {"late:60001", "late takes"},
      {"ack-at:0", "ack-at takes"},
      {"split:4", "takes 2 argument"},
      {"split:4:x", "split takes"},
      {"short:-1", "short takes"},
      {"wrong-byte:XY", "wrong-byte takes"},
      {"wrong-byte:0xZZ", "wrong-byte takes"},
      {"silence:1", "takes 0 argument"},
      {"late:100@FOO", "unknown scope"},
      {"silence,,late:5", "unknown fault"},
  };
  for (const Case& c : cases) {
    const FaultParse parsed = ParseFault(c.text);
    EXPECT_FALSE(parsed.ok) << "\"" << c.text << "\" should be refused";
    EXPECT_NE(parsed.error.find(c.reasonPart), std::string::npos)
        << "reason for \"" << c.text << "\" was \"" << parsed.error << "\"";
    // In "silence,,late:5" the first fault is good on its own, yet it must not survive the empty
    // one after it.
    EXPECT_TRUE(parsed.script.empty()) << "no half script from \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace sim
